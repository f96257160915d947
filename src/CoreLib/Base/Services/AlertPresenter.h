#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace quorvia {

enum class AlertResponse { FirstButton, SecondButton };

struct AlertRequest {
    std::string identifier;  // the key of the text, for scripted runs; may be empty
    std::string title;
    std::string message;     // no informative text when empty
    std::vector<std::string> buttons;
    // The button Return chooses (an index into `buttons`): the safe one where the first is not.
    std::size_t defaultButton = 0;
    bool withInput = false;
    bool attachToPopover = true;  // shown on the popover's window when it is open
    // Shown as a sheet on the first open preferences window (the application is activated);
    // application-modal when none is open.
    bool attachToPreferences = false;
    const void* window = nullptr;  // the user interface's own window to attach to, when set
    // What the alert is about ("tenant <id>"): an open alert of the same key is replaced by this
    // one, and `withdraw` closes it once its words stop being true. Empty: none.
    std::string key;
};

// Shows alerts without nested event loops: the handler is called when the user answered.
class AlertPresenter {
public:
    using Handler = std::function<void(AlertResponse response, const std::string& text)>;
    virtual ~AlertPresenter() = default;
    virtual void present(const AlertRequest& request, Handler handler) = 0;
    // Closes the open alert of that key, if any, without calling its handler.
    virtual void withdraw(const std::string& /*key*/) {}
};

}  // namespace quorvia
