#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace quorvia {

// The states of one upload and the transitions between them. An upload works in its slots in the
// working states; in a waiting state it holds no slot (neither the upload queue's nor the
// tenant's), counts as no upload in progress, and its row says why it waits. Every wait has a
// wake (the event that ends it) and, where it can last, a bound after which the person is told.
enum class UploadState {
    Starting,                // the file and its container are looked at
    AwaitingContainer,       // wait: its folder or collection is not on the service yet
    TakingBytes,             // the bytes that go are taken (a copy, or the file itself without room)
    AwaitingSave,            // wait: a save of the file is open on the drive
    AwaitingSteadyBytes,     // wait: the file changed while its bytes were taken
    LookingUp,               // asks whether an earlier attempt's document reached the service
    AwaitingLookup,          // wait: the service could not be asked
    AskingVersion,           // asks the service which version it holds
    AwaitingVersion,         // wait: the service could not be asked
    Sending,                 // the request is on its way: the only state that is "in progress"
    AwaitingAttempt,         // wait: the attempt failed and goes again
    AwaitingLostAnswer,      // wait: a new document's answer was lost; asked for before it goes again
    AwaitingSignIn,          // wait: the token was refused; a refresh or a new sign-in renews it
    AwaitingAccess,          // wait: the service does not let the person into the workspace now
    Recovering,              // the service said the document or its folder is gone
    AwaitingFolderAnswer,    // wait: whether its folder is still on the service could not be asked
    AwaitingFolderMadeAgain, // wait: its folder was deleted on the service and is made again here
    Recording,               // the answer is brought into the mirror and the content cache
    AwaitingRecord,          // wait: the sent content could not be moved in place yet
    Verifying,               // sent from the file itself: its digest is compared with what went
    Finished,
};

enum class UploadEvent {
    FileGone,          // the file, its record or the manager is gone: the upload ends
    ContainerMissing,
    ContainerKnown,
    ContainerMade,     // wake of AwaitingContainer
    SaveOpen,
    SaveClosed,        // wake of AwaitingSave
    BytesChanging,
    BytesSettled,      // wake of AwaitingSteadyBytes
    Unreadable,        // the file cannot be read: fails with its reason
    BytesTaken,        // to the version question (a new document passes it)
    MaybeSent,         // an earlier attempt of a new document may have reached the service
    Found,             // the service holds it already: taken over
    FoundEarlierBytes, // it holds bytes of an earlier attempt: the newer ones go over them
    NotThere,
    CouldNotAsk,
    AskAgain,          // wake of AwaitingLookup, AwaitingVersion, AwaitingLostAnswer
    Clear,             // the version question let the bytes go
    AlreadyThere,
    Conflict,
    Answered,
    AttemptFailed,
    AnswerLost,        // no answer, or a gateway's, for a new document
    AttemptDue,        // wake of AwaitingAttempt
    TokenRefused,
    AccessRefused,     // the workspace is blocked, expired or asks for two-factor sign-in
    SignedIn,          // wake of AwaitingSignIn and AwaitingAccess
    Resend,            // goes again at once (a token renewed meanwhile, a document kept as new)
    Gone,              // 404
    FolderGone,
    FolderNotAsked,    // whether the folder is gone could not be asked
    FolderMadeAgain,   // wake of AwaitingFolderMadeAgain
    NotAllowed,        // 403 on a place asked about: it may hold what is asked for unseen; asked again
    ContentNotMoved,
    RecordAgain,       // wake of AwaitingRecord
    Recorded,
    SentFromFile,      // recorded; the file itself was sent, so it is checked against what went
    Unchanged,
    ChangedMeanwhile,  // the file changed while it was sent: sent again
    Refused,           // refused for good, or failed: ends with the reason told
    Cancelled,
};

// What ends a wait. Armed when the wait is entered; a wake that comes after the wait was left
// does nothing.
enum class UploadWake {
    Timer,        // a moment later (a file that keeps changing, content not moved yet)
    NextAttempt,  // the attempt's spacing, or the network's return
    SaveClosed,   // the save open on the drive is closed
    SignIn,       // the sign-in is renewed (also announces a workspace let in again)
    FolderMade,   // a save of the tenant's store or a create's end shows the folder's identifier
};

namespace UploadStates {

struct Transition {
    UploadState from;
    UploadEvent event;
    UploadState to;
};

// What a waiting state shows and waits for.
struct Wait {
    UploadState state;
    // The row's reason when the cause gives none of its own (a failed request gives its own).
    std::string_view reason;
    UploadWake wake;
    // Seconds after which the person is told; 0: never (the person is the one who ends it, or
    // another notice tells it).
    double tellAfter = 0;
};

// The one table of transitions; FileGone, Refused and Cancelled end the upload from any state.
std::span<const Transition> transitions();
std::span<const Wait> waits();

// The state `event` leads to from `from`; nothing when the table has no such row.
std::optional<UploadState> next(UploadState from, UploadEvent event);
const Wait* waitOf(UploadState state);
// The event that ends the waiting state `state`: its one row out.
std::optional<UploadEvent> wakeOf(UploadState state);
bool isWaiting(UploadState state);
std::string_view nameOf(UploadState state);
std::string_view nameOf(UploadEvent event);
std::string_view nameOf(UploadWake wake);

// Moves the table lacks and ends outside it, counted over the process: a fault of the upload.
void noteStrayMove();
std::uint64_t strayMoves();

}  // namespace UploadStates

}  // namespace quorvia
