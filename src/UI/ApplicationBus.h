#pragma once

#include <QDBusContext>
#include <QObject>
#include <QString>

#include <functional>
#include <string>

namespace quorvia {

// The running instance on the session bus. A second launch asked by the desktop to open a file
// hands the path over here instead of starting a second drive. Calls from another user are
// refused.
class ApplicationBus : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.quorvia.Quorvia.Application")
public:
    using OpenHandler = std::function<bool(const std::string& path)>;

    explicit ApplicationBus(OpenHandler openHandler, QObject* parent = nullptr);

    // Takes the application's name on the session bus; false when there is no bus or another
    // process holds the name.
    bool registerOnSessionBus();

    // For a second launch: true when a running instance took the path (whatever it made of it).
    static bool openInRunningInstance(const std::string& path);

public slots:
    bool Open(const QString& path);

private:
    OpenHandler openHandler_;
};

}  // namespace quorvia
