/*
 * Decides where an upload goes next by looking up constant tables: one holds the moves, one the
 * waits, two the names. The functions keep nothing about any upload; the caller holds the current
 * state, passes it to next() with an event and takes the answer as the new state. For a waiting
 * state, waitOf() gives what to show and what to arm, and wakeOf() the event to send when the wait
 * ends. The only shared data that changes is the counter of stray moves.
 */
#include "CoreLib/FileTransferManager/UploadStates.h"

#include <algorithm>
#include <array>
#include <atomic>

namespace quorvia::UploadStates {

namespace {

using S = UploadState;
using E = UploadEvent;
using W = UploadWake;

// Atomic, so that uploads on different threads can count without a lock.
std::atomic<std::uint64_t> strays{0};

// Sending is entered only from AskingVersion, so every resend asks for the version first: Sending
// with AttemptFailed gives AwaitingAttempt, AttemptDue gives AskingVersion, and Clear gives
// Sending. A lost answer takes the longer way through LookingUp, since the document may have
// arrived. Each waiting state has exactly one row out, which wakeOf() relies on. A state and event
// pair must stand here once, as next() takes the first match.
constexpr Transition kTransitions[] = {
    {S::Starting, E::ContainerMissing, S::AwaitingContainer},
    {S::Starting, E::ContainerKnown, S::TakingBytes},
    {S::AwaitingContainer, E::ContainerMade, S::Starting},

    {S::TakingBytes, E::SaveOpen, S::AwaitingSave},
    {S::TakingBytes, E::BytesChanging, S::AwaitingSteadyBytes},
    {S::TakingBytes, E::Unreadable, S::Finished},
    {S::TakingBytes, E::ContainerMissing, S::AwaitingContainer},
    {S::TakingBytes, E::MaybeSent, S::LookingUp},
    {S::TakingBytes, E::BytesTaken, S::AskingVersion},
    {S::AwaitingSave, E::SaveClosed, S::TakingBytes},
    {S::AwaitingSteadyBytes, E::BytesSettled, S::TakingBytes},

    {S::LookingUp, E::Found, S::Finished},
    {S::LookingUp, E::FoundEarlierBytes, S::AskingVersion},
    {S::LookingUp, E::NotThere, S::AskingVersion},
    {S::LookingUp, E::CouldNotAsk, S::AwaitingLookup},
    {S::LookingUp, E::NotAllowed, S::AwaitingLookup},
    {S::LookingUp, E::ContainerMissing, S::AwaitingContainer},
    {S::AwaitingLookup, E::AskAgain, S::LookingUp},

    {S::AskingVersion, E::Clear, S::Sending},
    {S::AskingVersion, E::AlreadyThere, S::Recording},
    {S::AskingVersion, E::Conflict, S::Finished},
    {S::AskingVersion, E::CouldNotAsk, S::AwaitingVersion},
    {S::AwaitingVersion, E::AskAgain, S::AskingVersion},

    {S::Sending, E::Answered, S::Recording},
    {S::Sending, E::AttemptFailed, S::AwaitingAttempt},
    {S::Sending, E::AnswerLost, S::AwaitingLostAnswer},
    {S::Sending, E::TokenRefused, S::AwaitingSignIn},
    {S::Sending, E::AccessRefused, S::AwaitingAccess},
    {S::Sending, E::Resend, S::AskingVersion},
    {S::Sending, E::Gone, S::Recovering},
    {S::AwaitingAttempt, E::AttemptDue, S::AskingVersion},
    {S::AwaitingLostAnswer, E::AskAgain, S::LookingUp},
    {S::AwaitingSignIn, E::SignedIn, S::AskingVersion},
    {S::AwaitingAccess, E::SignedIn, S::AskingVersion},

    {S::Recovering, E::Resend, S::AskingVersion},
    {S::Recovering, E::ContainerMissing, S::AwaitingContainer},
    {S::Recovering, E::FolderGone, S::AwaitingFolderMadeAgain},
    {S::Recovering, E::FolderNotAsked, S::AwaitingFolderAnswer},
    {S::Recovering, E::NotAllowed, S::AwaitingFolderAnswer},
    {S::AwaitingFolderAnswer, E::AskAgain, S::Recovering},
    {S::AwaitingFolderMadeAgain, E::FolderMadeAgain, S::Recovering},

    {S::Recording, E::ContentNotMoved, S::AwaitingRecord},
    {S::Recording, E::Recorded, S::Finished},
    {S::Recording, E::SentFromFile, S::Verifying},
    {S::AwaitingRecord, E::RecordAgain, S::Recording},
    {S::Verifying, E::Unchanged, S::Finished},
    {S::Verifying, E::ChangedMeanwhile, S::TakingBytes},
};

// A row here is what makes a state a waiting one: isWaiting() asks nothing else. A new wait
// therefore needs its row here and its single row out in kTransitions, or wakeOf() finds no event
// to end it.
constexpr Wait kWaits[] = {
    {S::AwaitingContainer, "its folder is not on the service yet", W::FolderMade, 120},
    // A program may hold a file open for long: the person ends this wait.
    {S::AwaitingSave, "the file is still being written", W::SaveClosed, 0},
    {S::AwaitingSteadyBytes, "the file keeps changing", W::Timer, 60},
    {S::AwaitingLookup, "the service could not be asked", W::NextAttempt, 60},
    {S::AwaitingVersion, "the service could not be asked", W::NextAttempt, 60},
    {S::AwaitingAttempt, "the service could not be reached", W::NextAttempt, 60},
    {S::AwaitingLostAnswer, "no answer came", W::NextAttempt, 60},
    // The lost sign-in is told by its own alert.
    {S::AwaitingSignIn, "the sign-in must be renewed", W::SignIn, 0},
    // Told by the workspace's own alert.
    {S::AwaitingAccess, "the service does not let you into its workspace now", W::SignIn, 0},
    {S::AwaitingFolderAnswer, "the service could not be asked", W::NextAttempt, 60},
    {S::AwaitingFolderMadeAgain, "its folder was deleted on the service", W::FolderMade, 120},
    // Ends after its tries, with the failure told.
    {S::AwaitingRecord, "the sent content is being put in place", W::Timer, 0},
};

// Indexed by the enumerator's value, so the order must be that of UploadState: Sending is 9 and
// reads the tenth entry.
constexpr std::array<std::string_view, 21> kStateNames = {
    "Starting",       "AwaitingContainer", "TakingBytes",        "AwaitingSave",   "AwaitingSteadyBytes",
    "LookingUp",      "AwaitingLookup",    "AskingVersion",      "AwaitingVersion", "Sending",
    "AwaitingAttempt", "AwaitingLostAnswer", "AwaitingSignIn",   "AwaitingAccess", "Recovering",
    "AwaitingFolderAnswer", "AwaitingFolderMadeAgain", "Recording", "AwaitingRecord", "Verifying",
    "Finished",
};

// In the order of UploadEvent, for the same reason.
constexpr std::array<std::string_view, 40> kEventNames = {
    "FileGone",     "ContainerMissing", "ContainerKnown", "ContainerMade", "SaveOpen",        "SaveClosed",
    "BytesChanging", "BytesSettled",    "Unreadable",     "BytesTaken",    "MaybeSent",       "Found",
    "FoundEarlierBytes", "NotThere",    "CouldNotAsk",    "AskAgain",      "Clear",           "AlreadyThere",
    "Conflict",     "Answered",         "AttemptFailed",  "AnswerLost",    "AttemptDue",      "TokenRefused",
    "AccessRefused", "SignedIn",        "Resend",         "Gone",          "FolderGone",      "FolderNotAsked",
    "FolderMadeAgain", "NotAllowed",    "ContentNotMoved",
    "RecordAgain",  "Recorded",         "SentFromFile",   "Unchanged",     "ChangedMeanwhile", "Refused",
    "Cancelled",
};

// These hold only while Finished and Cancelled stay the last enumerators. They compare lengths
// alone: two swapped names, or one left out under an unchanged array size, still compile.
static_assert(kStateNames.size() == static_cast<std::size_t>(UploadState::Finished) + 1);
static_assert(kEventNames.size() == static_cast<std::size_t>(UploadEvent::Cancelled) + 1);

}  // namespace

// The span looks into a constant table that lives as long as the process, so callers may keep it.
std::span<const Transition> transitions()
{
    return kTransitions;
}

std::span<const Wait> waits()
{
    return kWaits;
}

std::optional<UploadState> next(UploadState from, UploadEvent event)
{
    // Checked before the events that end an upload, so a Cancelled that comes after the end gives
    // nothing instead of finishing it twice.
    if (from == S::Finished)
        return std::nullopt;
    // These three have no rows in the table; they are answered here for every state that is not
    // finished.
    if (event == E::FileGone || event == E::Refused || event == E::Cancelled)
        return S::Finished;
    for (const auto& row : kTransitions)
        if (row.from == from && row.event == event)
            return row.to;
    // Nothing means that the move is not allowed, which differs from staying in the same state;
    // the caller must handle it.
    return std::nullopt;
}

// Null for working states and for Finished. Otherwise it points into the constant table and is not
// the caller's to free.
const Wait* waitOf(UploadState state)
{
    const auto found = std::find_if(std::begin(kWaits), std::end(kWaits), [state](const Wait& wait) { return wait.state == state; });
    return found == std::end(kWaits) ? nullptr : found;
}

std::optional<UploadEvent> wakeOf(UploadState state)
{
    // Without this check a working state would return its first row's event as if it were a wake:
    // Starting would give ContainerMissing.
    if (!isWaiting(state))
        return std::nullopt;
    for (const auto& row : kTransitions)
        if (row.from == state)
            return row.event;
    return std::nullopt;
}

bool isWaiting(UploadState state)
{
    return waitOf(state) != nullptr;
}

std::string_view nameOf(UploadState state)
{
    // Not checked against the array's bounds, so `state` must be a declared enumerator and not a
    // number cast from elsewhere.
    return kStateNames[static_cast<std::size_t>(state)];
}

std::string_view nameOf(UploadEvent event)
{
    return kEventNames[static_cast<std::size_t>(event)];
}

// Gives a phrase to read, not the enumerator's name as the two above do. The switch has no
// default, so a compiler that warns about unhandled enumerators can point out a new wake; a value
// outside the enum gives an empty text.
std::string_view nameOf(UploadWake wake)
{
    switch (wake) {
    case W::Timer:
        return "a moment later";
    case W::NextAttempt:
        return "the next attempt, or the network's return";
    case W::SaveClosed:
        return "the save is closed";
    case W::SignIn:
        return "the sign-in's renewal";
    case W::FolderMade:
        return "the folder is on the service";
    }
    return "";
}

// next() counts nothing itself: a move it turned down shows in strayMoves() only when the caller
// reports it here.
void noteStrayMove()
{
    ++strays;
}

std::uint64_t strayMoves()
{
    // The count since the process started; nothing here sets it back, so a caller interested in
    // one stretch compares two readings.
    return strays.load();
}

}  // namespace quorvia::UploadStates
