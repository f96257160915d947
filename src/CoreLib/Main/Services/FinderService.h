#pragma once

#include "Platform/Value.h"

#include <string>

namespace quorvia {

// What the application core needs of the desktop file manager's channel `AppCommChannel` and of
// the extension's process control.
class FinderService {
public:
    virtual ~FinderService() = default;
    virtual void send(const std::string& message, const UserInfo& data) = 0;
    // Ends the file-manager extension's processes (at quit).
    virtual void terminateExtension() = 0;
};

}  // namespace quorvia
