/*
 * Provides the application's version as a fixed string literal.
 */
#include "CoreLib/Main/Version.h"

namespace quorvia {

const char* applicationVersion()
{
    return "0.1.0";
}

}  // namespace quorvia
