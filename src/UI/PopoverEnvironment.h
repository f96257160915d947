#pragma once

#include <functional>
#include <memory>
#include <string>

namespace quorvia {

class LoginFormService;
class ServiceRegistry;
class TransferLedgers;

// What the popover's views reach beyond the service registry. Empty members take the
// application's own: the file-transfer manager's ledgers, the configured sign-in form, and the
// desktop file manager on the session bus.
struct PopoverEnvironment {
    ServiceRegistry* registry = nullptr;
    // Quits the application through its quit sequence.
    std::function<void()> quit;
    // The settings button; the preferences window plugs in here.
    std::function<void()> openPreferences;
    std::shared_ptr<TransferLedgers> ledgers;
    std::shared_ptr<LoginFormService> loginForm;
    // Shows a file of the drive selected in the file manager; called off the main thread.
    std::function<void(const std::string& path)> revealFile;

    ServiceRegistry& services() const;
    std::shared_ptr<TransferLedgers> transferLedgers() const;
    std::shared_ptr<LoginFormService> signInForm() const;
};

}  // namespace quorvia
