// quorvia-uninstall [--yes]: removes the client's application folder, its data directory and its
// preferences file, after asking in a window, or at once with --yes for scripted use.

#include "Uninstaller/RunningClient.h"
#include "Uninstaller/UninstallLog.h"
#include "Uninstaller/UninstallPlan.h"
#include "Uninstaller/UninstallRemover.h"
#include "Uninstaller/UninstallStrings.h"
#include "Uninstaller/UninstallWindowController.h"

#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace quorvia::uninstaller;

namespace {

RemovalTools removalTools()
{
    RemovalTools tools;
    // An unset or empty variable keeps the default program from RemovalTools.
    if (const char* program = std::getenv("QUORVIA_ELEVATION_PROGRAM"); program && program[0])
        tools.elevationProgram = program;
    return tools;
}

// Same order as the window's path, without the delays: a running client stops it before anything
// is touched, and a failed application removal returns 1 with data and preferences still in place.
// Failures in the last two steps do not change the status 0.
int uninstallWithoutAsking(const UninstallPlan& plan)
{
    if (clientIsRunning(plan.identifier)) {
        systemLog(plan.productName + " is running: quit it first; nothing was removed");
        return 1;
    }
    UninstallRemover remover(removalTools());
    if (!remover.deleteApplication(plan.application))
        return 1;
    remover.deleteData(plan.dataDirectory);
    remover.deletePreferencesFile(plan.preferencesFile);
    return 0;
}

}  // namespace

int main(int argc, char* argv[])
{
    openSystemLog();
    // Only a lone "--yes" is scripted; no argument opens the window, and anything else prints the
    // usage and returns 1.
    bool scripted = argc == 2 && std::strcmp(argv[1], "--yes") == 0;
    if (argc > 2 || (argc == 2 && !scripted)) {
        std::fprintf(stderr, "usage: quorvia-uninstall [--yes]\n");
        return 1;
    }
    const UninstallSettings settings = defaultUninstallSettings(argv[0]);
    std::string problem;
    auto plan = loadUninstallPlan(settings, &problem);
    if (scripted) {
        // The session bus is reached through an application object.
        QCoreApplication application(argc, argv);
        if (!plan) {
            systemLog(problem + "; nothing was removed");
            return 1;
        }
        return uninstallWithoutAsking(*plan);
    }

    // Created before the plan is checked, because the message box below needs it.
    QApplication application(argc, argv);
    if (!plan) {
        systemLog(problem + "; nothing was removed");
        QMessageBox::critical(nullptr, QStringLiteral("Quorvia"), QString::fromStdString(problem));
        return 1;
    }
    // Ending the event loop is left to environment.exit, which carries the status; Qt's own quit
    // on the last closed window would report 0 whatever the removal did.
    QApplication::setQuitOnLastWindowClosed(false);
    UninstallEnvironment environment;
    environment.after = [](double seconds, std::function<void()> block) {
        // 1.0 becomes 1000 milliseconds. With qApp as context, the block runs on the main thread
        // and is dropped once the application object is gone.
        QTimer::singleShot(qRound(seconds * 1000), qApp, std::move(block));
    };
    // Only ends the event loop: exec() below then returns this status from main.
    environment.exit = [](int status) { QCoreApplication::exit(status); };
    const std::string identifier = plan->identifier;
    environment.clientIsRunning = [identifier] { return clientIsRunning(identifier); };
    UninstallWindowController controller(*plan, UninstallStrings(settings.resourcesDirectory),
                                         UninstallRemover(removalTools()), std::move(environment));
    controller.showWindow();
    return application.exec();
}
