#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace quorvia {

class DBDocument;
class ManagedObjectContext;
class ReindexContext;
class ReindexRequest;

// The codes of a failed repair, shown by the wizard's summary.
enum ReindexAbortCode : int64_t {
    ReindexAbortCodeCollections = -1101,
    ReindexAbortCodeSharedFolders = -1102,
    ReindexAbortCodeSubfolders = -1103,
    ReindexAbortCodeDocument = -1110,
    ReindexAbortCodeSearchPage = -1111,
    ReindexAbortCodeStoreCreation = -1120,
    ReindexAbortCodeSwap = -1121,
};

// A node the user keeps offline: {"type": record class name, "id": server identifier}.
using ReindexNode = nlohmann::json;

// Brings the documents of one kind of offline node into the fresh store. Runs on the repair's
// work queue and sends its requests synchronously; every record is made inside a block on `moc`.
class ReindexDataFetcher {
public:
    ReindexDataFetcher(std::shared_ptr<ManagedObjectContext> moc, std::string tenantID,
                       std::shared_ptr<ReindexRequest> request, std::shared_ptr<ReindexContext> context);
    virtual ~ReindexDataFetcher() = default;

    // 0 when done, else a negative ReindexAbortCode.
    virtual int64_t fetch(const ReindexNode& node, bool markDocumentAsSynced);

    // The fresh store's document for one document of a server answer, existing or new, with its
    // locks and placements; a changed local content is noted for download. On `moc`'s queue.
    std::shared_ptr<DBDocument> documentWithData(const nlohmann::json& data, bool markDocumentAsSynced);

protected:
    // The paged search of every document matching the filter: 0 or -1111.
    int64_t fetchContainer(const ReindexNode& node, nlohmann::json filter);

    std::shared_ptr<ManagedObjectContext> moc_;
    std::string tenantID_;
    std::shared_ptr<ReindexRequest> request_;
    std::shared_ptr<ReindexContext> context_;
};

class ReindexFetcherDocument : public ReindexDataFetcher {
public:
    using ReindexDataFetcher::ReindexDataFetcher;
    int64_t fetch(const ReindexNode& node, bool markDocumentAsSynced) override;
};

class ReindexFetcherFolder : public ReindexDataFetcher {
public:
    using ReindexDataFetcher::ReindexDataFetcher;
    int64_t fetch(const ReindexNode& node, bool markDocumentAsSynced) override;
};

class ReindexFetcherCollection : public ReindexDataFetcher {
public:
    using ReindexDataFetcher::ReindexDataFetcher;
    int64_t fetch(const ReindexNode& node, bool markDocumentAsSynced) override;
};

}  // namespace quorvia
