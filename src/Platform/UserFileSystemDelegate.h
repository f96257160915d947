#pragma once

#include "Platform/Error.h"
#include "Platform/FileAttributes.h"
#include "Platform/UserFileSystemCall.h"

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvia {

// The value a delegate keeps for an open file; the file system hands it back on read, write,
// release and on attribute calls made through an open file.
using UserFileSystemHandle = uint64_t;

// How a rename treats an existing destination (rename(2) against renameat2 RENAME_NOREPLACE).
enum class ReplaceMode { Replace, NoReplace };

inline Error errorWithPOSIXCode(int code)
{
    return Error{kPOSIXErrorDomain, code, {}, {}};
}

// The drive's delegate. Each call is handed the kernel's request it serves (`call`: who called,
// and the way to step aside while waiting). Calls arrive on the file system's own threads,
// several at a time: two
// calls on one open file may overlap (writers sharing a descriptor), but its release comes
// after every other call on it has returned.
// A call fails by returning false (or nothing) and, when it has a reason, by filling `error`
// with a POSIX-domain code. Answers without an error get the code that the file system fixes
// for that operation (see UserFileSystem).
class UserFileSystemDelegate {
public:
    virtual ~UserFileSystemDelegate() = default;

    // Renames and moves; `mode` is NoReplace when the caller asked not to replace an existing
    // destination: the delegate answers EEXIST when it knows an item there, also one it hides.
    virtual bool moveItemAtPath(const UserFileSystemCall& call, const std::string& source,
                                const std::string& destination, ReplaceMode mode,
                                Error* error) = 0;
    virtual bool removeDirectoryAtPath(const UserFileSystemCall& call, const std::string& path, Error* error) = 0;
    virtual bool removeItemAtPath(const UserFileSystemCall& call, const std::string& path, Error* error) = 0;
    virtual bool createDirectoryAtPath(const UserFileSystemCall& call, const std::string& path,
                                       const FileAttributes& attributes, Error* error) = 0;
    // `flags` are the caller's open flags (see UserFileSystem::dataFileCreateFlags).
    virtual bool createFileAtPath(const UserFileSystemCall& call, const std::string& path,
                                  const FileAttributes& attributes, int flags,
                                  UserFileSystemHandle* userData, Error* error) = 0;
    // `mode` are the caller's open flags without the kernel's own bits; O_TRUNC is kept so that
    // the delegate can record the truncation (see UserFileSystem::dataFileOpenFlags).
    virtual bool openFileAtPath(const UserFileSystemCall& call, const std::string& path, int mode,
                                UserFileSystemHandle* userData, Error* error) = 0;
    // close(2) of a descriptor of an open file: the writer waits for this answer, while the
    // release comes after close returned (and never, when the drive ends first). What a written
    // file must keep across a crash is done here. Called once per close, so also for duplicated
    // descriptors; a failure is the close's.
    virtual bool flushFileAtPath(const UserFileSystemCall& call, const std::string& path, UserFileSystemHandle userData,
                                 Error* error)
    {
        (void)call, (void)path, (void)userData, (void)error;
        return true;
    }
    virtual void releaseFileAtPath(const UserFileSystemCall& call, const std::string& path,
                                   UserFileSystemHandle userData) = 0;
    // Byte count, or -1.
    virtual int64_t readFileAtPath(const UserFileSystemCall& call, const std::string& path,
                                   UserFileSystemHandle userData, char* buffer,
                                   uint64_t size, int64_t offset, Error* error) = 0;
    virtual int64_t writeFileAtPath(const UserFileSystemCall& call, const std::string& path,
                                    UserFileSystemHandle userData, const char* buffer,
                                    uint64_t size, int64_t offset, Error* error) = 0;
    // fsync(2) and fdatasync(2) (`dataOnly`) of an open file. A delegate without data of its
    // own to flush has nothing to do.
    virtual bool synchronizeFileAtPath(const UserFileSystemCall& call, const std::string& path,
                                       UserFileSystemHandle userData, bool dataOnly,
                                       Error* error)
    {
        (void)call, (void)path, (void)userData, (void)dataOnly, (void)error;
        return true;
    }
    virtual bool preallocateFileAtPath(const UserFileSystemCall& call, const std::string& path,
                                       UserFileSystemHandle userData, int options,
                                       int64_t offset, int64_t length, Error* error) = 0;
    virtual std::optional<std::vector<std::string>> contentsOfDirectoryAtPath(const UserFileSystemCall& call,
                                                                              const std::string& path,
                                                                              Error* error) = 0;
    virtual std::optional<FileSystemAttributes> attributesOfFileSystemForPath(const UserFileSystemCall& call,
                                                                              const std::string& path,
                                                                              Error* error) = 0;
    // `userData` is set when the call came through an open file.
    virtual std::optional<FileAttributes> attributesOfItemAtPath(const UserFileSystemCall& call,
                                                                 const std::string& path,
                                                                 const UserFileSystemHandle* userData,
                                                                 Error* error) = 0;
    virtual bool setAttributes(const UserFileSystemCall& call, const FileAttributes& attributes,
                               const std::string& path,
                               const UserFileSystemHandle* userData, Error* error) = 0;
    // A file removed (or renamed over) while open lives on, nameless, until its last release:
    // its attributes are what its handle holds, and a change reaches that alone. A delegate
    // without such files answers ENOENT.
    virtual std::optional<FileAttributes> attributesOfOpenFile(const UserFileSystemCall& call,
                                                               UserFileSystemHandle userData, Error* error)
    {
        (void)call, (void)userData;
        if (error)
            *error = errorWithPOSIXCode(ENOENT);
        return std::nullopt;
    }
    virtual bool setAttributesOfOpenFile(const UserFileSystemCall& call, const FileAttributes& attributes,
                                         UserFileSystemHandle userData, Error* error)
    {
        (void)call, (void)attributes, (void)userData;
        if (error)
            *error = errorWithPOSIXCode(ENOENT);
        return false;
    }
    virtual std::optional<std::vector<std::string>> extendedAttributesOfItemAtPath(const UserFileSystemCall& call,
                                                                                   const std::string& path,
                                                                                   Error* error) = 0;
    virtual std::optional<std::string> valueOfExtendedAttribute(const UserFileSystemCall& call, const std::string& name,
                                                                const std::string& path,
                                                                int64_t position, Error* error) = 0;
    virtual bool setExtendedAttribute(const UserFileSystemCall& call, const std::string& name, const std::string& path,
                                      const std::string& value,
                                      int64_t position, int options, Error* error) = 0;
    virtual bool removeExtendedAttribute(const UserFileSystemCall& call, const std::string& name,
                                         const std::string& path, Error* error) = 0;
};

}  // namespace quorvia
