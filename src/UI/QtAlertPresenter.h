#pragma once

#include "CoreLib/Base/Services/AlertPresenter.h"

#include <QPointer>
#include <QWidget>

#include <functional>

namespace quorvia {

// Alerts as Qt dialogs opened without a nested event loop: the handler runs when the dialog
// closes. An alert names its window, or attaches to the first preferences window, or to the
// popover's window while it is open (the window provider answers it); else it shows on its own.
class QtAlertPresenter : public AlertPresenter {
public:
    using WindowProvider = std::function<QWidget*()>;
    explicit QtAlertPresenter(WindowProvider popoverWindow = {});

    void present(const AlertRequest& request, Handler handler) override;

private:
    WindowProvider popoverWindow_;
};

}  // namespace quorvia
