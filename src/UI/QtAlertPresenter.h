#pragma once

#include "CoreLib/Base/Services/AlertPresenter.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace quorvia {

// Alerts as Qt dialogs opened without a nested event loop: the handler runs when the dialog
// closes. An alert names its window, or attaches to the first preferences window, or to the
// popover's window while it is open (the window provider answers it); else it shows on its own.
class QtAlertPresenter : public AlertPresenter {
public:
    using WindowProvider = std::function<QWidget*()>;
    explicit QtAlertPresenter(WindowProvider popoverWindow = {});

    void present(const AlertRequest& request, Handler handler) override;
    void withdraw(const std::string& key) override;

private:
    // Keeps the dialog under its key; an earlier one of that key goes first.
    void keep(const std::string& key, QWidget* dialog, std::shared_ptr<bool> withdrawn);
    struct Open {
        QPointer<QWidget> dialog;
        std::shared_ptr<bool> withdrawn;  // set before a withdrawal closes it: no handler runs
    };

    WindowProvider popoverWindow_;
    std::map<std::string, Open> open_;  // by key; main thread
};

}  // namespace quorvia
