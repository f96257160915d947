#include "integration/Desktop/DesktopConflictScene.h"
#include "integration/RefServer/ServiceClient.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

namespace quorvia::test {
namespace {

// What the desktop says stays true as things change on the service: a colleague's folder erase
// is told once, a conflict ended by taking the colleague's version is not called a failure, and
// the alert of a held workspace goes once the workspace is back.
class TrueWordsTest : public ::testing::Test, protected DesktopConflictScene {
protected:
    void SetUp() override { startSignedIn(); }

    std::string shown(std::size_t from = 0) const
    {
        std::string all;
        const auto notices = desktop.notifications();
        for (std::size_t i = from; i < notices.size(); ++i)
            all += notices[i].dump() + "\n";
        return all;
    }
    // The client's visible windows (its dialogs carry its name as their title).
    std::set<std::string> windows() const
    {
        std::set<std::string> found;
        std::istringstream lines(desktop.xdotool({"search", "--onlyvisible", "--name", "^Quorvia$"}).output);
        for (std::string line; std::getline(lines, line);)
            if (!line.empty())
                found.insert(line);
        return found;
    }
    // The service's folders of the tenant, by identifier (the state names none of them).
    std::set<std::string> folders()
    {
        std::set<std::string> found;
        const auto state = client.server().tenantState(kTenant);
        for (const auto& folder : state["folders"])
            found.insert(folder.value("id", ""));
        return found;
    }
    // The first identifier `list` answers that `before` did not hold, once there is one; empty at
    // the suite's deadline.
    template <typename List>
    std::string firstNew(const std::set<std::string>& before, List list)
    {
        std::string found;
        waitUntil(
            [&] {
                for (const auto& id : list())
                    if (!before.contains(id))
                        found = id;
                return !found.empty();
            },
            kEventDeadlineSeconds, 0.2);
        return found;
    }
    bool refusedTwice(std::uint64_t since)
    {
        std::size_t refused = 0;
        for (const auto& entry : client.server().journal(since))
            refused += entry.value("method", "") == "POST" && entry.value("status", 0) == 503 ? 1 : 0;
        return refused >= 2;
    }
};

// Bob erases a folder in which Dana's edit of one file and a file she made wait unsent: she is
// told once, and that one notice names both files (the service deletes the edited document
// before the folder, two entries of one batch).
TEST_F(TrueWordsTest, AFolderErasedWithTwoUnsentFilesIsToldOnceNamingBoth)
{
    ASSERT_NO_FATAL_FAILURE(saveFirstVersion());
    const auto earlier = folders();
    fs::create_directory(drive("Plans"));
    const std::string plans = firstNew(earlier, [&] { return folders(); });
    ASSERT_FALSE(plans.empty()) << client.logTail(60);
    std::ofstream(drive("Plans/notes.txt")) << "first notes";
    ASSERT_TRUE(uploaded("notes.txt", "first notes")) << client.logTail(60);

    auto& service = client.server();
    service.addFault({{"method", "POST"}, {"path", "/api/document/" + documentID("notes.txt")}, {"status", 503}, {"times", 0}});
    service.addFault({{"method", "POST"}, {"path", "/api/documents"}, {"body-contains", "\"action\""}, {"delay-ms", 1}, {"times", 0}});
    service.addFault({{"method", "POST"}, {"path", "/api/documents"}, {"status", 503}, {"times", 0}});
    const auto since = service.control("GET", "journal")["last"].get<std::uint64_t>();
    std::ofstream(drive("Plans/notes.txt"), std::ios::trunc) << "unsent notes";
    std::ofstream(drive("Plans/draft.txt")) << "unsent draft";
    ASSERT_TRUE(waitUntil([&] { return refusedTwice(since); }, 60, 0.2)) << client.logTail(80);

    const std::size_t before = desktop.notifications().size();
    const ServiceClient api(service.port());
    const auto erased = api.postJson("folder/" + plans, {{"action", "erase"}, {"params", {{"only-owned-documents", false}}}},
                                     service.actAs(kTenant, kColleague));
    ASSERT_EQ(erased.status, 200) << erased.body;
    const auto told = [&] {
        const auto notices = desktop.notifications();
        return notices.size() > before ? notices[before] : nlohmann::json();
    };
    ASSERT_TRUE(waitUntil([&] { return !told().is_null(); }, kEventDeadlineSeconds, 0.1)) << client.logTail(120);
    const auto notice = told();
    for (const char* name : {"notes.txt", "draft.txt"})
        EXPECT_NE((notice.value("summary", "") + notice.value("body", "")).find(name), std::string::npos)
            << name << " not named: " << notice.dump();

    // Bob's later save reaches the drive: the erase's handling is behind, and still one notice.
    colleagueSaves(documentID("hello.txt"), kBobs);
    ASSERT_TRUE(waitUntil([&] { return contentOf(drive("hello.txt")) == kBobs; }, kEventDeadlineSeconds, 0.2)) << client.logTail(80);
    EXPECT_EQ(desktop.notifications().size(), before + 1) << "told more than once:\n" << shown(before);
}

// "Take theirs" from the conflict's notification: the transfer's row ends as the colleague's
// version taken, never as a failure.
TEST_F(TrueWordsTest, TakeTheirsEndsItsRowAsTheServerVersionTaken)
{
    ASSERT_NO_FATAL_FAILURE(makeConflict());
    ASSERT_TRUE(waitUntil([&] { return !noticesAbout("hello.txt").empty(); }, kEventDeadlineSeconds, 0.1)) << client.logTail(80);
    const auto notice = noticesAbout("hello.txt").back();
    ASSERT_TRUE(desktop.invoke(notice["id"].get<unsigned>(), "take-theirs"));
    ASSERT_TRUE(waitUntil([&] { return contentOf(drive("hello.txt")) == kBobs && copyOfHello().empty(); }, kEventDeadlineSeconds, 0.2))
        << client.logTail(80);
    EXPECT_TRUE(waitUntil([&] { return client.logTail(std::size_t(-1)).find("Transfer of hello.txt: server version taken") != std::string::npos; },
                          kEventDeadlineSeconds, 0.1))
        << client.logTail(80);
    // Whatever the dropped upload said before, the row's last word is the version taken.
    const auto log = client.logTail(std::size_t(-1));
    const auto last = log.rfind("Transfer of hello.txt: ");
    EXPECT_EQ(log.substr(last, log.find('\n', last) - last), "Transfer of hello.txt: server version taken") << log;
}

// Dana is blocked in Acme: the hold's alert shows; let in again, the alert goes by itself.
TEST_F(TrueWordsTest, AHeldWorkspacesAlertIsWithdrawnWhenItComesBack)
{
    const auto before = windows();
    auto& service = client.server();
    service.control("POST", "user", {{"tenant", kTenant}, {"user", "u-acme-dana"}, {"blocked", true}});
    const std::string alert = firstNew(before, [&] { return windows(); });
    ASSERT_FALSE(alert.empty()) << "no alert of the hold\n" << client.logTail(60) << desktop.diagnostics();

    service.control("POST", "user", {{"tenant", kTenant}, {"user", "u-acme-dana"}, {"blocked", false}});
    EXPECT_TRUE(waitUntil([&] { return !windows().contains(alert); }, kEventDeadlineSeconds, 0.2))
        << "the alert stayed after the workspace came back\n" << client.logTail(80) << desktop.diagnostics();
}

}  // namespace
}  // namespace quorvia::test
