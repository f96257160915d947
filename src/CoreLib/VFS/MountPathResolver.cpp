/*
 * Judges a candidate folder by comparing paths and probing the disk, then reports through the
 * seams. A check ends either in a created folder or in an alert; the answer returns through
 * answerAlert(), and a valid name starts a new check below the home folder. The rounds go on until
 * a folder is created or the user cancels. Nothing is remembered between rounds, so each one looks
 * at the disk afresh.
 */
#include "CoreLib/VFS/MountPathResolver.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/StringUtil.h"
#include "Platform/Log.h"
#include "Platform/UserFileSystem.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace quorvia {

namespace {

// A FUSE mount whose serving process has died answers calls with these errors, though the mount
// itself is still in place.
bool isStaleError(int error)
{
    return error == ENOTCONN || error == ECONNABORTED;
}

// Creates the folder and any missing parent, each private to the user.
bool createFolder(const std::string& path)
{
    // The search starts at 1 to skip the root slash: for "/home/u/Drive" it makes "/home" and
    // "/home/u", and the last mkdir makes the folder itself. Parents that exist are accepted.
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        std::string parent = path.substr(0, slash);
        if (mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    if (mkdir(path.c_str(), 0700) == 0)
        return true;
    // errno is compared before lstat can overwrite it. lstat does not follow links, so a link to a
    // directory is refused here too.
    struct stat status {};
    return errno == EEXIST && lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::string lastPathComponent(const std::string& path)
{
    // Without a slash, npos + 1 wraps to 0 and the whole string is returned.
    return path.substr(path.find_last_of('/') + 1);
}

}  // namespace

MountPathResolver::MountPathResolver(std::string homeDirectory, std::string dataDirectory, Seams seams)
    : homeDirectory_(std::move(homeDirectory)), dataDirectory_(std::move(dataDirectory)), seams_(std::move(seams))
{
}

bool MountPathResolver::overlapsDataDirectory(const std::string& path) const
{
    // An empty string would normalise to "/" below, and every absolute path would then count as
    // lying inside it.
    if (dataDirectory_.empty())
        return false;
    // The closing slash makes the prefix test respect whole components: "/home/u/Data2/" does not
    // start with "/home/u/Data/". Only text is compared, so a folder that does not exist yet can
    // be tested as well.
    auto normal = [](const std::string& value) {
        std::string text = std::filesystem::path(value).lexically_normal().string();
        while (text.size() > 1 && text.back() == '/')
            text.pop_back();
        return text + "/";
    };
    std::string folder = normal(path);
    std::string data = normal(dataDirectory_);
    return folder.starts_with(data) || data.starts_with(folder);
}

MountPathResolver::FolderState MountPathResolver::stateOfFolder(const std::string& path)
{
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) {
        if (errno == ENOENT)
            return FolderState::Absent;
        return isStaleError(errno) ? FolderState::Stale : FolderState::Unreadable;
    }
    // A file or a link is never used and never touched.
    if (!S_ISDIR(status.st_mode))
        return FolderState::Unreadable;
    // A dead mount may pass lstat and fail only here, so the stale errors are tested at both
    // calls.
    DIR* folder = opendir(path.c_str());
    if (!folder)
        return isStaleError(errno) ? FolderState::Stale : FolderState::Unreadable;
    FolderState state = FolderState::Empty;
    // One entry besides the two dot entries settles it, hidden files included. Empty is only a
    // first answer: rmdir later refuses a folder that has gained an entry since.
    while (dirent* entry = readdir(folder)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            state = FolderState::Occupied;
            break;
        }
    }
    closedir(folder);
    return state;
}

void MountPathResolver::checkCollisionForMountPath(const std::string& path)
{
    if (overlapsDataDirectory(path)) {
        QV_LOG_ERROR(kLogContextCore, "Mount folder {} overlaps the data directory.", X(path));
        showCollisionAlertForFolder(path);
        return;
    }
    FolderState state = stateOfFolder(path);
    if (state == FolderState::Stale) {
        QV_LOG_INFO(kLogContextCore, "Mount folder {} holds a stale drive; unmounting it.", X(path));
        if (!UserFileSystem::forceUnmount(path)) {
            showCollisionAlertForFolder(path);
            return;
        }
        // The mount hid the folder beneath it, so the state is read again. A folder that is still
        // stale goes to the alert instead of a second unmount, which keeps this from looping.
        state = stateOfFolder(path);
    }
    switch (state) {
    case FolderState::Absent:
        collisionSuccessForPath(path);
        return;
    case FolderState::Empty:
        // Removed and made again below, so that the folder is the user's own and private.
        if (rmdir(path.c_str()) == 0) {
            collisionSuccessForPath(path);
            return;
        }
        QV_LOG_ERROR(kLogContextCore, "Could not remove the empty mount folder {}: {}", X(path), std::strerror(errno));
        showCollisionAlertForFolder(path);
        return;
    case FolderState::Occupied:
    case FolderState::Stale:
    case FolderState::Unreadable:
        showCollisionAlertForFolder(path);
        return;
    }
}

void MountPathResolver::processCollisionAlertInput(const std::string& name)
{
    // A valid name is one path component: no "/", never "." or "..".
    if (!StringUtil::isValidFolderName(name)) {
        // A bad name never reaches the disk; the user is asked again.
        showInputAlert();
        return;
    }
    // The new folder is placed directly in the home folder, whatever the parent of the refused
    // path was: "Work" with home "/home/u" checks "/home/u/Work".
    checkCollisionForMountPath(homeDirectory_ + "/" + name);
}

void MountPathResolver::showCollisionAlertForFolder(const std::string& path)
{
    QV_LOG_INFO(kLogContextCore, "Mount folder {} cannot be used.", X(path));
    seams_.showCollisionAlert(lastPathComponent(path),
                              [this](std::optional<std::string> typedName) { answerAlert(typedName); });
}

void MountPathResolver::showInputAlert()
{
    seams_.showInputAlert([this](std::optional<std::string> typedName) { answerAlert(typedName); });
}

void MountPathResolver::answerAlert(const std::optional<std::string>& typedName)
{
    // Only nullopt means cancel. An empty string is a typed name and is left to the validity
    // check.
    if (!typedName) {
        seams_.failed();
        return;
    }
    processCollisionAlertInput(*typedName);
}

void MountPathResolver::collisionSuccessForPath(const std::string& path)
{
    if (!createFolder(path)) {
        QV_LOG_ERROR(kLogContextCore, "Could not create the mount folder {}: {}", X(path), std::strerror(errno));
        showCollisionAlertForFolder(path);
        return;
    }
    seams_.succeeded(path);
}

}  // namespace quorvia
