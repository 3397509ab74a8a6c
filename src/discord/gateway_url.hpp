#pragma once

// Gateway URLs: parsing the ws:// or wss:// address Discord hands out, and the Host header of the
// websocket upgrade. Pure; no I/O.

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace discord {

/// The parts of a Gateway URL ("wss://host:port/path?query").
struct GatewayURL {
  bool tls = true;
  std::string host;
  std::string port;
  std::string target;  // path and query, never empty
};

/// Parses a ws:// or wss:// URL and adds "?v=10&encoding=json" when it has no query.
common::Result<GatewayURL> ParseGatewayURL(std::string_view url);

/// The Host header for a Gateway URL: an IPv6 literal in brackets, the port only when it is not
/// the scheme's default.
std::string HostHeader(const GatewayURL& url);

}  // namespace discord
