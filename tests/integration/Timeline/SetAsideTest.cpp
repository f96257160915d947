#include "integration/Timeline/KeptConflictFixture.h"

#include <sys/mount.h>

#include <algorithm>

namespace quorvia::test {
namespace {

// Dana's unsent bytes leave her drive on the service's word, and the kept-files folder of her
// home has room for them, has no room for a copy, lies on another file system, or must hold a
// tenant whose name is longer than a drive name may be. Each row checks where the bytes end,
// that nothing was deleted that was not kept, and the words.
// `SignedInAndOutAgain`: a forced sign-out, then Dana signs in again and is signed out again.
// `RoomReturns`: no room at first, then the home has room again while the client runs.
// `ExpiredInConflictThenSignedOut`: "kept.txt" in conflict with Bob's version when Acme expires;
// after a restart no running store names its content, and a sign-out must keep both sides.
enum class SetAsideExit {
    RemovalByTheService,
    MovedIntoAFolderNotHeld,
    HeldThenForcedSignOut,
    ForcedSignOut,
    SignedInAndOutAgain,
    ExpiredInConflictThenSignedOut
};
enum class SetAsideGround { RoomEnough, NoRoomForACopy, LongTenantName, AnotherFileSystem, RoomReturns };

struct SetAsideRow {
    SetAsideExit exit;
    SetAsideGround ground;
};

std::string setAsideRowName(const ::testing::TestParamInfo<SetAsideRow>& info)
{
    static const char* exits[] = {"RemovalByTheService", "MovedIntoAFolderNotHeld", "HeldThenForcedSignOut", "ForcedSignOut",
                                  "SignedInAndOutAgain", "ExpiredInConflictThenSignedOut"};
    static const char* grounds[] = {"RoomEnough", "NoRoomForACopy", "LongTenantName", "AnotherFileSystem", "RoomReturns"};
    return std::string(exits[static_cast<int>(info.param.exit)]) + "_" + grounds[static_cast<int>(info.param.ground)];
}

class SetAsideTest : public KeptConflictFixture, public ::testing::WithParamInterface<SetAsideRow> {
protected:
    static constexpr const char* kNewFile = "Dana's new file";

    nlohmann::json seed() override
    {
        auto seed = KeptConflictFixture::seed();
        auto& tenants = seed["tenants"];
        // "Deep", in "Place C", is a folder Dana may not see.
        for (auto& tenant : tenants)
            if (tenant["id"] == kTenant)
                tenant["folders"].push_back({{"id", "fdeep"}, {"name", "Deep"}, {"collection", "c191"}, {"parent", "fc"}});
        if (GetParam().ground == SetAsideGround::LongTenantName) {
            // 150 accented letters, 300 bytes. The drive decomposes each into "e" and a combining
            // accent (3 bytes) and cuts the name at a character's boundary to 247 bytes (255 less
            // the cloud extension and its dot).
            std::string name, shown;
            for (int i = 0; i < 150; ++i)
                name += "\xC3\xA9";
            for (int i = 0; i < 82; ++i)
                shown += "e\xCC\x81";
            for (auto& tenant : tenants)
                if (tenant["id"] == kTenant)
                    tenant["name"] = name;
            acmeOnTheDrive = shown + "e";
        }
        if (GetParam().exit != SetAsideExit::ForcedSignOut && GetParam().exit != SetAsideExit::SignedInAndOutAgain)
            return seed;
        // Acme is the last tenant whose sign-in is valid: its lockout signs Dana out.
        for (auto it = tenants.begin(); it != tenants.end();)
            it = (*it)["id"] == kTenant ? it + 1 : tenants.erase(it);
        return seed;
    }
    void TearDown() override
    {
        KeptConflictFixture::TearDown();
        if (mounted)
            ::umount2(keptFiles().c_str(), MNT_DETACH);
    }

    fs::path keptFiles() { return client.home().home() / "Quorvia Kept Files"; }
    fs::path notYetKept() { return client.home().appData() / "Not yet kept"; }
    std::multiset<std::string> contentsBelow(const fs::path& folder)
    {
        std::multiset<std::string> found;
        std::error_code error;
        for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
            if (it->is_regular_file() && !it->path().filename().string().starts_with("."))
                found.insert(contentOf(it->path()));
        return found;
    }
    // The tenant folders that hold kept files: "<when> <why>/<tenant>/…" below the kept-files folder.
    std::set<std::string> tenantFoldersOfTheKept()
    {
        std::set<std::string> found;
        std::error_code error;
        for (fs::recursive_directory_iterator it(keptFiles(), error), end; !error && it != end; it.increment(error))
            if (it->is_regular_file() && !it->path().filename().string().starts_with(".")) {
                const auto relative = it->path().lexically_relative(keptFiles());
                auto part = relative.begin();
                found.insert(++part != relative.end() ? part->string() : std::string());
            }
        return found;
    }
    bool tried(std::uint64_t since, const std::string& path)
    {
        for (const auto& entry : client.server().journal(since))
            if (entry.value("method", "") == "POST" && entry.value("path", "") == path && entry.value("status", 0) == 503)
                return true;
        return false;
    }
    void mountKeptFiles(const char* size)
    {
        fs::create_directories(keptFiles());
        const std::string options = std::string("size=") + size + ",mode=0700";
        ASSERT_EQ(::mount("tmpfs", keptFiles().c_str(), "tmpfs", 0, options.c_str()), 0) << std::strerror(errno);
        mounted = true;
    }
    // An edit of "kept.txt" and a new file beside it wait to go up (answered 503).
    void makeUnsent()
    {
        const auto since = journalEnd();
        client.server().addFault({{"method", "POST"}, {"path", "/api/document/dk"}, {"status", 503}, {"times", 0}});
        client.server().addFault({{"method", "POST"}, {"path", "/api/documents"}, {"body-contains", "\"action\""},
                                  {"delay-ms", 1}, {"times", 0}});
        client.server().addFault({{"method", "POST"}, {"path", "/api/documents"}, {"status", 503}, {"times", 0}});
        writeContent(kept(), kLocal);
        writeContent(kept().parent_path() / "new.txt", kNewFile);
        ASSERT_TRUE(waitUntil([&] { return tried(since, "/api/document/dk") && tried(since, "/api/documents"); }, 60, 0.1))
            << client.logTail(80);
    }
    bool logSays(const std::string& text) { return client.logTail(std::size_t(-1)).find(text) != std::string::npos; }
    void block(const std::string& tenant, const std::string& user)
    {
        client.server().control("POST", "user", {{"tenant", tenant}, {"user", user}, {"blocked", true}});
    }

    bool mounted = false;
};

TEST_P(SetAsideTest, TheBytesEndKeptOrWhereTheyWereAndTheWordsSayWhich)
{
    const auto [exit, ground] = GetParam();
    const std::multiset<std::string> both{kLocal, kNewFile};
    const bool noRoom = ground == SetAsideGround::NoRoomForACopy || ground == SetAsideGround::RoomReturns;
    keepOffline();
    makeUnsent();
    if (HasFatalFailure())
        return;
    // No room: a few KiB of a tmpfs, less than a copy's margin; else room on another file system.
    if (noRoom)
        mountKeptFiles("16k");
    else if (ground == SetAsideGround::AnotherFileSystem)
        mountKeptFiles("8m");
    if (HasFatalFailure())
        return;

    if (exit == SetAsideExit::RemovalByTheService || exit == SetAsideExit::MovedIntoAFolderNotHeld) {
        if (exit == SetAsideExit::RemovalByTheService)
            ASSERT_EQ(api->postJson("collection/c191", {{"action", "erase"}, {"params", {{"only-owned-documents", false}}}}, bob)
                          .status,
                      200);
        else {
            // Dana may not see "Deep": the service answers her as if it did not exist.
            client.server().addFault({{"method", "GET"}, {"path", "/api/folder/fdeep*"}, {"status", 404}, {"times", 0}});
            ASSERT_EQ(api->putJson("folder/fk", {{"parent", "fdeep"}, {"collection", "c191"}}, bob).status, 204);
        }
        if (!noRoom) {
            ASSERT_TRUE(waitUntil([&] { return contentsBelow(keptFiles()) == both; }, kEventDeadlineSeconds, 0.2))
                << client.logTail(150);
            EXPECT_EQ(tenantFoldersOfTheKept(), std::set<std::string>{acmeOnTheDrive}) << "named as on the drive";
            ASSERT_TRUE(waitUntil([&] { return client.noticesSaying("kept in " + keptFiles().string()) == 1; }, kEventDeadlineSeconds, 0.2))
                << client.logTail(80);
            // The notice comes with the outcome; the drive's removal follows it.
            EXPECT_TRUE(waitUntil([&] { return !fs::exists(kept()); }, kEventDeadlineSeconds, 0.2)) << client.logTail(80);
            return;
        }
        // Nothing could be kept: both files stay on the drive where Dana left them, with the
        // folders above them, and she is told why, once.
        ASSERT_TRUE(waitUntil([&] { return client.noticesSaying("could not be set aside") == 1; }, kEventDeadlineSeconds, 0.2))
            << client.logTail(150);
        EXPECT_EQ(client.noticesSaying("not enough room"), 1u) << client.logTail(80);
        EXPECT_EQ(client.noticesSaying("kept in "), 0u) << "nothing said kept";
        EXPECT_EQ(contentOf(kept()), kLocal);
        EXPECT_EQ(contentOf(kept().parent_path() / "new.txt"), kNewFile);
        EXPECT_TRUE(contentsBelow(keptFiles()).empty());
        ASSERT_TRUE(twoPollsAfter(journalEnd())) << client.logTail(150);
        EXPECT_EQ(client.noticesSaying("could not be set aside"), 1u) << "told once\n" << client.logTail(80);
        EXPECT_EQ(contentOf(kept()), kLocal) << "still there after the timeline went on";

        if (ground == SetAsideGround::RoomReturns) {
            // Room again while the client runs: the removal is carried out without a restart.
            ::umount2(keptFiles().c_str(), MNT_DETACH);
            mounted = false;
            ASSERT_TRUE(waitUntil([&] { return contentsBelow(keptFiles()) == both; }, kEventDeadlineSeconds, 0.2))
                << client.logTail(150);
            EXPECT_TRUE(waitUntil([&] { return !fs::exists(kept()); }, kEventDeadlineSeconds, 0.2)) << client.logTail(80);
            EXPECT_EQ(client.noticesSaying("could not be set aside"), 1u) << client.logTail(80);
            return;
        }

        // Room again, and the next start: the removal is carried out, the bytes kept, told once.
        ::umount2(keptFiles().c_str(), MNT_DETACH);
        mounted = false;
        restart();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(waitUntil([&] { return contentsBelow(keptFiles()) == both; }, kEventDeadlineSeconds, 0.2))
            << client.logTail(150);
        EXPECT_TRUE(waitUntil([&] { return !fs::exists(kept()); }, kEventDeadlineSeconds, 0.2)) << client.logTail(80);
        // A restarted client's log hides names and paths: the words it keeps tell the one notice.
        const std::string keptOnce = "file(s) holding bytes the service has not got were set aside in";
        EXPECT_TRUE(waitUntil([&] { return logSays(keptOnce); }, kEventDeadlineSeconds, 0.2)) << client.logTail(80);
        const auto log = client.logTail(std::size_t(-1));
        EXPECT_EQ(log.find(keptOnce), log.rfind(keptOnce)) << "told once";
        return;
    }

    if (exit == SetAsideExit::ExpiredInConflictThenSignedOut) {
        bobUploads();
        ASSERT_FALSE(conflictCopy(2 * kOnePoll + 30).empty()) << client.logTail(120);
        // The tenants' listing, not a refused timeline, tells that Acme expired: the timeline's
        // answers wait meanwhile, and the drive's root asks for the listing.
        const auto slowTimeline = delayTimelineAnswers(120);
        client.server().control("POST", "tenant", {{"tenant", kTenant}, {"expired", true}});
        ASSERT_TRUE(waitUntil([&] { return !namesIn(client.mountPath()).contains(acmeOnTheDrive); }, kEventDeadlineSeconds, 0.5))
            << client.logTail(120);
        restart();
        if (HasFatalFailure())
            return;
        answerTimelineAtOnce(slowTimeline);
        // Beta's lockout is the last: the sign-out finds Acme's content in no running store.
        block("beta", "u-beta-dana");
        ASSERT_TRUE(waitUntil([&] { return !fs::exists(client.home().appData() / kTenant); }, kEventDeadlineSeconds, 0.2))
            << client.logTail(150);
        EXPECT_EQ(contentsBelow(keptFiles()), (std::multiset<std::string>{kLocal, kRemote, kNewFile})) << "both sides\n"
                                                                                                      << client.logTail(150);
        // A restarted client's log hides paths; the words say kept, and nothing says otherwise.
        EXPECT_TRUE(waitUntil([&] { return logSays("Signed out: what the service had not got was kept in"); }, kEventDeadlineSeconds, 0.2))
            << client.logTail(80);
        EXPECT_FALSE(logSays("Holding tenant")) << "the listing, not a hold, took Acme off";
        EXPECT_FALSE(fs::exists(notYetKept()));
        EXPECT_FALSE(logSays("could not be set aside")) << client.logTail(80);
        return;
    }
    if (exit == SetAsideExit::HeldThenForcedSignOut) {
        // Acme is held while Beta stays: its unsent bytes wait where they can still go up.
        block(kTenant, kDana);
        ASSERT_TRUE(waitUntil([&] { return logSays("Holding tenant") && !namesIn(client.mountPath()).contains(acmeOnTheDrive); },
                              120, 0.5))
            << client.logTail(120);
        const auto waiting = contentsBelow(client.home().appData() / "downloads");
        EXPECT_TRUE(std::includes(waiting.begin(), waiting.end(), both.begin(), both.end())) << client.logTail(80);
        // Copies reach the kept folder at once, where Dana finds them without a log out.
        if (!noRoom)
            EXPECT_TRUE(waitUntil([&] { return contentsBelow(keptFiles()) == both; }, 60, 0.2)) << client.logTail(80);
        else
            EXPECT_TRUE(contentsBelow(keptFiles()).empty());
        EXPECT_TRUE(namesIn(client.mountPath()).contains("Beta Studio"));
        // Beta's lockout is the last: the sign-out sets the held tenant's bytes aside too.
        block("beta", "u-beta-dana");
    } else {
        block(kTenant, kDana);
    }
    ASSERT_TRUE(waitUntil([&] { return !fs::exists(client.home().appData() / kTenant); }, kEventDeadlineSeconds, 0.2))
        << client.logTail(150);
    if (!noRoom) {
        // A held workspace's copies stay beside the originals the sign-out moved.
        auto expected = both;
        if (exit == SetAsideExit::HeldThenForcedSignOut)
            expected.insert(both.begin(), both.end());
        EXPECT_EQ(contentsBelow(keptFiles()), expected) << client.logTail(150);
        EXPECT_EQ(tenantFoldersOfTheKept(), std::set<std::string>{acmeOnTheDrive}) << "named as on the drive";
        EXPECT_TRUE(waitUntil([&] { return logSays("was kept in " + keptFiles().string()); }, kEventDeadlineSeconds, 0.2))
            << client.logTail(80);
        EXPECT_FALSE(fs::exists(notYetKept()));
        EXPECT_FALSE(logSays("could not be set aside")) << client.logTail(80);
        return;
    }
    // Nothing could be kept in the home: the bytes wait in the data directory, which the
    // sign-out spared for them, and the log says where; nothing says they were kept.
    EXPECT_TRUE(contentsBelow(keptFiles()).empty());
    EXPECT_EQ(contentsBelow(notYetKept()), both) << client.logTail(150);
    EXPECT_TRUE(waitUntil([&] { return logSays("could not be set aside stays in " + notYetKept().string()); }, kEventDeadlineSeconds, 0.2))
        << client.logTail(80);
    EXPECT_FALSE(logSays("was kept in")) << client.logTail(80);
    if (ground == SetAsideGround::RoomReturns) {
        // Room again while the client runs: what waits goes on where Dana reaches it.
        ::umount2(keptFiles().c_str(), MNT_DETACH);
        mounted = false;
        ASSERT_TRUE(waitUntil([&] { return contentsBelow(keptFiles()) == both; }, kEventDeadlineSeconds, 0.2))
            << client.logTail(150);
        EXPECT_TRUE(waitUntil([&] { return !fs::exists(notYetKept()); }, kEventDeadlineSeconds, 0.2)) << client.logTail(80);
        EXPECT_TRUE(waitUntil([&] { return logSays("were kept in " + keptFiles().string()); }, kEventDeadlineSeconds, 0.2))
            << client.logTail(80);
        return;
    }
    if (exit != SetAsideExit::SignedInAndOutAgain)
        return;

    // Dana is let in and signs in again; still no room: the bytes wait where they were. Her
    // second sign-out finds nothing on the drive, yet what waits is spared again.
    client.server().control("POST", "user", {{"tenant", kTenant}, {"user", kDana}, {"blocked", false}});
    ASSERT_TRUE(client.stop());
    client.launch(true, clientEnvironment());
    ASSERT_TRUE(client.waitForMount()) << client.logTail(150);
    ASSERT_TRUE(waitUntil([&] { return fs::exists(client.home().appData() / kTenant); }, 4 * kOnePoll, 0.2))
        << client.logTail(150);
    EXPECT_EQ(contentsBelow(notYetKept()), both) << client.logTail(150);
    block(kTenant, kDana);
    ASSERT_TRUE(waitUntil([&] { return !fs::exists(client.home().appData() / kTenant); }, 4 * kOnePoll, 0.2))
        << client.logTail(150);
    EXPECT_EQ(contentsBelow(notYetKept()), both) << client.logTail(150);
    EXPECT_TRUE(contentsBelow(keptFiles()).empty());
    EXPECT_TRUE(waitUntil([&] { return logSays("could not be set aside stays in " + notYetKept().string()); }, 20, 0.2))
        << client.logTail(80);
}

INSTANTIATE_TEST_SUITE_P(Rows, SetAsideTest,
                         ::testing::Values(SetAsideRow{SetAsideExit::RemovalByTheService, SetAsideGround::RoomEnough},
                                           SetAsideRow{SetAsideExit::RemovalByTheService, SetAsideGround::NoRoomForACopy},
                                           SetAsideRow{SetAsideExit::RemovalByTheService, SetAsideGround::LongTenantName},
                                           SetAsideRow{SetAsideExit::RemovalByTheService, SetAsideGround::AnotherFileSystem},
                                           SetAsideRow{SetAsideExit::MovedIntoAFolderNotHeld, SetAsideGround::RoomEnough},
                                           SetAsideRow{SetAsideExit::MovedIntoAFolderNotHeld, SetAsideGround::NoRoomForACopy},
                                           SetAsideRow{SetAsideExit::MovedIntoAFolderNotHeld, SetAsideGround::LongTenantName},
                                           SetAsideRow{SetAsideExit::MovedIntoAFolderNotHeld, SetAsideGround::AnotherFileSystem},
                                           SetAsideRow{SetAsideExit::HeldThenForcedSignOut, SetAsideGround::RoomEnough},
                                           SetAsideRow{SetAsideExit::HeldThenForcedSignOut, SetAsideGround::NoRoomForACopy},
                                           SetAsideRow{SetAsideExit::HeldThenForcedSignOut, SetAsideGround::LongTenantName},
                                           SetAsideRow{SetAsideExit::HeldThenForcedSignOut, SetAsideGround::AnotherFileSystem},
                                           SetAsideRow{SetAsideExit::ForcedSignOut, SetAsideGround::RoomEnough},
                                           SetAsideRow{SetAsideExit::ForcedSignOut, SetAsideGround::NoRoomForACopy},
                                           SetAsideRow{SetAsideExit::ForcedSignOut, SetAsideGround::LongTenantName},
                                           SetAsideRow{SetAsideExit::ForcedSignOut, SetAsideGround::AnotherFileSystem},
                                           SetAsideRow{SetAsideExit::RemovalByTheService, SetAsideGround::RoomReturns},
                                           SetAsideRow{SetAsideExit::ForcedSignOut, SetAsideGround::RoomReturns},
                                           SetAsideRow{SetAsideExit::SignedInAndOutAgain, SetAsideGround::NoRoomForACopy},
                                           SetAsideRow{SetAsideExit::ExpiredInConflictThenSignedOut, SetAsideGround::RoomEnough}),
                         setAsideRowName);

}  // namespace
}  // namespace quorvia::test
