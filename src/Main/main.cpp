#include "CoreLib/Main/Constants.h"
#include "CoreLib/Main/Context.h"
#include "CoreLib/Main/CrashReporter.h"
#include "CoreLib/Main/Logger.h"
#include "CoreLib/Main/QVUINotificationManager.h"
#include "CoreLib/Main/ServiceRegistry.h"
#include "CoreLib/Main/Version.h"
#include "CoreLib/Main/Services/ScriptedServices.h"
#include "CoreLib/Theme/ThemeDefault.h"
#include "Main/Application.h"
#include "Platform/NotificationCenter.h"
#include "UI/DesktopNotifications.h"
#include "UI/QtAlertPresenter.h"

#include <QPalette>

#include <fmt/format.h>

#include <cstdlib>
#include <exception>
#include <sstream>

using namespace quorvia;

namespace {

// "id=Folder;id2=Folder 2": the tenants a scripted run starts with.
std::map<std::string, std::string> scriptedTenants()
{
    std::map<std::string, std::string> tenants;
    const char* text = std::getenv("QUORVIA_SCRIPTED_TENANTS");
    if (!text)
        return tenants;
    std::stringstream stream(text);
    std::string item;
    while (std::getline(stream, item, ';')) {
        auto equals = item.find('=');
        if (equals != std::string::npos && equals > 0)
            tenants[item.substr(0, equals)] = item.substr(equals + 1);
    }
    return tenants;
}

ServiceFactories applicationFactories(std::shared_ptr<SessionRecorder> recorder)
{
    auto factories = ServiceFactories::scripted(recorder);
    factories.theme = [] {
        return std::make_shared<ThemeDefault>([] {
            return QGuiApplication::palette().color(QPalette::Window).lightness() < 128 ? std::string(kMacOSThemeDark)
                                                                                        : std::string();
        });
    };
    if (recorder) {
        auto store = std::make_shared<ScriptedGeneralStore>(recorder);
        store->setTenants(scriptedTenants());
        factories.generalStore = [store] { return store; };
        return factories;
    }
    factories.alertPresenter = [] { return std::make_shared<QtAlertPresenter>(); };
    return factories;
}

}  // namespace

int main(int argc, char** argv)
{
    Logger::installSink();
    CrashReporter::install({}, fmt::format("{} ({})", applicationVersion(), applicationBuild()));
    // A scripted run (tests) records what the stand-in services are asked into the named file.
    std::shared_ptr<SessionRecorder> recorder;
    if (const char* file = std::getenv(kEnvScriptedUI); file && *file)
        recorder = std::make_shared<SessionRecorder>(file);
    auto registry = std::make_shared<ServiceRegistry>(applicationFactories(recorder));

    int status = EXIT_FAILURE;
    try {
        Application application(argc, argv, registry);
        int observer = 0;
        if (!recorder) {
            registry->uiNotificationManager()->setDelivery([](const std::string& text) {
                showDesktopNotification(QString::fromUtf8(kProductName), QString::fromStdString(text));
            });
        }
        if (recorder) {
            for (const char* name : {kLoginSuccessNotification, kLoginFailNotification})
                registry->notificationCenter().addObserver(
                    &observer, name, [recorder](const Notification& n) { recorder->record("notification " + n.name); });
        }
        status = Application::exec();
        registry->notificationCenter().removeObserver(&observer);
    } catch (const std::exception& exception) {
        CrashReporter::reportFatalException(exception.what());
    }
    Logger::shutdown();
    return status;
}
