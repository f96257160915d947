#pragma once

#include "CoreLib/DataProvider/Root/DPUnit.h"
#include "CoreLib/Filter/FilterParams.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace quorvia {

class DBDocument;
class ManagedObjectContext;

// Reads, page by page, every document a search filter matches and places each one only where
// the filter points. One container listed flat by version date is a plain GET listing;
// everything else is a posted search. Pages move by the version date of the last document of a
// full page; when a full page does not move that boundary (more than a page of documents share
// one date), the next request keeps it and skips what already arrived there by "offset".
class DPDocuments : public DPUnit {
public:
    using DocumentsCompletion = std::function<void(std::vector<std::string>)>;

    explicit DPDocuments(FilterParams filter);

    const FilterParams& searchFilter() const { return filter_; }
    std::uint64_t rows() const { return kRows; }
    std::string boundaryVersionDate() const;
    std::vector<std::string> documentIds() const;
    // Pages whose documents are in the mirror so far; any thread.
    std::uint64_t pagesMapped() const { return pagesMapped_.load(); }

    std::string path() const override { return "documents"; }
    void start() override;
    void retry() override;
    std::vector<std::shared_ptr<Operation>> findDependencies(const QueuedOperations& queued) override;
    bool isEqual(const DPAbstract& other) const override;
    std::size_t hash() const override;
    std::string notificationNameSuccess() const override;
    std::string notificationNameFail() const override;

    // Main thread, once after the last page, with the identifiers of the documents found, in the
    // order the service listed them. Identifiers, not records: a tenant's whole list of records
    // held at once is what a large sync would otherwise peak on.
    void setDocumentsCompletion(DocumentsCompletion completion) { documentsCompletion_ = std::move(completion); }

    HttpSession::Success successBlock() override;
    HttpSession::Failure failureBlock() override;

    static nlohmann::json filterDocumentsHavingCloudExtension(const nlohmann::json& documents);

protected:
    std::string details() const override { return filter_.description(); }
    // Only the searches on the way to content kept offline retry "not now".
    std::string whatWaits() const override { return "Keeping content offline waits until its documents can be listed"; }

private:
    static constexpr std::uint64_t kRows = 100;
    static constexpr double kNextPageDelay = 0.1;
    static constexpr std::size_t kSliceRows = 20;

    std::atomic<std::uint64_t> pagesMapped_{0};

    struct Page {
        nlohmann::json documents;  // without the cloud-extension ones
        std::size_t mapped = 0;
        bool more = false;  // another page follows
        std::uint64_t asked = 0;  // when its request left (OwnVersions)
    };

    // Main thread: the request for the current page, or the silent end of a listing whose
    // container is gone.
    void fetchDocuments();
    void executeFolderDocumentsSearch();
    void executeCollectionDocumentsSearch();
    void executeDefaultSearch();
    // Main thread: the absolute drive path of the filter's one container, when known.
    std::string filterContainerPath() const;
    // Any thread, as a page arrives: moves the boundary past it; true when another page follows.
    bool advanceBoundary(const nlohmann::json& documents);
    // Private context: maps and saves the next slice of the oldest page waiting, then queues the
    // slice after it, so that a main-thread save waits for one slice at most. A crash between
    // slices leaves what one between pages leaves: the listing's documents mapped so far, which
    // the next listing maps again.
    void mapSlice(const std::shared_ptr<ManagedObjectContext>& context);
    void finish();

    const FilterParams filter_;
    DocumentsCompletion documentsCompletion_;
    mutable std::mutex mutex_;  // guards the fields below
    std::string boundaryVersionDate_;
    std::uint64_t boundaryOffset_ = 0;  // documents already received at the boundary
    std::set<std::string> atBoundary_;
    std::vector<std::string> documentIds_;
    std::deque<Page> pages_;  // arrived and not yet wholly mapped, oldest first
};

}  // namespace quorvia
