#pragma once

#include <memory>
#include <string>
#include <vector>

namespace quorvia {
class SecretStore;
}

namespace quorvia::test {

// Keeps every log line the process writes (still echoing it to standard error) and the secret
// values the test has seen, so that a test can show that no token, code, password or cookie ever
// reached a log line. Each test runs in a process of its own, so "every line" is the whole run.
class LogScan {
public:
    // Idempotent; from then on every line is kept (also after another sink was installed).
    static void install();
    static std::vector<std::string> lines();
    // The kept lines logged at warning level.
    static std::vector<std::string> warnings();
    // Remembers a value that must never be logged (empty values are ignored).
    static void addSecret(const std::string& value);
    // The lines holding a remembered value or credential-shaped text (the scan of
    // SecretScan.h), as "log line N: kind: function"; the secret itself is never repeated.
    static std::vector<std::string> leaks();
    // A secret store that remembers every secret stored through it, then stores it in `inner`.
    static std::shared_ptr<SecretStore> remembering(std::shared_ptr<SecretStore> inner);
};

}  // namespace quorvia::test
