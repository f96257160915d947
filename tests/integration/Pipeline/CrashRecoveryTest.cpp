#include "integration/Pipeline/DriveChangesFixture.h"

#include "Platform/AtomicFile.h"
#include "Platform/PropertyList.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>

namespace quorvia::test {
namespace {

class CrashRecoveryTest : public DriveChangesTest {
protected:
    // Writes `count` small files named `prefix-N.txt` onto the drive, each of its own length;
    // their contents by name.
    std::map<std::string, std::string> writeBatch(const std::string& prefix, int count, char fill, int lengths)
    {
        std::map<std::string, std::string> contents;
        for (int i = 0; i < count; ++i) {
            const std::string name = prefix + "-" + std::to_string(i) + ".txt";
            contents[name] = name + " holds " + std::string(static_cast<std::size_t>(i % lengths) + 1, fill);
            write(collection() / name, contents[name]);
        }
        return contents;
    }

    std::size_t committed() { return state()["documents"].size(); }

    // Starts the client again after a kill and waits for its drive to show the collection.
    void relaunch()
    {
        client.launch(false);
        ASSERT_TRUE(client.waitForMount(60)) << client.logTail();
        std::error_code error;
        ASSERT_TRUE(waitUntil([&] { return client.running() && fs::is_directory(collection(), error); }, 60, 0.1))
            << client.logTail();
    }
};

// The commands the client's archive on the disk holds for a restart.
std::size_t archivedCount(const fs::path& archive)
{
    auto bytes = readWholeFile(archive.string());
    auto root = bytes ? parsePropertyList(*bytes) : std::nullopt;
    const PlistDictionary* dictionary = root ? plistDictionary(*root) : nullptr;
    const PlistValue* list = dictionary ? dictionary->find("$commands") : nullptr;
    const PlistArray* array = list ? plistArray(*list) : nullptr;
    return array ? array->size() : 0;
}

// Killed while the service holds uploads uncommitted (so none of them has been answered), the
// client sends every file after a restart: all on the service byte for byte, none twice.
TEST_F(CrashRecoveryTest, UploadsCutOffByAKillAreAllSentAfterTheRestart)
{
    constexpr int kFiles = 50;
    client.server().control("POST", "hold-uploads", {{"hold", true}});
    std::map<std::string, std::string> contents;
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "file-" + std::to_string(i) + ".bin";
        std::string content;
        for (int line = 0; line <= i * 7; ++line)
            content += name + " line " + std::to_string(line) + (i % 2 ? "\r\n" : "\n");
        content.push_back(static_cast<char>(i));
        contents[name] = content;
        write(collection() / name, content);
    }
    auto waiting = [&] { return client.server().control("GET", "hold-uploads")["waiting"].get<std::size_t>(); };
    ASSERT_TRUE(waitUntil([&] { return waiting() >= 1; }, kEventDeadlineSeconds, 0.05)) << client.logTail();
    client.kill();

    client.server().control("POST", "hold-uploads", {{"hold", false}, {"discard", true}});
    ASSERT_TRUE(state()["documents"].empty()) << "nothing was committed unanswered";
    const std::uint64_t before = journalEnd();
    // The kernel answers `stat` on the dead drive from the attributes it keeps: only the new
    // client's mount answers for the files.
    relaunch();
    if (HasFatalFailure())
        return;

    for (const auto& [name, content] : contents)
        ASSERT_TRUE(becomesOneDocument(name, content, 120)) << name;
    settle();
    EXPECT_EQ(state()["documents"].size(), contents.size());
    const auto committed = newDocumentsSince(before);
    for (const auto& [name, count] : committed)
        EXPECT_EQ(count, 1) << name << " uploaded more than once";
}

// Killed halfway through a batch of 200 uploads (some answered, the service holding what is
// under way, the rest waiting), the client sends after its restart exactly what the service
// does not have: every file there once, none uploaded twice.
TEST_F(CrashRecoveryTest, AKillHalfwayThroughABatchLeavesEveryFileOnTheServiceOnce)
{
    constexpr int kFiles = 200;
    const std::uint64_t start = journalEnd();
    const auto contents = writeBatch("batch", kFiles, 'x', 37);
    ASSERT_TRUE(waitUntil([&] { return committed() >= kFiles / 4; }, 300, 0.05)) << client.logTail();
    client.server().control("POST", "hold-uploads", {{"hold", true}});
    ASSERT_TRUE(waitUntil([&] { return client.server().control("GET", "hold-uploads")["waiting"].get<std::size_t>() >= 1; },
                          60, 0.05))
        << client.logTail();

    // Every answered upload has been taken note of and has left the archive on the disk: the
    // archive holds exactly the files the service does not have yet.
    const fs::path archive = client.home().appData() / "exeCommands.plist";
    std::size_t before = 0;
    ASSERT_TRUE(waitUntil(
        [&] {
            before = committed();
            return before < static_cast<std::size_t>(kFiles) && archivedCount(archive) == kFiles - before;
        },
        60, 0.05))
        << "archived " << archivedCount(archive) << ", on the service " << committed() << "\n" << client.logTail();
    client.kill();
    client.server().control("POST", "hold-uploads", {{"hold", false}, {"discard", true}});
    ASSERT_EQ(committed(), before) << "nothing held was committed";

    relaunch();
    if (HasFatalFailure())
        return;
    std::map<std::string, std::string> onService;
    auto allThere = [&] {
        onService.clear();
        const auto records = state();
        for (const auto& document : records["documents"])
            if (!document.value("trashed", false))
                onService[document.value("filename", "")] += document.value("hash", "") + " ";
        if (onService.size() != contents.size())
            return false;
        for (const auto& [name, content] : contents)
            if (onService[name] != md5Hex(content) + " ")
                return false;
        return true;
    };
    ASSERT_TRUE(waitUntil(allThere, 300, 0.2))
        << onService.size() << " names on the service of " << state()["documents"].size() << " documents\n"
        << client.logTail();
    settle();
    EXPECT_TRUE(allThere()) << "and nothing arrived after";
    const auto uploads = newDocumentsSince(start);
    EXPECT_EQ(uploads.size(), contents.size());
    for (const auto& [name, count] : uploads)
        EXPECT_EQ(count, 1) << name << " uploaded more than once";
}

// Finished uploads leave the archive a short while after they end. Killed while it still holds
// uploads the service has committed, the client runs them again after its restart: each finds
// its bytes on the service and sends nothing, so every file is there once, at its first version.
TEST_F(CrashRecoveryTest, UploadsFinishedButStillArchivedAtAKillAreNotSentAgain)
{
    constexpr int kFiles = 200;
    const std::uint64_t start = journalEnd();
    const auto contents = writeBatch("gathered", kFiles, 'y', 41);
    ASSERT_TRUE(waitUntil([&] { return committed() >= kFiles / 10; }, 300, 0.05)) << client.logTail();
    // The service's count first: an archive read after it that holds more than the service lacks
    // holds uploads the service had committed before.
    const fs::path archive = client.home().appData() / "exeCommands.plist";
    std::size_t onService = 0, archived = 0;
    ASSERT_TRUE(waitUntil(
        [&] {
            onService = committed();
            archived = archivedCount(archive);
            return onService < static_cast<std::size_t>(kFiles) && onService + archived > kFiles;
        },
        60, 0.002))
        << "archived " << archived << ", on the service " << onService << "\n" << client.logTail();
    client.kill();
    std::cout << "killed with " << onService + archived - kFiles << " committed uploads archived" << std::endl;

    const std::uint64_t restart = journalEnd();
    relaunch();
    if (HasFatalFailure())
        return;
    for (const auto& [name, content] : contents)
        ASSERT_TRUE(becomesOneDocument(name, content, 120)) << name;
    ASSERT_TRUE(waitUntil([&] { return archivedCount(archive) == 0; }, 60, 0.1)) << client.logTail();
    settle();

    EXPECT_EQ(state()["documents"].size(), contents.size());
    for (const auto& [name, count] : newDocumentsSince(start))
        EXPECT_EQ(count, 1) << name << " went up as a new document more than once";
    for (const auto& upload : uploadsSince(restart))
        EXPECT_FALSE(upload.value("path", "").starts_with("/api/document/") && upload.value("status", 0) / 100 == 2)
            << "a new version was sent: " << upload.dump();
    for (const auto& [name, content] : contents) {
        EXPECT_EQ(documentsNamed(name).at(0)["version"], 1) << name;
        EXPECT_TRUE(read(collection() / name) == content) << name;
    }
}

// A program copies 100 files onto the drive, one after the other, and notes each whose close
// returned; the client is killed after a seeded number of them, mostly while the next is
// being written and earlier ones are being sent. After each restart every noted file is on the
// drive with its bytes and on the service once, and every other name can be written again
// and goes up once. QUORVIA_CRASH_SEED fixes the first round's seed.
TEST_F(CrashRecoveryTest, FilesWhoseCloseReturnedSurviveKillsAtRandomMoments)
{
    constexpr int kRounds = 3;
    constexpr int kFiles = 100;
    const char* given = std::getenv("QUORVIA_CRASH_SEED");
    const unsigned first = given ? static_cast<unsigned>(std::strtoul(given, nullptr, 10)) : std::random_device{}();
    const std::uint64_t start = journalEnd();
    std::map<std::string, std::string> expected;  // every name written, with the bytes it must hold
    for (int round = 0; round < kRounds; ++round) {
        const unsigned seed = first + static_cast<unsigned>(round);
        std::mt19937 random(seed);
        const int killAfter = std::uniform_int_distribution<int>(0, kFiles - 1)(random);
        std::cout << "round " << round << ": seed " << seed << ", kill after " << killAfter << " closed files" << std::endl;
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::vector<std::pair<std::string, std::string>> files;
        for (int i = 0; i < kFiles; ++i) {
            std::string content(std::uniform_int_distribution<std::size_t>(1, 96 * 1024)(random), '\0');
            for (auto& byte : content)
                byte = static_cast<char>(random());
            files.emplace_back("round" + std::to_string(round) + "-" + std::to_string(i) + ".bin", std::move(content));
        }
        std::mutex mutex;
        std::set<std::string> closed;
        std::atomic<int> closedCount{0};
        std::thread copier([&] {
            for (const auto& [name, content] : files) {
                int descriptor = ::open((collection() / name).c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
                if (descriptor < 0)
                    return;
                std::size_t done = 0;
                while (done < content.size()) {
                    // Pieces as a copying program writes them.
                    const std::size_t piece = std::min<std::size_t>(content.size() - done, 16 * 1024);
                    const ssize_t count = ::write(descriptor, content.data() + done, piece);
                    if (count <= 0)
                        break;
                    done += static_cast<std::size_t>(count);
                }
                if (::close(descriptor) != 0 || done != content.size())
                    return;
                std::lock_guard lock(mutex);
                closed.insert(name);
                ++closedCount;
            }
        });
        waitUntil([&] { return closedCount >= killAfter || !client.running(); }, 120, 0.0005);
        client.kill();
        copier.join();
        for (const auto& [name, content] : files)
            if (closed.contains(name))
                expected[name] = content;

        relaunch();
        if (HasFatalFailure())
            return;
        for (const auto& [name, content] : files) {
            if (!closed.contains(name))
                continue;
            EXPECT_EQ(read(collection() / name).size(), content.size()) << name;
            EXPECT_TRUE(read(collection() / name) == content) << name << " lost bytes whose close returned";
        }
        // The rest were cut off: each name takes its whole content now.
        for (const auto& [name, content] : files) {
            if (closed.contains(name))
                continue;
            std::ofstream stream(collection() / name, std::ios::binary | std::ios::trunc);
            stream << content;
            stream.close();
            ASSERT_TRUE(stream.good()) << name << " cannot be written again\n" << client.logTail();
            expected[name] = content;
        }
    }
    for (const auto& [name, content] : expected)
        ASSERT_TRUE(becomesOneDocument(name, content, 180)) << name;
    settle();
    const auto created = newDocumentsSince(start);
    for (const auto& [name, count] : created)
        EXPECT_EQ(count, 1) << name << " went up as a new document more than once";
    for (const auto& [name, content] : expected)
        EXPECT_TRUE(read(collection() / name) == content) << name;
}

}  // namespace
}  // namespace quorvia::test
