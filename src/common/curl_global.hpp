#pragma once

#include "common/result.hpp"

namespace common {

/// Sets up libcurl's process-wide state on the first call; every user of libcurl in the process
/// (the REST client, the avatar fetch) calls this before its first handle, so the set-up happens
/// exactly once. Thread-safe. A failed set-up gives the same error on every call.
Status InitCurl();

}  // namespace common
