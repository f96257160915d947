#include "integration/Pipeline/DriveChangesFixture.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

namespace quorvia::test {
namespace {

// The client's data directory (stores, content cache, logs) on a small file system of its own.
class FullDiskTest : public DriveChangesTest {
protected:
    static constexpr std::size_t kDiskSize = 24 << 20;

    void SetUp() override
    {
        fs::create_directories(client.home().dataHome());
        const std::string options = "size=" + std::to_string(kDiskSize) + ",mode=0700";
        ASSERT_EQ(::mount("tmpfs", client.home().dataHome().c_str(), "tmpfs", 0, options.c_str()), 0)
            << std::strerror(errno);
        mountedDisk = true;
        DriveChangesTest::SetUp();
    }
    void TearDown() override
    {
        DriveChangesTest::TearDown();
        if (client.running())
            client.kill();
        if (mountedDisk)
            ::umount2(client.home().dataHome().c_str(), MNT_DETACH);
    }

    std::uint64_t freeBytes()
    {
        struct statvfs status {};
        if (::statvfs(client.home().dataHome().c_str(), &status) != 0)
            return 0;
        return static_cast<std::uint64_t>(status.f_bavail) * status.f_frsize;
    }

    bool mountedDisk = false;
};

TEST_F(FullDiskTest, ACopyLargerThanTheFreeSpaceFailsAndNothingOfItReachesTheService)
{
    const fs::path outside = client.home().root() / "large.bin";
    {
        std::ofstream large(outside, std::ios::binary);
        const std::string block(1 << 20, 'L');
        for (std::size_t written = 0; written < 2 * kDiskSize; written += block.size())
            large << block;
    }
    const std::uint64_t since = journalEnd();
    EXPECT_NE(run({"cp", outside.string(), (collection() / "large.bin").string()}), 0) << "the copy fails";
    settle(2);
    EXPECT_TRUE(uploadsSince(since).empty()) << nlohmann::json(uploadsSince(since)).dump();
    EXPECT_TRUE(documentsNamed("large.bin").empty());
    ASSERT_TRUE(client.running()) << client.logTail();
    ASSERT_TRUE(isFuseMountedAt(client.mountPath()));

    // Space again: what is written in full afterwards reaches the service.
    fs::remove(collection() / "large.bin");
    ASSERT_TRUE(waitUntil([&] { return freeBytes() > kDiskSize / 2; }, kEventDeadlineSeconds, 0.1))
        << "the removed file's content leaves the disk: " << freeBytes() << " bytes free";
    write(collection() / "small.txt", "fits");
    EXPECT_TRUE(becomesOneDocument("small.txt", "fits"));
    EXPECT_TRUE(documentsNamed("large.bin").empty());
}

// A file that fits on the data disk, with less room left beside it than its size: no copy of it
// can be taken, so the file itself goes up, byte-exact, and the disk never fills meanwhile (a
// program writing beside it meets no full disk).
TEST_F(FullDiskTest, AFileLargerThanTheRoomBesideItGoesUpWithoutFillingTheDisk)
{
    const std::size_t size = kDiskSize * 9 / 16;
    std::string bytes(size, '\0');
    for (std::size_t at = 0; at < size; ++at)
        bytes[at] = static_cast<char>((at * 131) >> 7);
    const fs::path outside = client.home().root() / "large.bin";
    std::ofstream(outside, std::ios::binary) << bytes;
    client.server().addFault({{"method", "POST"}, {"path", "/api/documents"}, {"delay-ms", 2000}, {"times", 1}});

    // Beside the client, another program writes and removes a small file again and again.
    std::atomic<bool> stop{false};
    std::atomic<int> refused{0};
    std::atomic<std::uint64_t> leastFree{~std::uint64_t{0}};
    std::thread neighbour([&] {
        const std::string block(64 << 10, 'n');
        const fs::path file = client.home().dataHome() / "neighbour.txt";
        while (!stop) {
            {
                std::ofstream out(file, std::ios::binary | std::ios::trunc);
                out << block;
                out.flush();
                if (!out)
                    ++refused;
            }
            std::error_code ignored;
            fs::remove(file, ignored);
            std::uint64_t free = freeBytes();
            for (std::uint64_t least = leastFree; free < least && !leastFree.compare_exchange_weak(least, free);)
                ;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    const bool copied = run({"cp", outside.string(), (collection() / "large.bin").string()}) == 0;
    const bool arrived = becomesOneDocument("large.bin", bytes, 60);
    stop = true;
    neighbour.join();
    ASSERT_TRUE(copied) << "the file fits on the disk";
    EXPECT_TRUE(arrived);
    EXPECT_EQ(refused, 0) << "the neighbour's writes all went through";
    EXPECT_GT(leastFree, std::uint64_t{1} << 20) << "the disk never filled";
    EXPECT_EQ(md5Hex(read(collection() / "large.bin")), md5Hex(bytes));
    EXPECT_EQ(occurrences(client.logTail(4000), "Could not take a stable copy"), 0u);
}

TEST_F(FullDiskTest, TheClientStartedWhileTheDiskIsFullRuns)
{
    write(collection() / "before.txt", "written while there was space");
    ASSERT_TRUE(becomesOneDocument("before.txt", "written while there was space"));
    ASSERT_TRUE(client.stop()) << client.logTail();

    // Every byte of the data directory's disk taken.
    const fs::path filler = client.home().dataHome() / "filler";
    {
        std::ofstream fill(filler, std::ios::binary);
        const std::string block(64 << 10, 'F');
        while (fill.write(block.data(), static_cast<std::streamsize>(block.size())))
            ;
    }
    {
        std::ofstream fill(filler, std::ios::binary | std::ios::app);
        while (fill.put('F'))
            ;
    }
    ASSERT_LT(freeBytes(), 4096u);

    client.launch(false);
    ASSERT_TRUE(client.waitForMount()) << client.logTail();
    ASSERT_TRUE(waitUntil([&] { return fs::is_directory(collection()); }, kEventDeadlineSeconds, 0.1)) << listing(client.mountPath());
    std::ifstream before(collection() / "before.txt", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(before), {}), "written while there was space");

    // A change that cannot be stored fails at once with a full disk's error; the client goes on.
    errno = 0;
    EXPECT_NE(::mkdir((collection() / "made while full").c_str(), 0755), 0);
    EXPECT_EQ(errno, ENOSPC) << std::strerror(errno);
    // The failure's notice is shown on the main thread; a second change waits for the main
    // thread behind it, so its answer comes once the client is past the notice.
    errno = 0;
    EXPECT_NE(::mkdir((collection() / "made while full, again").c_str(), 0755), 0);
    EXPECT_EQ(errno, ENOSPC) << std::strerror(errno);
    ASSERT_TRUE(client.running()) << client.logTail();
    ASSERT_TRUE(isFuseMountedAt(client.mountPath()));

    // Space again: the client goes on as usual.
    fs::remove(filler);
    write(collection() / "after.txt", "written once there was space");
    EXPECT_TRUE(becomesOneDocument("after.txt", "written once there was space"));
}

}  // namespace
}  // namespace quorvia::test
