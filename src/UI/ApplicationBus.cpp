/*
 * Lets later launches reach the running instance over the session bus. The static methods are the
 * launch's side: they block on a method call and read its boolean answer. Open() and Show() are
 * the instance's side: both check the caller's user first and then pass the string to a handler.
 * Calls can reach them by the application's name once registerOnSessionBus() has succeeded.
 */
#include "UI/ApplicationBus.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/Constants.h"
#include "Platform/Log.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>

#include <unistd.h>

namespace quorvia {

namespace {

constexpr const char* kObjectPath = "/com/quorvia/Quorvia";
constexpr const char* kInterface = "com.quorvia.Quorvia.Application";
// A running instance answers at once: it only remembers the path and starts a download.
constexpr int kCallTimeoutMilliseconds = 10000;

}  // namespace

ApplicationBus::ApplicationBus(OpenHandler openHandler, QObject* parent)
    : QObject(parent), openHandler_(std::move(openHandler))
{
}

bool ApplicationBus::registerOnSessionBus()
{
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        QV_LOG_WARN(kLogContextCore, "No session bus: files opened from the desktop cannot reach this instance.");
        return false;
    }
    // The object comes before the name, so that a launch which finds the name taken also finds the
    // object behind it.
    if (!bus.registerObject(kObjectPath, this, QDBusConnection::ExportAllSlots) ||
        !bus.registerService(QString::fromUtf8(kAppID))) {
        QV_LOG_WARN(kLogContextCore, "Could not take the application's name on the session bus: {}",
                    bus.lastError().message().toStdString());
        return false;
    }
    return true;
}

std::optional<bool> ApplicationBus::openInRunningInstance(const std::string& path)
{
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return std::nullopt;
    auto call = QDBusMessage::createMethodCall(QString::fromUtf8(kAppID), kObjectPath, kInterface, "Open");
    call << QString::fromStdString(path);
    auto reply = bus.call(call, QDBus::Block, kCallTimeoutMilliseconds);
    // A refusal, a timeout and a name nobody provides all arrive as errors and share this result;
    // false is left for an instance that answered but did not open the path.
    if (reply.type() != QDBusMessage::ReplyMessage)
        return std::nullopt;
    return !reply.arguments().isEmpty() && reply.arguments().front().toBool();
}

bool ApplicationBus::showInRunningInstance(const std::string& lockPath)
{
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    auto call = QDBusMessage::createMethodCall(QString::fromUtf8(kAppID), kObjectPath, kInterface, "Show");
    call << QString::fromStdString(lockPath);
    auto reply = bus.call(call, QDBus::Block, kCallTimeoutMilliseconds);
    return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
           reply.arguments().front().toBool();
}

bool ApplicationBus::callerIsThisUser(const char* what)
{
    // A direct call within the process carries no D-Bus message, so there is no sender to ask
    // about.
    if (!calledFromDBus())
        return true;
    // The bus itself is asked for the user behind the sender's name. A failed lookup, as when the
    // sender has already left the bus, counts as a refusal.
    auto caller = connection().interface()->serviceUid(message().service());
    if (caller.isValid() && caller.value() == ::getuid())
        return true;
    QV_LOG_WARN(kLogContextCore, "Refused a request to {} from another user.", what);
    // Once an error reply is sent, Qt ignores the slot's return value, so the caller gets this
    // error and not a plain false.
    sendErrorReply(QDBusError::AccessDenied, QString("Only the user running the application may ask it to %1.").arg(what));
    return false;
}

bool ApplicationBus::Open(const QString& path)
{
    if (!callerIsThisUser("open files"))
        return false;
    return openHandler_ && openHandler_(path.toStdString());
}

bool ApplicationBus::Show(const QString& lockPath)
{
    if (!callerIsThisUser("show its window"))
        return false;
    // The handler is set apart from the constructor, so a call may come before there is one;
    // calling an empty std::function would throw.
    return showHandler_ && showHandler_(lockPath.toStdString());
}

}  // namespace quorvia
