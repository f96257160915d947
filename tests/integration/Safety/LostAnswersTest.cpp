#include "integration/Pipeline/DriveChangesFixture.h"

#include <chrono>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

namespace quorvia::test {
namespace {

// Every name a folder of the drive shows with an identifier suffix, read again and again beside
// the test until it is asked: a second entry that shows only for a moment counts too.
class SecondEntryWatch {
public:
    explicit SecondEntryWatch(fs::path folder)
        : thread_([this, folder = std::move(folder)](std::stop_token stop) {
              while (!stop.stop_requested()) {
                  std::error_code error;
                  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
                      const std::string name = it->path().filename().string();
                      if (name.find(" (id ") != std::string::npos) {
                          std::lock_guard lock(mutex_);
                          seen_.insert(name);
                      }
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(10));
              }
          })
    {
    }
    std::set<std::string> seen()
    {
        thread_.request_stop();
        thread_.join();
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    std::mutex mutex_;
    std::set<std::string> seen_;
    std::jthread thread_;
};

class LostAnswersTest : public DriveChangesTest {
protected:
    static std::string contentOf(const fs::path& file)
    {
        std::ifstream stream(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
    }
};

// The service stores new documents but their answers never arrive; the client either retries
// or is killed and started again. Each file ends on the service exactly once, and on the drive
// under its own name, never beside a second entry of itself: the timeline and the folder
// listings bring those documents in too, before or while the uploads ask about them.
TEST_F(LostAnswersTest, UploadsCommittedWithoutAnAnswerAreOnTheServiceExactlyOnce)
{
    const struct {
        const char* how;
        bool killed;
        std::vector<std::string> names;
    } rounds[] = {
        {"retried in the same run", false, {"kept-1.txt", "kept-2.txt"}},
        {"killed and started again", true, {"lost-1.txt", "lost-2.txt", "lost-3.txt"}},
    };
    for (const auto& round : rounds) {
        SCOPED_TRACE(round.how);
        client.server().addFault({{"method", "POST"}, {"path", "/api/documents"}, {"drop-after-commit", true},
                                  {"times", static_cast<int>(round.names.size())}});
        SecondEntryWatch watch(collection());
        for (const auto& name : round.names)
            write(collection() / name, "content of " + name);
        // Every upload reached the service, none got its answer.
        ASSERT_TRUE(waitUntil(
            [&] {
                for (const auto& name : round.names)
                    if (documentsNamed(name).empty())
                        return false;
                return true;
            }, kEventDeadlineSeconds, 0.05))
            << state().dump();
        if (round.killed) {
            client.kill();
            client.launch(false);
            ASSERT_TRUE(client.waitForMount()) << client.logTail();
        }
        for (const auto& name : round.names)
            EXPECT_TRUE(becomesOneDocument(name, "content of " + name));
        settle(4);
        for (const auto& name : round.names) {
            EXPECT_EQ(documentsNamed(name).size(), 1u) << name;
            EXPECT_EQ(contentOf(collection() / name), "content of " + name);
        }
        std::set<std::string> shown;
        for (const auto& entry : fs::directory_iterator(collection()))
            shown.insert(entry.path().filename().string());
        for (const auto& name : shown)
            EXPECT_EQ(name.find("(id "), std::string::npos) << name << " was renamed";
        for (const auto& name : watch.seen())
            ADD_FAILURE() << name << " showed as a second entry";
    }
}

// A new file's commit went through, its answer was a gateway's 502, and the service could not
// be asked afterwards: "could not ask" is not "not there", so the upload asks again until the
// service answers and finds the document it made, and the file is on the service once.
TEST_F(LostAnswersTest, ALostAnswerFollowedByFailedLookupsEndsAsOneDocument)
{
    const std::uint64_t since = journalEnd();
    client.server().addFault({{"method", "POST"}, {"path", "/api/documents"}, {"after-commit", true}, {"status", 502},
                              {"times", 1}});
    const auto refused =
        client.server().addFault({{"method", "GET"}, {"path", "/api/documents"}, {"status", 503}, {"times", 0}});
    write(collection() / "report.txt", "the report");
    // Refused twice after the lost answer, and not posted again meanwhile.
    auto refusalsAfterTheCommit = [&] {
        std::size_t count = 0;
        bool committed = false;
        for (const auto& entry : client.server().journal(since)) {
            committed = committed || (entry.value("path", "") == "/api/documents" && entry.value("status", 0) == 502);
            count += committed && entry.value("method", "") == "GET" && entry.value("path", "") == "/api/documents" &&
                             entry.value("status", 0) == 503
                         ? 1
                         : 0;
        }
        return count;
    };
    ASSERT_TRUE(waitUntil([&] { return refusalsAfterTheCommit() >= 2; }, 60, 0.1)) << client.logTail(60);
    client.server().control("DELETE", "faults/" + refused);
    EXPECT_TRUE(becomesOneDocument("report.txt", "the report", 60));
    settle();
    EXPECT_EQ(documentsNamed("report.txt").size(), 1u) << state().dump();
    EXPECT_EQ(newDocumentsSince(since)["report.txt"], 0) << "the one commit was answered 502, none other was made";
    EXPECT_EQ(uploadsSince(since).size(), 1u) << nlohmann::json(uploadsSince(since)).dump();
    EXPECT_EQ(contentOf(collection() / "report.txt"), "the report");
}

}  // namespace
}  // namespace quorvia::test
