/*
 * Finds out whether a new document whose upload lost its answer is on the service after all, and
 * keeps the notes on disk that let a later run ask the same. The lookup goes through a list of
 * places with one request open at a time: each answer ends it, asks for the next page or moves on
 * to the next place, and the callbacks share one `Lookup` that holds the position. The notes are
 * text files in the file's data directory, appended before a send and read back in the very types
 * that `Candidate` takes as `sent` and `sentTo`.
 */
#include "CoreLib/FileTransferManager/SentDocumentLookup.h"

#include "CoreLib/Base/Constants.h"
#include "CoreLib/Persistence/LeftoverFileRepair.h"
#include "Platform/Http/HttpRequestSerializer.h"
#include "Platform/Http/HttpSession.h"
#include "Platform/Log.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <sstream>

namespace quorvia {

namespace {

// One lookup: the places to ask, one after the other and page after page, until one holds the
// document.
struct Lookup {
    std::shared_ptr<HttpSession> session;
    std::vector<SentDocumentLookup::Candidate> places;
    // Index into `places`. It must be below `places.size()` whenever `askPage` is called, which
    // uses it unchecked.
    std::size_t next = 0;
    int offset = 0;  // of the page asked for in the current place
    std::optional<SentDocumentLookup::Place> notAllowed;  // the first place that answered 403
    SentDocumentLookup::Completion completion;

    // Each callback path that asks no further page ends here, so the completion runs once per
    // lookup.
    void finish(SentDocumentLookup::Answer answer)
    {
        completion(std::move(answer));
        // The session's tasks hold this lookup: the session goes once its one answer came.
        session.reset();
    }
};

// Asks for one page of the current place; its callbacks call it again for the next page or place.
// Only the first task gets back to the caller of `find`, as those of later pages are started from
// the callbacks.
HttpTaskPtr askPage(const std::shared_ptr<Lookup>& lookup)
{
    const auto& there = lookup->places[lookup->next];
    // With a folder the collection is left out of the query; without one, "none" together with the
    // collection asks for its top level.
    nlohmann::json query = there.folderID.empty() ? nlohmann::json{{"folder", "none"}, {"collection", there.collectionID}}
                                                  : nlohmann::json{{"folder", there.folderID}};
    query["rows"] = std::to_string(SentDocumentLookup::kPageRows);
    query["offset"] = std::to_string(lookup->offset);
    // The usual document fields leave out the digest the match needs.
    query["includes"] = "id,filename,size,version,owner,hash";
    // A copy of its own keeps the session alive until `GET` has returned, even if `finish` clears
    // the lookup's pointer before that.
    auto session = lookup->session;
    return session->GET(
        "documents", query,
        [lookup](const HttpTaskPtr&, const nlohmann::json& listing) {
            // Still the place this answer belongs to: `next` moves only in these callbacks, and no
            // second request is open meanwhile.
            const auto& asked = lookup->places[lookup->next];
            if (auto found = SentDocumentLookup::match(listing, asked)) {
                // `match` sees only a listing and leaves the place empty, so it is filled in from
                // the place that was asked.
                found->place = {asked.folderID, asked.collectionID, asked.filename};
                lookup->finish({std::move(found), std::nullopt, std::nullopt});
                return;
            }
            // A page with all its rows may have a successor, a shorter one is the last. With 2300
            // documents the offsets 0, 1000 and 2000 are asked, and the 300 rows of the third end
            // the place; with exactly 2000 the third page comes back empty and does the same. An
            // answer without a "documents" array counts as short too.
            const bool full = listing.is_object() && listing.contains("documents") && listing["documents"].is_array() &&
                              listing["documents"].size() >= static_cast<std::size_t>(SentDocumentLookup::kPageRows);
            if (full) {
                lookup->offset += SentDocumentLookup::kPageRows;
                askPage(lookup);
                return;
            }
            // The offset belongs to one place, so the next one has to start at its first page
            // again.
            lookup->offset = 0;
            if (++lookup->next < lookup->places.size()) {
                askPage(lookup);
                return;
            }
            lookup->finish({std::nullopt, std::nullopt, lookup->notAllowed});
        },
        [lookup](const HttpTaskPtr& task, const Error& error) {
            const auto response = task ? task->response() : std::nullopt;
            // 0 stands for no response at all; it equals neither status below and so ends the
            // lookup with the error.
            const long status = response ? response->statusCode : 0;
            if (status == kHTTPNotFound || status == kHTTPForbidden) {
                // Gone: it holds nothing of the person's. Closed to the person: it may hold the
                // document unseen (a folder one may write but not list); the other places are
                // still asked, and without a match that is the answer.
                const auto& asked = lookup->places[lookup->next];
                // Only the first refusal is kept. It is reported only if no later place has a
                // match.
                if (status == kHTTPForbidden && !lookup->notAllowed)
                    lookup->notAllowed = SentDocumentLookup::Place{asked.folderID, asked.collectionID, asked.filename};
                QV_LOG_INFO(kLogContextFileTransfer, "A place an upload may have reached answered {}: {}.", status,
                            status == kHTTPForbidden ? "not allowed" : "nothing there");
                lookup->offset = 0;
                if (++lookup->next < lookup->places.size()) {
                    askPage(lookup);
                    return;
                }
                lookup->finish({std::nullopt, std::nullopt, lookup->notAllowed});
                return;
            }
            QV_LOG_WARN(kLogContextFileTransfer, "Could not ask whether a lost upload arrived: {}", error.description());
            // Other failures end the lookup even with places left: one that could not be asked may
            // hold the document, so "no match" would claim too much. An earlier refusal is dropped
            // here, since an answer has at most one field set.
            lookup->finish({std::nullopt, error, std::nullopt});
        });
}

}  // namespace

// Turns the candidate into one copy per place and starts with the first. The copies differ only in
// folder, collection and name, so `match` can compare a listing with the name the document had in
// that very place.
HttpTaskPtr SentDocumentLookup::find(const std::shared_ptr<HttpSession>& transfers, const std::string& baseURL,
                                     const std::string& authHeader, const Candidate& candidate, Completion completion)
{
    // The file's own place first: an attempt after a move or a rename may have sent it there.
    auto lookup = std::make_shared<Lookup>();
    // Skips a place without a container and one equal to a place already listed. The name is part
    // of the comparison: a file now called b.txt and once sent to the same folder as a.txt gives
    // two places, and that folder is asked once for each name.
    auto ask = [&](const Place& place) {
        if (place.folderID.empty() && place.collectionID.empty())
            return;
        for (const auto& asked : lookup->places)
            if (Place{asked.folderID, asked.collectionID, asked.filename} == place)
                return;
        Candidate there = candidate;
        there.folderID = place.folderID;
        // A folder wins over a collection, which is blanked so that the place names one container
        // only.
        there.collectionID = place.folderID.empty() ? place.collectionID : std::string();
        there.filename = place.filename;
        lookup->places.push_back(std::move(there));
    };
    ask({candidate.folderID, candidate.collectionID, candidate.filename});
    for (const auto& place : candidate.sentTo)
        ask(place);
    // Nothing can be asked: the completion runs here, before `find` returns, with no field set,
    // and the null result says that there is no task.
    if (!transfers || lookup->places.empty()) {
        completion({});
        return nullptr;
    }
    // A session of its own, with the transfers' transport settings and this tenant's headers.
    lookup->session = HttpSession::create(baseURL, transfers->configuration());
    auto serializer = std::make_shared<HttpJSONRequestSerializer>();
    serializer->setValue("application/json", "Accept");
    serializer->setValue(authHeader, kHTTPAuthKey);
    lookup->session->setRequestSerializer(serializer);
    // Moved only now, because the early return above still had to call it. It must be in place
    // before the first request goes out.
    lookup->completion = std::move(completion);
    return askPage(lookup);
}

// Returns the first document that has the right bytes, name and owner and an id that is not empty.
std::optional<SentDocumentLookup::Found> SentDocumentLookup::match(const nlohmann::json& listing,
                                                                   const Candidate& candidate)
{
    if (!listing.is_object() || !listing.contains("documents") || !listing["documents"].is_array())
        return std::nullopt;
    // A field that is missing or is no string reads as empty, so odd listings fail the comparisons
    // instead of throwing.
    auto text = [](const nlohmann::json& object, const char* key) {
        return object.contains(key) && object[key].is_string() ? object[key].get<std::string>() : std::string();
    };
    for (const auto& document : listing["documents"]) {
        // Without a local digest or an owner nothing may match, not even through `sent`: a
        // document lacking those fields reads as empty too and would compare equal.
        if (!document.is_object() || candidate.md5.empty() || candidate.ownerID.empty())
            continue;
        const std::int64_t size = document.contains("size") && document["size"].is_number_integer()
                                      ? document["size"].get<std::int64_t>()
                                      : -1;
        // -1 above marks a size that is missing or no integer; the sizes `sentIn` returns are
        // never negative, so it cannot equal one of them.
        const std::string md5 = text(document, "hash");
        // Size and digest count only as a pair. With local bytes (120, A) and an earlier attempt
        // (100, B), a document with (100, B) is the same, one with (100, A) is not.
        bool same = size == candidate.size && md5 == candidate.md5;
        for (const auto& [sentSize, sentMD5] : candidate.sent)
            same = same || (size == sentSize && !sentMD5.empty() && md5 == sentMD5);
        if (!same || text(document, "filename") != candidate.filename || text(document, "owner") != candidate.ownerID ||
            text(document, "id").empty())
            continue;
        // The digest is the one the service holds, which may be that of an earlier attempt and not
        // of the local bytes. The version stays 1 if the listing gives none.
        Found found{text(document, "id"), 1, md5, {}};
        if (document.contains("version") && document["version"].is_number_integer())
            found.version = document["version"].get<std::int64_t>();
        return found;
    }
    return std::nullopt;
}

std::filesystem::path SentDocumentLookup::markerIn(const std::filesystem::path& dataDirectory)
{
    return dataDirectory / kNewDocumentSentMarker;
}

namespace {

std::filesystem::path sentDigestsIn(const std::filesystem::path& dataDirectory)
{
    return dataDirectory / ".new-document-sent-digests";
}

std::filesystem::path sentPlacesIn(const std::filesystem::path& dataDirectory)
{
    return dataDirectory / ".new-document-sent-places";
}

// The notes separate their fields by spaces and end at a newline, so an id holding either would be
// read back as something else.
bool oneField(const std::string& text)
{
    return !text.empty() && text.find_first_of(" \n") == std::string::npos;
}

}  // namespace

// Adds a size and digest to the notes unless the pair is there already, so repeated attempts with
// the same bytes leave one line. A failed write is only logged; the caller does not learn of it.
void SentDocumentLookup::noteSent(const std::filesystem::path& dataDirectory, std::int64_t size, const std::string& md5)
{
    if (md5.empty() || md5.find_first_of(" \n") != std::string::npos)
        return;
    for (const auto& [sentSize, sentMD5] : sentIn(dataDirectory))
        if (sentSize == size && sentMD5 == md5)
            return;
    std::ofstream digests(sentDigestsIn(dataDirectory), std::ios::app);
    digests << size << ' ' << md5 << '\n';
    // Flushing brings a write error out before the stream is tested; otherwise it would show only
    // when the stream is destroyed.
    digests.flush();
    if (!digests)
        QV_LOG_WARN(kLogContextFileTransfer, "Could not note the digest of a new document's bytes as sent.");
}

// Gives the noted pairs in the order they were written, or an empty list when there is no file.
std::vector<std::pair<std::int64_t, std::string>> SentDocumentLookup::sentIn(const std::filesystem::path& dataDirectory)
{
    std::vector<std::pair<std::int64_t, std::string>> sent;
    std::ifstream digests(sentDigestsIn(dataDirectory));
    // A line cut short by a kill has no digest, or a digest of the wrong length: it names nothing.
    for (std::string line; std::getline(digests, line);) {
        std::istringstream fields(line);
        std::int64_t size = -1;
        std::string md5;
        // An MD5 digest has 32 hex digits. A line "2048" fails to give a digest, and "2048 d41d"
        // gives one of length 4; both are skipped and reading goes on.
        if (fields >> size >> md5 && size >= 0 && md5.size() == 32)
            sent.emplace_back(size, md5);
    }
    return sent;
}

void SentDocumentLookup::noteSentTo(const std::filesystem::path& dataDirectory, const Place& place)
{
    // One line each: "folder <id> <name>" or "collection <id> <name>"; the name runs to the end.
    const bool inFolder = !place.folderID.empty();
    const std::string& container = inFolder ? place.folderID : place.collectionID;
    // The name may hold spaces, being the last field, but a newline in it would split the note
    // into two lines.
    if (!oneField(container) || place.filename.empty() || place.filename.find('\n') != std::string::npos)
        return;
    // Compared in the form `sentToIn` gives back, with only one container set; a place carrying
    // both ids would otherwise never equal its own note.
    for (const auto& noted : sentToIn(dataDirectory))
        if (noted == Place{inFolder ? container : std::string(), inFolder ? std::string() : container, place.filename})
            return;
    std::ofstream places(sentPlacesIn(dataDirectory), std::ios::app);
    places << (inFolder ? "folder " : "collection ") << container << ' ' << place.filename << '\n';
    places.flush();
    if (!places)
        QV_LOG_WARN(kLogContextFileTransfer, "Could not note where a new document was sent.");
}

std::vector<SentDocumentLookup::Place> SentDocumentLookup::sentToIn(const std::filesystem::path& dataDirectory)
{
    std::vector<Place> sent;
    std::ifstream places(sentPlacesIn(dataDirectory));
    // A line cut short by a kill has no newline: the name it holds may be cut, so it names nothing.
    std::string text((std::istreambuf_iterator<char>(places)), std::istreambuf_iterator<char>());
    // Takes only what a newline ends. `getline` would hand out an unfinished last line as well,
    // which `sentIn` can tell by the digest's length, but a shortened name looks like any other.
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = text.substr(start, end - start);
        const auto first = line.find(' ');
        // In "folder 42 My plan.txt" the spaces are found at 6 and 9, which gives the kind
        // "folder", the container "42" and the name "My plan.txt".
        const auto second = first == std::string::npos ? first : line.find(' ', first + 1);
        if (second == std::string::npos || second + 1 >= line.size())
            continue;
        const std::string kind = line.substr(0, first), container = line.substr(first + 1, second - first - 1);
        // The container is empty when two spaces follow each other.
        if ((kind != "folder" && kind != "collection") || container.empty())
            continue;
        Place place;
        (kind == "folder" ? place.folderID : place.collectionID) = container;
        place.filename = line.substr(second + 1);
        sent.push_back(std::move(place));
    }
    return sent;
}

void SentDocumentLookup::removeMarks(const std::filesystem::path& dataDirectory)
{
    // Each removal is tried whatever became of the one before, and a file that does not exist is
    // no error. The mark goes first, so being interrupted in between leaves notes without a mark
    // and not the reverse.
    std::error_code ignored;
    std::filesystem::remove(markerIn(dataDirectory), ignored);
    std::filesystem::remove(sentDigestsIn(dataDirectory), ignored);
    std::filesystem::remove(sentPlacesIn(dataDirectory), ignored);
}

}  // namespace quorvia
