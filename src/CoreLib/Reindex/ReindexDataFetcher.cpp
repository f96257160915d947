/*
 * Builds document records in an object store from the server's answers. A single-document fetch
 * asks for one identifier, while folder and collection fetches share a paged search; both pass the
 * JSON to documentWithData inside the context's performAndWait and save in that same block. There
 * the record is filled, a file is placed in each container found for it, and the repair context
 * learns which contents to download. Folders and collections have to be in the store first, since
 * a placement whose container is missing is skipped.
 */
#include "CoreLib/Reindex/ReindexDataFetcher.h"

#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/PathUtil.h"
#include "CoreLib/DataProvider/Root/JsonFields.h"
#include "CoreLib/Persistence/CollectionDao.h"
#include "CoreLib/Persistence/DBCollection.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DBFolder.h"
#include "CoreLib/Persistence/DBLock.h"
#include "CoreLib/Persistence/DocumentDao.h"
#include "CoreLib/Persistence/DriveFilename.h"
#include "CoreLib/Persistence/FileDao.h"
#include "CoreLib/Persistence/FolderDao.h"
#include "CoreLib/Persistence/LockDao.h"
#include "CoreLib/Persistence/MirrorTypes.h"
#include "CoreLib/Reindex/ReindexContext.h"
#include "CoreLib/Reindex/ReindexRequest.h"
#include "Platform/Digest.h"
#include "Platform/Http/HttpURL.h"
#include "Platform/Log.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Platform/Uuid.h"

#include <algorithm>
#include <sstream>

namespace quorvia {

namespace {

// A missing key or a value of another type reads as empty text, so get is not reached with a type
// it would throw on.
std::string textOf(const nlohmann::json& object, const char* key)
{
    if (!object.is_object())
        return {};
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Unlike textOf, this keeps an absent value apart from empty text, so the record's field can stay
// unset.
std::optional<std::string> optionalText(const nlohmann::json& object, const char* key)
{
    if (!object.is_object())
        return std::nullopt;
    auto found = object.find(key);
    if (found == object.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

// Fractions count as numbers too and are cut toward zero: 12.7 becomes 12.
std::optional<std::int64_t> optionalInteger(const nlohmann::json& object, const char* key)
{
    auto found = object.find(key);
    if (found == object.end() || !found->is_number())
        return std::nullopt;
    return found->get<std::int64_t>();
}

std::vector<std::string> texts(const nlohmann::json& list)
{
    std::vector<std::string> out;
    if (!list.is_array())
        return out;
    for (const auto& each : list)
        if (each.is_string())
            out.push_back(each.get<std::string>());
    return out;
}

// The search takes its fields as an array, the single-document request as comma-separated text;
// both add the hash that documentWithData compares with the local file.
std::vector<std::string> documentFields()
{
    std::vector<std::string> fields;
    std::stringstream list(kQVDocumentData);
    for (std::string field; std::getline(list, field, ',');)
        fields.push_back(field);
    fields.push_back("hash");
    return fields;
}

// A representation counts as present unless the service says "no".
bool hasPreview(const nlohmann::json& data)
{
    auto representations = data.find("representations");
    if (representations == data.end() || !representations->is_object())
        return true;
    // Both have to say "no": with jpg "no" and png missing the result is still true, because the
    // missing one reads as empty text.
    return textOf(*representations, "jpg") != "no" || textOf(*representations, "png") != "no";
}

}  // namespace

// The repair context may be null; documents are then built without noting downloads.
ReindexDataFetcher::ReindexDataFetcher(std::shared_ptr<ManagedObjectContext> moc, std::string tenantID,
                                       std::shared_ptr<ReindexRequest> request, std::shared_ptr<ReindexContext> context)
    : moc_(std::move(moc)), tenantID_(std::move(tenantID)), request_(std::move(request)), context_(std::move(context))
{
}

int64_t ReindexDataFetcher::fetch(const ReindexNode&, bool)
{
    return 0;
}

int64_t ReindexFetcherDocument::fetch(const ReindexNode& node, bool markDocumentAsSynced)
{
    const std::string identifier = textOf(node, "id");
    if (identifier.empty() || PathUtil::isNewID(identifier))
        QV_LOG_WARN(kLogContextReindex, "Unexpected document ID: {}", identifier);
    std::string fields = std::string(kQVDocumentData) + ",hash";
    auto answer = request_->get("document/" + percentEncode(identifier), {{"includes", fields}});
    if (!answer.valid)
        return ReindexAbortCodeDocument;
    // No record can be built from an answer that is not a document.
    if (!answer.body.is_object()) {
        QV_LOG_ERROR(kLogContextReindex, "ReindexFetcherDocument: answer for document {} is not a document", identifier);
        return ReindexAbortCodeDocument;
    }
    // The block uses locals by reference, so it has to finish before fetch returns.
    moc_->performAndWait([&] {
        documentWithData(answer.body, markDocumentAsSynced);
        DocumentDao(moc_).save();
    });
    return 0;
}

// The synced flag is ignored here, as the paged search builds its documents with false.
int64_t ReindexFetcherFolder::fetch(const ReindexNode& node, bool)
{
    return fetchContainer(node, {{"folders", {{"ids", {textOf(node, "id")}}, {"deep", true}}}});
}

int64_t ReindexFetcherCollection::fetch(const ReindexNode& node, bool)
{
    return fetchContainer(node, {{"collections", {textOf(node, "id")}}});
}

// Pages by date instead of by offset: results come newest first, and after a full page the last
// version-date becomes the upper bound of the next search. With a batch of 3, an inclusive bound
// and dates 9, 8, 7, 5, the first page ends at 7, the second brings 7 and 5, and being short it
// ends the search. The filter is a copy because each round rewrites its bound.
int64_t ReindexDataFetcher::fetchContainer(const ReindexNode& node, nlohmann::json filter)
{
    std::optional<std::string> boundary;
    for (;;) {
        if (boundary)
            filter["last-change"] = {{"to", *boundary}};
        nlohmann::json params = {{"fields", {{"includes", documentFields()}}},
                                 {"filter", filter},
                                 {"offset", 0},
                                 {"sort", {{"field", "version-date"}, {"order", "desc"}}},
                                 {"rows", kBatchSize}};
        auto answer = request_->post("documents", {{"action", "search"}, {"params", params}});
        // Earlier pages are already saved at this point; a repeated fetch finds those documents by
        // identifier and does not insert them again.
        if (!answer.valid)
            return ReindexAbortCodeSearchPage;
        if (!answer.bodyIsJSON)
            QV_LOG_INFO(kLogContextSync, "ReindexFetcherFolder: Error fetching folder documents: {}",
                        "the answer is not JSON");
        nlohmann::json documents = answer.body.is_object() ? answer.body.value("documents", nlohmann::json::array())
                                                           : nlohmann::json::array();
        // The default above only covers a missing key; null or another type comes through as it is
        // and is turned into an empty page here.
        if (!documents.is_array())
            documents = nlohmann::json::array();
        std::optional<std::string> last;
        int added = 0;
        moc_->performAndWait([&] {
            DocumentDao documentDao(moc_);
            for (const auto& data : documents) {
                if (!data.is_object())
                    continue;
                // Read before the lookup so that known documents move the boundary too. A final
                // entry without a date leaves this empty, which ends the search after a full page.
                last = optionalText(data, "version-date");
                // Looked up here although documentWithData does the same: it returns the existing
                // record, which would be counted as added and hide a page that brings nothing new.
                if (documentDao.findByID(textOf(data, "id")))
                    QV_LOG_INFO(kLogContextSync, "Document already in Database: {}", textOf(data, "filename"));
                else if (documentWithData(data, false))
                    ++added;
            }
            documentDao.save();
        });
        // Counts the entries as received, including skipped ones, since only the server's page
        // length tells whether more may follow.
        if (static_cast<int>(documents.size()) != kBatchSize)
            return 0;
        // A full page that brings nothing new or leaves the boundary where it was would be asked
        // for again without end.
        if (added == 0 || !last || last == boundary) {
            QV_LOG_WARN(kLogContextReindex, "Search of {} {} does not advance; ending it", textOf(node, "type"),
                        textOf(node, "id"));
            return 0;
        }
        boundary = last;
    }
}

// Gives null for an unusable identifier, and a record already in the store unchanged, with no new
// placements or download check. Call it on the context's queue; saving is left to the caller.
std::shared_ptr<DBDocument> ReindexDataFetcher::documentWithData(const nlohmann::json& data, bool markDocumentAsSynced)
{
    const std::string identifier = textOf(data, "id");
    // The identifier names folders of the downloads: it must be one safe path component.
    if (!PathUtil::isSafePathComponent(identifier)) {
        QV_LOG_WARN(kLogContextReindex, "Document with an unusable identifier skipped: {}", identifier);
        return nullptr;
    }
    DocumentDao documentDao(moc_);
    if (auto existing = documentDao.findByID(identifier)) {
        QV_LOG_INFO(kLogContextSync, "Document already in Database: {}", existing->name());
        return existing;
    }
    auto document = documentDao.insertNew();
    document->setEntityID(identifier);
    document->setName(DriveFilename::decomposed(textOf(data, "filename")));
    document->setSize(optionalInteger(data, "size"));
    document->setLinkID(optionalText(data, "link"));
    document->setOwner(optionalText(data, "owner"));
    document->setHasPreview(hasPreview(data));
    document->setLockedBy(optionalText(data, "locked-by"));
    LockDao lockDao(moc_);
    for (const auto& kind : texts(data.value("locks", nlohmann::json::array())))
        document->addLocksObject(lockDao.getExistingOrNew(kind));
    document->setVersion(optionalInteger(data, "version"));
    auto dateOf = [&](const char* key) {
        auto seconds = JsonFields::dateSeconds(data, key);
        return seconds ? std::optional<Date>(Date{*seconds}) : std::nullopt;
    };
    document->setDateVersion(dateOf("version-date"));
    document->setDateUpload(dateOf("upload-date"));

    // Makes a separate file per container, all pointing to the one document: two folders and one
    // collection give three files. The parent is set before the file is asked for a unique name,
    // so the container is known by then.
    auto place = [&](const std::shared_ptr<DBIFolder>& container) {
        auto file = FileDao(moc_).insertNew();
        file->setEntityID(makeUuid());
        file->setParent(container);
        file->setDocument(document);
        std::string filename = file->uniqueFilename(document->name());
        if (file->shouldAddCloudExtension())
            filename = PathUtil::stringByAppendingCloudExtension(filename);
        file->setFilename(filename);
        if (markDocumentAsSynced)
            file->setPrimitiveDesiredSyncStatus(DesiredSyncStatusSynced);
    };
    // Starts with each visible collection and loses those already covered by a folder placement.
    // With visible C1 and C2 and a folder inside C1, the files go into that folder and into C2. If
    // the folder is missing, C1 stays listed and the document is placed directly in it.
    auto visible = texts(data.value("collections", nlohmann::json::object()).value("visible", nlohmann::json::array()));
    FolderDao folderDao(moc_);
    for (const auto& folderID : texts(data.value("folders", nlohmann::json::array()))) {
        auto folder = folderDao.findByID(folderID);
        if (!folder) {
            QV_LOG_WARN(kLogContextReindex, "No folder {} in the rebuilt store for document {}; placement skipped",
                        folderID, identifier);
            continue;
        }
        place(folder);
        // Two folders under the same root are fine: the second erase finds nothing to remove.
        if (auto root = folder->rootNode())
            std::erase(visible, root->entityID());
    }
    CollectionDao collectionDao(moc_);
    for (const auto& collectionID : visible) {
        auto collection = collectionDao.findByID(collectionID);
        if (!collection) {
            QV_LOG_WARN(kLogContextReindex,
                        "No collection {} in the rebuilt store for document {}; placement skipped", collectionID,
                        identifier);
            continue;
        }
        place(collection);
    }

    std::optional<std::string> digest;
    if (auto local = document->dataFileURL(); local && std::filesystem::exists(*local))
        digest = fileDigestHex(DigestAlgorithm::MD5, local->string());
    auto hash = optionalText(data, "hash");
    // Having nothing to compare counts as a difference: a missing local file or an answer without
    // a hash leads to a download just as unequal digests do.
    if (!digest || !hash || *digest != *hash) {
        if (context_)
            context_->addDocumentToDownload(identifier);
    }
    return document;
}

}  // namespace quorvia
