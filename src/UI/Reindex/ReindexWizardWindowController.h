#pragma once

#include "UI/PopoverEnvironment.h"
#include "UI/QVWindow.h"

namespace quorvia {

class ReindexWizardViewController;

// The repair wizard's window, kept in `WindowList` while open. Closing it does not stop a repair
// under way.
class ReindexWizardWindowController : public QVWindow {
    Q_OBJECT
public:
    explicit ReindexWizardWindowController(PopoverEnvironment environment, QWidget* parent = nullptr);

    // Opens a wizard, centred and in front, and returns it.
    static ReindexWizardWindowController* showWizard(PopoverEnvironment environment);
    static ReindexWizardWindowController* first();

    ReindexWizardViewController* contentViewController() const { return content_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    ReindexWizardViewController* content_;
};

}  // namespace quorvia
