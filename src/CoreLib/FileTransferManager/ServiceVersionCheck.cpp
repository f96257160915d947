/*
 * Asks the service for the present state of a document or folder, and judges from a document's
 * state whether local bytes may go over it. Each request gets a session of its own, which the
 * callbacks share and release once the completion has run. `judge` sends nothing: it weighs a
 * `Current`, as `ask` delivers it, against the base and the local digest. `digestOfServiceVersion`
 * starts with `ask` and downloads through `digestOfVersion` only if that answer does not settle
 * it. Without a transfers session the completions run at once, before the call returns.
 */
#include "CoreLib/FileTransferManager/ServiceVersionCheck.h"

#include "CoreLib/Base/Constants.h"
#include "CoreLib/DataProvider/Root/ServiceFailure.h"
#include "CoreLib/FileTransferManager/FTMOperation.h"
#include "Platform/Digest.h"
#include "Platform/Http/HttpError.h"
#include "Platform/Http/HttpRequestSerializer.h"
#include "Platform/Http/HttpSession.h"
#include "Platform/Http/HttpURL.h"
#include "Platform/Log.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>

namespace quorvia {

namespace {

// A session of its own, with the transfers' transport settings and this tenant's headers; it
// lives until its one answer came.
std::shared_ptr<std::shared_ptr<HttpSession>> sessionFor(const std::shared_ptr<HttpSession>& transfers,
                                                         const std::string& baseURL, const std::string& authHeader)
{
    // A pointer to the pointer, because the session's tasks hold the callbacks and these hold the
    // session. Resetting the inner pointer through any copy releases it for all of them, where a
    // plain copy in each callback would keep the session alive in a circle.
    auto session = std::make_shared<std::shared_ptr<HttpSession>>(HttpSession::create(baseURL, transfers->configuration()));
    auto serializer = std::make_shared<HttpJSONRequestSerializer>();
    serializer->setValue("application/json", "Accept");
    serializer->setValue(authHeader, kHTTPAuthKey);
    (*session)->setRequestSerializer(serializer);
    return session;
}

// "Not now" (a transport failure that may pass, 408, 429, a 5xx) or final.
ServiceVersionCheck::VersionDigest failedDigest(const std::optional<Error>& error, const HttpTaskPtr& task)
{
    // The task's response comes first. Where there is none, the error may still carry one, which
    // is the only source when the caller has no task to pass.
    auto response = task ? task->response() : std::nullopt;
    if (!response && error)
        response = responseFromError(*error);
    ServiceVersionCheck::VersionDigest failed;
    // One sign of a passing failure is enough. The last case, neither a response nor an error,
    // counts as "not now" too, since the service has then said nothing final.
    failed.notNow = (error && FTMOperation::networkErrorWorthRetrying(*error)) ||
                    (response && ServiceFailure::isTransientStatus(response->statusCode)) || (!response && !error);
    // Kept as the service's text; nothing here parses it.
    if (response)
        failed.retryAfter = response->header("Retry-After");
    return failed;
}

}  // namespace

void ServiceVersionCheck::ask(const std::shared_ptr<HttpSession>& transfers, const std::string& baseURL,
                              const std::string& authHeader, const std::string& documentID, Completion completion)
{
    if (!transfers) {
        completion({std::nullopt, Error{kQVErrorDomain, kQVErrorInvalidState, "no HTTP session", {}}});
        return;
    }
    auto session = sessionFor(transfers, baseURL, authHeader);
    // Both callbacks answer through this, so the session is released on success and failure alike,
    // and only after the completion has returned.
    auto answered = [session, completion](Answer answer) {
        completion(std::move(answer));
        session->reset();
    };
    (*session)->GET(
        "document/" + percentEncode(documentID), {{"includes", "id,version,hash,filename"}},
        [answered](const HttpTaskPtr&, const nlohmann::json& document) {
            // The version is the one field the answer must have; without it the answer becomes an
            // error, as `judge` could not compare it with a base version.
            if (!document.is_object() || !document.contains("version") || !document["version"].is_number_integer()) {
                answered({std::nullopt, Error{kQVErrorDomain, kQVErrorInvalidState, "no version in the answer", {}}});
                return;
            }
            Current current;
            current.version = document["version"].get<std::int64_t>();
            // A missing digest stays empty, which `judge` takes as unknown and not as different
            // content.
            if (document.contains("hash") && document["hash"].is_string())
                current.hash = document["hash"].get<std::string>();
            if (document.contains("filename") && document["filename"].is_string())
                current.filename = document["filename"].get<std::string>();
            answered({current, std::nullopt});
        },
        [answered](const HttpTaskPtr&, const Error& error) { answered({std::nullopt, error}); });
}

// Any answer that reaches the success callback means the folder is there, and its body is not
// read. A failure is sorted by its status alone, with 0 for no response.
void ServiceVersionCheck::askFolderExists(const std::shared_ptr<HttpSession>& transfers, const std::string& baseURL,
                                          const std::string& authHeader, const std::string& folderID,
                                          std::function<void(Folder)> completion)
{
    if (!transfers) {
        completion(Folder::NotAsked);
        return;
    }
    auto session = sessionFor(transfers, baseURL, authHeader);
    auto answered = [session, completion](Folder folder) {
        completion(folder);
        session->reset();
    };
    (*session)->GET(
        "folder/" + percentEncode(folderID), {{"fields", "id"}},
        [answered](const HttpTaskPtr&, const nlohmann::json&) { answered(Folder::There); },
        [answered](const HttpTaskPtr& task, const Error&) {
            auto response = task ? task->response() : std::nullopt;
            answered(folderAnswerOf(response ? response->statusCode : 0));
        });
}

// Only a 404 counts as gone. Statuses without a rule here, such as 0 or 500, become `NotAsked`, so
// an outage is not mistaken for a deletion.
ServiceVersionCheck::Folder ServiceVersionCheck::folderAnswerOf(long status)
{
    if (status == kHTTPNotFound)
        return Folder::Gone;
    // Closed to the person is not gone: no deletion will come to make it again.
    if (status == kHTTPForbidden)
        return Folder::NotAllowed;
    // A 2xx means the folder is there even when it arrives through the failure callback: the
    // status decides, not the error.
    if (status >= 200 && status < 300)
        return Folder::There;
    return Folder::NotAsked;
}

// The order of the tests matters: each is reached only if those above could not settle it, from
// the surest evidence, equal digests, down to bare version numbers.
ServiceVersionCheck::Verdict ServiceVersionCheck::judge(const Current& current, const Base& base,
                                                        const std::string& localHash)
{
    if (!current.hash.empty() && current.hash == localHash)
        return Verdict::AlreadyThere;
    // With base digest A, B among those sent, C local and B now on the service, this gives `Send`.
    // The next test would compare B with A and call the user's own earlier bytes a conflict.
    if (!current.hash.empty() && std::find(base.sent.begin(), base.sent.end(), current.hash) != base.sent.end())
        return Verdict::Send;
    // Two known digests settle it and the versions are not looked at: base version 3 with digest A
    // against current version 4 with digest A is still `Send`.
    if (base.hash && !base.hash->empty() && !current.hash.empty())
        return current.hash == *base.hash ? Verdict::Send : Verdict::Conflict;
    // Reached when one of the two digests is unknown. With base version 3, a current version 4 is
    // a conflict, while 3 goes on to `Send`, as does a base without a version.
    if (base.version && current.version > *base.version)
        return Verdict::Conflict;
    return Verdict::Send;
}

// Downloads the version's bytes and digests them in two steps: `didFinishDownloading` has the file
// and leaves its digest in a shared `Result`, and `didComplete` reads that and gives the one
// answer.
void ServiceVersionCheck::digestOfVersion(const std::shared_ptr<HttpSession>& transfers, const std::string& baseURL,
                                          const std::string& authHeader, const std::string& documentID,
                                          std::int64_t version, const std::string& folder, DigestCompletion completion)
{
    if (!transfers) {
        completion({});
        return;
    }
    auto session = sessionFor(transfers, baseURL, authHeader);
    HttpRequest request;
    // The version suffix is added after the encoding, which is for the id alone: version 7 ends
    // the path in ";version=7".
    request.url = (*session)->urlForPath("document/" + percentEncode(documentID) + ";version=" + std::to_string(version));
    request.headers["Accept"] = "*/*";
    request.headers[kHTTPAuthKey] = authHeader;
    // Shared by the two callbacks; the mutex keeps the digest whole even if they run on different
    // threads.
    struct Result {
        std::mutex mutex;
        std::optional<std::string> digest;
    };
    auto result = std::make_shared<Result>();
    HttpTransferCallbacks callbacks;
    callbacks.didFinishDownloading = [result](const HttpTaskPtr& task, const std::string& location) {
        auto response = task ? task->response() : std::nullopt;
        // The body of any other status is not the document. Leaving the digest unset sends
        // `didComplete` down its failure path.
        if (!response || response->statusCode != 200)
            return;
        // The file is read before the lock is taken, so the lock covers only the assignment.
        auto digest = fileDigestHex(DigestAlgorithm::MD5, location);
        std::lock_guard lock(result->mutex);
        result->digest = std::move(digest);
    };
    callbacks.didComplete = [result, session, completion](const HttpTaskPtr& task, const std::string&,
                                                         const std::optional<Error>& error) {
        std::optional<std::string> digest;
        {
            // Copied out in a scope of its own, so that the lock is free again before the
            // completion runs caller code.
            std::lock_guard lock(result->mutex);
            digest = result->digest;
        }
        if (error)
            QV_LOG_WARN(kLogContextFileTransfer, "Could not fetch a version that came in during an upload: {}",
                        error->description());
        // A digest counts only if the transfer also ended without an error; otherwise
        // `failedDigest` says whether asking again is worthwhile.
        if (!error && digest)
            completion({digest, false, std::nullopt});
        else
            completion(failedDigest(error, task));
        session->reset();
    };
    (*session)->downloadTask(std::move(request), folder, std::move(callbacks))->resume();
}

// Saves the download where the service's own digest will do. Asked for version 5: a current
// version 4 gives no digest, 5 with a hash gives that hash, and 6 leads to a download of version
// 5.
void ServiceVersionCheck::digestOfServiceVersion(const std::shared_ptr<HttpSession>& transfers,
                                                 const std::string& baseURL, const std::string& authHeader,
                                                 const std::string& documentID, std::int64_t version,
                                                 const std::string& folder, DigestCompletion completion)
{
    ask(transfers, baseURL, authHeader, documentID,
        [transfers, baseURL, authHeader, documentID, version, folder, completion](Answer answer) {
            if (answer.error) {
                // `ask` passes on only its error and no task, so a status or a wait can come only
                // from the error.
                completion(failedDigest(answer.error, nullptr));
                return;
            }
            // The service has not reached that version, so there is nothing to fetch: no digest,
            // and `notNow` stays false.
            if (!answer.current || answer.current->version < version) {
                completion({});
                return;
            }
            if (answer.current->version == version && !answer.current->hash.empty()) {
                completion({answer.current->hash, false, std::nullopt});
                return;
            }
            // Left are an older version, whose digest the current hash cannot stand for, and the
            // current one when it came without a hash.
            digestOfVersion(transfers, baseURL, authHeader, documentID, version, folder, completion);
        });
}

}  // namespace quorvia
