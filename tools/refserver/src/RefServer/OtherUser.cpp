#include "RefServer/OtherUser.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <vector>

#include "RefServer/ApiError.h"
#include "RefServer/TenantOperations.h"

namespace quorvia::refserver {
namespace {

constexpr std::array<const char*, 6> kFileWords = {"notes", "report", "plan", "minutes", "budget", "summary"};
constexpr std::array<const char*, 3> kExtensions = {".txt", ".md", ".csv"};
constexpr std::array<const char*, 6> kFolderWords = {"Projects", "Archive", "Drafts", "Reviews", "Scans", "Assets"};

std::string extensionWithDot(const std::string& filename) {
    auto dot = filename.rfind('.');
    return dot == std::string::npos || dot == 0 ? std::string() : filename.substr(dot);
}

std::vector<Document*> liveDocuments(Tenant& tenant) {
    std::vector<Document*> found;
    for (auto& [id, document] : tenant.documents) {
        if (!document.trashed) found.push_back(&document);
    }
    return found;
}

std::vector<Folder*> allFolders(Tenant& tenant) {
    std::vector<Folder*> found;
    for (auto& [id, folder] : tenant.folders) found.push_back(&folder);
    return found;
}

}  // namespace

std::string colleagueOf(const Tenant& tenant) {
    for (const auto& [id, candidate] : tenant.users) {
        if (candidate.accountEmail.empty()) return id;
    }
    return tenant.users.empty() ? std::string() : tenant.users.begin()->first;
}

OtherUser::OtherUser(std::uint64_t seed, std::string tenant, std::string user)
    : random_(seed), tenant_(std::move(tenant)), user_(std::move(user)) {}

Json OtherUser::act(ServiceState& state) {
    Tenant* tenant = nullptr;
    if (!tenant_.empty()) {
        tenant = state.tenant(tenant_);
    } else if (!state.tenants.empty()) {
        tenant = &std::next(state.tenants.begin(), static_cast<long>(pick(state.tenants.size())))->second;
    }
    if (tenant == nullptr) return nullptr;
    std::string actor = user_.empty() ? colleagueOf(*tenant) : user_;
    if (actor.empty() || tenant->users.count(actor) == 0) return nullptr;

    Json done = {{"tenant", tenant->id}};
    Action action = pickAction();
    try {
        if (tenant->collections.empty()) {
            // Nothing can live outside a collection, so the first act makes one.
            TenantOperations operations(state, *tenant, actor);
            done["action"] = "create-collection";
            done["id"] = operations.createCollection("Shared work");
            return done;
        }
        if (!perform(action, state, *tenant, actor, done)) perform(Action::CreateDocument, state, *tenant, actor, done);
    } catch (const ApiError& error) {
        done["refused"] = error.text;
    }
    return done;
}

OtherUser::Action OtherUser::pickAction() {
    // Creations outweigh deletions, so that a long run keeps the tenant populated.
    static constexpr std::pair<Action, int> weights[] = {
        {Action::CreateDocument, 6}, {Action::RenameDocument, 3}, {Action::MoveDocument, 3},
        {Action::DeleteDocument, 2}, {Action::CreateFolder, 3},   {Action::RenameFolder, 2},
        {Action::MoveFolder, 2},     {Action::DeleteFolder, 1}};
    int total = 0;
    for (auto [action, weight] : weights) total += weight;
    int chosen = static_cast<int>(pick(static_cast<std::size_t>(total)));
    for (auto [action, weight] : weights) {
        if (chosen < weight) return static_cast<Action>(action);
        chosen -= weight;
    }
    return Action::CreateDocument;
}

std::string OtherUser::newFilename(const std::string& extension) {
    return std::string(kFileWords[pick(kFileWords.size())]) + "-" + std::to_string(++counter_) + extension;
}

std::string OtherUser::newFolderName() {
    return std::string(kFolderWords[pick(kFolderWords.size())]) + " " + std::to_string(++counter_);
}

bool OtherUser::perform(Action action, ServiceState& state, Tenant& tenant, const std::string& actor, Json& done) {
    TenantOperations operations(state, tenant, actor);
    std::vector<Document*> documents = liveDocuments(tenant);
    std::vector<Folder*> folders = allFolders(tenant);
    switch (action) {
    case Action::CreateDocument: {
        TenantOperations::NewDocument request;
        request.filename = newFilename(kExtensions[pick(kExtensions.size())]);
        // Into any folder or to the top level of any collection, all alike.
        std::size_t place = pick(folders.size() + tenant.collections.size());
        if (place < folders.size()) {
            request.folder = folders[place]->id;
        } else {
            request.collections = {std::next(tenant.collections.begin(), static_cast<long>(place - folders.size()))->first};
        }
        request.body = storeBody(state.bodies(), "Written elsewhere, change " + std::to_string(counter_) + ".\n");
        done["action"] = "create-document";
        done["id"] = operations.createDocument(request);
        return true;
    }
    case Action::RenameDocument: {
        if (documents.empty()) return false;
        Document& renamed = *documents[pick(documents.size())];
        done["action"] = "rename-document";
        done["id"] = renamed.id;
        operations.renameDocument(renamed.id, newFilename(extensionWithDot(renamed.current().filename)));
        return true;
    }
    case Action::MoveDocument: {
        // From one of its folders to another folder of the same collection.
        std::vector<std::pair<Document*, std::string>> movable;
        for (Document* candidate : documents) {
            for (const auto& folder : candidate->folders) movable.emplace_back(candidate, folder);
        }
        if (movable.empty()) return false;
        auto [moved, source] = movable[pick(movable.size())];
        auto sourceFolder = tenant.folders.find(source);
        if (sourceFolder == tenant.folders.end()) return false;
        std::vector<std::string> targets;
        for (const Folder* candidate : folders) {
            if (candidate->collection == sourceFolder->second.collection && moved->folders.count(candidate->id) == 0) {
                targets.push_back(candidate->id);
            }
        }
        if (targets.empty()) return false;
        std::string target = targets[pick(targets.size())];
        done["action"] = "move-document";
        done["id"] = moved->id;
        done["folder"] = target;
        operations.moveDocumentToFolder(moved->id, source, target);
        return true;
    }
    case Action::DeleteDocument: {
        if (documents.empty()) return false;
        Document& deleted = *documents[pick(documents.size())];
        done["action"] = "delete-document";
        done["id"] = deleted.id;
        if (!operations.deleteDocument(deleted.id)) done["refused"] = "locked by someone else";
        return true;
    }
    case Action::CreateFolder: {
        std::size_t place = pick(folders.size() + tenant.collections.size());
        std::string name = newFolderName();
        done["action"] = "create-folder";
        if (place < folders.size()) {
            done["id"] = operations.createFolder(name, folders[place]->id, {});
        } else {
            done["id"] = operations.createFolder(name, {}, std::next(tenant.collections.begin(), static_cast<long>(place - folders.size()))->first);
        }
        return true;
    }
    case Action::RenameFolder: {
        if (folders.empty()) return false;
        Folder& renamed = *folders[pick(folders.size())];
        done["action"] = "rename-folder";
        done["id"] = renamed.id;
        operations.renameFolder(renamed.id, newFolderName());
        return true;
    }
    case Action::MoveFolder: {
        // Below another folder outside its own subtree, or to the top of any collection.
        if (folders.empty()) return false;
        Folder& moved = *folders[pick(folders.size())];
        std::vector<std::string> below = operations.subtree(moved.id);
        std::vector<std::pair<std::string, std::string>> targets;  // parent, collection
        for (const auto& [id, collection] : tenant.collections) {
            if (!(moved.parent.empty() && moved.collection == id)) targets.emplace_back(std::string(), id);
        }
        for (const Folder* candidate : folders) {
            if (candidate->id != moved.parent && std::find(below.begin(), below.end(), candidate->id) == below.end()) {
                targets.emplace_back(candidate->id, std::string());
            }
        }
        if (targets.empty()) return false;
        auto [parent, collection] = targets[pick(targets.size())];
        done["action"] = "move-folder";
        done["id"] = moved.id;
        operations.moveFolder(moved.id, parent, collection);
        return true;
    }
    case Action::DeleteFolder: {
        // Only folders without subfolders, so that one act never empties a whole tree.
        std::vector<std::string> leaves;
        for (const Folder* candidate : folders) {
            bool hasChildren = std::any_of(folders.begin(), folders.end(),
                                           [&](const Folder* other) { return other->parent == candidate->id; });
            if (!hasChildren) leaves.push_back(candidate->id);
        }
        if (leaves.empty()) return false;
        std::string deleted = leaves[pick(leaves.size())];
        done["action"] = "delete-folder";
        done["id"] = deleted;
        operations.eraseFolder(deleted, false);
        return true;
    }
    }
    return false;
}

}  // namespace quorvia::refserver
