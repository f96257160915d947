#pragma once

#include <string>

namespace quorvia::uninstaller {

// The uninstaller keeps no log files: its lines go to the system log and to standard error.
void openSystemLog();
void systemLog(const std::string& message);

}  // namespace quorvia::uninstaller
