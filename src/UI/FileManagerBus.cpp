/*
 * Asks the desktop file manager over D-Bus to show a file or folder. Both public calls go through
 * call(), which sends one request without waiting. The fallback runs at once when the bus is not
 * connected, or later from the event loop when the reply is an error.
 */
#include "UI/FileManagerBus.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "Platform/Log.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QUrl>

#include <filesystem>

namespace quorvia {

namespace {

constexpr const char* kService = "org.freedesktop.FileManager1";
constexpr const char* kPath = "/org/freedesktop/FileManager1";

}  // namespace

FileManagerBus::FileManagerBus(QDBusConnection connection) : connection_(std::move(connection)) {}

FileManagerBus::Fallback FileManagerBus::desktopOpener()
{
    // The workspace is looked up when the fallback runs; with none registered, nothing opens.
    return [](const std::string& folder) {
        if (auto workspace = ServiceRegistry::shared().workspace())
            workspace->openFile(folder);
    };
}

void FileManagerBus::showItem(const std::string& path, Fallback fallback)
{
    // The parent is taken from the text alone: "/d/a/b.txt" gives "/d/a".
    call("ShowItems", path, std::filesystem::path(path).parent_path().string(), std::move(fallback));
}

void FileManagerBus::showFolder(const std::string& path, Fallback fallback)
{
    call("ShowFolders", path, path, std::move(fallback));
}

void FileManagerBus::call(const char* method, const std::string& path, const std::string& folder, Fallback fallback)
{
    auto message = QDBusMessage::createMethodCall(kService, kPath, kService, method);
    const QString uri = QString::fromUtf8(QUrl::fromLocalFile(QString::fromStdString(path)).toEncoded());
    message << QStringList{uri} << QString();
    if (!connection_.isConnected()) {
        if (fallback)
            fallback(folder);
        return;
    }
    // The watcher has no parent and deletes itself when finished, so the call and its fallback
    // outlive a temporary FileManagerBus.
    auto* watcher = new QDBusPendingCallWatcher(connection_.asyncCall(message));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [watcher, folder, fallback = std::move(fallback), method](QDBusPendingCallWatcher*) {
                         watcher->deleteLater();
                         if (!watcher->isError())
                             return;
                         QV_LOG_WARN(kLogContextUI, "The file manager did not answer {}: {}", method,
                                     watcher->error().name().toStdString());
                         if (fallback)
                             fallback(folder);
                     });
}

}  // namespace quorvia
