#include "CoreLib/App/ScriptedServices.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Context.h"
#include "Platform/Reachability.h"
#include "UI/PopoverManager.h"
#include "UI/QtStatusItem.h"
#include "UI/StatusItem.h"
#include "support/ChildProcess.h"
#include "support/LogScan.h"
#include "support/PrivateBus.h"
#include "support/RefServerFixture.h"
#include "support/SignedInClient.h"
#include "support/Wait.h"
#include "ui/PopoverFixture.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QMenu>
#include <QTest>
#include <QFile>
#include <QPainter>
#include <QSystemTrayIcon>

#include <algorithm>
#include <cstdlib>

namespace quorvia::test {
namespace {

// The desktop's status-area watcher, a process of its own on the test's bus (the test program
// StatusWatcher.cpp), and the connection on which the test steers it and reads what it recorded.
class StatusWatcher {
public:
    StatusWatcher(const std::string& busAddress, const std::filesystem::path& folder) : output_(folder / "watcher-output.txt")
    {
        ChildProcess::Options options;
        options.arguments = {QUORVIA_STATUS_WATCHER, busAddress};
        options.output = output_;
        process_ = std::make_unique<ChildProcess>(options);
        connection_ = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QString::fromStdString(busAddress), "watcher-control"));
    }
    ~StatusWatcher()
    {
        connection_.reset();
        QDBusConnection::disconnectFromBus("watcher-control");
    }
    // Whether it answers on the bus; its output otherwise.
    ::testing::AssertionResult ready()
    {
        if (waitUntil([&] { return call("Items").type() == QDBusMessage::ReplyMessage; }, kEventDeadlineSeconds, 0.05))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the watcher did not start: " << readTextFile(output_);
    }

    QStringList registeredStatusNotifierItems() { return answer("Items").toStringList(); }
    int refused() { return answer("Refused").toInt(); }
    // Its host quits and stays away: it says so, and refuses items until a host comes.
    void hostLeaves() { call("HostLeaves"); }
    // The host is there: items are taken, and the watcher says so on the bus.
    void hostArrives() { call("HostArrives"); }
    // Goes and comes back before its host: forgets every item and refuses new ones until then.
    bool restart() { return answer("Restart").toBool(); }

private:
    QDBusMessage call(const char* method)
    {
        return connection_->call(
            QDBusMessage::createMethodCall("org.kde.StatusNotifierWatcher", "/Control", "org.quorvia.test.StatusWatcher", method));
    }
    QVariant answer(const char* method)
    {
        const QDBusMessage reply = call(method);
        return reply.arguments().isEmpty() ? QVariant() : reply.arguments().front();
    }

    std::filesystem::path output_;
    std::unique_ptr<ChildProcess> process_;
    std::unique_ptr<QDBusConnection> connection_;
};

// Whether the image, laid over a panel of the colour, shows: some pixel differs clearly in
// lightness from the panel.
bool readsOn(const QImage& image, const QColor& panel)
{
    QImage shown(image.size(), QImage::Format_ARGB32);
    shown.fill(panel);
    {
        QPainter painter(&shown);
        painter.drawImage(0, 0, image);
    }
    int most = 0;
    for (int y = 0; y < shown.height(); ++y)
        for (int x = 0; x < shown.width(); ++x)
            most = std::max(most, std::abs(qGray(shown.pixel(x, y)) - qGray(panel.rgb())));
    return most >= 80;
}

// An X server of the test's own.
class VirtualDisplay {
public:
    explicit VirtualDisplay(const std::filesystem::path& folder) : output_(folder / "xvfb-display")
    {
        ChildProcess::Options options;
        options.arguments = {"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x800x24"};
        options.output = output_;
        options.errors = folder / "xvfb-errors";
        server_ = std::make_unique<ChildProcess>(options);
    }
    std::string display()
    {
        waitUntil([&] { return readTextFile(output_).find('\n') != std::string::npos; }, 20, 0.01);
        std::string number = readTextFile(output_);
        number = number.substr(0, number.find('\n'));
        return number.empty() ? std::string() : ":" + number;
    }

private:
    std::filesystem::path output_;
    std::unique_ptr<ChildProcess> server_;
};

class TrayTest : public PopoverFixture {
protected:
    void SetUp() override
    {
        if (QCoreApplication::instance())
            GTEST_SKIP() << "needs a process of its own (the application's platform is chosen once)";
        ASSERT_TRUE(bus.start());
        folder = std::filesystem::path(::testing::TempDir()) / ("tray-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        display = std::make_unique<VirtualDisplay>(folder);
        const std::string name = display->display();
        ASSERT_FALSE(name.empty()) << "Xvfb did not start";
        ::setenv("DISPLAY", name.c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);

        uiApplication();
        watcher = std::make_unique<StatusWatcher>(bus.address(), folder);
        ASSERT_TRUE(watcher->ready());
        PopoverFixture::SetUp();
    }

    void TearDown() override
    {
        if (!QCoreApplication::instance())
            return;
        PopoverFixture::TearDown();
        watcher.reset();
    }

    // One property of the item, as a host reads it; empty when the item did not answer.
    QVariant itemProperty(const QString& service, const char* name)
    {
        auto call = QDBusMessage::createMethodCall(service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get");
        call << QString("org.kde.StatusNotifierItem") << QString(name);
        QDBusPendingCallWatcher pending(QDBusConnection::sessionBus().asyncCall(call));
        if (!pumpUntil(mainLoop.loop(), [&] { return pending.isFinished(); }))
            return {};
        const QDBusMessage reply = pending.reply();
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return {};
        return reply.arguments().front().value<QDBusVariant>().variant();
    }

    // The item's current image: the largest pixmap it publishes (ARGB, network byte order).
    QImage icon(const QString& service)
    {
        QImage largest;
        const auto argument = itemProperty(service, "IconPixmap").value<QDBusArgument>();
        if (argument.currentType() != QDBusArgument::ArrayType)
            return largest;
        argument.beginArray();
        while (!argument.atEnd()) {
            int width = 0, height = 0;
            QByteArray bytes;
            argument.beginStructure();
            argument >> width >> height >> bytes;
            argument.endStructure();
            if (width <= largest.width() || bytes.size() < qsizetype(width) * height * 4)
                continue;
            QImage image(width, height, QImage::Format_ARGB32);
            const auto* data = reinterpret_cast<const uchar*>(bytes.constData());
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x) {
                    const uchar* at = data + (qsizetype(y) * width + x) * 4;
                    image.setPixel(x, y, qRgba(at[1], at[2], at[3], at[0]));
                }
            largest = image;
        }
        argument.endArray();
        return largest;
    }

    // The service name the item registered with, once it has.
    QString registeredItem()
    {
        if (!pumpUntil(mainLoop.loop(), [&] { return !watcher->registeredStatusNotifierItems().isEmpty(); }, 30))
            return {};
        return watcher->registeredStatusNotifierItems().front();
    }

    void activate(const QString& service)
    {
        auto call = QDBusMessage::createMethodCall(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate");
        call << 0 << 0;
        QDBusConnection::sessionBus().asyncCall(call);
    }

    PrivateBus bus;
    std::filesystem::path folder;
    std::unique_ptr<VirtualDisplay> display;
    std::unique_ptr<StatusWatcher> watcher;
};

TEST_F(TrayTest, TheItemRegistersShowsEachStateAndActivationTogglesThePopover)
{
    ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable()) << "Qt found no tray";
    auto item = StatusItem::systemTray();
    ASSERT_TRUE(item);
    setSignedIn(true);
    auto manager = std::make_shared<PopoverManager>(environment(), std::move(item));
    manager->setup(PopoverContent::Mounting);
    const QString service = registeredItem();
    ASSERT_FALSE(service.isEmpty()) << "the item did not register";

    // Dark and light panels, whatever the desktop's palette says.
    const QColor panels[] = {Qt::black, QColor(0x30, 0x30, 0x30), QColor(0xd6, 0xd6, 0xd6), Qt::white};
    auto expectReadable = [&](const QImage& image, const char* state) {
        for (const QColor& panel : panels)
            EXPECT_TRUE(readsOn(image, panel)) << state << " on " << panel.name().toStdString();
    };
    QImage idle;
    ASSERT_TRUE(pumpUntil(mainLoop.loop(), [&] { return !(idle = icon(service)).isNull(); }));
    expectReadable(idle, "idle");
    manager->showSyncingState();
    QImage busy;
    EXPECT_TRUE(pumpUntil(mainLoop.loop(), [&] { return (busy = icon(service)) != idle && !busy.isNull(); }))
        << "busy";
    expectReadable(busy, "busy");
    reachability->setReachable(false);
    post(kNetworkReachabilityChangedNotification);
    QImage offline;
    EXPECT_TRUE(pumpUntil(mainLoop.loop(), [&] {
        offline = icon(service);
        return offline != idle && offline != busy && !offline.isNull();
    })) << "offline";
    expectReadable(offline, "offline");

    activate(service);
    EXPECT_TRUE(pumpUntil(mainLoop.loop(), [&] { return manager->isShown(); })) << "Activate opens the popover";
    activate(service);
    EXPECT_TRUE(pumpUntil(mainLoop.loop(), [&] { return !manager->isShown(); })) << "a second Activate closes it";
}

// A status area's host that restarts forgets its items; the one item is there again each time,
// under the name it had: never withdrawn and shown anew, which a host could take for a second
// item beside the first.
TEST_F(TrayTest, TheItemRegistersAgainWheneverTheWatcherComesBack)
{
    ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable()) << "Qt found no tray";
    auto item = StatusItem::systemTray();
    ASSERT_TRUE(item);
    setSignedIn(true);
    auto manager = std::make_shared<PopoverManager>(environment(), std::move(item));
    manager->setup(PopoverContent::Mounting);
    const QString first = registeredItem();
    ASSERT_FALSE(first.isEmpty()) << "the item did not register";

    for (int restart = 1; restart <= 3; ++restart) {
        SCOPED_TRACE(restart);
        // The watcher goes, comes back before its host and refuses the item meanwhile.
        ASSERT_TRUE(watcher->restart());
        ASSERT_TRUE(pumpUntil(mainLoop.loop(), [&] { return watcher->refused() > 0; }, 30))
            << "the item tried when the watcher's name came back";
        watcher->hostArrives();
        // The item may register more than once as the watcher and its host come: the latest
        // registration is the one that stays and answers.
        EXPECT_TRUE(pumpUntil(
            mainLoop.loop(),
            [&] {
                const auto items = watcher->registeredStatusNotifierItems();
                return !items.isEmpty() && !icon(items.back()).isNull();
            },
            30))
            << "the item registered again and answers";
        for (const QString& registered : watcher->registeredStatusNotifierItems())
            EXPECT_EQ(registered, first) << "a second item";
        EXPECT_TRUE(QDBusConnection::sessionBus().interface()->isServiceRegistered(first).value()) << "the item was withdrawn";
        EXPECT_TRUE(pumpUntil(mainLoop.loop(), [&] { return manager->hasTray(); }, 30)) << "the item is the way in again";
    }
}

// A status area's host that quits and stays away leaves the item unseen: the content shows in a
// window of its own, and gives way to the item once a host shows it again.
TEST_F(TrayTest, WhileNoHostShowsTheItemTheContentIsAWindowOfItsOwn)
{
    ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable()) << "Qt found no tray";
    auto item = StatusItem::systemTray();
    ASSERT_TRUE(item);
    setSignedIn(true);
    auto manager = std::make_shared<PopoverManager>(environment(), std::move(item));
    manager->setup(PopoverContent::Mounting);
    const QString first = registeredItem();
    ASSERT_FALSE(first.isEmpty()) << "the item did not register";
    EXPECT_FALSE(manager->isShown());

    watcher->hostLeaves();
    ASSERT_TRUE(pumpUntil(mainLoop.loop(), [&] { return manager->isShown(); }, 30)) << "no window stood in";
    EXPECT_FALSE(manager->hasTray());
    EXPECT_FALSE(manager->window()->windowFlags().testFlag(Qt::Tool)) << "a popover, not a window";
    manager->closePopover();
    EXPECT_TRUE(manager->isShown()) << "only the person closes the window";

    watcher->hostArrives();
    EXPECT_TRUE(pumpUntil(mainLoop.loop(), [&] { return manager->hasTray() && !manager->isShown(); }, 30))
        << "the window did not give way to the item";
    EXPECT_EQ(watcher->registeredStatusNotifierItems().back(), first);
    manager->openPopover();
    EXPECT_TRUE(manager->window()->windowFlags().testFlag(Qt::Tool)) << "the item opens its popover again";
}

// The tray against the reference service and the client's own reachability monitor: offline
// shows while the service is hung (its kernel still takes connections) or gone, and idle again
// once it answers.
class TrayClientTest : public TrayTest {};

TEST_F(TrayClientTest, TheItemShowsOfflineWhileTheServiceCannotBeReached)
{
    ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable()) << "Qt found no tray";
    RefServerFixture service;
    const int port = service.start();
    // Probes every 0.2 s while unreachable; 2 s for an answer, below the hung service's delay.
    auto monitor = std::make_shared<NetworkReachability>("127.0.0.1", std::to_string(port),
                                                         NetworkReachability::Timing{0.05, 0.2, 2});
    registry->context()->setReachability(monitor);
    auto item = StatusItem::systemTray();
    ASSERT_TRUE(item);
    setSignedIn(true);
    auto manager = std::make_shared<PopoverManager>(environment(), std::move(item));
    manager->setup(PopoverContent::Mounting);
    const QString itemService = registeredItem();
    ASSERT_FALSE(itemService.isEmpty()) << "the item did not register";
    ASSERT_TRUE(pumpUntil(mainLoop.loop(), [&] { return monitor->reachable(); }, 60));
    QImage idle;
    ASSERT_TRUE(pumpUntil(mainLoop.loop(), [&] { return !(idle = icon(itemService)).isNull(); }));

    auto showsOffline = [&] {
        return pumpUntil(
            mainLoop.loop(), [&] { return !monitor->reachable() && icon(itemService) != idle; }, 60);
    };
    auto showsIdleAgain = [&] {
        monitor->probeSoon();
        return pumpUntil(mainLoop.loop(), [&] { return monitor->reachable() && icon(itemService) == idle; }, 60);
    };

    // Hung: every request waits longer than the probe does.
    service.addFault({{"path", "*"}, {"delay-ms", 5000}, {"times", 0}});
    monitor->probeSoon();
    EXPECT_TRUE(showsOffline()) << "a hung service";
    service.clearFaults();
    EXPECT_TRUE(showsIdleAgain()) << "the service answers again";

    service.stop();
    monitor->probeSoon();
    EXPECT_TRUE(showsOffline()) << "a closed port";
    service.resume();
    EXPECT_TRUE(showsIdleAgain()) << "the service is back";
    registry->context()->setReachability(reachability);
}

// Status areas that show only an item's menu reach the client through it: the item publishes
// its menu, whose entries open the popover, the preferences and quit; Escape closes the popover.
TEST_F(TrayTest, TheItemsMenuOpensThePopoverAndThePreferencesAndEscapeCloses)
{
    ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable()) << "Qt found no tray";
    auto item = StatusItem::systemTray();
    ASSERT_TRUE(item);
    auto* tray = dynamic_cast<QtStatusItem*>(item.get());
    ASSERT_TRUE(tray);
    setSignedIn(true);
    auto manager = std::make_shared<PopoverManager>(environment(), std::move(item));
    manager->setup(PopoverContent::Mounting);
    const QString service = registeredItem();
    ASSERT_FALSE(service.isEmpty()) << "the item did not register";

    // The item names its menu on the bus for the status area to show.
    const auto menuPath = itemProperty(service, "Menu").value<QDBusObjectPath>();
    EXPECT_FALSE(menuPath.path().isEmpty());
    EXPECT_NE(menuPath.path(), "/NO_DBUSMENU");

    ASSERT_TRUE(tray->menu());
    const auto actions = tray->menu()->actions();
    ASSERT_EQ(actions.size(), 3);
    EXPECT_EQ(actions[0]->text(), "Open Quorvia");
    EXPECT_EQ(actions[1]->text(), "Preferences…");
    EXPECT_EQ(actions[2]->text(), "Quit");
    actions[0]->trigger();
    EXPECT_TRUE(pumpUntil(mainLoop.loop(), [&] { return manager->isShown(); })) << "Open shows the popover";
    QTest::keyClick(manager->window(), Qt::Key_Escape);
    EXPECT_TRUE(pumpUntil(mainLoop.loop(), [&] { return !manager->isShown(); })) << "Escape closes it";
    actions[1]->trigger();
    EXPECT_TRUE(recorded("openPreferences"));
    actions[2]->trigger();
    EXPECT_TRUE(recorded("quit"));
}

TEST(FallbackWindowTest, WithoutATrayASecondLaunchShowsTheWindowAgainAndExits)
{
    uiApplication();
    // A bus of the test's own: other tests' clients own the application's name on the shared one.
    PrivateBus bus;
    ASSERT_TRUE(bus.start());
    const std::map<std::string, std::string> environment{{"QT_QPA_PLATFORM", "offscreen"},
                                                         {"DBUS_SESSION_BUS_ADDRESS", bus.address()}};
    SignedInClient client;
    client.startService();
    client.launch(false, environment);
    auto connection = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "fallback-test");
    ASSERT_TRUE(waitUntil([&] { return connection.interface()->isServiceRegistered(kAppID).value(); }, kEventDeadlineSeconds, 0.05))
        << readTextFile(client.clientOutput());

    ChildProcess::Options options;
    options.arguments = {SignedInClient::binary("src/quorvia").string()};
    options.environment = client.home().environment();
    options.environment["QUORVIA_RESOURCES_DIR"] = client.resourcesDirectory().string();
    for (const auto& [key, value] : environment)
        options.environment[key] = value;
    options.output = client.home().root() / "second-output.txt";
    ChildProcess second(options);
    ASSERT_TRUE(second.started());
    EXPECT_EQ(second.waitForExit(20), 0) << "no single-instance alert waiting for an answer";
    EXPECT_TRUE(client.stop());
    const std::string log = client.logTail(400);
    EXPECT_NE(log.find("shows in a window of its own"), std::string::npos) << log;
    EXPECT_NE(log.find("Showing the window again."), std::string::npos) << log;
    QDBusConnection::disconnectFromBus("fallback-test");
}

}  // namespace
}  // namespace quorvia::test

