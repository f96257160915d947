#include "CoreLib/FileTransferManager/SentDocumentLookup.h"

#include "CoreLib/Base/Constants.h"
#include "CoreLib/Persistence/LeftoverFileRepair.h"
#include "Platform/Http/HttpRequestSerializer.h"
#include "Platform/Http/HttpSession.h"
#include "Platform/Log.h"

#include <nlohmann/json.hpp>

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
        const bool sized = document.contains("size") && document["size"].is_number_integer() &&
                           document["size"].get<std::int64_t>() == candidate.size;
        if (!sized || text(document, "filename") != candidate.filename || text(document, "hash") != candidate.md5 ||
            text(document, "owner") != candidate.ownerID || text(document, "id").empty())
            continue;
        Found found{text(document, "id"), 1};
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

}  // namespace quorvia
