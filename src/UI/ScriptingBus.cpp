/*
 * Turns D-Bus calls into application commands. Each exported slot creates its command object and
 * passes it to run, which checks the caller, sets the parameter and hands the command to perform_.
 * Calls from the bus arrive only after registerObject has succeeded, and the destructor withdraws
 * the object again.
 */
#include "UI/ScriptingBus.h"

#include "CoreLib/Base/Constants.h"
#include "CoreLib/Sync/OSACommands.h"
#include "Platform/Log.h"

#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>

#include <unistd.h>

namespace quorvia {

ScriptingBus::ScriptingBus(QDBusConnection connection, Perform perform, QObject* parent)
    : QObject(parent), connection_(std::move(connection)), perform_(std::move(perform))
{
    // Calling an empty std::function throws, so a missing Perform is replaced here.
    if (!perform_)
        perform_ = [](OSACommand& command) { return command.performDefaultImplementation(); };
}

ScriptingBus::~ScriptingBus()
{
    // If registration failed because the path was taken, the path belongs to another object and
    // must not be released here.
    if (registered_ && connection_.isConnected())
        connection_.unregisterObject(kObjectPath);
}

bool ScriptingBus::registerObject()
{
    if (!connection_.isConnected() || !connection_.registerObject(kObjectPath, this, QDBusConnection::ExportAllSlots)) {
        QV_LOG_WARN(kLogContextCore, "The scripting commands are not on the session bus.");
        return false;
    }
    registered_ = true;
    return true;
}

int ScriptingBus::run(std::unique_ptr<OSACommand> command, const QString& parameter)
{
    // Direct C++ calls carry no bus message and skip the user check.
    if (calledFromDBus()) {
        auto caller = connection().interface()->serviceUid(message().service());
        // A failed lookup, for example when the caller has already left the bus, is refused like a
        // foreign user.
        if (!caller.isValid() || caller.value() != ::getuid()) {
            QV_LOG_WARN(kLogContextCore, "Refused a scripting command from another user.");
            sendErrorReply(QDBusError::AccessDenied, "Only the user running the application may run its scripting commands.");
            // The error reply has already answered the call, so this 0 is not sent.
            return 0;
        }
    }
    command->setDirectParameter(parameter.toStdString());
    perform_(*command);
    return 0;
}

int ScriptingBus::SyncAll() { return run(std::make_unique<OSASyncAll>()); }
int ScriptingBus::UnsyncAll() { return run(std::make_unique<OSAUnsyncAll>()); }
int ScriptingBus::SyncContainer(const QString& parameter) { return run(std::make_unique<OSASyncContainer>(), parameter); }
int ScriptingBus::SyncDocument(const QString& parameter) { return run(std::make_unique<OSASyncDocument>(), parameter); }
int ScriptingBus::CloudViewEnable() { return run(std::make_unique<OSACloudViewEnable>()); }
int ScriptingBus::CloudViewDisable() { return run(std::make_unique<OSACloudViewDisable>()); }

}  // namespace quorvia
