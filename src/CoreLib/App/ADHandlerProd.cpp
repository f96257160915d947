#include "CoreLib/App/ADHandlerProd.h"

#include "CoreLib/Base/Configuration.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/CrashReporter.h"
#include "CoreLib/Base/Logger.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Persistence/ContextStoreAdditions.h"
#include "Platform/GlobalQueue.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"

#include <algorithm>

namespace quorvia {

ADHandlerProd::ADHandlerProd(ServiceRegistry& registry, Hooks hooks) : registry_(registry), hooks_(std::move(hooks))
{
}

bool ADHandlerProd::hasArgument(const std::vector<std::string>& arguments, const std::string& argument)
{
    return std::find(arguments.begin(), arguments.end(), argument) != arguments.end();
}

std::optional<std::string> ADHandlerProd::codeArgument(const std::vector<std::string>& arguments)
{
    auto found = std::find(arguments.begin(), arguments.end(), "-code");
    if (found == arguments.end() || found + 1 == arguments.end() || (found + 1)->empty())
        return std::nullopt;
    return *(found + 1);
}

std::vector<std::string> ADHandlerProd::fileArguments(const std::vector<std::string>& arguments)
{
    std::vector<std::string> files;
    for (size_t i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == "-code") {
            ++i;
            continue;
        }
        if (arguments[i].starts_with("/"))
            files.push_back(arguments[i]);
    }
    return files;
}

bool ADHandlerProd::applicationWillFinishLaunching()
{
    const auto lockPath = registry_.context()->singleInstanceLockPath();
    instanceLock_ = std::make_unique<SingleInstanceVerifier>(lockPath);
    if (!instanceLock_->assertSingleInstance()) {
        // Without a tray the running instance has only its window to offer: it shows it again.
        if (hooks_.showRunningInstance && hooks_.showRunningInstance(lockPath.string())) {
            if (hooks_.exit)
                hooks_.exit(0);
            return false;
        }
        // Without a display the alert would wait for an answer nobody can give.
        if (hooks_.hasDisplay && !hooks_.hasDisplay()) {
            instanceLock_->printErrorMessageAndQuit(hooks_.exit);
            return false;
        }
        SingleInstanceVerifier::showErrorMessageAndQuit(hooks_.exit);
        return false;
    }
    if (auto runner = registry_.appUpdater())
        runner->performUpdateSteps();
    setupLogging();
    return true;
}

void ADHandlerProd::setupLogging()
{
    auto context = registry_.context();
    auto logs = context->logsDirectoryURL();
    if (!logs)
        return;
    CrashReporter::install(*logs, context->versionString());
    Logger::setup(*logs, context->appNameAndVersion());
}

void ADHandlerProd::setupCrashReporting()
{
    // The crash reporter is the breadcrumb ring installed with the logger; nothing leaves the
    // machine, and there is no analytics client.
    registry_.userDefaults()->registerDefaults(PlistDictionary{{kSettingsCrashOnExceptions, true}});
    QV_LOG_INFO(kLogContextCore, "Configuring crash reporting.");
    QV_LOG_INFO(kLogContextCore, "Crash reporting configured.");
}

void ADHandlerProd::applyTestConfigurationIfNeeded()
{
    if (!hasArgument(hooks_.arguments, "-code"))
        return;
    auto configuration = registry_.configuration();
    configuration->setConfigValues(
        Configuration::readPropertyList(configuration->resourcesDirectory() / kWebServiceConfigMantest));
}

void ADHandlerProd::scheduleUpdateCheck()
{
    ServiceRegistry* registry = &registry_;
    mainQueue().after(1.0, [registry] {
        if (auto updates = registry->updateManager())
            updates->checkForUpdate();
    });
}

void ADHandlerProd::checkInputParamsForTests()
{
    auto code = codeArgument(hooks_.arguments);
    if (!code)
        return;
    registry_.context()->setDisableLogsAnonymization(true);
    if (auto auth = registry_.authManager())
        auth->login(*code);
}

void ADHandlerProd::applicationDidFinishLaunching()
{
    setupCrashReporting();
    applyTestConfigurationIfNeeded();
    if (auto updates = registry_.updateManager())
        globalQueue().async([updates] { updates->deleteAnyTemporaryInstallers(); });
    auto context = registry_.context();
    bool loggedIn = context->isUserLoggedIn();
    if (auto handler = registry_.mountPathCollisionHandler())
        handler->setup();
    if (auto popover = registry_.popoverManager())
        popover->setup(loggedIn ? PopoverContent::Mounting : PopoverContent::SignIn);
    auto drive = registry_.vfs();
    if (drive)
        drive->setup();
    if (auto updates = registry_.updateManager(); updates && updates->automaticUpdateEnabled())
        scheduleUpdateCheck();
    if (loggedIn) {
        if (drive)
            drive->sanitizeDatabase();
        ServiceRegistry* registry = &registry_;
        onMain([registry] { registry->notificationCenter().post(kLoginSuccessNotification); });
        // A code given while signed in renews the sign-in; the stored data stays as it is.
        if (auto code = codeArgument(hooks_.arguments); code && hooks_.signInAgain) {
            context->setDisableLogsAnonymization(true);
            hooks_.signInAgain(*code);
        }
        return;
    }
    checkInputParamsForTests();
}

TerminateReply ADHandlerProd::applicationShouldTerminate()
{
    QV_LOG_INFO(kLogContextCore, "Invoked applicationShouldTerminate.");
    if (auto finder = registry_.finder())
        finder->terminateExtension();
    auto drive = registry_.vfs();
    if (drive && drive->mounted()) {
        drive->tearDown();
        auto reply = hooks_.replyToApplicationShouldTerminate;
        mainQueue().after(0.5, [reply] {
            QV_LOG_INFO(kLogContextCore, "Invoking replyToApplicationShouldTerminate:YES");
            if (reply)
                reply();
        });
        return TerminateReply::Later;
    }
    QV_LOG_INFO(kLogContextCore, "Disk already unmounted. Terminating now.");
    return TerminateReply::Now;
}

void ADHandlerProd::applicationWillTerminate()
{
    QV_LOG_INFO(kLogContextCore, "Invoked applicationWillTerminate.");
    // The sign-in's work ends here, while the loop it needs still runs: a retrieval started
    // late must not meet the ending process.
    if (auto auth = registry_.authManager())
        auth->tearDown();
    // The drive's threads end while the loop that their waiting calls need still runs, and
    // before the services they reach go with the process.
    if (auto drive = registry_.vfs(); drive && !drive->waitUntilStopped(kDriveStopBound))
        QV_LOG_WARN(kLogContextCore, "The drive had not stopped {} s into the quit.", kDriveStopBound);
    // States that downloads left for a shared save reach the store before the stores close.
    GatheredSaves::flush();
}

bool ADHandlerProd::openFile(const std::string& path)
{
    auto drive = registry_.vfs();
    return drive && drive->openFile(path);
}

}  // namespace quorvia
