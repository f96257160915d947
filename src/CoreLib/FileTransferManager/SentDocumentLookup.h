#pragma once

#include "Platform/Http/HttpTask.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvia {

class HttpSession;

// Whether the service already holds a new document whose upload may have reached it without
// its answer coming back: the answer was lost, or the client ended while the upload ran. Only
// a document that is certainly the same counts (owned by this user, with the name and in the
// folder or at the top of the collection the file has now or an earlier attempt sent it to,
// with the size and MD5 of the local bytes or of bytes an earlier attempt sent); anything less
// is uploaded again, so that a colleague's document is never taken over.
class SentDocumentLookup {
public:
    // Where a new document goes: a folder, else the top of a collection, under a name.
    struct Place {
        std::string folderID;      // empty: the collection's top level
        std::string collectionID;  // with an empty folderID
        std::string filename;
        bool operator==(const Place&) const = default;
    };
    struct Candidate {
        std::string filename;
        std::int64_t size = 0;
        std::string md5;
        std::string ownerID;
        std::string folderID;      // empty: the collection's top level
        std::string collectionID;  // with an empty folderID
        // Size and MD5 of the bytes earlier attempts sent, which the file may have left since.
        std::vector<std::pair<std::int64_t, std::string>> sent;
        // Where earlier attempts sent it, which the file may have been moved or renamed away from.
        std::vector<Place> sentTo;
    };
    struct Found {
        std::string documentID;
        std::int64_t version = 1;
        std::string md5;  // of the bytes the service holds
        Place place;      // where the service holds it
    };
    // At most one of them is set: `found` when a document matched, `error` when the service could
    // not be asked (which says nothing about whether it holds the document), `notAllowed` when no
    // place held it but one would not let the person look (403: it may hold it unseen, so sending
    // again could make a second document), none when no document of any place matched. A place
    // answered 404 holds nothing of the person's.
    struct Answer {
        std::optional<Found> found;
        std::optional<Error> error;
        std::optional<Place> notAllowed;
    };
    // Runs on the session's completion executor.
    using Completion = std::function<void(Answer)>;
    // Documents asked for in one page; a fuller folder is asked page after page.
    static constexpr int kPageRows = 1000;

    // Asks the file's own place first, then each place an earlier attempt sent it to, each
    // through all of its documents.
    static HttpTaskPtr find(const std::shared_ptr<HttpSession>& session, const std::string& baseURL,
                            const std::string& authHeader, const Candidate& candidate, Completion completion);
    static std::optional<Found> match(const nlohmann::json& listing, const Candidate& candidate);

    // The mark, in a file's content folder, that a new-document upload of it was sent; a dot
    // name, so that the cache's sweeps pass it by.
    static std::filesystem::path markerIn(const std::filesystem::path& dataDirectory);
    // Beside the mark: the size and MD5 of each attempt's bytes, noted before they leave.
    static void noteSent(const std::filesystem::path& dataDirectory, std::int64_t size, const std::string& md5);
    static std::vector<std::pair<std::int64_t, std::string>> sentIn(const std::filesystem::path& dataDirectory);
    // Beside the mark: where each attempt sent the document, noted before it leaves.
    static void noteSentTo(const std::filesystem::path& dataDirectory, const Place& place);
    static std::vector<Place> sentToIn(const std::filesystem::path& dataDirectory);
    // Removes the mark and the digests and places beside it.
    static void removeMarks(const std::filesystem::path& dataDirectory);
};

}  // namespace quorvia
