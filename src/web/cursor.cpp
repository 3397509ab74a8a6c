/*
 * Turns a ranking row into the text of a page link and back. Encode joins the key and the rank
 * with dots and appends a tag over the guild id and that text. Decode parses the parts strictly,
 * computes the tag again over the same bytes and keeps the rank only when the two match, so a
 * codec with another key still gets the position but not the rank.
 */
#include "web/cursor.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <random>
#include <vector>

#include "common/int64.hpp"

namespace web {
namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kTagHexDigits = 16;

std::string RandomKey() {
  std::string key(kKeyBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1) {
    // No entropy from OpenSSL: the tags only spare a count, so a weaker key costs nothing but
    // the chance that someone forges a rank on a page they look at themselves.
    std::random_device rd;
    for (char& c : key) c = static_cast<char>(rd());
  }
  return key;
}

// Constant-time comparison of two equally long texts.
bool SameTag(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::vector<std::string_view> SplitDots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (true) {
    const auto dot = text.find('.', pos);
    // With npos as the count, substr takes the rest; a final dot yields an empty last part, which
    // the callers' checks refuse.
    parts.push_back(text.substr(pos, dot == std::string_view::npos ? dot : dot - pos));
    if (dot == std::string_view::npos) return parts;
    pos = dot + 1;
  }
}

// A decimal integer without '+', leading zeros or a "-0".
std::optional<std::int64_t> StrictInt(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  // "0" and "-12" pass, "-0" and "007" do not, so each number has a single accepted spelling.
  if (digits.empty() || (digits.front() == '0' && (digits.size() > 1 || s.size() > 1))) {
    return std::nullopt;
  }
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return common::ParseInt64(s);
}

}  // namespace

CursorCodec::CursorCodec() : key_(RandomKey()) {}
CursorCodec::CursorCodec(std::string key) : key_(std::move(key)) {}

// The guild id is part of the message, so a rank issued for one guild is not accepted for another.
std::string CursorCodec::Tag(std::int64_t guild_id, std::string_view body) const {
  const std::string message = fmt::format("{}:{}", guild_id, body);
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(), &len);
  std::string hex;
  // Each byte gives two hex digits, so the first 8 bytes of the MAC fill the 16 digits Decode
  // requires.
  for (std::size_t i = 0; i < kTagHexDigits / 2 && i < len; ++i) {
    hex += fmt::format("{:02x}", mac[i]);
  }
  return hex;
}

std::string CursorCodec::Encode(std::int64_t guild_id, const levelrepo::RankKey& key,
                                std::int64_t rank) const {
  const std::string body = fmt::format("{}.{}.{}.{}", key.Level, key.XP, key.UserID, rank);
  return body + "." + Tag(guild_id, body);
}

common::Result<Cursor> CursorCodec::Decode(std::int64_t guild_id, std::string_view text) const {
  const auto bad = [] {
    return common::Error("malformed cursor (LEVEL.XP.USER, or one the board gave)");
  };
  const auto parts = SplitDots(text);
  if (parts.size() != 3 && parts.size() != 5) return bad();
  const auto level = StrictInt(parts[0]);
  const auto xp = StrictInt(parts[1]);
  const auto user = StrictInt(parts[2]);
  if (!level || !xp || !user || *user <= 0) return bad();
  Cursor c;
  c.key = {*level, *xp, *user};
  if (parts.size() == 5) {
    const auto rank = StrictInt(parts[3]);
    // A tag of the wrong length makes the whole cursor malformed, while a wrong tag of the right
    // length only costs the rank.
    if (!rank || *rank <= 0 || parts[4].size() != kTagHexDigits) return bad();
    const std::string_view body = text.substr(0, text.size() - kTagHexDigits - 1);
    if (SameTag(parts[4], Tag(guild_id, body))) c.rank = *rank;
  }
  return c;
}

}  // namespace web
