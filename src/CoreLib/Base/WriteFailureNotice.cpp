/*
 * Limits notices to one per kind of failed write: failed raises that kind's flag and posts the
 * text to the main queue, and succeeded lowers the flag so that the next failure is told again.
 */
#include "CoreLib/Base/WriteFailureNotice.h"

#include "CoreLib/Base/QVUINotificationManager.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "Platform/MainQueue.h"

#include <array>
#include <atomic>

namespace quorvia {

namespace {

std::array<std::atomic<bool>, static_cast<std::size_t>(WriteFailureNotice::Kind::Count)> told{};

std::atomic<bool>& toldOf(WriteFailureNotice::Kind kind) { return told[static_cast<std::size_t>(kind)]; }

}  // namespace

void WriteFailureNotice::failed(Kind kind, const std::string& reason)
{
    // The exchange tests and sets in one step, so of several threads failing together only one
    // goes on.
    if (toldOf(kind).exchange(true))
        return;
    const std::string what = kind == Kind::Store ? "its data" : "the changes waiting to be sent";
    const std::string text = "Quorvia could not save " + what + " on this computer" +
                             (reason.empty() ? std::string(".") : ": " + reason + ".");
    mainQueue().async([text] {
        if (auto notices = ServiceRegistry::shared().uiNotificationManager())
            notices->show(text);
    });
}

void WriteFailureNotice::succeeded(Kind kind)
{
    toldOf(kind).store(false);
}

}  // namespace quorvia
