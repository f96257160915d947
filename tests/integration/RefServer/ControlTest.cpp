/*
 * Exercises the control side of the server: fault rules, the request journal, resetting to a seed
 * and acting as another user. A typical test sets something up through the control interface,
 * sends ordinary API requests and then checks the answers or what the server recorded. Rules are
 * stateful, as they count their hits and can run out, so the order of requests within a test
 * matters. The last test starts the server program itself and checks how it starts and ends.
 */
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>

#include <sys/wait.h>
#include <unistd.h>

#include "ServiceTest.h"
#include "support/Wait.h"

namespace quorvia::test {
namespace {

class ControlTest : public ServiceTest {
protected:
    Json seed() override {
        Json seed = RefServerFixture::standardSeed();
        seed["tenants"][0]["collections"] = {{{"id", "c1"}, {"name", "Projects"}}};
        return seed;
    }
};

TEST_F(ControlTest, FaultsAnswerInsteadOfTheRoute) {
    std::string t = token();
    // Two hits are allowed, so the first two requests get 503 and the third reaches the route.
    server.addFault({{"method", "GET"}, {"path", "/api/collection/*"}, {"status", 503}, {"body", "busy"},
                     {"headers", {{"Retry-After", "2"}}}, {"times", 2}});
    Reply first = api().get("collection/c1", t);
    EXPECT_EQ(first.status, 503);
    EXPECT_EQ(first.body, "busy");
    EXPECT_EQ(first.headers.find("Retry-After")->second, "2");
    EXPECT_EQ(api().get("collection/c1", t).status, 503);
    EXPECT_EQ(api().get("collection/c1", t).status, 200) << "used up after two";
    EXPECT_EQ(api().get("collections", t).status, 200) << "another path";

    // Skip lets the first request through; body-contains tells a rename from a search.
    server.addFault({{"path", "/api/document*"}, {"body-contains", "\"rename\""}, {"skip", 1}, {"status", 500}});
    Json rename = {{"action", "rename"}, {"params", {{"filename", "x.txt"}}}};
    std::string id = server.control("POST", "documents", {{"tenant", "t1"}, {"filename", "a.txt"}, {"collections", {"c1"}}})["id"];
    EXPECT_EQ(api().postJson("documents", {{"action", "search"}, {"params", Json::object()}}, t).status, 200);
    EXPECT_EQ(api().postJson("document/" + id, rename, t).status, 200);
    EXPECT_EQ(api().postJson("document/" + id, rename, t).status, 500);

    // A fraction: with probability 0 nothing is hit, with 1 everything.
    std::string never = server.addFault({{"path", "/api/tenants"}, {"status", 500}, {"probability", 0.0}});
    for (int i = 0; i < 5; ++i) EXPECT_EQ(api().get("tenants", t).status, 200);
    // Removed by its id, which leaves the next rule as the only one for this path and the last one
    // listed.
    server.control("DELETE", "faults/" + never);
    // Sets no "times" and is still expected to hit three requests in a row, whereas the plain rule
    // for the token route below is spent after one. It has to be cleared before tenants can answer
    // 200 again.
    server.addFault({{"path", "/api/tenants"}, {"status", 500}, {"probability", 1.0}});
    for (int i = 0; i < 3; ++i) EXPECT_EQ(api().get("tenants", t).status, 500);
    Json listed = server.control("GET", "faults")["faults"];
    EXPECT_EQ(listed.back()["hits"], 3);

    server.clearFaults();
    EXPECT_EQ(api().get("tenants", t).status, 200);
    // Faults apply to the authentication server as well.
    server.addFault({{"path", "/auth/token"}, {"status", 500}});
    EXPECT_EQ(api().token("grant_type=refresh_token&refresh_token=invalid").status, 500);
    // The rule is used up, so this is the real answer to an invalid refresh token.
    EXPECT_EQ(api().token("grant_type=refresh_token&refresh_token=invalid").status, 401);
}

TEST_F(ControlTest, DroppedConnectionsAndDelays) {
    std::string t = token();
    server.addFault({{"path", "/api/collections"}, {"drop", true}});
    Reply dropped = api().get("collections", t);
    EXPECT_EQ(dropped.status, 0) << "no answer at all";
    EXPECT_EQ(api().get("collections", t).status, 200);

    server.addFault({{"path", "/api/collections"}, {"delay-ms", 300}});
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(api().get("collections", t).status, 200) << "a delay alone keeps the real answer";
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));

    // A long delay does not hold up stopping the server.
    server.addFault({{"path", "/api/tenants"}, {"delay-ms", 60000}});
    std::thread waiting([&] { api().get("tenants", t); });
    // The request has to be inside its delay before the server is stopped, and the hit count is
    // the sign of that. Without this wait, stop() could come first and the test would prove
    // nothing.
    EXPECT_TRUE(waitUntil([&] { return server.control("GET", "faults")["faults"].back()["hits"] != 0; }, kEventDeadlineSeconds, 0.01));
    started = std::chrono::steady_clock::now();
    server.stop();
    waiting.join();
    // The time includes joining the client thread, so both the server and the waiting request must
    // end well before the 60 seconds of the delay.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST_F(ControlTest, RefusedRules) {
    // In order: no path, no effect, a status that is not an HTTP status, a probability above 1,
    // and a negative delay.
    for (const Json& rule : {Json{{"status", 500}}, Json{{"path", "/api/*"}}, Json{{"path", "/api/*"}, {"status", 42}},
                             Json{{"path", "/api/*"}, {"status", 500}, {"probability", 2}},
                             Json{{"path", "/api/*"}, {"delay-ms", -1}}}) {
        EXPECT_THROW(server.addFault(rule), std::runtime_error) << rule;
    }
}

TEST_F(ControlTest, JournalRecordsRequestsWithoutSecrets) {
    std::string t = token();
    std::uint64_t before = server.journal().back()["seq"];
    api().postJson("collections", {{"name", "Journaled"}}, t);
    api().get("collection/nope", t);
    Json entries = server.journal(before);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]["method"], "POST");
    EXPECT_EQ(entries[0]["path"], "/api/collections");
    EXPECT_EQ(entries[0]["status"], 201);
    EXPECT_EQ(entries[0]["tenant"], "t1");
    EXPECT_EQ(entries[0]["user"], "u1");
    EXPECT_EQ(entries[0]["body"], Json({{"name", "Journaled"}}));
    EXPECT_EQ(entries[1]["status"], 404);

    // The whole journal is searched, not just the two new entries, because the token was fetched
    // before them. The last check makes sure that the form was recorded at all, so the absence of
    // the values means something.
    std::string everything = server.journal().dump();
    EXPECT_EQ(everything.find("secret"), std::string::npos) << "no password";
    EXPECT_EQ(everything.find(t), std::string::npos) << "no token";
    EXPECT_NE(everything.find("\"password\""), std::string::npos) << "form field names are kept";

    server.control("DELETE", "journal");
    EXPECT_TRUE(server.journal().empty());
}

TEST_F(ControlTest, ResetReseedsAndRefusesInconsistentSeeds) {
    std::string t = token();
    api().postJson("collections", {{"name", "Gone after reset"}}, t);
    // The token and the added collection must both be gone, which leaves c1 from the seed as the
    // only collection.
    server.reset(seed());
    EXPECT_EQ(api().get("collections", t).status, 401) << "tokens do not survive a reset";
    EXPECT_EQ(server.tenantState("t1")["collections"].size(), 1u);

    // Each seed breaks one rule: a tenant id used twice, a folder in an unknown collection, a date
    // that cannot be read, and an account whose default tenant does not exist.
    for (const Json& broken : {Json{{"tenants", {{{"id", "t1"}, {"name", "A"}}, {{"id", "t1"}, {"name", "B"}}}}},
                               Json{{"tenants", {{{"id", "t1"}, {"name", "A"}, {"folders", {{{"id", "f1"}, {"name", "F"}, {"collection", "nope"}}}}}}}},
                               Json{{"tenants", {{{"id", "t1"}, {"name", "A"}, {"documents", {{{"filename", "a"}, {"version-date", "yesterday"}}}}}}}},
                               Json{{"accounts", {{{"email", "a@b.c"}, {"password", "x"}, {"default-tenant", "nope"}}}}}}) {
        EXPECT_THROW(server.reset(broken), std::runtime_error) << broken;
    }
    server.reset(nullptr);
    EXPECT_TRUE(server.control("GET", "state")["tenants"].empty()) << "an empty seed gives an empty service";
}

TEST_F(ControlTest, TheDemoSeedLoads) {
    std::ifstream file(std::string(QUORVIA_SOURCE_DIR) + "/tools/refserver/seeds/demo.json");
    server.reset(Json::parse(file));
    Json tenants = server.control("GET", "state")["tenants"];
    ASSERT_EQ(tenants.size(), 2u);
    EXPECT_GT(tenants[0]["documents"].size() + tenants[1]["documents"].size(), 200u);
}

TEST_F(ControlTest, ActingAsAnotherUserIsSeenOnTheTimeline) {
    std::string bob = server.actAs("t1", "u9");
    ASSERT_EQ(api().putJson("collection/c1", {{"name", "Bob's name"}}, bob).status, 204);
    // One row from offset 0 must be the newest entry, the change just made. It is read with the
    // usual token, so the creator has to come from the change and not from the reader.
    Json entries = api().postJson("timeline", {{"action", "search"}, {"params", {{"rows", 1}, {"offset", 0}}}}, token()).json()["entries"];
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["creator"], "u9");
    EXPECT_THROW(server.actAs("t1", "nobody"), std::runtime_error);
}

TEST(RefServerExecutable, PrintsItsPortAndServesTheSeed) {
    std::string directory = ::testing::TempDir();
    std::string seedPath = directory + "/refserver-seed.json";
    std::ofstream(seedPath) << RefServerFixture::standardSeed().dump();
    int output[2];
    ASSERT_EQ(pipe(output), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(output[1], STDOUT_FILENO);
        close(output[0]);
        std::string binary = std::string(QUORVIA_BINARY_DIR) + "/tools/refserver/quorvia-refserver";
        execl(binary.c_str(), binary.c_str(), "--port", "0", "--seed", seedPath.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // As in any pipe shared with a child, the reader gets end of file only once no write end is
    // open, so the parent gives up its own.
    close(output[1]);
    FILE* stream = fdopen(output[0], "r");
    char line[32] = {};
    ASSERT_NE(fgets(line, sizeof line, stream), nullptr);
    int port = std::atoi(line);
    ASSERT_GT(port, 0);
    httplib::Client client("127.0.0.1", port);
    auto state = client.Get("/_control/state?tenant=t2");
    ASSERT_TRUE(state);
    EXPECT_EQ(Json::parse(state->body)["name"], "Beta");
    kill(child, SIGTERM);
    int status = 0;
    waitpid(child, &status, 0);
    // A process ended by the signal itself would fail here; SIGTERM has to lead to a normal exit
    // with code 0.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    fclose(stream);
}

}  // namespace
}  // namespace quorvia::test
