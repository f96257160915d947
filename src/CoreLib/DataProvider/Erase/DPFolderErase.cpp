/*
 * Builds a folder erase from the ID alone, ignoring the flag.
 */
#include "CoreLib/DataProvider/Erase/DPFolderErase.h"

namespace quorvia {

DPFolderErase::DPFolderErase(std::string folderID, bool)
    : folderID_(std::move(folderID))
{
}

}  // namespace quorvia
