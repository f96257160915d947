/*
 * Brings one file's bytes into a kept folder without replacing anything there. moveBytes checks
 * the source, makes the folder, and then either renames the file directly or first writes a synced
 * hidden copy in that folder and renames the copy to its final name. The helpers report a failure
 * as words in the shared Result, whose `keptAt` is set only once a rename has succeeded. After a
 * copy the original is still in place when moveBytes returns.
 */
#include "CoreLib/Persistence/SetAsideMove.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/PathUtil.h"
#include "Platform/FileDescriptor.h"
#include "Platform/Log.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace quorvia {

namespace fs = std::filesystem;

namespace {

using Item = ContentKeeper::SetAsideItem;
using Result = ContentKeeper::SetAsideResult;

std::string errorWords(int error) { return std::strerror(error); }

// Syncing a file doesn't make its entry in the folder durable; the folder needs a sync of its own
// for a new name to survive a power loss.
bool syncFolder(const fs::path& folder)
{
    FileDescriptor descriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return descriptor.get() >= 0 && ::fsync(descriptor.get()) == 0;
}

// Makes `folder` and what is missing above it, each made one the person's alone.
bool makeKeptFolder(const fs::path& folder, std::string& whyNot)
{
    std::error_code error;
    std::vector<fs::path> made;
    // Collected before create_directories, since afterwards new folders can't be told from old
    // ones. For /a/b/c with only /a present this gathers /a/b/c and /a/b, and /a keeps its
    // permissions. symlink_status doesn't follow links, so a dangling link counts as present.
    for (auto missing = folder; !missing.empty() && missing != missing.parent_path() &&
                                !fs::exists(fs::symlink_status(missing, error));
         missing = missing.parent_path())
        made.push_back(missing);
    fs::create_directories(folder, error);
    if (error) {
        whyNot = "the folder " + folder.string() + " could not be made: " + error.message();
        return false;
    }
    for (const auto& each : made)
        fs::permissions(each, fs::perms::owner_all, error);
    return true;
}

// The first try keeps the name as it is; later ones put the number before the last extension:
// "report.txt" with 3 becomes "report (3).txt", and "a.tar.gz" with 2 becomes "a.tar (2).gz".
fs::path numbered(const fs::path& folder, const std::string& name, int number)
{
    if (number < 2)
        return folder / name;
    const fs::path stem = fs::path(name).stem(), extension = fs::path(name).extension();
    return folder / (stem.string() + " (" + std::to_string(number) + ")" + extension.string());
}

// Copies `from` into a new hidden file of `folder`, synced; the file's path, or none with words.
std::optional<fs::path> syncedCopy(const fs::path& from, const fs::path& folder, std::string& whyNot)
{
    // O_NOFOLLOW makes the open fail if a symbolic link has taken the file's place since sourceOf
    // looked at it.
    FileDescriptor source(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (source.get() < 0) {
        whyNot = "its bytes could not be read: " + errorWords(errno);
        return std::nullopt;
    }
    fs::path part;
    FileDescriptor target;
    for (int attempt = 0; attempt < 100 && target.get() < 0; ++attempt) {
        part = folder / (".set-aside-" + std::to_string(::getpid()) + "-" + std::to_string(attempt) + ".part");
        // O_EXCL fails on a name that exists, so a leftover part or one of another thread is not
        // written over; EEXIST leads to the next number, any other error ends the loop at once.
        target.reset(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (target.get() < 0 && errno != EEXIST)
            break;
    }
    if (target.get() < 0) {
        whyNot = "no copy could be made in " + folder.string() + ": " + errorWords(errno);
        return std::nullopt;
    }
    // Takes the error number as an argument because closing and unlinking may change errno. The
    // partial copy is removed, so a failed attempt leaves no hidden file behind.
    auto fail = [&](int error) {
        whyNot = (error == ENOSPC || error == EDQUOT ? "there is not enough room in " + folder.string() + " for a copy"
                                                     : "the copy into " + folder.string() + " failed: " + errorWords(error));
        target.reset();
        ::unlink(part.c_str());
        return std::nullopt;
    };
    char buffer[1 << 16];
    for (;;) {
        const ssize_t read = ::read(source.get(), buffer, sizeof(buffer));
        if (read < 0 && errno == EINTR)
            continue;
        if (read < 0)
            return fail(errno);
        if (read == 0)
            break;
        // write may take fewer bytes than offered: if 40000 of 65536 are taken, the next round
        // offers the remaining 25536.
        for (ssize_t written = 0; written < read;) {
            const ssize_t now = ::write(target.get(), buffer + written, static_cast<std::size_t>(read - written));
            if (now < 0 && errno == EINTR)
                continue;
            if (now < 0)
                return fail(errno);
            written += now;
        }
    }
    // Synced while the file still has its hidden name, so that the final name is not given to
    // bytes held only in memory.
    if (::fsync(target.get()) != 0)
        return fail(errno);
    // close can report a late write error too. The descriptor is released first, so that fail()
    // doesn't close the same number a second time.
    if (::close(target.release()) != 0)
        return fail(errno);
    return part;
}

// The bytes to move: a regular file with a name a file can take.
bool sourceOf(const Item& item, Result& result, struct stat& source)
{
    if (::lstat(item.from.c_str(), &source) != 0 || !S_ISREG(source.st_mode)) {
        // Moved already (a removal under way took them): nothing of them stays behind.
        result.missing = errno == ENOENT;
        result.whyNot = "its bytes are not on the disk";
        return false;
    }
    if (!PathUtil::isSafePathComponent(item.name)) {
        result.whyNot = "it has no name a file can take";
        return false;
    }
    return true;
}

// The kept folder, made where missing, and the file system it lies on.
bool folderOf(const Item& item, Result& result, struct stat& there)
{
    if (!makeKeptFolder(item.folder, result.whyNot))
        return false;
    // The device number read here is what moveBytes compares with the source's to choose between a
    // rename and a copy.
    if (::stat(item.folder.c_str(), &there) == 0)
        return true;
    result.whyNot = "the folder " + item.folder.string() + " cannot be reached: " + errorWords(errno);
    return false;
}

// Another file system: a copy, made only when it fits, and synced before the original goes.
std::optional<fs::path> copyIntoFolder(const Item& item, const struct stat& source, Result& result)
{
    struct statvfs room {};
    if (::statvfs(item.folder.c_str(), &room) != 0) {
        result.whyNot = "the room in " + item.folder.string() + " cannot be told: " + errorWords(errno);
        return std::nullopt;
    }
    // f_bavail counts the blocks open to ordinary users, in units of f_frsize, so blocks reserved
    // for root are not taken for room: 1000 blocks of 4096 give 4096000 bytes.
    const auto free = static_cast<std::uint64_t>(room.f_bavail) * room.f_frsize;
    // The copy's own blocks and a margin for the folder entries.
    const auto needed = static_cast<std::uint64_t>(source.st_size) + 64 * 1024;
    // A file of 1000000 bytes asks for 1065536 free ones. Others may still fill the disk during
    // the copy, which syncedCopy then reports by itself.
    if (free < needed) {
        result.whyNot = "there is not enough room in " + item.folder.string() + " for a copy (" +
                        std::to_string(source.st_size) + " bytes, " + std::to_string(free) + " free)";
        return std::nullopt;
    }
    return syncedCopy(item.from, item.folder, result.whyNot);
}

// `moving` takes the item's name in its folder, numbered when the name is taken.
bool renameIntoFolder(const Item& item, const fs::path& moving, Result& result)
{
    for (int number = 1; number < 10000; ++number) {
        const fs::path target = numbered(item.folder, item.name, number);
        // RENAME_NOREPLACE makes the check for a taken name and the move one atomic step, where a
        // plain rename would replace the file already there.
        if (::renameat2(AT_FDCWD, moving.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
            result.keptAt = target;
            return true;
        }
        if (errno == EEXIST)
            continue;
        result.whyNot = "it could not be moved into " + item.folder.string() + ": " + errorWords(errno);
        return false;
    }
    result.whyNot = "every name for it in " + item.folder.string() + " is taken";
    return false;
}

}  // namespace

ContentKeeper::SetAsideResult SetAsideMove::moveBytes(const ContentKeeper::SetAsideItem& item)
{
    Result result{item.name, item.from, std::nullopt, {}, item.content};
    struct stat source {}, there {};
    // The source is checked first, so no folder is made when there is nothing to move. Both stat
    // results are filled only when both calls succeed.
    if (!sourceOf(item, result, source) || !folderOf(item, result, there))
        return result;
    std::optional<fs::path> copy;
    // A rename can't cross file systems. On the same device `copyOnly` still forces a copy, which
    // leaves the original where it is.
    if (there.st_dev != source.st_dev || item.copyOnly) {
        copy = copyIntoFolder(item, source, result);
        if (!copy)
            return result;
    }
    // The copy was written inside the target folder, so this rename stays within one file system
    // in either case. If it fails, only the copy is removed.
    if (!renameIntoFolder(item, copy ? *copy : item.from, result)) {
        if (copy)
            ::unlink(copy->c_str());
        return result;
    }
    if (!syncFolder(item.folder))
        QV_LOG_WARN(kLogContextPersistence, "The folder {} could not be synced: {}", X(item.folder.string()),
                    errorWords(errno));
    QV_LOG_INFO(kLogContextPersistence, "The unsent content of {} was set aside in {}.", X(item.name),
                X(result.keptAt->string()));
    return result;
}

}  // namespace quorvia
