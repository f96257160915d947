/*
 * Fixes the bytes of one upload so that the size, modification time and MD5 handed on describe the
 * same content. take() clones or copies the file into the snapshot folder and digests the copy;
 * when the copy cannot be created or the disk lacks room, it falls back on digestInPlace(), which
 * digests the file itself. Both hold a SavesInProgress watch and compare the file's state before
 * and after reading, and start over, up to kAttempts times, when something moved. For a file sent
 * without a copy, stillHolds() tells afterwards whether it is unchanged. discard() may be called
 * for either kind, since it deletes copies alone.
 */
#include "CoreLib/FileTransferManager/UploadSnapshot.h"

#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/DeleteUtil.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Persistence/SavesInProgress.h"
#include "Platform/Digest.h"
#include "Platform/FileDescriptor.h"
#include "Platform/GlobalQueue.h"
#include "Platform/Log.h"
#include "Platform/Uuid.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace quorvia {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFolderName = ".upload-snapshots";
constexpr int kAttempts = 3;

// Size and time alone could match by chance after a program saved by renaming a new file into
// place; the inode differs then.
bool sameState(const struct stat& a, const struct stat& b)
{
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ino == b.st_ino;
}

// Seconds and nanoseconds in one integer: 5 s and 20 ns give 5'000'000'020. stillHolds() compares
// it for equality, so both sides must be made by this function.
std::int64_t snapshotModifiedOf(const struct stat& state)
{
    return static_cast<std::int64_t>(state.st_mtim.tv_sec) * 1'000'000'000 + state.st_mtim.tv_nsec;
}

enum class Copied { Whole, NoRoom, Failed };

// Room for a copy of `size` bytes beside `folder`, leaving the reserve free for other programs.
bool roomForSnapshot(int folder, std::uintmax_t size)
{
    struct statvfs disk {};
    if (::fstatvfs(folder, &disk) != 0)
        return true;  // not known: the copy's own ENOSPC says it
    // statvfs counts its blocks in f_frsize units; f_bsize stands in when a file system leaves
    // that at 0.
    const std::uintmax_t block = disk.f_frsize ? disk.f_frsize : disk.f_bsize;
    const std::uintmax_t available = static_cast<std::uintmax_t>(disk.f_bavail) * block;
    // The larger of the two wins: a disk of 100 GiB keeps 5 GiB free, while below 1280 MiB a
    // twentieth is less than 64 MiB and the fixed reserve holds.
    const std::uintmax_t reserve = std::max<std::uintmax_t>(UploadSnapshot::kReserveBytes,
                                                             static_cast<std::uintmax_t>(disk.f_blocks) * block / 20);
    return size + reserve <= available;
}

// Fills `to` with the whole of `from`. On Failed, errno still holds the cause, and the caller must
// read it before any other call.
Copied copyInto(int from, int to, std::uintmax_t size)
{
    // A clone shares the blocks of the original and so needs no check for room. It fails where the
    // file system cannot share them, and the bytes are then copied one buffer at a time.
    if (::ioctl(to, FICLONE, from) == 0)
        return Copied::Whole;
    if (!roomForSnapshot(to, size))
        return Copied::NoRoom;
    // A retry writes into the same `to`: without the truncation and the rewind, a file that became
    // shorter would keep the tail of the earlier attempt.
    if (::lseek(from, 0, SEEK_SET) != 0 || ::ftruncate(to, 0) != 0 || ::lseek(to, 0, SEEK_SET) != 0)
        return Copied::Failed;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(from, buffer, sizeof buffer);
        // The copy ends where the file ends now, which need not be `size` if it was written to
        // meanwhile; take() compares the lengths afterwards.
        if (got == 0)
            return Copied::Whole;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return Copied::Failed;
        }
        // write() may accept fewer bytes than asked for, so the rest of the buffer goes in further
        // rounds.
        for (ssize_t written = 0; written < got;) {
            const ssize_t put = ::write(to, buffer + written, static_cast<size_t>(got - written));
            if (put < 0) {
                if (errno == EINTR)
                    continue;
                if (errno == ENOSPC || errno == EDQUOT) {
                    // Given back at once: others write to this disk too.
                    (void)::ftruncate(to, 0);
                    return Copied::NoRoom;
                }
                return Copied::Failed;
            }
            written += put;
        }
    }
}

// Takes the error as a value because closing and removing the half-made copy may change errno
// before this is called.
UploadSnapshot::Result unreadableSnapshot(const fs::path& content, int error)
{
    UploadSnapshot::Result result;
    result.outcome = UploadSnapshot::Outcome::Unreadable;
    result.reason = std::string("the file cannot be read (") + std::strerror(error) + ")";
    QV_LOG_WARN(kLogContextFileTransfer, "Cannot read {} to upload: {}", content.filename().string(), std::strerror(error));
    return result;
}

}  // namespace

std::optional<fs::path> UploadSnapshot::folder()
{
    // Without a data directory the clearing below is not used up: it runs at the first call that
    // has one.
    auto data = ServiceRegistry::shared().context()->dataDirectoryURL();
    if (!data)
        return std::nullopt;
    const fs::path folder = *data / kFolderName;
    static std::once_flag cleared;
    // Other threads wait here until the clearing is done, so no new snapshot can land in the
    // folder while it is being removed.
    std::call_once(cleared, [&] { DeleteUtil::removeDataItem(folder); });
    return folder;
}

// One destination file serves all attempts, and each way out that does not return it as Taken
// removes it first. The result starts as Changing, so running out of attempts needs no assignment.
UploadSnapshot::Result UploadSnapshot::take(const fs::path& content, const fs::path& folder)
{
    std::error_code ignored;
    fs::create_directories(folder, ignored);
    Taken taken;
    taken.path = folder / makeUuid();
    // O_EXCL makes sure that no existing file is written over, and mode 0600 keeps the copied
    // content from other users.
    FileDescriptor to(::open(taken.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (to.get() < 0) {
        // Not even an empty file fits, or the folder is refused: the file itself goes.
        QV_LOG_WARN(kLogContextFileTransfer, "Could not make a copy of the bytes to upload: {}", std::strerror(errno));
        return digestInPlace(content);
    }
    Result result;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // Opened anew on each attempt: after a save that renames a new file into place, the old
        // descriptor would still read the former content.
        FileDescriptor from(::open(content.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (from.get() < 0) {
            const int error = errno;
            to.reset(-1);
            fs::remove(taken.path, ignored);
            return unreadableSnapshot(content, error);
        }
        struct stat before {}, after {};
        if (::fstat(from.get(), &before) != 0 || !S_ISREG(before.st_mode)) {
            to.reset(-1);
            fs::remove(taken.path, ignored);
            return unreadableSnapshot(content, before.st_mode == 0 ? errno : EINVAL);
        }
        // Between a save's first change and its close the file holds no save whole: the
        // copy waits for the close.
        SavesInProgress::Watch watch({before.st_dev, before.st_ino});
        if (!watch.quiet()) {
            result.outcome = Outcome::BeingSaved;
            break;
        }
        const Copied copied = copyInto(from.get(), to.get(), static_cast<std::uintmax_t>(before.st_size));
        if (copied == Copied::NoRoom) {
            to.reset(-1);
            fs::remove(taken.path, ignored);
            QV_LOG_INFO(kLogContextFileTransfer, "No room for a copy of {} to upload: the file itself is sent.",
                        content.filename().string());
            return digestInPlace(content);
        }
        if (copied == Copied::Failed) {
            const int error = errno;
            to.reset(-1);
            fs::remove(taken.path, ignored);
            return unreadableSnapshot(content, error);
        }
        // A save began, or a write came, while it was copied: the copy may hold parts of two
        // saves, so it is taken again.
        if (!watch.quiet() || ::stat(content.c_str(), &after) != 0 || !sameState(before, after))
            continue;
        // Catches a copy that ended early or ran past the length seen before, even though the
        // file's state looks the same again.
        struct stat made {};
        if (::fstat(to.get(), &made) != 0 || made.st_size != before.st_size)
            continue;
        to.reset(-1);
        taken.size = static_cast<std::int64_t>(made.st_size);
        // The time of the original, not of the copy, because stillHolds() compares it with the
        // original.
        taken.modified = snapshotModifiedOf(before);
        // Digested from the finished copy, so later writes to the original cannot part the digest
        // from the bytes sent.
        taken.md5 = fileDigestHex(DigestAlgorithm::MD5, taken.path.string()).value_or("");
        if (taken.md5.empty()) {
            fs::remove(taken.path, ignored);
            return unreadableSnapshot(content, EIO);
        }
        result.outcome = Outcome::Taken;
        result.taken = std::move(taken);
        return result;
    }
    // Reached when a save is open or the attempts ran out. Only the second is logged as a warning;
    // an open save is an ordinary wait.
    to.reset(-1);
    fs::remove(taken.path, ignored);
    if (result.outcome == Outcome::Changing)
        QV_LOG_WARN(kLogContextFileTransfer, "Could not take a stable copy of {} to upload.", content.filename().string());
    return result;
}

// Reads the file without copying it, so the result is true only for the moment of reading; `copy`
// is false to tell the caller so.
UploadSnapshot::Result UploadSnapshot::digestInPlace(const fs::path& content)
{
    Result result;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        FileDescriptor from(::open(content.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        struct stat before {}, after {};
        if (from.get() < 0)
            return unreadableSnapshot(content, errno);
        // A folder can be opened for reading too, so the type is checked before anything is
        // digested.
        if (::fstat(from.get(), &before) != 0 || !S_ISREG(before.st_mode))
            return unreadableSnapshot(content, EINVAL);
        SavesInProgress::Watch watch({before.st_dev, before.st_ino});
        if (!watch.quiet()) {
            result.outcome = Outcome::BeingSaved;
            return result;
        }
        auto md5 = fileDigestHex(DigestAlgorithm::MD5, content.string());
        if (!md5)
            return unreadableSnapshot(content, EIO);
        // The digest opens the path by itself, apart from `from`; if another file was renamed into
        // place in between, the inode comparison finds it.
        if (!watch.quiet() || ::stat(content.c_str(), &after) != 0 || !sameState(before, after))
            continue;
        result.outcome = Outcome::Taken;
        result.taken = Taken{content, static_cast<std::int64_t>(before.st_size), std::move(*md5), false, snapshotModifiedOf(before)};
        return result;
    }
    return result;
}

// The cheap comparison comes first and spares reading a file that plainly changed. The digest is
// still needed, as a write can leave size and time as they were. A file that cannot be read counts
// as changed.
bool UploadSnapshot::stillHolds(const fs::path& content, const Taken& taken)
{
    struct stat now {};
    if (::stat(content.c_str(), &now) != 0 || now.st_size != taken.size || snapshotModifiedOf(now) != taken.modified)
        return false;
    return fileDigestHex(DigestAlgorithm::MD5, content.string()).value_or("") == taken.md5;
}

void UploadSnapshot::discard(const Taken& taken)
{
    // Without a copy, `path` is the person's own file, which must not be deleted.
    if (taken.copy)
        remove(taken.path);
}

// A file whose identity cannot be found counts as not being saved.
bool UploadSnapshot::beingSaved(const fs::path& content)
{
    const auto identity = SavesInProgress::identityOf(content);
    return identity && SavesInProgress::inProgress(*identity);
}

void UploadSnapshot::remove(const fs::path& snapshot)
{
    // Freeing the blocks of a large copy can take a second; no one waits for it, and every
    // snapshot has a name of its own, so a later one is never the one removed.
    globalQueue().async([snapshot] {
        // A copy that could not be removed stays until folder() clears the directory in a later
        // process.
        std::error_code ignored;
        fs::remove(snapshot, ignored);
    });
}

}  // namespace quorvia
