#include "CoreLib/VFS/PathHandlers/PHNode.h"

#include "CoreLib/Main/Anonymizer.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/NodeDao.h"
#include "CoreLib/Util/DBPathHelper.h"
#include "CoreLib/VFS/VFS.h"
#include "Platform/Log.h"

#include <cerrno>

namespace quorvia {

bool PHNode::moveItemAtPath(const std::string& source, const std::string& destination, Error* error)
{
    QV_LOG_INFO(kLogContextVFS, "Move refused: {} to {}", X(source), X(destination));
    return fail(error, ENOMEM);
}

bool PHNode::mirrorHasItemAtPath(const std::string& path, Error* error)
{
    bool found = false;
    hopToMain(error, [&] {
        auto dao = vfs_.pathHelper().daoForPath(path);
        found = dao && NodeDao::evenDeletedFindByPath(path, dao->node()) != nullptr;
    });
    return found;
}

}  // namespace quorvia
