/*
 * Runs the two D-Bus entrances of the application, the scripting object and the command line's
 * front, on private buses started by the tests. Both ends of a scripting call live in this process
 * and thread, so a call is sent asynchronously and the event loop is pumped until the reply is
 * there. Commands are not carried out: callbacks note what arrived, and the tests compare these
 * notes with the reply or with the exit status of a child process. The bus has to be started
 * before the connections, and the objects go before the connections they are registered on.
 */
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Sync/OSACommands.h"
#include "UI/CommandLineBus.h"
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
    // One command as it reached the callback. The type is kept as a type_index, which can be
    // stored and compared after the command object is gone.
    struct Run {
        std::type_index command;
        std::string parameter;
    };

    void SetUp() override
    {
        PopoverFixture::SetUp();
        // Qt delivers D-Bus calls through an application's event loop, so the application has to
        // exist before connect() opens the connections.
        uiApplication();
    }
    // The object goes before the connection it is registered on. Qt keeps connections by name, so
    // without the two disconnects the next test would be handed the old ones, still tied to this
    // test's bus.
    void TearDown() override
    {
        scripting.reset();
        QDBusConnection::disconnectFromBus("scripting-app");
        QDBusConnection::disconnectFromBus("scripting-peer");
        PopoverFixture::TearDown();
    }
    // Called by the tests and not by SetUp(), so that each can choose who may join the bus. It
    // returns nothing because the ASSERT macros need a void function.
    void connect(bool admitEveryUser = false)
    {
        ASSERT_TRUE(bus.start(admitEveryUser)) << "dbus-daemon";
        app = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "scripting-app");
        // A second connection under its own name, so that calls really travel over the bus and do
        // not stay inside one connection.
        peer = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "scripting-peer");
        ASSERT_TRUE(app.isConnected() && peer.isConnected());
        scripting = std::make_unique<ScriptingBus>(app, [this](OSACommand& command) {
            // typeid on a reference gives the class of the actual command, which is how a test
            // tells one command without a parameter from another.
            runs.push_back({typeid(command), command.directParameter()});
            return 7;  // what a command answers never reaches the caller
        });
        ASSERT_TRUE(scripting->registerObject());
    }
    // Addresses the object by the connection's unique bus name, so no service name needs to be
    // registered. A blocking call would stop the very loop that has to serve it. If the wait runs
    // out, the reply is an invalid message, which fails the type checks of the callers.
    QDBusMessage call(const QString& interface, const QString& member, const QVariantList& arguments = {})
    {
        auto message = QDBusMessage::createMethodCall(app.baseService(), ScriptingBus::kObjectPath, interface, member);
        message.setArguments(arguments);
        auto pending = peer.asyncCall(message);
        pumpUntil(mainLoop.loop(), [&] { return pending.isFinished(); });
        return pending.reply();
    }

    // Declared before the connections and so destroyed after them.
    PrivateBus bus;
    // QDBusConnection has no default constructor; these are unconnected handles until connect()
    // assigns the real ones.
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
    // The second SyncContainer row shows that an identifier is passed on as it came, without a dot
    // and with a letter outside ASCII.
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
        // Emptied for each row, so that the count of one below proves this call ran exactly one
        // command.
        runs.clear();
        auto reply = call(ScriptingBus::kInterface, row.method, row.arguments);
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        // "i" is D-Bus for a 32-bit integer. The value must be 0 although the callback returned 7.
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
    // An unknown method has an error name of its own, checked here in full; for the wrong
    // arguments above the kind of message is enough.
    EXPECT_EQ(call(ScriptingBus::kInterface, "FormatDisk").errorName(), "org.freedesktop.DBus.Error.UnknownMethod");
    EXPECT_TRUE(runs.empty());
}

// Method name → its arguments as "direction:type", in a stable order.
std::map<QString, QStringList> methodsOf(const QString& xml, const QString& interface)
{
    std::map<QString, QStringList> methods;
    // Introspection data lists several interfaces, among them the standard ones of the bus.
    // Cutting out the one asked for keeps their methods out of the result; an interface that is
    // not found gives an empty map.
    const auto start = xml.indexOf(QString("<interface name=\"%1\">").arg(interface));
    const auto end = xml.indexOf("</interface>", start);
    if (start < 0 || end < 0)
        return methods;
    const QString body = xml.mid(start, end - start);
    // A method's arguments stand on lines of their own, so the dot has to match line breaks too.
    // The lazy group stops at the first closing tag; a greedy one would swallow the methods that
    // follow.
    static const QRegularExpression method(R"re(<method name="(\w+)">(.*?)</method>)re",
                                           QRegularExpression::DotMatchesEverythingOption);
    // Expects type before direction inside the tag; other attributes may stand before or between
    // them.
    static const QRegularExpression argument(R"re(<arg\b[^>]*?type="([^"]+)"[^>]*?direction="(\w+)")re");
    for (auto found = method.globalMatch(body); found.hasNext();) {
        auto match = found.next();
        QStringList arguments;
        for (auto each = argument.globalMatch(match.captured(2)); each.hasNext();) {
            auto arg = each.next();
            // An argument of type "s" and direction "in" becomes "in:s".
            arguments << arg.captured(2) + ":" + arg.captured(1);
        }
        // Sorted, so that a file listing the result before the parameter compares equal to one
        // listing it after.
        arguments.sort();
        methods[match.captured(1)] = arguments;
    }
    return methods;
}

// The interface file shipped for scripts describes what the object answers on the bus.
TEST_F(ScriptingBusTest, TheShippedInterfaceFileMatchesTheObject)
{
    connect();
    // Qt answers this call itself from the registered object, so the text describes what is really
    // exported.
    auto reply = call("org.freedesktop.DBus.Introspectable", "Introspect");
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage);
    const auto live = methodsOf(reply.arguments().front().toString(), ScriptingBus::kInterface);

    const auto file = std::filesystem::path(QUORVIA_SOURCE_DIR) / "data/dbus-1/interfaces/com.quorvia.Quorvia.Scripting.xml";
    const auto shipped = methodsOf(QString::fromStdString(readTextFile(file)), ScriptingBus::kInterface);
    // Keeps the comparison below honest: two texts in which nothing was recognised would give two
    // empty maps, and those are equal. Six is also the number of different methods called in the
    // first test.
    EXPECT_EQ(shipped.size(), 6u);
    EXPECT_EQ(live, shipped);
    EXPECT_EQ(shipped.at("SyncContainer"), (QStringList{"in:s", "out:i"}));
    EXPECT_EQ(shipped.at("SyncAll"), QStringList{"out:i"});
}

// A caller running as another user is refused before any command runs.
TEST_F(ScriptingBusTest, CallersOfAnotherUserAreDenied)
{
    // Only root may start a process under another user id, so the test is skipped elsewhere.
    if (::getuid() != 0)
        GTEST_SKIP() << "switching users needs root";
    // The bus has to admit the other user. Otherwise the daemon would turn the caller away and the
    // object's own refusal would not be reached.
    connect(true);
    // The process id in the name keeps test processes running side by side apart.
    const auto errors = std::filesystem::path(::testing::TempDir()) / ("scripting-denied-" + std::to_string(::getpid()));
    std::filesystem::remove(errors);
    ChildProcess::Options options;
    // A separate process is needed because the bus knows a caller by the user id of its
    // connection. setpriv changes to 65534 and then becomes dbus-send, and --print-reply makes
    // that wait for the answer and report an error.
    options.arguments = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "dbus-send",
                         "--bus=" + bus.address(), "--print-reply", "--dest=" + app.baseService().toStdString(),
                         ScriptingBus::kObjectPath, std::string(ScriptingBus::kInterface) + ".UnsyncAll"};
    options.errors = errors;
    ChildProcess child(options);
    ASSERT_TRUE(child.started());
    std::optional<int> status;
    // Polls without blocking and turns the loop in between: the object that has to answer the
    // child lives in this process, so a plain wait would hold up both.
    ASSERT_TRUE(pumpUntil(mainLoop.loop(), [&] { return (status = child.waitForExit(0)).has_value(); }, 30));
    EXPECT_NE(*status, 0);
    // The error's name is what proves the refusal; a missing tool would end with a status other
    // than 0 as well.
    EXPECT_NE(readTextFile(errors).find("org.freedesktop.DBus.Error.AccessDenied"), std::string::npos) << readTextFile(errors);
    EXPECT_TRUE(runs.empty());
    std::filesystem::remove(errors);
}

// `quorvia --command` run as a user runs it, against a stand-in instance on a bus of the test
// that owns the application's name with the command line's front; the stand-in answers each
// command as the test scripts it.
class CommandHandOverTest : public ScriptingBusTest {
protected:
    void SetUp() override
    {
        ScriptingBusTest::SetUp();
        connect();
        // The command looks for the running instance by this name, unlike the scripting tests,
        // which use the unique one.
        ASSERT_TRUE(app.registerService(kAppID));
        // Reads the refusal at the moment of each call, so a test can change the answer between
        // two runs.
        front = std::make_unique<CommandLineBus>(app, [this](const std::vector<std::string>& words, CommandLineBus::Answer answer) {
            heard.push_back(words);
            answer(refusal);
        });
        ASSERT_TRUE(front->registerObject());
        // The child starts in "work", which has to exist by then; "sub" serves the relative paths.
        std::filesystem::create_directories(home.root() / "work" / "sub");
    }
    void TearDown() override
    {
        // The front is registered on the connection that the base class closes, so it goes first.
        front.reset();
        ScriptingBusTest::TearDown();
    }

    struct Outcome {
        // Stays -1 when the child did not start or did not end in time, which matches none of the
        // expected statuses.
        int status = -1;
        std::string output;
        std::string errors;
    };
    // Runs the command in the folder "work" of the test's home, on the given bus.
    Outcome run(const std::vector<std::string>& words, const std::string& busAddress)
    {
        ChildProcess::Options options;
        // env changes the folder for the child alone; the test process keeps its own, and relative
        // paths are resolved against "work".
        options.arguments = {"env", "--chdir=" + (home.root() / "work").string(),
                             std::string(QUORVIA_BINARY_DIR) + "/src/quorvia", "--command"};
        options.arguments.insert(options.arguments.end(), words.begin(), words.end());
        options.environment = home.environment();
        // Set after the home's environment is copied, so that this bus wins over one named there.
        options.environment["DBUS_SESSION_BUS_ADDRESS"] = busAddress;
        options.environment["QUORVIA_RESOURCES_DIR"] = std::string(QUORVIA_SOURCE_DIR) + "/resources";
        // Numbers the output files, so that each run reads back its own.
        ++runs_;
        options.output = home.root() / ("output-" + std::to_string(runs_) + ".txt");
        options.errors = home.root() / ("errors-" + std::to_string(runs_) + ".txt");
        ChildProcess child(options);
        Outcome outcome;
        std::optional<int> status;
        if (!child.started() ||
            !pumpUntil(mainLoop.loop(), [&] { return (status = child.waitForExit(0)).has_value(); }, 60))
            return outcome;
        outcome.status = *status;
        outcome.output = readTextFile(options.output);
        outcome.errors = readTextFile(options.errors);
        return outcome;
    }
    std::string work(const std::string& relative) const { return (home.root() / "work" / relative).string(); }

    TestHome home;
    std::unique_ptr<CommandLineBus> front;
    // The words of each command received, in order of arrival; a test that runs several clears it
    // in between.
    std::vector<std::vector<std::string>> heard;
    std::string refusal;  // what the stand-in answers; empty: done
    int runs_ = 0;
};

// Each verb reaches the running instance with its words, relative paths made absolute. The
// instance's answer decides the status: done or queued ends with 0 and prints nothing, a refusal
// ends with 1 and its one line on standard error.
TEST_F(CommandHandOverTest, EachVerbReachesTheRunningInstanceAndItsAnswerIsTheStatus)
{
    struct Case {
        std::vector<std::string> words;
        std::vector<std::string> delivered;
    };
    // Paths are made absolute and tidied: "sub/../x.pdf" arrives as "x.pdf" in the work folder,
    // though no such file exists. An absolute path stays as it is. After its verb, "--odd
    // name.txt" is a file name and not an option. Identifiers and the word "revert" are not paths
    // and arrive unchanged.
    const Case cases[] = {
        {{"keep-offline", "sub/a.txt", "/elsewhere/b \"c\" é.txt"},
         {"keep-offline", work("sub/a.txt"), "/elsewhere/b \"c\" é.txt"}},
        {{"release", "sub"}, {"release", work("sub")}},
        {{"share-link", "sub/../x.pdf"}, {"share-link", work("x.pdf")}},
        {{"resolve-conflict", "revert", "--odd name.txt"}, {"resolve-conflict", "revert", work("--odd name.txt")}},
        {{"sync-all"}, {"sync-all"}},
        {{"unsync-all"}, {"unsync-all"}},
        {{"sync-container", "acme.f1"}, {"sync-container", "acme.f1"}},
        {{"sync-document", "nodot"}, {"sync-document", "nodot"}},
        {{"cloud-view-on"}, {"cloud-view-on"}},
        {{"cloud-view-off"}, {"cloud-view-off"}},
    };
    // Both answers go through all ten rows, twenty runs of the program. An empty one means done,
    // the other text is a refusal.
    for (const char* answer : {"", "no item of the drive at /x"}) {
        refusal = answer;
        for (const auto& row : cases) {
            SCOPED_TRACE(row.words.front() + (refusal.empty() ? " done" : " refused"));
            heard.clear();
            auto outcome = run(row.words, bus.address());
            // Stops here if nothing arrived, because the next line reads the first entry.
            ASSERT_EQ(heard.size(), 1u);
            EXPECT_EQ(heard[0], row.delivered);
            EXPECT_EQ(outcome.status, refusal.empty() ? 0 : 1);
            EXPECT_EQ(outcome.errors, refusal.empty() ? "" : "quorvia: " + refusal + "\n");
            EXPECT_EQ(outcome.output, "");
        }
    }
    // Both objects sit on the same connection, so a command that took the scripting way would have
    // left its mark here.
    EXPECT_TRUE(runs.empty()) << "the scripting methods are not the command line's";
}

// Without an instance on the bus the command says so and fails; a command it cannot form fails
// with its usage, and nothing is sent.
TEST_F(CommandHandOverTest, UndeliveredAndMalformedCommandsFail)
{
    // A working bus on which nobody owns the application's name, so the failure comes from the
    // missing instance and not from a missing bus.
    PrivateBus empty;
    ASSERT_TRUE(empty.start());
    for (const auto& words : std::vector<std::vector<std::string>>{{"sync-all"}, {"keep-offline", "a.txt"}}) {
        auto outcome = run(words, empty.address());
        EXPECT_EQ(outcome.status, 1) << words.front();
        EXPECT_EQ(outcome.errors, "No running Quorvia took the command \"" + words.front() + "\": start Quorvia first.\n");
        EXPECT_EQ(outcome.output, "");
    }
    // In turn: a missing identifier, an unknown verb, an unknown way to resolve, one path too
    // many, and a word after a verb that takes none. Status 2 sets these apart from the 1 of a
    // refused or undelivered command.
    for (const auto& words : std::vector<std::vector<std::string>>{
             {"sync-document"}, {"format-disk"}, {"resolve-conflict", "merge", "a.txt"}, {"share-link", "a", "b"},
             {"sync-all", "extra"}}) {
        auto outcome = run(words, bus.address());
        EXPECT_EQ(outcome.status, 2) << words.front();
        EXPECT_NE(outcome.errors.find("Usage:"), std::string::npos) << outcome.errors;
    }
    // Gives a message still on its way the chance to arrive before the list is checked.
    pump(mainLoop.loop());
    EXPECT_TRUE(heard.empty());
}

}  // namespace
}  // namespace quorvia::test
