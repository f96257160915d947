/*
 * Runs a repair of a tenant's local store against a test service and checks what is left
 * afterwards, both when it completes and when it breaks off. Each test starts the service with a
 * JSON tenant, lays down the old store's records and local files, calls repair() and then reads
 * its outcome, the requests the service received, the current store and the files on disk. The old
 * records must exist before repair(), because their sync marks decide which contents it asks for.
 * Several checks rest on a difference between the two sides: a record that only the service has
 * shows whether the rebuilt store took the old one's place.
 */
#include "ReindexFixture.h"

#include "CoreLib/Persistence/CollectionDao.h"
#include "CoreLib/Persistence/DocumentDao.h"
#include "CoreLib/Persistence/FolderDao.h"
#include "CoreLib/Persistence/NodeDao.h"
#include "CoreLib/Reindex/ReindexContext.h"
#include "support/LogScan.h"

#include <gmock/gmock.h>

#include <sys/stat.h>

#include <set>

namespace quorvia::test {
namespace {

// Collections of every kind, a shared top-level folder, a folder tree in "c1" and two documents
// in "f1": "d1" whose local file differs from the server's, "d2" whose local file is the same.
nlohmann::json tenantWithEverything()
{
    // "c4" repeats the name of "c1", so the rebuilt store has to give one of them another
    // filename. "s1" has both a parent, "f2", and a user list of its own, which is why it is
    // expected as a shared root. "f4" lies in the opt-in collection and must not get a record.
    return {
        {"collections",
         {{{"id", "c1"}, {"name", "Projects"}, {"owner", "u1"}},
          {{"id", "c2"}, {"name", "Old"}, {"owner", "u1"}, {"archived-date", "2020-01-01T00:00:00.000+0000"}},
          {{"id", "c3"}, {"name", "Smart"}, {"owner", "u1"}, {"filter-params", {{"q", "x"}}}},
          {{"id", "c4"}, {"name", "Projects"}, {"owner", "u1"}, {"need-to-opt-in", true}, {"users", {"u9"}}}}},
        {"folders",
         {{{"id", "f1"}, {"name", "Plans"}, {"collection", "c1"}},
          {{"id", "f11"}, {"name", "Deep"}, {"parent", "f1"}},
          {{"id", "f2"}, {"name", "Zeta"}, {"collection", "c1"}},
          {{"id", "f4"}, {"name", "Hidden"}, {"collection", "c4"}},
          {{"id", "s1"}, {"name", "Shared"}, {"collection", "c1"}, {"parent", "f2"}, {"users", {"u9"}}}}},
        {"documents",
         {{{"id", "doc-00001"}, {"filename", "report.txt"}, {"content", "server report"}, {"folders", {"f1"}}},
          {{"id", "doc-00002"}, {"filename", "notes.txt"}, {"content", "same notes"}, {"folders", {"f1"}}}}},
    };
}

TEST_F(ReindexFixture, RebuildsTheStoreFromTheServiceAndReplacesOnlyChangedContent)
{
    start(tenantWithEverything());
    auto projects = oldCollection("c1", "Projects", false);
    // Only "f1" is marked synced, not its collection, so the repair has to carry the mark over
    // from this folder and find both documents through it.
    oldFolder("f1", "Plans", projects, true);
    // The service knows no "stale", so this record can only survive if old records are copied
    // instead of rebuilt.
    oldCollection("stale", "Gone", false);
    // The local bytes decide what happens to each document: these differ from "server report" and
    // must be backed up and replaced, while those of "doc-00002" equal the server's and must be
    // left alone.
    writeLocal("doc-00001", "my local edit");
    writeLocal("doc-00002", "same notes");

    auto outcome = repair();

    ASSERT_TRUE(outcome.completed);
    EXPECT_EQ(outcome.abortCode, 0);
    EXPECT_FALSE(outcome.cancellationSeen);
    EXPECT_EQ(job->progress()->completedUnitCount(), ReindexManager::kUnitCount);
    EXPECT_EQ(drive->tearDowns, 1);
    EXPECT_EQ(drive->mounts, 1);
    EXPECT_TRUE(recorder->contains("finder.restartExtension"));
    EXPECT_FALSE(registry->context()->reindexInProgress());
    // The tenant folder's "-tmp" neighbour must not outlive the repair.
    EXPECT_FALSE(std::filesystem::exists(tenantFolder().string() + "-tmp"));

    auto store = currentStore();
    EXPECT_TRUE(store->collection().findByID("c1"));
    EXPECT_FALSE(store->collection().findByID("c2")) << "archived collection";
    EXPECT_FALSE(store->collection().findByID("c3")) << "filter collection";
    EXPECT_FALSE(store->collection().findByID("stale"));
    auto optIn = store->collection().findByID("c4");
    ASSERT_TRUE(optIn);
    EXPECT_TRUE(optIn->needsOptIn());
    EXPECT_TRUE(optIn->shared());
    EXPECT_NE(optIn->filename(), store->collection().findByID("c1")->filename()) << "same names made unique";
    EXPECT_FALSE(store->folder().findByID("f4")) << "opt-in collections get no subfolders";
    bool sharedAtTop = false;
    // Walks all folder records rather than looking up "s1" by its ID, so the check holds even if
    // "s1" also has a record below "f2". One record that is both root and shared is enough.
    for (const auto& object : store->folder().findAllObjects()) {
        auto folder = std::dynamic_pointer_cast<DBFolder>(object);
        sharedAtTop = sharedAtTop || (folder->entityID() == "s1" && folder->root() && folder->shared());
    }
    EXPECT_TRUE(sharedAtTop);
    EXPECT_TRUE(store->folder().findByID("f11"));
    auto plans = store->folder().findByID("f1");
    ASSERT_TRUE(plans);
    EXPECT_EQ(plans->desiredSyncStatus(), DesiredSyncStatusSynced);
    EXPECT_EQ(plans->currentSyncStatus(), CurrentSyncStatusSynced);
    auto report = store->document().findByID("doc-00001");
    ASSERT_TRUE(report);
    ASSERT_EQ(report->files().size(), 1u);
    EXPECT_EQ(report->files()[0]->filename(), "report.txt");

    // An opt-in collection's folders must not even be asked for; the missing "f4" record alone
    // would not show that.
    for (const auto& entry : requests("GET", "/api/folders"))
        EXPECT_EQ(queryOf(entry).find("c4"), std::string::npos) << queryOf(entry);
    EXPECT_EQ(requests("GET", "/api/document/doc-00001").size(), 1u);
    EXPECT_TRUE(requests("GET", "/api/document/doc-00002").empty()) << "unchanged content is not fetched";
    EXPECT_EQ(readFile(dataFile("doc-00001")), "server report");
    EXPECT_EQ(readFile(dataFile("doc-00002")), "same notes");

    // Collects regular files only, since the backup lies several folders deep. One file is
    // expected: "doc-00001" was overwritten, "doc-00002" was not.
    std::vector<std::filesystem::path> backups;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(desktop()))
        if (entry.is_regular_file())
            backups.push_back(entry.path());
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(readFile(backups[0]), "my local edit");
    const auto relative = std::filesystem::relative(backups[0], desktop());
    // Takes the backup's path apart from the desktop down: a "Quorvia-" folder with 14 more
    // characters, then "Acme", then "report.txt-00001", then the file under its own name. The
    // third part joins the filename and the last five characters of "doc-00001". Each check moves
    // the iterator one step on, so their order matters.
    auto part = relative.begin();
    EXPECT_TRUE(part->string().starts_with("Quorvia-")) << relative;
    EXPECT_EQ(part->string().size(), std::string("Quorvia-").size() + 14);
    EXPECT_EQ((++part)->string(), "Acme");
    EXPECT_EQ((++part)->string(), "report.txt-00001");
    EXPECT_EQ((++part)->string(), "report.txt");
    ASSERT_FALSE(outcome.titles.empty());
    // The last text reported is empty, so no message of a finished step stays on show.
    EXPECT_EQ(outcome.texts.back(), "");
}

// Which request fails, and the code the repair ends with. The old store stays, the drive comes
// back and the flag is cleared.
struct FailingRequest {
    // Becomes the end of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    nlohmann::json fault;
    int64_t code;
};

class ReindexFailure : public ReindexFixture, public ::testing::WithParamInterface<FailingRequest> {};

TEST_P(ReindexFailure, EndsWithItsCodeAndKeepsTheOldStore)
{
    start(tenantWithEverything());
    // The collection is synced here so that the repair goes on to search its documents; without
    // that the "searchPage" row would never meet its fault.
    auto projects = oldCollection("c1", "Projects", true);
    writeLocal("doc-00001", "my local edit");
    server.addFault(GetParam().fault);

    auto outcome = repair();

    EXPECT_FALSE(outcome.completed);
    EXPECT_TRUE(outcome.cancellationSeen);
    EXPECT_EQ(outcome.abortCode, GetParam().code);
    EXPECT_EQ(drive->mounts, 1) << "the drive comes back";
    EXPECT_FALSE(registry->context()->reindexInProgress());
    // The faults hit the listing and search requests, which come before any content is fetched, so
    // the local edit cannot have been touched.
    EXPECT_TRUE(requests("GET", "/api/document/").empty()) << "no download after a failure";
    EXPECT_EQ(readFile(dataFile("doc-00001")), "my local edit");
    auto store = currentStore();
    EXPECT_TRUE(store->collection().findByID("c1"));
    // "c1" exists on both sides and proves little by itself. "f1" is on the service but was never
    // put in the old store, so finding it would mean that the rebuilt store was swapped in.
    EXPECT_FALSE(store->folder().findByID("f1")) << "the old store is in place";
}

// Shared folders and subfolders are asked for at the same path. The row without "skip" fails the
// first such request, the one for shared folders, and ends with -1102; "skip" 1 lets that one pass
// and fails the next, which asks for subfolders and ends with -1103.
INSTANTIATE_TEST_SUITE_P(
    Requests, ReindexFailure,
    ::testing::Values(
        FailingRequest{"collections", {{"method", "GET"}, {"path", "/api/collections"}, {"status", 500}}, -1101},
        FailingRequest{"sharedFolders", {{"method", "GET"}, {"path", "/api/folders"}, {"status", 404}}, -1102},
        FailingRequest{"subfolders", {{"method", "GET"}, {"path", "/api/folders"}, {"status", 500}, {"skip", 1}}, -1103},
        FailingRequest{"searchPage", {{"method", "POST"}, {"path", "/api/documents"}, {"status", 500}}, -1111}),
    [](const auto& info) { return std::string(info.param.name); });

// The fresh store cannot be made (the repair folder's place is taken by a file): the repair ends
// with its own code, the old store stays and the drive comes back; nothing raises out of the job.
TEST_F(ReindexFixture, AStoreThatCannotBeCreatedEndsTheRepair)
{
    start(tenantWithEverything());
    oldCollection("c1", "Projects", true);
    const auto repairFolder = *registry->context()->dataDirectoryURL() / "reindex";
    // The folder has to go first, as a file cannot be created where a directory stands. With a
    // regular file in its place, nothing can be created below that path.
    std::filesystem::remove_all(repairFolder);
    std::ofstream(repairFolder) << "in the way";

    auto outcome = repair();

    EXPECT_FALSE(outcome.completed);
    EXPECT_TRUE(outcome.cancellationSeen);
    EXPECT_EQ(outcome.abortCode, -1120);
    EXPECT_EQ(drive->mounts, 1) << "the drive comes back";
    EXPECT_FALSE(registry->context()->reindexInProgress());
    // The store is made before the first request, so a repair that cannot store the answers does
    // not ask for them.
    EXPECT_TRUE(requests("GET", "/api/collections").empty()) << "nothing is asked without a store";
    EXPECT_TRUE(currentStore()->collection().findByID("c1"));
    EXPECT_FALSE(currentStore()->folder().findByID("f1")) << "the old store is in place";
}

// A document kept offline on its own: the single-document answer builds its record, a placement
// in a folder the fresh store lacks (an opt-in collection's) is skipped with a warning, and an
// answer that is not JSON ends the repair with the document code.
TEST_F(ReindexFixture, ASingleDocumentIsBuiltFromItsOwnAnswer)
{
    struct Case {
        const char* name;
        bool notJSON;
    };
    // Both cases build the same old store and differ only in the service's answer for "doc-00003".
    for (const Case& each : {Case{"document", false}, Case{"notJSON", true}}) {
        SCOPED_TRACE(each.name);
        LogScan::install();
        auto content = tenantWithEverything();
        content["documents"].push_back(
            {{"id", "doc-00003"}, {"filename", "both.txt"}, {"content", "in two places"}, {"folders", {"f1", "f4"}}});
        start(content);
        // Neither the collection nor the folder is synced, so no search covers the document and
        // the repair has to ask for it by its ID.
        auto projects = oldCollection("c1", "Projects", false);
        auto plans = oldFolder("f1", "Plans", projects, false);
        {
            // The sync mark sits on the file record itself, and the file needs both its folder and
            // its document, because the repair gets the ID to ask for from the document.
            auto dao = manager->dao();
            auto document = dao->document().insertNew();
            document->setEntityID("doc-00003");
            document->setName("both.txt");
            auto file = dao->file().insertNew();
            file->setEntityID("file-1");
            file->setParent(plans);
            file->setDocument(document);
            file->setFilename("both.txt");
            file->setPrimitiveDesiredSyncStatus(DesiredSyncStatusSynced);
            dao->save();
        }
        if (each.notJSON) {
            // The status is 200, so the failure has to come from reading the body and not from the
            // status check.
            server.addFault({{"method", "GET"}, {"path", "/api/document/doc-00003"}, {"status", 200},
                             {"content-type", "text/html"}, {"body", "<html>maintenance</html>"}});
        }

        auto outcome = repair();

        // requests() also returns longer paths that begin with the given one, such as the content
        // download, whose path goes on with ";". Comparing the whole path counts only the request
        // for the document's record.
        int asked = 0;
        for (const auto& entry : requests("GET", "/api/document/doc-00003"))
            asked += entry["path"] == "/api/document/doc-00003";
        EXPECT_EQ(asked, 1);
        if (each.notJSON) {
            EXPECT_FALSE(outcome.completed);
            EXPECT_EQ(outcome.abortCode, -1110);
            EXPECT_EQ(drive->mounts, 1) << "the drive comes back";
            EXPECT_FALSE(registry->context()->reindexInProgress());
            EXPECT_TRUE(requests("GET", "/api/document/doc-00003;").empty()) << "nothing downloaded";
            // "f11" is known to the service only, so its absence shows that no rebuilt store was
            // swapped in.
            EXPECT_FALSE(currentStore()->folder().findByID("f11")) << "the old store is in place";
        } else {
            ASSERT_TRUE(outcome.completed);
            auto store = currentStore();
            auto document = store->document().findByID("doc-00003");
            ASSERT_TRUE(document);
            // "f4" is missing, so its collection counts as a remaining visible one.
            std::set<std::string> places;
            for (const auto& file : document->files()) {
                places.insert(file->parent()->entityID());
                EXPECT_EQ(file->desiredSyncStatus(), DesiredSyncStatusSynced);
            }
            EXPECT_EQ(places, (std::set<std::string>{"f1", "c4"}));
            EXPECT_THAT(LogScan::warnings(),
                        ::testing::Contains(::testing::HasSubstr("No folder f4 in the rebuilt store for document doc-00003")));
            EXPECT_EQ(readFile(dataFile("doc-00003")), "in two places");
        }
        // Gives the next case a new service and store, as the framework does this only between
        // tests. The last SetUp() leaves a fixture for the framework's own TearDown(), and a
        // failed ASSERT leaves the loop before this point, so each setup is torn down once.
        TearDown();
        SetUp();
    }
}

TEST_F(ReindexFixture, DeepSubfolderFailureRequestsNoLaterFolder)
{
    start(tenantWithEverything());
    oldCollection("c1", "Projects", false);
    // Shared folders, then "c1", then "f1", then "f11" fails.
    server.addFault({{"method", "GET"}, {"path", "/api/folders"}, {"status", 500}, {"skip", 3}});

    auto outcome = repair();

    EXPECT_EQ(outcome.abortCode, -1103);
    std::vector<std::string> asked;
    for (const auto& entry : requests("GET", "/api/folders"))
        asked.push_back(queryOf(entry));
    // Three requests pass and the fourth fails, so a fifth would mean that the walk went on after
    // the failure.
    ASSERT_EQ(asked.size(), 4u);
    EXPECT_NE(asked[3].find("f11"), std::string::npos) << asked[3];
    // The walk goes depth first: "f11", the child of "f1", comes before "f2", the sibling of "f1".
    // The failure therefore has to stop the levels above as well, not just the folder where it
    // happened.
    for (const auto& query : asked) {
        EXPECT_EQ(query.find("f2"), std::string::npos) << "a later sibling was asked for: " << query;
        EXPECT_EQ(query.find("s1"), std::string::npos) << "a later top-level folder was asked for: " << query;
    }
}

// A synced collection's documents come page by page; a full page asks for the next one from
// the last version date on, a short one ends the search, and a page that brings nothing new ends
// it too.
TEST_F(ReindexFixture, SearchPagesEndOnAShortPageOrOneThatDoesNotAdvance)
{
    // "documents" is how many the service holds, "stuck" replaces its search answers with one
    // fixed page, and "pages" is the number of searches expected.
    struct Case {
        const char* name;
        int documents;
        bool stuck;
        size_t pages;
    };
    // A page holds 100 documents. With 100 the first page is full and a second search follows;
    // with 99 it is short and the search ends after one. The stuck page is full as well, so only
    // its lack of progress can end the search, after the second request.
    for (const Case& each : {Case{"100", 100, false, 2}, Case{"99", 99, false, 1}, Case{"stuck", 0, true, 2}}) {
        SCOPED_TRACE(each.name);
        nlohmann::json documents = nlohmann::json::array();
        for (int index = 0; index < each.documents; ++index) {
            char id[16];
            // Five digits make an ID of nine characters, which fits the buffer with its
            // terminator.
            std::snprintf(id, sizeof id, "doc-%05d", index);
            documents.push_back({{"id", id}, {"filename", std::string(id) + ".txt"}, {"content", id},
                                 {"collections", {"c1"}}});
        }
        start({{"collections", {{{"id", "c1"}, {"name", "Projects"}, {"owner", "u1"}}}}, {"documents", documents}});
        oldCollection("c1", "Projects", true);
        if (each.stuck) {
            nlohmann::json page = nlohmann::json::array();
            // The entries share one version date, so the point from which the next search starts
            // cannot move forward.
            for (int index = 0; index < 100; ++index)
                page.push_back({{"id", "same-" + std::to_string(index)}, {"filename", "s.txt"},
                                {"version", 1}, {"version-date", "2024-01-01T00:00:00.000+0000"},
                                {"collections", {{"visible", {"c1"}}}}, {"folders", nlohmann::json::array()}});
            server.addFault({{"method", "POST"}, {"path", "/api/documents"}, {"status", 200}, {"times", 0},
                             {"content-type", "application/json"}, {"body", nlohmann::json{{"documents", page}}.dump()}});
        }
        // Puts an entry in the tenant's download list before the run, to be looked for again
        // afterwards.
        ReindexContext::forTenant("t1", *registry)->addDocumentToDownload("left-over");

        auto outcome = repair([](ReindexManager&) {});

        EXPECT_TRUE(outcome.completed);
        auto searches = requests("POST", "/api/documents");
        ASSERT_EQ(searches.size(), each.pages);
        // The count guards the access to the second search. That one has to say where to go on
        // from, or it would bring the first page again.
        if (each.pages == 2 && !each.stuck) {
            EXPECT_NE(searches[1]["body"].dump().find("last-change"), std::string::npos);
            EXPECT_NE(searches[0]["body"].dump().find("\"hash\""), std::string::npos);
        }
        EXPECT_FALSE(ReindexContext::forTenant("t1", *registry)->documentsToDownload().contains("left-over"))
            << "each run starts with an empty download list";
        auto store = currentStore();
        // The stuck page comes from the fault and not from the service's documents, so there is no
        // count to compare with.
        if (!each.stuck) {
            EXPECT_EQ(store->document().findAllObjects().size(), static_cast<size_t>(each.documents));
        }
        TearDown();
        SetUp();
    }
}

}  // namespace
}  // namespace quorvia::test
