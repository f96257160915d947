/*
 * Carries out the changes a user can make in one tenant: to collections, folders, documents with
 * their versions and locks, sharing, groups and links. An operation looks up its targets and
 * checks its input, throwing on a bad request, and then alters the records in memory; event() is
 * the one way from here to the timeline. Documents hold the ids of their collections and folders,
 * and filing one in a folder also files it in that folder's collection. Deleting a document only
 * marks it as trashed, while erasing removes its record, link and stored bodies. The caller must
 * hold the server's state lock.
 */
#include "RefServer/TenantOperations.h"

#include <algorithm>

#include "RefServer/ApiError.h"
#include "RefServer/Crypto.h"
#include "RefServer/Dates.h"
#include "RefServer/Representation.h"

namespace quorvia::refserver {
namespace {

constexpr std::size_t kMaxNameBytes = 1024;

// Removes every copy of the value and does nothing when there is none, so callers need not check
// first.
template <typename T>
void eraseValue(std::vector<T>& values, const T& value) {
    values.erase(std::remove(values.begin(), values.end(), value), values.end());
}

template <typename T>
bool contains(const std::vector<T>& values, const T& value) {
    return std::find(values.begin(), values.end(), value) != values.end();
}

}  // namespace

// Collects the key, size and MD5 that createDocument and uploadVersion copy into a version. An
// empty key means that the store failed; it becomes a 500 here, before a version can refer to
// content that was not stored.
StoredBody storeBody(BodyStore& bodies, std::string_view content) {
    StoredBody body{bodies.put(content), static_cast<std::int64_t>(content.size()), crypto::md5Hex(content)};
    if (body.key.empty()) throw ApiError(500, "the body could not be stored");
    return body;
}

// The actor becomes the owner of what is created and the creator named in events, and is compared
// with document owners and lock holders.
TenantOperations::TenantOperations(ServiceState& state, Tenant& tenant, std::string actor)
    : state_(state), tenant_(tenant), actor_(std::move(actor)) {}

// Throws instead of returning null, so a call that ignores the result serves as an existence
// check. The reference stays valid while other collections are added or erased, since std::map
// does not move its elements; the lookups below work alike.
Collection& TenantOperations::collection(const std::string& id) {
    auto found = tenant_.collections.find(id);
    if (found == tenant_.collections.end()) throw notFound("collection");
    return found->second;
}

Folder& TenantOperations::folder(const std::string& id) {
    auto found = tenant_.folders.find(id);
    if (found == tenant_.folders.end()) throw notFound("folder");
    return found->second;
}

// A trashed document counts as missing, so the operations that come through here cannot change it.
// restoreDocument searches the map itself for that reason.
Document& TenantOperations::document(const std::string& id) {
    auto found = tenant_.documents.find(id);
    if (found == tenant_.documents.end() || found->second.trashed) throw notFound("document");
    return found->second;
}

Link& TenantOperations::link(const std::string& id) {
    auto found = tenant_.links.find(id);
    if (found == tenant_.links.end()) throw notFound("link");
    return found->second;
}

void TenantOperations::event(const std::string& type, Json details) {
    state_.appendEvent(tenant_, type, actor_, std::move(details));
}

Json TenantOperations::documentDetails(const Document& document) const {
    return Json{{"document-id", document.id}, {"filename", document.current().filename}};
}

// The limit counts bytes, not characters: a name of 600 two-byte UTF-8 letters has 1200 bytes and
// is refused.
void TenantOperations::validateName(const std::string& name) const {
    if (name.empty() || name.size() > kMaxNameBytes) throw badRequest("invalid name");
    // The bytes must be unsigned: as a signed char, 0xC3 from a UTF-8 letter would be -61, fall
    // below 0x20 and be refused as a control character.
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f) throw badRequest("invalid name");
    }
}

// ---- collections

std::string TenantOperations::createCollection(const std::string& name) {
    // Checked before newID, so a refused name uses up no identifier.
    validateName(name);
    Collection created;
    created.id = state_.newID("c");
    created.name = name;
    created.owner = actor_;
    tenant_.collections[created.id] = created;
    event("collection-created", {{"collection", created.id}, {"name", name}});
    return created.id;
}

void TenantOperations::renameCollection(const std::string& id, const std::string& name) {
    validateName(name);
    Collection& renamed = collection(id);
    renamed.name = name;
    event("collection-renamed", {{"collection", id}, {"name", name}});
}

void TenantOperations::fileInCollection(Document& document, const std::string& collection) {
    // insert() tells whether the collection was new to the document. Filing twice is therefore
    // harmless and logs one event, and callers need not test membership.
    if (document.collections.insert(collection).second) {
        Json details = documentDetails(document);
        details["collection"] = collection;
        event("document-added-to-collection", details);
    }
}

// Takes the document out of the collection and out of the folders that belong to it, since a
// document in a folder must also be in the folder's collection. With folders f1 in c1 and f2 in
// c2, removal from c1 drops f1 and keeps f2. One event covers it all.
void TenantOperations::removeFromCollection(Document& document, const std::string& collection) {
    if (document.collections.erase(collection) == 0) return;
    for (auto it = document.folders.begin(); it != document.folders.end();) {
        auto found = tenant_.folders.find(*it);
        if (found != tenant_.folders.end() && found->second.collection == collection) {
            // erase() returns the next position; advancing the erased iterator would be undefined.
            it = document.folders.erase(it);
        } else {
            ++it;
        }
    }
    Json details = documentDetails(document);
    details["collection"] = collection;
    event("document-removed-from-collection", details);
}

void TenantOperations::addDocumentsToCollection(const std::string& id, const std::vector<std::string>& documentIDs) {
    collection(id);
    // A first pass only checks that the documents exist, so one unknown id fails the request
    // before any document has changed. The other operations on lists of documents do the same.
    for (const auto& documentID : documentIDs) document(documentID);
    for (const auto& documentID : documentIDs) fileInCollection(document(documentID), id);
}

void TenantOperations::removeDocumentsFromCollection(const std::string& id, const std::vector<std::string>& documentIDs) {
    collection(id);
    for (const auto& documentID : documentIDs) document(documentID);
    for (const auto& documentID : documentIDs) removeFromCollection(document(documentID), id);
}

// ---- folders

std::vector<std::string> TenantOperations::subtree(const std::string& root) const {
    // Lists the root and then the folders below it, level by level, so a parent comes before its
    // children; erase() depends on that order. With b and c inside a, and d inside b, the result
    // is a, b, c, d.
    std::vector<std::string> ids = {root};
    // The list grows while it is walked, so the loop uses an index and reads size() anew;
    // push_back could invalidate iterators. It ends only because no folder lies below itself,
    // which moveFolder ensures.
    for (std::size_t i = 0; i < ids.size(); ++i) {
        for (const auto& [id, candidate] : tenant_.folders) {
            if (candidate.parent == ids[i]) ids.push_back(id);
        }
    }
    return ids;
}

std::string TenantOperations::createFolder(const std::string& name, const std::string& parent,
                                           const std::string& collectionID) {
    validateName(name);
    std::string holder = collectionID;
    if (!parent.empty()) {
        // A subfolder takes its parent's collection, whatever collectionID says, so a folder tree
        // never spans two collections.
        holder = folder(parent).collection;
    } else {
        if (collectionID.empty()) throw badRequest("a folder needs a parent folder or a collection");
        collection(collectionID);
    }
    // Names are unique among the folders with the same collection and parent, compared byte by
    // byte: "Plans" and "plans" can stand side by side.
    for (const auto& [id, sibling] : tenant_.folders) {
        if (sibling.collection == holder && sibling.parent == parent && sibling.name == name) {
            throw ApiError(409, kFolderExistsExplanation);
        }
    }
    Folder created;
    created.id = state_.newID("f");
    created.name = name;
    created.collection = holder;
    created.parent = parent;
    created.owner = actor_;
    tenant_.folders[created.id] = created;
    event("folder-created", {{"folder", created.id},
                             {"parent", parent.empty() ? std::string("none") : parent},
                             {"collection", holder},
                             {"folder-name", name}});
    return created.id;
}

void TenantOperations::renameFolder(const std::string& id, const std::string& name) {
    validateName(name);
    Folder& renamed = folder(id);
    for (const auto& [otherID, sibling] : tenant_.folders) {
        // The folder itself is left out of the comparison, so renaming it to the name it already
        // has is no conflict.
        if (otherID != id && sibling.collection == renamed.collection && sibling.parent == renamed.parent &&
            sibling.name == name) {
            throw ApiError(409, kFolderExistsExplanation);
        }
    }
    renamed.name = name;
    event("folder-renamed", {{"folder", id}, {"folder-name", name}, {"collection", renamed.collection}});
}

// Moves a folder with everything below it, under another parent or to the top level of a
// collection. The checks come before the first change, so a refused move leaves the tree as it
// was.
void TenantOperations::moveFolder(const std::string& id, const std::string& parent, const std::string& collectionID) {
    Folder& moved = folder(id);
    std::string target = collectionID;
    if (!parent.empty()) {
        std::vector<std::string> below = subtree(id);
        // The subtree includes the folder itself, so this refuses both the folder and its
        // descendants as the new parent. Such a move would close a loop, and subtree() would never
        // end.
        if (contains(below, parent)) throw badRequest("a folder cannot move into itself");
        target = folder(parent).collection;
    } else {
        if (collectionID.empty()) throw badRequest("a move needs a parent folder or a collection");
        collection(collectionID);
    }
    for (const auto& [otherID, sibling] : tenant_.folders) {
        if (otherID != id && sibling.collection == target && sibling.parent == parent && sibling.name == moved.name) {
            throw ApiError(409, kFolderExistsExplanation);
        }
    }
    // Copied before the loop below overwrites moved.collection; the document pass needs the old
    // value.
    std::string previous = moved.collection;
    moved.parent = parent;
    std::vector<std::string> below = subtree(id);
    // The folders below must follow their root into the new collection. This has to happen before
    // the documents are examined, or the moved folders would still count as belonging to the
    // previous collection.
    for (const auto& folderID : below) tenant_.folders[folderID].collection = target;
    event("folder-moved", {{"folder", id},
                           {"parent", parent.empty() ? std::string("none") : parent},
                           {"collection", target},
                           {"previous-collection", previous},
                           {"folder-name", moved.name}});
    // Within one collection the documents' memberships stay right as they are.
    if (previous == target) return;
    for (auto& [documentID, document] : tenant_.documents) {
        bool inSubtree = std::any_of(below.begin(), below.end(),
                                     [&](const std::string& f) { return document.folders.count(f) > 0; });
        if (!inSubtree) continue;
        // A document leaves the previous collection only if none of its folders is still there.
        // One filed in the moved folder alone goes from c1 to c2; one that is also in another
        // folder of c1 keeps c1 and gains c2.
        bool stillInPrevious = std::any_of(document.folders.begin(), document.folders.end(), [&](const std::string& f) {
            return tenant_.folders[f].collection == previous;
        });
        if (!stillInPrevious && document.collections.erase(previous) > 0) {
            Json details = documentDetails(document);
            details["collection"] = previous;
            event("document-removed-from-collection", details);
        }
        fileInCollection(document, target);
    }
}

void TenantOperations::addDocumentsToFolder(const std::string& id, const std::vector<std::string>& documentIDs) {
    Folder& target = folder(id);
    for (const auto& documentID : documentIDs) document(documentID);
    for (const auto& documentID : documentIDs) {
        Document& added = document(documentID);
        // A document already in the folder is skipped and logs no event.
        if (added.folders.count(id) > 0) continue;
        // The collection comes first, so the timeline shows the document entering the collection
        // before the folder.
        fileInCollection(added, target.collection);
        added.folders.insert(id);
        Json details = documentDetails(added);
        details["folder"] = id;
        details["collection"] = target.collection;
        event("document-added-to-folder", details);
    }
}

void TenantOperations::removeDocumentsFromFolder(const std::string& id, const std::vector<std::string>& documentIDs,
                                                 bool alsoFromCollection) {
    Folder& source = folder(id);
    for (const auto& documentID : documentIDs) document(documentID);
    for (const auto& documentID : documentIDs) {
        Document& removed = document(documentID);
        if (removed.folders.erase(id) > 0) {
            Json details = documentDetails(removed);
            details["folder"] = id;
            details["collection"] = source.collection;
            event("document-removed-from-folder", details);
        }
        // Applies even when the document was not in this folder, and also takes it out of the
        // collection's other folders.
        if (alsoFromCollection) removeFromCollection(removed, source.collection);
    }
}

// ---- erase

std::vector<const Document*> TenantOperations::documentsInCollection(const std::string& collectionID) const {
    std::vector<const Document*> found;
    for (const auto& [id, document] : tenant_.documents) {
        // Trashed documents are left out, so eraseCollection does not erase them; it only strips
        // the collection from them.
        if (!document.trashed && document.collections.count(collectionID) > 0) found.push_back(&document);
    }
    return found;
}

// With deep, documents in the folders below count too.
std::vector<const Document*> TenantOperations::documentsInFolder(const std::string& folderID, bool deep) const {
    std::vector<std::string> folders = deep ? subtree(folderID) : std::vector<std::string>{folderID};
    std::set<std::string> wanted(folders.begin(), folders.end());
    std::vector<const Document*> found;
    for (const auto& [id, document] : tenant_.documents) {
        if (document.trashed) continue;
        for (const auto& f : document.folders) {
            if (wanted.count(f) > 0) {
                found.push_back(&document);
                // One match is enough; without the break, a document in two of the wanted folders
                // would be listed twice.
                break;
            }
        }
    }
    return found;
}

// Drops only the link record, for a node that is about to go itself. deleteLink is for nodes that
// stay, as it also clears their link id.
void TenantOperations::detachLink(const std::string& linkID) {
    if (!linkID.empty()) tenant_.links.erase(linkID);
}

// Removes a document for good, unlike deleteDocument. The event, the entry in erased_, the link
// and the bodies all need data from the record, so the record goes last.
void TenantOperations::eraseDocument(const std::string& id) {
    Document& erased = tenant_.documents.at(id);
    event("document-deleted", documentDetails(erased));
    Json versions = Json::array();
    for (const auto& version : erased.versions) versions.push_back(version.md5);
    erased_.push_back({{"id", erased.id}, {"md5", erased.current().md5}, {"versions", versions}});
    detachLink(erased.linkID);
    for (const auto& version : erased.versions) {
        if (!version.bodyKey.empty()) state_.bodies().remove(version.bodyKey);
    }
    tenant_.documents.erase(id);
}

// Erases the documents of the given folders (and, with a collection, of the whole
// collection), keeping what the caller may not erase; reports what was kept.
Json TenantOperations::erase(const std::string& collectionID, const std::vector<std::string>& folders, bool onlyOwned,
                             bool& containerKept) {
    std::vector<const Document*> candidates;
    if (!collectionID.empty()) {
        candidates = documentsInCollection(collectionID);
    } else {
        // eraseFolder passes a subtree, whose first element is the folder to erase, so the deep
        // search from there covers the whole list.
        candidates = documentsInFolder(folders.front(), true);
    }
    // Ids are collected first, since the candidate pointers dangle once eraseDocument has removed
    // their records.
    std::vector<std::string> erased;
    std::vector<std::string> kept;
    for (const Document* candidate : candidates) {
        // With onlyOwned, documents of other owners are kept; without it, all candidates are
        // erased.
        if (onlyOwned && candidate->owner != actor_) {
            kept.push_back(candidate->id);
        } else {
            erased.push_back(candidate->id);
        }
    }
    // A folder stays while it, or a folder below it, holds a kept document.
    std::set<std::string> keptFolders;
    for (const auto& keptID : kept) {
        for (const auto& f : tenant_.documents.at(keptID).folders) {
            // A kept document may also be in folders outside this request; those are not at stake.
            if (!contains(folders, f)) continue;
            keptFolders.insert(f);
            auto found = tenant_.folders.find(f);
            std::vector<std::string> ancestors = folderPath(tenant_, found->second);
            // The folders on the path must stay too, or a kept folder would lose its parent. If c
            // lies in b and b in a, a kept document in c keeps all three, while an empty sibling
            // of c is still erased.
            keptFolders.insert(ancestors.begin(), ancestors.end());
        }
    }
    for (const auto& id : erased) eraseDocument(id);
    std::vector<std::string> reportedFolders;
    // Runs backwards because the list has parents before children: a folder is erased after the
    // ones below it.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        if (keptFolders.count(*it) > 0) {
            reportedFolders.push_back(*it);
            continue;
        }
        Folder& gone = tenant_.folders.at(*it);
        event("folder-deleted", {{"folder", gone.id}, {"collection", gone.collection}, {"folder-name", gone.name}});
        detachLink(gone.linkID);
        // Trashed documents are included, so a restored one does not refer to a folder that is
        // gone.
        for (auto& [documentID, document] : tenant_.documents) document.folders.erase(gone.id);
        tenant_.folders.erase(*it);
    }
    containerKept = !kept.empty();
    Json answer = Json::object();
    // The two keys appear only when something was kept, so a complete erase answers with an empty
    // object.
    if (!kept.empty()) answer["documents-not-deleted"] = kept;
    if (!reportedFolders.empty()) answer["folders-not-deleted"] = reportedFolders;
    return answer;
}

Json TenantOperations::eraseCollection(const std::string& id, bool onlyOwnedDocuments) {
    collection(id);
    std::vector<std::string> folders;
    for (const auto& [folderID, candidate] : tenant_.folders) {
        // Starts from the top-level folders only and lets subtree() add the rest. Starting from
        // each folder would list the nested ones twice, and erase() would throw on the second
        // removal of the same folder.
        if (candidate.collection == id && candidate.parent.empty()) {
            std::vector<std::string> below = subtree(folderID);
            folders.insert(folders.end(), below.begin(), below.end());
        }
    }
    bool kept = false;
    Json answer = erase(id, folders, onlyOwnedDocuments, kept);
    // One kept document is enough to keep the collection with its link, though the other documents
    // and the folders no longer needed are gone by now.
    if (!kept) {
        detachLink(tenant_.collections.at(id).linkID);
        tenant_.collections.erase(id);
        for (auto& [documentID, document] : tenant_.documents) document.collections.erase(id);
        event("collection-deleted", {{"collection", id}});
    }
    return answer;
}

Json TenantOperations::eraseFolder(const std::string& id, bool onlyOwnedDocuments) {
    folder(id);
    bool kept = false;
    // The flag is not needed here: whether the folder itself stays was settled inside erase(),
    // which reports it under "folders-not-deleted". A folder can be kept merely because one below
    // it holds a kept document.
    return erase({}, subtree(id), onlyOwnedDocuments, kept);
}

// ---- documents

std::string TenantOperations::createDocument(const NewDocument& request) {
    // Name, folder and collections are all checked before an id is taken or a record stored, so a
    // bad request leaves nothing behind.
    validateName(request.filename);
    std::string folderCollection;
    if (!request.folder.empty()) folderCollection = folder(request.folder).collection;
    for (const auto& c : request.collections) collection(c);

    Document created;
    created.id = state_.newID("d");
    created.owner = actor_;
    DocumentVersion version;
    version.number = 1;
    version.filename = request.filename;
    version.size = request.body.size;
    version.md5 = request.body.md5;
    version.bodyKey = request.body.key;
    version.uploadDate = nowMillis();
    // Starts from the upload time but may come out different, since version dates must be unique
    // within the tenant.
    version.versionDate = state_.allocateVersionDate(tenant_, version.uploadDate);
    created.versions.push_back(version);
    // Work goes on with the element in the map; changes to the local copy would be lost from here
    // on.
    Document& stored = tenant_.documents[created.id] = created;

    for (const auto& c : request.collections) fileInCollection(stored, c);
    if (!request.folder.empty()) {
        // Does nothing when the request also named the folder's collection, so that event is
        // logged once.
        fileInCollection(stored, folderCollection);
        stored.folders.insert(request.folder);
        Json details = documentDetails(stored);
        details["folder"] = request.folder;
        details["collection"] = folderCollection;
        event("document-added-to-folder", details);
    }
    return created.id;
}

// Adds a version on top of the present ones and returns its number. An empty filename keeps the
// current name.
int TenantOperations::uploadVersion(const std::string& id, const StoredBody& body, const std::string& filename) {
    Document& updated = document(id);
    DocumentVersion version;
    version.number = updated.current().number + 1;
    version.filename = filename.empty() ? updated.current().filename : filename;
    // Runs before the version date is allocated and the version is added, so a bad name changes
    // nothing.
    validateName(version.filename);
    version.size = body.size;
    version.md5 = body.md5;
    version.bodyKey = body.key;
    version.uploadDate = nowMillis();
    version.versionDate = state_.allocateVersionDate(tenant_, version.uploadDate);
    updated.versions.push_back(version);
    Json details = documentDetails(updated);
    details["version"] = version.number;
    event("document-new-version-uploaded", details);
    return version.number;
}

int TenantOperations::renameDocument(const std::string& id, const std::string& filename) {
    validateName(filename);
    Document& renamed = document(id);
    // A rename makes a new version that shares the previous content.
    DocumentVersion version = renamed.current();
    version.number += 1;
    version.filename = filename;
    // The upload date stays that of the copied version, as no content was uploaded; only the
    // version date is new.
    version.versionDate = state_.allocateVersionDate(tenant_, nowMillis());
    renamed.versions.push_back(version);
    Json details = documentDetails(renamed);
    details["version"] = version.number;
    event("document-renamed", details);
    return version.number;
}

bool TenantOperations::deleteDocument(const std::string& id) {
    Document& deleted = document(id);
    // Only someone else's lock stops the deletion: the holder may delete a locked document. This
    // returns false instead of throwing, so the caller must look at the result.
    if (!deleted.locks.empty() && !deleted.lockedBy.empty() && deleted.lockedBy != actor_) return false;
    // Record, versions, bodies, folders and link all stay, which is what lets restoreDocument
    // bring the document back by clearing the flag.
    deleted.trashed = true;
    event("document-deleted", documentDetails(deleted));
    return true;
}

void TenantOperations::restoreDocument(const std::string& id) {
    auto found = tenant_.documents.find(id);
    // A document that exists but is not in the trash is refused as well.
    if (found == tenant_.documents.end() || !found->second.trashed) throw notFound("trashed document");
    found->second.trashed = false;
    event("document-restored-from-trash", documentDetails(found->second));
}

void TenantOperations::deleteVersion(const std::string& id, int number) {
    Document& changed = document(id);
    if (changed.versions.size() < 2) throw badRequest("the only version cannot be deleted");
    auto found = std::find_if(changed.versions.begin(), changed.versions.end(),
                              [&](const DocumentVersion& v) { return v.number == number; });
    if (found == changed.versions.end()) throw notFound("version");
    // Copied out because erase() invalidates the iterator.
    std::string bodyKey = found->bodyKey;
    changed.versions.erase(found);
    // Versions made by renaming or reverting share the body of the version they copy. If version 1
    // was renamed to make version 2, deleting version 1 must leave the body for version 2; it is
    // removed only when no remaining version has the key.
    bool shared = std::any_of(changed.versions.begin(), changed.versions.end(),
                              [&](const DocumentVersion& v) { return v.bodyKey == bodyKey; });
    if (!shared && !bodyKey.empty()) state_.bodies().remove(bodyKey);
    Json details = documentDetails(changed);
    details["version"] = number;
    event("document-version-deleted", details);
}

// Brings an old version back by adding a copy of it on top, so the versions in between stay. With
// versions 1 to 3 and 3 current, reverting to 1 adds version 4 with the name and body of version
// 1.
int TenantOperations::revertDocument(const std::string& id, int number) {
    Document& changed = document(id);
    auto found = std::find_if(changed.versions.begin(), changed.versions.end(),
                              [&](const DocumentVersion& v) { return v.number == number; });
    if (found == changed.versions.end()) throw notFound("version");
    // A copy, not a reference: push_back below may reallocate the versions.
    DocumentVersion version = *found;
    version.number = changed.current().number + 1;
    version.uploadDate = nowMillis();
    version.versionDate = state_.allocateVersionDate(tenant_, version.uploadDate);
    changed.versions.push_back(version);
    Json details = documentDetails(changed);
    details["version"] = version.number;
    event("document-reverted", details);
    return version.number;
}

void TenantOperations::moveDocumentToFolder(const std::string& id, const std::string& sourceFolder,
                                            const std::string& targetFolder) {
    Document& moved = document(id);
    Folder& source = folder(sourceFolder);
    Folder& target = folder(targetFolder);
    if (moved.folders.count(sourceFolder) == 0) throw badRequest("the document is not in the source folder");
    // Staying in one collection means that the document's collections need no change here.
    if (source.collection != target.collection) throw badRequest("a move stays within one collection");
    moved.folders.erase(sourceFolder);
    moved.folders.insert(targetFolder);
    Json details = documentDetails(moved);
    details["source-folder"] = sourceFolder;
    details["target-folder"] = targetFolder;
    details["collection"] = target.collection;
    event("document-moved-to-folder", details);
}

void TenantOperations::addLock(const std::string& id, const std::string& lock) {
    if (lock.empty()) throw badRequest("missing lock");
    Document& locked = document(id);
    // Setting the same lock again stores it once, though the event is logged each time.
    if (!contains(locked.locks, lock)) locked.locks.push_back(lock);
    locked.lockedBy = actor_;
    Json details = documentDetails(locked);
    details["lock"] = lock;
    event("document-lock-added", details);
}

void TenantOperations::removeLock(const std::string& id, const std::string& lock) {
    Document& unlocked = document(id);
    eraseValue(unlocked.locks, lock);
    // The holder is stored once for all locks, so it is cleared only when the last lock is gone.
    if (unlocked.locks.empty()) unlocked.lockedBy.clear();
    Json details = documentDetails(unlocked);
    details["lock"] = lock;
    event("document-lock-removed", details);
}

void TenantOperations::changeDocumentOwner(const std::string& id, const std::string& owner) {
    Document& changed = document(id);
    // The new owner must be a user of this tenant, given by the id that keys the users map.
    if (tenant_.users.count(owner) == 0) throw notFound("user");
    changed.owner = owner;
    Json details = documentDetails(changed);
    details["owner"] = owner;
    event("document-ownership-changed", details);
}

// ---- sharing and groups

void TenantOperations::shareCollection(const std::string& id, const std::vector<std::string>& users,
                                       const std::vector<std::string>& groups) {
    Collection& shared = collection(id);
    for (const auto& user : users) {
        if (!contains(shared.users, user)) shared.users.push_back(user);
        // Sharing again lifts an earlier unshareCollection for this user.
        eraseValue(shared.unsharedFrom, user);
    }
    for (const auto& group : groups) {
        if (!contains(shared.groups, group)) shared.groups.push_back(group);
    }
    shared.shared = true;
    event("collection-shared", {{"collection", id}});
}

// An empty user ends the sharing with all users and groups; otherwise only that user is removed.
void TenantOperations::unshareCollection(const std::string& id, const std::string& user) {
    Collection& unshared = collection(id);
    if (user.empty()) {
        unshared.users.clear();
        unshared.groups.clear();
    } else {
        eraseValue(unshared.users, user);
        // Recorded even when the user was not in the list, as may be the case with access through
        // a group. The owner is never recorded.
        if (user != unshared.owner && !contains(unshared.unsharedFrom, user)) unshared.unsharedFrom.push_back(user);
    }
    // Removing one user leaves the collection shared as long as another user or a group remains.
    unshared.shared = !unshared.users.empty() || !unshared.groups.empty();
    event("collection-unshared", {{"collection", id}, {"user", user}});
}

void TenantOperations::changeCollectionOwner(const std::string& id, const std::string& owner) {
    Collection& changed = collection(id);
    if (tenant_.users.count(owner) == 0) throw notFound("user");
    changed.owner = owner;
    event("collection-ownership-changed", {{"collection", id}, {"owner", owner}});
}

void TenantOperations::enableAuditing(const std::string& id) {
    collection(id).auditing = true;
    event("collection-auditing-enabled", {{"collection", id}});
}

void TenantOperations::setOptIn(const std::string& id, bool optedIn) {
    // The stored flag has the opposite sense: opting in clears needToOptIn.
    collection(id).needToOptIn = !optedIn;
    event(optedIn ? "collection-opted-in" : "collection-opted-out", {{"collection", id}});
}

void TenantOperations::shareFolder(const std::string& id, const std::vector<std::string>& users,
                                   const std::vector<std::string>& groups) {
    Folder& shared = folder(id);
    for (const auto& user : users) {
        if (!contains(shared.users, user)) shared.users.push_back(user);
    }
    for (const auto& group : groups) {
        if (!contains(shared.groups, group)) shared.groups.push_back(group);
    }
    event("folder-shared", {{"folder", id}, {"collection", shared.collection}});
}

// As with collections, an empty user means everyone, groups included.
void TenantOperations::unshareFolder(const std::string& id, const std::string& user) {
    Folder& unshared = folder(id);
    if (user.empty()) {
        unshared.users.clear();
        unshared.groups.clear();
    } else {
        eraseValue(unshared.users, user);
    }
    event("folder-unshared", {{"folder", id}, {"user", user}, {"collection", unshared.collection}});
}

// Also takes the group's id out of the collections and folders shared with it. A collection shared
// with this group alone is no longer shared afterwards.
void TenantOperations::deleteGroup(const std::string& id) {
    if (tenant_.groups.erase(id) == 0) throw notFound("group");
    for (auto& [collectionID, c] : tenant_.collections) {
        eraseValue(c.groups, id);
        c.shared = !c.users.empty() || !c.groups.empty();
    }
    for (auto& [folderID, f] : tenant_.folders) eraseValue(f.groups, id);
    event("group-deleted", {{"group", id}});
}

void TenantOperations::addUserToGroup(const std::string& groupID, const std::string& user) {
    if (tenant_.users.count(user) == 0) throw notFound("user");
    // Creates the group on first use, so an unknown group id is no error here, whereas
    // removeUserFromGroup throws for one. The user was checked above, so a failed call creates no
    // group.
    Group& group = tenant_.groups[groupID];
    group.id = groupID;
    group.members.insert(user);
    event("user-added-to-group", {{"user", user}, {"group", groupID}});
}

void TenantOperations::removeUserFromGroup(const std::string& groupID, const std::string& user) {
    auto found = tenant_.groups.find(groupID);
    if (found == tenant_.groups.end()) throw notFound("group");
    // A group that loses its last member stays; only deleteGroup removes it.
    found->second.members.erase(user);
    event("user-removed-from-group", {{"user", user}, {"group", groupID}});
}

// ---- links

Link& TenantOperations::createLink(const Link& wanted) {
    // Points at the linkID of the node to be linked, so that one path serves all three kinds. When
    // several targets are given, the document wins over the collection and the collection over the
    // folder.
    std::string* holder = nullptr;
    if (!wanted.documentID.empty()) {
        holder = &document(wanted.documentID).linkID;
    } else if (!wanted.collection.empty()) {
        holder = &collection(wanted.collection).linkID;
    } else if (!wanted.folder.empty()) {
        holder = &folder(wanted.folder).linkID;
    } else {
        throw badRequest("a link needs a document, a collection or a folder");
    }
    // A node has one public link: asking again updates and returns it.
    if (!holder->empty() && tenant_.links.count(*holder) > 0) {
        updateLink(*holder, wanted);
        return tenant_.links.at(*holder);
    }
    // Everything else is taken from the request; the id and the download count are set here, so a
    // caller cannot choose them.
    Link created = wanted;
    created.id = state_.newID("l");
    created.downloads = 0;
    *holder = created.id;
    return tenant_.links[created.id] = created;
}

void TenantOperations::updateLink(const std::string& id, const Link& wanted) {
    Link& updated = link(id);
    // An empty target field means "not given" and matches; a filled one must equal the stored
    // target.
    bool sameTarget = (wanted.documentID.empty() || wanted.documentID == updated.documentID) &&
                      (wanted.collection.empty() || wanted.collection == updated.collection) &&
                      (wanted.folder.empty() || wanted.folder == updated.folder);
    if (!sameTarget) throw badRequest("a link keeps its target");
    // These three are replaced even when the request leaves them out, so an update without an
    // expiry date removes the old one.
    updated.expiryDate = wanted.expiryDate;
    updated.password = wanted.password;
    updated.viewOnly = wanted.viewOnly;
    // The limit, in contrast, survives when it is left out: a limit of 5 stays 5 until another
    // number is given.
    if (wanted.maxDownloads) updated.maxDownloads = wanted.maxDownloads;
}

void TenantOperations::deleteLink(const std::string& id) {
    Link& gone = link(id);
    // Clears a node's link id only when it still names this link, so a node that has another link
    // by now keeps it.
    auto clear = [&](std::string& holder) {
        if (holder == id) holder.clear();
    };
    // The lookups go to the maps directly, so the link of a trashed document can be deleted too,
    // and a target that no longer exists is passed over without an error.
    if (auto d = tenant_.documents.find(gone.documentID); d != tenant_.documents.end()) clear(d->second.linkID);
    if (auto c = tenant_.collections.find(gone.collection); c != tenant_.collections.end()) clear(c->second.linkID);
    if (auto f = tenant_.folders.find(gone.folder); f != tenant_.folders.end()) clear(f->second.linkID);
    // Comes last, because gone refers to this record.
    tenant_.links.erase(id);
}

}  // namespace quorvia::refserver
