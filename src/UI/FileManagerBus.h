#pragma once

#include <QDBusConnection>

#include <functional>
#include <string>

namespace quorvia {

// The desktop file manager's D-Bus interface (org.freedesktop.FileManager1). Calls are
// asynchronous and never look at the path itself, so they are safe for paths on the drive from
// the main thread. When a call fails, the fallback gets the folder to open instead.
class FileManagerBus {
public:
    using Fallback = std::function<void(const std::string& folder)>;

    explicit FileManagerBus(QDBusConnection connection = QDBusConnection::sessionBus());

    // Shows the file selected in its folder; the fallback gets the file's folder.
    void showItem(const std::string& path, Fallback fallback);
    // Opens a window on the folder; the fallback gets the folder.
    void showFolder(const std::string& path, Fallback fallback);

    // The desktop opener (by argv) as the fallback.
    static Fallback desktopOpener();

private:
    void call(const char* method, const std::string& path, const std::string& folder, Fallback fallback);

    QDBusConnection connection_;
};

}  // namespace quorvia
