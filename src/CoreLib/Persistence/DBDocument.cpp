/*
 * Derives what the rest of the program asks of a document: local paths, download URLs, recently
 * sent hashes, and answers gathered from its files and locks. Local paths start at folderFor and
 * add the version and the identifier, so they change with the version. Sent hashes live in one
 * space-separated string, oldest first, which is parsed on reading and rewritten whole on each
 * change.
 */
#include "CoreLib/Persistence/DBDocument.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/PathUtil.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DBIFolder.h"
#include "CoreLib/Persistence/DBLink.h"
#include "CoreLib/Persistence/DBLock.h"
#include "CoreLib/Persistence/DBTenant.h"
#include "CoreLib/Persistence/RecordFolders.h"
#include "CoreLib/Persistence/RecordTenant.h"
#include "Platform/Http/HttpURL.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"

#include <algorithm>

namespace quorvia {

namespace {

// The identifier becomes a directory name, so one that fails the path component check yields no
// path, and neither does a missing base folder. The path methods below pass that empty result on.
std::optional<std::filesystem::path> folderFor(const DBDocument& document, bool previews)
{
    const std::string documentID = document.entityID();
    if (!PathUtil::isSafePathComponent(documentID))
        return std::nullopt;
    const auto& folders = RecordFolders::of(document.managedObjectContext().get());
    auto folder = previews ? folders.previewsFolder() : folders.downloadsFolder();
    if (!folder)
        return std::nullopt;
    return *folder / documentID;
}

}  // namespace

FetchRequest DBDocument::fetchRequest() { return FetchRequest{kEntityName, {}, {}, 0}; }

void DBDocument::setName(std::optional<std::string> v)
{
    // The cloud extension is dropped before storing, so name() may differ from what was set here.
    if (v)
        v = PathUtil::stringByDeletingCloudExtension(*v);
    setString("name", std::move(v));
}

std::shared_ptr<DBLink> DBDocument::link() const { return related<DBLink>("link"); }

void DBDocument::setLink(const std::shared_ptr<DBLink>& link) { setRelatedObject("link", link); }

std::vector<std::shared_ptr<DBLock>> DBDocument::locks() const { return relatedAll<DBLock>("locks"); }

void DBDocument::addLocksObject(const std::shared_ptr<DBLock>& lock) { addRelatedObject("locks", lock); }

void DBDocument::removeLocksObject(const std::shared_ptr<DBLock>& lock) { removeRelatedObject("locks", lock); }

DBDocument::Files DBDocument::files() const { return relatedAll<DBFile>("files"); }

namespace {
// Enough for the saves a queue can hold of one document between two timeline batches.
constexpr std::size_t kKeptSentHashes = 16;
}  // namespace

std::vector<std::string> DBDocument::sentHashes() const
{
    std::vector<std::string> hashes;
    const std::string text = stringValue("sentHashes");
    // For "a1 b2" the first pass takes positions 0 to 2 and moves to 3; the second finds no space,
    // takes the rest and ends the loop.
    for (std::size_t at = 0; at < text.size();) {
        auto end = text.find(' ', at);
        if (end == std::string::npos)
            end = text.size();
        // Leading or doubled spaces give empty pieces, which are skipped.
        if (end > at)
            hashes.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return hashes;
}

void DBDocument::addSentHash(const std::string& hash)
{
    // A space separates entries, so a hash containing one would be read back as two.
    if (hash.empty() || hash.find(' ') != std::string::npos)
        return;
    auto hashes = sentHashes();
    // A hash added again moves to the end. That keeps entries unique and ordered by their latest
    // addition, the order forgetSentUpTo relies on.
    std::erase(hashes, hash);
    hashes.push_back(hash);
    // With 17 hashes the erase stops one past the start, so only the oldest goes.
    if (hashes.size() > kKeptSentHashes)
        hashes.erase(hashes.begin(), hashes.end() - kKeptSentHashes);
    std::string text;
    for (const auto& each : hashes)
        text += (text.empty() ? "" : " ") + each;
    setString("sentHashes", std::move(text));
}

bool DBDocument::wasSent(const std::string& hash) const
{
    if (hash.empty())
        return false;
    const auto hashes = sentHashes();
    return std::find(hashes.begin(), hashes.end(), hash) != hashes.end();
}

void DBDocument::forgetSentUpTo(const std::string& hash)
{
    auto hashes = sentHashes();
    auto found = std::find(hashes.begin(), hashes.end(), hash);
    if (found == hashes.end())
        return;
    // The match goes together with everything older: forgetting "b" in "a b c" leaves "c". An
    // unknown hash has already returned above, leaving the list untouched.
    hashes.erase(hashes.begin(), found + 1);
    std::string text;
    for (const auto& each : hashes)
        text += (text.empty() ? "" : " ") + each;
    // An emptied list is stored as no value, not as an empty string.
    setString("sentHashes", hashes.empty() ? std::optional<std::string>() : std::optional(text));
}

std::string DBDocument::tenantID() const
{
    // A document without a context has no tenant to name and answers with an empty string.
    auto context = managedObjectContext();
    return context ? context->tenantID() : std::string();
}

std::string DBDocument::description() const { return X(name()); }

std::string DBDocument::downloadVersionURL() const
{
    // In a conflict the remote version is the one to fetch: with local version 3 and remote
    // version 5 the URL ends in ";version=5". A missing number becomes 0.
    auto fetched = hasConflict() ? remoteConflictVersion() : version();
    return "document/" + percentEncode(entityID()) + ";version=" + std::to_string(fetched.value_or(0));
}

std::string DBDocument::downloadPreviewURL() const
{
    return "document/" + percentEncode(entityID()) + ";preview=480x480;pages=1";
}

std::optional<std::filesystem::path> DBDocument::dataDirectoryURL() const { return folderFor(*this, false); }

std::optional<std::filesystem::path> DBDocument::dataVersionURL() const
{
    auto folder = dataDirectoryURL();
    if (!folder)
        return std::nullopt;
    // Each version has its own directory, and a document without a version uses "0".
    return *folder / std::to_string(version().value_or(0));
}

std::optional<std::filesystem::path> DBDocument::dataFileURL() const
{
    auto folder = dataVersionURL();
    // Document 42 at version 3 lies at 42/3/42 below the downloads folder.
    return folder ? std::optional(*folder / entityID()) : std::nullopt;
}

std::optional<std::filesystem::path> DBDocument::conflictVersionFileURL() const
{
    auto folder = dataDirectoryURL();
    // Unlike the local version, a missing remote version gives no path instead of falling back to
    // 0.
    if (!folder || !remoteConflictVersion())
        return std::nullopt;
    // This is a directory, laid out as in dataVersionURL, so both give the same path once
    // version() takes this number.
    return *folder / std::to_string(*remoteConflictVersion());
}

std::optional<std::filesystem::path> DBDocument::conflictDataFileURL() const
{
    auto folder = conflictVersionFileURL();
    return folder ? std::optional(*folder / entityID()) : std::nullopt;
}

std::optional<std::filesystem::path> DBDocument::previewFileURL() const
{
    auto folder = folderFor(*this, true);
    if (!folder)
        return std::nullopt;
    return *folder / std::to_string(version().value_or(0)) / entityID();
}

bool DBDocument::syncInProgress() const { return syncInProgress(files()); }

// Takes a list the caller already has, which spares reading the relationship again.
bool DBDocument::syncInProgress(const Files& files)
{
    return std::any_of(files.begin(), files.end(), [](const auto& file) { return file->syncInProgress(); });
}

bool DBDocument::hasVisibleFile() const
{
    auto all = files();
    return std::any_of(all.begin(), all.end(), [](const auto& file) { return file->visible(); });
}

bool DBDocument::hasSyncedFile() const { return hasSyncedFile(files()); }

bool DBDocument::hasSyncedFile(const Files& files)
{
    return std::any_of(files.begin(), files.end(), [](const auto& file) { return file->synced(); });
}

std::shared_ptr<DBFile> DBDocument::fileOfParent(const std::shared_ptr<DBIFolder>& container) const
{
    // Only the direct parent counts here, compared by pointer; fileForRootNode below compares the
    // top of the tree instead.
    for (auto& file : files())
        if (file->parent() == container)
            return file;
    return nullptr;
}

std::shared_ptr<DBFile> DBDocument::fileForRootNode(const std::shared_ptr<DBNode>& topLevelContainer) const
{
    for (auto& file : files())
        if (file->rootNode() == topLevelContainer)
            return file;
    return nullptr;
}

bool DBDocument::hasOtherVisibleRootExcept(const std::shared_ptr<DBNode>& topLevelContainer) const
{
    for (const auto& file : files()) {
        auto top = file->rootNode();
        // A file that is its own root has no container above it and does not count as another
        // place where the document is visible.
        if (top != topLevelContainer && top != file && top->visible())
            return true;
    }
    return false;
}

std::vector<std::string> DBDocument::fullPaths() const
{
    std::vector<std::string> out;
    for (const auto& file : files())
        out.push_back(file->fullPath());
    return out;
}

bool DBDocument::hasForbiddenCreateNewVersionLock() const
{
    auto tenant = RecordTenant::of(managedObjectContext().get()).tenantRecord();
    // The user's own lock does not stand in the way, whatever the list holds. Without a tenant
    // record or a lock holder, the list below decides.
    if (tenant && lockedBy() && *lockedBy() == tenant->userID())
        return false;
    auto all = locks();
    return std::any_of(all.begin(), all.end(), [](const auto& lock) { return lock->entityID() == kLockCreateNewVersion; });
}

}  // namespace quorvia
