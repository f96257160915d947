/*
 * Puts each finished download in place of the document's local file, after moving that file into a
 * backup folder on the desktop. A task has to be registered with its document first; when it
 * finishes, its identifier leads back to the document, the status is checked, and the move runs on
 * the store context's queue. A failed backup ends the move before the local file is touched. The
 * outcome then goes out as a notification on the main thread, stored or not.
 */
#include "CoreLib/Reindex/ReindexUrlSessionDelegate.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Base/Theme.h"
#include "CoreLib/Persistence/ContentKeeper.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DocumentDao.h"
#include "CoreLib/Persistence/DriveFilename.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace quorvia {

namespace {

// Counts bytes: "1234567" gives "34567", and an identifier of five or fewer is used whole.
std::string lastFive(const std::string& identifier)
{
    return identifier.size() <= 5 ? identifier : identifier.substr(identifier.size() - 5);
}

// Never replaces: a name that is taken gets " (2)", " (3)", ... before its extension.
bool moveWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to, std::string& error)
{
    // Only the last extension is split off: "report.pdf" becomes "report (2).pdf" on the second
    // attempt, and "a.tar.gz" becomes "a.tar (2).gz". After 999 names the move is given up.
    const auto stem = to.stem().string();
    const auto extension = to.extension().string();
    for (int attempt = 1; attempt < 1000; ++attempt) {
        auto target = attempt == 1 ? to : to.parent_path() / (stem + " (" + std::to_string(attempt) + ")" + extension);
        // The flag makes the check for a taken name and the move one step, so a file that appears
        // in between is not overwritten.
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
            return true;
        if (errno == EEXIST)
            continue;
        if (errno != EXDEV) {
            error = std::strerror(errno);
            return false;
        }
        // Another file system: copy (refusing an existing target), then let the original go.
        std::error_code code;
        if (std::filesystem::exists(target, code))
            continue;
        if (!std::filesystem::copy_file(from, target, std::filesystem::copy_options::none, code)) {
            error = code.message();
            std::filesystem::remove(target, code);
            return false;
        }
        // A failed removal is not reported: the copy is complete, and the rename in moveDownloaded
        // replaces an original that is still there.
        std::filesystem::remove(from, code);
        return true;
    }
    error = "no free name";
    return false;
}

}  // namespace

ReindexUrlSessionDelegate::ReindexUrlSessionDelegate(ServiceRegistry& registry, std::shared_ptr<ManagedObjectContext> moc,
                                                     std::string tenantName, std::string timestampString)
    : registry_(registry), moc_(std::move(moc)), tenantName_(std::move(tenantName)),
      timestampString_(std::move(timestampString))
{
}

void ReindexUrlSessionDelegate::addTask(uint64_t taskIdentifier, const std::string& documentID)
{
    std::lock_guard lock(mutex_);
    tasksInfo_[taskIdentifier] = documentID;
}

std::optional<std::string> ReindexUrlSessionDelegate::documentIDForTask(uint64_t taskIdentifier) const
{
    std::lock_guard lock(mutex_);
    auto found = tasksInfo_.find(taskIdentifier);
    if (found == tasksInfo_.end())
        return std::nullopt;
    // Returns a copy, since the map may change once the lock is released.
    return found->second;
}

void ReindexUrlSessionDelegate::didFinishDownloading(const HttpTaskPtr& task, const std::string& location)
{
    // Stays false on each path but a completed move, and the notice below is posted in all of
    // them.
    bool stored = false;
    auto documentID = documentIDForTask(task->taskIdentifier());
    auto response = task->response();
    // A missing response counts as status 0 and is refused like any other status outside 200-299.
    const long status = response ? response->statusCode : 0;
    if (!documentID) {
        QV_LOG_ERROR(kLogContextReindex, "RUSD: No document for task {}", task->taskIdentifier());
    } else if (status < 200 || status >= 300) {
        // Only the server's content may replace the local file.
        QV_LOG_ERROR(kLogContextReindex, "RUSD: Download of document {} failed with status {}; local file kept",
                     X(*documentID), status);
    } else {
        // Has to wait for the block: it writes to the local variable that the notice reports.
        moc_->performAndWait([&] { stored = moveDownloaded(*documentID, location); });
    }
    post(kReindexTaskDidFinishDownloadingNotification, task->taskIdentifier(), stored);
}

void ReindexUrlSessionDelegate::didComplete(const HttpTaskPtr& task)
{
    // The false says nothing about the content, even after a successful move; only the
    // finished-download notice tells whether it was stored.
    post(kReindexTaskDidCompleteNotification, task->taskIdentifier(), false);
}

void ReindexUrlSessionDelegate::post(const char* name, uint64_t taskIdentifier, bool stored)
{
    UserInfo info{{"taskId", static_cast<int64_t>(taskIdentifier)}, {"stored", stored}};
    ServiceRegistry* registry = &registry_;
    // Captures the registry and a copy of the name instead of this, so the block may run after the
    // delegate is gone. The registry must outlive it.
    onMain([registry, name = std::string(name), info] { registry->notificationCenter().post(name, info); });
}

bool ReindexUrlSessionDelegate::moveDownloaded(const std::string& documentID, const std::filesystem::path& location)
{
    auto document = DocumentDao(moc_).findByID(documentID);
    auto destination = document ? document->dataFileURL() : std::nullopt;
    if (!destination) {
        QV_LOG_ERROR(kLogContextReindex, "RUSD: No destinationURL for document: {}", X(documentID));
        return false;
    }
    std::error_code error;
    // The backup runs only when a file is there, and has to succeed before the rename below, which
    // would replace that file.
    if (std::filesystem::exists(*destination, error) && !backUp(document, *destination))
        return false;
    // The error of this call is not looked at: if the folder is still missing, the rename fails
    // and sets the error again.
    std::filesystem::create_directories(destination->parent_path(), error);
    std::filesystem::rename(location, *destination, error);
    if (error) {
        QV_LOG_ERROR(kLogContextReindex, "RUSD: Unable to copy temp file. Error: {}\nDestination was: {}",
                     error.message(), X(destination->string()));
        return false;
    }
    // Set only after the rename, so the record does not name a version whose content never
    // arrived. The older versions go last, once the new one is in place.
    document->setDiskVersion(document->version());
    deletePreviousVersionsFor(document);
    return true;
}

bool ReindexUrlSessionDelegate::backUp(const std::shared_ptr<DBDocument>& document, const std::filesystem::path& existing)
{
    // The timestamp is fixed at construction, so the backups of one delegate share this folder,
    // with a subfolder for the tenant and one for each document.
    const std::string runFolder = safeComponent(registry_.theme()->productName() + "-" + timestampString_);
    QV_LOG_INFO(kLogContextSync, "BACKUP NAME: {}", runFolder);
    const std::string name = safeComponent(document->name());
    // The end of the identifier keeps documents of the same name apart: "plan.pdf" with an
    // identifier ending in 34567 goes to "plan.pdf-34567/plan.pdf". The component is made safe
    // again with the suffix on, so that the shortening sees its full length.
    const auto folder = desktopDirectory() / runFolder / safeComponent(tenantName_) /
                        safeComponent(name + "-" + lastFive(document->entityID()));
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        QV_LOG_ERROR(kLogContextReindex, "RUSD: Error creating desktop dir for document: {}", error.message());
        QV_LOG_ERROR(kLogContextReindex, "RUSD: Local file of document {} kept; not downloaded again",
                     X(document->entityID()));
        return false;
    }
    const auto target = folder / name;
    QV_LOG_INFO(kLogContextReindex, "Backuping existing document to: {}", X(target.string()));
    std::string failure;
    if (!moveWithoutReplacing(existing, target, failure)) {
        // The user's only copy stays where it is.
        QV_LOG_ERROR(kLogContextReindex, "Error moving existing file to Desktop: {}", failure);
        QV_LOG_ERROR(kLogContextReindex, "RUSD: Local file of document {} kept; not downloaded again",
                     X(document->entityID()));
        return false;
    }
    return true;
}

void ReindexUrlSessionDelegate::deletePreviousVersionsFor(const std::shared_ptr<DBDocument>& document)
{
    auto folder = document->dataDirectoryURL();
    if (!folder)
        return;
    // While the document holds unsent content, its older versions are left in place.
    if (ContentKeeper::of(ServiceRegistry::shared()).holdsUnsent(*document))
        return;
    ContentKeeper::of(ServiceRegistry::shared()).removeOlderVersions(*folder, std::to_string(document->version().value_or(0)));
}

std::filesystem::path ReindexUrlSessionDelegate::desktopDirectory()
{
    const char* homeVariable = std::getenv("HOME");
    // An empty variable is treated as unset, here and for the config folder.
    const std::filesystem::path home = homeVariable && *homeVariable ? homeVariable : Context::userHomeDirectory();
    const char* configVariable = std::getenv("XDG_CONFIG_HOME");
    const std::filesystem::path config = configVariable && *configVariable ? std::filesystem::path(configVariable)
                                                                           : home / ".config";
    std::ifstream dirs(config / "user-dirs.dirs");
    // A file that cannot be opened yields no lines, and the loop falls through to the default.
    for (std::string line; std::getline(dirs, line);) {
        const std::string key = "XDG_DESKTOP_DIR=";
        if (!line.starts_with(key))
            continue;
        std::string value = line.substr(key.size());
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        // With a home of /home/user, "$HOME/Schreibtisch" becomes /home/user/Schreibtisch; 5 is
        // the length of "$HOME".
        if (value.starts_with("$HOME"))
            value = home.string() + value.substr(5);
        // A value that is not absolute is passed over, and the search goes on with the next line.
        if (value.starts_with("/"))
            return value;
    }
    return home / "Desktop";
}

std::string ReindexUrlSessionDelegate::safeComponent(const std::string& name)
{
    // A slash would split the name into several components and a NUL would cut the path short in
    // system calls, so "a/b" becomes "a:b". The test for unusable names comes afterwards and
    // judges the replaced form.
    std::string safe = name;
    for (char& c : safe) {
        if (c == '/')
            c = ':';
        else if (c == '\0')
            c = '_';
    }
    if (DriveFilename::isUnusable(safe))
        return DriveFilename::kUnnamed;
    return DriveFilename::shortened(safe);
}

}  // namespace quorvia
