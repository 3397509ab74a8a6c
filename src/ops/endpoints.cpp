/*
 * Maps a request path to its reply by exact match; the mutex guards just the probe, which one
 * thread may set while another answers.
 */
#include "ops/endpoints.hpp"

#include "common/metrics.hpp"

namespace ops {

void Endpoints::SetReadyProbe(ReadyProbe probe) {
  std::lock_guard<std::mutex> lock(mu_);
  probe_ = std::move(probe);
}

HttpReply Endpoints::Handle(std::string_view path) {
  if (path == "/metrics") {
    return HttpReply{200, "text/plain; version=0.0.4; charset=utf-8",
                     common::metrics::Registry::Scrape()};
  }
  if (path == "/healthz") return HttpReply{200, "text/plain; charset=utf-8", "ok\n"};
  if (path == "/readyz") {
    ReadyProbe probe;
    {
      // Copied under the lock but called after its release, so a slow probe doesn't block
      // SetReadyProbe, and one that calls it doesn't deadlock.
      std::lock_guard<std::mutex> lock(mu_);
      probe = probe_;
    }
    const std::string reason = probe ? probe() : "starting";
    if (reason.empty()) return HttpReply{200, "text/plain; charset=utf-8", "ready\n"};
    return HttpReply{503, "text/plain; charset=utf-8", reason + "\n"};
  }
  return HttpReply{404, "text/plain; charset=utf-8", "not found\n"};
}

}  // namespace ops
