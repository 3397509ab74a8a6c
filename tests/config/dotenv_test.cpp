/*
 * Pins down the dotenv grammar, the exact error texts and the way assignments reach an
 * environment. Tables of cases drive two parameterised tests, one comparing the assignments Parse
 * returns and one comparing the message it fails with; each instantiation covers one area of the
 * grammar. Separate tests cover Quote, which makes bytes readable in messages, and Apply, which
 * parses text and sets what the environment lacks. The closing tests check that errors leak no
 * secrets and that expansion of references stays bounded.
 */
#include "config/dotenv.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "config/fake_env.hpp"

namespace config::dotenv {
namespace {

using Assignments = std::vector<std::pair<std::string, std::string>>;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// One input that must parse. The order of want matters: it is compared as a list, with one entry
// per name at the place where that name first appeared.
struct ParseCase {
  const char* name;
  std::string text;
  Assignments want;
};

std::ostream& operator<<(std::ostream& os, const ParseCase& c) { return os << c.name; }

// Shared by the five instantiations below, from Statements to Expansion, so a change to the test
// body affects them all.
class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, GivesAssignmentsInFileOrder) {
  const ParseCase& c = GetParam();
  auto got = Parse(c.text);
  // The input goes through Quote so that line ends, tabs and stray bytes in a failing case can be
  // read in the report.
  ASSERT_TRUE(got.ok()) << "text " << Quote(c.text) << ": " << got.error().message();
  EXPECT_EQ(got.value(), c.want) << "text " << Quote(c.text);
}

// A byte order mark is dropped only at the very start; the one in B's value stays. Its literal is
// split before "A=1" because the A would otherwise be read as another hex digit of \xBF. The word
// export is a prefix only when white space follows, so "export=2" assigns a variable of that name.
// In "A=1, B=2, A=3" the last value takes the first one's place, giving A=3 and then B=2.
INSTANTIATE_TEST_SUITE_P(
    Statements, ParseTest,
    ::testing::Values(
        ParseCase{"empty", "", {}}, ParseCase{"only_blank_lines", "\n  \n\t\n\n", {}},
        ParseCase{"comments_skipped", "# one\nA=1\n   # indented\n#B=2\n", {{"A", "1"}}},
        ParseCase{"no_line_feed_at_end", "A=1", {{"A", "1"}}},
        ParseCase{"leading_byte_order_mark_ignored",
                  "\xEF\xBB\xBF"
                  "A=1\nB=\xEF\xBB\xBF",
                  {{"A", "1"}, {"B", "\xEF\xBB\xBF"}}},
        ParseCase{"colon_form", "A: 1\nB:2", {{"A", "1"}, {"B", "2"}}},
        ParseCase{"export_dropped", "export A=1\nexport\tB: 2", {{"A", "1"}, {"B", "2"}}},
        ParseCase{
            "export_needs_white_space", "exportA=1\nexport=2", {{"exportA", "1"}, {"export", "2"}}},
        ParseCase{"white_space_around_name_and_value",
                  "  A  =   1  \n\tB\t:\tx y\t",
                  {{"A", "1"}, {"B", "x y"}}},
        ParseCase{"dots_digits_underscores_and_inner_space",
                  "a.b_1=x\n1A=y\nMY VAR=z",
                  {{"a.b_1", "x"}, {"1A", "y"}, {"MY VAR", "z"}}},
        ParseCase{"empty_values", "A=\nB=  \nC=2", {{"A", ""}, {"B", ""}, {"C", "2"}}},
        ParseCase{"later_assignment_wins_in_place_of_first",
                  "A=1\nB=2\nA=3\n",
                  {{"A", "3"}, {"B", "2"}}}));

// A comment starts at the last '#' that has white space before it. In "a # b # c" that is the
// second '#', leaving "a # b"; in "a #b#c" the second one follows a letter, so the first one
// counts and "a" is left. "A=#x" keeps its '#' because it directly follows the separator, while
// "A= # note" is empty. Backslashes and quotes inside an unquoted value are ordinary text.
INSTANTIATE_TEST_SUITE_P(
    Unquoted, ParseTest,
    ::testing::Values(
        ParseCase{"runs_to_line_end_trimmed", "A=  a b  c  \nB=2", {{"A", "a b  c"}, {"B", "2"}}},
        ParseCase{"comment_after_white_space", "A=foo # note", {{"A", "foo"}}},
        ParseCase{"comment_after_tab", "A=foo\t#note", {{"A", "foo"}}},
        ParseCase{"hash_inside_word_kept", "A=foo#bar", {{"A", "foo#bar"}}},
        ParseCase{"hash_right_after_separator_kept", "A=#x", {{"A", "#x"}}},
        // Only the last '#' that follows white space starts the comment.
        ParseCase{"last_hash_after_space", "A=a # b # c", {{"A", "a # b"}}},
        ParseCase{"last_hash_after_space_not_last_hash", "A=a #b#c", {{"A", "a"}}},
        ParseCase{"comment_only_value_is_empty", "A= # note\nB=2", {{"A", ""}, {"B", "2"}}},
        ParseCase{"carriage_return_ends_line", "A=1\rB=2\r", {{"A", "1"}, {"B", "2"}}},
        ParseCase{"crlf_line_ends",
                  "A=1\r\nB=x y \r\n\r\n# c\r\nC=3",
                  {{"A", "1"}, {"B", "x y"}, {"C", "3"}}},
        ParseCase{"backslashes_kept", R"(A=C:\dir\new)", {{"A", R"(C:\dir\new)"}}},
        ParseCase{"quote_inside_kept", "A=it's \"so\"", {{"A", "it's \"so\""}}}));

// Single quotes keep the text as it stands, without expansion or escapes. A backslash before a
// quote stops it from ending the value but stays in the result, so 'it\'s' gives it\'s. Two things
// differ from a plain copy: CRLF inside becomes a line feed, and after the closing quote another
// statement may follow on the same line.
INSTANTIATE_TEST_SUITE_P(
    SingleQuoted, ParseTest,
    ::testing::Values(
        ParseCase{"literal", R"(A='x # y $B \n "q"')", {{"A", R"(x # y $B \n "q")"}}},
        ParseCase{"spans_lines", "A='one\ntwo'\nB=2", {{"A", "one\ntwo"}, {"B", "2"}}},
        ParseCase{"escaped_quote_does_not_end", R"(A='it\'s')", {{"A", R"(it\'s)"}}},
        ParseCase{"empty", "A=''", {{"A", ""}}},
        ParseCase{"comment_after", "A='x' # note\nB=2", {{"A", "x"}, {"B", "2"}}},
        ParseCase{"next_statement_on_same_line", "A='x' B='y'", {{"A", "x"}, {"B", "y"}}},
        ParseCase{"crlf_inside_is_line_feed", "A='a\r\nb'", {{"A", "a\nb"}}}));

// Within double quotes \n and \r become line ends, and before any other character in these cases
// the backslash is simply dropped, so \t gives the letter t and not a tab. Escapes are read once
// from left to right: in \\n the first backslash escapes the second, which leaves a backslash and
// an n, not a line feed.
INSTANTIATE_TEST_SUITE_P(
    DoubleQuoted, ParseTest,
    ::testing::Values(
        ParseCase{"line_ends", R"(A="a\nb\rc")", {{"A", "a\nb\rc"}}},
        ParseCase{"backslash_dropped_before_other", R"(A="\t\q\\\"")", {{"A", R"(tq\")"}}},
        ParseCase{"escaped_backslash_then_n", R"(A="\\n")", {{"A", R"(\n)"}}},
        ParseCase{"spans_lines", "A=\"one\ntwo\"\nB=2", {{"A", "one\ntwo"}, {"B", "2"}}},
        ParseCase{"hash_kept", "A=\"x # y\" # note", {{"A", "x # y"}}},
        ParseCase{"white_space_kept", "A=\"  x  \"", {{"A", "  x  "}}},
        ParseCase{"crlf_inside_is_line_feed", "A=\"a\r\nb\"", {{"A", "a\nb"}}}));

// References see only earlier assignments, which is why P=$P:/usr/bin extends the old P and a B
// assigned later expands to nothing. A name takes the longest run of capitals, digits and
// underscores: $A_BC is an unknown name and gives nothing, while $A_Bx stops before the x and
// gives 1x. Expanded text is final: a $ in it is not expanded again, and a '#' in it starts no
// comment. A backslash before $ keeps the reference as text, and \\$B gives a backslash followed
// by the value.
INSTANTIATE_TEST_SUITE_P(
    Expansion, ParseTest,
    ::testing::Values(
        ParseCase{"both_forms_unquoted", "B=1\nA=$B-${B}x", {{"B", "1"}, {"A", "1-1x"}}},
        ParseCase{
            "both_forms_double_quoted", "B=1\nA=\"<$B> <${B}>\"", {{"B", "1"}, {"A", "<1> <1>"}}},
        ParseCase{"single_quoted_not_expanded", "B=1\nA='$B ${B}'", {{"B", "1"}, {"A", "$B ${B}"}}},
        ParseCase{"unknown_is_empty", "A=[$NOPE][${NOPE}]", {{"A", "[][]"}}},
        ParseCase{"later_assignment_not_seen", "A=$B\nB=2", {{"A", ""}, {"B", "2"}}},
        ParseCase{"latest_earlier_value", "B=1\nB=2\nA=$B", {{"B", "2"}, {"A", "2"}}},
        ParseCase{
            "self_reference_sees_old_value", "P=/bin\nP=$P:/usr/bin", {{"P", "/bin:/usr/bin"}}},
        ParseCase{"name_is_longest_run", "A_B=1\nA=$A_BC|$A_Bx", {{"A_B", "1"}, {"A", "|1x"}}},
        ParseCase{"lower_case_is_no_reference", "b=1\nA=$b ${b}", {{"b", "1"}, {"A", "$b ${b}"}}},
        ParseCase{"lone_dollar_and_unclosed_brace_kept",
                  "B=1\nA=$ ${B $",
                  {{"B", "1"}, {"A", "$ ${B $"}}},
        ParseCase{"escaped_dollar_unquoted",
                  R"(B=1
A=\$B \${B})",
                  {{"B", "1"}, {"A", "$B ${B}"}}},
        ParseCase{"escaped_dollar_double_quoted",
                  R"(B=1
A="\$B")",
                  {{"B", "1"}, {"A", "$B"}}},
        ParseCase{"escaped_backslash_then_reference",
                  R"(B=1
A="\\$B")",
                  {{"B", "1"}, {"A", R"(\1)"}}},
        ParseCase{"result_not_expanded_again",
                  "B='$C'\nC=x\nA=$B",
                  {{"B", "$C"}, {"C", "x"}, {"A", "$C"}}},
        ParseCase{"hash_inside_expanded_value_kept",
                  "B='a # b'\nA=$B",
                  {{"B", "a # b"}, {"A", "a # b"}}}));

// One input that must fail, with the complete message it must give.
struct ErrorCase {
  const char* name;
  std::string text;
  std::string want;
};

std::ostream& operator<<(std::ostream& os, const ErrorCase& c) { return os << c.name; }

// Shared by the Errors and Excerpts instantiations below.
class ParseErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ParseErrorTest, FailsWithExactText) {
  const ErrorCase& c = GetParam();
  auto got = Parse(c.text);
  // Stops the test here if the text parsed, since the next line reads the error.
  ASSERT_FALSE(got.ok()) << "text " << Quote(c.text) << " parsed";
  // Compares the whole message, so that an excerpt showing one character more than it should also
  // fails.
  EXPECT_EQ(got.error().message(), c.want);
}

// A line without a separator fails at its line end, because the parser is still reading a name
// there: FOO is reported with "\n", and CRLF counts as that same line feed. The offending
// character and the near text are escaped as by Quote, with a valid multibyte character shown
// whole and an invalid byte as \xff. The text of an unterminated value is not escaped, and its
// opening quote is shown as it stands.
INSTANTIATE_TEST_SUITE_P(
    Errors, ParseErrorTest,
    ::testing::Values(
        ErrorCase{"bad_character", "A-B=1\nC=2",
                  R"(unexpected character "-" in variable name near "A-B=1")"},
        // The near text stops at the end of the offending line.
        ErrorCase{"line_without_separator", "OK=1\nFOO\nBAR=1\n",
                  R"(unexpected character "\n" in variable name near "FOO")"},
        ErrorCase{"after_export", "export BAD!=x\n",
                  R"(unexpected character "!" in variable name near "BAD!=x")"},
        ErrorCase{"quote_in_name", "A\"B=1",
                  R"(unexpected character "\"" in variable name near "A\"B=1")"},
        ErrorCase{"control_character", "A\x01=\\",
                  R"(unexpected character "\x01" in variable name near "A\x01=\\")"},
        ErrorCase{"multibyte_character", "CAF\xc3\x89=1",
                  "unexpected character \"\xc3\x89\" in variable name near \"CAF\xc3\x89=1\""},
        ErrorCase{"invalid_byte", "A\xff=1",
                  R"(unexpected character "\xff" in variable name near "A\xff=1")"},
        ErrorCase{"crlf_counts_as_line_feed", "X Y\r\nA=1",
                  R"(unexpected character "\n" in variable name near "X Y")"},
        ErrorCase{"lone_carriage_return", "X\rA=1",
                  R"(unexpected character "\r" in variable name near "X")"},
        ErrorCase{"name_at_end_of_file", "A=1\nFOO",
                  R"(unexpected end of file in variable name near "FOO")"},
        ErrorCase{"empty_name", "A=1\n = 2\n", R"(missing variable name near "= 2")"},
        // %s: the text from the quote, unchanged, up to its line's end or three characters.
        ErrorCase{"unterminated_double", "A=\"abc\ndef\nB=2", "unterminated quoted value \"abc"},
        ErrorCase{"unterminated_single", "A='abc", "unterminated quoted value 'abc"},
        ErrorCase{"escaped_quote_is_no_end", R"(A="abc\")", R"(unterminated quoted value "abc...)"},
        ErrorCase{"unterminated_crlf", "A='x\r\nB=2", "unterminated quoted value 'x"},
        ErrorCase{"error_after_good_lines", "A=1\nB='2'\nC=\"3", "unterminated quoted value \"3"}));

// A line may hold a secret, so an excerpt shows the name and at most three characters after it.
INSTANTIATE_TEST_SUITE_P(
    Excerpts, ParseErrorTest,
    ::testing::Values(
        ErrorCase{"value_after_a_missing_separator", "BOT_TOKEN  abc.def-ghi\n",
                  R"(unexpected character "-" in variable name near "BOT_TOKEN  abc...")"},
        ErrorCase{"word_filling_the_line_counts_as_value", "abc.def-ghi\n",
                  R"(unexpected character "-" in variable name near "abc...")"},
        ErrorCase{"word_filling_the_last_line", "A=1\nabcdefgh",
                  R"(unexpected end of file in variable name near "abc...")"},
        ErrorCase{
            "long_name_cut", std::string(40, 'N') + " x!\n",
            "unexpected character \"!\" in variable name near \"" + std::string(32, 'N') + "...\""},
        ErrorCase{"characters_not_bytes", "A='\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\n",
                  "unterminated quoted value '\xc3\xa9\xc3\xa9\xc3\xa9..."},
        ErrorCase{"missing_name_before_a_value", "=abcdef\n",
                  R"(missing variable name near "=abc...")"},
        ErrorCase{"quoted_value_cut", "A='abcdef\nB=2\n", "unterminated quoted value 'abc..."}));

TEST(QuoteTest, EscapesLikeGoQuoting) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\xc3", R"("\xc3")"},                    // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},            // overlong form
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},    // surrogate
      {"\xc2\x85", R"("\u0085")"},              // C1 control
      {"\xc2\xa0", R"("\u00a0")"},              // no-break space
      {"\xe2\x80\xa8", R"("\u2028")"},          // line separator
      {"\xef\xbb\xbf", R"("\ufeff")"},          // byte order mark
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},  // private use, beyond the BMP
  };
  // The expected text labels a failure, since the input itself may hold bytes that cannot be
  // printed.
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want) << "input bytes of " << want;
}

using config::testing::MapEnvironment;

// A variable that is present but empty still counts as set, so the file must not fill it in. The
// expected pairs are in name order, not in the order of the file.
TEST(ApplyTest, EnvironmentWinsEvenWhenEmpty) {
  MapEnvironment env({{"SET", "from env"}, {"EMPTY", ""}});
  ASSERT_TRUE(Apply("SET=file\nEMPTY=file\nNEW=file\n", env).ok());
  EXPECT_THAT(env.vars(),
              ElementsAre(Pair("EMPTY", ""), Pair("NEW", "file"), Pair("SET", "from env")));
}

TEST(ApplyTest, ExpansionSeesTheFileNotTheEnvironment) {
  // B comes only from the environment, so $B is empty; A is in both, and the file's own value is
  // what a later statement of the file sees, even though the environment keeps its A.
  MapEnvironment env({{"A", "env-a"}, {"B", "env-b"}});
  ASSERT_TRUE(Apply("A=file-a\nC=[$A][$B]\n", env).ok());
  EXPECT_THAT(env.vars(),
              ElementsAre(Pair("A", "env-a"), Pair("B", "env-b"), Pair("C", "[file-a][]")));
}

// The fault is on the third line, yet A and B stay unset: Apply sets nothing until the whole text
// has parsed.
TEST(ApplyTest, MalformedTextSetsNothing) {
  MapEnvironment env;
  auto st = Apply("A=1\nB=2\nC-D=3\n", env);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), R"(unexpected character "-" in variable name near "C-D=3")");
  EXPECT_THAT(env.vars(), IsEmpty());
}

// Empty text is a success and leaves existing variables alone.
TEST(ApplyTest, EmptyTextSetsNothing) {
  MapEnvironment env(std::map<std::string, std::string>{{"A", "1"}});
  ASSERT_TRUE(Apply("", env).ok());
  EXPECT_THAT(env.vars(), ElementsAre(Pair("A", "1")));
}

// Every error text of a file that holds a token and a password, on the offending line and on the
// lines after it: no piece of either may show.
TEST(ParseErrorTest, NoErrorTextShowsASecret) {
  const std::string token = "MTI4NzY1NDMyMTA5ODc2NTQz.GhIjKl.QwErTyUiOpAsDfGhJkLzXcVbNm-12345678";
  const std::string bare_token = "MTI4NzY1NDMyMTA5ODc2NTQzGhIjKlQwErTyUiOpAsDfGhJkLz";
  const std::string password = "Pa55w0rd-s3cr3t!x";
  // Follows the offending line in most cases. It begins with a line feed to end that line, and it
  // repeats both secrets, so an excerpt that ran on past its own line would be caught.
  const std::string below =
      "\nDB_HOST=postgres://bot:" + password + "@db/levels\nBOT_TOKEN=" + token + "\n";
  const std::vector<std::pair<const char*, std::string>> files = {
      {"token after a missing separator", "BOT_TOKEN " + token + below},
      {"password after a missing separator", "DB_PASSWORD " + password + below},
      {"token alone on its line", "APP_ID=1\n" + token + below},
      {"bare token alone on its line", bare_token + below},
      {"bare token as the last line", "APP_ID=1" + below + bare_token},
      {"token without a name", "=" + token + below},
      {"password without a name", " : " + password + below},
      {"unclosed double quote before a token", "BOT_TOKEN=\"" + token + below},
      {"unclosed single quote before a password", "DB_PASS='" + password + below},
      {"unclosed quote inside a connection string",
       "DB_HOST=\"host=db password=" + password + below},
      {"expansion past the cap", "BOT_TOKEN=" + token + "\nA=" + password +
                                     [] {
                                       // Each line doubles A, starting from the 17 characters of
                                       // the password. After n lines the references have produced
                                       // 34 * (2^n - 1) characters, which passes 1 MiB at the 15th
                                       // line, so 24 lines are enough to force the error while A
                                       // holds nothing but copies of the password.
                                       std::string doubling;
                                       for (int n = 0; n < 24; ++n) doubling += "\nA=$A$A";
                                       return doubling;
                                     }() +
                                     below},
  };
  for (const auto& [what, text] : files) {
    auto got = Parse(text);
    // Each text has to fail, or there would be no message to search.
    ASSERT_FALSE(got.ok()) << what;
    const std::string message = got.error().message();
    for (const std::string* secret : {&token, &bare_token, &password}) {
      // Slides a window of six characters over each secret and looks for it in the message.
      // Excerpts may show three characters of a value, so a shorter window could match permitted
      // text. Writing the bound as at + 6 <= size avoids an unsigned subtraction, which would wrap
      // for a short secret.
      for (std::size_t at = 0; at + 6 <= secret->size(); ++at) {
        ASSERT_EQ(message.find(secret->substr(at, 6)), std::string::npos)
            << what << ": " << message;
      }
    }
  }
}

TEST(ParseErrorTest, ExpansionIsCappedPerValueAndPerFile) {
  std::string doubling = "A=x";
  for (int n = 0; n < 40; ++n) doubling += "\nA=$A$A";
  auto got = Parse(doubling);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "references in the file expand to more than 1 MiB in all");

  // Two references to 600 KiB make 1200 KiB in one value. This is over both caps, and the message
  // for the single value is the one expected.
  const std::string big(600 * 1024, 'v');
  got = Parse("A=" + big + "\nB=\"$A${A}\"\n");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), R"(value of "B" is longer than 1 MiB after expansion)");

  // Each value is only 400 KiB, but the three references together make 1200 KiB, so only the cap
  // for the file is passed.
  const std::string part(400 * 1024, 'v');
  got = Parse("A=" + part + "\nB=$A\nC=$A\nD=$A\n");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "references in the file expand to more than 1 MiB in all");

  // Up to the caps everything expands; literal text counts against neither.
  const std::string half(512 * 1024, 'v');
  // B is 512 + 512 KiB, exactly 1 MiB, which both caps still allow. C holds 1200 KiB of literal
  // text and would fail if literals were counted.
  got = Parse("A=" + half + "\nB=$A${A}\nC='" + big + big + "'\n");
  ASSERT_TRUE(got.ok()) << got.error().message();
  // Index 1 is B, as assignments come back in file order.
  EXPECT_EQ(got.value()[1].second.size(), 1024u * 1024u);
}

}  // namespace
}  // namespace config::dotenv
