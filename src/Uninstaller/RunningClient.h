#pragma once

#include <string>

namespace quorvia::uninstaller {

// Whether the client with this identifier runs for this user: it owns its name on the session
// bus or holds its single-instance lock. Removing its files under it would lose unsent changes.
bool clientIsRunning(const std::string& identifier);

}  // namespace quorvia::uninstaller
