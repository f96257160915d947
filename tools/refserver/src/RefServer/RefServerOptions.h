#pragma once

#include <string>

namespace quorvia::refserver {

struct RefServerOptions {
    std::string host = "127.0.0.1";
    int port = 0;                      // 0: an ephemeral port
    std::string apiPrefix = "/api";    // baseURL = origin + apiPrefix + "/"
    std::string authPrefix = "/auth";  // authURL = origin + authPrefix
    int threads = 32;
    // With a state file, the state is kept there (bodies in "<file>.bodies/") and survives
    // restarts; without one, everything lives in memory and a temporary folder.
    std::string statePath;
    // A second listener speaking TLS with a certificate made at start (for the client's
    // certificate checks); its CA file is RefServer::tlsCertificateFile().
    bool tls = false;
    int tlsPort = 0;  // 0: an ephemeral port
};

}  // namespace quorvia::refserver
