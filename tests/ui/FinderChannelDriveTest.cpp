/*
 * Runs the signed-in client with its mounted drive and a private bus, then acts on it as a
 * file-manager extension or a command-line user would. Requests enter as bus calls from the peer
 * connection or from a child process; their effects are read from the signals the peer heard, the
 * send times noted by the transport, and the files on the drive. The test thread serves the main
 * queue that answers both bus and drive, so file-system checks run through driveHolds and waits
 * through serveUntil. The bus connections have to exist before the services, whose channel is
 * built on one of them.
 */
#include "ui/DriveClientFixture.h"
#include "CoreLib/App/Workspace.h"
#include "CoreLib/Finder/AppCommChannel.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DBTenant.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "CoreLib/Sync/SyncInitial.h"
#include "CoreLib/Sync/SyncManager.h"
#include "CoreLib/Timeline/Timeline.h"
#include "CoreLib/VFS/DBPathHelper.h"
#include "UI/CommandLineBus.h"
#include "UI/FinderChannelBus.h"
#include "UI/Preferences/GeneralViewController.h"
#include "UI/Preferences/PreferencesViewController.h"
#include "UI/Preferences/PreferencesWindowController.h"
#include "UI/ScriptingBus.h"
#include "support/ChildProcess.h"
#include "support/PrivateBus.h"

#include <QCheckBox>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>

#include <fstream>
#include <set>
#include <tuple>

namespace quorvia::test {
namespace {

namespace fs = std::filesystem;

using Badge = std::tuple<int, int, int, QString>;  // type, badge, desired, owner

// Passes every outgoing message to the bus and notes when it left, on the main queue's clock.
class TimedTransport : public FinderTransport {
public:
    // One outgoing message; the time is in seconds of the virtual main queue clock, so gaps
    // between messages do not depend on how fast the machine runs.
    struct Sent {
        std::string name;
        UserInfo data;
        double at;
    };
    // Holds the clock by reference, so the queue must outlive the transport.
    TimedTransport(std::shared_ptr<FinderChannelBus> bus, VirtualClockMainQueue& clock) : bus_(std::move(bus)), clock_(clock) {}

    // Notes the message before handing it on, so the time is the moment the channel let it go and
    // not its arrival at the peer.
    void post(const std::string& name, const UserInfo& data) override
    {
        sent.push_back({name, data, clock_.now()});
        bus_->post(name, data);
    }
    void listen(const std::string& name, Receiver receiver) override { bus_->listen(name, std::move(receiver)); }
    void openFolder(const std::string& path) override { bus_->openFolder(path); }
    void watchListeners(std::function<void()> joined) override { bus_->watchListeners(std::move(joined)); }

    std::vector<Sent> sent;

private:
    std::shared_ptr<FinderChannelBus> bus_;
    VirtualClockMainQueue& clock_;
};

// Records every signal of the channel as an extension hears it.
class ExtensionPeer : public QObject {
    Q_OBJECT
public:
    std::vector<QDBusMessage> received;
public slots:
    void take(const QDBusMessage& message) { received.push_back(message); }
};

// Expects at least one argument, which the channel's signals carry even when they have nothing to
// tell. Nested containers stay undecoded in the result.
QVariantMap userInfoOf(const QDBusMessage& message)
{
    QVariantMap map;
    message.arguments().front().value<QDBusArgument>() >> map;
    return map;
}

// Gives an empty map for other kinds of signal, so callers can pass whatever was received without
// sorting it first.
std::map<QString, Badge> badgesOf(const QDBusMessage& message)
{
    std::map<QString, Badge> read;
    if (message.member() != kMessageURLStatusUpdated)
        return read;
    const auto badges = userInfoOf(message).value("paths").value<QDBusArgument>();
    badges.beginMap();
    while (!badges.atEnd()) {
        QString path, owner;
        int type, badge, desired;
        // The reads must follow the wire layout: the path as key, then a structure with three
        // integers and the owner.
        badges.beginMapEntry();
        badges >> path;
        badges.beginStructure();
        badges >> type >> badge >> desired >> owner;
        badges.endStructure();
        badges.endMapEntry();
        read[path] = {type, badge, desired, owner};
    }
    badges.endMap();
    return read;
}

// The names a listing of the folder shows (listing makes the drive fetch a folder's content).
std::set<std::string> namesIn(const fs::path& folder)
{
    // The error code keeps a folder that cannot be opened from throwing: it gives an empty set,
    // which a polling caller takes as not there yet.
    std::set<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
        names.insert(entry.path().filename().string());
    return names;
}

// Lists every folder from the drive's top down to `folder`, as a user opening it would; the
// names in `folder`.
std::set<std::string> namesDownTo(const fs::path& mount, const fs::path& folder)
{
    // For Acme Corp/Marketing below the mount this lists the mount, then Acme Corp, then
    // Marketing, and Marketing once more for the result. Going level by level matters because a
    // deeper folder may be unknown to the drive until its parent was listed.
    fs::path level = mount;
    namesIn(level);
    for (const auto& part : folder.lexically_relative(mount)) {
        level /= part;
        namesIn(level);
    }
    return namesIn(folder);
}

// A file that cannot be opened reads as an empty string, so a poll for some expected content
// simply does not hold yet.
std::string contentOf(const fs::path& file)
{
    std::ifstream stream(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

// A signed-in client in this process with its drive mounted, the offline sync, the timeline and
// the file-manager channel real, on a bus of the test's own where it owns the application's
// name; a peer connection stands in for the file manager's extension.
class FinderChannelDriveTest : public DriveClientFixture {
protected:
    // Adds one document to each of two folders of the first workspace. The names, contents and the
    // owner of the first are what the tests below look for, so they have to change together.
    nlohmann::json seed() override
    {
        auto tree = DriveClientFixture::seed();
        auto& acme = tree["tenants"][0];
        acme["documents"].push_back({{"id", "dkept"}, {"filename", "kept notes.txt"}, {"owner", "u-acme-dana"},
                                     {"content", "kept on request"}, {"folders", {"f3"}}});
        acme["documents"].push_back({{"id", "dsingle"}, {"filename", "single.txt"}, {"owner", "u-acme-bob"},
                                     {"content", "one file offline"}, {"folders", {"f4"}}});
        return tree;
    }
    // Puts the real services in place of those the base fixture chose. The drive's factory is
    // replaced whole, so it repeats the base's terminate hook and adds the initial sync.
    void adjustFactories(ServiceFactories& factories) override
    {
        ServiceRegistry& services = *registry;
        factories.timeline = [](const std::string& tenantID) { return std::make_shared<Timeline>(tenantID); };
        factories.syncManager = [](const std::string& tenantID) { return std::make_shared<SyncManager>(tenantID); };
        factories.workspace = [&services] { return std::make_shared<Workspace>(services); };
        factories.vfs = [this] {
            auto environment = DriveEnvironment::fromRegistry();
            environment.terminate = [this] { recorder->record("terminate"); };
            environment.initialSync = [] { SyncInitial::syncInitialTenantsIfNeeded(); };
            return std::make_shared<VFS>(std::move(environment));
        };
        factories.finder = [this] {
            // Reads the app connection when the factory runs, so that must be connected by then.
            auto channelBus = std::make_shared<FinderChannelBus>(app);
            channelBus->registerObject();
            auto timed = std::make_shared<TimedTransport>(channelBus, mainLoop.loop());
            // A plain pointer for the tests to look at the sent messages; the transport belongs to
            // the channel built below, and the pointer is good only as long as that lives.
            transport = timed.get();
            AppCommChannel::Environment environment;
            environment.transport = timed;
            return std::make_shared<AppCommChannel>(std::move(environment));
        };
    }

    // The bus comes first because the base SetUp installs the services, and the channel's factory
    // uses the connection made here.
    void SetUp() override
    {
        uiApplication();
        ASSERT_TRUE(bus.start()) << "dbus-daemon";
        app = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "drive-app");
        peer = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "drive-peer");
        ASSERT_TRUE(app.isConnected() && peer.isConnected());
        DriveClientFixture::SetUp();
        // A skip or a fatal failure in the base SetUp returns only from that function, so it has
        // to be checked here before anything builds on the services.
        if (IsSkipped() || HasFatalFailure())
            return;
        scripting = std::make_unique<ScriptingBus>(app);
        ASSERT_TRUE(scripting->registerObject());
        commandLine = std::make_unique<CommandLineBus>(app);
        ASSERT_TRUE(commandLine->registerObject());
        // The name is claimed after the scripting and command-line objects are registered, so a
        // caller that finds the application can reach them.
        ASSERT_TRUE(app.registerService(kAppID));
        for (const char* name : {kMessageMountPathDefined, kMessageCloudViewStatusUpdated, kMessageURLStatusUpdated,
                                 kMessageReloadData, kMessageInvalidateContainer})
            ASSERT_TRUE(peer.connect(QString(), FinderChannelBus::kObjectPath, FinderChannelBus::kInterface, name,
                                     &extension, SLOT(take(QDBusMessage))));
    }
    // The base goes first: it unmounts the drive and ends services that may still post through the
    // connection. The bus objects and connections follow, and the transport pointer is cleared
    // because its owner is gone.
    void TearDown() override
    {
        DriveClientFixture::TearDown();
        scripting.reset();
        commandLine.reset();
        transport = nullptr;
        QDBusConnection::disconnectFromBus("drive-app");
        QDBusConnection::disconnectFromBus("drive-peer");
    }

    fs::path mount() const { return home.home() / "Quorvia"; }
    // Turns a path in the file system into one as the drive counts it: the mount followed by Acme
    // Corp/a.txt becomes /Acme Corp/a.txt.
    std::string relative(const fs::path& onDrive) const
    {
        return "/" + onDrive.lexically_relative(mount()).string();
    }

    // A call of the extension; holds once the application answered.
    QDBusMessage call(const char* path, const char* interface, const QString& member, const QVariantList& arguments)
    {
        // Goes to the application's well-known name, as a separate process would, so it relies on
        // the registration in SetUp.
        auto message = QDBusMessage::createMethodCall(kAppID, path, interface, member);
        message.setArguments(arguments);
        auto pending = peer.asyncCall(message);
        // The reply is produced on this thread, so it is served rather than blocked on. Without an
        // answer in 30 seconds the returned message is invalid and fails a check of its type.
        serveUntil([&] { return pending.isFinished(); }, 30);
        return pending.reply();
    }
    // The channel's methods take a single string, so the payload travels as JSON text and not as a
    // bus dictionary.
    QDBusMessage send(const char* name, const nlohmann::json& payload)
    {
        return call(FinderChannelBus::kObjectPath, FinderChannelBus::kInterface, name,
                    {QString::fromStdString(payload.dump())});
    }

    // `quorvia --command WORDS...` as a user runs it next to this client; its status.
    std::optional<int> command(const std::vector<std::string>& words) { return commandOutcome(words).status; }

    // The status stays empty if the program did not start or did not end in time, which compares
    // unequal to any expected number.
    struct CommandOutcome {
        std::optional<int> status;
        std::string output;
        std::string errors;
    };
    CommandOutcome commandOutcome(const std::vector<std::string>& words)
    {
        ChildProcess::Options options;
        options.arguments = {std::string(QUORVIA_BINARY_DIR) + "/src/quorvia", "--command"};
        options.arguments.insert(options.arguments.end(), words.begin(), words.end());
        // The child gets the test's home and bus address, so it talks to this client and not to
        // one in the session that runs the tests.
        options.environment = home.environment();
        options.environment["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
        options.environment["QUORVIA_RESOURCES_DIR"] = std::string(QUORVIA_SOURCE_DIR) + "/resources";
        options.output = home.root() / "command-output.txt";
        options.errors = home.root() / "command-errors.txt";
        // The file names are the same for each run, so older output is removed first and cannot be
        // taken for that of this command.
        fs::remove(options.output);
        fs::remove(options.errors);
        CommandOutcome outcome;
        ChildProcess child(options);
        if (!child.started())
            return outcome;
        // Polls without blocking, because the child waits for an answer that this thread has to
        // give.
        serveUntil([&] { return (outcome.status = child.waitForExit(0)).has_value(); }, 60);
        outcome.output = contentOf(options.output);
        outcome.errors = contentOf(options.errors);
        return outcome;
    }

    // The badges the extension heard for one drive path, in order.
    std::vector<Badge> badgesHeardFor(const fs::path& onDrive) const
    {
        // Matches the full path as text, so a placeholder and the downloaded file, which lacks the
        // .quorvia ending, have separate histories. A message adds at most one badge.
        std::vector<Badge> found;
        for (const auto& message : extension.received) {
            auto badges = badgesOf(message);
            if (auto entry = badges.find(QString::fromStdString(onDrive.string())); entry != badges.end())
                found.push_back(entry->second);
        }
        return found;
    }
    // When the channel sent messages of that name, from the `from`th message on.
    std::vector<double> sentTimes(const std::string& name, std::size_t from = 0) const
    {
        // Pass the size of the sent list taken before an action to see only what followed it.
        std::vector<double> times;
        for (std::size_t i = from; i < transport->sent.size(); ++i)
            if (transport->sent[i].name == name)
                times.push_back(transport->sent[i].at);
        return times;
    }

    PrivateBus bus;
    QDBusConnection app{QString()};
    QDBusConnection peer{QString()};
    std::unique_ptr<ScriptingBus> scripting;
    std::unique_ptr<CommandLineBus> commandLine;
    TimedTransport* transport = nullptr;
    ExtensionPeer extension;
};

// With the cloud view on: a placeholder's status, badges leaving once per tick, a folder kept
// offline from the extension and a file from the command line.
TEST_F(FinderChannelDriveTest, BadgesAndOfflineChoicesOfDriveItems)
{
    ASSERT_TRUE(signInThroughThePopover()) << "signed in and mounted";
    const auto archive = mount() / "Acme Corp" / "Marketing" / "Reports 1" / "Archive 1";
    const auto placeholder = archive / "kept notes.txt.quorvia";
    std::set<std::string> listed;
    // The check runs on another thread and writes listed; reading it afterwards is sound because
    // driveHolds joins that thread before it returns.
    ASSERT_TRUE(driveHolds([&] { return (listed = namesDownTo(mount(), archive)).contains(placeholder.filename().string()); }, 120))
        << ::testing::PrintToString(listed);

    // The status of a drive file, keyed by the path as asked.
    ASSERT_EQ(send(kMessageRequestStatusForURL, {{"path", placeholder.string()}}).type(), QDBusMessage::ReplyMessage);
    ASSERT_TRUE(serveUntil([&] { return !badgesHeardFor(placeholder).empty(); }, kEventDeadlineSeconds));
    // Type 4 with badge and desired both 0 is the state before any offline request; further down,
    // badge 2 is the syncing state and 1 the offline one.
    EXPECT_EQ(badgesHeardFor(placeholder).front(), Badge(4, 0, 0, "u-acme-dana"));

    // Three changes of one file within a tick leave as one message.
    auto channel = std::dynamic_pointer_cast<AppCommChannel>(registry->finder());
    ASSERT_TRUE(channel);
    auto file = std::dynamic_pointer_cast<VFS>(registry->vfs())->pathHelper().fileFromPath(relative(placeholder));
    ASSERT_TRUE(file);
    // Serves for half a second with a condition that never holds, so badges still on their way
    // arrive before the count is taken.
    serveUntil([] { return false; }, 0.5);
    const auto heardBefore = badgesHeardFor(placeholder).size();
    // The main queue is not served between these calls and its clock does not move, so all three
    // fall into the same tick.
    for (int i = 0; i < 3; ++i)
        channel->updateNode(file);
    ASSERT_TRUE(serveUntil([&] { return badgesHeardFor(placeholder).size() > heardBefore; }, kEventDeadlineSeconds));
    // The first message ended the wait above; another second of serving would bring any surplus
    // one, and the count must still have grown by exactly one.
    serveUntil([] { return false; }, 1);
    EXPECT_EQ(badgesHeardFor(placeholder).size(), heardBefore + 1);

    // The extension keeps the folder offline: its documents download, its badge goes from
    // syncing to offline, and reloads follow half a second after the request at the earliest.
    // A slow download keeps the folder syncing for a few ticks.
    server.addFault({{"method", "GET"}, {"path", "/api/document/dkept;*"}, {"delay-ms", 1500}, {"times", 1}});
    // Both marks are taken before the request: the time is on the same clock as the sent times,
    // and the index leaves out messages that belong to earlier steps.
    const double asked = mainLoop->now();
    const auto sentAtRequest = transport->sent.size();
    ASSERT_EQ(send(kMessageSyncNode, {{"paths", {archive.string()}}}).type(), QDBusMessage::ReplyMessage);
    EXPECT_TRUE(driveHolds([&] { return contentOf(archive / "kept notes.txt") == "kept on request"; }, 120));
    EXPECT_TRUE(driveHolds(
        [&] {
            std::error_code error;
            for (const auto& entry : fs::directory_iterator(archive, error))
                if (entry.path().extension() == ".quorvia")
                    return false;
            // An unreadable folder would show no placeholder either, so an error counts as not
            // done yet.
            return !error;
        },
        120));
    EXPECT_TRUE(serveUntil(
        [&] {
            auto badges = badgesHeardFor(archive);
            return !badges.empty() && std::get<1>(badges.back()) == 1;
        },
        60));
    const auto folderBadges = badgesHeardFor(archive);
    // The search covers all the folder's badges, and the last of them is known to be 1, so a 2
    // found anywhere came before it.
    EXPECT_NE(std::find_if(folderBadges.begin(), folderBadges.end(), [](const Badge& badge) { return std::get<1>(badge) == 2; }),
              folderBadges.end())
        << "a syncing badge before the offline one";
    const auto reloads = sentTimes(kMessageReloadData, sentAtRequest);
    ASSERT_FALSE(reloads.empty());
    // The small tolerance covers rounding, since the clock is a sum of floating-point steps. A
    // request at 10.0 may bring its first reload at 10.5 but not at 10.4.
    EXPECT_GE(reloads.front(), asked + 0.5 - 1e-6);
    for (std::size_t i = 1; i < reloads.size(); ++i)
        EXPECT_GE(reloads[i] - reloads[i - 1], 0.5 - 1e-6);
    // Only badge messages are compared with each other; a reload may leave between two of them
    // without breaking the spacing.
    const auto badgeTimes = sentTimes(kMessageURLStatusUpdated, sentAtRequest);
    for (std::size_t i = 1; i < badgeTimes.size(); ++i)
        EXPECT_GE(badgeTimes[i] - badgeTimes[i - 1], 0.33 - 1e-6) << "one badge message per tick";

    // The command line keeps one placeholder offline: its content arrives.
    const auto single = mount() / "Acme Corp" / "Marketing" / "Reports 1" / "Drafts 2" / "single.txt";
    // This folder was not listed before, so the placeholder has to appear on the drive before its
    // path can be given to the command.
    ASSERT_TRUE(driveHolds([&] { return namesDownTo(mount(), single.parent_path()).contains("single.txt.quorvia"); }, 60));
    EXPECT_EQ(command({"keep-offline", single.string() + ".quorvia"}), 0) << contentOf(home.root() / "command-output.txt");
    // The command names the placeholder, but the content is read under the real name, which lacks
    // the .quorvia ending.
    EXPECT_TRUE(driveHolds([&] { return contentOf(single) == "one file offline"; }, 120));
}

// The command line tells a script whether the client did anything: a verb that changed nothing
// ends with 1 and one line on standard error, one that was done or queued with 0; nothing else
// is printed either way.
TEST_F(FinderChannelDriveTest, CommandLineVerbsSayWhetherTheClientDidAnything)
{
    ASSERT_TRUE(signInThroughThePopover()) << "signed in and mounted";
    const auto archive = mount() / "Acme Corp" / "Marketing" / "Reports 1" / "Archive 1";
    const auto placeholder = archive / "kept notes.txt.quorvia";
    ASSERT_TRUE(driveHolds([&] { return namesDownTo(mount(), archive).contains(placeholder.filename().string()); }, 120));
    // No file is created there; the expected message speaks of the place outside the drive, not of
    // a missing file.
    const std::string outside = (home.root() / "elsewhere.txt").string();

    struct Case {
        std::vector<std::string> words;
        int status;
        std::string error;  // the whole of standard error
    };
    // The rows share one client and run in order. The refused ones come first, while the document
    // is still a placeholder, and its link is shared before it is asked to be kept offline. An
    // identifier is a workspace and an item joined by a dot: acme.nosuch fails at the item,
    // nobody.f3 already at the workspace.
    const Case cases[] = {
        {{"share-link", outside}, 1, "quorvia: " + outside + " is not an item of the drive at " + mount().string() + "\n"},
        {{"keep-offline", (archive / "missing.txt").string()}, 1,
         "quorvia: no item of the drive at " + (archive / "missing.txt").string() + "\n"},
        {{"resolve-conflict", "commit", placeholder.string()}, 1,
         "quorvia: " + placeholder.string() + " has no conflict to resolve\n"},
        {{"sync-container", "acme.nosuch"}, 1, "quorvia: no collection or folder nosuch in workspace acme\n"},
        {{"sync-container", "nobody.f3"}, 1, "quorvia: no workspace nobody is signed in\n"},
        {{"sync-document", "acme.nosuch"}, 1, "quorvia: no document nosuch in workspace acme\n"},
        {{"share-link", (mount() / "Acme Corp").string()}, 1,
         "quorvia: " + (mount() / "Acme Corp").string() +
             " is a workspace: links are shared of a collection, folder or document in it\n"},
        {{"sync-document", archive.string()}, 1, "quorvia: " + archive.string() + " is not a document\n"},
        {{"sync-container", placeholder.string()}, 1, "quorvia: " + placeholder.string() + " is not a collection or folder\n"},
        {{"share-link", placeholder.string()}, 0, ""},
        {{"keep-offline", placeholder.string()}, 0, ""},
        {{"sync-container", archive.string()}, 0, ""},
        {{"sync-container", "acme.f3"}, 0, ""},
        {{"cloud-view-on"}, 0, ""},
        // A workspace folder, as the Sync tab ticks a workspace.
        {{"sync-container", (mount() / "Acme Corp").string()}, 0, ""},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(::testing::PrintToString(row.words));
        auto outcome = commandOutcome(row.words);
        // An empty status, from a command that did not start or end, also fails here.
        EXPECT_EQ(outcome.status, row.status);
        EXPECT_EQ(outcome.errors, row.error);
        EXPECT_EQ(outcome.output, "");
    }
    // Status 0 may mean only queued, so the effects of the accepted rows are awaited here rather
    // than after each command.
    EXPECT_TRUE(driveHolds([&] { return contentOf(archive / "kept notes.txt") == "kept on request"; }, 120));
    EXPECT_TRUE(serveUntil([] {
        auto manager = TenantManager::forTenant("acme");
        auto tenant = manager ? manager->tenant() : nullptr;
        // Without a manager or a tenant the condition just does not hold yet, and the wait goes
        // on.
        return tenant && tenant->syncStatus() == TenantSyncStatusSynced;
    }, kEventDeadlineSeconds)) << "the workspace is not kept offline";
    // A document is named by its path as well as by its identifiers.
    const auto byPath = commandOutcome({"sync-document", (archive / "kept notes.txt").string()});
    // The path is that of the downloaded file, whose content was confirmed above, so the
    // placeholder's name is no longer used.
    EXPECT_EQ(byPath.status, 0) << byPath.errors;
}

class FinderChannelDriveWithoutCloudViewTest : public FinderChannelDriveTest {
protected:
    // The base SetUp writes this value into the preferences before it creates the services, so the
    // client starts with the cloud view off.
    bool cloudView() const override { return false; }
};

// With the cloud view off: a container named without "." changes nothing, and the command line
// switches the cloud view on for the extension, the drive and an open General tab.
TEST_F(FinderChannelDriveWithoutCloudViewTest, ScriptingCommandsReachTheDriveAndTheOpenPreferences)
{
    ASSERT_TRUE(signInThroughThePopover()) << "signed in and mounted";
    const auto archive = mount() / "Acme Corp" / "Marketing" / "Reports 1" / "Archive 1";
    const auto placeholder = archive / "kept notes.txt.quorvia";
    // Only the top level is looked at, which shows that the drive is up; the second of serving
    // after it lets the work of signing in settle.
    ASSERT_TRUE(driveHolds([&] { return namesIn(mount()).contains("Acme Corp"); }, 120));
    serveUntil([] { return false; }, 1);

    // Remembers the last journal entry, so requests made while signing in are not held against the
    // command.
    const auto journalStart = server.control("GET", "journal")["last"].get<std::uint64_t>();
    // The bare f3 lacks the workspace part of acme.f3. The call still gets a normal reply with 0,
    // so the proof that nothing happened lies in the server's journal.
    auto reply = call(ScriptingBus::kObjectPath, ScriptingBus::kInterface, "SyncContainer", {QString("f3")});
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    EXPECT_EQ(reply.arguments().front().toInt(), 0);
    // Gives a request that should not be made two seconds to reach the server before the journal
    // is read.
    serveUntil([] { return false; }, 2);
    for (const auto& entry : server.journal(journalStart))
        EXPECT_EQ(entry.value("path", "").find("f3"), std::string::npos) << entry.dump();
    // Starts with a dummy name, so an empty set afterwards can only come from a listing that
    // really ran.
    std::set<std::string> listed = {"not looked at"};
    // The comma makes the check hold whatever was found, so the listing result is judged below and
    // not polled for.
    ASSERT_TRUE(driveHolds([&] { return (listed = namesDownTo(mount(), archive)), true; }));
    EXPECT_TRUE(listed.empty()) << ::testing::PrintToString(listed);

    PopoverEnvironment environment;
    environment.registry = registry.get();
    // The window is opened before the command, so the box has to follow the change while it is
    // showing and cannot just read the new value on opening.
    auto* window = PreferencesWindowController::showPreferences(environment);
    ASSERT_TRUE(window);
    QCheckBox* box = window->contentViewController()->generalTab()->enableCloudViewCheckbox();
    ASSERT_FALSE(box->isChecked());

    EXPECT_EQ(command({"cloud-view-on"}), 0) << contentOf(home.root() / "command-output.txt");
    EXPECT_TRUE(serveUntil(
        [&] {
            // Looks through everything heard so far, and only a status of true counts, since an
            // earlier message may have reported the cloud view as off.
            for (const auto& message : extension.received)
                if (message.member() == kMessageCloudViewStatusUpdated && userInfoOf(message).value("status").toBool())
                    return true;
            return false;
        }, kEventDeadlineSeconds));
    // The same walk that found nothing before must now show the placeholder, in the same mount and
    // without a restart.
    EXPECT_TRUE(driveHolds([&] { return (listed = namesDownTo(mount(), archive)).contains(placeholder.filename().string()); }, 120))
        << ::testing::PrintToString(listed);
    EXPECT_TRUE(serveUntil([&] { return box->isChecked(); }, kEventDeadlineSeconds));
}

}  // namespace
}  // namespace quorvia::test

#include "FinderChannelDriveTest.moc"
