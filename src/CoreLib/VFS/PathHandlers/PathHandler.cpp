/*
 * Gives path handlers their default answers and the shared means of reaching the main thread and
 * waiting for the service. Operations that change an item are mostly refused with EPERM by
 * default, so a handler overrides just what its paths allow. Work run through hopToMain has its
 * exceptions turned into error codes, and store failures also raise a notice. Data still being
 * fetched is awaited by waitForFetch or waitForFetchProgress, and both leave it to fetchOutcome to
 * judge a wait that has ended.
 */
#include "CoreLib/VFS/PathHandlers/PathHandler.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/WriteFailureNotice.h"
#include "CoreLib/Persistence/DBNode.h"
#include "CoreLib/VFS/CloudView/CloudView.h"
#include "Platform/Dispatch.h"
#include "Platform/Error.h"
#include "Platform/Log.h"
#include "Platform/ObjectStore/ObjectStore.h"
#include "Platform/UserFileSystem.h"

#include <cerrno>
#include <chrono>
#include <unistd.h>

namespace quorvia {

bool PathHandler::moveItemAtPath(const UserFileSystemCall&, const std::string&, const std::string&, Error* error)
{
    return fail(error, EPERM);
}

bool PathHandler::removeDirectoryAtPath(const UserFileSystemCall&, const std::string&, Error* error)
{
    return fail(error, EPERM);
}

bool PathHandler::removeItemAtPath(const UserFileSystemCall&, const std::string&, Error* error)
{
    return fail(error, EPERM);
}

// The mark wins over the caller: a marked change is an Echo even when the client itself makes the
// call. Unmarked, the client's own call is Refused and anyone else's counts as Persons.
PathHandler::Change PathHandler::changeOf(const UserFileSystemCall& call, bool marked)
{
    if (marked)
        return Change::Echo;
    return call.callerIsOwnChange() ? Change::Refused : Change::Persons;
}

// For a removal the mark is the node's timelineDeleted flag; once it is set, the removal is an
// Echo whoever calls.
PathHandler::Change PathHandler::removalOf(const UserFileSystemCall& call, const DBNode& node)
{
    return changeOf(call, node.timelineDeleted());
}

bool PathHandler::createDirectoryAtPath(const UserFileSystemCall&, const std::string&, const FileAttributes&,
                                        Error* error)
{
    return fail(error, EPERM);
}

bool PathHandler::createFileAtPath(const UserFileSystemCall&, const std::string&, const FileAttributes&, int,
                                   UserFileSystemHandle*, Error* error)
{
    return fail(error, EPERM);
}

// Leaves the error untouched, unlike the EPERM refusals, so a caller has only the empty optional
// to go by.
std::optional<std::vector<std::string>> PathHandler::contentsOfDirectoryAtPath(const UserFileSystemCall&,
                                                                               const std::string&, Error*)
{
    return std::nullopt;
}

bool PathHandler::renameItemAtPath(const UserFileSystemCall&, const std::string&, const std::string&, Error* error)
{
    return fail(error, EPERM);
}

// Answers with an empty list, not nullopt, which reads as an item without extended attributes
// rather than as a failed call.
std::optional<std::vector<std::string>> PathHandler::extendedAttributesOfItemAtPath(const UserFileSystemCall&,
                                                                                    const std::string&, Error*)
{
    return std::vector<std::string>{};
}

std::optional<std::string> PathHandler::valueOfExtendedAttribute(const UserFileSystemCall&, const std::string&,
                                                                 const std::string&, int64_t, Error*)
{
    return std::nullopt;
}

bool PathHandler::setExtendedAttribute(const UserFileSystemCall&, const std::string&, const std::string&,
                                       const std::string&, int64_t, int, Error*)
{
    return false;
}

bool PathHandler::removeExtendedAttribute(const UserFileSystemCall&, const std::string&, const std::string&, Error*)
{
    return false;
}

std::optional<FileAttributes> PathHandler::attributesOfItemAtPath(const UserFileSystemCall&, const std::string&,
                                                                  const UserFileSystemHandle*, Error* error)
{
    fail(error, ENOENT);
    return std::nullopt;
}

bool PathHandler::setAttributes(const UserFileSystemCall&, const FileAttributes&, const std::string&,
                                const UserFileSystemHandle*, Error* error)
{
    return fail(error, EPERM);
}

FileAttributes PathHandler::directoryAttributes(FileAttributes::Date created, FileAttributes::Date modified)
{
    FileAttributes attributes;
    attributes.type = FileType::Directory;
    // The owner may read, write and enter, group and others nothing; the owner is the account this
    // process runs under.
    attributes.posixPermissions = 0700;
    attributes.ownerAccountID = getuid();
    attributes.groupOwnerAccountID = getgid();
    attributes.creationDate = created;
    attributes.modificationDate = modified;
    return attributes;
}

namespace {
// The measured time covers the wait for the main thread and the work itself. Whole milliseconds
// are compared, so 1000 stays quiet and 1001 is logged; an exception skips the check.
void runTimed(const std::function<void()>& work)
{
    auto start = std::chrono::steady_clock::now();
    syncOnMain(work);
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (elapsed.count() > 1000)
        QV_LOG_WARN(kLogContextVFS, "A drive call waited {} ms for the main thread.", elapsed.count());
}
// A store that cannot be written fails the call at hand; the user is told (once until a write
// succeeds again) and a full disk answers as one.
int storeFailure(const std::exception& exception)
{
    // Null for exceptions of other types, so the test by name below checks it first.
    auto saving = dynamic_cast<const QVException*>(&exception);
    const std::string what = exception.what();
    // The database's own words for a full disk, a lock held elsewhere, a failed write.
    const bool refusedWrite = what.find("disk is full") != std::string::npos ||
                              what.find("database is locked") != std::string::npos ||
                              what.find("disk I/O error") != std::string::npos;
    // Wording, type or exception name each suffices, so a StoreError with unfamiliar text is still
    // recognised.
    const bool store = refusedWrite || dynamic_cast<const StoreError*>(&exception) ||
                       (saving && saving->name() == kQVManagedObjectContextSaveException);
    // Failures outside the store answer EIO without a notice to the user.
    if (!store)
        return EIO;
    WriteFailureNotice::failed(WriteFailureNotice::Kind::Store, what);
    // A text such as "database or disk is full" gives ENOSPC, while "database is locked" gives
    // EIO.
    return what.find("full") != std::string::npos ? ENOSPC : EIO;
}
}  // namespace

// True means the work ran to its end, not that it found anything; callers learn that from the
// variables their lambda fills. An exception breaks the work off midway, and nothing here undoes
// what it had already changed.
bool PathHandler::hopToMain(const UserFileSystemCall& call, Error* error, const std::function<void()>& work)
{
    if (call.callerIsMainThread()) {
        QV_LOG_ERROR(kLogContextVFS, "Drive call from the main thread refused: it would wait for itself.");
        return fail(error, EDEADLK);
    }
    try {
        runTimed(work);
        return true;
    } catch (const std::exception& exception) {
        QV_LOG_ERROR(kLogContextVFS, "Drive call failed on the main thread: {}", exception.what());
        return fail(error, storeFailure(exception));
    }
}

// For callers with no error to fill: a failure is logged and its code dropped, so the caller
// cannot tell from the return that the work broke off. Unlike hopToMain, it does not check which
// thread the call came from.
void PathHandler::hopToMainAlways(const std::function<void()>& work)
{
    try {
        runTimed(work);
    } catch (const std::exception& exception) {
        QV_LOG_ERROR(kLogContextVFS, "Drive call failed on the main thread: {}", exception.what());
        storeFailure(exception);
    }
}

// Runs the work on the current thread, with no hop and no timing, so the caller must already be on
// the thread the work needs.
void PathHandler::runReportingFailures(const std::function<void()>& work)
{
    try {
        work();
    } catch (const std::exception& exception) {
        QV_LOG_ERROR(kLogContextVFS, "Drive work failed on the main thread: {}", exception.what());
        storeFailure(exception);
    }
}

// True lets the call go on but does not promise that the data arrived: without a fetch, for the
// client's own calls, and for a known item after a timeout, the mirror answers as it stands.
bool PathHandler::waitForFetch(const UserFileSystemCall& call, const std::shared_ptr<CloudFetch>& fetch, bool whole,
                               bool known, const std::string& path,
                               Error* error)
{
    // The client's own calls on the drive (echoes of the service's changes) answer from the
    // mirror as it is: the drive's thread must not wait for the service on their behalf.
    if (!fetch || call.callerIsThisProcess())
        return true;
    // Other programs' calls are served meanwhile. When every thread of the drive waits already,
    // this call returns at once and the drive serves it again in its turn.
    if (!call.stepAside())
        return fail(error, EAGAIN);
    return fetchOutcome(fetch->wait(kCloudFetchWait, whole), known, path, error);
}

// Waits for the next part of a fetch so that the caller can loop: true with ended false invites
// another round, any other result finishes the loop. The deadline is a fixed point in time, so the
// rounds can share one limit instead of each starting a new one.
bool PathHandler::waitForFetchProgress(const UserFileSystemCall& call, const std::shared_ptr<CloudFetch>& fetch,
                                       std::chrono::steady_clock::time_point deadline, std::uint64_t* pagesSeen,
                                       bool* ended, const std::string& path, Error* error)
{
    *ended = true;
    if (!fetch || call.callerIsThisProcess())
        return true;
    if (!call.stepAside())
        return fail(error, EAGAIN);
    // Clamped so that a passed deadline gives no negative wait: 2 s before it the wait may last 2
    // s, 3 s after it the wait is 0.
    const auto left = std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
    const auto outcome = fetch->wait(left, true, pagesSeen);
    *ended = outcome != CloudFetch::Outcome::MoreArrived;
    // Passing false for known makes a timeout or failure fail the call, even when earlier rounds
    // brought something.
    return outcome == CloudFetch::Outcome::MoreArrived || fetchOutcome(outcome, false, path, error);
}

// The path goes in by pointer and may be rewritten, so callers should continue with the string as
// it stands afterwards, not with an earlier copy.
bool PathHandler::followMoves(const UserFileSystemCall& call, std::string* path, Error* error)
{
    if (call.followMoves(path))
        return true;
    return fail(error, ENOENT);
}

// Turns the end of a wait into the call's answer. Known softens only a failure or a timeout; an
// abandoned fetch is tested earlier and gives EIO even when the mirror holds the item.
bool PathHandler::fetchOutcome(CloudFetch::Outcome outcome, bool known, const std::string& path, Error* error)
{
    if (outcome == CloudFetch::Outcome::Arrived || outcome == CloudFetch::Outcome::MoreArrived)
        return true;
    // The drive goes: nothing more is asked of main for this call.
    if (outcome == CloudFetch::Outcome::Abandoned)
        return fail(error, EIO);
    const bool failed = outcome == CloudFetch::Outcome::Failed;
    // Whatever is left besides Failed counts as a timeout: Failed gives EREMOTEIO, the rest
    // ETIMEDOUT.
    const int code = failed ? EREMOTEIO : ETIMEDOUT;
    const std::string reason = failed ? std::string("the service could not be asked for it")
                                      : fmt::format("the service did not answer within {} s", kCloudFetchWait.count());
    QV_LOG_WARN(kLogContextVFS, "{} is not known yet and {}: {}", X(path), reason,
                known ? "answered with what the mirror holds" : "the call fails");
    // The error stays unset here, since the call succeeds with older data; the log line above is
    // the only trace of the missed answer.
    if (known)
        return true;
    return refuse(error, code, reason);
}

}  // namespace quorvia
