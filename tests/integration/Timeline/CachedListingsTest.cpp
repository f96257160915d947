#include "integration/Timeline/DocumentsElsewhereFixture.h"

#include "Platform/DriveKernelCache.h"

namespace quorvia::test {
namespace {

// The kernel keeps the drive's attributes for minutes and its names for seconds; what changes
// on the service still shows as soon as the mirror has it.
using CachedListingsTest = DocumentsElsewhereTest;

std::uintmax_t sizeOf(const fs::path& file)
{
    std::error_code error;
    const auto size = fs::file_size(file, error);
    return error ? 0 : size;
}

bool isFolder(const fs::path& path)
{
    std::error_code error;
    return fs::is_directory(path, error);
}

TEST_F(CachedListingsTest, AServiceChangeShowsAtOnceAndAFileTurnedFolderIsAFolderWithinTheNameTimeout)
{
    static_assert(kOnePoll * 3 < kDriveAttributeTimeoutSeconds,
                  "the waits below end long before the kernel's attributes expire by themselves");
    keepOffline();
    const auto kept = acme("My Documents/Kept");
    const auto file = kept / "kept.txt";
    ASSERT_EQ(sizeOf(file), std::string("version one").size()) << "the kernel now holds the file's attributes";

    const std::string longer = "version two, which is longer";
    event({{"type", "document-new-version-uploaded"}, {"document-id", "dk"}, {"content", longer}});
    EXPECT_TRUE(waitUntil([&] { return sizeOf(file) == longer.size(); }, kEventDeadlineSeconds, 0.2))
        << "a cached size is replaced once the mirror has the new version: " << sizeOf(file) << "\n"
        << client.logTail(80);
    EXPECT_EQ(contentOf(file), longer);

    // Both changes reach the client in one batch, the kernel still holding the file's name.
    hold(true);
    ASSERT_EQ(api->del("document/dk", bob).status, 204);
    created(api->postJson("folders", {{"name", "kept.txt"}, {"collection", "c191"}, {"parent", "fk"}}, bob));
    ASSERT_FALSE(isFolder(file));
    const auto since = journalEnd();
    hold(false);
    ASSERT_TRUE(twoPollsAfter(since)) << client.logTail(80);
    EXPECT_TRUE(waitUntil([&] { return isFolder(file); }, kDriveEntryTimeoutSeconds + 5, 0.2))
        << "the name is looked up again within the name timeout\n"
        << client.logTail(80);
    EXPECT_EQ(namesIn(kept), std::set<std::string>{"kept.txt"});
    EXPECT_TRUE(namesIn(file).empty());
}

}  // namespace
}  // namespace quorvia::test
