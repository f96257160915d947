/*
 * Sets up a service and a client home for tests of offline syncing and gives them ways to look at
 * both sides. SetUp starts the bus, writes the preferences and starts the service with the seed,
 * but leaves the client off, so a test calls start() before it looks at the drive. The usual path
 * is to note journalEnd(), act on the drive or through command(), and then ask requests() or a
 * filter beside it what the client sent after that mark. contentArrives() compares the drive with
 * the service directly. TearDown stops a client that still runs and checks its logs.
 */
#pragma once

#include "integration/EndToEnd/EndToEndTest.h"
#include "support/PrivateBus.h"

#include <fmt/format.h>

#include <map>

namespace quorvia::test {

// The demo tenant "Acme Corp" with the cloud view off and a collection "Sync Box" of three
// folder levels holding 200 documents (and one empty folder); the offline choices are made
// with `quorvia --command` over a session bus of the test's own.
class OfflineSyncTest : public ::testing::Test {
protected:
    static constexpr const char* kTenant = "acme";
    static constexpr const char* kDana = "u-acme-dana";
    static constexpr const char* kBob = "u-acme-bob";
    static constexpr const char* kBox = "csync";
    // Counts the documents in the box alone; seed() adds three more to the tenant outside it, so a
    // count over the whole tenant comes out higher.
    static constexpr int kDocuments = 200;

    // The drive's look at the first start; most tests keep only their choices on it.
    virtual bool cloudViewAtStart() const { return false; }

    void SetUp() override
    {
        // The bus comes first because environment() hands its address to the client and to the
        // commands.
        ASSERT_TRUE(bus.start());
        // The unnamed stream is closed at the end of this statement, so the preferences are
        // complete on disk before a test can launch the client. The answer of cloudViewAtStart()
        // becomes the tag, <false/> unless a derived fixture overrides it.
        std::ofstream(client.home().configHome() / "com.quorvia.Quorvia.plist", std::ios::trunc)
            << fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>EnableCloudView</key>
	<{}/>
</dict>
</plist>
)", cloudViewAtStart() ? "true" : "false");
        client.startService(seed());
    }
    void TearDown() override
    {
        // A test may have stopped the client itself or not have started it, and then there is
        // nothing to stop.
        if (client.running()) {
            EXPECT_TRUE(client.stop());
        }
        EXPECT_TRUE(client.logsAreFreeOfSecrets());
    }

    // Builds on the demo seed and fills boxFolders on the way, so a second call would list the
    // folders twice. It is not virtual here: SetUp uses this version even if a derived fixture
    // declares its own.
    nlohmann::json seed()
    {
        auto seed = SignedInClient::demoSeed(client.password());
        // A reference, so that the additions below land in the seed that is returned.
        auto& acme = seed["tenants"][0];
        acme["collections"].push_back({{"id", kBox}, {"name", "Sync Box"}, {"owner", kDana}});
        std::vector<std::string> leaves;
        // Two folders on each of three levels give 2 + 4 + 8 = 14, and the empty one makes 15
        // entries in boxFolders. A parent is listed before its children: fs1, fs1-1, fs1-1-1,
        // fs1-1-2, fs1-2 and so on.
        for (int a = 1; a <= 2; ++a) {
            const std::string top = fmt::format("fs{}", a);
            boxFolders.push_back(top);
            acme["folders"].push_back({{"id", top}, {"name", fmt::format("Level {}", a)}, {"collection", kBox}, {"parent", "none"}});
            for (int b = 1; b <= 2; ++b) {
                const std::string middle = fmt::format("{}-{}", top, b);
                boxFolders.push_back(middle);
                acme["folders"].push_back({{"id", middle}, {"name", fmt::format("Sub {}", b)}, {"collection", kBox}, {"parent", top}});
                for (int c = 1; c <= 2; ++c) {
                    const std::string leaf = fmt::format("{}-{}", middle, c);
                    boxFolders.push_back(leaf);
                    leaves.push_back(leaf);
                    acme["folders"].push_back({{"id", leaf}, {"name", fmt::format("Leaf {}", c)}, {"collection", kBox}, {"parent", middle}});
                }
            }
        }
        boxFolders.push_back("fs-empty");
        acme["folders"].push_back({{"id", "fs-empty"}, {"name", "Empty"}, {"collection", kBox}, {"parent", "fs1"}});
        for (int i = 0; i < kDocuments; ++i) {
            // The number in the text keeps the contents different from one another, and the run of
            // x varies their length: ds40 holds "offline note 40 xxx", since 40 % 37 is 3.
            nlohmann::json document = {{"id", fmt::format("ds{}", i)},
                                       {"filename", fmt::format("note {}.txt", i)},
                                       {"owner", kDana},
                                       {"content", fmt::format("offline note {} {}", i, std::string(i % 37, 'x'))}};
            // Every tenth document lies directly in the collection, 20 of the 200; the other 180
            // go to the eight leaves. For example ds13 goes to leaves[5], which is fs2-1-2. The
            // top and middle folders hold no documents of their own.
            if (i % 10 == 0)
                document["collections"] = {kBox};
            else
                document["folders"] = {leaves[i % leaves.size()]};
            acme["documents"].push_back(document);
        }
        // Filed in two folders of another collection.
        acme["folders"].push_back({{"id", "ftwo-a"}, {"name", "Place A"}, {"collection", "c88"}, {"parent", "none"}});
        acme["folders"].push_back({{"id", "ftwo-b"}, {"name", "Place B"}, {"collection", "c88"}, {"parent", "none"}});
        // One document with two placements: it can show up at two paths of the drive while the
        // service has a single identifier and content for it.
        acme["documents"].push_back({{"id", "dtwice"}, {"filename", "twice.txt"}, {"owner", kDana},
                                     {"content", "in two places"}, {"folders", {"ftwo-a", "ftwo-b"}}});
        // A folder with a subfolder that another user may move into the box.
        acme["folders"].push_back({{"id", "fmove"}, {"name", "Moved in"}, {"collection", "c88"}, {"parent", "none"}});
        acme["folders"].push_back({{"id", "fmove-inner"}, {"name", "Inner"}, {"collection", "c88"}, {"parent", "fmove"}});
        acme["documents"].push_back({{"id", "dmove1"}, {"filename", "moved 1.txt"}, {"owner", kBob},
                                     {"content", "came with the folder"}, {"folders", {"fmove"}}});
        acme["documents"].push_back({{"id", "dmove2"}, {"filename", "moved 2.txt"}, {"owner", kBob},
                                     {"content", "came with the subfolder"}, {"folders", {"fmove-inner"}}});
        return seed;
    }

    std::map<std::string, std::string> environment() const { return {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}}; }

    // A failed assertion in here leaves just this helper, not the test that called it; the caller
    // goes on unless it checks for a fatal failure.
    void start(bool withCode = true)
    {
        client.launch(withCode, environment());
        ASSERT_TRUE(client.waitForMount());
    }

    // `quorvia --command NAME [ARG]` as a user runs it next to the running client.
    ChildProcess::Result command(const std::string& name, const std::string& argument = {})
    {
        ChildProcess::Options options;
        options.arguments = {SignedInClient::binary("src/quorvia").string(), "--command", name};
        // An empty argument is left out altogether, so the program does not see an additional
        // empty word.
        if (!argument.empty())
            options.arguments.push_back(argument);
        options.environment = client.home().environment();
        options.environment["QUORVIA_RESOURCES_DIR"] = client.resourcesDirectory().string();
        // Applied last, so the test's own bus wins over a value from the home's environment; the
        // command and the client must share one bus to find each other.
        for (const auto& [key, value] : environment())
            options.environment[key] = value;
        options.errors = client.home().root() / "command-errors.txt";
        auto result = ChildProcess::run(std::move(options), 60);
        // Error text is appended to the normal output, so a test can search one string for both.
        // The file has the same name for each command, so two commands should not run at once.
        result.output += readTextFile(client.home().root() / "command-errors.txt");
        return result;
    }

    fs::path acme(const std::string& relative = {}) const
    {
        // Joining an empty path would leave a slash at the end, hence the separate case for the
        // tenant's folder itself.
        return relative.empty() ? client.mountPath() / "Acme Corp" : client.mountPath() / "Acme Corp" / relative;
    }
    // Take this mark before the action under test; the filters below then look just at what came
    // after it.
    std::uint64_t journalEnd() { return client.server().control("GET", "journal")["last"].get<std::uint64_t>(); }
    // The client's requests after `since` whose path ends with or contains `pathPart`.
    std::vector<nlohmann::json> requests(std::uint64_t since, const std::string& method, const std::string& pathPart)
    {
        std::vector<nlohmann::json> found;
        // Bob's requests are in the same journal, so the user is checked too. An entry without one
        // of these fields counts as having an empty one and does not match on user or method.
        for (const auto& entry : client.server().journal(since))
            if (entry.value("user", "") == kDana && entry.value("method", "") == method &&
                entry.value("path", "").find(pathPart) != std::string::npos)
                found.push_back(entry);
        return found;
    }
    // The client's requests after `since` that change something on the service.
    std::vector<nlohmann::json> clientWrites(std::uint64_t since)
    {
        std::vector<nlohmann::json> writes;
        for (const auto& entry : client.server().journal(since)) {
            const std::string path = entry.value("path", "");
            // The method alone does not tell reading from changing: timeline polls are POST
            // requests, as timelineRequests() shows. They are left out here, as are paths with
            // /auth/ and bodies whose action is "search".
            if (entry.value("user", "") == kDana && entry.value("method", "") != "GET" && path.find("timeline") == std::string::npos &&
                path.find("/auth/") == std::string::npos && entry.value("body", nlohmann::json()).value("action", "") != "search")
                writes.push_back(entry);
        }
        return writes;
    }
    // The service's content hash of a document.
    std::string serverHash(const std::string& documentID)
    {
        // Kept in a variable because the loop walks a part of it, which must live as long as the
        // loop. An unknown document gives an empty hash, so two missing documents would compare as
        // equal.
        const auto state = client.server().tenantState(kTenant);
        for (const auto& document : state["documents"])
            if (document.value("id", "") == documentID)
                return document.value("hash", std::string());
        return {};
    }
    std::vector<nlohmann::json> timelineRequests(std::uint64_t since)
    {
        std::vector<nlohmann::json> found;
        for (const auto& entry : requests(since, "POST", "/timeline"))
            if (entry.value("tenant", "") == kTenant)
                found.push_back(entry);
        return found;
    }
    // Document identifiers of the content downloads after `since`, with how often each came.
    std::map<std::string, int> downloads(std::uint64_t since)
    {
        std::map<std::string, int> counted;
        for (const auto& entry : requests(since, "GET", "/api/document/")) {
            const std::string path = entry.value("path", "");
            const auto semicolon = path.find(';');
            if (semicolon == std::string::npos || entry.value("tenant", "") != kTenant)
                continue;
            // Cuts out what stands between the prefix and the semicolon: in "/api/document/ds7;"
            // the prefix has 14 characters and the semicolon is at 17, which leaves the three of
            // "ds7". A document without a download has no entry in the map at all.
            ++counted[path.substr(std::string("/api/document/").size(), semicolon - std::string("/api/document/").size())];
        }
        return counted;
    }

    // Waits until the drive holds below `prefix` of the tenant what the service has, bytes included.
    ::testing::AssertionResult contentArrives(const std::string& prefix, double seconds = 180)
    {
        // Declared outside the wait so that the failure message shows the last pair compared.
        Tree drive, server;
        bool equal = waitUntil(
            [&] {
                drive = driveTree(acme(prefix));
                server = subtree(serverTree(client.server(), kTenant), prefix);
                // Two empty trees would be equal, so a mistyped prefix or a service without the
                // content must not pass as arrived. Both sides are read anew in each round, and a
                // change on the service during the wait counts as well.
                return !server.empty() && drive == server;
            },
            seconds, 0.5);
        if (equal)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "below " << prefix << ":\n"
                                             << treeDifferences(drive, server) << "log:\n" << client.logTail(60);
    }

    std::string downloadsFolder() { return (client.home().appData() / "downloads").string(); }

    // Declared before the client and therefore destroyed after it, so the bus outlives its user.
    PrivateBus bus;
    SignedInClient client;
    std::vector<std::string> boxFolders;
};

}  // namespace quorvia::test
