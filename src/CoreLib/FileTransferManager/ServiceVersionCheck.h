#pragma once

#include "CoreLib/Base/Services/VFSService.h"

#include "Platform/Error.h"
#include "Platform/Http/HttpTask.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvia {

class HttpSession;

// What the service holds of a document while a new version of it is on its way: its current
// version and content digest, asked for before the bytes are sent, and the digest of a version
// that slipped in between the question and the commit. Another user's content is never
// replaced unseen, whichever of the upload and the timeline comes first.
class ServiceVersionCheck {
public:
    struct Current {
        std::int64_t version = 0;
        std::string hash;
        std::string filename;
    };
    // The version and digest the local bytes were taken from or last sent as.
    struct Base {
        std::optional<std::int64_t> version;
        std::optional<std::string> hash;
        // Digests this client sent as new versions: the service holding one holds the user's own bytes.
        std::vector<std::string> sent;
    };
    enum class Verdict {
        Send,          // the service still holds the content the local bytes build on
        AlreadyThere,  // the service's current content is the local bytes (an answer that was lost)
        Conflict,      // someone else's content came in since
    };

    // Exactly one of them is set.
    struct Answer {
        std::optional<Current> current;
        std::optional<Error> error;
    };
    // Runs on the session's completion executor.
    using Completion = std::function<void(Answer)>;
    static void ask(const std::shared_ptr<HttpSession>& transfers, const std::string& baseURL,
                    const std::string& authHeader, const std::string& documentID, Completion completion);

    // Whether the service still has the folder: There, Gone on its 404, NotAllowed on its 403 (it
    // may well be there: the person may not look), NotAsked when it could not be asked. Runs on
    // the session's completion executor.
    enum class Folder { There, Gone, NotAllowed, NotAsked };
    static Folder folderAnswerOf(long status);
    static void askFolderExists(const std::shared_ptr<HttpSession>& transfers, const std::string& baseURL,
                                const std::string& authHeader, const std::string& folderID,
                                std::function<void(Folder)> completion);

    // A new version only raised by a rename keeps the digest; with no digest kept, only a
    // version above the base counts as new content.
    static Verdict judge(const Current& current, const Base& base, const std::string& localHash);

    // What a look at one version's digest came to: the digest, or why there is none.
    struct VersionDigest {
        std::optional<std::string> digest;
        // The service could not be asked now (no answer, 408, 429, 5xx): worth asking again,
        // after `retryAfter` when it asked for a wait. Otherwise the answer was final (a 404:
        // the version is gone; no digest kept).
        bool notNow = false;
        std::optional<std::string> retryAfter;
    };
    using DigestCompletion = std::function<void(VersionDigest)>;

    // The MD5 of that version's bytes, fetched into `folder` and removed again. Runs on the
    // session's completion executor.
    static void digestOfVersion(const std::shared_ptr<HttpSession>& transfers, const std::string& baseURL,
                                const std::string& authHeader, const std::string& documentID, std::int64_t version,
                                const std::string& folder, DigestCompletion completion);

    // Kept per tenant beside the drive's index of waiting name changes (`VFSService`).
    using NameSentOver = quorvia::NameSentOver;

    // The digest of that version as the service holds it: its "hash" while it is the current
    // one, else its bytes fetched and digested. Runs on the session's completion executor.
    static void digestOfServiceVersion(const std::shared_ptr<HttpSession>& transfers, const std::string& baseURL,
                                       const std::string& authHeader, const std::string& documentID,
                                       std::int64_t version, const std::string& folder, DigestCompletion completion);
};

}  // namespace quorvia
