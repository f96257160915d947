/*
 * Lists the documents of a filter by running two loops at once: one asks for pages, the other maps
 * them. Requests leave from the main thread through one of three query builders. Each answer moves
 * the boundary, schedules the next request and joins a queue. That queue is emptied slice by slice
 * on the tenant store's private context, and the main-thread step after the last page reports the
 * result and ends the operation. The mutex guards the boundary and the queue, which these threads
 * share.
 */
#include "CoreLib/DataProvider/Document/DPDocuments.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/PathUtil.h"
#include "CoreLib/DataProvider/Document/DPDocument.h"
#include "CoreLib/DataProvider/Root/DPMirror.h"
#include "CoreLib/DataProvider/Root/JsonFields.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBCollection.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFolder.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"

#include <typeinfo>

namespace quorvia {

namespace {

// Splits the comma-separated constant into a JSON array for the posted search, so "a,b" becomes
// ["a","b"]. The loop also runs when start equals the size, so a trailing comma would add an empty
// name.
nlohmann::json fieldNames()
{
    nlohmann::json names = nlohmann::json::array();
    std::string list = kQVDocumentData;
    std::size_t start = 0;
    while (start <= list.size()) {
        auto end = list.find(',', start);
        if (end == std::string::npos)
            end = list.size();
        names.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

// The search as the notification carries it.
Value filterValue(const FilterParams& filter)
{
    return JsonFields::toValue({{"collections", filter.filterCollections.collectionIDs},
                                {"collections-deep", filter.filterCollections.deep},
                                {"folder", filter.filterFolder.folderID},
                                {"folder-deep", filter.filterFolder.deep},
                                {"sort", {{"field", filter.sort.field}, {"order", filter.sort.order}}}});
}

}  // namespace

DPDocuments::DPDocuments(FilterParams filter) : filter_(std::move(filter)) {}

std::string DPDocuments::boundaryVersionDate() const
{
    std::lock_guard lock(mutex_);
    return boundaryVersionDate_;
}

std::vector<std::string> DPDocuments::documentIds() const
{
    std::lock_guard lock(mutex_);
    return documentIds_;
}

bool DPDocuments::isEqual(const DPAbstract& other) const
{
    return typeid(other) == typeid(*this) && static_cast<const DPDocuments&>(other).filter_ == filter_;
}

std::size_t DPDocuments::hash() const { return filter_.hash(); }

std::string DPDocuments::notificationNameSuccess() const { return kGetDocumentsSuccessNotification; }

std::string DPDocuments::notificationNameFail() const { return kGetDocumentsFailNotification; }

// Any other unfinished listing in the queue counts as a dependency, whatever its filter.
std::vector<std::shared_ptr<Operation>> DPDocuments::findDependencies(const QueuedOperations& queued)
{
    std::vector<std::shared_ptr<Operation>> earlier;
    for (const auto& operation : queued.all())
        if (operation.get() != this && dynamic_cast<DPDocuments*>(operation.get()) && !operation->isFinished())
            earlier.push_back(operation);
    return earlier;
}

void DPDocuments::start()
{
    if (!started()) {
        done();
        return;
    }
    auto self = std::static_pointer_cast<DPDocuments>(shared_from_this());
    mainQueue().async([self] { self->fetchDocuments(); });
}

// The boundary and offset move only when a page arrives, so a retry asks for the very page that
// failed and the pages before it are kept.
void DPDocuments::retry()
{
    if (isCancelled()) {
        done();
        return;
    }
    auto self = std::static_pointer_cast<DPDocuments>(shared_from_this());
    onMain([self] { self->fetchDocuments(); });
}

void DPDocuments::fetchDocuments()
{
    if (isCancelled()) {
        done();
        return;
    }
    // The two GET listings send no sort field and no deep flag, so they serve only a flat
    // container sorted by version date. Anything else needs the posted search.
    const bool byVersionDate = filter_.sort.field == kQVSortByVersionDate;
    if (byVersionDate && filter_.containsOnlyFolderFilter() && !filter_.filterFolder.deep) {
        executeFolderDocumentsSearch();
        return;
    }
    if (byVersionDate && filter_.containsOnlyCollectionFilter() && !filter_.filterCollections.deep) {
        executeCollectionDocumentsSearch();
        return;
    }
    executeDefaultSearch();
}

void DPDocuments::executeFolderDocumentsSearch()
{
    auto dao = DPMirror::dao(tenantID());
    auto folder = dao ? dao->folder().findByID(filter_.filterFolder.folderID) : nullptr;
    // This runs again before each page, so a folder deleted while its listing is under way stops
    // it at the next request. A missing tenant store ends here too. Neither the completion nor a
    // notification follows.
    if (!folder || folder->markedForDeletion()) {
        QV_LOG_INFO(kLogContextDataProvider, "Aborting DPDocuments of folder {} because it's marked for deletion.",
                    X(folder ? folder->filename() : filter_.filterFolder.folderID));
        done();
        return;
    }
    // Date and offset belong together and are read under one lock: an offset counted at one date
    // would skip the wrong documents at another.
    std::lock_guard lock(mutex_);
    nlohmann::json query = {{"includes", kQVDocumentData},
                            {"folder", filter_.filterFolder.folderID},
                            {"offset", boundaryOffset_},
                            {"rows", kRows}};
    if (!boundaryVersionDate_.empty())
        query["last-change-to"] = boundaryVersionDate_;
    GETWithParams(query);
}

void DPDocuments::executeCollectionDocumentsSearch()
{
    // The caller has checked that the filter names a collection, which front() relies on.
    const std::string& collectionID = filter_.filterCollections.collectionIDs.front();
    auto dao = DPMirror::dao(tenantID());
    auto collection = dao ? dao->collection().findByID(collectionID) : nullptr;
    if (!collection || collection->markedForDeletion()) {
        QV_LOG_INFO(kLogContextDataProvider, "Aborting DPDocuments of collection {} because it's marked for deletion.",
                    X(collection ? collection->name() : collectionID));
        done();
        return;
    }
    std::lock_guard lock(mutex_);
    nlohmann::json query = {{"includes", kQVDocumentData},
                            {"folder", "none"},
                            {"collection", collectionID},
                            {"offset", boundaryOffset_},
                            {"rows", kRows}};
    if (!boundaryVersionDate_.empty())
        query["last-change-to"] = boundaryVersionDate_;
    GETWithParams(query);
}

void DPDocuments::executeDefaultSearch()
{
    nlohmann::json body = {{"action", "search"}, {"params", {{"filter", nlohmann::json::object()}}}};
    filter_.fillInSearchParams(body);
    std::lock_guard lock(mutex_);
    // Paging values are written after the filter has filled in its own, so they replace any of the
    // same name.
    auto& params = body["params"];
    params["offset"] = boundaryOffset_;
    params["rows"] = kRows;
    params["fields"] = {{"includes", fieldNames()}};
    if (!boundaryVersionDate_.empty())
        params["filter"]["last-change"] = {{"to", boundaryVersionDate_}};
    POSTWithParams(body);
}

// An entry without a readable filename is kept; only a name that is present and has a cloud
// extension drops it.
nlohmann::json DPDocuments::filterDocumentsHavingCloudExtension(const nlohmann::json& documents)
{
    nlohmann::json kept = nlohmann::json::array();
    for (const auto& document : documents) {
        auto filename = JsonFields::string(document, "filename");
        if (!(filename && PathUtil::hasCloudExtension(*filename)))
            kept.push_back(document);
    }
    return kept;
}

HttpSession::Success DPDocuments::successBlock()
{
    auto self = std::static_pointer_cast<DPDocuments>(shared_from_this());
    return [self](const HttpTaskPtr&, const nlohmann::json& responseObject) {
        // Read before the next page's request replaces it.
        const auto asked = self->askedMark();
        auto dao = DPMirror::dao(self->tenantID());
        if (!dao) {
            self->failureBlock()(nullptr, Error{kQVErrorDomain, kQVErrorInvalidState, "the tenant store is gone", {}});
            return;
        }
        // The boundary is worked out from the unfiltered list. Were the cloud-extension documents
        // removed first, a full page of 100 with one of them would count 99 and be taken for the
        // last page.
        const nlohmann::json documents = JsonFields::array(responseObject, "documents");
        // The next page needs only this one's boundary, so its pause runs while this one is
        // mapped.
        const bool more = self->advanceBoundary(documents);
        if (more)
            mainQueue().after(kNextPageDelay, [self] { self->fetchDocuments(); });
        // Pages are mapped in the order they arrived: a page that arrives while those before it
        // are still being mapped waits in line, and only an idle line starts the mapping.
        bool idle = false;
        {
            // The emptiness test and the push share one lock, and mapSlice removes a page and
            // looks for the next under the same lock. So a new page is either seen by the running
            // mapping or starts one itself, never both and never neither.
            std::lock_guard lock(self->mutex_);
            idle = self->pages_.empty();
            // A page with no documents is queued as well, because the end of the listing is
            // reported from mapSlice.
            self->pages_.push_back({filterDocumentsHavingCloudExtension(documents), 0, more, asked});
        }
        if (idle) {
            auto context = dao->p_moc();
            context->perform([self, context] { self->mapSlice(context); });
        }
    };
}

// Expects at least one page in the queue and no other mapping running for this listing. Only this
// method removes pages, so the front page is the same one in both locked sections, although the
// lock is released while documents are mapped.
void DPDocuments::mapSlice(const std::shared_ptr<ManagedObjectContext>& context)
{
    nlohmann::json slice = nlohmann::json::array();
    std::uint64_t asked = 0;
    {
        std::lock_guard lock(mutex_);
        const Page& page = pages_.front();
        asked = page.asked;
        // A page of 45 documents goes in slices of 20, 20 and 5.
        const std::size_t end = std::min(page.documents.size(), page.mapped + kSliceRows);
        for (std::size_t i = page.mapped; i < end; ++i)
            slice.push_back(page.documents[i]);
    }
    std::vector<std::string> mapped;
    // With the tenant store gone nothing is mapped, but the slice is still counted below, so the
    // queue empties and the listing can end.
    if (auto dao = DPMirror::dao(tenantID()); dao && !slice.empty()) {
        DPDocument::MainThreadEffects effects;
        for (const auto& entry : slice)
            if (auto document = DPDocument::mapDocument(entry, *dao, false, nullptr, &filter_, effects, asked))
                mapped.push_back(document->entityID());
        // The slice is saved before its effects are handed on, so they concern records already in
        // the store.
        dao->p_document().saveToPersistentStore();
        effects.apply(tenantID());
    }

    bool pageDone = false;
    bool more = false;
    bool next = false;
    {
        std::lock_guard lock(mutex_);
        documentIds_.insert(documentIds_.end(), mapped.begin(), mapped.end());
        Page& page = pages_.front();
        page.mapped += slice.size();
        if (page.mapped >= page.documents.size()) {
            pageDone = true;
            // Copied before pop_front, which destroys the page this reference points to.
            more = page.more;
            pages_.pop_front();
        }
        next = !pages_.empty();
    }
    auto self = std::static_pointer_cast<DPDocuments>(shared_from_this());
    // Pages finish in queue order and only the last has `more` unset, so finish() comes after the
    // main-thread steps of the pages before it.
    if (pageDone)
        mainQueue().async([self, more] {
            ++self->pagesMapped_;
            self->progressed();
            DPMirror::refreshPath(self->filterContainerPath());
            if (!more)
                self->finish();
        });
    // Queued only now, behind whatever the main thread queued meanwhile.
    if (next)
        context->perform([self, context] { self->mapSlice(context); });
}

bool DPDocuments::advanceBoundary(const nlohmann::json& documents)
{
    // A short page is the last one. Exactly 100 matches with distinct dates take two requests: the
    // second returns just the document at the boundary and ends the listing.
    if (documents.size() != kRows)
        return false;
    const std::string boundary = JsonFields::string(documents.back(), "version-date").value_or(std::string());
    if (boundary.empty()) {
        QV_LOG_WARN(kLogContextDataProvider, "Full documents page without a version date; no further page is asked for.");
        return false;
    }
    std::lock_guard lock(mutex_);
    // At a new date, the identifiers and the offset gathered for the old one no longer apply.
    if (boundary != boundaryVersionDate_) {
        boundaryVersionDate_ = boundary;
        atBoundary_.clear();
        boundaryOffset_ = 0;
    }
    // Identifiers go into a set because documents at the boundary can arrive twice and must count
    // once towards the offset.
    for (const auto& entry : documents)
        if (JsonFields::string(entry, "version-date") == boundary)
            if (auto id = JsonFields::string(entry, "id"))
                atBoundary_.insert(*id);
    // The boundary is inclusive: the next page starts with what already arrived at it. Those
    // are skipped only once a whole page shared the date, which is when the plain rule would
    // ask for the same page again.
    const bool stuck = JsonFields::string(documents.front(), "version-date") == boundary;
    // Say a page ends with 30 documents of date D. The next starts at D with offset 0 and brings
    // those 30 and 70 more of D. Its first and last dates match, the set holds 100 identifiers,
    // and the following request skips 100. Once a page ends on another date, the offset is 0
    // again.
    if (stuck) {
        boundaryOffset_ = atBoundary_.size();
        QV_LOG_INFO(kLogContextDataProvider, "Documents page did not move the version-date boundary {}; skipping {} documents at it.",
                    boundary, boundaryOffset_);
    }
    return true;
}

std::string DPDocuments::filterContainerPath() const
{
    auto dao = DPMirror::dao(tenantID());
    if (!dao)
        return {};
    std::shared_ptr<DBIFolder> container;
    if (filter_.containsOnlyCollectionFilter())
        container = dao->collection().findByID(filter_.filterCollections.collectionIDs.front());
    else if (filter_.containsOnlyFolderFilter())
        container = dao->folder().findByID(filter_.filterFolder.folderID);
    return container ? container->fullPath() : std::string();
}

// The completion runs before the notification and before the operation is done.
void DPDocuments::finish()
{
    if (documentsCompletion_) {
        std::vector<std::string> ids;
        {
            // The identifiers are moved out under the lock and handed over after it is released,
            // so the completion may call documentIds() without blocking on the mutex; it then
            // finds the list empty.
            std::lock_guard lock(mutex_);
            ids.swap(documentIds_);
        }
        documentsCompletion_(std::move(ids));
    }
    postNotification(notificationNameSuccess(), {{"filter", filterValue(filter_)}, {"tenantID", tenantID()}});
    done();
}

HttpSession::Failure DPDocuments::failureBlock()
{
    auto self = std::static_pointer_cast<DPDocuments>(shared_from_this());
    // The success path calls this with a null task when the tenant store is gone, so the task must
    // not be used here.
    return [self](const HttpTaskPtr&, const Error& error) {
        QV_LOG_ERROR(kLogContextDataProvider, "Error fetching documents: {}", error.description());
        if (auto completion = self->failureCompletionBlock())
            completion(error);
        self->postNotification(self->notificationNameFail());
        self->done();
    };
}

}  // namespace quorvia
