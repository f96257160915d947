#include "integration/Pipeline/DriveChangesFixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

namespace quorvia::test {
namespace {

// A program removes a file it holds open (a scratch file, as many programs keep) and goes on
// using it through its descriptor: the file stays whole for it, as on a disk, until it lets
// go; nothing of it reaches the service, and no other name changes.
struct Use {
    const char* name;
    // Works on the open, removed file; its size after, as the program expects it.
    std::function<void(int descriptor)> work;
    off_t size;
    mode_t permissions;  // as fstat shows them after
};

const std::string kBefore = "thirteen byte";                // 13 bytes
const std::string kAfter = "twenty-seven bytes written.";   // 27 bytes

void writeAfter(int descriptor)
{
    ASSERT_EQ(::pwrite(descriptor, kAfter.data(), kAfter.size(), 0), static_cast<ssize_t>(kAfter.size()))
        << std::strerror(errno);
}

class RemovedOpenFileTest : public DriveChangesTest, public ::testing::WithParamInterface<Use> {};

TEST_P(RemovedOpenFileTest, StaysWholeForItsHolderAndReachesNobody)
{
    const Use& use = GetParam();
    write(collection() / "Scratch.txt", kBefore);
    write(collection() / "Neighbour.txt", "left alone");
    ASSERT_TRUE(becomesOneDocument("Scratch.txt", kBefore));
    ASSERT_TRUE(becomesOneDocument("Neighbour.txt", "left alone"));
    settle(1.5);
    const std::uint64_t since = journalEnd();

    const fs::path scratch = collection() / "Scratch.txt";
    const int descriptor = ::open(scratch.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(descriptor, 0) << std::strerror(errno);
    ASSERT_EQ(::unlink(scratch.c_str()), 0) << std::strerror(errno);

    use.work(descriptor);
    struct stat status {};
    ASSERT_EQ(::fstat(descriptor, &status), 0) << std::strerror(errno);
    EXPECT_EQ(status.st_size, use.size);
    EXPECT_EQ(status.st_mode & 07777, use.permissions);
    EXPECT_EQ(status.st_nlink, 0u);
    std::string back(64, '\0');
    const ssize_t count = ::pread(descriptor, back.data(), back.size(), 0);
    ASSERT_GE(count, 0) << std::strerror(errno);
    back.resize(static_cast<std::size_t>(count));
    EXPECT_EQ(back, kAfter.substr(0, static_cast<std::size_t>(use.size)));
    EXPECT_FALSE(fs::exists(scratch)) << "the removed name stays gone while the file is open";
    EXPECT_EQ(::close(descriptor), 0) << std::strerror(errno);

    // The removal went up; nothing else did.
    EXPECT_TRUE(waitUntil([&] { return documentsNamed("Scratch.txt").empty(); }, 30, 0.1)) << client.logTail();
    settle(1.5);
    EXPECT_TRUE(uploadsSince(since).empty()) << nlohmann::json(uploadsSince(since)).dump();
    EXPECT_FALSE(fs::exists(scratch));
    EXPECT_EQ(read(collection() / "Neighbour.txt"), "left alone");
    EXPECT_TRUE(becomesOneDocument("Neighbour.txt", "left alone"));
}

INSTANTIATE_TEST_SUITE_P(
    Uses, RemovedOpenFileTest,
    ::testing::Values(Use{"Grows", writeAfter, 27, 0600},
                      Use{"TruncatedThroughItsHandle",
                          [](int descriptor) {
                              writeAfter(descriptor);
                              ASSERT_EQ(::ftruncate(descriptor, 6), 0) << std::strerror(errno);
                          },
                          6, 0600},
                      Use{"ModeChangedThroughItsHandle",
                          [](int descriptor) {
                              ASSERT_EQ(::fchmod(descriptor, 0400), 0) << std::strerror(errno);
                              writeAfter(descriptor);
                          },
                          27, 0400}),
    [](const ::testing::TestParamInfo<Use>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvia::test
