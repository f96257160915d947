#pragma once

#include "Platform/Value.h"

#include <functional>
#include <optional>
#include <string>

namespace quorvia {

// How the file-manager channel reaches the extension: the session bus in the application, an
// in-memory stand-in in tests. Everything is called and delivered on the main thread.
class FinderTransport {
public:
    // An incoming message: its name and its text (none when the caller sent no text).
    using Receiver = std::function<void(const std::string& name, const std::optional<std::string>& text)>;

    virtual ~FinderTransport() = default;
    // Sends one message with its user info to whoever listens.
    virtual void post(const std::string& name, const UserInfo& data) = 0;
    // Delivers the messages of that name to the receiver from now on.
    virtual void listen(const std::string& name, Receiver receiver) = 0;
    // Opens a file-manager window on the folder; returns at once.
    virtual void openFolder(const std::string& path) = 0;
    // Calls `joined` whenever a listener may have come that heard nothing sent before it; a
    // transport that cannot tell never calls it.
    virtual void watchListeners(std::function<void()> joined) { (void)joined; }
};

}  // namespace quorvia
