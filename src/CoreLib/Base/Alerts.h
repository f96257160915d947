#pragma once

#include "CoreLib/Base/Services/AlertPresenter.h"

#include <functional>
#include <string>

namespace quorvia {

// The client's simple alerts, shown alike everywhere through the registry's presenter: an OK
// alert and a one-line text input. They return before the user answers; the handler (may be
// empty) gets the answer. Shown on the popover's window while it is open.
class Alerts {
public:
    using Handler = std::function<void(AlertResponse response)>;
    using InputHandler = std::function<void(AlertResponse response, const std::string& text)>;

    static void showAlertWithTitle(const std::string& title, const std::string& message, Handler handler,
                                   const std::string& identifier = {});
    static void showAlertWithTitle(const std::string& title, const std::string& message, bool onPopover,
                                   Handler handler, const std::string& identifier = {});
    // Attached to the first preferences window while one is open, else on its own.
    static void showAlertOnPreferences(const std::string& title, const std::string& message, Handler handler,
                                       const std::string& identifier = {});
    static void showInputWithTitle(const std::string& title, const std::string& message, InputHandler handler,
                                   const std::string& identifier = {});

    static AlertRequest alertRequest(const std::string& title, const std::string& message);
    static AlertRequest inputRequest(const std::string& title, const std::string& message);
};

}  // namespace quorvia
