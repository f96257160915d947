#include "support/ChildProcess.h"
#include "support/PrivateBus.h"
#include "support/SignedInClient.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

namespace quorvia::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTenant = "acme";
constexpr const char* kOwner = "u-acme-dana";
constexpr const char* kListed = "f-busy-listed";
constexpr const char* kHeld = "f-busy-held";
constexpr const char* kThousand = "f-busy-thousand";
constexpr int kThousandDocuments = 1000;
// How long the service holds what the test makes it hold.
constexpr int kHoldMilliseconds = 8000;

// The demo seed with a collection "Busy" of the demo user: "Listed" and "Held" of a few
// documents each, and "Thousand".
nlohmann::json busySeed()
{
    auto seed = SignedInClient::demoSeed("unused");
    for (auto& tenant : seed["tenants"]) {
        if (tenant["id"] != kTenant)
            continue;
        tenant["collections"].push_back({{"id", "c-busy"}, {"name", "Busy"}, {"owner", kOwner}});
        const std::pair<const char*, const char*> folders[] = {{kListed, "Listed"}, {kHeld, "Held"}, {kThousand, "Thousand"}};
        for (const auto& [id, name] : folders)
            tenant["folders"].push_back(
                {{"id", id}, {"name", name}, {"collection", "c-busy"}, {"parent", "none"}, {"owner", kOwner}});
        auto add = [&](const std::string& folder, int index) {
            tenant["documents"].push_back({{"id", folder + "-d" + std::to_string(index)},
                                           {"filename", "document-" + std::to_string(index) + ".txt"},
                                           {"owner", kOwner},
                                           {"size", 100},
                                           {"folders", {folder}}});
        };
        for (int index = 0; index < 3; ++index) {
            add(kListed, index);
            add(kHeld, index);
        }
        for (int index = 0; index < kThousandDocuments; ++index)
            add(kThousand, index);
    }
    return seed;
}

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::size_t entriesIn(const fs::path& folder)
{
    std::size_t count = 0;
    std::error_code error;
    for (auto it = fs::directory_iterator(folder, error); !error && it != fs::directory_iterator(); it.increment(error))
        ++count;
    return count;
}

// The drive in cloud view while the service holds a never-listed folder's answer: a program
// that lists it waits, as it must; every other program on the drive goes on as if nothing waited.
class AnswersBesideAWaitingFetchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(bus.start());
        client.startService(busySeed());
        client.launch(true, {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
        ASSERT_TRUE(client.waitForMount());
        busy = client.drive("Acme Corp/Busy");
        // The way down as a person opens it: the collection and one folder, listed whole.
        ASSERT_TRUE(waitUntil([&] { return fs::exists(busy / "Listed"); }, 60, 0.05)) << client.logTail();
        ASSERT_TRUE(waitUntil([&] { return entriesIn(busy / "Listed") == 3; }, 60, 0.05)) << client.logTail();
    }
    void TearDown() override
    {
        client.server().control("DELETE", "faults");
        if (client.running()) {
            EXPECT_TRUE(client.stop());
        }
    }

    // How many requests a fault rule has held so far.
    int hits(const std::string& fault)
    {
        const auto rules = client.server().control("GET", "faults");
        for (const auto& rule : rules["faults"])
            if (rule.value("id", "") == fault)
                return rule.value("hits", 0);
        return 0;
    }
    // A program listing a folder of the drive, running beside the test.
    std::unique_ptr<ChildProcess> startListing(const fs::path& folder, const fs::path& output)
    {
        ChildProcess::Options options;
        options.arguments = {"/usr/bin/ls", "-1", folder.string()};
        options.environment = {{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}};
        options.output = output;
        return std::make_unique<ChildProcess>(options);
    }

    // The program waits in a call on the drive (the kernel holds it for the drive's answer).
    static bool waitsOnTheDrive(const ChildProcess& program)
    {
        const std::string stack = readTextFile("/proc/" + std::to_string(program.pid()) + "/stack");
        return stack.find("fuse_") != std::string::npos || stack.find("request_wait_answer") != std::string::npos;
    }

    PrivateBus bus;
    SignedInClient client;
    fs::path busy;
};

TEST_F(AnswersBesideAWaitingFetchTest, OtherProgramsAreAnsweredAtOnceWhileAFirstListingWaitsForTheService)
{
    // The service holds both reads of "Held" (its sub-folders and its documents).
    const std::string held = client.server().addFault(
        {{"method", "GET"}, {"path", "/api/*"}, {"query-contains", kHeld}, {"delay-ms", kHoldMilliseconds}, {"times", 0}});
    const fs::path printed = client.home().root() / "held-listing.txt";
    auto listing = startListing(busy / "Held", printed);
    const auto listingStart = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitUntil([&] { return hits(held) >= 1; }, kEventDeadlineSeconds, 0.01)) << "the listing's fetch reached the service";

    // Another program (this test's process) works in the folder already listed.
    struct Answer {
        const char* call;
        double seconds;
    };
    std::vector<Answer> answers;
    auto timed = [&](const char* call, const std::function<bool()>& work) {
        const auto start = std::chrono::steady_clock::now();
        const bool ok = work();
        answers.push_back({call, secondsSince(start)});
        EXPECT_TRUE(ok) << call << ": " << std::strerror(errno);
    };
    const fs::path note = busy / "Listed" / "note.txt";
    const std::string words = "written while another folder waits";
    int descriptor = -1;
    timed("create", [&] { return (descriptor = ::open(note.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600)) >= 0; });
    timed("write", [&] { return ::write(descriptor, words.data(), words.size()) == static_cast<ssize_t>(words.size()); });
    timed("close", [&] { return ::close(descriptor) == 0; });
    std::string read(words.size(), '\0');
    timed("open", [&] { return (descriptor = ::open(note.c_str(), O_RDONLY | O_CLOEXEC)) >= 0; });
    timed("read", [&] { return ::read(descriptor, read.data(), read.size()) == static_cast<ssize_t>(read.size()); });
    ::close(descriptor);
    EXPECT_EQ(read, words);
    std::vector<std::string> names;
    timed("list", [&] {
        DIR* folder = ::opendir((busy / "Listed").c_str());
        if (!folder)
            return false;
        while (dirent* entry = ::readdir(folder))
            names.emplace_back(entry->d_name);
        ::closedir(folder);
        return true;
    });
    EXPECT_NE(std::find(names.begin(), names.end(), "note.txt"), names.end());
    struct stat status {};
    timed("stat", [&] { return ::stat((busy / "Listed" / "document-1.txt.quorvia").c_str(), &status) == 0; });
    timed("stat of a new name", [&] {
        return ::stat((busy / "Listed" / "missing.txt").c_str(), &status) != 0 && errno == ENOENT;
    });
    const double answeredWithin = secondsSince(listingStart);

    // Every answer came long before the service answered the listing, which was still waiting
    // after the last of them: none waited behind it.
    double worst = 0;
    std::string figures;
    for (const auto& answer : answers) {
        worst = std::max(worst, answer.seconds);
        figures += std::string(figures.empty() ? "" : ", ") + answer.call + " " + std::to_string(answer.seconds * 1000) + " ms";
    }
    std::fprintf(stderr, "answers beside the held listing: %s (worst %.1f ms; all within %.2f s of the listing's start)\n",
                 figures.c_str(), worst * 1000, answeredWithin);
    EXPECT_LT(worst, kHoldMilliseconds / 1000.0 / 4) << figures;
    EXPECT_TRUE(listing->running()) << "the listing no longer waited: the answers prove nothing";

    // The listing itself shows the folder once the service answers.
    EXPECT_EQ(listing->waitForExit(60), 0) << readTextFile(printed) << client.logTail();
    EXPECT_GE(secondsSince(listingStart), kHoldMilliseconds / 1000.0 * 0.9);
    EXPECT_NE(readTextFile(printed).find("document-2.txt.quorvia"), std::string::npos) << readTextFile(printed);
}

TEST_F(AnswersBesideAWaitingFetchTest, AFirstListingOfAThousandDocumentsIsNotQueuedBehindTwoUploads)
{
    // Two large files written beside; the service holds each upload before it takes it in, so
    // both hold their request slot of the tenant for that long.
    constexpr int kUploadHoldMilliseconds = 25000;
    const std::string uploads = client.server().addFault(
        {{"method", "POST"}, {"path", "/api/documents"}, {"delay-ms", kUploadHoldMilliseconds}, {"times", 2}});
    const std::string block(1 << 20, 'u');
    for (const char* name : {"large-1.bin", "large-2.bin"}) {
        std::ofstream out(busy / "Listed" / name, std::ios::binary);
        for (int mebibyte = 0; mebibyte < 16; ++mebibyte)
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    ASSERT_TRUE(waitUntil([&] { return hits(uploads) == 2; }, 60, 0.05)) << "both uploads are sending" << client.logTail();
    const auto uploadsHeld = std::chrono::steady_clock::now();

    const fs::path printed = client.home().root() / "thousand-listing.txt";
    const auto start = std::chrono::steady_clock::now();
    auto listing = startListing(busy / "Thousand", printed);
    ASSERT_EQ(listing->waitForExit(120), 0) << readTextFile(printed) << client.logTail();
    const double listed = secondsSince(start);
    // The rest of the pages follow without a listing asking again.
    const auto whole = std::chrono::steady_clock::now();
    EXPECT_TRUE(waitUntil([&] { return entriesIn(busy / "Thousand") == static_cast<std::size_t>(kThousandDocuments); }, 120, 0.05))
        << entriesIn(busy / "Thousand") << client.logTail();
    const double allShown = secondsSince(whole);
    std::fprintf(stderr, "first listing beside two held uploads: %.2f s; every document shown %.2f s later\n", listed,
                 allShown);
    EXPECT_LT(secondsSince(uploadsHeld), kUploadHoldMilliseconds / 1000.0)
        << "the listing was answered only once an upload let go of its slot";
}

// A lookup and a listing that wait for the service answer for their folder where it is when the
// answer comes: the folder renamed meanwhile, each finds what is in it, and the kernel keeps
// nothing of the old place.
TEST_F(AnswersBesideAWaitingFetchTest, ALookupAndAListingThatWaitedAnswerForTheirFolderRenamedMeanwhile)
{
    client.server().addFault(
        {{"method", "GET"}, {"path", "/api/*"}, {"query-contains", kHeld}, {"delay-ms", kHoldMilliseconds}, {"times", 0}});
    ChildProcess::Options lookupOptions;
    lookupOptions.arguments = {"/usr/bin/stat", "-c", "%n", (busy / "Held" / "document-1.txt.quorvia").string()};
    lookupOptions.environment = {{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}};
    lookupOptions.output = client.home().root() / "held-lookup.txt";
    ChildProcess lookup(lookupOptions);
    ASSERT_TRUE(waitUntil([&] { return waitsOnTheDrive(lookup); }, 30, 0.01)) << client.logTail();
    const fs::path printed = client.home().root() / "held-listing.txt";
    auto listing = startListing(busy / "Held", printed);
    ASSERT_TRUE(waitUntil([&] { return waitsOnTheDrive(*listing); }, 30, 0.01)) << client.logTail();

    ASSERT_EQ(::rename((busy / "Held").c_str(), (busy / "Renamed").c_str()), 0) << std::strerror(errno);
    ASSERT_TRUE(lookup.running() && listing->running()) << "both still waited at the rename";

    EXPECT_EQ(lookup.waitForExit(60), 0) << readTextFile(lookupOptions.output) << client.logTail();
    EXPECT_EQ(listing->waitForExit(60), 0) << readTextFile(printed) << client.logTail();
    EXPECT_NE(readTextFile(printed).find("document-2.txt.quorvia"), std::string::npos) << readTextFile(printed);
    struct stat status {};
    EXPECT_TRUE(waitUntil([&] { return ::stat((busy / "Renamed" / "document-1.txt.quorvia").c_str(), &status) == 0; },
                          1, 0.01))
        << std::strerror(errno) << client.logTail();
    EXPECT_FALSE(fs::exists(busy / "Held"));
}

// Twice as many programs as the drive keeps threads for wait at once on a folder never listed
// while the service holds its reads: most list it, some look up a name it lacks (the kernel
// lets those wait in the drive one at a time, the others in the kernel). Those beyond
// the drive's threads wait their turn without one; every program is answered as a disk would
// answer it once the folder arrives, none refused.
TEST_F(AnswersBesideAWaitingFetchTest, ProgramsBeyondTheDrivesThreadsAreAnsweredWhenTheFolderArrives)
{
    client.server().addFault(
        {{"method", "GET"}, {"path", "/api/*"}, {"query-contains", kHeld}, {"delay-ms", kHoldMilliseconds}, {"times", 0}});
    HangGuard guard("programs beyond the drive's threads", 2 * kEventDeadlineSeconds);
    constexpr int kPrograms = 64;
    const fs::path folder = busy / "Held";
    // 0, or the errno the program met; a listing must show the folder's documents.
    std::vector<std::future<int>> programs;
    for (int index = 0; index < kPrograms; ++index) {
        if (index % 4 != 0)
            programs.push_back(std::async(std::launch::async, [folder] {
                DIR* opened = ::opendir(folder.c_str());
                if (!opened)
                    return errno;
                int documents = 0;
                while (dirent* entry = ::readdir(opened))
                    documents += std::string(entry->d_name).starts_with("document-");
                ::closedir(opened);
                return documents == 3 ? 0 : ENOENT;
            }));
        else
            programs.push_back(std::async(std::launch::async, [name = folder / ("never-" + std::to_string(index))] {
                struct stat status {};
                return ::stat(name.c_str(), &status) == 0 || errno == ENOENT ? 0 : errno;
            }));
    }
    const auto deadline = std::chrono::duration<double>(kEventDeadlineSeconds);
    for (auto& program : programs) {
        ASSERT_EQ(program.wait_for(deadline), std::future_status::ready) << "a program was never answered";
        const int answer = program.get();
        EXPECT_EQ(answer, 0) << std::strerror(answer) << client.logTail();
    }
    EXPECT_NE(client.logTail(100000).find("calls wait their turn without a thread"), std::string::npos)
        << "the programs never waited beyond the drive's threads: the answers prove nothing";
}

// A lookup in a large folder never listed is answered by the page that brings its name: the
// service lists the newest documents first (the seed's last ones), and holds every page after
// the first far beyond the drive's bound.
TEST_F(AnswersBesideAWaitingFetchTest, ALookupInALargeFolderIsAnsweredByThePageThatHoldsTheName)
{
    const std::string laterPages = client.server().addFault({{"method", "GET"},
                                                             {"path", "/api/documents"},
                                                             {"query-contains", kThousand},
                                                             {"skip", 1},
                                                             {"delay-ms", kHoldMilliseconds},
                                                             {"times", 0}});
    const auto start = std::chrono::steady_clock::now();
    struct stat status {};
    const fs::path newest = busy / "Thousand" / ("document-" + std::to_string(kThousandDocuments - 1) + ".txt.quorvia");
    EXPECT_EQ(::stat(newest.c_str(), &status), 0) << std::strerror(errno) << client.logTail();
    const double answered = secondsSince(start);
    std::fprintf(stderr, "lookup answered by the first page after %.3f s\n", answered);
    EXPECT_LT(answered, kHoldMilliseconds / 1000.0 / 2) << "the lookup waited for later pages";
    EXPECT_TRUE(waitUntil([&] { return hits(laterPages) >= 1; }, kEventDeadlineSeconds, 0.01)) << "the next page was asked for, and held";
}

}  // namespace
}  // namespace quorvia::test
