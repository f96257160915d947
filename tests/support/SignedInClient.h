#pragma once

#include "support/ChildProcess.h"
#include "support/RefServerFixture.h"
#include "support/SecretScan.h"
#include "support/TestHome.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvia::test {

// The client as a user runs it: the reference service on an ephemeral loopback port, a
// temporary home with its XDG folders, a resources folder whose web-service configurations
// point at that service, and `quorvia` started with an authorization code obtained through the
// sign-in form (the demo account), mounting its drive at ~/Quorvia; cloud view on, as in the
// demo.
class SignedInClient {
public:
    static constexpr const char* kEmail = "demo@example.com";

    // The demo seed, with a password of this run for the demo account (so that the log scan
    // looks for a value that appears nowhere else).
    static nlohmann::json demoSeed(const std::string& password);

    SignedInClient();
    ~SignedInClient();
    SignedInClient(const SignedInClient&) = delete;
    SignedInClient& operator=(const SignedInClient&) = delete;

    // Starts the service with the demo seed, or the given one (its demo account's password is
    // replaced by password()).
    void startService();
    void startService(nlohmann::json seed);
    // A second device of the same person: this client signs in to `first`'s running service
    // with the same account, and leaves that service to `first`.
    void useServiceOf(SignedInClient& first);

    // The sign-in form's code for the account, through `quorvia-sign-in`; empty on refusal.
    std::string signInCode();
    // Starts the client: with a fresh code ("-code"), or without one (a restart of a signed-in
    // client). Extra environment entries are added to the home's.
    void launch(bool withCode = true, const std::map<std::string, std::string>& environment = {});
    // Later launches start `program` (an installed client) as it is, finding its own resources.
    void launchInstalled(std::filesystem::path program) { installed_ = std::move(program); }
    ::testing::AssertionResult waitForMount(double seconds = 60);
    // SIGTERM; holds when the client exits with 0 and the drive is unmounted.
    ::testing::AssertionResult stop(double seconds = 30);
    // SIGKILL: the drive stays behind as a dead mount until the next start clears it.
    void kill();
    bool running();
    // The client's exit status once it ended within `seconds` (128 + signal when signalled).
    std::optional<int> waitForExit(double seconds);
    // The client's process; -1 before a launch.
    pid_t pid() const;
    // The last lines of the client's log file, for failure messages.
    std::string logTail(std::size_t lines = 40) const;
    // How many notices the client's log shows told to the person that say `text` ("" counts all).
    std::size_t noticesSaying(const std::string& text) const;

    // No password, code, token or cookie of this run in the client's logs or output.
    ::testing::AssertionResult logsAreFreeOfSecrets();

    RefServerFixture& server() { return *server_; }
    TestHome& home() { return home_; }
    std::filesystem::path mountPath() const { return home_.home() / "Quorvia"; }
    std::filesystem::path resourcesDirectory() const { return home_.root() / "resources"; }
    std::filesystem::path clientOutput() const { return home_.root() / "client-output.txt"; }
    const std::string& password() const { return password_; }
    // The path of a drive item from its parts below the mount.
    std::filesystem::path drive(const std::string& relative) const { return mountPath() / relative; }

    static std::filesystem::path binary(const std::string& relative);  // below the build folder

private:
    void writeResources();
    // Ends a client still running and fails the test when it ended on a sanitizer's report.
    void endClient();
    void failOnSanitizerReport(std::optional<int> status) const;

    TestHome home_;
    RefServerFixture ownServer_;
    RefServerFixture* server_ = &ownServer_;
    std::string password_;
    std::vector<Secret> secrets_;  // codes handed out and tokens seen so far
    std::unique_ptr<ChildProcess> client_;
    std::optional<std::filesystem::path> installed_;
};

// Writes the web-service property lists (production and test) for a service on 127.0.0.1:port
// into `folder`, next to a copy of the string tables.
void writeServiceResources(const std::filesystem::path& folder, int port);

}  // namespace quorvia::test
