#pragma once

#include "CoreLib/Base/Services/StatusEffectsService.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvia {

class ConflictManagerService;
class DAOTenant;
class VFSService;
class DBDocument;
class DBFile;
class ManagedObject;
class ManagedObjectStore;
class ServiceRegistry;

// The one place that decides whether local content may go. Content holds bytes the service has
// not got, or one side of a conflict, when its folder carries the mark of unsent content (read
// or not: a mark that cannot be read counts), when a file of it was refused for good with its
// bytes in place, when the document is in conflict, when the file was made on the drive and has
// no document yet, or when a change of one of its files waits in the command queue or its upload
// runs (the drive answers that on any thread). Every removal or replacement of a content folder
// or of a data file goes through here, and what is protected stays; the person's own removals on
// the drive go too, but only what the person chose.
class ContentKeeper : public std::enable_shared_from_this<ContentKeeper> {
public:
    // The registry's keeper, made on its first use. It reaches the drive (a change waiting in its
    // command queue, an upload in execution, a new upload) through that registry for as long as
    // the registry lives; without it nothing counts as waiting. It tells nobody: whoever decides
    // a removal tells the person. Any thread.
    static ContentKeeper& of(ServiceRegistry& registry);
    explicit ContentKeeper(std::weak_ptr<ServiceRegistry> registry);

    // What the deletion of a record of `store` means for its content, on the main thread (off it
    // a deletion leaves the content alone): a document's content goes unless protected, and so
    // does the folder of an AppleDouble companion (removed off the main thread). Whoever opens a
    // tenant store that names content folders calls this before the store is shared; a second
    // call adds nothing.
    void watchDeletions(ManagedObjectStore& store);

    bool holdsUnsent(const DBDocument& document) const;
    bool holdsUnsent(const DBFile& file) const;
    // What a folder tells of itself (the mark), for entries no record names; any thread.
    static bool folderHoldsUnsent(const std::filesystem::path& folder);

    // Removes the content folder unless it is protected; whether nothing of it is left.
    bool removeContentOf(const DBDocument& document, std::string_view why) const;
    bool removeContentOf(const DBFile& file, std::string_view why) const;
    // A folder of the downloads folder that names no record, or whose record was judged
    // already; the mark, and a change waiting for the content it holds, are asked again at the
    // moment of removal. Any thread.
    bool removeFolder(const std::filesystem::path& folder, std::string_view why) const;
    // Removes the entries of the downloads folder that no synced document or file needs and
    // that hold nothing unsent, asking the stores `tenants` gives (asked once, only when the
    // downloads folder could be read); the files whose content went are unsynced, shown through
    // `effectsOf` their tenant. Main thread.
    using TenantStores = std::function<std::vector<std::shared_ptr<DAOTenant>>()>;
    void deleteOrphanedDocuments(const TenantStores& tenants, const StatusEffectsOf& effectsOf) const;
    // Every version folder of the document's content but `kept`, unless the content is
    // protected. The folder's mark, and a change waiting for its content, are asked again at
    // the moment of removal (any thread).
    void removeOlderVersions(const std::filesystem::path& folder, const std::string& kept) const;
    // The person removed or replaced `file` on the drive (a delete, a file moved or saved over it,
    // a new file made at its place): `item`, its content folder, a version folder or a data file
    // of it, goes even when it holds bytes the service has not got, as the person chose. What the
    // person did not choose stays: whatever lies outside the file's content (another file's or
    // document's), and the service's side of its document's conflict. Main thread; whether
    // nothing of `item` is left.
    bool removeChosen(const std::filesystem::path& item, const DBFile& file, std::string_view why) const;
    // The same for the document of the file the person removed or replaced.
    bool removeChosen(const std::filesystem::path& item, const DBDocument& document, std::string_view why) const;

    // The content of the current version may be replaced by a fresh download of the same number.
    bool mayReplaceCurrentVersion(const DBDocument& document) const;

    // Where the bytes of one file go when they are set aside, taken from its records on the main
    // thread so that the move itself needs none.
    struct SetAsideItem {
        std::string name;                    // the file's name, as the person knew it
        std::filesystem::path from;          // its bytes
        std::filesystem::path content;       // the content folder holding them, removed once kept
        std::filesystem::path folder;        // the kept folder it goes to
        // A copy only, even within one file system: the original and its content folder stay
        // for whoever keeps using them until the copy is known to be needed (a repair's swap).
        bool copyOnly = false;
        // The content folder stays even when the bytes moved by a rename: its owner may move
        // them back (a repair whose swap failed).
        bool contentStays = false;
    };
    // What became of one file's bytes: kept at `keptAt`, or left at `from` for `whyNot` (words).
    struct SetAsideResult {
        std::string name;
        std::filesystem::path from;
        std::optional<std::filesystem::path> keptAt;
        std::string whyNot;
        std::filesystem::path content;  // the content folder the bytes came from
        // No bytes were at `from` any more: nothing stayed behind, so nothing counts as not kept.
        bool missing = false;
        bool kept() const { return keptAt.has_value(); }
    };
    // What became of a batch: the kept folder, each file's result, and where the bytes not kept
    // stay (set by whoever moves them on; empty when they stay where `from` says).
    struct SetAsideOutcome {
        std::filesystem::path folder;
        std::vector<SetAsideResult> results;
        std::optional<std::filesystem::path> unkeptStayIn;
        std::size_t keptCount() const;
        // Files whose bytes stayed where they were.
        std::size_t unkeptCount() const;
    };

    // Moves the bytes into `item.folder` (made 0700 where missing; " (2)" and so on before the
    // extension when the name is taken): within one file system by a rename; across file systems
    // by a copy made only when there is room for it, synced with its folder before the original
    // goes. The content folder goes once the bytes are kept; on any failure everything stays
    // where it was. Blocks: never on the main thread.
    static SetAsideResult moveAside(const SetAsideItem& item);
    // The items moved one after another, on the caller's thread (the set-aside queue of whoever
    // decided the moves); a content folder goes once every item naming it was kept. Blocks.
    SetAsideOutcome setAside(const std::vector<SetAsideItem>& items, const std::filesystem::path& folder) const;

    // A name of the kept path made from a name the service gives, by the drive's rule (length
    // in bytes included); `identifier` names what has no usable name.
    static std::string keptName(std::string_view name, std::string_view identifier);

    // A document gone on the service whose unsent bytes the removal keeps here: one of its files
    // (the one whose change waits, else the first visible one) keeps those bytes as a file made
    // on the drive, in the same folder, and goes up as a new document (the caller tells the
    // person), and a conflict of the document leaves `conflicts` (the tenant's, when it has one).
    // The other files and the document record are left to the caller. Main thread; the file
    // kept, or none when the bytes could not be moved.
    std::shared_ptr<DBFile> keepAsNewDocument(const std::shared_ptr<DBDocument>& document, DAOTenant& dao,
                                              StatusEffectsService& effects, ConflictManagerService* conflicts) const;

private:
    std::shared_ptr<VFSService> drive() const;
    bool changeWaits(const DBFile& file) const;
    bool changeWaitsIn(const std::filesystem::path& folder) const;
    void recordWillBeDeleted(ManagedObject& record);
    std::shared_ptr<DBFile> fileToKeep(const DBDocument& document) const;

    std::weak_ptr<ServiceRegistry> registry_;
};

}  // namespace quorvia
