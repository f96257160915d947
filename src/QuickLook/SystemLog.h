#pragma once

#include <string>

namespace quorvia::quicklook {

// The preview programs have no log files of their own: their lines go to the system log and,
// for whoever started them (a desktop's thumbnail service, a test), to standard error as well.
void openSystemLog(const char* identifier);
void systemLog(const std::string& message);

}  // namespace quorvia::quicklook
