#pragma once

// Keeping secrets (tokens, passwords) out of texts that are logged or handed back as errors.

#include <string>
#include <vector>

namespace common {

/// Replaces every occurrence of each secret in text by "<redacted>". Empty secrets are skipped.
std::string Redact(std::string text, const std::vector<std::string>& secrets);

/// Redact, then also replaces every remaining run of 12 or more characters that belongs to one
/// of the secrets (of 24 characters or more): what is left of a token cut by a length limit, a
/// line break or a proxy.
std::string RedactPieces(std::string text, const std::vector<std::string>& secrets);

}  // namespace common
