#include "CoreLib/FileTransferManager/SentDocumentLookup.h"

#include "CoreLib/Base/Constants.h"
#include "CoreLib/Persistence/LeftoverFileRepair.h"
#include "Platform/Http/HttpRequestSerializer.h"
#include "Platform/Http/HttpSession.h"
#include "Platform/Log.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace quorvia {

HttpTaskPtr SentDocumentLookup::find(const std::shared_ptr<HttpSession>& transfers, const std::string& baseURL,
                                     const std::string& authHeader, const Candidate& candidate, Completion completion)
{
    if (!transfers || (candidate.folderID.empty() && candidate.collectionID.empty())) {
        completion(std::nullopt);
        return nullptr;
    }
    // A session of its own, with the transfers' transport settings and this tenant's headers;
    // it lives until its one answer came.
    auto session = std::make_shared<std::shared_ptr<HttpSession>>(HttpSession::create(baseURL, transfers->configuration()));
    auto serializer = std::make_shared<HttpJSONRequestSerializer>();
    serializer->setValue("application/json", "Accept");
    serializer->setValue(authHeader, kHTTPAuthKey);
    (*session)->setRequestSerializer(serializer);
    // One page: a folder holding more than a thousand documents is asked about its first only.
    nlohmann::json query = candidate.folderID.empty()
                               ? nlohmann::json{{"folder", "none"}, {"collection", candidate.collectionID}}
                               : nlohmann::json{{"folder", candidate.folderID}};
    query["rows"] = "1000";
    // The usual document fields leave out the digest the match needs.
    query["includes"] = "id,filename,size,version,owner,hash";
    auto answered = [session, completion](std::optional<Found> found) {
        completion(std::move(found));
        session->reset();
    };
    return (*session)->GET(
        "documents", query,
        [answered, candidate](const HttpTaskPtr&, const nlohmann::json& listing) { answered(match(listing, candidate)); },
        [answered](const HttpTaskPtr&, const Error& error) {
            QV_LOG_WARN(kLogContextFileTransfer, "Could not ask whether a lost upload arrived: {}", error.description());
            answered(std::nullopt);
        });
}

std::optional<SentDocumentLookup::Found> SentDocumentLookup::match(const nlohmann::json& listing,
                                                                   const Candidate& candidate)
{
    if (!listing.is_object() || !listing.contains("documents") || !listing["documents"].is_array())
        return std::nullopt;
    auto text = [](const nlohmann::json& object, const char* key) {
        return object.contains(key) && object[key].is_string() ? object[key].get<std::string>() : std::string();
    };
    for (const auto& document : listing["documents"]) {
        if (!document.is_object() || candidate.md5.empty() || candidate.ownerID.empty())
            continue;
        const std::int64_t size = document.contains("size") && document["size"].is_number_integer()
                                      ? document["size"].get<std::int64_t>()
                                      : -1;
        const std::string md5 = text(document, "hash");
        bool same = size == candidate.size && md5 == candidate.md5;
        for (const auto& [sentSize, sentMD5] : candidate.sent)
            same = same || (size == sentSize && !sentMD5.empty() && md5 == sentMD5);
        if (!same || text(document, "filename") != candidate.filename || text(document, "owner") != candidate.ownerID ||
            text(document, "id").empty())
            continue;
        Found found{text(document, "id"), 1, md5};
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

}  // namespace

void SentDocumentLookup::noteSent(const std::filesystem::path& dataDirectory, std::int64_t size, const std::string& md5)
{
    if (md5.empty() || md5.find_first_of(" \n") != std::string::npos)
        return;
    for (const auto& [sentSize, sentMD5] : sentIn(dataDirectory))
        if (sentSize == size && sentMD5 == md5)
            return;
    std::ofstream digests(sentDigestsIn(dataDirectory), std::ios::app);
    digests << size << ' ' << md5 << '\n';
    digests.flush();
    if (!digests)
        QV_LOG_WARN(kLogContextFileTransfer, "Could not note the digest of a new document's bytes as sent.");
}

std::vector<std::pair<std::int64_t, std::string>> SentDocumentLookup::sentIn(const std::filesystem::path& dataDirectory)
{
    std::vector<std::pair<std::int64_t, std::string>> sent;
    std::ifstream digests(sentDigestsIn(dataDirectory));
    // A line cut short by a kill has no digest, or a digest of the wrong length: it names nothing.
    for (std::string line; std::getline(digests, line);) {
        std::istringstream fields(line);
        std::int64_t size = -1;
        std::string md5;
        if (fields >> size >> md5 && size >= 0 && md5.size() == 32)
            sent.emplace_back(size, md5);
    }
    return sent;
}

void SentDocumentLookup::removeMarks(const std::filesystem::path& dataDirectory)
{
    std::error_code ignored;
    std::filesystem::remove(markerIn(dataDirectory), ignored);
    std::filesystem::remove(sentDigestsIn(dataDirectory), ignored);
}

}  // namespace quorvia
