#pragma once

#include "Platform/Error.h"

#include <filesystem>
#include <string>
#include <vector>

namespace quorvia {

// Removes local data: everything under the data directory, or the store of one tenant.
// Removals only ever happen inside the data directory and never follow a symbolic link: a link
// found on the way is removed itself, never what it points to.
class DeleteUtil {
public:
    // Logout and update steps: the data directory with everything in it. User defaults stay.
    static void deleteAll();
    // The same, sparing each of `spared` (items inside the data directory, or the whole
    // directory) and the folders above them: what the service has not got and a sign-out could
    // not set aside.
    static void deleteAllBut(const std::vector<std::filesystem::path>& spared);
    // The tenant's folder with its store files. The caller has released the store before.
    static void deleteDatabaseForTenant(const std::string& tenantID);

    // Removes `item` (a file, a link or a folder tree) when it lies strictly inside `root`,
    // walking by descriptors without following links. A missing item counts as removed.
    static bool removeItemInside(const std::filesystem::path& item, const std::filesystem::path& root, Error* error = nullptr);
    // The same with the data directory as the root.
    static bool removeDataItem(const std::filesystem::path& item, Error* error = nullptr);
};

}  // namespace quorvia
