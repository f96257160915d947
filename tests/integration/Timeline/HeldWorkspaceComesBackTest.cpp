#include "integration/Timeline/KeptConflictFixture.h"

#include <chrono>
#include <set>
#include <sstream>

namespace quorvia::test {
namespace {

// Dana is blocked in Acme while a save of "kept.txt" and a file she made wait to go up; she
// stays usable in Beta. Acme is held: it leaves the drive and she is told once, with where her
// unsent work is kept. Once the block is lifted, the tenants' listing that a look at the drive
// runs lets Acme in again, and both byte strings reach the service without a restart.
class HeldWorkspaceComesBackTest : public KeptConflictFixture {
protected:
    static constexpr const char* kNewFile = "Dana's new file while blocked";

    static constexpr const char* kAwaitingAccess = "waiting: the service does not let you into its workspace now";

    // Whether a transfer row of `name` said `words` (the log keeps each row's words).
    bool rowSaid(const std::string& name, const std::string& words)
    {
        std::istringstream log(client.logTail(std::size_t(-1)));
        for (std::string line; std::getline(log, line);)
            if (line.find("Transfer of " + name + ": ") != std::string::npos && line.find(words) != std::string::npos)
                return true;
        return false;
    }
    bool logSays(const std::string& words) { return client.logTail(std::size_t(-1)).find(words) != std::string::npos; }
    bool tried(std::uint64_t since, const std::string& path)
    {
        for (const auto& entry : client.server().journal(since))
            if (entry.value("method", "") == "POST" && entry.value("path", "") == path && entry.value("status", 0) == 503)
                return true;
        return false;
    }
    bool liveWith(const std::string& content, const std::string& id = {})
    {
        const auto state = client.server().tenantState(kTenant);
        for (const auto& document : state["documents"])
            if (!document.value("trashed", false) && document.value("hash", "") == md5Hex(content) &&
                (id.empty() || document.value("id", "") == id))
                return true;
        return false;
    }
    // The checks of Acme the service refused.
    std::vector<nlohmann::json> refusedChecks(std::uint64_t since)
    {
        std::vector<nlohmann::json> found;
        for (const auto& entry : requestsTo(since, "GET", "/api/collections"))
            if (entry.value("tenant", "") == kTenant && entry.value("status", 0) == 401)
                found.push_back(entry);
        return found;
    }
    // A look at the drive's root: what runs the tenants' listing.
    bool acmeOnTheDrive() { return namesIn(client.mountPath()).contains("Acme Corp"); }
    void block(bool on) { client.server().control("POST", "user", {{"tenant", kTenant}, {"user", kDana}, {"blocked", on}}); }
};

TEST_F(HeldWorkspaceComesBackTest, AnEditAndANewFileWaitingInABlockedWorkspaceGoUpOnceItIsLetInAgain)
{
    keepOffline();
    const pid_t started = client.pid();
    const auto since = journalEnd();
    std::vector<std::string> outage{
        client.server().addFault({{"method", "POST"}, {"path", "/api/document/dk"}, {"status", 503}, {"times", 0}}),
        client.server().addFault(
            {{"method", "POST"}, {"path", "/api/documents"}, {"body-contains", "\"action\""}, {"delay-ms", 1}, {"times", 0}}),
        client.server().addFault({{"method", "POST"}, {"path", "/api/documents"}, {"status", 503}, {"times", 0}})};
    writeContent(kept(), kLocal);
    writeContent(kept().parent_path() / "new.txt", kNewFile);
    ASSERT_TRUE(waitUntil([&] { return tried(since, "/api/document/dk") && tried(since, "/api/documents"); }, 60, 0.1))
        << client.logTail(80);

    block(true);
    for (const auto& rule : outage)
        client.server().control("DELETE", "faults/" + rule);
    // Held, not torn down: off the drive, told once, its unsent work kept where it was, and
    // copies of it where Dana reaches them without a log out, which the alert names.
    ASSERT_TRUE(waitUntil([&] { return logSays("Holding tenant") && !acmeOnTheDrive(); }, 120, 0.5)) << client.logTail(120);
    const fs::path keptFiles = client.home().home() / "Quorvia Kept Files";
    ASSERT_TRUE(waitUntil([&] { return logSays("Its files are no longer on the drive."); }, 60, 0.2)) << client.logTail(80);
    EXPECT_TRUE(logSays("with changes the service has not got yet are in " + keptFiles.string())) << client.logTail(80);
    std::multiset<std::string> copied;
    std::error_code error;
    for (fs::recursive_directory_iterator it(keptFiles, error), end; !error && it != end; it.increment(error))
        if (it->is_regular_file())
            copied.insert(contentOf(it->path()));
    EXPECT_EQ(copied, (std::multiset<std::string>{kLocal, kNewFile})) << client.logTail(80);
    EXPECT_FALSE(logSays("no longer available on this computer"));
    EXPECT_TRUE(namesIn(client.mountPath()).contains("Beta Studio"));
    EXPECT_TRUE(fs::exists(client.home().appData() / "downloads" / "dk"));

    // The rows say why they wait.
    EXPECT_TRUE(waitUntil([&] { return rowSaid("kept.txt", kAwaitingAccess); }, 60, 0.2)) << client.logTail(80);
    EXPECT_TRUE(waitUntil([&] { return rowSaid("new.txt", kAwaitingAccess) || rowSaid("new.txt", "(\"Access is blocked\")"); },
                          60, 0.2))
        << client.logTail(80);
    // Still blocked at the listing's next two checks of Acme, 15 s or more apart.
    const auto held = journalEnd();
    ASSERT_TRUE(waitUntil(
        [&] {
            acmeOnTheDrive();
            return refusedChecks(held).size() >= 2;
        },
        180, 1))
        << client.logTail(120);
    EXPECT_FALSE(liveWith(kLocal, "dk"));
    EXPECT_FALSE(liveWith(kNewFile));

    block(false);
    const auto unblocked = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitUntil([&] { return acmeOnTheDrive(); }, 120, 0.5)) << client.logTail(120);
    // Within a minute when the machine is not loaded; the bound leaves room for a loaded one.
    EXPECT_TRUE(waitUntil([&] { return liveWith(kLocal, "dk") && liveWith(kNewFile); }, 180, 0.5))
        << std::chrono::duration<double>(std::chrono::steady_clock::now() - unblocked).count() << " s after the unblocking\n"
        << client.logTail(150);
    EXPECT_EQ(contentOf(kept()), kLocal);
    EXPECT_EQ(contentOf(kept().parent_path() / "new.txt"), kNewFile);
    // The same process all along: no restart.
    EXPECT_TRUE(client.running());
    EXPECT_EQ(client.pid(), started);
    EXPECT_EQ(client.noticesSaying("Failed"), 0u);
}

}  // namespace
}  // namespace quorvia::test
