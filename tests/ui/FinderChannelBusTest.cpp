/*
 * Drives FinderChannelBus from both ends inside one process: the app connection carries the
 * channel object, the peer connection calls it and hears its signals. Posted messages travel over
 * a private bus into a recording slot, and calls travel the other way into listeners, while the
 * test pumps the main loop that serves both ends. Each test calls connect() before it touches the
 * channel, since that starts the bus and creates the object. Where the identity of a user or a
 * process matters, child processes take the place of the peer.
 */
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Finder/FinderSyncExtension.h"
#include "UI/FinderChannelBus.h"
#include "support/ChildProcess.h"
#include "support/PrivateBus.h"
#include "ui/PopoverFixture.h"

#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>

#include <csignal>
#include <filesystem>

namespace quorvia::test {
namespace {

// Owns org.freedesktop.FileManager1 and records the folders it is asked to show.
class FolderPeer : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    // The adaptor exports nothing by itself: its parent is the object registered on the bus, and
    // Qt publishes the parent's adaptors under the interface named above.
    explicit FolderPeer(QObject* parent) : QDBusAbstractAdaptor(parent) {}
    QStringList shownFolders;

public slots:
    // Accepted without a trace, so a caller using this method instead of ShowFolders leaves
    // shownFolders empty.
    void ShowItems(const QStringList&, const QString&) {}
    void ShowFolders(const QStringList& uris, const QString&) { shownFolders += uris; }
};

// Records every signal of the channel's interface.
class SignalRecorder : public QObject {
    Q_OBJECT
public:
    std::vector<QDBusMessage> received;
public slots:
    // Keeps the whole message rather than decoded values, so a test can check member and signature
    // as well as content.
    void take(const QDBusMessage& message) { received.push_back(message); }
};

// The channel's object on a bus of the test, with a peer connection standing in for the
// extension.
class FinderChannelBusTest : public PopoverFixture {
protected:
    void SetUp() override
    {
        PopoverFixture::SetUp();
        uiApplication();
    }
    // The channel goes before the connection it works on. Both names must be dropped too:
    // connectToBus returns an existing connection of the same name, so the next test would
    // otherwise be handed one to this test's bus instead of its own.
    void TearDown() override
    {
        channelBus.reset();
        QDBusConnection::disconnectFromBus("finder-app");
        QDBusConnection::disconnectFromBus("finder-peer");
        PopoverFixture::TearDown();
    }
    // Called by the test rather than by SetUp because the admission choice has to be known when
    // the bus starts. The two tests that run a process as another user pass true.
    void connect(bool admitEveryUser = false)
    {
        ASSERT_TRUE(bus.start(admitEveryUser)) << "dbus-daemon";
        app = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "finder-app");
        peer = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "finder-peer");
        ASSERT_TRUE(app.isConnected() && peer.isConnected());
        channelBus = std::make_unique<FinderChannelBus>(app);
        ASSERT_TRUE(channelBus->registerObject());
    }
    // Addresses the app connection by its unique name, so no well-known name has to be registered.
    // The call is asynchronous because this same thread must serve the app side; a blocking wait
    // would hold up its own answer. If no answer came in time the result is an invalid message,
    // which fails a check for ReplyMessage.
    QDBusMessage call(const QString& member, const QVariantList& arguments)
    {
        auto message = QDBusMessage::createMethodCall(app.baseService(), FinderChannelBus::kObjectPath,
                                                      FinderChannelBus::kInterface, member);
        message.setArguments(arguments);
        auto pending = peer.asyncCall(message);
        pumpUntil(mainLoop.loop(), [&] { return pending.isFinished(); });
        return pending.reply();
    }

    PrivateBus bus;
    // QDBusConnection has no default constructor; an empty name gives an unconnected placeholder
    // until connect() assigns the real one.
    QDBusConnection app{QString()};
    QDBusConnection peer{QString()};
    std::unique_ptr<FinderChannelBus> channelBus;
};

// The user info's one value under the key, as the peer reads it.
QVariant valueOf(const QDBusMessage& message, const QString& key)
{
    // Qt hands a dictionary argument over as an undecoded QDBusArgument, so it is streamed into a
    // map here. Nested containers stay undecoded inside that map and need the same treatment by
    // the caller; a missing key gives an invalid QVariant.
    const auto argument = message.arguments().front().value<QDBusArgument>();
    QVariantMap map;
    argument >> map;
    return map.value(key);
}

TEST_F(FinderChannelBusTest, EachMessageIsASignalWithOneDictionary)
{
    connect();
    SignalRecorder recorder;
    const char* names[] = {kMessageMountPathDefined, kMessageCloudViewStatusUpdated, kMessageURLStatusUpdated,
                           kMessageReloadData, kMessageInvalidateContainer};
    // The empty service name accepts any sender. Subscribing comes before the first post because a
    // bus does not keep signals for later listeners.
    for (const char* name : names)
        ASSERT_TRUE(peer.connect(QString(), FinderChannelBus::kObjectPath, FinderChannelBus::kInterface, name, &recorder,
                                 SLOT(take(QDBusMessage))));
    pump(mainLoop.loop());

    // The second user has empty strings on purpose: they must arrive as present, empty values
    // beside the filled ones.
    channelBus->post(kMessageMountPathDefined,
                     {{"path", "/home/ann/Quorvia"},
                      {"users", ValueList{ValueMap{{"tenantName", "Acme"}, {"userRole", "admin"}, {"userID", "u1"}},
                                          ValueMap{{"tenantName", ""}, {"userRole", ""}, {"userID", "u2"}}}}});
    channelBus->post(kMessageCloudViewStatusUpdated, {{"status", true}});
    // The integers go in as 64-bit values but are expected on the wire as 32-bit ones, in a fixed
    // structure of three integers and a string. The -1 shows that the sign survives.
    channelBus->post(kMessageURLStatusUpdated,
                     {{"paths", ValueMap{{"/home/ann/Quorvia/Acme", ValueList{std::int64_t{1}, std::int64_t{2}, std::int64_t{-1}, std::string()}},
                                         {"/home/ann/Quorvia/Acme/a.txt", ValueList{std::int64_t{4}, std::int64_t{1}, std::int64_t{1}, std::string("u1")}}}}});
    // Even without any user info the signal must carry one dictionary, an empty one, so the
    // signature check below holds for it too.
    channelBus->post(kMessageReloadData, {});
    channelBus->post(kMessageInvalidateContainer, {{"paths", ValueList{std::string("/home/ann/Quorvia/Acme")}}});
    ASSERT_TRUE(pumpUntil(mainLoop.loop(), [&] { return recorder.received.size() == 5; }));

    // The messages were posted in the order of names and come from one sender, so the index pairs
    // each signal with its name.
    for (std::size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(recorder.received[i].member().toStdString(), names[i]);
        EXPECT_EQ(recorder.received[i].signature(), "a{sv}");
    }

    // The signature is read before streaming, because extraction moves the argument's read
    // position. An array of dictionaries is expected, not an array of variants.
    const auto users = valueOf(recorder.received[0], "users").value<QDBusArgument>();
    EXPECT_EQ(users.currentSignature(), "aa{sv}");
    QList<QVariantMap> userMaps;
    users >> userMaps;
    ASSERT_EQ(userMaps.size(), 2);
    EXPECT_EQ(userMaps[0].value("tenantName").toString(), "Acme");
    EXPECT_EQ(userMaps[1].value("tenantName").toString(), "");
    EXPECT_EQ(valueOf(recorder.received[0], "path").toString(), "/home/ann/Quorvia");

    EXPECT_EQ(valueOf(recorder.received[1], "status").typeId(), QMetaType::Bool);
    EXPECT_TRUE(valueOf(recorder.received[1], "status").toBool());

    const auto badges = valueOf(recorder.received[2], "paths").value<QDBusArgument>();
    EXPECT_EQ(badges.currentSignature(), "a{s(iiis)}");
    std::map<QString, std::tuple<int, int, int, QString>> read;
    // Qt has no ready conversion for this map of structures, so it is walked by hand. The begin
    // and end calls must nest exactly as the signature does: map, entry, key, then structure with
    // its fields in wire order.
    badges.beginMap();
    while (!badges.atEnd()) {
        QString path;
        int type, badge, desired;
        QString owner;
        badges.beginMapEntry();
        badges >> path;
        badges.beginStructure();
        badges >> type >> badge >> desired >> owner;
        badges.endStructure();
        badges.endMapEntry();
        read[path] = {type, badge, desired, owner};
    }
    badges.endMap();
    // Counted before the look-ups below, since operator[] would add an entry for a path that is
    // missing.
    EXPECT_EQ(read.size(), 2u);
    EXPECT_EQ(read["/home/ann/Quorvia/Acme"], std::make_tuple(1, 2, -1, QString()));
    EXPECT_EQ(read["/home/ann/Quorvia/Acme/a.txt"], std::make_tuple(4, 1, 1, QString("u1")));

    const auto reload = recorder.received[3].arguments().front().value<QDBusArgument>();
    QVariantMap empty;
    reload >> empty;
    EXPECT_TRUE(empty.isEmpty());

    // An array of plain strings is the one container here that Qt decodes by itself, so
    // toStringList works without streaming.
    EXPECT_EQ(valueOf(recorder.received[4], "paths").toStringList(), QStringList{"/home/ann/Quorvia/Acme"});
}

// Each of the seven names reaches its receiver with the text as sent; any other name is an
// unknown method.
TEST_F(FinderChannelBusTest, CallsReachTheirReceiverAndUnknownNamesAreRefused)
{
    connect();
    std::vector<std::pair<std::string, std::optional<std::string>>> heard;
    const char* names[] = {kMessageRequestMountPath, kMessageRequestCloudViewStatus, kMessageRequestStatusForURL,
                           kMessageSyncNode, kMessageUnsyncNode, kMessageResolveConflict, kMessageLink};
    for (const char* name : names)
        channelBus->listen(name, [&](const std::string& message, const std::optional<std::string>& text) {
            heard.emplace_back(message, text);
        });
    for (const char* name : names) {
        // Escaped quotes, a space and a non-ASCII letter would show any re-encoding; the
        // comparison below expects the JSON text unchanged. Each reply is awaited before the next
        // call, which keeps heard in the order of names.
        auto reply = call(name, {QString("{\"path\": \"/a \\\"b\\\" é\"}")});
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << name << " " << reply.errorMessage().toStdString();
    }
    ASSERT_EQ(heard.size(), 7u);
    for (std::size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(heard[i].first, names[i]);
        EXPECT_EQ(heard[i].second, std::optional<std::string>("{\"path\": \"/a \\\"b\\\" é\"}"));
    }

    // The argument has the same shape as in an accepted call, so only the name can cause the
    // error. The count staying at 7 shows that no receiver was tried.
    auto reply = call("kMessageBogus", {QString("{}")});
    EXPECT_EQ(reply.type(), QDBusMessage::ErrorMessage);
    EXPECT_EQ(reply.errorName(), "org.freedesktop.DBus.Error.UnknownMethod");
    EXPECT_EQ(heard.size(), 7u);
}

// A listener may have come, one that heard no badge sent before it, when the extension's name
// gets an owner and when a caller not heard before sends a message.
TEST_F(FinderChannelBusTest, AListenerComesWithAnOwnerOfTheExtensionsNameOrANewCaller)
{
    connect();
    int joins = 0;
    channelBus->watchListeners([&] { ++joins; });
    channelBus->listen(kMessageRequestMountPath, [](const std::string&, const std::optional<std::string>&) {});
    // Two calls from one connection count as a single arrival, so joins is 1 afterwards.
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(call(kMessageRequestMountPath, {QString("{}")}).type(), QDBusMessage::ReplyMessage);
    EXPECT_EQ(joins, 1) << "once per caller";

    const QString extensionName = QString::fromUtf8(kAppID) + ".FinderSyncExt";
    // The peer is already known as a caller, yet owning the name counts again: joins reaches 2 in
    // the first round and 3 in the second. Letting the name go in between makes the second
    // registration a new ownership.
    for (int owners = 1; owners <= 2; ++owners) {
        ASSERT_TRUE(peer.registerService(extensionName));
        EXPECT_TRUE(pumpUntil(mainLoop.loop(), [&] { return joins == 1 + owners; }, 30)) << owners;
        ASSERT_TRUE(peer.unregisterService(extensionName));
    }
    // The condition never holds, so this pumps for its full time and gives a wrong fourth count
    // from the last unregistering a chance to appear.
    pumpUntil(mainLoop.loop(), [] { return false; }, 0.3);
    EXPECT_EQ(joins, 3) << "a name let go is no listener";
}

// A caller running as another user is refused before any receiver hears it.
TEST_F(FinderChannelBusTest, CallersOfAnotherUserAreDenied)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "switching users needs root";
    // The bus itself admits the other user, so the refusal under test has to come from the channel
    // object.
    connect(true);
    bool heard = false;
    channelBus->listen(kMessageRequestMountPath, [&](const std::string&, const std::optional<std::string>&) { heard = true; });
    // The process id keeps test runs at the same time from sharing the file.
    const auto errors = std::filesystem::path(::testing::TempDir()) / ("finder-denied-" + std::to_string(::getpid()));
    std::filesystem::remove(errors);
    ChildProcess::Options options;
    options.arguments = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "dbus-send",
                         "--bus=" + bus.address(), "--print-reply", "--dest=" + app.baseService().toStdString(),
                         FinderChannelBus::kObjectPath,
                         std::string(FinderChannelBus::kInterface) + "." + kMessageRequestMountPath, "string:{}"};
    options.errors = errors;
    ChildProcess child(options);
    ASSERT_TRUE(child.started());
    std::optional<int> status;
    // waitForExit(0) only polls. The loop has to keep running meanwhile, because this process
    // answers the child's call.
    ASSERT_TRUE(pumpUntil(mainLoop.loop(), [&] { return (status = child.waitForExit(0)).has_value(); }, 30));
    EXPECT_NE(*status, 0);
    // A non-zero status alone could also mean that setpriv or dbus-send failed; the error name
    // proves that the call arrived and was refused.
    EXPECT_NE(readTextFile(errors).find("org.freedesktop.DBus.Error.AccessDenied"), std::string::npos) << readTextFile(errors);
    EXPECT_FALSE(heard);
    std::filesystem::remove(errors);
}

// A folder opens through the file manager's bus interface as one file URI: quotes, spaces and
// non-ASCII letters are data, never code.
TEST_F(FinderChannelBusTest, OpenFolderSendsTheExactUriToTheFileManager)
{
    connect();
    // Owns the adaptor created below, so that one needs no delete.
    QObject peerObject;
    auto* fileManager = new FolderPeer(&peerObject);
    // The object is exported before the name is taken, so whoever finds the name also finds the
    // object.
    ASSERT_TRUE(peer.registerObject("/org/freedesktop/FileManager1", &peerObject));
    ASSERT_TRUE(peer.registerService("org.freedesktop.FileManager1"));

    channelBus->openFolder("/home/ann/Quorvia/Acme \"Q\" Ünïcode'; rm -rf ~");
    ASSERT_TRUE(pumpUntil(mainLoop.loop(), [&] { return !fileManager->shownFolders.isEmpty(); }));
    // One entry shows that the path was not split. A space becomes %20, a double quote %22, and Ü
    // its two UTF-8 bytes %C3%9C, while the apostrophe, semicolon and tilde stay as they are.
    EXPECT_EQ(fileManager->shownFolders,
              QStringList{"file:///home/ann/Quorvia/Acme%20%22Q%22%20%C3%9Cn%C3%AFcode';%20rm%20-rf%20~"});
}

// The extension is whoever owns its bus name as this user: ending it ends that process, never a
// process behind another name nor another user's owner of the name.
TEST_F(FinderChannelBusTest, TerminateEndsTheOwnerOfTheExtensionsNameAndNothingElse)
{
    connect(true);
    const std::string extensionName = std::string(kAppID) + ".FinderSyncExt";
    // A copy another user may run wherever the build folder lies.
    const auto program = std::filesystem::path(::testing::TempDir()) / ("bus-name-holder-" + std::to_string(::getpid()));
    std::filesystem::copy_file(QUORVIA_BUS_NAME_HOLDER, program, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(program, std::filesystem::perms(0755));
    // Starts a process that takes the name on the test bus. For another user the setpriv words
    // come first and the program with its arguments is appended to them.
    auto holder = [&](const std::string& name, bool otherUser) {
        ChildProcess::Options options;
        if (otherUser)
            options.arguments = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        options.arguments.insert(options.arguments.end(), {program.string(), bus.address(), name});
        return std::make_unique<ChildProcess>(options);
    };
    // A started child takes its name a little later, so started() alone is not enough; the bus is
    // asked until it knows an owner.
    auto owned = [&](const std::string& name) {
        return pumpUntil(mainLoop.loop(), [&] { return app.interface()->isServiceRegistered(QString::fromStdString(name)).value(); }, 30);
    };
    auto terminate = [&] { FinderSyncExtension::terminate([&] { return channelBus->extensionProcesses(); }); };

    if (::getuid() == 0) {
        auto foreign = holder(extensionName, true);
        ASSERT_TRUE(foreign->started() && owned(extensionName));
        EXPECT_TRUE(channelBus->extensionProcesses().empty());
        terminate();
        // No status after half a second means that the process is still running.
        EXPECT_FALSE(foreign->waitForExit(0.5).has_value()) << "another user's owner is left alone";
        foreign.reset();
        // The name must be free again before the next holder asks for it, or that one would not
        // become its owner.
        ASSERT_TRUE(pumpUntil(mainLoop.loop(), [&] {
            return !app.interface()->isServiceRegistered(QString::fromStdString(extensionName)).value();
        }, 30));
    }

    auto extension = holder(extensionName, false);
    auto bystander = holder(std::string(kAppID) + ".Bystander", false);
    ASSERT_TRUE(extension->started() && bystander->started());
    ASSERT_TRUE(owned(extensionName) && owned(std::string(kAppID) + ".Bystander"));
    // Exactly one process, matched by its id, so the bystander on the same bus is not in the list.
    EXPECT_EQ(channelBus->extensionProcesses(), std::vector<pid_t>{extension->pid()});
    terminate();
    // Death by a signal is reported as 128 plus its number: SIGKILL is 9, so 137.
    EXPECT_EQ(extension->waitForExit(10), std::optional<int>(128 + SIGKILL));
    EXPECT_TRUE(bystander->running());
    std::filesystem::remove(program);
}

}  // namespace
}  // namespace quorvia::test

#include "FinderChannelBusTest.moc"
