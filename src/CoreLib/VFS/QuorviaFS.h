/*
 * Answers a mounted drive's file operations by passing them to path handlers that the class owns.
 * Calls that name an item carry its path, calls on an open file add the handle from when it was
 * opened, and attributesOfOpenFile and setAttributesOfOpenFile carry the handle alone. Results
 * come back as a bool, a signed count or an optional, with an Error pointer beside them for the
 * details. One object serves one mount: VFS::mount makes it and gives it to the UserFileSystem,
 * and the cache hooks of the path index reach its caches through foldersAndDocuments.
 */
#pragma once

#include "Platform/UserFileSystemDelegate.h"

#include <memory>
#include <mutex>
#include <vector>

namespace quorvia {

// Forward declarations are enough for the members below, but a unique_ptr can only destroy a
// complete type. The destructor is therefore just declared here, and its definition has to stand
// where PathHandler is complete.
class PathHandler;
class PHFoldersAndDocuments;
class VFS;

// The drive's delegate: normalises every path and hands the call to the first path handler of
// its chain that takes the path. A new one, with empty handler caches, is made at every mount.
class QuorviaFS : public UserFileSystemDelegate {
public:
    explicit QuorviaFS(VFS& vfs);
    ~QuorviaFS() override;

    // The handlers stay owned by this object; callers borrow them and must not keep a pointer past
    // its life.
    const std::vector<std::unique_ptr<PathHandler>>& pathHandlers();
    // VFS uses this handler directly to clear cached attributes, to forget single paths and to ask
    // which writes are still pending.
    PHFoldersAndDocuments& foldersAndDocuments();

    // Compatibility decomposition of a UTF-8 path; nothing when it is not valid UTF-8.
    static std::optional<std::string> normalizedPath(const std::string& path);

    bool moveItemAtPath(const UserFileSystemCall& call, const std::string& source, const std::string& destination,
                        ReplaceMode mode,
                        Error* error) override;
    bool removeDirectoryAtPath(const UserFileSystemCall& call, const std::string& path, Error* error) override;
    bool removeItemAtPath(const UserFileSystemCall& call, const std::string& path, Error* error) override;
    bool createDirectoryAtPath(const UserFileSystemCall& call, const std::string& path,
                               const FileAttributes& attributes, Error* error) override;
    bool createFileAtPath(const UserFileSystemCall& call, const std::string& path, const FileAttributes& attributes,
                          int flags,
                          UserFileSystemHandle* userData, Error* error) override;
    bool openFileAtPath(const UserFileSystemCall& call, const std::string& path, int mode,
                        UserFileSystemHandle* userData, Error* error) override;
    bool flushFileAtPath(const UserFileSystemCall& call, const std::string& path, UserFileSystemHandle userData,
                         Error* error) override;
    void releaseFileAtPath(const UserFileSystemCall& call, const std::string& path,
                           UserFileSystemHandle userData) override;
    int64_t readFileAtPath(const UserFileSystemCall& call, const std::string& path, UserFileSystemHandle userData,
                           char* buffer, uint64_t size,
                           int64_t offset, Error* error) override;
    int64_t writeFileAtPath(const UserFileSystemCall& call, const std::string& path, UserFileSystemHandle userData,
                            const char* buffer, uint64_t size,
                            int64_t offset, Error* error) override;
    bool synchronizeFileAtPath(const UserFileSystemCall& call, const std::string& path, UserFileSystemHandle userData,
                               bool dataOnly,
                               Error* error) override;
    bool preallocateFileAtPath(const UserFileSystemCall& call, const std::string& path, UserFileSystemHandle userData,
                               int options, int64_t offset,
                               int64_t length, Error* error) override;
    // An empty list and an empty optional are different answers: a directory without entries, and
    // no listing at all.
    std::optional<std::vector<std::string>> contentsOfDirectoryAtPath(const UserFileSystemCall& call,
                                                                      const std::string& path, Error* error) override;
    std::optional<FileSystemAttributes> attributesOfFileSystemForPath(const UserFileSystemCall& call,
                                                                      const std::string& path, Error* error) override;
    // The handle comes as a pointer here, so null can stand for a call without an open file;
    // attributesOfOpenFile takes it by value because it has no path to fall back on.
    std::optional<FileAttributes> attributesOfItemAtPath(const UserFileSystemCall& call, const std::string& path,
                                                         const UserFileSystemHandle* userData,
                                                         Error* error) override;
    bool setAttributes(const UserFileSystemCall& call, const FileAttributes& attributes, const std::string& path,
                       const UserFileSystemHandle* userData,
                       Error* error) override;
    std::optional<FileAttributes> attributesOfOpenFile(const UserFileSystemCall& call, UserFileSystemHandle userData,
                                                       Error* error) override;
    bool setAttributesOfOpenFile(const UserFileSystemCall& call, const FileAttributes& attributes,
                                 UserFileSystemHandle userData, Error* error) override;
    std::optional<std::vector<std::string>> extendedAttributesOfItemAtPath(const UserFileSystemCall& call,
                                                                           const std::string& path,
                                                                           Error* error) override;
    std::optional<std::string> valueOfExtendedAttribute(const UserFileSystemCall& call, const std::string& name,
                                                        const std::string& path,
                                                        int64_t position, Error* error) override;
    bool setExtendedAttribute(const UserFileSystemCall& call, const std::string& name, const std::string& path,
                              const std::string& value,
                              int64_t position, int options, Error* error) override;
    bool removeExtendedAttribute(const UserFileSystemCall& call, const std::string& name, const std::string& path,
                                 Error* error) override;

private:
    // The raw pointer is a borrowed one into pathHandlers_, so the caller must not delete it.
    PathHandler* handlerForPath(const std::string& path);

    // A plain reference keeps nothing alive: the VFS must outlast every call made on this object.
    VFS& vfs_;
    // A once_flag cannot be reset, so whatever it guards runs to completion one time per object;
    // starting afresh takes a new object.
    std::once_flag once_;
    std::vector<std::unique_ptr<PathHandler>> pathHandlers_;
};

}  // namespace quorvia
