/*
 * Passes lines on to syslog; openlog may keep the identifier's pointer, so that string must
 * outlive the logging.
 */
#include "QuickLook/SystemLog.h"

#include <syslog.h>

namespace quorvia::quicklook {

void openSystemLog(const char* identifier)
{
    ::openlog(identifier, LOG_PID | LOG_PERROR, LOG_USER);
}

void systemLog(const std::string& message)
{
    ::syslog(LOG_NOTICE, "%s", message.c_str());
}

}  // namespace quorvia::quicklook
