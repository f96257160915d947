/*
 * Replaces, reads, appends to and removes files with plain POSIX calls. The functions report
 * failure in their return value and, when the caller passed an Error, fill it through fail and
 * posixError with an errno value and the path. replaceOrRemoveFile builds on writeFileAtomically,
 * while appendToFile writes in place.
 */
#include "Platform/AtomicFile.h"
#include "Platform/FileDescriptor.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <unistd.h>

namespace quorvia {

namespace {

// Always returns false, so a caller can report and return in one statement.
bool fail(Error* error, int code, const std::string& what)
{
    if (error)
        *error = posixError(code, what);
    return false;
}

// `a` gives `.`, `/a` gives `/` and `/x/a` gives `/x`.
std::string folderOf(const std::string& path)
{
    auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

Error posixError(int code, const std::string& what)
{
    return Error{kPOSIXErrorDomain, code, fmt::format("{}: {}", what, std::strerror(code)), {}};
}

bool writeFileAtomically(const std::string& path, std::string_view contents, Error* error, mode_t mode)
{
    const std::string folder = folderOf(path);
    std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    std::vector<char> temporary(folder.begin(), folder.end());
    // For /x/a the template is /x/.a.XXXXXX. mkostemp overwrites the X's in place, hence the
    // writable buffer with its own terminator. Sharing the folder keeps the later rename within
    // one file system.
    const std::string pattern = "/." + name + ".XXXXXX";
    temporary.insert(temporary.end(), pattern.begin(), pattern.end());
    temporary.push_back('\0');

    FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (fd.get() < 0)
        return fail(error, errno, "cannot create a temporary file beside " + path);
    // The code arrives by value, so the unlink cannot change the errno being reported.
    auto discard = [&](int code, const std::string& what) {
        ::unlink(temporary.data());
        return fail(error, code, what);
    };
    if (::fchmod(fd.get(), mode) != 0)
        return discard(errno, "cannot set the mode of " + path);
    const char* data = contents.data();
    std::size_t left = contents.size();
    // write may take fewer bytes than offered: after 4 of 10, data moves on by 4 and 6 are left.
    while (left > 0) {
        ssize_t written = ::write(fd.get(), data, left);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return discard(errno, "cannot write " + path);
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    // Without this flush before the rename, a crash could leave the final name on contents that
    // never reached the disk.
    if (::fsync(fd.get()) != 0)
        return discard(errno, "cannot flush " + path);
    // release gives up ownership, so the descriptor is not closed a second time when fd goes out
    // of scope.
    if (::close(fd.release()) != 0)
        return discard(errno, "cannot close " + path);
    if (::rename(temporary.data(), path.c_str()) != 0)
        return discard(errno, "cannot replace " + path);
    // The rename itself must reach the disk too.
    FileDescriptor folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The new contents are already in place, so a failure here does not turn the result into
    // false.
    if (folderFd.get() >= 0)
        ::fsync(folderFd.get());
    return true;
}

// An empty file yields an empty string, a failure nullopt.
std::optional<std::string> readWholeFile(const std::string& path, Error* error)
{
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        fail(error, errno, "cannot open " + path);
        return std::nullopt;
    }
    std::string contents;
    char buffer[64 * 1024];
    for (;;) {
        ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            fail(error, errno, "cannot read " + path);
            return std::nullopt;
        }
        if (got == 0)
            return contents;
        contents.append(buffer, static_cast<std::size_t>(got));
    }
}

bool appendToFile(const std::string& path, std::string_view bytes, Error* error)
{
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (descriptor < 0)
        return fail(error, errno, "open " + path);
    const bool written = ::write(descriptor, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    // Saved at once, because close may overwrite errno.
    const int failure = errno;
    if (::close(descriptor) != 0)
        return fail(error, errno, "close " + path);
    return written || fail(error, failure, "write " + path);
}

bool replaceOrRemoveFile(const std::string& path, std::string_view contents, Error* error)
{
    if (!contents.empty())
        return writeFileAtomically(path, contents, error);
    // A missing file is already the wanted end, so ENOENT counts as success.
    if (::unlink(path.c_str()) == 0 || errno == ENOENT)
        return true;
    return fail(error, errno, "remove " + path);
}

}  // namespace quorvia
