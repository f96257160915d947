/*
 * Puts a reference service inside the test process and steers it in two ways. Its life cycle, port
 * and URLs are direct calls on the server object. Faults, journal, tokens, state and load go over
 * HTTP through control(), so they need a server that is listening, and a failed request reaches
 * the test as an exception.
 */
#include "support/RefServerFixture.h"
#include "support/Wait.h"

#include <chrono>
#include <stdexcept>

#include <httplib.h>

#include "RefServer/RefServer.h"

namespace quorvia::test {

nlohmann::json RefServerFixture::standardSeed() {
    // The braces decide the JSON type: a list whose items are all pairs beginning with a string
    // becomes an object, another list an array. The extra braces around the single client and the
    // single account therefore keep each in an array of one.
    return {
        {"clients", {{{"id", kClientID}, {"secret", kClientSecret}}}},
        {"accounts", {{{"email", "ann@example.com"}, {"password", "secret"}, {"first-name", "Ann"},
                       {"last-name", "Lee"}, {"default-tenant", "t1"}}}},
        {"tenants",
         {{{"id", "t1"}, {"name", "Acme"},
           {"users", {{{"id", "u1"}, {"account", "ann@example.com"}}, {{"id", "u9"}, {"email", "bob@example.com"}}}}},
          {{"id", "t2"}, {"name", "Beta"}, {"users", {{{"id", "u2"}, {"account", "ann@example.com"}}}}}}},
    };
}

namespace {

refserver::RefServerOptions optionsFor(RefServerFixture::Listeners listeners) {
    refserver::RefServerOptions options;
    options.tls = listeners == RefServerFixture::Listeners::WithTLS;
    return options;
}

}  // namespace

RefServerFixture::RefServerFixture(Listeners listeners)
    : server_(std::make_unique<refserver::RefServer>(optionsFor(listeners))) {}

RefServerFixture::~RefServerFixture() { stop(); }

// The seed goes straight to the server object, as control() has nothing to connect to until the
// server listens.
int RefServerFixture::start(const nlohmann::json& seed) {
    server_->reset(seed);
    return server_->start();
}

void RefServerFixture::stop() { server_->stop(); }

void RefServerFixture::resume() { server_->resume(); }

int RefServerFixture::port() const { return server_->port(); }

std::string RefServerFixture::baseURL() const { return server_->baseURL(); }

std::string RefServerFixture::authURL() const { return server_->authURL(); }

std::string RefServerFixture::tlsBaseURL() const { return server_->tlsBaseURL(); }

std::string RefServerFixture::tlsCertificateFile() const { return server_->tlsCertificateFile(); }

// A method other than "GET" and "DELETE" is sent as a POST, and `body` travels only with a POST.
nlohmann::json RefServerFixture::control(const std::string& method, const std::string& path, const nlohmann::json& body) {
    httplib::Client client("127.0.0.1", port());
    // The state of a tenant of a hundred thousand documents takes longer than the default to write.
    client.set_read_timeout(std::chrono::seconds(120));
    // `path` may carry a query: journal(7) asks for "/_control/journal?since=7".
    std::string target = "/_control/" + path;
    // A null body becomes an empty payload; dump() would send the text "null".
    std::string payload = body.is_null() ? std::string() : body.dump();
    httplib::Result result = method == "GET"      ? client.Get(target.c_str())
                             : method == "DELETE" ? client.Delete(target.c_str())
                                                  : client.Post(target.c_str(), payload, "application/json");
    // The result holds no response when the connection failed or timed out, so this has to precede
    // the look at the status.
    if (!result) throw std::runtime_error("control " + path + ": no answer");
    if (result->status < 200 || result->status > 299) {
        throw std::runtime_error("control " + path + ": " + std::to_string(result->status) + " " + result->body);
    }
    // Parsing an empty text would throw, so an empty answer becomes a null value.
    return result->body.empty() ? nlohmann::json() : nlohmann::json::parse(result->body);
}

void RefServerFixture::reset(const nlohmann::json& seed) { control("POST", "reset", seed); }

// An answer without an "id" string throws a JSON type error here, so a test does not go on with an
// empty id.
std::string RefServerFixture::addFault(const nlohmann::json& rule) {
    return control("POST", "faults", rule)["id"].get<std::string>();
}

// Adds the rule, then polls the fault list until that rule's own hit count reaches `fetches`;
// other rules do not count. Three seconds are sent as a "delay-ms" of 3000. When time runs out the
// rule stays in place although no id is returned.
std::string RefServerFixture::delayTimelineAnswers(int seconds, double limitSeconds, int fetches) {
    const auto id = addFault({{"method", "POST"}, {"path", "*/timeline"}, {"delay-ms", seconds * 1000}, {"times", 0}});
    const bool arrived = waitUntil(
        [&] {
            // The rules are taken from under "faults" when the answer is an object with that key,
            // otherwise from the answer itself.
            auto rules = control("GET", "faults");
            if (rules.is_object() && rules.contains("faults"))
                rules = rules["faults"];
            for (const auto& rule : rules)
                if (rule.value("id", "") == id && rule.value("hits", 0) >= fetches)
                    return true;
            return false;
        },
        limitSeconds, 0.05);
    return arrived ? id : std::string();
}

void RefServerFixture::clearFaults() { control("DELETE", "faults"); }

nlohmann::json RefServerFixture::journal(std::uint64_t since) {
    return control("GET", "journal?since=" + std::to_string(since))["entries"];
}

std::string RefServerFixture::actAs(const std::string& tenant, const std::string& user) {
    return control("POST", "act-as", {{"tenant", tenant}, {"user", user}})["access_token"].get<std::string>();
}

nlohmann::json RefServerFixture::tenantState(const std::string& tenant) {
    return control("GET", "state?tenant=" + tenant);
}

// One control path serves the whole load: POST starts it, GET reads its status, DELETE ends it and
// answers with the number performed.
void RefServerFixture::startLoad(const nlohmann::json& settings) { control("POST", "load", settings); }

nlohmann::json RefServerFixture::loadStatus() { return control("GET", "load"); }

std::int64_t RefServerFixture::stopLoad() { return control("DELETE", "load")["performed"].get<std::int64_t>(); }

}  // namespace quorvia::test
