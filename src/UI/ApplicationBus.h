#pragma once

#include <QDBusContext>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>
#include <string>

namespace quorvia {

// The running instance on the session bus. A second launch asked by the desktop to open a file
// hands the path over here instead of starting a second drive; a second launch without a tray
// asks it to show its window. Calls from another user are refused.
class ApplicationBus : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.quorvia.Quorvia.Application")
public:
    using OpenHandler = std::function<bool(const std::string& path)>;
    // Shows the instance's window for a launch that found this single-instance lock taken;
    // false when the lock is another instance's or there is no window to show (a tray item).
    using ShowHandler = std::function<bool(const std::string& lockPath)>;

    explicit ApplicationBus(OpenHandler openHandler, QObject* parent = nullptr);

    // Takes the application's name on the session bus; false when there is no bus or another
    // process holds the name.
    bool registerOnSessionBus();
    void setShowHandler(ShowHandler handler) { showHandler_ = std::move(handler); }

    // For a second launch: whether the running instance opened (or began opening) the path;
    // nothing when no instance answered.
    static std::optional<bool> openInRunningInstance(const std::string& path);
    // For a second launch that found the lock taken: true when the instance holding it showed
    // its window.
    static bool showInRunningInstance(const std::string& lockPath);

public slots:
    bool Open(const QString& path);
    bool Show(const QString& lockPath);

private:
    bool callerIsThisUser(const char* what);

    OpenHandler openHandler_;
    ShowHandler showHandler_;
};

}  // namespace quorvia
