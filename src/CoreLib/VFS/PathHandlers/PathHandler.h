#pragma once

#include "CoreLib/VFS/CloudView/CloudView.h"
#include "Platform/Error.h"
#include "Platform/FileAttributes.h"
#include "Platform/UserFileSystemDelegate.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvia {

class DBNode;
class VFS;

// One level of the drive's tree. The base refuses every operation, so that a level implements
// only what it allows. Called on the drive's thread; mirror work hops to the main thread.
class PathHandler {
public:
    explicit PathHandler(VFS& vfs) : vfs_(vfs) {}
    virtual ~PathHandler() = default;

    // The number of components PathUtil::pathComponents finds ("/" counts as one), without
    // making them: every drive call asks it of each level.
    static size_t componentCount(std::string_view path)
    {
        size_t count = !path.empty() && path.front() == '/' ? 1 : 0;
        bool inName = false;
        for (char character : path) {
            if (character != '/' && !inName)
                ++count;
            inName = character != '/';
        }
        return count;
    }

    virtual bool shouldHandlePath(const std::string&) { return false; }
    virtual bool shouldHandleContentForPath(const std::string&) { return false; }

    virtual bool moveItemAtPath(const UserFileSystemCall& call, const std::string& source,
                                const std::string& destination, Error* error);
    virtual bool removeDirectoryAtPath(const UserFileSystemCall& call, const std::string& path, Error* error);
    virtual bool removeItemAtPath(const UserFileSystemCall& call, const std::string& path, Error* error);
    virtual bool createDirectoryAtPath(const UserFileSystemCall& call, const std::string& path,
                                       const FileAttributes& attributes, Error* error);
    virtual bool createFileAtPath(const UserFileSystemCall& call, const std::string& path,
                                  const FileAttributes& attributes, int flags,
                                  UserFileSystemHandle* userData, Error* error);
    virtual std::optional<std::vector<std::string>> contentsOfDirectoryAtPath(const UserFileSystemCall& call,
                                                                              const std::string& path, Error* error);
    virtual bool renameItemAtPath(const UserFileSystemCall& call, const std::string& source,
                                  const std::string& destination, Error* error);
    virtual std::optional<std::vector<std::string>> extendedAttributesOfItemAtPath(const UserFileSystemCall& call,
                                                                                   const std::string& path,
                                                                                   Error* error);
    virtual std::optional<std::string> valueOfExtendedAttribute(const UserFileSystemCall& call, const std::string& name,
                                                                const std::string& path,
                                                                int64_t position, Error* error);
    virtual bool setExtendedAttribute(const UserFileSystemCall& call, const std::string& name, const std::string& path,
                                      const std::string& value,
                                      int64_t position, int options, Error* error);
    virtual bool removeExtendedAttribute(const UserFileSystemCall& call, const std::string& name,
                                         const std::string& path, Error* error);
    virtual std::optional<FileAttributes> attributesOfItemAtPath(const UserFileSystemCall& call,
                                                                 const std::string& path,
                                                                 const UserFileSystemHandle* userData, Error* error);
    virtual bool setAttributes(const UserFileSystemCall& call, const FileAttributes& attributes,
                               const std::string& path,
                               const UserFileSystemHandle* userData, Error* error);

protected:
    // Whose change on the drive a create, rename, move or removal is. The application's own
    // change (the echo of the service's, `OwnDriveChange`) never becomes the person's: it applies
    // only to the record carrying the mark of that operation (`marked`) and is refused (EBUSY,
    // nothing queued) where the path led meanwhile to another record or to none (an item made
    // again under the name, a record gone since the plan). A marked record is the service's
    // change whoever makes it; an unmarked one the person's.
    enum class Change { Persons, Echo, Refused };
    static Change changeOf(const UserFileSystemCall& call, bool marked);
    static Change removalOf(const UserFileSystemCall& call, const DBNode& node);

    static bool fail(Error* error, int code)
    {
        if (error)
            *error = errorWithPOSIXCode(code);
        return false;
    }
    // A refusal whose reason the drive's log names (see QuorviaFS).
    static bool refuse(Error* error, int code, std::string reason)
    {
        if (error) {
            *error = errorWithPOSIXCode(code);
            error->message = std::move(reason);
        }
        return false;
    }
    static FileAttributes directoryAttributes(FileAttributes::Date created, FileAttributes::Date modified);

    // Runs mirror work synchronously on the main thread. A call that comes from the main
    // thread itself would wait for itself: it is refused with EDEADLK instead. Work that
    // throws answers EIO.
    bool hopToMain(const UserFileSystemCall& call, Error* error, const std::function<void()>& work);
    // The same for calls that may never be refused (a release follows a close that returned).
    void hopToMainAlways(const std::function<void()>& work);
    // Runs mirror work on the main thread, failures logged and told as a hop's are. Main thread.
    static void runReportingFailures(const std::function<void()>& work);
    // Cloud view: waits, on the drive's thread, for the fetch a hop asked for (`whole`: every
    // request of it, else until its first page is in). True when the call may answer from the
    // mirror now. A fetch that failed (EREMOTEIO) or did not end within kCloudFetchWait
    // (ETIMEDOUT) is logged, and fails the call when the mirror knows nothing of what it asks
    // (`known` false); otherwise the call answers what it knows. Calls of the client's own
    // process never wait.
    static bool waitForFetch(const UserFileSystemCall& call, const std::shared_ptr<CloudFetch>& fetch, bool whole,
                             bool known, const std::string& path,
                             Error* error);
    // A lookup of a name the mirror lacks: waits until the fetch has ended (`ended` true) or
    // another page of documents is in the mirror (`ended` false, `pagesSeen` moved on), so that
    // the page that brings the name answers the lookup. False as for waitForFetch, once
    // `deadline` passed; calls of the client's own process never wait.
    static bool waitForFetchProgress(const UserFileSystemCall& call, const std::shared_ptr<CloudFetch>& fetch,
                                     std::chrono::steady_clock::time_point deadline, std::uint64_t* pagesSeen,
                                     bool* ended, const std::string& path, Error* error);

    // After a wait: `path` becomes where the call's item is now (the kernel's rename of a folder
    // meanwhile moves it); ENOENT once its name has gone.
    static bool followMoves(const UserFileSystemCall& call, std::string* path, Error* error);

    VFS& vfs_;

private:
    static bool fetchOutcome(CloudFetch::Outcome outcome, bool known, const std::string& path, Error* error);
};

}  // namespace quorvia
