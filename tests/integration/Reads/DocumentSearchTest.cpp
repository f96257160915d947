/*
 * Checks how a document filter turns into requests to the service and how the answers reach the
 * local mirror. SetUp reads the collection and its folders and then empties the journal, so the
 * tests judge an operation by the requests it adds there, the notifications it posts and the files
 * it leaves in the store. Paging is the main subject: the version date of a full page's last
 * document becomes the upper limit of the next request, and an offset steps in where that date
 * does not move.
 */
#include "CoreLib/Base/Constants.h"
#include "CoreLib/DataProvider/Document/DPDocuments.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFolder.h"
#include "integration/Reads/ReadsFixture.h"
#include "support/Wait.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using namespace quorvia;
using namespace quorvia::test;

namespace {

// Collection "col-00001" with folder "fld-00001" holding 150 documents and an empty folder
// "fld-00002"; both folders already in the mirror.
class DocumentSearchTest : public ReadsFixture {
public:
    nlohmann::json seed() override
    {
        auto seed = RefServerFixture::standardSeed();
        auto& tenant = seed["tenants"][0];
        tenant["collections"] = {{{"id", "col-00001"}, {"name", "Projects"}, {"owner", "u1"}}};
        tenant["folders"] = {{{"id", "fld-00001"}, {"name", "Plans"}, {"collection", "col-00001"}, {"parent", "none"}},
                             {{"id", "fld-00002"}, {"name", "Empty"}, {"collection", "col-00001"}, {"parent", "none"}}};
        // The dates lie one second apart, so the order by version date is known: for i = 75 the
        // minute is 75 / 60 = 1 and the second 75 % 60 = 15, giving 03:01:15. The padded number in
        // the identifier rises with the date, which makes doc-00149 the newest.
        nlohmann::json documents = nlohmann::json::array();
        for (int i = 0; i < 150; ++i) {
            char id[16];
            std::snprintf(id, sizeof id, "doc-%05d", i);
            char date[40];
            std::snprintf(date, sizeof date, "2024-01-02T03:%02d:%02d.000+0000", i / 60, i % 60);
            documents.push_back({{"id", id}, {"filename", std::string("f") + id + ".txt"}, {"size", 1},
                                 {"version-date", date}, {"folders", {"fld-00001"}}});
        }
        tenant["documents"] = documents;
        return seed;
    }

    void SetUp() override
    {
        ReadsFixture::SetUp();
        ASSERT_TRUE(run(provider->retrieveCollections()));
        ASSERT_TRUE(run(provider->retrieveFoldersForCollection("col-00001", false)));
        // Drops the requests of the two reads above, so that a test's request counts and its
        // requests[0] start with its own operation.
        server.control("DELETE", "journal");
    }

    static FilterParams folderFilter(const std::string& id, bool deep)
    {
        FilterParams filter;
        filter.filterFolder.folderID = id;
        filter.filterFolder.deep = deep;
        return filter;
    }
};

// One folder, or the top level of one collection, is fetched with a plain GET. Depth, another sort
// field, or a folder combined with a collection needs a search sent by POST. Each search case
// differs from a plain one in a single property, so a failure points at the property that was
// misjudged.
TEST_F(DocumentSearchTest, PlainListingsOrSearch)
{
    struct Case {
        const char* name;
        FilterParams filter;
        const char* method;
        const char* queryPart;  // for listings
    };
    FilterParams collection;
    collection.filterCollections.collectionIDs = {"col-00001"};
    FilterParams deepCollection = collection;
    deepCollection.filterCollections.deep = true;
    FilterParams byName = folderFilter("fld-00002", false);
    byName.sort.field = kQVSortByFilename;
    FilterParams both = folderFilter("fld-00002", false);
    both.filterCollections.collectionIDs = {"col-00001"};
    const std::vector<Case> cases = {
        {"folder listing", folderFilter("fld-00002", false), "GET", "folder=fld-00002"},
        {"collection top listing", collection, "GET", "folder=none"},
        {"deep folder", folderFilter("fld-00002", true), "POST", nullptr},
        {"deep collection", deepCollection, "POST", nullptr},
        {"other sort", byName, "POST", nullptr},
        {"collection and folder", both, "POST", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.control("DELETE", "journal");
        ASSERT_TRUE(run(provider->retrieveDocumentsWithFilter(c.filter)));
        auto requests = journalFor("documents");
        // A lower bound only, because the deep collection reaches the 150 documents of fld-00001
        // and may need more than one page. The first request is enough to tell a listing from a
        // search.
        ASSERT_GE(requests.size(), 1u);
        EXPECT_EQ(requests[0]["method"], c.method);
        if (c.queryPart)
            EXPECT_NE(requests[0].value("query", "").find(c.queryPart), std::string::npos) << requests[0].dump();
        else
            EXPECT_EQ(requests[0]["body"]["action"], "search");
    }
}

// With 100 documents to a page, the first answer runs from doc-00149 down to doc-00050 and is
// full, so another request follows. That one starts at the boundary date again and brings 51
// documents; fewer than 100 ends the paging after two requests.
TEST_F(DocumentSearchTest, PagesByVersionDateUntilAShortPage)
{
    NotificationLog done(kGetDocumentsSuccessNotification);
    std::vector<std::string> delivered;
    auto search = std::make_shared<DPDocuments>(folderFilter("fld-00001", false));
    search->setDocumentsCompletion([&](std::vector<std::string> documents) { delivered = std::move(documents); });
    ASSERT_TRUE(run(provider->executeProvider(search)));

    auto requests = journalFor("documents");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].value("query", "").find("last-change-to"), std::string::npos);
    // Newest first: the 100th is doc 50, written as the service wrote it.
    EXPECT_NE(requests[1].value("query", "").find("last-change-to=2024-01-02T03%3A00%3A50.000%2B0000"), std::string::npos)
        << requests[1].dump();
    EXPECT_EQ(done.posted.size(), 1u);
    // The boundary document arrives on both pages, so the delivered list may be longer than 150.
    // The folder still ends with 150 files, since a document that arrives again gets no second
    // file there.
    EXPECT_GE(delivered.size(), 150u);
    EXPECT_EQ(dao->folder().findByID("fld-00001")->files().size(), 150u);
}

// The next page depends only on the boundary of the one before, so it is asked for while that
// page still waits for the store's queue; the pages are still mapped in order and the list is
// handed over once, after the last of them. A page is mapped a slice at a time, so what was
// queued on the store meanwhile (a main-thread save) runs before the page is done.
TEST_F(DocumentSearchTest, TheNextPageIsAskedForWhileThePageBeforeWaitsForTheStore)
{
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> holding{false};
    // Keeps the store's queue busy until the promise is fulfilled. The flag shows that the block
    // is really running; if the search started before that, its first page could be mapped at once
    // and the test would prove nothing.
    dao->p_moc()->perform([released, &holding] {
        holding = true;
        released.wait();
    });
    ASSERT_TRUE(serveUntil([&] { return holding.load(); }));

    NotificationLog done(kGetDocumentsSuccessNotification);
    std::vector<std::string> delivered;
    int completions = 0;
    auto search = std::make_shared<DPDocuments>(folderFilter("fld-00001", false));
    search->setDocumentsCompletion([&](std::vector<std::string> documents) {
        ++completions;
        delivered = std::move(documents);
    });
    provider->executeProvider(search);
    // The store's queue is held, so the virtual clock is moved by hand for the page pause.
    waitUntil(
        [&] {
            if (journalFor("documents").size() >= 2)
                return true;
            mainQueue->advance(0.02);
            return false;
        },
        20, 0.01);
    // Sampled before the release: once the queue is free, a second request could also come from a
    // search that waits for the mapping.
    const bool secondAskedWhileHeld = journalFor("documents").size() == 2;
    EXPECT_FALSE(search->isFinished());
    EXPECT_TRUE(done.posted.empty());
    std::atomic<std::size_t> mappedBeforeQueuedBlock{0};
    // Queued while the first page already waits, so it runs behind that page's first slice but
    // ahead of the slices queued later. The count it reads must therefore lie between 1 and 99.
    dao->p_moc()->perform([&] { mappedBeforeQueuedBlock = search->documentIds().size(); });
    release.set_value();
    // Checked only after the release, because a failing ASSERT leaves the test body and would do
    // so with the queue still held.
    ASSERT_TRUE(secondAskedWhileHeld) << "the second page waited for the first one's mapping";
    ASSERT_TRUE(run(search));
    mainQueue->runPending();

    EXPECT_GT(mappedBeforeQueuedBlock.load(), 0u);
    EXPECT_LT(mappedBeforeQueuedBlock.load(), 100u) << "a block queued behind a page waited for the whole page";
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(done.posted.size(), 1u);
    // Newest first: the first page ends with doc 50, the second starts at it again.
    ASSERT_EQ(delivered.size(), 151u);
    // Indexes 0 to 99 hold the first page, and 149 - 99 = 50 is its last document. Indexes 100 to
    // 150 hold the second, from doc-00050 down to doc-00000, which makes 100 + 51 = 151 entries
    // for 150 files.
    EXPECT_EQ(delivered.front(), "doc-00149");
    EXPECT_EQ(delivered[99], "doc-00050");
    EXPECT_EQ(delivered[100], "doc-00050");
    EXPECT_EQ(delivered.back(), "doc-00000");
    EXPECT_EQ(dao->folder().findByID("fld-00001")->files().size(), 150u);
}

// More than a page of documents with one version date: the boundary does not move, so the next
// request keeps it and skips what already arrived there.
TEST_F(DocumentSearchTest, FullPageOnOneDateMovesOnByOffset)
{
    // Builds the body of one answer. page(0, 100) names same-1000 to same-1099 and page(100, 40)
    // goes on with same-1100 to same-1139, so no document comes twice.
    auto page = [](int from, int count) {
        nlohmann::json documents = nlohmann::json::array();
        for (int i = from; i < from + count; ++i)
            documents.push_back({{"id", "same-" + std::to_string(1000 + i)}, {"filename", "s" + std::to_string(i) + ".txt"},
                                 {"version-date", "2024-05-05T05:05:05.000+0000"}, {"folders", {"fld-00002"}}});
        return nlohmann::json{{"documents", documents}}.dump();
    };
    // The seed leaves fld-00002 empty, so its files can only come from these two answers. Each is
    // used once: the full page asks for a successor, the page of 40 ends the paging.
    server.addFault({{"method", "GET"}, {"path", "/api/documents"}, {"status", 200}, {"body", page(0, 100)},
                     {"content-type", "application/json"}, {"times", 1}});
    server.addFault({{"method", "GET"}, {"path", "/api/documents"}, {"status", 200}, {"body", page(100, 40)},
                     {"content-type", "application/json"}, {"times", 1}});

    ASSERT_TRUE(run(provider->retrieveDocumentsWithFilter(folderFilter("fld-00002", false))));

    auto requests = journalFor("documents");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[1].value("query", "").find("offset=100"), std::string::npos) << requests[1].dump();
    EXPECT_NE(requests[1].value("query", "").find("last-change-to=2024-05-05T05%3A05%3A05.000%2B0000"), std::string::npos);
    EXPECT_EQ(dao->folder().findByID("fld-00002")->files().size(), 140u);
}

TEST_F(DocumentSearchTest, ListingOfALocallyDeletedFolderEndsSilently)
{
    auto folder = dao->folder().findByID("fld-00002");
    folder->setMarkedForDeletion(true);
    dao->save();
    NotificationLog done(kGetDocumentsSuccessNotification);
    NotificationLog failed(kGetDocumentsFailNotification);

    // run() only tells that the operation finished, not that it succeeded. The deletion mark in
    // the mirror is enough to end it without a request and without either notification.
    ASSERT_TRUE(run(provider->retrieveDocumentsWithFilter(folderFilter("fld-00002", false))));
    mainQueue->runPending();

    EXPECT_TRUE(journalFor("documents").empty());
    EXPECT_TRUE(done.posted.empty());
    EXPECT_TRUE(failed.posted.empty());
}

TEST_F(DocumentSearchTest, EqualSearchIsQueuedOnceAndOthersWait)
{
    auto first = provider->retrieveDocumentsWithFilter(folderFilter("fld-00001", false));
    auto again = provider->retrieveDocumentsWithFilter(folderFilter("fld-00001", true));  // depth takes no part
    auto other = provider->retrieveDocumentsWithFilter(folderFilter("fld-00002", false));
    EXPECT_EQ(first, again);
    ASSERT_NE(first, other);
    // Different searches are kept apart by a dependency: the later one lists the earlier one and
    // cannot start before it has finished.
    const auto dependencies = other->dependencies();
    EXPECT_NE(std::find(dependencies.begin(), dependencies.end(), first), dependencies.end());
    ASSERT_TRUE(runUntilIdle());
}

}  // namespace
