/*
 * Carries a command's words to the running instance over the session bus and brings the outcome
 * back. callRunningInstance() is the sending side and blocks; Run() is the receiving side, which
 * checks the caller, hands the words to perform_ and leaves the reply open until the command's
 * Answer is called. registerObject() publishes the object but takes no bus name, so the process
 * must also own kAppID on that bus for these calls to reach it.
 */
#include "UI/CommandLineBus.h"

#include "CoreLib/Base/Constants.h"
#include "CoreLib/CommandLine/CommandLineVerbs.h"
#include "Platform/Log.h"

#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>

#include <unistd.h>

namespace quorvia {

namespace {

// Longer than the instance waits for a fetch before it counts the command as queued.
constexpr int kCallTimeoutMilliseconds = 30000;

}  // namespace

CommandLineBus::CommandLineBus(QDBusConnection connection, Perform perform, QObject* parent)
    : QObject(parent), connection_(std::move(connection)), perform_(std::move(perform))
{
    if (!perform_)
        perform_ = [](const std::vector<std::string>& words, Answer answer) {
            CommandLineVerbs::run(words, std::move(answer));
        };
}

CommandLineBus::~CommandLineBus()
{
    // After a failed registration the path may belong to another object, which must not be
    // removed.
    if (registered_ && connection_.isConnected())
        connection_.unregisterObject(kObjectPath);
}

bool CommandLineBus::registerObject()
{
    if (!connection_.isConnected() || !connection_.registerObject(kObjectPath, this, QDBusConnection::ExportAllSlots)) {
        QV_LOG_WARN(kLogContextCore, "The command line's front is not on the session bus.");
        return false;
    }
    registered_ = true;
    return true;
}

CommandLineBus::Result CommandLineBus::callRunningInstance(const std::vector<std::string>& words)
{
    Result result;
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return result;
    auto call = QDBusMessage::createMethodCall(QString::fromUtf8(kAppID), kObjectPath, kInterface, "Run");
    QStringList list;
    for (const auto& word : words)
        list << QString::fromStdString(word);
    call << list;
    auto reply = bus.call(call, QDBus::Block, kCallTimeoutMilliseconds);
    if (reply.type() == QDBusMessage::ReplyMessage) {
        result.kind = Result::Kind::Done;
        return result;
    }
    const auto name = reply.errorName();
    // Both a refused command and a refused user count as Refused, with the error's text as the
    // reason. Other errors, a timeout among them, keep the default NoInstance.
    if (name == QLatin1String(kRefusedError) || reply.errorName() == QDBusError::errorString(QDBusError::AccessDenied)) {
        result.kind = Result::Kind::Refused;
        result.reason = reply.errorMessage().toStdString();
    }
    return result;
}

void CommandLineBus::Run(const QStringList& words)
{
    // Without a D-Bus message there is no sender to check and nobody to answer.
    if (!calledFromDBus())
        return;
    auto caller = connection().interface()->serviceUid(message().service());
    if (!caller.isValid() || caller.value() != ::getuid()) {
        QV_LOG_WARN(kLogContextCore, "Refused a command-line command from another user.");
        sendErrorReply(QDBusError::AccessDenied, "Only the user running the application may run its commands.");
        return;
    }
    std::vector<std::string> list;
    for (const auto& word : words)
        list.push_back(word.toStdString());
    // Answered when the command knows: a fetch of an unknown container takes a moment.
    setDelayedReply(true);
    // message() and connection() hold only while the slot runs, but the answer may come after
    // Run() has returned. The lambda therefore owns copies and does not touch this object.
    auto call = message();
    auto bus = connection();
    perform_(list, [call, bus](const std::string& refusal) mutable {
        if (refusal.empty())
            bus.send(call.createReply());
        else
            bus.send(call.createErrorReply(QString::fromLatin1(kRefusedError), QString::fromStdString(refusal)));
    });
}

}  // namespace quorvia
