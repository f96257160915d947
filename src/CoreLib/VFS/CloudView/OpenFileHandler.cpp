/*
 * Turns a placeholder path into a download and then an opening of the real file. openFile resolves
 * the path to a document, notes the real path under the document's entity ID and asks for the
 * download; didFinishDownload takes that note out again and hands the path to scheduleOpening.
 * Content already on disk leaves no note and goes to scheduleOpening by way of the drive's queue.
 * The map of notes has no lock, so both sides must stay on the main thread.
 */
#include "CoreLib/VFS/CloudView/OpenFileHandler.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/PathUtil.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/VFS/DBPathHelper.h"
#include "CoreLib/VFS/QuorviaFS.h"
#include "CoreLib/VFS/VFS.h"
#include "Platform/Dispatch.h"
#include "Platform/Log.h"
#include "Platform/NotificationCenter.h"
#include "Platform/SerialQueue.h"

namespace quorvia {

namespace {

// The download would be skipped: the current version is already in the content cache.
bool contentOnDisk(const DBDocument& document)
{
    // A conflict outranks the other tests: even a file present in the cache does not count then.
    if (document.hasConflict())
        return false;
    if (document.isCurrentVersionDownloaded())
        return true;
    // Otherwise an existing file counts only while no sync is in progress. The error_code overload
    // makes a failing lookup answer false instead of throwing.
    auto content = document.dataFileURL();
    std::error_code ignored;
    return content && !document.syncInProgress() && std::filesystem::exists(*content, ignored);
}

}  // namespace

OpenFileHandler::OpenFileHandler(VFS& vfs) : vfs_(vfs)
{
    auto& center = NotificationCenter::defaultCenter();
    center.removeObserver(this, kFtmDocumentDownloadFinishedNotification);
    center.addObserver(this, kFtmDocumentDownloadFinishedNotification,
                       [this](const Notification& notification) { didFinishDownload(notification); });
}

OpenFileHandler::~OpenFileHandler()
{
    // The registered lambda holds a raw this, so it must be gone before the object is.
    NotificationCenter::defaultCenter().removeObserver(this);
}

std::optional<std::string> OpenFileHandler::drivePathOf(const std::string& path, const std::string& mountPath)
{
    if (mountPath.empty() || !path.starts_with("/"))
        return std::nullopt;
    // Checked on the raw path, before normalizing: "/mount/../x" begins with the mount's text yet
    // lies outside it.
    for (const auto& component : PathUtil::pathComponents(path))
        if (component == "." || component == "..")
            return std::nullopt;
    auto relative = PathUtil::normalizedSystemPath(path, mountPath);
    if (!relative || *relative == "/" || relative->empty())
        return std::nullopt;
    return relative;
}

bool OpenFileHandler::openFile(const std::string& path)
{
    assertMain();
    QV_LOG_INFO(kLogContextCore, "AppDelegate openFile: {}", X(path));
    auto relative = drivePathOf(path, vfs_.mountPath());
    auto normalized = relative ? QuorviaFS::normalizedPath(*relative) : std::nullopt;
    if (!normalized) {
        QV_LOG_WARN(kLogContextCore, "Not opening {}: it is not on the drive.", X(path));
        return false;
    }
    // The cast also gives null for a node that is not a file, so a folder's path ends in false
    // below.
    auto file = std::dynamic_pointer_cast<DBFile>(vfs_.pathHelper().nodeFromPath(*normalized));
    auto document = file ? file->document() : nullptr;
    if (!document)
        return false;
    // Only the cloud extension goes: the rest of the name is the document's own.
    std::string realPath = PathUtil::stringByDeletingCloudExtension(path);
    // Settled before the download is requested, and the note is stored first too, so that a finish
    // notice arriving early still finds its entry.
    bool skipped = contentOnDisk(*document);
    if (!skipped)
        filesToOpenAfterDownload_[document->entityID()] = realPath;
    if (auto transfers = ServiceRegistry::shared().fileTransferManager())
        transfers->download(document);
    if (skipped) {
        // No download-finished notice follows a skipped download; the placeholder's rename,
        // queued by the mirror, runs on "VFS-Queue" first.
        auto queue = vfs_.queue();
        if (queue)
            queue->async([realPath] { mainQueue().async([realPath] { scheduleOpening(realPath); }); });
        else
            scheduleOpening(realPath);
    }
    return true;
}

void OpenFileHandler::didFinishDownload(const Notification& notification)
{
    auto documentID = stringValue(notification.userInfo, kUserInfoDocumentID);
    if (!documentID)
        return;
    // Downloads that were not started by openFile have no entry and are ignored here.
    auto entry = filesToOpenAfterDownload_.find(*documentID);
    if (entry == filesToOpenAfterDownload_.end())
        return;
    // Copied first because erase invalidates the entry. Erasing before the error test drops a
    // failed request, so a later download of the same document does not suddenly open it.
    std::string path = entry->second;
    filesToOpenAfterDownload_.erase(entry);
    if (findValue(notification.userInfo, kUserInfoError))
        return;
    scheduleOpening(path);
}

void OpenFileHandler::scheduleOpening(const std::string& path)
{
    // The lambdas capture only the path, by value, so the handler may be destroyed during the
    // wait.
    mainQueue().after(1.0, [path] {
        globalQueue().async([path] {
            QV_LOG_INFO(kLogContextCore, "File download complete. Will open it with proper app: {}", X(path));
            // Held while used: the shared registry may be replaced or released meanwhile.
            const auto registry = ServiceRegistry::sharedPointer();
            if (auto workspace = registry->workspace())
                workspace->openFile(path);
        });
    });
}

}  // namespace quorvia
