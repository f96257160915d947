/*
 * Tells whether an attribute set carries any key and renders the present ones as text. Both
 * functions go through the same seven optionals by hand, so a new key has to be added to each.
 */
#include "Platform/FileAttributes.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <vector>

namespace quorvia {

bool FileAttributes::empty() const
{
    // Presence counts, not value: a size of 0 makes the set non-empty.
    return !type && !size && !modificationDate && !creationDate && !posixPermissions && !ownerAccountID &&
           !groupOwnerAccountID;
}

namespace {

std::string formatDate(FileAttributes::Date date)
{
    // Cut to whole seconds, as %S would otherwise print the clock's fraction as well.
    auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(date);
    return fmt::format("{:%Y-%m-%d %H:%M:%S} +0000", seconds);
}

}  // namespace

std::string FileAttributes::description() const
{
    std::vector<std::string> entries;
    if (type)
        entries.push_back(fmt::format("NSFileType: {}", *type == FileType::Directory ? "NSFileTypeDirectory"
                                                                                      : "NSFileTypeRegular"));
    if (size)
        entries.push_back(fmt::format("NSFileSize: {}", *size));
    if (modificationDate)
        entries.push_back(fmt::format("NSFileModificationDate: {}", formatDate(*modificationDate)));
    if (creationDate)
        entries.push_back(fmt::format("NSFileCreationDate: {}", formatDate(*creationDate)));
    // Printed in decimal: 0644 appears as 420.
    if (posixPermissions)
        entries.push_back(fmt::format("NSFilePosixPermissions: {}", *posixPermissions));
    if (ownerAccountID)
        entries.push_back(fmt::format("NSFileOwnerAccountID: {}", *ownerAccountID));
    if (groupOwnerAccountID)
        entries.push_back(fmt::format("NSFileGroupOwnerAccountID: {}", *groupOwnerAccountID));
    // Doubled braces print as single ones, so an empty set gives "{}".
    return fmt::format("{{{}}}", fmt::join(entries, ", "));
}

}  // namespace quorvia
