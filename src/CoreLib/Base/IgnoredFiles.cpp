/*
 * Decides by name patterns alone, without touching the disk, which items stay local. The upload
 * check reduces its argument to the last component, whereas the folder check expects a bare name.
 */
#include "CoreLib/Base/IgnoredFiles.h"

#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/PathUtil.h"
#include "CoreLib/Base/StringUtil.h"

#include <string>

namespace quorvia {

namespace {

// Swap, lock and autosave files of the editors of this desktop.
bool isEditorLitter(std::string_view c)
{
    // The size test keeps a lone "#" from counting as both start and end. ".swp" matches with any
    // beginning, ".swo" and ".swx" only in names starting with a dot.
    return (c.size() > 1 && c.starts_with('#') && c.ends_with('#')) || c.starts_with(".#") || c.ends_with(".kate-swp") ||
           c.ends_with(".swp") || (c.starts_with('.') && (c.ends_with(".swo") || c.ends_with(".swx"))) ||
           (c.starts_with(".~lock.") && c.ends_with('#'));
}

}  // namespace

bool IgnoredFiles::shouldIgnoreForUpload(std::string_view pathOrName)
{
    const std::string component = PathUtil::lastPathComponent(pathOrName);
    std::string_view c = component;
    // A tilde counts at any position, so "a~b.txt" matches as "a.txt~" does. The atomic-save test
    // receives the whole argument, not just the name.
    return c.find("DS_Store") != std::string_view::npos || c.starts_with("._") ||
           c.find('~') != std::string_view::npos || c.ends_with(".tmp") || c.starts_with(".fuse_hidden") ||
           c.ends_with(".crdownload") || c.starts_with(".dat.nosync") || isEditorLitter(c) ||
           PathUtil::hasAtomicWritePattern(pathOrName);
}

bool IgnoredFiles::shouldIgnoreFolderUploadForName(std::string_view name)
{
    return StringUtil::matches(name, kMSOfficeTempFolderRegEx) || name.find(".AU.") != std::string_view::npos ||
           name == "(A Document Being Saved By AUHelperService)";
}

}  // namespace quorvia
