#include "config/dotenv.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "common/unique_fd.hpp"
#include "common/utf8.hpp"

extern char** environ;

namespace config::dotenv {
namespace {

using Assignments = std::vector<std::pair<std::string, std::string>>;

// White space inside a line. Line feed and carriage return are line ends, never white space:
// a statement cannot run across a line end except inside quotes.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

// A lone carriage return ends a line just like a line feed does, so files with old-style line
// ends behave the same everywhere (values, comments, error texts).
bool IsLineEnd(char c) { return c == '\n' || c == '\r'; }

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.';
}

bool IsReferenceChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Whether Quote shows a non-ASCII code point as it is. Printable means a letter, mark, number,
// punctuation or symbol; this covers the classes that are not (controls, separators, format
// characters, private use, non-characters) without a full Unicode table, so an unassigned code
// point counts as printable.
bool IsPrintableNonASCII(char32_t r) {
  if (r <= 0x9F) return false;                                  // C1 controls
  if (r == 0xA0 || r == 0xAD) return false;                     // no-break space, soft hyphen
  if (r == 0x061C || r == 0x180E || r == 0x1680) return false;  // format marks, ogham space
  if (r >= 0x2000 && r <= 0x200F) return false;                 // spaces, zero-width, marks
  if (r >= 0x2028 && r <= 0x202F) return false;                 // line/paragraph sep, embeddings
  if (r >= 0x205F && r <= 0x206F) return false;                 // math space, invisible operators
  if (r == 0x3000 || r == 0xFEFF) return false;                 // ideographic space, BOM
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;                 // interlinear annotation
  if (r >= 0xE000 && r <= 0xF8FF) return false;                 // private use
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;                 // non-characters
  if ((r & 0xFFFE) == 0xFFFE) return false;                     // U+xFFFE, U+xFFFF
  if (r >= 0xE0000 && r <= 0xE007F) return false;               // tags
  if (r >= 0xF0000) return false;                               // supplementary private use
  return true;
}

void AppendHex(std::string& out, unsigned long v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(v >> shift) & 0xF]);
}

// The escape Quote writes for a character that has a short one, or null.
const char* ShortEscape(char32_t rune) {
  switch (rune) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\a':
      return "\\a";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\v':
      return "\\v";
    default:
      return nullptr;
  }
}

// Appends one valid character (`bytes`, its encoding) as Quote shows it: a short escape, a
// \x escape for the other control characters, the character itself when it is ASCII or
// printable, else a \u or \U escape of its code point.
void AppendQuoted(std::string& out, char32_t rune, std::string_view bytes) {
  if (const char* escape = ShortEscape(rune)) {
    out += escape;
  } else if (rune < 0x20 || rune == 0x7F) {
    out += "\\x";
    AppendHex(out, rune, 2);
  } else if (rune < 0x80 || IsPrintableNonASCII(rune)) {
    out.append(bytes);
  } else if (rune < 0x10000) {
    out += "\\u";
    AppendHex(out, rune, 4);
  } else {
    out += "\\U";
    AppendHex(out, rune, 8);
  }
}

// Text from pos to the end of its line (or of the text).
std::string_view RestOfLine(std::string_view text, std::size_t pos) {
  std::size_t end = pos;
  while (end < text.size() && !IsLineEnd(text[end])) ++end;
  return text.substr(pos, end - pos);
}

// Expansion can double a value with every line ("A=$A$A"), so a few hundred bytes of file could
// ask for gigabytes. What references insert is capped per value and for the file as a whole.
constexpr std::size_t kMaxExpandedValue = std::size_t{1} << 20;
constexpr std::size_t kMaxExpandedTotal = std::size_t{1} << 20;
constexpr const char* kMaxExpandedText = "1 MiB";

// Error texts point at the offending line with an excerpt, never with the line itself: the line
// may hold a secret (a token pasted without its name, a password after a typo), and the log may
// be read by others. A name is shown, then at most this many characters of what follows it.
constexpr std::size_t kExcerptValueChars = 3;
constexpr std::size_t kExcerptNameChars = 32;
constexpr std::string_view kEllipsis = "...";

// The byte offset after `count` characters of s from `from` (whole UTF-8 sequences), or s.size().
std::size_t AdvanceChars(std::string_view s, std::size_t from, std::size_t count) {
  while (from < s.size() && count > 0) {
    from += common::DecodeUtf8(s.substr(from)).length;
    --count;
  }
  return std::min(from, s.size());
}

// How much of a statement's line an error may show: the name (the first word, when something
// follows it on the line; a word that fills the line may be a secret itself and counts as a
// value), the white space and separator after it, then kExcerptValueChars characters.
std::size_t ExcerptLength(std::string_view line) {
  std::size_t name_end = 0;
  while (name_end < line.size() && !IsSpace(line[name_end]) && line[name_end] != '=' &&
         line[name_end] != ':') {
    ++name_end;
  }
  std::size_t value_start = 0;
  if (name_end < line.size()) {
    if (AdvanceChars(line, 0, kExcerptNameChars) < name_end) {
      return AdvanceChars(line, 0, kExcerptNameChars);
    }
    value_start = name_end;
    while (value_start < line.size() &&
           (IsSpace(line[value_start]) || line[value_start] == '=' || line[value_start] == ':')) {
      ++value_start;
    }
  }
  return AdvanceChars(line, value_start, kExcerptValueChars);
}

// Quote() of the excerpt of the line that starts at `from`, with "..." inside the quotes when the
// line goes on.
std::string QuotedExcerpt(std::string_view from) {
  const std::string_view line = RestOfLine(from, 0);
  const std::size_t shown = ExcerptLength(line);
  std::string q = Quote(line.substr(0, shown));
  if (shown < line.size()) q.insert(q.size() - 1, kEllipsis);
  return q;
}

// The text from an opening quote to the end of its line, cut like QuotedExcerpt but unquoted.
std::string QuoteExcerpt(std::string_view from_quote) {
  const std::string_view line = RestOfLine(from_quote, 0);
  const std::size_t shown = AdvanceChars(line, 1, kExcerptValueChars);
  std::string out(line.substr(0, shown));
  if (shown < line.size()) out += kEllipsis;
  return out;
}

class Parser {
 public:
  explicit Parser(std::string text) : text_(std::move(text)) {}

  common::Result<Assignments> Run() {
    std::size_t pos = 0;
    const std::size_t n = text_.size();
    while (true) {
      // Start of a statement: skip white space and blank lines, then comment lines.
      while (pos < n && (IsSpace(text_[pos]) || IsLineEnd(text_[pos]))) ++pos;
      if (pos == n) break;
      if (text_[pos] == '#') {
        while (pos < n && !IsLineEnd(text_[pos])) ++pos;
        continue;
      }

      auto name = ReadName(pos);
      if (!name.ok()) return name.error();
      auto value = ReadValue(pos, name.value());
      if (!value.ok()) return value.error();
      Assign(std::move(name.value()), std::move(value.value()));
    }
    return std::move(out_);
  }

 private:
  // Reads "[export ]NAME" up to and including its '=' or ':'; pos ends after the separator.
  common::Result<std::string> ReadName(std::size_t& pos) {
    const std::size_t n = text_.size();
    static constexpr std::string_view kExport = "export";
    if (std::string_view(text_).substr(pos, kExport.size()) == kExport &&
        pos + kExport.size() < n && IsSpace(text_[pos + kExport.size()])) {
      pos += kExport.size();
      while (pos < n && IsSpace(text_[pos])) ++pos;
    }
    const std::size_t start = pos;
    const std::string_view from_start = std::string_view(text_).substr(start);
    std::size_t i = start;
    for (; i < n; ++i) {
      const char c = text_[i];
      if (c == '=' || c == ':') break;
      if (IsSpace(c) || IsNameChar(c)) continue;
      // Report the whole character, not one byte of it, when it is valid UTF-8.
      const std::size_t len = common::DecodeUtf8(std::string_view(text_).substr(i)).length;
      return common::Error("unexpected character " + Quote(std::string_view(text_).substr(i, len)) +
                           " in variable name near " + QuotedExcerpt(from_start));
    }
    if (i == n) {
      // The last line holds a name and no separator; with a line end after it, the line end
      // itself would be the unexpected character.
      return common::Error("unexpected end of file in variable name near " +
                           QuotedExcerpt(from_start));
    }
    std::size_t end = i;
    while (end > start && IsSpace(text_[end - 1])) --end;
    if (end == start) {
      // "=value": setting a variable with an empty name is impossible, so say so instead of
      // dropping the line.
      return common::Error("missing variable name near " + QuotedExcerpt(from_start));
    }
    pos = i + 1;
    return text_.substr(start, end - start);
  }

  // Reads the value that follows a separator; pos ends right after it.
  common::Result<std::string> ReadValue(std::size_t& pos, const std::string& name) {
    const std::size_t n = text_.size();
    const std::size_t after_separator = pos;
    while (pos < n && IsSpace(text_[pos])) ++pos;
    if (pos < n && (text_[pos] == '\'' || text_[pos] == '"')) return ReadQuoted(pos, name);

    const std::size_t start = pos;
    std::size_t end = start;
    while (end < n && !IsLineEnd(text_[end])) ++end;
    // A comment starts at the last '#' that follows white space. The white space between the
    // separator and the value counts too, so "NAME= # note" leaves NAME empty rather than
    // assigning it the comment.
    std::size_t stop = end;
    for (std::size_t k = end; k > start; --k) {
      const std::size_t at = k - 1;
      if (text_[at] != '#') continue;
      const bool after_space = at > start ? IsSpace(text_[at - 1]) : start > after_separator;
      if (after_space) {
        stop = at;
        break;
      }
    }
    std::size_t first = start;
    while (first < stop && IsSpace(text_[first])) ++first;
    while (stop > first && IsSpace(text_[stop - 1])) --stop;
    pos = end;
    return Substitute(std::string_view(text_).substr(first, stop - first), /*double_quoted=*/false,
                      name);
  }

  common::Result<std::string> ReadQuoted(std::size_t& pos, const std::string& name) {
    const char quote = text_[pos];
    const std::size_t open = pos;
    std::size_t close = open + 1;
    while (close < text_.size() && !(text_[close] == quote && text_[close - 1] != '\\')) ++close;
    if (close >= text_.size()) {
      return common::Error("unterminated quoted value " +
                           QuoteExcerpt(std::string_view(text_).substr(open)));
    }
    pos = close + 1;
    const std::string_view inner = std::string_view(text_).substr(open + 1, close - open - 1);
    if (quote == '\'') return std::string(inner);
    return Substitute(inner, /*double_quoted=*/true, name);
  }

  // One left-to-right pass over a value: backslash escapes and $NAME / ${NAME} references.
  // Unquoted values know only the escape \$; double-quoted ones also turn \n and \r into line
  // ends and drop the backslash before any other character. Substituted text is never scanned
  // again, so a value holding '$' or '\' comes through unchanged.
  common::Result<std::string> Substitute(std::string_view s, bool double_quoted,
                                         const std::string& name) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
      const char c = s[i];
      if (c == '\\' && i + 1 < s.size()) {
        const char next = s[i + 1];
        if (next == '$') {
          out.push_back('$');
          i += 2;
          continue;
        }
        if (double_quoted) {
          out.push_back(next == 'n' ? '\n' : next == 'r' ? '\r' : next);
          i += 2;
          continue;
        }
      }
      if (c == '$' && i + 1 < s.size()) {
        // ${NAME} needs its closing brace; "${lower}" or an unclosed "${A" is no reference and
        // stays as written, as does a '$' followed by no name at all.
        if (s[i + 1] == '{') {
          std::size_t j = i + 2;
          while (j < s.size() && IsReferenceChar(s[j])) ++j;
          if (j > i + 2 && j < s.size() && s[j] == '}') {
            if (auto st = Insert(out, s.substr(i + 2, j - i - 2), name); !st.ok())
              return st.error();
            i = j + 1;
            continue;
          }
        } else {
          std::size_t j = i + 1;
          while (j < s.size() && IsReferenceChar(s[j])) ++j;
          if (j > i + 1) {
            if (auto st = Insert(out, s.substr(i + 1, j - i - 1), name); !st.ok())
              return st.error();
            i = j;
            continue;
          }
        }
      }
      out.push_back(c);
      ++i;
    }
    return out;
  }

  // Appends the value an earlier statement of this text assigned to `ref` (the process
  // environment is never consulted, so a file means the same on every machine), within the caps.
  common::Status Insert(std::string& out, std::string_view ref, const std::string& name) {
    auto it = index_.find(std::string(ref));
    if (it == index_.end()) return common::Ok();
    const std::string& value = out_[it->second].second;
    if (out.size() + value.size() > kMaxExpandedValue) {
      return common::Error("value of " + Quote(name) + " is longer than " + kMaxExpandedText +
                           " after expansion");
    }
    if (expanded_ + value.size() > kMaxExpandedTotal) {
      return common::Error(std::string("references in the file expand to more than ") +
                           kMaxExpandedText + " in all");
    }
    expanded_ += value.size();
    out += value;
    return common::Ok();
  }

  void Assign(std::string name, std::string value) {
    auto [it, inserted] = index_.emplace(name, out_.size());
    if (inserted) {
      out_.emplace_back(std::move(name), std::move(value));
    } else {
      out_[it->second].second = std::move(value);
    }
  }

  const std::string text_;
  Assignments out_;
  std::unordered_map<std::string, std::size_t> index_;
  std::size_t expanded_ = 0;  // bytes inserted by references so far
};

// CR LF pairs count as one line feed, inside quotes too.
std::string NormalizeLineEnds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

// The system's error text in the usual lower-case form: "no such file or directory".
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

// setenv would silently cut the value at the first NUL byte.
common::Status CheckNoNul(const std::string& name, const std::string& value) {
  if (value.find('\0') != std::string::npos) {
    return common::Error("cannot set " + Quote(name) + ": the value holds a NUL byte");
  }
  return common::Ok();
}

class ProcessEnv final : public Environment {
 public:
  std::optional<std::string> Get(const std::string& name) const override {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  }

  common::Status Set(const std::string& name, const std::string& value) override {
    if (auto st = CheckNoNul(name, value); !st.ok()) return st;
    if (::setenv(name.c_str(), value.c_str(), 1) != 0) {
      return common::Error("setenv " + Quote(name) + ": " + ErrnoText(errno));
    }
    return common::Ok();
  }

  // setenv searches and regrows the whole environment on every call, so a file of many
  // thousand names would take quadratic time. The new variables are appended in one go instead:
  // a fresh array of the old entries followed by "NAME=VALUE" strings, made the environment as
  // POSIX permits. Neither the array nor the strings are ever freed, like those of putenv: the
  // environment may point into them for the rest of the process's life.
  common::Status SetNew(const std::vector<std::pair<std::string, std::string>>& vars) override {
    for (const auto& [name, value] : vars) {
      if (auto st = CheckNoNul(name, value); !st.ok()) return st;
      if (name.empty() || name.find('=') != std::string::npos) {
        return common::Error("setenv " + Quote(name) + ": " + ErrnoText(EINVAL));
      }
    }
    if (vars.empty()) return common::Ok();
    std::size_t old_count = 0;
    while (environ != nullptr && environ[old_count] != nullptr) ++old_count;
    auto** fresh = static_cast<char**>(std::malloc((old_count + vars.size() + 1) * sizeof(char*)));
    if (fresh == nullptr) return common::Error("cannot set the variables: out of memory");
    for (std::size_t i = 0; i < old_count; ++i) fresh[i] = environ[i];
    std::size_t n = old_count;
    for (const auto& [name, value] : vars) {
      const std::size_t size = name.size() + 1 + value.size() + 1;
      auto* entry = static_cast<char*>(std::malloc(size));
      if (entry == nullptr) {
        // Nothing is published yet: what was made so far is given back.
        for (std::size_t i = old_count; i < n; ++i) std::free(fresh[i]);
        std::free(fresh);
        return common::Error("cannot set the variables: out of memory");
      }
      std::memcpy(entry, name.data(), name.size());
      entry[name.size()] = '=';
      std::memcpy(entry + name.size() + 1, value.c_str(), value.size() + 1);
      fresh[n++] = entry;
    }
    fresh[n] = nullptr;
    environ = fresh;
    return common::Ok();
  }
};

}  // namespace

common::Status Environment::SetNew(const std::vector<std::pair<std::string, std::string>>& vars) {
  for (const auto& [name, value] : vars) {
    if (auto st = Set(name, value); !st.ok()) return st;
  }
  return common::Ok();
}

common::Result<std::vector<std::pair<std::string, std::string>>> Parse(std::string_view text) {
  // Editors on some systems start a UTF-8 file with a byte order mark; it belongs to the file's
  // encoding, not to the first name.
  static constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) text.remove_prefix(3);
  return Parser(NormalizeLineEnds(text)).Run();
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    const common::Utf8Char c = common::DecodeUtf8(text.substr(i));
    if (!c.valid) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(text[i]), 2);
      i += 1;
      continue;
    }
    AppendQuoted(out, c.code_point, text.substr(i, c.length));
    i += c.length;
  }
  out.push_back('"');
  return out;
}

Environment& ProcessEnvironment() {
  static ProcessEnv env;
  return env;
}

common::Status Apply(std::string_view text, Environment& env) {
  auto assignments = Parse(text);
  if (!assignments.ok()) return assignments.error();
  // Decided against the environment as it was before the file (names are unique in the parse),
  // then set in one step.
  std::vector<std::pair<std::string, std::string>> missing;
  for (auto& [name, value] : assignments.value()) {
    if (!env.Get(name).has_value()) missing.emplace_back(std::move(name), std::move(value));
  }
  return env.SetNew(missing);
}

common::Result<std::string> ReadFile(const std::string& path) {
  const common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return common::Error("open " + path + ": " + ErrnoText(errno));
  std::string data;
  char buf[8192];
  int err = 0;
  while (true) {
    const ssize_t r = ::read(fd.get(), buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (r == 0) break;
    data.append(buf, static_cast<std::size_t>(r));
  }
  if (err != 0) return common::Error("read " + path + ": " + ErrnoText(err));
  return data;
}

common::Status Load(const std::string& path) {
  auto text = ReadFile(path);
  if (!text.ok()) return text.error();
  return Apply(text.value(), ProcessEnvironment());
}

}  // namespace config::dotenv
