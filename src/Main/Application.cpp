#include "Main/Application.h"

#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/CrashReporter.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/DataProvider/AuthManager/AuthManager.h"
#include "CoreLib/DataProvider/Root/UnsentSetAside.h"
#include "Main/CommandHandOver.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"
#include "UI/ApplicationBus.h"
#include "UI/CommandLineBus.h"
#include "UI/PlainTextLabels.h"
#include "UI/PopoverManager.h"
#include "UI/QtMainQueueBackend.h"
#include "UI/ScriptingBus.h"
#include "UI/WindowList.h"

#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quorvia {

namespace {

int signalPipe[2] = {-1, -1};

void forwardQuitSignal(int)
{
    char byte = 1;
    [[maybe_unused]] auto written = ::write(signalPipe[1], &byte, 1);
}

}  // namespace

Application::Application(int& argc, char** argv, std::vector<std::string> arguments,
                         std::shared_ptr<ServiceRegistry> registry)
    : QApplication(argc, argv), registry_(std::move(registry)), arguments_(std::move(arguments))
{
    setQuitOnLastWindowClosed(false);
    PlainTextLabels::install();
    ServiceRegistry::setShared(registry_);
    std::weak_ptr<ServiceRegistry> weakRegistry = registry_;
    mainQueueBackend_ = std::make_shared<QtMainQueueBackend>();
    mainQueue().setBackend(mainQueueBackend_);

    ADHandlerProd::Hooks hooks;
    hooks.arguments = arguments_;
    hooks.exit = [](int status) { QCoreApplication::exit(status); };
    hooks.replyToApplicationShouldTerminate = [] { endEventLoop(); };
    hooks.hasDisplay = [] {
        auto platform = QGuiApplication::platformName();
        return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
    };
    hooks.showRunningInstance = [](const std::string& lockPath) { return ApplicationBus::showInRunningInstance(lockPath); };
    hooks.signInAgain = [weakRegistry](const std::string& code) {
        auto registry = weakRegistry.lock();
        if (auto auth = registry ? AuthManager::from(*registry) : nullptr)
            auth->signInAgain(code);
    };
    handler_ = std::make_unique<ADHandlerProd>(*registry_, std::move(hooks));

    // A launch that only handed a command or a path over ends without having started anything.
    connect(this, &QCoreApplication::aboutToQuit, this, [this] {
        if (launched_)
            handler_->applicationWillTerminate();
    });
    installQuitSignals();
    QTimer::singleShot(0, this, [this] { launch(); });
}

Application::~Application()
{
    registry_->notificationCenter().removeObserver(this);
    // Work still queued for the Qt loop has nowhere to run after this.
    mainQueue().setBackend(nullptr);
}

Application* Application::instance()
{
    return static_cast<Application*>(QCoreApplication::instance());
}

bool Application::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& exception) {
        CrashReporter::reportFatalException(exception.what());
    } catch (...) {
        CrashReporter::reportFatalException("unknown exception");
    }
}

bool Application::handOverCommand()
{
    auto command = std::find(arguments_.begin(), arguments_.end(), "--command");
    if (command == arguments_.end())
        return false;
    const std::vector<std::string> words(command + 1, arguments_.end());
    auto result = CommandHandOver::deliver(words);
    switch (result.outcome) {
    case CommandHandOver::Outcome::Delivered:
        QCoreApplication::exit(0);
        break;
    case CommandHandOver::Outcome::Refused:
        std::fprintf(stderr, "quorvia: %s\n", result.reason.c_str());
        QCoreApplication::exit(1);
        break;
    case CommandHandOver::Outcome::UsageError:
        std::fprintf(stderr, "quorvia: %s\n\n", result.reason.c_str());
        std::fputs(CommandHandOver::usage().c_str(), stderr);
        QCoreApplication::exit(2);
        break;
    case CommandHandOver::Outcome::NoInstance:
        std::fprintf(stderr, "No running Quorvia took the command \"%s\": start Quorvia first.\n",
                     words.empty() ? "" : words.front().c_str());
        QCoreApplication::exit(1);
        break;
    }
    return true;
}

void Application::launch()
{
    // "--command NAME ..." never starts an instance: the running one takes the command.
    if (handOverCommand())
        return;
    // "--open PATH", as the desktop entry runs it: the running instance takes the path, and
    // this launch ends quietly instead of meeting the single-instance alert.
    auto open = std::find(arguments_.begin(), arguments_.end(), "--open");
    if (open != arguments_.end() && open + 1 != arguments_.end()) {
        if (auto opened = ApplicationBus::openInRunningInstance(*(open + 1))) {
            // The running instance opens what it can; a path it cannot take is said, not dropped.
            if (!*opened) {
                std::error_code error;
                const bool exists = std::filesystem::exists(*(open + 1), error);
                std::fprintf(stderr, "quorvia: %s: %s\n", (open + 1)->c_str(),
                             exists ? "not a document of the drive" : "no such file");
            }
            QCoreApplication::exit(*opened ? 0 : 1);
            return;
        }
    }
    if (!handler_->applicationWillFinishLaunching())
        return;
    launched_ = true;
    bus_ = new ApplicationBus([this](const std::string& path) { return handler_->openFile(path); }, this);
    ServiceRegistry* registry = registry_.get();
    // Only the launch that met this instance's lock is answered: clients of other homes may
    // share the session bus.
    bus_->setShowHandler([registry](const std::string& lockPath) {
        if (lockPath != registry->context()->singleInstanceLockPath().string())
            return false;
        auto popover = std::dynamic_pointer_cast<PopoverManager>(registry->popoverManager());
        return popover && popover->show();
    });
    // The scripting object is on the bus before the name that callers find it by.
    scripting_ = new ScriptingBus(QDBusConnection::sessionBus(), {}, this);
    scripting_->registerObject();
    (new CommandLineBus(QDBusConnection::sessionBus(), {}, this))->registerObject();
    bus_->registerOnSessionBus();
    // The file-manager channel's bus object belongs to the main thread: made here, not on
    // whichever thread first asks for it.
    registry_->finder();
    handler_->applicationDidFinishLaunching();
    // What a sign-out could not set aside goes on to the kept files: now, at every sign-in, and
    // while it waits, when room comes back.
    UnsentSetAside::moveOnWhatWaits(*registry_);
    registry_->notificationCenter().addObserver(this, kLoginSuccessNotification,
                                                [registry](const Notification&) { UnsentSetAside::moveOnWhatWaits(*registry); });
    // Files named on the command line are opened as the desktop's "open with" asks.
    for (const auto& path : ADHandlerProd::fileArguments(arguments_))
        handler_->openFile(path);
}

void Application::catchQuitSignals()
{
    if (signalPipe[0] >= 0)
        return;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0)
        return;
    struct sigaction action {};
    action.sa_handler = forwardQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

void Application::installQuitSignals()
{
    // A signal that came before the event loop waits in the pair and quits once it runs.
    catchQuitSignals();
    if (signalPipe[0] < 0)
        return;
    signalNotifier_ = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
    connect(signalNotifier_, &QSocketNotifier::activated, this, [this] {
        char byte;
        [[maybe_unused]] auto read = ::read(signalPipe[0], &byte, 1);
        requestQuit();
    });
}

void Application::requestQuit()
{
    if (quitRequested_)
        return;
    quitRequested_ = true;
    if (handler_->applicationShouldTerminate() == TerminateReply::Now)
        endEventLoop();
}

void Application::endEventLoop()
{
    // Qt's own quit first asks every window to close and gives up when one refuses (the popover
    // hides instead of closing), leaving the rest open and the process running. The windows
    // that keep observers are closed here and every other one hidden (a window still shown
    // when the application object goes cannot be deleted later); then the loop ends whatever
    // any window answered.
    WindowList::closeAll();
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->isVisible())
            window->hide();
    QCoreApplication::exit(0);
}

}  // namespace quorvia
