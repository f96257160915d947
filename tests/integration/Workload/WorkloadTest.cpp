#include "integration/EndToEnd/EndToEndTest.h"

#include "support/ChildProcess.h"
#include "support/PrivateBus.h"

#include <cstdlib>
#include <unistd.h>
#include <functional>
#include <iostream>
#include <random>
#include <set>

namespace quorvia::test {
namespace {

// A random user working in a collection of its own ("Workload" in "Acme Corp") while the service
// misbehaves. The seed comes from QUORVIA_WORKLOAD_SEED ("random": a fresh one); without it a
// seed that CI keeps green. Every run prints it.
class WorkloadTest : public EndToEndTest {
protected:
    void SetUp() override
    {
        const char* given = std::getenv("QUORVIA_WORKLOAD_SEED");
        if (!given || !*given)
            seed = 699836180;
        else if (std::string(given) == "random")
            seed = std::random_device()();
        else
            seed = static_cast<unsigned>(std::strtoul(given, nullptr, 10));
        random.seed(seed);
        // A bus of its own: the notices counted are this client's alone, whatever else runs.
        ASSERT_TRUE(bus.start());
        EndToEndTest::SetUp();
        root = tenantFolder("Acme Corp") / "Workload";
        std::error_code error;
        ASSERT_TRUE(fs::create_directory(root, error)) << error.message();
    }

    std::map<std::string, std::string> clientEnvironment() const override
    {
        return {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}};
    }

    PrivateBus bus;
    // The tree as the user made it: relative path -> content, folders without one.
    std::map<std::string, std::optional<std::string>> model;
    unsigned seed = 0;
    std::mt19937 random;
    fs::path root;
    int created = 0;

    std::size_t pick(std::size_t count) { return std::uniform_int_distribution<std::size_t>(0, count - 1)(random); }

    std::string content()
    {
        const std::size_t size = pick(4) == 0 ? 0 : pick(48 * 1024);
        std::string out(size, '\0');
        for (auto& byte : out)
            byte = static_cast<char>('a' + pick(26));
        return out;
    }

    std::string newName(const char* prefix, const char* extension)
    {
        // Every fifth name carries a precomposed letter, which the drive stores decomposed.
        const auto number = created++;
        return std::string(prefix) + (number % 5 == 0 ? "\xC3\xA9" : "") + std::to_string(number) + extension;
    }

    std::vector<std::string> folders(bool withRoot = true)
    {
        std::vector<std::string> out;
        if (withRoot)
            out.push_back("");
        for (const auto& [path, item] : model)
            if (!item)
                out.push_back(path);
        return out;
    }

    std::vector<std::string> files()
    {
        std::vector<std::string> out;
        for (const auto& [path, item] : model)
            if (item)
                out.push_back(path);
        return out;
    }

    static std::string join(const std::string& folder, const std::string& name)
    {
        return folder.empty() ? name : folder + "/" + name;
    }

    static std::string parentOf(const std::string& path)
    {
        auto slash = path.rfind('/');
        return slash == std::string::npos ? std::string() : path.substr(0, slash);
    }

    // Moves a model entry and everything below it.
    void moveInModel(const std::string& from, const std::string& to)
    {
        std::map<std::string, std::optional<std::string>> moved;
        for (auto it = model.begin(); it != model.end();) {
            if (it->first == from || it->first.starts_with(from + "/")) {
                moved[to + it->first.substr(from.size())] = it->second;
                it = model.erase(it);
            } else {
                ++it;
            }
        }
        model.merge(moved);
    }

    void eraseInModel(const std::string& path)
    {
        std::erase_if(model, [&](const auto& entry) { return entry.first == path || entry.first.starts_with(path + "/"); });
    }

    static std::string nameOf(const std::string& path) { return fs::path(path).filename().string(); }

    // Files (by name) that random changes leave alone; while there are any, random changes make
    // no new files and remove no folders.
    std::set<std::string> untouched;

    // The drive refuses to move a folder while something below it is still on its way, as the
    // user would see it: the move did not happen.
    bool renamed(const std::string& from, const std::string& to)
    {
        std::error_code error;
        fs::rename(root / from, root / to, error);
        return !error;
    }

    // One random change; false when none of the chosen kind was possible.
    bool change()
    {
        auto allFiles = files();
        std::erase_if(allFiles, [&](const std::string& path) { return untouched.contains(nameOf(path)); });
        const auto allFolders = folders(false);
        const bool restricted = !untouched.empty();
        switch (pick(10)) {
        case 0:
        case 1:
        case 2: {  // new file
            if (restricted)
                return false;
            const std::string path = join(folders()[pick(folders().size())], newName("f", ".txt"));
            model[path] = content();
            writeContent(root / path, *model[path]);
            return true;
        }
        case 3: {  // rewritten or appended to
            if (allFiles.empty())
                return false;
            const auto& path = allFiles[pick(allFiles.size())];
            if (pick(3) == 0) {
                const std::string more = content();
                *model[path] += more;
                std::ofstream(root / path, std::ios::binary | std::ios::app) << more;
            } else {
                model[path] = content();
                writeContent(root / path, *model[path]);
            }
            return true;
        }
        case 4: {  // renamed in place or moved to another folder
            if (allFiles.empty())
                return false;
            const auto& path = allFiles[pick(allFiles.size())];
            const auto targets = folders();
            const std::string folder = pick(2) ? parentOf(path) : targets[pick(targets.size())];
            const std::string to = join(folder, newName("r", ".txt"));
            if (!renamed(path, to))
                return false;
            moveInModel(path, to);
            return true;
        }
        case 5: {  // file deleted
            if (allFiles.empty())
                return false;
            const auto path = allFiles[pick(allFiles.size())];
            fs::remove(root / path);
            model.erase(path);
            return true;
        }
        case 6: {  // new folder
            const std::string path = join(folders()[pick(folders().size())], newName("d", ""));
            fs::create_directory(root / path);
            model[path] = std::nullopt;
            return true;
        }
        case 7: {  // folder renamed or moved below another one
            if (allFolders.empty())
                return false;
            const auto path = allFolders[pick(allFolders.size())];
            std::vector<std::string> targets;
            for (const auto& folder : folders())
                if (folder != path && !folder.starts_with(path + "/"))
                    targets.push_back(folder);
            const std::string parent = pick(2) ? parentOf(path) : targets[pick(targets.size())];
            const std::string to = join(parent, newName("m", ""));
            if (!renamed(path, to))
                return false;
            moveInModel(path, to);
            return true;
        }
        case 8: {  // folder removed with what it holds
            if (restricted || allFolders.empty() || pick(2))
                return false;
            const auto path = allFolders[pick(allFolders.size())];
            fs::remove_all(root / path);
            eraseInModel(path);
            return true;
        }
        default:  // read back
            if (allFiles.empty())
                return false;
            const auto& path = allFiles[pick(allFiles.size())];
            EXPECT_EQ(md5Hex(contentOf(root / path)), md5Hex(*model[path])) << path;
            return true;
        }
    }

    Tree modelTree()
    {
        Tree tree;
        for (const auto& [path, item] : model)
            tree[normalizedPath(path)] = item ? TreeItem{false, static_cast<std::int64_t>(item->size()), md5Hex(*item)}
                                              : TreeItem{true, 0, ""};
        return tree;
    }

    // A fault the client is specified to recover from, for the next request or two it concerns.
    void injectRecoverableFault()
    {
        auto& server = client.server();
        switch (pick(4)) {
        case 0:
            server.addFault({{"path", "/api/*"}, {"drop", true}, {"times", 1 + static_cast<int>(pick(2))}});
            break;
        case 1:
            server.control("POST", "expire-tokens", {{"tenant", "acme"}});
            break;
        case 2:
            server.addFault({{"method", "POST"}, {"path", "/api/document*"}, {"status", 429}, {"body", "slow down"},
                             {"content-type", "text/plain"}, {"headers", {{"Retry-After", "1"}}},
                             {"times", 1 + static_cast<int>(pick(2))}});
            break;
        default:
            server.addFault({{"path", "/api/*"}, {"delay-ms", 1500}, {"times", 2}});
            break;
        }
    }


    // Random changes, with a recoverable fault every 20; how many were made.
    int randomChanges(int operations)
    {
        int performed = 0;
        for (int attempt = 0; performed < operations && attempt < 10 * operations; ++attempt) {
            if (performed % 20 == 0)
                injectRecoverableFault();
            if (change())
                ++performed;
        }
        return performed;
    }
};

TEST_F(WorkloadTest, RandomChangesWithRecoverableFaultsEndWithEqualTrees)
{
    const int performed = randomChanges(300);
    std::cout << "workload seed " << seed << ", " << performed << " operations, " << model.size()
              << " items at the end" << std::endl;

    EXPECT_EQ(driveTree(root), modelTree()) << treeDifferences(driveTree(root), modelTree());
    const bool equal = treesBecomeEqual("acme", "Acme Corp", "Workload", 300);
    const auto drive = driveTree(root);
    const auto server = subtree(serverTree(client.server(), "acme"), "Workload");
    std::cout << "tree comparison: drive " << drive.size() << " items, service " << server.size() << " items, "
              << (equal ? "equal" : "different:\n" + treeDifferences(drive, server)) << std::endl;
    EXPECT_TRUE(equal) << "seed " << seed;
    EXPECT_TRUE(duplicatedDocuments(client.server(), "acme").empty()) << "seed " << seed;
}

// The user notices the client sends over its session bus, as a desktop's notification server
// would receive them.
class NoticeMonitor {
public:
    NoticeMonitor(const fs::path& output, const std::string& busAddress) : output_(output)
    {
        ChildProcess::Options options;
        options.arguments = {"dbus-monitor", "--address", busAddress,
                             "interface='org.freedesktop.Notifications',member='Notify'"};
        for (char** entry = environ; *entry; ++entry) {
            std::string text = *entry;
            auto equals = text.find('=');
            if (equals != std::string::npos)
                options.environment[text.substr(0, equals)] = text.substr(equals + 1);
        }
        options.output = output;
        process_ = std::make_unique<ChildProcess>(std::move(options));
    }
    int count() const
    {
        const std::string text = readTextFile(output_);
        int found = 0;
        for (auto at = text.find("member=Notify"); at != std::string::npos; at = text.find("member=Notify", at + 1))
            ++found;
        return found;
    }
    std::string text() const { return readTextFile(output_); }

private:
    fs::path output_;
    std::unique_ptr<ChildProcess> process_;
};

TEST_F(WorkloadTest, FinalFaultsLeaveOnlyTheFailedItemsDifferentEachWithOneNotice)
{
    NoticeMonitor notices(client.home().root() / "notices.txt", bus.address());
    const int before = randomChanges(80);
    ASSERT_TRUE(treesBecomeEqual("acme", "Acme Corp", "Workload", 300)) << "seed " << seed;
    ASSERT_EQ(notices.count(), 0) << notices.text();

    // The service now refuses the next new documents for good while the user goes on working:
    // every fourth change is a new file, which nothing touches afterwards.
    constexpr int kRefused = 3;
    client.server().addFault(
        {{"method", "POST"}, {"path", "/api/documents"}, {"status", 403}, {"body", "{}"}, {"times", kRefused}});
    int performed = 0;
    for (int attempt = 0; performed < 60 && attempt < 600; ++attempt) {
        if (performed % 4 == 0) {
            const auto places = folders();
            const std::string path = join(places[pick(places.size())], newName("n", ".txt"));
            model[path] = content();
            writeContent(root / path, *model[path]);
            untouched.insert(nameOf(path));
            ++performed;
        } else if (change()) {
            ++performed;
        }
    }
    std::cout << "workload seed " << seed << ", " << before << " + " << performed << " operations, "
              << untouched.size() << " new files during the refusals" << std::endl;
    EXPECT_TRUE(waitUntil([&] { return notices.count() >= kRefused; }, 120, 0.25)) << notices.text() << client.logTail(60);

    // The refused files are the new files the notices name (names compared in the drive's form).
    const std::string text = StringUtil::normalize(notices.text());
    std::set<std::string> refused;
    for (const auto& name : untouched)
        if (text.find(normalizedPath(name)) != std::string::npos)
            refused.insert(normalizedPath(name));
    auto expected = [&] {
        Tree tree = driveTree(root);
        std::erase_if(tree, [&](const auto& entry) { return refused.contains(fs::path(entry.first).filename().string()); });
        return tree;
    };
    const bool equal =
        waitUntil([&] { return subtree(serverTree(client.server(), "acme"), "Workload") == expected(); }, 300, 0.5);
    std::cout << "failed items: " << refused.size() << ", notices: " << notices.count() << ", trees "
              << (equal ? "equal except the failed items"
                        : "different:\n" + treeDifferences(expected(), subtree(serverTree(client.server(), "acme"), "Workload")))
              << std::endl;
    EXPECT_TRUE(equal) << "seed " << seed;
    EXPECT_EQ(refused.size(), static_cast<std::size_t>(kRefused)) << text;
    EXPECT_EQ(notices.count(), kRefused) << "one notice per failed item\n" << text;
    EXPECT_EQ(driveTree(root), modelTree()) << "the drive keeps what the service refused\n"
                                            << treeDifferences(driveTree(root), modelTree());
}

}  // namespace
}  // namespace quorvia::test
