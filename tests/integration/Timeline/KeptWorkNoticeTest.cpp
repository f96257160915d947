#include "integration/Timeline/KeptConflictFixture.h"
#include "support/ChildProcess.h"

#include <fstream>

namespace quorvia::test {
namespace {

// Bob erases the collection that holds an edit of Dana's the service has not got: the bytes
// are set aside, and the desktop's notification service (the test's own) is asked for one
// notice that stays, with the count, the folder, an icon and a way to open the folder.
class KeptWorkNoticeTest : public KeptConflictFixture {
protected:
    void SetUp() override
    {
        opener = client.home().root() / "opener.sh";
        opened = client.home().root() / "opened.txt";
        std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" << opened.string() << "\"\n";
        fs::permissions(opener, fs::perms::owner_all);
        fs::create_directories(client.home().configHome());
        std::ofstream(client.home().configHome() / "com.quorvia.Quorvia.plist") << R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>EnableCloudView</key>
	<true/>
	<key>OpenerCommand</key>
	<array><string>)" << opener.string() << R"(</string></array>
</dict>
</plist>
)";
        ASSERT_TRUE(bus.start());
        notices = client.home().root() / "notices.jsonl";
        startNotificationServer();
        TimelineDriveTest::SetUp();
    }
    void TearDown() override
    {
        TimelineDriveTest::TearDown();
        stopNotificationServer();
    }
    void startNotificationServer()
    {
        ChildProcess::Options options;
        options.arguments = {QUORVIA_NOTIFICATION_SERVER, bus.address(), notices.string()};
        options.output = client.home().root() / "notification-server.txt";
        options.errors = options.output;
        notificationServer = std::make_unique<ChildProcess>(std::move(options));
    }
    void stopNotificationServer()
    {
        if (notificationServer && notificationServer->running()) {
            notificationServer->signal(SIGTERM);
            notificationServer->waitForExit(10);
        }
    }
    // The notes of notices nobody heard yet.
    std::size_t untoldNotes()
    {
        std::size_t count = 0;
        std::error_code error;
        for (fs::recursive_directory_iterator it(client.home().appData() / ".kept-notices", error), end; !error && it != end;
             it.increment(error))
            count += it->is_regular_file() ? 1 : 0;
        return count;
    }

    // The Notify calls the service took, in order.
    std::vector<nlohmann::json> notified() const
    {
        std::vector<nlohmann::json> found;
        std::ifstream log(notices);
        for (std::string line; std::getline(log, line);) {
            auto entry = nlohmann::json::parse(line, nullptr, false);
            if (entry.is_object() && entry.contains("summary"))
                found.push_back(entry);
        }
        return found;
    }
    std::vector<nlohmann::json> keptNotices() const
    {
        std::vector<nlohmann::json> found;
        for (const auto& entry : notified())
            if (entry.value("summary", "").find("kept") != std::string::npos)
                found.push_back(entry);
        return found;
    }
    bool invoke(int id, const std::string& action)
    {
        ChildProcess::Options options;
        options.arguments = {"/usr/bin/dbus-send", "--bus=" + bus.address(), "--print-reply",
                             "--dest=org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                             "org.freedesktop.Notifications.Invoke", "uint32:" + std::to_string(id), "string:" + action};
        return ChildProcess::run(std::move(options), 30).status == 0;
    }

    // An edit of Dana's waits (its uploads are answered 503) when Bob erases its collection.
    void danaEditsAndBobErases()
    {
        keepOffline();
        const auto since = journalEnd();
        client.server().addFault({{"method", "POST"}, {"path", "/api/document/dk"}, {"status", 503}, {"times", 0}});
        writeContent(kept(), kLocal);
        ASSERT_TRUE(waitUntil(
            [&] {
                for (const auto& entry : client.server().journal(since))
                    if (entry.value("method", "") == "POST" && entry.value("path", "") == "/api/document/dk" &&
                        entry.value("status", 0) >= 400)
                        return true;
                return false;
            },
            60, 0.1))
            << client.logTail(80);
        ASSERT_EQ(api->postJson("collection/c191", {{"action", "erase"}, {"params", {{"only-owned-documents", false}}}}, bob).status,
                  200);
    }
    std::vector<fs::path> keptFilesHolding(const std::string& content)
    {
        std::vector<fs::path> found;
        std::error_code error;
        for (fs::recursive_directory_iterator it(client.home().home() / "Quorvia Kept Files", error), end; !error && it != end;
             it.increment(error))
            if (it->is_regular_file() && contentOf(it->path()) == content)
                found.push_back(it->path());
        return found;
    }

    fs::path opener, opened, notices;
    std::unique_ptr<ChildProcess> notificationServer;
};

TEST_F(KeptWorkNoticeTest, OneNoticeStaysWithTheCountTheFolderAndAWayToIt)
{
    danaEditsAndBobErases();
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(waitUntil([&] { return !keptNotices().empty(); }, kEventDeadlineSeconds, 0.2)) << client.logTail(150);
    ASSERT_TRUE(twoPollsAfter(journalEnd())) << client.logTail(80);

    const auto shown = keptNotices();
    ASSERT_EQ(shown.size(), 1u) << "one erase, one notice: " << nlohmann::json(shown).dump();
    const auto& notice = shown.front();
    EXPECT_NE(notice.value("summary", "").find("1 file"), std::string::npos) << notice.dump();
    const fs::path keptFiles = client.home().home() / "Quorvia Kept Files";
    EXPECT_NE(notice.value("body", "").find(keptFiles.string()), std::string::npos) << notice.dump();
    EXPECT_NE(notice.value("body", "").find("kept.txt"), std::string::npos) << notice.dump();
    EXPECT_FALSE(notice.value("icon", "").empty()) << notice.dump();
    EXPECT_EQ(notice["actions"], nlohmann::json::array({"open-folder", "Open folder"})) << notice.dump();
    EXPECT_EQ(notice.value("resident", false), true) << notice.dump();
    EXPECT_EQ(notice.value("expire", -1), 0) << "it never expires";

    // The click opens the folder the bytes are in, with the configured opener.
    ASSERT_TRUE(invoke(notice.value("id", 0), "open-folder"));
    ASSERT_TRUE(waitUntil([&] { return !readTextFile(opened).empty(); }, kEventDeadlineSeconds, 0.1)) << client.logTail(80);
    const std::string text = readTextFile(opened);
    const fs::path folder = text.substr(0, text.find('\n'));
    std::size_t holding = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        holding += it->is_regular_file() && contentOf(it->path()) == kLocal ? 1 : 0;
    EXPECT_EQ(holding, 1u) << folder << " does not hold the kept bytes\n" << client.logTail(80);
}

// A kill at each moment of a removal that sets bytes aside: when the kept folder is made, when
// the bytes are in it, once the person has been told. After the restart the erase is carried
// out whole, the bytes are kept once, and the person is told until the notification server took
// the notice: a kill after the telling may tell it again, a notice taken is never told again.
enum class KillMoment { KeptFolderMade, BytesKept, Told };

class KilledDuringRemovalTest : public KeptWorkNoticeTest, public ::testing::WithParamInterface<KillMoment> {};

TEST_P(KilledDuringRemovalTest, KeepsTheBytesAndTellsUntilHeard)
{
    danaEditsAndBobErases();
    if (HasFatalFailure())
        return;
    const fs::path keptFiles = client.home().home() / "Quorvia Kept Files";
    const auto reached = [&] {
        switch (GetParam()) {
        case KillMoment::KeptFolderMade:
            return fs::exists(keptFiles);
        case KillMoment::BytesKept:
            return !keptFilesHolding(kLocal).empty();
        case KillMoment::Told:
            return !keptNotices().empty();
        }
        return false;
    };
    ASSERT_TRUE(waitUntil(reached, kEventDeadlineSeconds, 0.005)) << client.logTail(150);
    client.kill();
    client.launch(false, clientEnvironment());
    ASSERT_TRUE(client.waitForMount());
    ASSERT_TRUE(waitUntil([&] { return !namesIn(acme("")).contains("My Documents"); }, kEventDeadlineSeconds, 0.2))
        << "the erase is carried out after the restart\n"
        << client.logTail(150);
    ASSERT_TRUE(waitUntil([&] { return !keptNotices().empty(); }, kEventDeadlineSeconds, 0.2)) << client.logTail(150);
    ASSERT_TRUE(twoPollsAfter(journalEnd())) << client.logTail(80);
    ASSERT_TRUE(waitUntil([&] { return untoldNotes() == 0; }, kEventDeadlineSeconds, 0.2)) << "heard, its note goes";

    EXPECT_EQ(keptFilesHolding(kLocal).size(), 1u) << client.logTail(150);
    // Told at least once; a second time only when the kill came after the server showed it and
    // before its answer was read, which any moment can meet on a busy machine.
    const auto told = keptNotices().size();
    EXPECT_GE(told, 1u) << client.logTail(150);
    EXPECT_LE(told, 2u) << nlohmann::json(keptNotices()).dump() << client.logTail(150);

    restart();
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(twoPollsAfter(journalEnd())) << client.logTail(80);
    EXPECT_EQ(keptNotices().size(), told) << "a notice the server took is never told again";
}

// Two erases each set bytes aside and note a notice of their own; a kill once the first was
// heard leaves the other's note, which the next start tells: no notice is lost for another's.
TEST_F(KeptWorkNoticeTest, AKillBetweenTwoNotesLosesNeither)
{
    const std::string made = "Dana's new file in Place A";
    client.server().addFault({{"method", "POST"}, {"path", "/api/documents"}, {"body-contains", "\"action\""},
                              {"delay-ms", 1}, {"times", 0}});
    client.server().addFault({{"method", "POST"}, {"path", "/api/documents"}, {"status", 503}, {"times", 0}});
    ASSERT_TRUE(waitUntil([&] { return namesIn(acme("Engineering")).contains("Place A"); }, kEventDeadlineSeconds, 0.2));
    const auto since = journalEnd();
    writeContent(acme("Engineering/Place A/made.txt"), made);
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const auto& entry : client.server().journal(since))
                if (entry.value("method", "") == "POST" && entry.value("path", "") == "/api/documents" &&
                    entry.value("status", 0) == 503)
                    return true;
            return false;
        },
        60, 0.1))
        << client.logTail(80);
    danaEditsAndBobErases();
    if (HasFatalFailure())
        return;
    ASSERT_EQ(api->postJson("collection/c88", {{"action", "erase"}, {"params", {{"only-owned-documents", false}}}}, bob).status, 200);
    ASSERT_TRUE(waitUntil([&] { return !keptNotices().empty(); }, kEventDeadlineSeconds, 0.005)) << client.logTail(150);
    client.kill();
    client.launch(false, clientEnvironment());
    ASSERT_TRUE(client.waitForMount());
    ASSERT_TRUE(waitUntil([&] { return keptFilesHolding(kLocal).size() == 1 && keptFilesHolding(made).size() == 1; },
                          kEventDeadlineSeconds, 0.2))
        << client.logTail(150);
    ASSERT_TRUE(waitUntil([&] { return untoldNotes() == 0; }, kEventDeadlineSeconds, 0.2)) << client.logTail(150);
    ASSERT_TRUE(twoPollsAfter(journalEnd())) << client.logTail(80);
    const auto told = [&](const std::string& name) {
        for (const auto& notice : keptNotices())
            if (notice.value("body", "").find(name) != std::string::npos)
                return true;
        return false;
    };
    EXPECT_TRUE(told("kept.txt")) << nlohmann::json(keptNotices()).dump();
    EXPECT_TRUE(told("made.txt")) << nlohmann::json(keptNotices()).dump();
}

INSTANTIATE_TEST_SUITE_P(Moments, KilledDuringRemovalTest,
                         ::testing::Values(KillMoment::KeptFolderMade, KillMoment::BytesKept, KillMoment::Told),
                         [](const auto& info) {
                             switch (info.param) {
                             case KillMoment::KeptFolderMade:
                                 return std::string("KeptFolderMade");
                             case KillMoment::BytesKept:
                                 return std::string("BytesKept");
                             case KillMoment::Told:
                                 return std::string("Told");
                             }
                             return std::string();
                         });

// No notification server on the bus when the bytes are set aside: nobody heard the notice, so its
// note stays and it is told when a server appears, or at the next start.
enum class ServerReturns { AppearsOnTheBus, AtTheNextStart };

class NoNotificationServerTest : public KeptWorkNoticeTest, public ::testing::WithParamInterface<ServerReturns> {};

TEST_P(NoNotificationServerTest, TheNoticeIsToldOnceAServerIsThere)
{
    stopNotificationServer();
    danaEditsAndBobErases();
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(waitUntil([&] { return keptFilesHolding(kLocal).size() == 1; }, kEventDeadlineSeconds, 0.2)) << client.logTail(150);
    ASSERT_TRUE(waitUntil([&] { return client.logTail(std::size_t(-1)).find("No desktop notification of kept work") != std::string::npos; },
                          kEventDeadlineSeconds, 0.2))
        << client.logTail(80);
    EXPECT_EQ(untoldNotes(), 1u) << "nobody heard it";

    if (GetParam() == ServerReturns::AtTheNextStart) {
        ASSERT_TRUE(client.stop());
        startNotificationServer();
        client.launch(false, clientEnvironment());
        ASSERT_TRUE(client.waitForMount());
    } else {
        startNotificationServer();
    }
    ASSERT_TRUE(waitUntil([&] { return !keptNotices().empty(); }, kEventDeadlineSeconds, 0.2)) << client.logTail(150);
    ASSERT_TRUE(waitUntil([&] { return untoldNotes() == 0; }, kEventDeadlineSeconds, 0.2)) << client.logTail(80);
    ASSERT_TRUE(twoPollsAfter(journalEnd())) << client.logTail(80);
    const auto shown = keptNotices();
    ASSERT_EQ(shown.size(), 1u) << nlohmann::json(shown).dump();
    EXPECT_NE(shown.front().value("body", "").find(client.home().home().string() + "/Quorvia Kept Files"), std::string::npos)
        << shown.front().dump();
}

INSTANTIATE_TEST_SUITE_P(Rows, NoNotificationServerTest,
                         ::testing::Values(ServerReturns::AppearsOnTheBus, ServerReturns::AtTheNextStart),
                         [](const auto& info) {
                             return std::string(info.param == ServerReturns::AppearsOnTheBus ? "AppearsOnTheBus" : "AtTheNextStart");
                         });

}  // namespace
}  // namespace quorvia::test
