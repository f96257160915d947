#pragma once

#include <QDBusConnection>
#include <QDBusContext>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quorvia {

class OSACommand;

// The scripting commands on the session bus: offline choices and the cloud-view switch for
// scripts and `quorvia --command`. Each method runs its command on the main thread and answers
// 0 whatever happened; callers running as another user are refused.
class ScriptingBus : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.quorvia.Quorvia.Scripting")
public:
    static constexpr const char* kObjectPath = "/com/quorvia/Quorvia/Scripting";
    static constexpr const char* kInterface = "com.quorvia.Quorvia.Scripting";

    // Runs a command the bus asked for; by default its own implementation.
    using Perform = std::function<int(OSACommand& command)>;

    explicit ScriptingBus(QDBusConnection connection = QDBusConnection::sessionBus(), Perform perform = {},
                          QObject* parent = nullptr);
    ~ScriptingBus() override;

    // Exports the object; false when there is no bus or the path is taken.
    bool registerObject();

public slots:
    int SyncAll();
    int UnsyncAll();
    int SyncContainer(const QString& parameter);
    int SyncDocument(const QString& parameter);
    int CloudViewEnable();
    int CloudViewDisable();

private:
    int run(std::unique_ptr<OSACommand> command, const QString& parameter = {});

    QDBusConnection connection_;
    Perform perform_;
    bool registered_ = false;
};

}  // namespace quorvia
