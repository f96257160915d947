#pragma once

#include <optional>
#include <string>
#include <vector>

#include "RefServer/ServiceState.h"

namespace quorvia::refserver {

// A body already in the body store, with what the listings show of it.
struct StoredBody {
    std::string key;
    std::int64_t size = 0;
    std::string md5;
};
StoredBody storeBody(BodyStore& bodies, std::string_view content);

// What one user does to one tenant. Every change appends the timeline entries that the
// client's handlers expect, whoever made it (the REST routes, the control endpoints, seeds
// never). Failures are thrown as ApiError.
class TenantOperations {
public:
    TenantOperations(ServiceState& state, Tenant& tenant, std::string actor);

    Collection& collection(const std::string& id);
    Folder& folder(const std::string& id);
    Document& document(const std::string& id);  // trashed documents count as missing
    Link& link(const std::string& id);

    // Collections
    std::string createCollection(const std::string& name);
    void renameCollection(const std::string& id, const std::string& name);
    Json eraseCollection(const std::string& id, bool onlyOwnedDocuments);
    void addDocumentsToCollection(const std::string& id, const std::vector<std::string>& documentIDs);
    void removeDocumentsFromCollection(const std::string& id, const std::vector<std::string>& documentIDs);

    // Folders; `parent` empty means the collection's top level
    std::string createFolder(const std::string& name, const std::string& parent, const std::string& collection);
    void renameFolder(const std::string& id, const std::string& name);
    void moveFolder(const std::string& id, const std::string& parent, const std::string& collection);
    Json eraseFolder(const std::string& id, bool onlyOwnedDocuments);
    void addDocumentsToFolder(const std::string& id, const std::vector<std::string>& documentIDs);
    void removeDocumentsFromFolder(const std::string& id, const std::vector<std::string>& documentIDs,
                                   bool removeFromCollection);

    // Documents
    struct NewDocument {
        std::string filename;
        StoredBody body;
        std::string folder;                    // add-to-folder
        std::vector<std::string> collections;  // add-to-collection
    };
    std::string createDocument(const NewDocument& request);
    int uploadVersion(const std::string& id, const StoredBody& body, const std::string& filename);
    int renameDocument(const std::string& id, const std::string& filename);
    // False when the document is refused (locked by someone else).
    bool deleteDocument(const std::string& id);
    void restoreDocument(const std::string& id);
    void deleteVersion(const std::string& id, int version);
    int revertDocument(const std::string& id, int version);
    void moveDocumentToFolder(const std::string& id, const std::string& sourceFolder, const std::string& targetFolder);
    void addLock(const std::string& id, const std::string& lock);
    void removeLock(const std::string& id, const std::string& lock);
    void changeDocumentOwner(const std::string& id, const std::string& owner);

    // Sharing and membership events that no REST call of the client makes
    void shareCollection(const std::string& id, const std::vector<std::string>& users, const std::vector<std::string>& groups);
    void unshareCollection(const std::string& id, const std::string& user);
    void changeCollectionOwner(const std::string& id, const std::string& owner);
    void enableAuditing(const std::string& id);
    void setOptIn(const std::string& id, bool optedIn);
    void shareFolder(const std::string& id, const std::vector<std::string>& users, const std::vector<std::string>& groups);
    void unshareFolder(const std::string& id, const std::string& user);
    void deleteGroup(const std::string& id);
    void addUserToGroup(const std::string& group, const std::string& user);
    void removeUserFromGroup(const std::string& group, const std::string& user);

    // Links; exactly one of the three targets is set in `target`
    Link& createLink(const Link& target);
    void updateLink(const std::string& id, const Link& wanted);
    void deleteLink(const std::string& id);

    // Every document filed anywhere in the collection / in the folder (deep: its subtree).
    std::vector<const Document*> documentsInCollection(const std::string& collection) const;
    std::vector<const Document*> documentsInFolder(const std::string& folder, bool deep) const;
    std::vector<std::string> subtree(const std::string& folder) const;  // the folder and all below, parents first

    // The documents erased for good so far, each as {"id", "md5" of its current version, "versions": [md5…]}:
    // once gone, nothing else can tell which bytes an erase took.
    const Json& erased() const { return erased_; }

private:
    void event(const std::string& type, Json details);
    Json documentDetails(const Document& document) const;
    void fileInCollection(Document& document, const std::string& collection);
    void removeFromCollection(Document& document, const std::string& collection);
    void eraseDocument(const std::string& id);
    void detachLink(const std::string& linkID);
    void validateName(const std::string& name) const;
    Json erase(const std::string& collection, const std::vector<std::string>& folders, bool onlyOwned,
               bool& containerKept);

    ServiceState& state_;
    Tenant& tenant_;
    std::string actor_;
    Json erased_ = Json::array();
};

}  // namespace quorvia::refserver
