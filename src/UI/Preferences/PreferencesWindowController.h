#pragma once

#include "UI/PopoverEnvironment.h"
#include "UI/QVWindow.h"

namespace quorvia {

class PreferencesViewController;

// The one preferences window: a `QVWindow` kept in `WindowList` while open, holding the tabs.
class PreferencesWindowController : public QVWindow {
    Q_OBJECT
public:
    explicit PreferencesWindowController(PopoverEnvironment environment, QWidget* parent = nullptr);

    // Opens the window, centred, unless one is open: then nothing happens, and the open one is
    // not brought forward. Returns the window it opened.
    static PreferencesWindowController* showPreferences(PopoverEnvironment environment);
    // The first open preferences window, where alerts without a window of their own attach.
    static PreferencesWindowController* first();

    PreferencesViewController* contentViewController() const { return content_; }
    void cancel() { close(); }

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    PreferencesViewController* content_;
};

}  // namespace quorvia
