#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace quorvia {

// Desktop notifications that tell the user of failed writes. The user interface installs the
// delivery; without one the text is only logged.
class QVUINotificationManager {
public:
    using Delivery = std::function<void(const std::string& text)>;
    void setDelivery(Delivery delivery);
    void show(const std::string& text);

    // Work kept where the person finds it (a folder of the kept-files folder, or the drive): a
    // summary with the count, a body naming the folder, and the folder the notice opens.
    struct KeptWork {
        std::string summary;
        std::string body;
        std::string folder;
        // Called once, on the main thread, with whether someone heard the notice (a notification
        // server took it, or a window showed it); a plain text nobody answers for is not heard.
        std::function<void(bool heard)> answered = {};
    };
    using KeptDelivery = std::function<void(const KeptWork& notice)>;
    // The desktop's delivery of kept-work notices, which answers for each; without one they go
    // as plain texts.
    void setKeptDelivery(KeptDelivery delivery);
    void showKept(const KeptWork& notice);
    // A transfer that stopped for good: what failed in the summary, why in the body (the reason
    // as a sentence), with the product's icon. `reason` is in words ("the service does not allow
    // it"), empty when nothing says.
    struct Failure {
        std::string summary;
        std::string reason;
    };
    using FailureDelivery = std::function<void(const Failure& notice)>;
    // The desktop's delivery of failures; without one they go as plain texts (inOneLine).
    void setFailureDelivery(FailureDelivery delivery);
    void showFailure(const Failure& notice);
    // "There was an error uploading a.txt: the service does not allow it."
    static std::string inOneLine(const Failure& notice);
    // "The service does not allow it."; empty when there is no reason.
    static std::string reasonAsSentence(const std::string& reason);
    // A wait told while it lasts: `key` names what waits for what; a wait told again under its
    // key replaces its notice, and once it is over `withdrawWait` takes the notice away (a wait
    // that is over is no longer true).
    struct WaitDelivery {
        std::function<void(const std::string& key, const std::string& text)> show;
        std::function<void(const std::string& key)> withdraw;
    };
    // The desktop's delivery of waits; without one they go as plain texts and stay.
    void setWaitDelivery(WaitDelivery delivery);
    void showWait(const std::string& key, const std::string& text);
    void withdrawWait(const std::string& key);
    // Keeps a text told before anything can show it (the start-up steps run before logging and
    // the desktop are set up); `showHeld` shows each held text once.
    void hold(const std::string& text);
    void showHeld();

private:
    // A notice of its own kind goes through the desktop's delivery for that kind (logged as
    // `logged`, already anonymised), or else as the plain `text`; false then.
    template <typename Notice>
    bool showOwnKind(std::function<void(const Notice&)> QVUINotificationManager::*slot, const Notice& notice,
                     const std::string& text, const std::string& logged);

    std::mutex mutex_;
    Delivery delivery_;  // guarded by mutex_
    KeptDelivery keptDelivery_;  // guarded by mutex_
    FailureDelivery failureDelivery_;  // guarded by mutex_
    WaitDelivery waitDelivery_;  // guarded by mutex_
    std::vector<std::string> held_;  // guarded by mutex_
};

}  // namespace quorvia
