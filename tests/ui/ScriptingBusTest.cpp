#include "CoreLib/Base/Constants.h"
#include "CoreLib/Sync/OSACommands.h"
#include "UI/FinderChannelBus.h"
#include "UI/ScriptingBus.h"
#include "support/ChildProcess.h"
#include "support/PrivateBus.h"
#include "support/TestHome.h"
#include "ui/PopoverFixture.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <filesystem>
#include <map>
#include <typeindex>

namespace quorvia::test {
namespace {

// The scripting object on a bus of the test; a peer connection calls it as a script would.
class ScriptingBusTest : public PopoverFixture {
protected:
    struct Run {
        std::type_index command;
        std::string parameter;
    };

    void SetUp() override
    {
        PopoverFixture::SetUp();
        uiApplication();
    }
    void TearDown() override
    {
        scripting.reset();
        QDBusConnection::disconnectFromBus("scripting-app");
        QDBusConnection::disconnectFromBus("scripting-peer");
        PopoverFixture::TearDown();
    }
    void connect(bool admitEveryUser = false)
    {
        ASSERT_TRUE(bus.start(admitEveryUser)) << "dbus-daemon";
        app = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "scripting-app");
        peer = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "scripting-peer");
        ASSERT_TRUE(app.isConnected() && peer.isConnected());
        scripting = std::make_unique<ScriptingBus>(app, [this](OSACommand& command) {
            runs.push_back({typeid(command), command.directParameter()});
            return 7;  // what a command answers never reaches the caller
        });
        ASSERT_TRUE(scripting->registerObject());
    }
    QDBusMessage call(const QString& interface, const QString& member, const QVariantList& arguments = {})
    {
        auto message = QDBusMessage::createMethodCall(app.baseService(), ScriptingBus::kObjectPath, interface, member);
        message.setArguments(arguments);
        auto pending = peer.asyncCall(message);
        pumpUntil(mainLoop.loop(), [&] { return pending.isFinished(); });
        return pending.reply();
    }

    PrivateBus bus;
    QDBusConnection app{QString()};
    QDBusConnection peer{QString()};
    std::unique_ptr<ScriptingBus> scripting;
    std::vector<Run> runs;
};

TEST_F(ScriptingBusTest, EachMethodRunsItsCommandAndAnswersZero)
{
    connect();
    struct Case {
        const char* method;
        QVariantList arguments;
        std::type_index command;
        std::string parameter;
    };
    const Case cases[] = {
        {"SyncAll", {}, typeid(OSASyncAll), ""},
        {"UnsyncAll", {}, typeid(OSAUnsyncAll), ""},
        {"SyncContainer", {QString("acme.f1")}, typeid(OSASyncContainer), "acme.f1"},
        {"SyncContainer", {QString("no dot ü")}, typeid(OSASyncContainer), "no dot ü"},
        {"SyncDocument", {QString("acme.d9")}, typeid(OSASyncDocument), "acme.d9"},
        {"CloudViewEnable", {}, typeid(OSACloudViewEnable), ""},
        {"CloudViewDisable", {}, typeid(OSACloudViewDisable), ""},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.method);
        runs.clear();
        auto reply = call(ScriptingBus::kInterface, row.method, row.arguments);
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        EXPECT_EQ(reply.signature(), "i");
        EXPECT_EQ(reply.arguments().front().toInt(), 0);
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].command, row.command);
        EXPECT_EQ(runs[0].parameter, row.parameter);
    }

    // A parameter the method does not take, or one missing, is the bus's error; nothing runs.
    runs.clear();
    EXPECT_EQ(call(ScriptingBus::kInterface, "SyncAll", {QString("x")}).type(), QDBusMessage::ErrorMessage);
    EXPECT_EQ(call(ScriptingBus::kInterface, "SyncDocument").type(), QDBusMessage::ErrorMessage);
    EXPECT_EQ(call(ScriptingBus::kInterface, "FormatDisk").errorName(), "org.freedesktop.DBus.Error.UnknownMethod");
    EXPECT_TRUE(runs.empty());
}

// Method name → its arguments as "direction:type", in a stable order.
std::map<QString, QStringList> methodsOf(const QString& xml, const QString& interface)
{
    std::map<QString, QStringList> methods;
    const auto start = xml.indexOf(QString("<interface name=\"%1\">").arg(interface));
    const auto end = xml.indexOf("</interface>", start);
    if (start < 0 || end < 0)
        return methods;
    const QString body = xml.mid(start, end - start);
    static const QRegularExpression method(R"re(<method name="(\w+)">(.*?)</method>)re",
                                           QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression argument(R"re(<arg\b[^>]*?type="([^"]+)"[^>]*?direction="(\w+)")re");
    for (auto found = method.globalMatch(body); found.hasNext();) {
        auto match = found.next();
        QStringList arguments;
        for (auto each = argument.globalMatch(match.captured(2)); each.hasNext();) {
            auto arg = each.next();
            arguments << arg.captured(2) + ":" + arg.captured(1);
        }
        arguments.sort();
        methods[match.captured(1)] = arguments;
    }
    return methods;
}

// The interface file shipped for scripts describes what the object answers on the bus.
TEST_F(ScriptingBusTest, TheShippedInterfaceFileMatchesTheObject)
{
    connect();
    auto reply = call("org.freedesktop.DBus.Introspectable", "Introspect");
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage);
    const auto live = methodsOf(reply.arguments().front().toString(), ScriptingBus::kInterface);

    const auto file = std::filesystem::path(QUORVIA_SOURCE_DIR) / "data/dbus-1/interfaces/com.quorvia.Quorvia.Scripting.xml";
    const auto shipped = methodsOf(QString::fromStdString(readTextFile(file)), ScriptingBus::kInterface);
    EXPECT_EQ(shipped.size(), 6u);
    EXPECT_EQ(live, shipped);
    EXPECT_EQ(shipped.at("SyncContainer"), (QStringList{"in:s", "out:i"}));
    EXPECT_EQ(shipped.at("SyncAll"), QStringList{"out:i"});
}

// A caller running as another user is refused before any command runs.
TEST_F(ScriptingBusTest, CallersOfAnotherUserAreDenied)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "switching users needs root";
    connect(true);
    const auto errors = std::filesystem::path(::testing::TempDir()) / ("scripting-denied-" + std::to_string(::getpid()));
    std::filesystem::remove(errors);
    ChildProcess::Options options;
    options.arguments = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "dbus-send",
                         "--bus=" + bus.address(), "--print-reply", "--dest=" + app.baseService().toStdString(),
                         ScriptingBus::kObjectPath, std::string(ScriptingBus::kInterface) + ".UnsyncAll"};
    options.errors = errors;
    ChildProcess child(options);
    ASSERT_TRUE(child.started());
    std::optional<int> status;
    ASSERT_TRUE(pumpUntil(mainLoop.loop(), [&] { return (status = child.waitForExit(0)).has_value(); }, 30));
    EXPECT_NE(*status, 0);
    EXPECT_NE(readTextFile(errors).find("org.freedesktop.DBus.Error.AccessDenied"), std::string::npos) << readTextFile(errors);
    EXPECT_TRUE(runs.empty());
    std::filesystem::remove(errors);
}

// `quorvia --command` run as a user runs it, against a stand-in instance on a bus of the test
// that owns the application's name with the scripting object and the file-manager channel.
class CommandHandOverTest : public ScriptingBusTest {
protected:
    void SetUp() override
    {
        ScriptingBusTest::SetUp();
        connect();
        ASSERT_TRUE(app.registerService(kAppID));
        channel = std::make_unique<FinderChannelBus>(app);
        ASSERT_TRUE(channel->registerObject());
        for (const char* name : {kMessageSyncNode, kMessageUnsyncNode, kMessageResolveConflict, kMessageLink})
            channel->listen(name, [this](const std::string& message, const std::optional<std::string>& text) {
                heard.emplace_back(message, text.value_or(""));
            });
        std::filesystem::create_directories(home.root() / "work" / "sub");
    }
    void TearDown() override
    {
        channel.reset();
        ScriptingBusTest::TearDown();
    }

    struct Outcome {
        int status = -1;
        std::string errors;
    };
    // Runs the command in the folder "work" of the test's home, on the given bus.
    Outcome run(const std::vector<std::string>& words, const std::string& busAddress)
    {
        ChildProcess::Options options;
        options.arguments = {"env", "--chdir=" + (home.root() / "work").string(),
                             std::string(QUORVIA_BINARY_DIR) + "/src/quorvia", "--command"};
        options.arguments.insert(options.arguments.end(), words.begin(), words.end());
        options.environment = home.environment();
        options.environment["DBUS_SESSION_BUS_ADDRESS"] = busAddress;
        options.environment["QUORVIA_RESOURCES_DIR"] = std::string(QUORVIA_SOURCE_DIR) + "/resources";
        options.errors = home.root() / ("errors-" + std::to_string(++runs_) + ".txt");
        ChildProcess child(options);
        Outcome outcome;
        std::optional<int> status;
        if (!child.started() ||
            !pumpUntil(mainLoop.loop(), [&] { return (status = child.waitForExit(0)).has_value(); }, 60))
            return outcome;
        outcome.status = *status;
        outcome.errors = readTextFile(options.errors);
        return outcome;
    }
    std::string work(const std::string& relative) const { return (home.root() / "work" / relative).string(); }

    TestHome home;
    std::unique_ptr<FinderChannelBus> channel;
    std::vector<std::pair<std::string, std::string>> heard;
    int runs_ = 0;
};

QJsonObject json(const std::string& text) { return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object(); }

// Each verb reaches the running instance as its call, relative paths made absolute; the command
// ends with 0 once the call was delivered.
TEST_F(CommandHandOverTest, EachVerbReachesTheRunningInstanceAsItsCall)
{
    struct Case {
        std::vector<std::string> words;
        std::string message;  // a channel message, or empty for a scripting command
        QJsonObject payload;
        std::type_index command;
        std::string parameter;
    };
    const Case cases[] = {
        {{"keep-offline", "sub/a.txt", "/elsewhere/b \"c\" é.txt"},
         kMessageSyncNode,
         QJsonObject{{"paths", QJsonArray{QString::fromStdString(work("sub/a.txt")), "/elsewhere/b \"c\" é.txt"}}},
         typeid(void), ""},
        {{"release", "sub"}, kMessageUnsyncNode, QJsonObject{{"paths", QJsonArray{QString::fromStdString(work("sub"))}}},
         typeid(void), ""},
        {{"share-link", "sub/../x.pdf"}, kMessageLink, QJsonObject{{"path", QString::fromStdString(work("x.pdf"))}},
         typeid(void), ""},
        {{"resolve-conflict", "revert", "--odd name.txt"},
         kMessageResolveConflict,
         QJsonObject{{"method", "revert"}, {"url", QString::fromStdString(work("--odd name.txt"))}},
         typeid(void), ""},
        {{"sync-all"}, "", {}, typeid(OSASyncAll), ""},
        {{"unsync-all"}, "", {}, typeid(OSAUnsyncAll), ""},
        {{"sync-container", "acme.f1"}, "", {}, typeid(OSASyncContainer), "acme.f1"},
        {{"sync-document", "nodot"}, "", {}, typeid(OSASyncDocument), "nodot"},
        {{"cloud-view-on"}, "", {}, typeid(OSACloudViewEnable), ""},
        {{"cloud-view-off"}, "", {}, typeid(OSACloudViewDisable), ""},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.words.front());
        heard.clear();
        runs.clear();
        auto outcome = run(row.words, bus.address());
        EXPECT_EQ(outcome.status, 0) << outcome.errors;
        if (!row.message.empty()) {
            ASSERT_TRUE(pumpUntil(mainLoop.loop(), [&] { return !heard.empty(); }));
            ASSERT_EQ(heard.size(), 1u);
            EXPECT_EQ(heard[0].first, row.message);
            EXPECT_EQ(json(heard[0].second), row.payload) << heard[0].second;
            EXPECT_TRUE(runs.empty());
        } else {
            ASSERT_EQ(runs.size(), 1u);
            EXPECT_EQ(runs[0].command, row.command);
            EXPECT_EQ(runs[0].parameter, row.parameter);
            EXPECT_TRUE(heard.empty());
        }
    }
}

// Without an instance on the bus the command says so and fails; a command it cannot form fails
// with its usage, and nothing is sent.
TEST_F(CommandHandOverTest, UndeliveredAndMalformedCommandsFail)
{
    PrivateBus empty;
    ASSERT_TRUE(empty.start());
    for (const auto& words : std::vector<std::vector<std::string>>{{"sync-all"}, {"keep-offline", "a.txt"}}) {
        auto outcome = run(words, empty.address());
        EXPECT_EQ(outcome.status, 1) << words.front();
        EXPECT_NE(outcome.errors.find("No running Quorvia took the command \"" + words.front() + "\""), std::string::npos)
            << outcome.errors;
    }
    for (const auto& words : std::vector<std::vector<std::string>>{
             {"sync-document"}, {"format-disk"}, {"resolve-conflict", "merge", "a.txt"}, {"share-link", "a", "b"}}) {
        auto outcome = run(words, bus.address());
        EXPECT_EQ(outcome.status, 2) << words.front();
        EXPECT_NE(outcome.errors.find("Usage:"), std::string::npos) << outcome.errors;
    }
    pump(mainLoop.loop());
    EXPECT_TRUE(heard.empty());
    EXPECT_TRUE(runs.empty());
}

}  // namespace
}  // namespace quorvia::test
