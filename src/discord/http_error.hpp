#pragma once

// Reading Discord's answers: the error a refusal becomes, with its text, status and code, and the
// rate-limit facts of the headers.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/redact.hpp"
#include "common/result.hpp"
#include "discord/ratelimit.hpp"

namespace discord {

// Every text of the REST client and the Gateway that could hold a token goes through these.
using common::Redact;
using common::RedactPieces;

/// "HTTP 403 Forbidden, {"message": "Missing Permissions", "code": 50013}" from Discord's JSON
/// error body; a non-JSON body (an HTML 429 page) adds a short, flattened excerpt of it instead.
/// Every secret is redacted from the body before anything is cut from it, and no longer piece
/// of a secret survives in the text either (a page may echo a header it truncated itself).
std::string HTTPErrorText(int status, std::string_view body,
                          const std::vector<std::string>& secrets = {});

/// The error of a non-2xx answer: HTTPErrorText as its message, the status as its http_status,
/// and the code of Discord's JSON error body, if any, as its code.
common::Error HTTPError(int status, std::string_view body,
                        const std::vector<std::string>& secrets = {});

/// Whether the body is one of Discord's own answers (a JSON object), rather than a page of an
/// edge or a proxy.
bool IsDiscordBody(std::string_view body);

/// Reads the X-RateLimit-* and Retry-After headers (names in lower case).
RateLimitHeaders ParseRateLimitHeaders(const std::map<std::string, std::string>& headers);

}  // namespace discord
