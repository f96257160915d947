/*
 * Asks uname for the kernel's name and release, and reads the leading dotted numbers of a release
 * into a comparable version, which is 0.0.0 when uname fails.
 */
#include "CoreLib/Base/SystemVersion.h"

#include <cstdlib>

#include <sys/utsname.h>

namespace quorvia {

SemanticVersion SemanticVersion::parse(const std::string& text)
{
    SemanticVersion version;
    long* parts[] = {&version.major, &version.minor, &version.patch};
    const char* cursor = text.c_str();
    for (long* part : parts) {
        char* end = nullptr;
        long value = std::strtol(cursor, &end, 10);
        if (end == cursor)
            break;
        *part = value;
        // "6.1.0-18-amd64" fills all three parts before the dash matters; "6.x" gives 6.0.0,
        // because no digits follow the dot.
        if (*end != '.')
            break;
        cursor = end + 1;
    }
    return version;
}

SemanticVersion SystemVersion::systemVersion()
{
    utsname names{};
    if (uname(&names) != 0)
        return {};
    return SemanticVersion::parse(names.release);
}

std::string SystemVersion::operatingSystemVersionString()
{
    utsname names{};
    if (uname(&names) != 0)
        return "Linux";
    return std::string(names.sysname) + " " + names.release;
}

}  // namespace quorvia
