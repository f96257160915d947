#include "UI/DesktopNotifications.h"
#include "support/ChildProcess.h"
#include "support/PrivateBus.h"
#include "support/Wait.h"
#include "ui/UiApplication.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

namespace quorvia::test {
namespace {

// The notification server's capabilities are asked in the background, once per server: a notice
// never waits for them, whether the server answers, holds the name without answering, or only
// appears later.
class NoticeServerCapabilitiesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        uiApplication();
        folder = std::filesystem::path(::testing::TempDir()) /
                 ("capabilities-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        prepareBus();
        ASSERT_TRUE(bus.start());
        connection = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(QString::fromStdString(bus.address()), name()));
        ASSERT_TRUE(connection->isConnected());
    }

    void TearDown() override
    {
        connection.reset();
        QDBusConnection::disconnectFromBus(name());
    }

    virtual void prepareBus() {}

    QString name() const
    {
        return QString("capabilities-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }

    std::unique_ptr<ChildProcess> startServer(const std::string& log, bool bodyMarkup, bool neverAnswer = false)
    {
        ChildProcess::Options options;
        options.arguments = {QUORVIA_NOTIFICATION_SERVER, bus.address(), (folder / log).string()};
        if (bodyMarkup)
            options.arguments.push_back("--body-markup");
        if (neverAnswer)
            options.arguments.push_back("--never-answer");
        options.output = folder / "server-output.txt";
        return std::make_unique<ChildProcess>(options);
    }

    // The capability questions a server's log holds.
    std::size_t askedIn(const std::string& log) const
    {
        return linesIn(log, [](const nlohmann::json& entry) { return entry.contains("asked"); });
    }
    // The notices a server showed.
    std::size_t shownIn(const std::string& log) const
    {
        return linesIn(log, [](const nlohmann::json& entry) { return entry.contains("id"); });
    }
    // The calls of `member` a server that never answers took.
    std::size_t unansweredIn(const std::string& log, const std::string& member) const
    {
        return linesIn(log, [&](const nlohmann::json& entry) { return entry.value("unanswered", "") == member; });
    }
    std::size_t linesIn(const std::string& log, const std::function<bool(const nlohmann::json&)>& counts) const
    {
        std::size_t count = 0;
        std::istringstream text(readTextFile(folder / log));
        for (std::string line; std::getline(text, line);)
            if (auto entry = nlohmann::json::parse(line, nullptr, false); entry.is_object() && counts(entry))
                ++count;
        return count;
    }

    // One notice given as the client gives a failure.
    void giveNotice() const
    {
        showFailureNotification("Quorvia", "There was an error uploading Tom & Jerry.txt", "The service does not allow it.",
                                *connection);
    }

    // Waits, serving the application's events, until the condition holds.
    bool serveUntil(const std::function<bool()>& condition, double seconds = 30)
    {
        return waitUntil(
            [&] {
                QCoreApplication::processEvents();
                return condition();
            },
            seconds, 0.01);
    }

    // Ten notices with a body; the body each would carry.
    std::vector<QString> tenBodies()
    {
        std::vector<QString> bodies;
        for (int i = 0; i < 10; ++i) {
            const QDBusMessage call = DesktopNotifications::notifyCall(
                *connection, DesktopNotice{.applicationName = "Quorvia", .summary = "Tom & Jerry changed", .body = "by Tom & Jerry"});
            bodies.push_back(call.arguments().at(4).toString());
        }
        return bodies;
    }

    PrivateBus bus;
    std::filesystem::path folder;
    std::unique_ptr<QDBusConnection> connection;
};

// A server that holds the name and never answers any call (hung): ten notices given through the
// main queue leave it running, each reaches the server, and the capabilities are asked once.
TEST_F(NoticeServerCapabilitiesTest, ANeverAnsweringServerHoldsNoMainThreadAndIsAskedOnce)
{
    auto server = startServer("hung.jsonl", false, true);
    ASSERT_TRUE(waitUntil([&] { return connection->interface()->isServiceRegistered("org.freedesktop.Notifications").value(); },
                          kEventDeadlineSeconds, 0.01))
        << readTextFile(folder / "server-output.txt");

    // Posted from another thread as the client's notices are, with a round trip behind them: a
    // notice that waited for the hung server would hold the main thread until the call gave up.
    std::atomic<bool> roundTrip = false;
    std::thread giver([&] {
        for (int i = 0; i < 10; ++i)
            QMetaObject::invokeMethod(qApp, [this] { giveNotice(); });
        QMetaObject::invokeMethod(qApp, [&] { roundTrip = true; });
    });
    giver.join();
    ASSERT_TRUE(serveUntil([&] { return roundTrip.load(); }, kEventDeadlineSeconds)) << "the main thread is held";

    // A last call behind all the main queue put on the bus: once the server took it, it took
    // everything before it.
    QMetaObject::invokeMethod(qApp, [this] {
        connection->asyncCall(QDBusMessage::createMethodCall("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                             "org.freedesktop.Notifications", "GetServerInformation"));
    });
    ASSERT_TRUE(serveUntil([&] { return unansweredIn("hung.jsonl", "GetServerInformation") == 1; }, kEventDeadlineSeconds))
        << readTextFile(folder / "hung.jsonl");
    EXPECT_EQ(unansweredIn("hung.jsonl", "Notify"), 10u);
    EXPECT_EQ(unansweredIn("hung.jsonl", "GetCapabilities"), 1u);
    EXPECT_EQ(DesktopNotifications::capabilityQuestions(*connection), 1);
    EXPECT_FALSE(DesktopNotifications::knownBodyMarkup(*connection).has_value());
}

// A server that holds the name but does not answer (stopped): ten notices go out at once with
// the default (bodies escaped) while the one question waits; the answer, once it comes, is kept.
TEST_F(NoticeServerCapabilitiesTest, AServerThatDoesNotAnswerHoldsNoNoticeAndIsAskedOnce)
{
    auto server = startServer("stopped.jsonl", false);
    ASSERT_TRUE(waitUntil([&] { return connection->interface()->isServiceRegistered("org.freedesktop.Notifications").value(); },
                          30, 0.01))
        << readTextFile(folder / "server-output.txt");
    server->signal(SIGSTOP);

    for (const auto& body : tenBodies())
        EXPECT_EQ(body, "by Tom &amp; Jerry") << "the default until the answer";
    serveUntil([] { return false; }, 0.5);
    EXPECT_FALSE(DesktopNotifications::knownBodyMarkup(*connection).has_value());
    EXPECT_EQ(DesktopNotifications::capabilityQuestions(*connection), 1) << "asked once, however many notices";

    server->signal(SIGCONT);
    ASSERT_TRUE(serveUntil([&] { return DesktopNotifications::knownBodyMarkup(*connection) == false; }));
    for (const auto& body : tenBodies())
        EXPECT_EQ(body, "by Tom & Jerry") << "a plain server gets the body as typed";
    EXPECT_EQ(askedIn("stopped.jsonl"), 1u);
    EXPECT_EQ(DesktopNotifications::capabilityQuestions(*connection), 1);
}

// No server when the first notice is given: the question finds none and the default holds; a
// server that appears later is asked once, and its answer serves every later notice.
TEST_F(NoticeServerCapabilitiesTest, AServerThatAppearsLaterIsAskedOnceAndItsAnswerKept)
{
    for (const auto& body : tenBodies())
        EXPECT_EQ(body, "by Tom &amp; Jerry");
    EXPECT_EQ(DesktopNotifications::capabilityQuestions(*connection), 1);

    auto server = startServer("late.jsonl", false);
    ASSERT_TRUE(serveUntil([&] { return DesktopNotifications::knownBodyMarkup(*connection) == false; }))
        << readTextFile(folder / "server-output.txt");
    for (const auto& body : tenBodies())
        EXPECT_EQ(body, "by Tom & Jerry") << "a plain server gets the body as typed";
    serveUntil([] { return false; }, 0.2);
    EXPECT_EQ(askedIn("late.jsonl"), 1u);
    EXPECT_EQ(DesktopNotifications::capabilityQuestions(*connection), 2);
}

// The bus starts the server on the first call that names it, as a desktop's bus does; the
// server takes its time to come up, and ten notices are given meanwhile.
class NoticeServerActivationTest : public NoticeServerCapabilitiesTest {
protected:
    void prepareBus() override
    {
        const auto program = folder / "activate.sh";
        std::ofstream(program) << "#!/bin/sh\ntouch '" << (folder / "activating").string() << "'\n"
                               << "while [ ! -e '" << (folder / "go").string() << "' ]; do sleep 0.01; done\n"
                               << "exec '" << QUORVIA_NOTIFICATION_SERVER << "' \"$DBUS_STARTER_ADDRESS\" '"
                               << (folder / "activated.jsonl").string() << "'\n";
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        bus.addActivatable("org.freedesktop.Notifications", program);
    }

    void TearDown() override
    {
        // Started by the bus, not by the test: ended here, so that it does not outlive the test.
        if (connection)
            if (const auto pid = connection->interface()->servicePid("org.freedesktop.Notifications"); pid.isValid() && pid.value() > 0)
                ::kill(static_cast<pid_t>(pid.value()), SIGTERM);
        NoticeServerCapabilitiesTest::TearDown();
    }
};

TEST_F(NoticeServerActivationTest, NoticesGivenWhileTheServerIsActivatedAllReachItAndItIsAskedOnce)
{
    giveNotice();
    ASSERT_TRUE(serveUntil([&] { return std::filesystem::exists(folder / "activating"); }, kEventDeadlineSeconds))
        << "the bus did not start the server";
    for (int i = 1; i < 10; ++i)
        giveNotice();
    EXPECT_FALSE(connection->interface()->isServiceRegistered("org.freedesktop.Notifications").value())
        << "the notices were given while the server was still coming up";

    std::ofstream(folder / "go") << "";
    ASSERT_TRUE(serveUntil([&] { return shownIn("activated.jsonl") == 10u && DesktopNotifications::knownBodyMarkup(*connection) == false; },
                           kEventDeadlineSeconds))
        << readTextFile(folder / "activated.jsonl");
    EXPECT_EQ(askedIn("activated.jsonl"), 1u);
    EXPECT_EQ(DesktopNotifications::capabilityQuestions(*connection), 1) << "the answer of the server that appeared is kept";
}

}  // namespace
}  // namespace quorvia::test
