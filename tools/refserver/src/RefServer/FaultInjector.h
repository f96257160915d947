#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "RefServer/Model.h"

namespace quorvia::refserver {

// What a matching request gets instead of (or before) its normal answer.
struct Fault {
    std::string ruleID;
    int status = 0;  // 0: answer normally (after the delay)
    std::string body;
    std::string contentType = "text/plain";
    std::vector<std::pair<std::string, std::string>> headers;
    int delayMillis = 0;
    bool drop = false;  // close the connection without any answer
    // Carry the request out, then close the connection without any answer: the client cannot
    // tell whether it took effect.
    bool dropAfterCommit = false;
    // Carry the request out, then answer with `status` (a gateway's error after the commit).
    bool statusAfterCommit = false;
    // The real answer, but slow or cut: a pause before every piece of its body, and the
    // connection closed once this many body bytes went out (-1: never).
    int chunkDelayMillis = 0;
    long long dropAfterBytes = -1;
    bool altersBody() const { return chunkDelayMillis > 0 || dropAfterBytes >= 0; }
};

struct FaultRule {
    std::string id;
    std::string method;        // empty: any
    std::string path;          // glob on the request path, "*" matches anything
    std::string bodyContains;  // empty: any body
    std::string queryContains; // empty: any query string
    Fault fault;
    int skip = 0;              // matching requests let through before the rule applies
    int remaining = 1;         // applications left; -1: unlimited
    double probability = 1.0;  // chance that an eligible request is hit
    int hits = 0;
};

class FaultInjector {
public:
    // Parses and adds a rule; throws std::invalid_argument with the reason.
    std::string add(const Json& rule);
    bool remove(const std::string& id);
    void clear();
    Json list() const;
    std::optional<Fault> match(const std::string& method, const std::string& path, const std::string& body,
                               const std::string& query = {});

    static bool globMatch(const std::string& pattern, const std::string& text);

private:
    mutable std::mutex mutex_;
    std::vector<FaultRule> rules_;
    std::uint64_t next_ = 1;
    std::mt19937_64 random_{std::random_device{}()};
};

}  // namespace quorvia::refserver
