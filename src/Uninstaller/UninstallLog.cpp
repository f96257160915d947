/*
 * Sends messages to syslog; openSystemLog comes first so that lines carry the program name and
 * process id, and the "%s" format keeps percent signs in a message literal.
 */
#include "Uninstaller/UninstallLog.h"

#include <syslog.h>

namespace quorvia::uninstaller {

void openSystemLog()
{
    ::openlog("quorvia-uninstall", LOG_PID | LOG_PERROR, LOG_USER);
}

void systemLog(const std::string& message)
{
    ::syslog(LOG_NOTICE, "%s", message.c_str());
}

}  // namespace quorvia::uninstaller
