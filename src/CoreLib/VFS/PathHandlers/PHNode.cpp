#include "CoreLib/VFS/PathHandlers/PHNode.h"

#include "CoreLib/Main/Anonymizer.h"
#include "Platform/Log.h"

#include <cerrno>

namespace quorvia {

bool PHNode::moveItemAtPath(const std::string& source, const std::string& destination, Error* error)
{
    QV_LOG_INFO(kLogContextVFS, "Move refused: {} to {}", X(source), X(destination));
    return fail(error, ENOMEM);
}

}  // namespace quorvia
