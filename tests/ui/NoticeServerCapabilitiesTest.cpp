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

#include <csignal>
#include <sstream>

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
        ASSERT_TRUE(bus.start());
        folder = std::filesystem::path(::testing::TempDir()) /
                 ("capabilities-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        connection = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(QString::fromStdString(bus.address()), name()));
        ASSERT_TRUE(connection->isConnected());
    }

    void TearDown() override
    {
        connection.reset();
        QDBusConnection::disconnectFromBus(name());
    }

    QString name() const
    {
        return QString("capabilities-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }

    std::unique_ptr<ChildProcess> startServer(const std::string& log, bool bodyMarkup)
    {
        ChildProcess::Options options;
        options.arguments = {QUORVIA_NOTIFICATION_SERVER, bus.address(), (folder / log).string()};
        if (bodyMarkup)
            options.arguments.push_back("--body-markup");
        options.output = folder / "server-output.txt";
        return std::make_unique<ChildProcess>(options);
    }

    // The capability questions a server's log holds.
    std::size_t askedIn(const std::string& log) const
    {
        std::size_t count = 0;
        std::istringstream text(readTextFile(folder / log));
        for (std::string line; std::getline(text, line);)
            if (auto entry = nlohmann::json::parse(line, nullptr, false); entry.is_object() && entry.contains("asked"))
                ++count;
        return count;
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

}  // namespace
}  // namespace quorvia::test
