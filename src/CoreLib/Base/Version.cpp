/*
 * Fixed string literals with static storage, so callers can keep the pointers and never free them.
 */
#include "CoreLib/Base/Version.h"

namespace quorvia {

const char* applicationVersion()
{
    return "0.1.0";
}

const char* applicationBuild()
{
    return "1";
}

const char* applicationExecutableName()
{
    return "quorvia";
}

}  // namespace quorvia
