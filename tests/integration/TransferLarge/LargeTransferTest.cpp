#include "integration/Transfer/TransferFixture.h"

#include "Platform/Digest.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

namespace quorvia::test {
namespace {

constexpr std::int64_t kGiB = 1024LL * 1024 * 1024;
// What a streamed transfer may add to the process's resident memory, service included.
constexpr std::int64_t kFlatRSS = 64LL * 1024 * 1024;

// The process's resident set in bytes, as the kernel reports it.
std::int64_t residentBytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:"))
            return std::stoll(line.substr(6)) * 1024;
    }
    return -1;
}

class LargeTransferTest : public TransferFixture {
protected:
    // Waits for `condition`, sampling the resident set every 20 ms meanwhile.
    bool waitSampling(const std::function<bool()>& condition)
    {
        auto last = std::chrono::steady_clock::now();
        return waitFor(
            [&] {
                if (std::chrono::steady_clock::now() - last > std::chrono::milliseconds(20)) {
                    peak = std::max(peak, residentBytes());
                    last = std::chrono::steady_clock::now();
                }
                return condition();
            },
            1200);
    }
    std::int64_t peak = 0;
};

// One gibibyte up as a new document and down again: exact bytes both ways, and the client's
// resident memory stays flat because bodies are streamed from and to disk.
TEST_F(LargeTransferTest, OneGibibyteGoesUpAndComesBackStreamed)
{
    // The service keeps the body and the download writes it again: two real gibibytes on this disk.
    const auto free = std::filesystem::space(std::filesystem::temp_directory_path()).available;
    if (free < static_cast<std::uintmax_t>(4 * kGiB))
        GTEST_SKIP() << "needs 4 GiB free under " << std::filesystem::temp_directory_path() << ", has " << free;
    auto file = localFile("1a1a", "large.bin", "");
    const auto content = *file->dataFileURL();
    {
        // A sparse file with a few written stretches, so that misplaced bytes would show.
        const int fd = ::open(content.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, kGiB), 0);
        for (std::int64_t offset : {std::int64_t{0}, kGiB / 3, kGiB - 5}) {
            ASSERT_EQ(::pwrite(fd, "quorv", 5, offset), 5);
        }
        ::close(fd);
    }
    const std::string md5 = *fileDigestHex(DigestAlgorithm::MD5, content.string());
    const std::int64_t baseline = residentBytes();

    transfers->upload(file);
    ASSERT_TRUE(waitSampling([&] { return uploadFinished(file).has_value(); }));
    EXPECT_FALSE(uploadFinished(file)->count(kUserInfoError));
    auto document = file->document();
    ASSERT_TRUE(document);
    EXPECT_EQ(serverDocument(document->entityID())["hash"], md5);
    EXPECT_LT(peak - baseline, kFlatRSS) << "upload peak " << peak << " over " << baseline;

    // Downloaded again from nothing.
    std::filesystem::remove_all(downloads() / document->entityID());
    document->setDiskVersion(std::nullopt);
    document->setSize(kGiB);
    dao->save();
    peak = 0;
    transfers->download(document);
    ASSERT_TRUE(waitSampling([&] { return downloadFinished(document->entityID()).has_value(); }));
    EXPECT_FALSE(downloadFinished(document->entityID())->count(kUserInfoError));
    const auto downloaded = downloads() / document->entityID() / "1" / document->entityID();
    EXPECT_EQ(std::filesystem::file_size(downloaded), static_cast<std::uintmax_t>(kGiB));
    EXPECT_EQ(fileDigestHex(DigestAlgorithm::MD5, downloaded.string()), md5);
    EXPECT_LT(peak - baseline, kFlatRSS) << "download peak " << peak << " over " << baseline;
}

}  // namespace
}  // namespace quorvia::test
