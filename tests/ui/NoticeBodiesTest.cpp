/*
 * Checks that names holding markup or entities reach a notification server in a form that reads as
 * typed, both through showDesktopNotification and through a call built by
 * DesktopNotifications::notifyCall. Each run starts a private bus and a server process, waits for
 * the server to answer, then waits for the client side to learn whether bodies are read as markup.
 * Only then are notices sent. The server process appends what it receives to a JSON-lines log, and
 * the test judges the notices by reading that file back.
 */
#include "UI/DesktopNotifications.h"
#include "support/ChildProcess.h"
#include "support/PrivateBus.h"
#include "support/Wait.h"
#include "ui/UiApplication.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>

namespace quorvia::test {
namespace {

// Names as the service may give them (a colleague's, a document's): each must reach the person
// as typed, whatever the notification server makes of markup.
const std::vector<std::string> kHostileNames{
    "Tom & Jerry",
    "Ben &amp; Co",
    "<b>bold</b>",
    "<a href=\"https://example.invalid/x\">click me</a>",
    "O'Brien \"the quoted\"",
    "<img src=\"file:///etc/hostname\"/>",
};

// Undoes one level of escaping, as a markup-reading server would when displaying a body. The text
// is scanned once and replaced characters are not looked at again, so "Ben &amp;amp; Co" gives
// "Ben &amp; Co" and not "Ben & Co". Anything that is not one of the five entities, a bare '<'
// included, is copied unchanged.
std::string unescaped(std::string text)
{
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        bool replaced = false;
        for (const auto& [entity, character] : {std::pair{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}}) {
            if (text.compare(at, std::string_view(entity).size(), entity) == 0) {
                out += character;
                at += std::string_view(entity).size();
                replaced = true;
                break;
            }
        }
        if (!replaced)
            out += text[at++];
    }
    return out;
}

// The test notification server on a bus of the test's own, reading markup or not.
class NoticeBodiesTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        uiApplication();
        ASSERT_TRUE(bus.start());
        // The process id and the mode keep concurrent runs and the two parameter values from
        // reading each other's log.
        folder = std::filesystem::path(::testing::TempDir()) /
                 ("notices-" + std::to_string(::getpid()) + (GetParam() ? "-markup" : "-plain"));
        // A folder left by an earlier process with the same id would add old notices to the count.
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        ChildProcess::Options options;
        options.arguments = {QUORVIA_NOTIFICATION_SERVER, bus.address(), log().string()};
        if (GetParam())
            options.arguments.push_back("--body-markup");
        options.output = folder / "server-output.txt";
        server = std::make_unique<ChildProcess>(options);
        connection = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QString::fromStdString(bus.address()), connectionName()));
        ASSERT_TRUE(connection->isConnected());
        // A working bus connection does not mean the server has taken its name yet, so the call is
        // repeated until it gets a reply and not an error.
        ASSERT_TRUE(waitUntil(
            [&] {
                return connection->call(QDBusMessage::createMethodCall("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                                       "org.freedesktop.Notifications", "GetCapabilities"))
                           .type() == QDBusMessage::ReplyMessage;
            }, kEventDeadlineSeconds, 0.05))
            << readTextFile(folder / "server-output.txt");
        // The client asks in the background; the notices below follow its answer.
        DesktopNotifications::watchServer(*connection);
        // The answer is delivered by the event loop, so events are processed between checks.
        // Without this wait, the plain run could still get the escaped body used while the answer
        // is unknown.
        ASSERT_TRUE(waitUntil(
            [&] {
                QCoreApplication::processEvents();
                return DesktopNotifications::knownBodyMarkup(*connection).has_value();
            },
            30, 0.01));
    }

    void TearDown() override
    {
        // The handle goes before the name is released, since a QDBusConnection object keeps the
        // underlying connection open.
        connection.reset();
        QDBusConnection::disconnectFromBus(connectionName());
    }

    QString connectionName() const { return GetParam() ? "notices-markup" : "notices-plain"; }
    std::filesystem::path log() const { return folder / "notifications.jsonl"; }

    // The Notify calls the server received, in order.
    std::vector<nlohmann::json> received() const
    {
        std::vector<nlohmann::json> lines;
        std::istringstream text(readTextFile(log()));
        // Parsing runs without exceptions: a line only half written by the server yields a
        // discarded value, which is no object and is skipped. Entries without a summary are left
        // out too, so positions in the result count notices alone.
        for (std::string line; std::getline(text, line);)
            if (auto entry = nlohmann::json::parse(line, nullptr, false); entry.is_object() && entry.contains("summary"))
                lines.push_back(entry);
        return lines;
    }

    // What the person reads of a body the server received.
    std::string shown(const std::string& body) const { return GetParam() ? unescaped(body) : body; }

    // Members are destroyed in reverse order, so the connection and the server go before the bus
    // they use.
    PrivateBus bus;
    std::filesystem::path folder;
    std::unique_ptr<ChildProcess> server;
    std::unique_ptr<QDBusConnection> connection;
};

TEST_P(NoticeBodiesTest, EveryNameReachesThePersonAsTypedThroughBothNoticePaths)
{
    // The log grows across all names, so this is a running total: for the third name it is 6, and
    // its notices are at 4 and 5.
    std::size_t expected = 0;
    for (const auto& name : kHostileNames) {
        SCOPED_TRACE(name);
        const QString typed = QString::fromStdString(name);
        // A notice whose text is all it says, as the client's notices of failures are sent.
        showDesktopNotification("Quorvia", "Could not upload " + typed, *connection);
        // A notice with a title and a body naming someone, as a conflict's is sent.
        const QDBusMessage answer = connection->call(DesktopNotifications::notifyCall(
            *connection, DesktopNotice{.applicationName = "Quorvia",
                                       .summary = typed + " changed",
                                       .body = "Version 2 by " + typed + " is on the service.",
                                       .actions = {"keep-mine", "Keep mine"},
                                       .expireTimeout = 0}));
        ASSERT_EQ(answer.type(), QDBusMessage::ReplyMessage);
        expected += 2;
        ASSERT_TRUE(waitUntil([&] { return received().size() >= expected; }, kEventDeadlineSeconds, 0.01));
        const auto lines = received();
        const auto& plain = lines[expected - 2];
        const auto& titled = lines[expected - 1];

        EXPECT_EQ(plain["summary"], "Could not upload " + name) << "summaries are plain text for every server";
        EXPECT_EQ(plain["body"], "");
        EXPECT_EQ(titled["summary"], name + " changed");
        const std::string body = titled["body"];
        EXPECT_EQ(shown(body), "Version 2 by " + name + " is on the service.");
        // The comparison above cannot catch a raw tag, because unescaped() passes "<b>" through
        // untouched; the body itself is therefore searched for angle brackets.
        if (GetParam()) {
            EXPECT_EQ(body.find('<'), std::string::npos) << "no tag reaches a server that reads markup: " << body;
            EXPECT_EQ(body.find('>'), std::string::npos) << body;
        } else {
            EXPECT_EQ(body, "Version 2 by " + name + " is on the service.") << "a plain server gets the name as typed";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, NoticeBodiesTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ReadingMarkup" : "Plain"; });

}  // namespace
}  // namespace quorvia::test
