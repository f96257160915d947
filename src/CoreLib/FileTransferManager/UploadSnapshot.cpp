#include "CoreLib/FileTransferManager/UploadSnapshot.h"

#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/DeleteUtil.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Persistence/SavesInProgress.h"
#include "Platform/Digest.h"
#include "Platform/FileDescriptor.h"
#include "Platform/Log.h"
#include "Platform/Uuid.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace quorvia {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFolderName = ".upload-snapshots";
constexpr int kAttempts = 3;

bool sameState(const struct stat& a, const struct stat& b)
{
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ino == b.st_ino;
}

bool copyInto(int from, int to)
{
    if (::ioctl(to, FICLONE, from) == 0)
        return true;
    if (::lseek(from, 0, SEEK_SET) != 0 || ::ftruncate(to, 0) != 0 || ::lseek(to, 0, SEEK_SET) != 0)
        return false;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(from, buffer, sizeof buffer);
        if (got == 0)
            return true;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        for (ssize_t written = 0; written < got;) {
            const ssize_t put = ::write(to, buffer + written, static_cast<size_t>(got - written));
            if (put < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            written += put;
        }
    }
}

}  // namespace

std::optional<fs::path> UploadSnapshot::folder()
{
    auto data = ServiceRegistry::shared().context()->dataDirectoryURL();
    if (!data)
        return std::nullopt;
    const fs::path folder = *data / kFolderName;
    static std::once_flag cleared;
    std::call_once(cleared, [&] { DeleteUtil::removeDataItem(folder); });
    return folder;
}

std::optional<UploadSnapshot::Taken> UploadSnapshot::take(const fs::path& content, const fs::path& folder)
{
    std::error_code ignored;
    fs::create_directories(folder, ignored);
    Taken taken;
    taken.path = folder / makeUuid();
    FileDescriptor to(::open(taken.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (to.get() < 0) {
        QV_LOG_ERROR(kLogContextFileTransfer, "Could not make a copy of the bytes to upload: {}", std::strerror(errno));
        return std::nullopt;
    }
    bool saving = false;
    for (int attempt = 0; attempt < kAttempts && !saving; ++attempt) {
        FileDescriptor from(::open(content.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        struct stat before {}, after {};
        if (from.get() < 0 || ::fstat(from.get(), &before) != 0 || !S_ISREG(before.st_mode))
            break;
        // Between a save's first change and its close the file holds no save whole: the
        // copy waits for the close.
        SavesInProgress::Watch watch({before.st_dev, before.st_ino});
        if (!watch.quiet()) {
            saving = true;
            break;
        }
        if (!copyInto(from.get(), to.get()))
            break;
        // A save began, or a write came, while it was copied: the copy may hold parts of two
        // saves, so it is taken again.
        if (!watch.quiet() || ::stat(content.c_str(), &after) != 0 || !sameState(before, after))
            continue;
        struct stat copied {};
        if (::fstat(to.get(), &copied) != 0 || copied.st_size != before.st_size)
            continue;
        to.reset(-1);
        taken.size = static_cast<std::int64_t>(copied.st_size);
        taken.md5 = fileDigestHex(DigestAlgorithm::MD5, taken.path.string()).value_or("");
        if (taken.md5.empty())
            break;
        return taken;
    }
    to.reset(-1);
    fs::remove(taken.path, ignored);
    if (!saving)
        QV_LOG_WARN(kLogContextFileTransfer, "Could not take a stable copy of {} to upload.", content.filename().string());
    return std::nullopt;
}

bool UploadSnapshot::beingSaved(const fs::path& content)
{
    const auto identity = SavesInProgress::identityOf(content);
    return identity && SavesInProgress::inProgress(*identity);
}

void UploadSnapshot::remove(const fs::path& snapshot)
{
    std::error_code ignored;
    fs::remove(snapshot, ignored);
}

}  // namespace quorvia
