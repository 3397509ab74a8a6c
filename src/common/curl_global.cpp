#include "common/curl_global.hpp"

#include <curl/curl.h>

namespace common {

Status InitCurl() {
  // A function-local static is initialised once, and other callers wait for it meanwhile.
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) return Error(std::string("curl_global_init: ") + curl_easy_strerror(rc));
  return Ok();
}

}  // namespace common
