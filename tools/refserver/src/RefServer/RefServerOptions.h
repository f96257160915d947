#pragma once

#include <string>

namespace quorvia::refserver {

struct RefServerOptions {
    std::string host = "127.0.0.1";
    int port = 0;                      // 0: an ephemeral port
    std::string apiPrefix = "/api";    // baseURL = origin + apiPrefix + "/"
    std::string authPrefix = "/auth";  // authURL = origin + authPrefix
    int threads = 32;
};

}  // namespace quorvia::refserver
