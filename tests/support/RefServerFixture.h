#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvia::refserver {
class RefServer;
}

namespace quorvia::test {

// The reference service started in-process on an ephemeral loopback port. The control
// helpers go through its "/_control/" endpoints, as an out-of-process test would.
class RefServerFixture {
public:
    // A client registered for the server's own "/oauth/" page, and one account
    // ("ann@example.com" / "secret", no second factor) in tenants "t1" (default) and "t2".
    static constexpr const char* kClientID = "3f1b2c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
    static constexpr const char* kClientSecret = "9a8b7c6d-5e4f-4321-8765-0fedcba98765";
    static nlohmann::json standardSeed();

    // WithTLS adds the TLS listener, whose self-signed certificate a client refuses unless it
    // trusts tlsCertificateFile().
    enum class Listeners { Plain, WithTLS };
    explicit RefServerFixture(Listeners listeners = Listeners::Plain);
    ~RefServerFixture();

    // Loads the seed and starts serving; returns the port.
    int start(const nlohmann::json& seed = standardSeed());
    void stop();
    // Serves again after stop(), on the same port and with the state it had.
    void resume();

    int port() const;
    std::string baseURL() const;  // ends with "/"
    std::string authURL() const;  // no trailing slash
    std::string tlsBaseURL() const;  // "https://…/", empty without the TLS listener
    std::string tlsCertificateFile() const;

    // "/_control/<path>" with a JSON body; returns the parsed answer (null when empty).
    // Throws std::runtime_error on a transport error or a status outside 200-299.
    nlohmann::json control(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr);
    void reset(const nlohmann::json& seed);
    std::string addFault(const nlohmann::json& rule);
    // Timeline requests wait `seconds` before the service answers them, until the rule is
    // removed; the rule's id once `fetches` of them have arrived (empty when they did not within
    // `limitSeconds`), so that whatever happens meanwhile is in the answers. The rule names no
    // tenant: a user in two tenants fetches twice.
    std::string delayTimelineAnswers(int seconds, double limitSeconds, int fetches = 2);
    void clearFaults();
    nlohmann::json journal(std::uint64_t since = 0);
    // A bearer token of `user` in `tenant`, to make changes as someone else.
    std::string actAs(const std::string& tenant, const std::string& user);
    // The service's records of one tenant (collections, folders, documents, links, users).
    nlohmann::json tenantState(const std::string& tenant);
    // Another user creating, renaming, moving and deleting documents and folders:
    // {"rate", "seed"?, "tenant"?, "user"?, "count"?}. stopLoad() returns the changes made.
    void startLoad(const nlohmann::json& settings);
    nlohmann::json loadStatus();  // {"running", "performed"}
    std::int64_t stopLoad();

private:
    std::unique_ptr<refserver::RefServer> server_;
};

}  // namespace quorvia::test
