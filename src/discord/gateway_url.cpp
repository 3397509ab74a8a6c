#include "discord/gateway_url.hpp"

#include <string>

namespace discord {

common::Result<GatewayURL> ParseGatewayURL(std::string_view url) {
  GatewayURL u;
  if (url.substr(0, 6) == "wss://") {
    u.tls = true;
    url.remove_prefix(6);
  } else if (url.substr(0, 5) == "ws://") {
    u.tls = false;
    url.remove_prefix(5);
  } else {
    return common::Error("gateway URL must begin with ws:// or wss://");
  }
  // With no slash or question mark, end is npos, so the authority takes the whole remainder and
  // rest stays empty.
  std::size_t end = url.find_first_of("/?");
  std::string_view authority = url.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? std::string_view() : url.substr(end);
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return common::Error("gateway URL has a bad host");
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return common::Error("gateway URL has a bad host");
      u.port = std::string(after.substr(1));
    }
  } else {
    auto colon = authority.rfind(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) u.port = std::string(authority.substr(colon + 1));
  }
  if (u.host.empty()) return common::Error("gateway URL has no host");
  // Also covers an authority that ends in a bare colon, as in "host:".
  if (u.port.empty()) u.port = u.tls ? "443" : "80";
  std::string target(rest);
  if (target.empty() || target.front() == '?') target.insert(0, "/");
  if (target.find('?') == std::string::npos) target += "?v=10&encoding=json";
  u.target = std::move(target);
  return u;
}

std::string HostHeader(const GatewayURL& url) {
  std::string host = url.host.find(':') == std::string::npos ? url.host : "[" + url.host + "]";
  if (url.port != (url.tls ? "443" : "80")) host += ":" + url.port;
  return host;
}

}  // namespace discord
