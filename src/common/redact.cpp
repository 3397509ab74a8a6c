#include "common/redact.hpp"

#include <string_view>

namespace common {
namespace {

constexpr std::string_view kRedacted = "<redacted>";
constexpr std::size_t kPiece = 12;        // a run this long of a secret is redacted too
constexpr std::size_t kPieceSecret = 24;  // ... for secrets at least this long

// The text with every run of kPiece or more characters that occurs in `secret` replaced.
std::string RedactRuns(const std::string& text, const std::string& secret) {
  std::string out;
  out.reserve(text.size());
  const std::string_view t = text;
  std::size_t i = 0;
  while (i < t.size()) {
    std::size_t run = 0;
    if (t.size() - i >= kPiece && secret.find(t.substr(i, kPiece)) != std::string::npos) {
      run = kPiece;
      while (i + run < t.size() && secret.find(t.substr(i, run + 1)) != std::string::npos) ++run;
    }
    if (run > 0) {
      out += kRedacted;
      i += run;
    } else {
      out += t[i++];
    }
  }
  return out;
}

}  // namespace

std::string Redact(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& s : secrets) {
    if (s.empty()) continue;
    for (std::size_t pos = text.find(s); pos != std::string::npos; pos = text.find(s, pos)) {
      text.replace(pos, s.size(), kRedacted);
      pos += kRedacted.size();
    }
  }
  return text;
}

std::string RedactPieces(std::string text, const std::vector<std::string>& secrets) {
  text = Redact(std::move(text), secrets);
  for (const std::string& s : secrets) {
    if (s.size() < kPieceSecret || text.size() < kPiece) continue;
    text = RedactRuns(text, s);
  }
  return text;
}

}  // namespace common
