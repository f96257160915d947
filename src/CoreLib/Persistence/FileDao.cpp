/*
 * Answers which file records still need uploading or syncing, and deletes leftover temporary
 * records. The upload rule is static state shared by every FileDao and guarded by ruleMutex; until
 * one is installed, a built-in name test stands in. Name rules are applied to fetched records in
 * memory, after the predicate has narrowed them.
 */
#include "CoreLib/Persistence/FileDao.h"

#include "CoreLib/Persistence/MirrorTypes.h"
#include "Platform/Log.h"

#include <mutex>

namespace quorvia {

namespace {

std::mutex ruleMutex;
FileDao::UploadIgnoreRule ignoreRule;  // guarded by ruleMutex

bool endsWith(const std::string& s, const std::string& suffix)
{
    // The size test comes first because the subtraction is unsigned and would wrap for a string
    // shorter than the suffix.
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The name tests of files that are never uploaded, until the full rule is installed.
bool builtInIgnoreRule(const std::string& path)
{
    // Only the last path component is tested, so "/a~b/x.txt" is judged as "x.txt" and is not
    // ignored.
    auto slash = path.find_last_of('/');
    std::string c = slash == std::string::npos ? path : path.substr(slash + 1);
    // find matches anywhere in the name, while rfind with position 0 is a prefix test: "a~1.txt"
    // is ignored, but "a._b" is not.
    return c.find("DS_Store") != std::string::npos || c.rfind("._", 0) == 0 || c.find('~') != std::string::npos ||
           endsWith(c, ".tmp") || c.rfind(".fuse_hidden", 0) == 0 || endsWith(c, ".crdownload") || c.rfind(".dat.nosync", 0) == 0;
}

}  // namespace

void FileDao::setUploadIgnoreRule(UploadIgnoreRule rule)
{
    std::lock_guard lock(ruleMutex);
    ignoreRule = std::move(rule);
}

bool FileDao::shouldIgnoreForUpload(const std::string& name)
{
    UploadIgnoreRule rule;
    {
        // The rule is copied under the lock and called after it is released, so a rule that calls
        // back into these functions cannot deadlock.
        std::lock_guard lock(ruleMutex);
        rule = ignoreRule;
    }
    return rule ? rule(name) : builtInIgnoreRule(name);
}

FileDao::List FileDao::regularWithoutDocument()
{
    List out;
    for (auto& file : fetchWithPredicate(Predicate::isNil("document") && Predicate::equal("appleDouble", V(0))).value_or(List{}))
        if (!shouldIgnoreForUpload(file->filename()))
            out.push_back(file);
    return out;
}

bool FileDao::syncingOrUnsyncedExist()
{
    auto notDeleted = Predicate::equal("markedForDeletion", V(false));
    // AppleDouble files count here while they are syncing; only the unsynced test below leaves
    // them out.
    if (countWithPredicate(Predicate::equal("currentSyncStatus", V(CurrentSyncStatusSyncing)) && notDeleted) > 0)
        return true;
    return countWithPredicate(Predicate::equal("currentSyncStatus", V(CurrentSyncStatusUnsynced)) && notDeleted &&
                              Predicate::equal("appleDouble", V(false))) > 0;
}

void FileDao::removeFuseHiddenFiles()
{
    auto files = fetchObjects(Predicate::beginsWith("filename", ".fuse_hidden")).value_or(Objects{});
    if (files.empty())
        return;
    QV_LOG_WARN(kLogContextVFS, "Deleting {} .fuse_hidden files.", files.size());
    // Passing true saves up to the store file, so a failed save throws from here.
    deleteEntities(files, true);
}

void FileDao::removeWordTempFiles()
{
    auto files = fetchObjects(Predicate::beginsWith("filename", "~$")).value_or(Objects{});
    if (files.empty())
        return;
    deleteEntities(files, true);
}

}  // namespace quorvia
