#pragma once

#include <map>
#include <optional>
#include <string>

namespace quorvia {

class VFS;
struct Notification;

// Opens a placeholder that the desktop handed to the application: downloads its document at
// once and, when the download has finished, opens the real file (the placeholder's name
// without the cloud extension) with the desktop's opener. Main thread; only the opening itself
// runs elsewhere, because it touches the drive.
class OpenFileHandler {
public:
    explicit OpenFileHandler(VFS& vfs);
    ~OpenFileHandler();
    OpenFileHandler(const OpenFileHandler&) = delete;
    OpenFileHandler& operator=(const OpenFileHandler&) = delete;

    // True when `path` (absolute) names a document file on the mounted drive.
    bool openFile(const std::string& path);

    // Document entity identifier -> absolute path of the real file to open.
    const std::map<std::string, std::string>& filesToOpenAfterDownload() const { return filesToOpenAfterDownload_; }

    // The mount-relative path of an absolute path strictly below the mount, or nothing (also
    // for "." and ".." components, which could lead out of it).
    static std::optional<std::string> drivePathOf(const std::string& path, const std::string& mountPath);

private:
    void didFinishDownload(const Notification& notification);
    // One second later, off the main thread.
    static void scheduleOpening(const std::string& path);

    VFS& vfs_;
    std::map<std::string, std::string> filesToOpenAfterDownload_;
};

}  // namespace quorvia
