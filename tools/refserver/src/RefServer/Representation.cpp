/*
 * Turns the service's collections, folders, documents and links into the JSON that clients
 * receive. For the first three, a FieldSelection decides which keys are written besides "id",
 * which is always there; links are written without one. The functions only read the model and
 * return new values. Whether a key is left out or written with an empty value carries meaning, so
 * the two are not interchangeable.
 */
#include "RefServer/Representation.h"

#include <sstream>

#include "RefServer/Dates.h"

namespace quorvia::refserver {
namespace {

// Wraps the ids as {"visible": ["u1", "u2"]}; without ids the inner array is empty, but the key
// stays.
Json visible(const std::vector<std::string>& ids) { return Json{{"visible", ids}}; }

}  // namespace

FieldSelection FieldSelection::fromList(const std::string& commaSeparated) {
    FieldSelection selection;
    // Creates the set even if no name follows, so an empty list selects nothing instead of
    // counting as no selection at all.
    selection.keys_.emplace();
    std::stringstream stream(commaSeparated);
    std::string key;
    while (std::getline(stream, key, ',')) {
        // Skips the gaps in lists such as "name,,owner". Names are otherwise taken literally,
        // spaces included.
        if (!key.empty()) {
            selection.keys_->insert(key);
        }
    }
    return selection;
}

FieldSelection FieldSelection::fromArray(const Json& names) {
    FieldSelection selection;
    selection.keys_.emplace();
    for (const auto& name : names) {
        // Entries of another type are passed over without an error: ["name", 3] selects just
        // "name".
        if (name.is_string()) {
            selection.keys_->insert(name.get<std::string>());
        }
    }
    return selection;
}

// Climbs from parent to parent and puts each one in front, so the result runs from the outermost
// folder down and leaves out the folder itself. For C inside B inside A it is [A, B]; for a
// top-level folder it is empty.
std::vector<std::string> folderPath(const Tenant& tenant, const Folder& folder) {
    std::vector<std::string> path;
    std::string parent = folder.parent;
    // The depth bound guards against a cycle a broken seed could hold.
    while (!parent.empty() && path.size() < tenant.folders.size()) {
        // Added before it is looked up, so a parent id that is not in the tenant still appears, as
        // the first entry, and the climb ends there.
        path.insert(path.begin(), parent);
        auto found = tenant.folders.find(parent);
        if (found == tenant.folders.end()) {
            break;
        }
        parent = found->second.parent;
    }
    return path;
}

Json collectionJson(const Tenant& tenant, const Collection& collection, const FieldSelection& fields) {
    Json json = {{"id", collection.id}};
    if (fields.wants("name")) json["name"] = collection.name;
    if (fields.wants("owner") && !collection.owner.empty()) json["owner"] = collection.owner;
    // Presence of either key means "shared" to the client, so unshared collections carry neither.
    if (collection.shared || !collection.users.empty() || !collection.groups.empty()) {
        // Once a collection counts as shared, both keys can appear, even with nothing in them: one
        // user and no groups gives an empty "visible" list under "groups".
        if (fields.wants("users")) json["users"] = visible(collection.users);
        if (fields.wants("groups")) json["groups"] = visible(collection.groups);
    }
    if (fields.wants("link") && !collection.linkID.empty()) json["link"] = collection.linkID;
    if (fields.wants("filter-params") && collection.filterParams) json["filter-params"] = *collection.filterParams;
    if (fields.wants("auditing")) json["auditing"] = collection.auditing;
    if (fields.wants("need-to-opt-in")) json["need-to-opt-in"] = collection.needToOptIn;
    // Worked out by going through the tenant's folders, so the cost is paid only when the key is
    // asked for.
    if (fields.wants("has-folders")) {
        bool hasFolders = false;
        for (const auto& [id, folder] : tenant.folders) {
            // A folder without a parent is enough to decide this, since nested folders sit below
            // one.
            if (folder.collection == collection.id && folder.parent.empty()) {
                hasFolders = true;
                break;
            }
        }
        json["has-folders"] = hasFolders;
    }
    if (fields.wants("archived-date") && collection.archivedDate) {
        json["archived-date"] = formatDate(*collection.archivedDate);
    }
    return json;
}

Json folderJson(const Tenant& tenant, const Folder& folder, const FieldSelection& fields) {
    Json json = {{"id", folder.id}};
    if (fields.wants("name")) json["name"] = folder.name;
    if (fields.wants("has-subfolders")) {
        bool hasSubfolders = false;
        for (const auto& [id, other] : tenant.folders) {
            // Looks at direct children only, and the first one found settles it.
            if (other.parent == folder.id) {
                hasSubfolders = true;
                break;
            }
        }
        json["has-subfolders"] = hasSubfolders;
    }
    // Unlike in a collection, these two are written even when empty.
    if (fields.wants("users")) json["users"] = visible(folder.users);
    if (fields.wants("groups")) json["groups"] = visible(folder.groups);
    // A top-level folder is reported with the word "none", not with an empty string or a missing
    // key.
    if (fields.wants("parent")) json["parent"] = folder.parent.empty() ? std::string("none") : folder.parent;
    if (fields.wants("collection")) json["collection"] = folder.collection;
    if (fields.wants("path")) json["path"] = folderPath(tenant, folder);
    if (fields.wants("link") && !folder.linkID.empty()) json["link"] = folder.linkID;
    if (fields.wants("owner") && !folder.owner.empty()) json["owner"] = folder.owner;
    return json;
}

Json documentJson(const Tenant&, const Document& document, const FieldSelection& fields) {
    // Filename, size, dates and hash belong to the current version, while locks, owner and
    // placement belong to the document as a whole. This is a reference, not a copy, when current()
    // returns one.
    const DocumentVersion& version = document.current();
    Json json = {{"id", document.id}};
    if (fields.wants("filename")) json["filename"] = version.filename;
    if (fields.wants("size")) json["size"] = version.size;
    if (fields.wants("version")) json["version"] = version.number;
    if (fields.wants("version-date")) json["version-date"] = formatDate(version.versionDate);
    if (fields.wants("upload-date")) json["upload-date"] = formatDate(version.uploadDate);
    if (fields.wants("collections")) {
        // Collections are wrapped in "visible", but the folders below go out as a bare array; the
        // two shapes differ on purpose of the format, so one helper cannot serve both.
        json["collections"] = visible(std::vector<std::string>(document.collections.begin(), document.collections.end()));
    }
    if (fields.wants("folders")) json["folders"] = std::vector<std::string>(document.folders.begin(), document.folders.end());
    // An absent "locks" tells the client to drop every lock, so it is always written.
    if (fields.wants("locks")) json["locks"] = document.locks;
    if (fields.wants("locked-by") && !document.lockedBy.empty()) json["locked-by"] = document.lockedBy;
    // The nested braces become an object, not an array, because each inner pair starts with a
    // string.
    if (fields.wants("representations")) json["representations"] = {{"jpg", document.jpg}, {"png", document.png}};
    if (fields.wants("link") && !document.linkID.empty()) json["link"] = document.linkID;
    if (fields.wants("owner") && !document.owner.empty()) json["owner"] = document.owner;
    if (fields.wants("archived-date") && document.archivedDate) json["archived-date"] = formatDate(*document.archivedDate);
    // Left out when the version has no checksum, so an empty string is never sent as a hash.
    if (fields.wants("hash") && !version.md5.empty()) json["hash"] = version.md5;
    return json;
}

Json linkJson(const Link& link, const std::string& webOrigin) {
    // "view-only" is always present; the other limits appear only when they are set.
    Json access = {{"view-only", link.viewOnly}};
    if (link.expiryDate) access["expiry-date"] = formatDate(*link.expiryDate);
    if (link.maxDownloads) access["max-downloads"] = *link.maxDownloads;
    if (!link.password.empty()) access["password"] = link.password;
    // The web address is the given origin, "/share/" and the id, so `webOrigin` must come without
    // a trailing slash.
    Json json = {{"id", link.id}, {"web", webOrigin + "/share/" + link.id}, {"access-control", access},
                 {"downloads", link.downloads}};
    // At most one target is named, with a document before a collection and a collection before a
    // folder. A link that has none of them gets no target key.
    if (!link.documentID.empty()) {
        json["document-id"] = link.documentID;
    } else if (!link.collection.empty()) {
        json["collection"] = link.collection;
    } else if (!link.folder.empty()) {
        json["folder"] = link.folder;
    }
    return json;
}

}  // namespace quorvia::refserver
