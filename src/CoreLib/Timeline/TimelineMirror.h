#pragma once

#include "CoreLib/DataProvider/Root/DriveEcho.h"

#include <memory>
#include <string>

namespace quorvia {

class DBIFolder;

// How the handlers tell the drive what changed in the mirror alone, and how they remove a
// visible container through the drive.
namespace TimelineMirror {
// The drive forgets what it cached of the parent folder of a mount-relative path (its listing
// changed).
void forgetParentOf(const std::string& relativePath);
// The drive forgets what it cached below a mount-relative path.
void forgetBelow(const std::string& relativePath);
// The echo of a container's deletion: the container and everything below it are marked, so
// that the drive removes them locally and sends nothing to the server.
DriveEcho::Step removal(const std::shared_ptr<DBIFolder>& container);
}  // namespace TimelineMirror

}  // namespace quorvia
