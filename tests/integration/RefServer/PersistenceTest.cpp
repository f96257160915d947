/*
 * Starts the service as a real process with a state file, fills it, stops it and starts a second
 * process on the same file. Whatever the first process accepted must be there in the second: the
 * access token, a collection, a document's content and the timeline. The first process must have
 * ended before the file is examined or reused, which is why stop() waits for the exit.
 */
#include <filesystem>
#include <fstream>

#include <sys/stat.h>

#include "ServerProcess.h"
#include "ServiceClient.h"
#include "support/RefServerFixture.h"

#include <gtest/gtest.h>

namespace quorvia::test {
namespace {

TEST(RefServerState, SurvivesARestartWithItsTokensAndBodies) {
    std::string directory = ::testing::TempDir() + "/refserver-state-" + std::to_string(getpid());
    // Clears what an earlier process with the same pid may have left, since an old state file
    // would take precedence over the new seed.
    std::filesystem::remove_all(directory);
    std::filesystem::create_directories(directory);
    std::string seedPath = directory + "/seed.json", statePath = directory + "/state.json";
    // The temporary stream is closed at the end of this statement, so the seed is fully written
    // before the service reads it.
    std::ofstream(seedPath) << RefServerFixture::standardSeed().dump();

    ServerProcess first;
    // Port 0 lets the system pick a free port, and start() returns the one chosen.
    int port = first.start({"--port", "0", "--seed", seedPath, "--state", statePath});
    ASSERT_GT(port, 0);
    httplib::Client control("127.0.0.1", port);
    std::string token = Json::parse(control.Post("/_control/act-as", Json{{"tenant", "t1"}, {"user", "u1"}}.dump(),
                                                 "application/json")->body)["access_token"];
    ServiceClient api(port);
    std::string collection = api.postJson("collections", {{"name", "Kept"}}, token).json()["id"];
    std::string document = Json::parse(control.Post("/_control/documents",
                                                    Json{{"tenant", "t1"}, {"filename", "kept.txt"}, {"content", "still here"},
                                                         {"collections", {collection}}}.dump(),
                                                    "application/json")->body)["id"];
    // Counted before the stop, to be compared after the restart: entries may be neither lost nor
    // added.
    std::size_t entries = api.postJson("timeline", {{"action", "scroll"}, {"params", Json::object()}}, token).json()["entries"].size();
    EXPECT_EQ(first.stop(), 0);

    struct stat info {};
    ASSERT_EQ(stat(statePath.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "it holds password and token hashes";
    std::ofstream(seedPath) << Json::object().dump();  // the state file wins over the seed

    ServerProcess second;
    port = second.start({"--port", "0", "--seed", seedPath, "--state", statePath});
    ASSERT_GT(port, 0);
    // The second process may listen on another port, so it needs clients of its own.
    ServiceClient again(port);
    EXPECT_EQ(again.get("collection/" + collection, token).json()["name"], "Kept") << "the same token still works";
    httplib::Client content("127.0.0.1", port);
    auto body = content.Get(("/api/document/" + document + ";version=1").c_str(), {{"Authorization", "Bearer " + token}});
    ASSERT_TRUE(body);
    EXPECT_EQ(body->body, "still here");
    EXPECT_EQ(again.postJson("timeline", {{"action", "scroll"}, {"params", Json::object()}}, token).json()["entries"].size(), entries);
    std::string next = again.postJson("collections", {{"name", "Another"}}, token).json()["id"];
    EXPECT_NE(next, collection) << "identifiers are not handed out twice";
    EXPECT_EQ(second.stop(), 0);
    std::filesystem::remove_all(directory);
}

}  // namespace
}  // namespace quorvia::test
