#pragma once

#include <string_view>

namespace quorvia {

// Files and folders created on the drive that are never uploaded: system litter, editors'
// temporary files and the temporary items of atomic saves.
class IgnoredFiles {
public:
    static bool shouldIgnoreForUpload(std::string_view pathOrName);
    static bool shouldIgnoreFolderUploadForName(std::string_view name);
};

}  // namespace quorvia
