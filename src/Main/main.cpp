/*
 * Starts the client and takes it down again. main deals with help, version and usage errors first,
 * then sets up the process-wide parts, fills a ServiceRegistry with factories and runs the Qt
 * application until it quits. applicationFactories starts from the scripted set and replaces
 * entries in it; whether a SessionRecorder exists decides how many, and also whether desktop
 * notifications are wired. Many factories and callbacks hold the registry by reference or plain
 * pointer, so it has to outlive them. Teardown runs in a fixed order: windows, application,
 * registry, log.
 */
#include "CoreLib/App/ScriptedServices.h"
#include "CoreLib/App/Workspace.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/CrashReporter.h"
#include "CoreLib/Base/IgnoredFiles.h"
#include "CoreLib/Base/Logger.h"
#include "CoreLib/Conflicts/ConflictManager.h"
#include "CoreLib/Base/QVUINotificationManager.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Base/ThemeDefault.h"
#include "CoreLib/Base/Version.h"
#include "CoreLib/DataProvider/AuthManager/AuthManager.h"
#include "CoreLib/DataProvider/Root/DataProvider.h"
#include "CoreLib/DataProvider/Root/SyncStatusEffects.h"
#include "CoreLib/DataProvider/Tenant/TenantSettings.h"
#include "CoreLib/FileTransferManager/FileTransferManager.h"
#include "CoreLib/Finder/AppCommChannel.h"
#include "CoreLib/Finder/FinderFavoritesSidebar.h"
#include "CoreLib/Finder/FinderSyncExtension.h"
#include "CoreLib/Persistence/FileDao.h"
#include "CoreLib/Persistence/GeneralStore.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "CoreLib/Sync/SyncInitial.h"
#include "CoreLib/Sync/SyncManager.h"
#include "CoreLib/Timeline/Timeline.h"
#include "CoreLib/Update/AppUpdate/QVAppUpdater.h"
#include "CoreLib/Update/AppUpdateManager.h"
#include "CoreLib/Update/InstallerFiles.h"
#include "CoreLib/VFS/MountPathCollisionHandler.h"
#include "CoreLib/VFS/VFS.h"
#include "Main/Application.h"
#include "Main/CommandLine.h"
#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"
#include "UI/ConflictNotifier.h"
#include "UI/KeptWorkNotifier.h"
#include "UI/WaitNotifier.h"
#include "UI/DesktopNotifications.h"
#include "UI/FileManagerBus.h"
#include "UI/FinderChannelBus.h"
#include "UI/Link/LinkWindow.h"
#include "UI/PopoverManager.h"
#include "UI/Preferences/PreferencesWindowController.h"
#include "UI/QtAlertPresenter.h"
#include "UI/StatusItem.h"
#include "UI/Update/DownloadWindow.h"
#include "UI/WindowList.h"

#include <QPalette>

#include <fmt/format.h>

#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

using namespace quorvia;

namespace {

// The channel to the file manager's extension, on the session bus.
std::shared_ptr<AppCommChannel> makeFinderChannel()
{
    auto transport = std::make_shared<FinderChannelBus>();
    transport->registerObject();
    AppCommChannel::Environment environment;
    environment.transport = transport;
    environment.showLinkView = [](const std::string& tenantID, const std::string& entityID) {
        LinkWindow::showFor(tenantID, entityID);
    };
    // The callback holds the bus weakly, so copies of it kept elsewhere do not prolong the bus's
    // life; once the bus is gone it reports no processes. The restart and terminate hooks each
    // carry their own copy.
    std::weak_ptr<FinderChannelBus> bus = transport;
    auto processes = [bus]() -> std::vector<pid_t> {
        auto live = bus.lock();
        return live ? live->extensionProcesses() : std::vector<pid_t>{};
    };
    environment.restartExtensionIfNeeded = [processes] { FinderSyncExtension::restartIfNeeded(processes); };
    environment.restartExtension = [processes] { FinderSyncExtension::restart(processes); };
    environment.terminateExtension = [processes] { FinderSyncExtension::terminate(processes); };
    environment.bookmarkDrive = [](const std::string& path) { FinderFavoritesSidebar::addDriveToFinderFavorites(path); };
    environment.removeBookmark = [](const std::string& path) {
        FinderFavoritesSidebar::removeDriveFromFinderFavoritesForMountPath(path);
    };
    return std::make_shared<AppCommChannel>(std::move(environment));
}

// Gives null when the registry's popover manager is of another class, so callers test the result
// before they use it.
std::shared_ptr<PopoverManager> popoverOf(ServiceRegistry& registry)
{
    return std::dynamic_pointer_cast<PopoverManager>(registry.popoverManager());
}

// The entries are recipes: a service is built when its lambda is called, not here. They capture
// the registry by reference because the result is handed to that same registry, and an owning
// pointer inside it could keep it alive for ever. An entry that is not assigned here keeps its
// scripted service.
ServiceFactories applicationFactories(ServiceRegistry& registry, std::shared_ptr<SessionRecorder> recorder)
{
    auto factories = scriptedServiceFactories(recorder);
    factories.generalStore = [&registry] { return std::make_shared<GeneralStore>(registry); };
    factories.tenantManager = [&registry](const std::string& tenantID) {
        return std::make_shared<TenantManager>(tenantID, registry);
    };
    factories.statusEffects = [&registry](const std::string& tenantID) {
        return std::make_shared<SyncStatusEffects>(SyncStatusEffects::forTenant(tenantID, registry));
    };
    factories.authManager = [&registry] { return AuthManager::create(registry); };
    factories.tenantSettings = [&registry](const std::string& tenantID) {
        return TenantSettings::create(registry, tenantID);
    };
    factories.theme = [] {
        // The palette is read at each call, so a change of colours shows in the next answer.
        // Lightness runs from 0 to 255: a window colour of #202020 gives 32 and counts as dark,
        // #f0f0f0 gives 240 and does not.
        return std::make_shared<ThemeDefault>([] {
            return QGuiApplication::palette().color(QPalette::Window).lightness() < 128 ? std::string(kMacOSThemeDark)
                                                                                        : std::string();
        });
    };
    // An unmount from outside, or a cancelled mount-folder choice, quits as the desktop would.
    auto quit = [] { onMain([] { Application::instance()->requestQuit(); }); };
    // quit passes through onMain, so a drive that ends on another thread does not call into the
    // application from there. The environment begins with what fromRegistry supplies, and these
    // two hooks are set on top.
    factories.vfs = [quit] {
        auto environment = DriveEnvironment::fromRegistry();
        environment.terminate = quit;
        environment.initialSync = [] { SyncInitial::syncInitialTenantsIfNeeded(); };
        return std::make_shared<VFS>(std::move(environment));
    };
    factories.mountPathCollisionHandler = [&registry, quit] {
        return std::make_shared<MountPathCollisionHandler>(registry, quit);
    };
    // A recorded run stops here: the alert, popover, file manager, sync and update entries stay as
    // the scripted set made them, while those assigned above are used in both kinds of run. A
    // factory added below this line has no effect on a recorded run.
    if (recorder)
        return factories;
    // Alerts attach to the popover while it shows, as window-modal dialogs.
    factories.alertPresenter = [&registry] {
        // The parent is looked up whenever the presenter asks, since the popover may open or close
        // between alerts. While it is hidden there is no parent to attach to.
        return std::make_shared<QtAlertPresenter>([&registry]() -> QWidget* {
            auto popover = popoverOf(registry);
            return popover && popover->isShown() ? popover->window() : nullptr;
        });
    };
    factories.popoverManager = [&registry] {
        PopoverEnvironment environment;
        environment.registry = &registry;
        environment.quit = [] { Application::instance()->requestQuit(); };
        environment.openPreferences = [&registry] {
            // The preferences get an environment of their own in which just the registry is filled
            // in; the quit and openPreferences hooks of the popover are not passed on.
            PopoverEnvironment preferences;
            preferences.registry = &registry;
            PreferencesWindowController::showPreferences(std::move(preferences));
        };
        return std::make_shared<PopoverManager>(std::move(environment), StatusItem::systemTray());
    };
    factories.finder = [] { return makeFinderChannel(); };
    factories.dataProvider = [&registry](const std::string& tenantID) {
        return std::make_shared<DataProvider>(tenantID, DataProvider::Environment::of(registry));
    };
    factories.timeline = [](const std::string& tenantID) { return std::make_shared<Timeline>(tenantID); };
    factories.syncManager = [](const std::string& tenantID) { return std::make_shared<SyncManager>(tenantID); };
    factories.conflictManager = [](const std::string& tenantID) { return std::make_shared<ConflictManager>(tenantID); };
    factories.workspace = [&registry] { return std::make_shared<Workspace>(registry); };
    factories.fileTransferManager = [&registry] { return std::make_shared<FileTransferManager>(registry); };
    factories.appUpdater = [&registry] { return std::make_shared<QVAppUpdater>(registry); };
    factories.updateManager = [&registry] {
        AppUpdateManager::Environment environment;
        environment.registry = &registry;
        environment.showDownloadWindow = [&registry](const std::string& link, const std::string& expectedSha) {
            DownloadEnvironment download;
            download.registry = &registry;
            // A Debian package goes to the desktop's opener for its type; anything else is
            // shown selected in the file manager. Both by argv, never through a shell.
            download.handOver = [&registry](const std::filesystem::path& package) {
                // The test sees the last path component alone: for /tmp/deb/client.zip it judges
                // client.zip, and the folder plays no part.
                if (InstallerFiles::isDebianPackage(package.filename().string())) {
                    InstallerDownload::handOverThroughRegistry(registry, package);
                    return;
                }
                FileManagerBus().showItem(package.string(), FileManagerBus::desktopOpener());
            };
            download.quit = [] { Application::instance()->requestQuit(); };
            DownloadWindow::present(link, expectedSha, std::move(download));
        };
        return AppUpdateManager::create(std::move(environment));
    };
    return factories;
}

}  // namespace

int main(int argc, char** argv)
{
    auto commandLine = CommandLine::parse(std::vector<std::string>(argv, argv + argc));
    // Status 0 or 2 ends the process here, before signals, logs or services are touched; -1 goes
    // on to start the client.
    if (int status = commandLine.answer(); status >= 0)
        return status;
    Application::catchQuitSignals();
    // Without a display Qt cannot start its default platform; the client then runs without
    // windows, as tests and servers run it, and says so on standard error where it must.
    if (!std::getenv("QT_QPA_PLATFORM") && !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    Logger::installSink();
    CrashReporter::install({}, fmt::format("{} ({})", applicationVersion(), applicationBuild()));
    // A scripted run (tests) records what the stand-in services are asked into the named file.
    std::shared_ptr<SessionRecorder> recorder;
    // An empty variable counts as unset. From here on a null recorder means a normal run, which is
    // what the later checks test.
    if (const char* file = std::getenv(kEnvScriptedUI); file && *file)
        recorder = std::make_shared<SessionRecorder>(file);
    // The upload rule and the standard preferences are process-wide, so they are set before any
    // service is built that could consult them.
    FileDao::setUploadIgnoreRule([](const std::string& name) { return IgnoredFiles::shouldIgnoreForUpload(name); });
    UserDefaults::setStandard(std::make_shared<UserDefaults>(Context::standardPreferencesPath().string()));
    auto registry = std::make_shared<ServiceRegistry>();
    // The registry has to exist before its factories, which refer to it, and the factories are set
    // before installStores works on the registry.
    registry->setFactories(applicationFactories(*registry, recorder));
    GeneralStore::installStores(*registry);

    // Stays a failure unless exec returns, so a start-up that throws ends the process with a
    // failing status.
    int status = EXIT_FAILURE;
    try {
        // Takes both forms of the command line: the raw argv, from which Qt reads its own options,
        // and the parsed list, which leaves them out. Being local to the try block, it is
        // destroyed before the registry is released below.
        Application application(argc, argv, commandLine.arguments(), registry);
        // Its address is the token that ties the observers below to their removal; the value is
        // not read.
        int observer = 0;
        if (!recorder) {
            // Asked in the background now: the first notice finds the answer.
            DesktopNotifications::watchServer(QDBusConnection::sessionBus());
            registry->uiNotificationManager()->setDelivery([](const std::string& text) {
                showDesktopNotification(QString::fromUtf8(kProductName), QString::fromStdString(text));
            });
            registry->uiNotificationManager()->setFailureDelivery([](const QVUINotificationManager::Failure& notice) {
                // The reason may yield no sentence; the fixed text then keeps the notification
                // from having an empty body.
                const std::string why = QVUINotificationManager::reasonAsSentence(notice.reason);
                showFailureNotification(QString::fromUtf8(kProductName), QString::fromStdString(notice.summary),
                                        QString::fromStdString(why.empty() ? "It was not sent; the file stays on the drive." : why));
            });
            // Conflicts show on the desktop with their two resolutions as actions.
            new ConflictNotifier(*registry, QDBusConnection::sessionBus(), &application);
            // Kept work shows with its folder and a way to open it.
            new KeptWorkNotifier(*registry, QDBusConnection::sessionBus(), &application);
            // Waits show while they last.
            new WaitNotifier(*registry, QDBusConnection::sessionBus(), &application);
        }
        // The preferences, link and repair windows do not outlive the signed-in user.
        registry->notificationCenter().addObserver(&observer, kLogoutStartedNotification,
                                                   [](const Notification&) { WindowList::closeAll(); });
        // A scripted run writes down how a sign-in ended, as the word notification and the name
        // posted. The lambdas own a share of the recorder, so it lasts as long as they do.
        if (recorder) {
            for (const char* name : {kLoginSuccessNotification, kLoginFailNotification})
                registry->notificationCenter().addObserver(
                    &observer, name, [recorder](const Notification& n) { recorder->record("notification " + n.name); });
        }
        status = Application::exec();
        // Has to come before the block ends, as observer is a local whose address was given to the
        // notification center.
        registry->notificationCenter().removeObserver(&observer);
        // An alert still open at a quit went with the popover after the toolkit otherwise.
        registry->releaseWindows();
    } catch (const std::exception& exception) {
        CrashReporter::reportFatalException(exception.what());
    }
    // The services end here, while what they reach at their end still exists: work still
    // under way (an upload waiting for a sign-in) is cancelled through the registry.
    ServiceRegistry::setShared(nullptr);
    // The line above dropped the shared reference; this drops main's own. Services may still log
    // as they end, so the log is shut down after them.
    registry.reset();
    Logger::shutdown();
    return status;
}
