#pragma once

#include "support/SignedInClient.h"
#include "support/Wait.h"

#include "CoreLib/Base/StringUtil.h"
#include "Platform/Digest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <sstream>
#include <set>
#include <string>
#include <vector>

namespace quorvia::test {

namespace fs = std::filesystem;

// One item of a tree, as the drive or the service has it.
struct TreeItem {
    bool folder = false;
    std::int64_t size = 0;
    std::string hash;  // MD5 of the content; empty for folders

    bool operator==(const TreeItem&) const = default;
};
using Tree = std::map<std::string, TreeItem>;  // relative path -> item

inline std::ostream& operator<<(std::ostream& out, const TreeItem& item)
{
    return out << (item.folder ? "folder" : "file " + std::to_string(item.size) + " " + item.hash);
}

// The names in a folder of the drive, sorted; empty when it cannot be listed.
inline std::set<std::string> namesIn(const fs::path& folder)
{
    std::set<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
        names.insert(entry.path().filename().string());
    return names;
}

inline std::string contentOf(const fs::path& file)
{
    std::ifstream stream(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

inline void writeContent(const fs::path& file, const std::string& content)
{
    std::ofstream stream(file, std::ios::binary | std::ios::trunc);
    stream << content;
}

// A drive path with each name in the normal form the drive gives server names (NFKD).
inline std::string normalizedPath(const fs::path& relative)
{
    std::string path;
    for (const auto& part : relative)
        path += (path.empty() ? "" : "/") + StringUtil::normalize(part.string());
    return path;
}

// The drive below `folder` (paths relative to it, normalised); file hashes only when
// `withContent`.
inline Tree driveTree(const fs::path& folder, bool withContent = true)
{
    Tree tree;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        const auto relative = normalizedPath(fs::relative(it->path(), folder));
        if (it->is_directory(error)) {
            tree[relative] = {true, 0, ""};
        } else {
            const std::string content = withContent ? contentOf(it->path()) : std::string();
            tree[relative] = {false, static_cast<std::int64_t>(it->file_size(error)), withContent ? md5Hex(content) : ""};
        }
    }
    return tree;
}

// The service's records of a tenant as the drive shows them below the tenant's folder: its
// collections, their folders, and each document in every place it is filed (at a collection's
// top level when in none of that collection's folders). Names as the drive writes them.
inline Tree serverTree(RefServerFixture& server, const std::string& tenant, bool withContent = true)
{
    const auto state = server.tenantState(tenant);
    std::map<std::string, std::string> collectionPath, folderPath, folderCollection;
    for (const auto& collection : state["collections"])
        collectionPath[collection["id"]] = StringUtil::normalize(collection["name"].get<std::string>());
    std::map<std::string, nlohmann::json> folders;
    for (const auto& folder : state["folders"])
        folders[folder["id"]] = folder;
    std::function<std::string(const std::string&)> pathOf = [&](const std::string& id) -> std::string {
        if (auto known = folderPath.find(id); known != folderPath.end())
            return known->second;
        const auto& folder = folders[id];
        const std::string parent = folder.value("parent", "none");
        const std::string base = parent == "none" || parent.empty() ? collectionPath[folder["collection"]] : pathOf(parent);
        folderCollection[id] = folder["collection"];
        return folderPath[id] = base + "/" + StringUtil::normalize(folder["name"].get<std::string>());
    };
    Tree tree;
    for (const auto& [id, path] : collectionPath)
        tree[path] = {true, 0, ""};
    for (const auto& [id, folder] : folders)
        tree[pathOf(id)] = {true, 0, ""};
    for (const auto& document : state["documents"]) {
        if (document.value("trashed", false))
            continue;
        const TreeItem item{false, document.value("size", std::int64_t{0}),
                            withContent ? document.value("hash", std::string()) : std::string()};
        const std::string name = StringUtil::normalize(document["filename"].get<std::string>());
        std::set<std::string> collectionsWithFolders;
        for (const auto& folder : document["folders"]) {
            tree[pathOf(folder) + "/" + name] = item;
            collectionsWithFolders.insert(folderCollection[folder]);
        }
        for (const auto& collection : document["collections"]["visible"])
            if (!collectionsWithFolders.contains(collection))
                tree[collectionPath[collection] + "/" + name] = item;
    }
    return tree;
}

// "folder id/name" of every document filed twice under one name in one place of the service's
// tenant: what a repeated upload would leave.
inline std::vector<std::string> duplicatedDocuments(RefServerFixture& server, const std::string& tenant)
{
    const auto state = server.tenantState(tenant);
    std::map<std::string, std::string> collectionOfFolder;
    for (const auto& folder : state["folders"])
        collectionOfFolder[folder["id"]] = folder["collection"];
    std::map<std::string, int> places;
    for (const auto& document : state["documents"]) {
        if (document.value("trashed", false))
            continue;
        const std::string name = StringUtil::normalize(document["filename"].get<std::string>());
        std::set<std::string> collectionsWithFolders;
        for (const auto& folder : document["folders"]) {
            ++places[folder.get<std::string>() + "/" + name];
            collectionsWithFolders.insert(collectionOfFolder[folder]);
        }
        for (const auto& collection : document["collections"]["visible"])
            if (!collectionsWithFolders.contains(collection))
                ++places[collection.get<std::string>() + "/" + name];
    }
    std::vector<std::string> duplicated;
    for (const auto& [place, count] : places)
        if (count > 1)
            duplicated.push_back(place);
    return duplicated;
}

// Only the items below `prefix` ("Collection/Folder"), with paths relative to it.
inline Tree subtree(const Tree& tree, const std::string& prefix)
{
    Tree below;
    for (const auto& [path, item] : tree)
        if (path.starts_with(prefix + "/"))
            below[path.substr(prefix.size() + 1)] = item;
    return below;
}

// The differences of two trees, one line each, for failure messages and the workload's report.
inline std::string treeDifferences(const Tree& drive, const Tree& server)
{
    std::ostringstream text;
    for (const auto& [path, item] : drive) {
        auto other = server.find(path);
        if (other == server.end())
            text << "  only on the drive: " << path << " (" << item << ")\n";
        else if (!(other->second == item))
            text << "  differs: " << path << " drive " << item << ", service " << other->second << "\n";
    }
    for (const auto& [path, item] : server)
        if (!drive.contains(path))
            text << "  only on the service: " << path << " (" << item << ")\n";
    return text.str();
}

// A signed-in client with its drive mounted, for each test; stopped cleanly at the end, with
// its logs scanned for secrets.
class EndToEndTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        client.startService(seed());
        client.launch(true, clientEnvironment());
        ASSERT_TRUE(client.waitForMount());
    }
    void TearDown() override
    {
        if (client.running()) {
            EXPECT_TRUE(client.stop());
        }
        EXPECT_TRUE(client.logsAreFreeOfSecrets());
    }
    virtual nlohmann::json seed() { return SignedInClient::demoSeed(client.password()); }
    // What the client's environment has beyond its home's.
    virtual std::map<std::string, std::string> clientEnvironment() const { return {}; }

    fs::path tenantFolder(const std::string& name) const { return client.mountPath() / name; }

    // Waits until the service has `prefix` ("Collection/Folder") in `tenant` and holds below it
    // the same tree as the drive's tenant folder; on failure the message names the differences.
    ::testing::AssertionResult treesBecomeEqual(const std::string& tenant, const std::string& tenantName,
                                                const std::string& prefix, double seconds = 60)
    {
        Tree drive, server;
        bool served = false;
        bool equal = waitUntil(
            [&] {
                drive = driveTree(tenantFolder(tenantName) / prefix);
                const auto whole = serverTree(client.server(), tenant);
                served = whole.contains(prefix);
                server = subtree(whole, prefix);
                return served && drive == server;
            },
            seconds, 0.25);
        if (equal)
            return ::testing::AssertionSuccess();
        if (!served)
            return ::testing::AssertionFailure() << "the service has no " << prefix;
        return ::testing::AssertionFailure() << "below " << prefix << ":\n" << treeDifferences(drive, server);
    }

    SignedInClient client;
};

}  // namespace quorvia::test
