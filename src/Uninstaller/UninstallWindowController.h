#pragma once

#include "Uninstaller/UninstallPlan.h"
#include "Uninstaller/UninstallRemover.h"
#include "Uninstaller/UninstallStrings.h"

#include <functional>
#include <memory>

class QWidget;

namespace quorvia::uninstaller {

class UninstallIntroViewController;
class UninstallProgressViewController;
class UninstallFinishedViewController;

// What the windows need of the process: a delay on the main thread, the end of the process and
// the check for a running client. Tests give a virtual clock.
struct UninstallEnvironment {
    std::function<void(double seconds, std::function<void()> block)> after;
    std::function<void(int status)> exit;
    std::function<bool()> clientIsRunning;
};

// Shows the three windows in turn; each is closed when the next one shows. The removal stages
// follow one second apart, the first one second after the progress window shows.
class UninstallWindowController {
public:
    UninstallWindowController(UninstallPlan plan, UninstallStrings strings, UninstallRemover remover,
                              UninstallEnvironment environment);
    ~UninstallWindowController();

    void showWindow();

    // The window on screen now: exactly one of these is set.
    UninstallIntroViewController* intro() const { return intro_.get(); }
    UninstallProgressViewController* progress() const { return progress_.get(); }
    UninstallFinishedViewController* finished() const { return finished_.get(); }

private:
    void didTapUninstall();
    void showUninstallProgressDialog();
    void continueUninstallProcedure();
    void finish();
    void present(QWidget* window);

    UninstallPlan plan_;
    UninstallStrings strings_;
    UninstallRemover remover_;
    UninstallEnvironment environment_;
    std::unique_ptr<UninstallIntroViewController> intro_;
    std::unique_ptr<UninstallProgressViewController> progress_;
    std::unique_ptr<UninstallFinishedViewController> finished_;
};

}  // namespace quorvia::uninstaller
