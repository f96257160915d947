/*
 * Passes changes already made in the mirror on to the drive, as resets of its cached index or as
 * one prepared removal step.
 */
#include "CoreLib/Timeline/TimelineMirror.h"

#include "CoreLib/Base/PathUtil.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Persistence/DBIFolder.h"

namespace quorvia::TimelineMirror {

void forgetParentOf(const std::string& relativePath)
{
    forgetBelow(PathUtil::stringByDeletingLastPathComponent(relativePath));
}

void forgetBelow(const std::string& relativePath)
{
    // An empty prefix would match every path, so nothing is reset for it.
    if (relativePath.empty())
        return;
    if (auto drive = ServiceRegistry::shared().vfs())
        drive->resetIndexForPrefix(relativePath);
}

DriveEcho::Step removal(const std::shared_ptr<DBIFolder>& container)
{
    DriveEcho::Step step{container, DriveEcho::Operation::Remove, container->fullPath(), {}, {}, {}};
    // Null nodes are left out, so the step lists only nodes that exist.
    for (const auto& node : container->nodesRecursive())
        if (node)
            step.alsoMarked.push_back(node);
    return step;
}

}  // namespace quorvia::TimelineMirror
