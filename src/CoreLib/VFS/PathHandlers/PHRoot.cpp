/*
 * Dates the root folder with the sign-in time kept in the user defaults. The first caller loads
 * that date, or stores the present time when none is kept; later callers reuse the member it
 * filled.
 */
#include "CoreLib/VFS/PathHandlers/PHRoot.h"

#include "CoreLib/Base/Constants.h"
#include "Platform/PropertyList.h"
#include "Platform/UserDefaults.h"

namespace quorvia {

FileAttributes::Date PHRoot::creationDate()
{
    // An exception in here leaves the flag unset, so the next call tries again.
    std::call_once(once_, [this] {
        auto defaults = UserDefaults::standard();
        if (auto stored = defaults->dateForKey(kSettingsUserLoginDate)) {
            creationDate_ = stored->timePoint();
            return;
        }
        auto now = PlistDate::now();
        defaults->setDate(kSettingsUserLoginDate, now);
        defaults->synchronize();
        creationDate_ = now.timePoint();
    });
    return creationDate_;
}

std::optional<FileAttributes> PHRoot::attributesOfItemAtPath(const UserFileSystemCall&, const std::string&,
                                                             const UserFileSystemHandle*, Error*)
{
    auto date = creationDate();
    return directoryAttributes(date, date);
}

}  // namespace quorvia
