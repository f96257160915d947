#pragma once

#include "Platform/Http/HttpTask.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quorvia {

class DBDocument;
class ManagedObjectContext;
class ServiceRegistry;

// Stores what the repair's download session fetched: one document at a time, the local file that
// stands in the way first moved into a backup folder on the desktop. Runs on the session's
// delegate queue; every store access in a block on the fresh store's context.
class ReindexUrlSessionDelegate {
public:
    ReindexUrlSessionDelegate(ServiceRegistry& registry, std::shared_ptr<ManagedObjectContext> moc,
                              std::string tenantName, std::string timestampString);

    const std::string& timestampString() const { return timestampString_; }

    void addTask(uint64_t taskIdentifier, const std::string& documentID);
    std::optional<std::string> documentIDForTask(uint64_t taskIdentifier) const;

    // The session's calls for a task. Each posts its notice on the main thread with {"taskId"};
    // the finished download's also says whether the content was stored ("stored").
    void didFinishDownloading(const HttpTaskPtr& task, const std::string& location);
    void didComplete(const HttpTaskPtr& task);

    // On the context's queue. False when nothing was stored.
    bool moveDownloaded(const std::string& documentID, const std::filesystem::path& location);
    void deletePreviousVersionsFor(const std::shared_ptr<DBDocument>& document);

    // Where backups go: the XDG desktop folder ("user-dirs.dirs"), else "~/Desktop".
    static std::filesystem::path desktopDirectory();
    // A name from the service as one path component, made safe as drive names are.
    static std::string safeComponent(const std::string& name);

private:
    // Moves the file into the backup folder without replacing anything there. False when the
    // local file could not be kept.
    bool backUp(const std::shared_ptr<DBDocument>& document, const std::filesystem::path& existing);
    void post(const char* name, uint64_t taskIdentifier, bool stored);

    ServiceRegistry& registry_;
    std::shared_ptr<ManagedObjectContext> moc_;
    std::string tenantName_;
    std::string timestampString_;

    mutable std::mutex mutex_;  // guards tasksInfo_
    std::map<uint64_t, std::string> tasksInfo_;
};

}  // namespace quorvia
