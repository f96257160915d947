/*
 * Reads a whole tenant from the reference service into the local mirror and checks records, tree
 * positions, file names and the effects on the drive. tenantSeed builds the service's state,
 * readEverything runs the reads in the order collections, folders, listings, single documents, and
 * snapshot turns the mirror into a map that can be compared before and after a read. The other
 * tests cover refreshes that must remove records, answers that must change nothing, and lookups of
 * single containers. Effects on the drive come later than the read itself, so the tests poll for
 * them.
 */
#include "CoreLib/Base/Constants.h"
#include "CoreLib/DataProvider/Collection/DPCollections.h"
#include "CoreLib/DataProvider/Folder/DPFolder.h"
#include "CoreLib/DataProvider/Folder/DPIFolder.h"
#include "CoreLib/Persistence/DBCollection.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DBFolder.h"
#include "CoreLib/Persistence/DBLock.h"
#include "integration/Reads/ReadsFixture.h"
#include "support/Wait.h"

#include <set>

using namespace quorvia;
using namespace quorvia::test;

namespace {

// A tenant with five collections (two of the same name, one to opt into, one smart), folders
// four levels deep and 300 documents: some in two containers, some of the same name in one
// folder, some with "/" in their names, locks, no preview or a link.
nlohmann::json tenantSeed(bool withArchive, bool withNewCollection)
{
    // The two flags let a test serve the tenant before and after a change: without the archive,
    // col-00002 and its folder are missing and its documents stay in their usual places; with the
    // new collection, col-00006 appears.
    auto seed = RefServerFixture::standardSeed();
    auto& tenant = seed["tenants"][0];
    nlohmann::json collections = {
        {{"id", "col-00001"}, {"name", "Projects"}, {"owner", "u1"}, {"users", {"u9"}}},
        {{"id", "col-00003"}, {"name", "Projects"}, {"owner", "u1"}},
        {{"id", "col-00004"}, {"name", "Later"}, {"owner", "u1"}, {"need-to-opt-in", true}},
        {{"id", "col-00005"}, {"name", "Smart"}, {"owner", "u1"}, {"filter-params", {{"q", "x"}}}},
    };
    nlohmann::json folders = {
        {{"id", "fld-00001"}, {"name", "Plans"}, {"collection", "col-00001"}, {"parent", "none"}},
        {{"id", "fld-00002"}, {"name", "2024"}, {"parent", "fld-00001"}, {"users", {"u9"}}},
        {{"id", "fld-00003"}, {"name", "Q1"}, {"parent", "fld-00002"}},
        {{"id", "fld-00005"}, {"name", "Notes"}, {"collection", "col-00003"}, {"parent", "none"}},
    };
    if (withArchive) {
        collections.push_back({{"id", "col-00002"}, {"name", "Archive"}, {"owner", "u1"}});
        folders.push_back({{"id", "fld-00004"}, {"name", "Old"}, {"collection", "col-00002"}, {"parent", "none"}});
    }
    if (withNewCollection)
        collections.push_back({{"id", "col-00006"}, {"name", "Fresh"}, {"owner", "u1"}});
    // Documents go round these six places by i % 6. Identifiers starting with "fld" are entered as
    // folders, the others as collections.
    const std::vector<std::string> places = {"fld-00001", "fld-00002", "fld-00003", "fld-00005", "col-00001", "col-00003"};
    nlohmann::json documents = nlohmann::json::array();
    nlohmann::json links = nlohmann::json::array();
    for (int i = 0; i < 300; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "doc-%05d", i);
        nlohmann::json document = {{"id", id}, {"owner", "u1"}, {"size", 10}};
        // The "same.txt" test comes first, so document 0 gets that name although 0 is also a
        // multiple of 31. Documents 0 and 150 both fall on fld-00001 (0 % 6 and 150 % 6 are 0),
        // which gives that folder two files of one name.
        document["filename"] = i % 25 == 0 ? std::string("same.txt") : i % 31 == 0 ? "a/b " + std::to_string(i) + ".txt"
                                                                                  : "file " + std::to_string(i) + ".txt";
        const std::string& place = places[i % places.size()];
        if (place.rfind("fld", 0) == 0)
            document["folders"] = {place};
        else
            document["collections"] = {place};
        // Picks the collection that the first place does not belong to; fld-00005 lies in
        // col-00003, hence the extra comparison. Document 7 falls on fld-00002, inside col-00001,
        // and so also gets col-00003. For a document that has no collections yet, push_back
        // creates the array.
        if (i % 7 == 0)  // also at the top of the other collection
            document["collections"].push_back(place == "col-00003" || place == "fld-00005" ? "col-00001" : "col-00003");
        // Replaces the folder but leaves the collections alone. Document 1 moves from fld-00002 to
        // the archive, while document 101, placed in col-00003, is afterwards in both.
        if (withArchive && i % 50 == 1)
            document["folders"] = {"fld-00004"};
        if (i % 11 == 0)
            document["locks"] = {"create-new-version"};
        document["representations"] = i % 13 == 0 ? nlohmann::json{{"jpg", "no"}, {"png", "no"}}
                                                  : nlohmann::json{{"jpg", "yes"}, {"png", "no"}};
        // Links are a list of their own in the seed and name their document; the tests later
        // compare the link served with the document itself.
        if (i % 17 == 0)
            links.push_back({{"id", std::string("lnk-") + id}, {"document-id", id}});
        documents.push_back(document);
    }
    tenant["collections"] = collections;
    tenant["folders"] = folders;
    tenant["documents"] = documents;
    tenant["links"] = links;
    return seed;
}

// Runs on a tenant marked as synced, because new collections reach the drive and documents reach
// the transfers only in the checks made for such a tenant. The status is set after the base SetUp,
// which creates the tenant record.
class MirrorReadTest : public ReadsFixture {
public:
    nlohmann::json seed() override { return tenantSeed(true, false); }

    void SetUp() override
    {
        ReadsFixture::SetUp();
        tenant->setSyncStatus(TenantSyncStatusSynced);
        general->save();
    }

    // Everything the cloud view and the timeline would read: collections, every folder level,
    // the listing of every container and every document in full.
    void readEverything()
    {
        ASSERT_TRUE(run(provider->retrieveCollections()));
        // A collection that still needs the user's opt-in is passed over. The folder reads are
        // only queued here and awaited together below, since deep reads queue further operations
        // of their own.
        for (const auto& collection : dao->collection().findAll())
            if (!collection->needsOptIn())
                provider->retrieveFoldersForCollection(collection->entityID(), true);
        ASSERT_TRUE(runUntilIdle());
        ASSERT_TRUE(listEveryContainer());
        // The identifiers come from the service's state and not from the mirror, so a document
        // that the listings missed is still asked for.
        const auto state = server.tenantState(kTenant);
        for (const auto& document : state["documents"])
            provider->retrieveMetadataForDocument(document["id"].get<std::string>());
        ASSERT_TRUE(runUntilIdle(300));
        // The condition never holds, so the main queue is served for the full half second and
        // follow-up work can settle before a test looks at the mirror.
        mainQueue->runUntil([] { return false; }, 0.5);
    }

    // file id → "parent/filename/document", and document attributes.
    std::map<std::string, std::string> snapshot()
    {
        std::map<std::string, std::string> out;
        for (const auto& file : dao->file().findAll()) {
            auto parent = file->parent();
            out["file " + file->entityID()] = (parent ? parent->entityID() : "-") + "/" + file->filename() + "/" +
                                              (file->document() ? file->document()->entityID() : "-");
        }
        for (const auto& document : dao->document().findAll()) {
            std::string locks;
            for (const auto& lock : document->locks())
                locks += lock->entityID() + ",";
            out["document " + document->entityID()] = document->name() + "|" + std::to_string(document->version().value_or(-1)) +
                                                       "|" + document->linkID().value_or("") + "|" +
                                                       std::to_string(document->hasPreview()) + "|" + locks;
        }
        for (const auto& container : dao->iFolder().findAll())
            out["container " + container->entityID()] =
                (container->parent() ? container->parent()->entityID() : "-") + "/" + container->filename();
        return out;
    }
};

TEST_F(MirrorReadTest, TenantLandsInTheMirrorAndASecondReadChangesNothing)
{
    readEverything();
    const auto state = server.tenantState(kTenant);

    // Collections: the smart one never stored, same names made unique in name order.
    EXPECT_FALSE(dao->collection().findByID("col-00005"));
    EXPECT_EQ(dao->collection().findByID("col-00001")->filename(), "Projects");
    // Of two equal names the later one gets the last five characters of its identifier:
    // "col-00003" becomes "(id 00003)".
    EXPECT_EQ(dao->collection().findByID("col-00003")->filename(), "Projects (id 00003)");
    EXPECT_TRUE(dao->collection().findByID("col-00001")->shared());
    EXPECT_TRUE(dao->collection().findByID("col-00004")->needsOptIn());
    // Folders four levels deep.
    auto q1 = dao->folder().findByID("fld-00003");
    ASSERT_TRUE(q1);
    EXPECT_EQ(q1->path(), "/Projects/Plans/2024/Q1");

    // Every document in every container that holds it; in a collection only when none of its
    // folders is in that collection.
    std::set<std::string> folderCollections = {"fld-00001:col-00001", "fld-00002:col-00001", "fld-00003:col-00001",
                                               "fld-00005:col-00003", "fld-00004:col-00002"};
    ASSERT_EQ(state["documents"].size(), 300u);
    for (const auto& served : state["documents"]) {
        const std::string id = served["id"];
        auto document = dao->document().findByID(id);
        ASSERT_TRUE(document) << id;
        std::set<std::string> expected;
        std::set<std::string> collectionsOfFolders;
        for (const auto& folder : served["folders"]) {
            expected.insert(folder.get<std::string>());
            for (const auto& pair : folderCollections)
                if (pair.rfind(folder.get<std::string>() + ":", 0) == 0)
                    collectionsOfFolders.insert(pair.substr(pair.find(':') + 1));
        }
        // Document 7 is in fld-00002 and col-00003. The folder accounts for col-00001 only, so
        // col-00003 stays and the expected places are both. A collection already covered by one of
        // the document's folders would add a second file for the same place.
        for (const auto& collection : served["collections"]["visible"])
            if (!collectionsOfFolders.count(collection.get<std::string>()))
                expected.insert(collection.get<std::string>());
        std::set<std::string> placed;
        for (const auto& file : document->files())
            placed.insert(file->parent()->entityID());
        EXPECT_EQ(placed, expected) << id;

        const std::string filename = served["filename"];
        for (const auto& file : document->files()) {
            // Which of two equal names stays plain is left open; the other must carry the last
            // five characters of its document's identifier, as in "same (id 00150).txt".
            if (filename == "same.txt") {
                EXPECT_TRUE(file->filename() == "same.txt" || file->filename() == "same (id " + id.substr(id.size() - 5) + ").txt")
                    << file->filename();
            }
            EXPECT_EQ(file->filename().find('/'), std::string::npos);
        }
        EXPECT_EQ(document->hasPreview(), !(served["representations"]["jpg"] == "no" && served["representations"]["png"] == "no"))
            << id;
        EXPECT_EQ(document->locks().size(), served["locks"].size()) << id;
        EXPECT_EQ(document->linkID().value_or(""), served.value("link", "")) << id;
    }
    // A slash would split the name into two path components, so the mirror stores a colon in its
    // place.
    EXPECT_EQ(dao->document().findByID("doc-00031")->files().front()->filename(), "a:b 31.txt");
    // Names are unique in every container.
    for (const auto& container : dao->iFolder().findAll()) {
        std::set<std::string> names;
        for (const auto& child : container->children())
            EXPECT_TRUE(names.insert(child->filename()).second) << container->entityID() << " " << child->filename();
    }

    // Synced documents are handed to the transfers.
    EXPECT_TRUE(recorder->contains("fileTransfer.download doc-00001"));
    // New collections of a synced tenant were created on the drive as echoes.
    EXPECT_TRUE(waitUntil([&] { return std::filesystem::is_directory(root / "mnt" / "Acme" / "Archive"); }));
    EXPECT_TRUE(dao->collection().findByID("col-00002")->timelineCreated());
    EXPECT_FALSE(std::filesystem::exists(root / "mnt" / "Acme" / "Later"));

    // The second pass meets the same state on the service, so a difference would mean that a read
    // adds, renames or moves something that is already there.
    const auto before = snapshot();
    readEverything();
    EXPECT_EQ(snapshot(), before);
}

TEST_F(MirrorReadTest, CollectionsRefreshSweepsWhatTheServerNoLongerNames)
{
    ASSERT_TRUE(run(provider->retrieveCollections()));
    // The folder has to be on the drive before the refresh; otherwise its absence later would not
    // show that it was removed.
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::is_directory(root / "mnt" / "Acme" / "Archive"); }));
    // Made on the drive, not yet created on the server.
    auto local = dao->collection().insertNew();
    local->setEntityID("new_4f2a9");
    local->setName("Draft");
    local->setFilename("Draft");
    local->setRoot(true);
    dao->save();

    // The new state lacks col-00002 and gains col-00006. The log is opened after the first read,
    // so it counts the refresh alone.
    resetServer(tenantSeed(false, true));
    NotificationLog refreshed(kGetCollectionsSuccessNotification);
    ASSERT_TRUE(run(provider->retrieveCollections()));
    mainQueue->runPending();

    ASSERT_EQ(refreshed.posted.size(), 1u);
    // The vanished visible collection leaves the drive as an echo, marked as the service's
    // removal; the record goes with the drive's handler or, where no handler saw it, once the
    // echo has ended.
    if (auto archive = dao->collection().findByID("col-00002")) {
        EXPECT_TRUE(archive->timelineDeleted());
    }
    EXPECT_TRUE(waitUntil([&] { return !std::filesystem::exists(root / "mnt" / "Acme" / "Archive"); }));
    // The record is removed by work on the main queue, so this wait serves that queue while it
    // polls.
    EXPECT_TRUE(serveUntil([&] { return !dao->collection().findByID("col-00002"); }));
    // The service does not name this collection either, but it has not been created there yet;
    // sweeping it would lose what was made on the drive.
    EXPECT_TRUE(dao->collection().findByID("new_4f2a9"));
    EXPECT_TRUE(dao->collection().findByID("col-00006")->timelineCreated());
    EXPECT_TRUE(waitUntil([&] { return std::filesystem::is_directory(root / "mnt" / "Acme" / "Fresh"); }));
}

TEST_F(MirrorReadTest, CollectionsAnswerWithoutListIsAFailure)
{
    ASSERT_TRUE(run(provider->retrieveCollections()));
    mainQueue->runPending();
    // The drive shows the collection once its own echo has run: only then can a loss be seen.
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::is_directory(root / "mnt" / "Acme" / "Archive"); }));
    const auto before = snapshot();
    // Status 200 with an empty object has no list of collections in it. Taken for an empty list,
    // it would sweep the collections out of the mirror and off the drive.
    server.addFault({{"method", "GET"}, {"path", "/api/collections"}, {"status", 200}, {"body", "{}"},
                     {"content-type", "application/json"}});
    NotificationLog failed(kGetCollectionsFailNotification);
    NotificationLog succeeded(kGetCollectionsSuccessNotification);

    // Holds for a failed read as well, since run() waits for the end of the operation; the two
    // logs tell the outcome.
    ASSERT_TRUE(run(provider->retrieveCollections()));
    mainQueue->runPending();

    EXPECT_EQ(failed.posted.size(), 1u);
    EXPECT_TRUE(succeeded.posted.empty());
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(std::filesystem::is_directory(root / "mnt" / "Acme" / "Archive"));
}

TEST_F(MirrorReadTest, ContainerByIdentifierFromMirrorOrServer)
{
    // Unknown here: read as a collection (refused), then as a folder with its collection and
    // ancestors, placed in the tree.
    std::shared_ptr<DBIFolder> found;
    // Nothing has been read before, so the full path checked below shows that the ancestors were
    // fetched too, not just the folder.
    auto read = std::dynamic_pointer_cast<DPIFolder>(provider->retrieveIFolder("fld-00003"));
    ASSERT_TRUE(read);
    read->setIFolderCompletion([&](const std::shared_ptr<DBIFolder>& container) { found = container; });
    ASSERT_TRUE(run(read));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path(), "/Projects/Plans/2024/Q1");
    EXPECT_EQ(journalFor("collection/fld-00003").size(), 1u);
    EXPECT_EQ(journalFor("folder/fld-00003").size(), 1u);

    // Known: no request at all.
    const auto requests = server.journal().size();
    found.reset();
    // fld-00002 was never asked for by itself: it entered the mirror as the parent of fld-00003.
    // The journal must keep its length, which rules out requests of other kinds as well.
    read = std::dynamic_pointer_cast<DPIFolder>(provider->retrieveIFolder("fld-00002"));
    read->setIFolderCompletion([&](const std::shared_ptr<DBIFolder>& container) { found = container; });
    ASSERT_TRUE(run(read));
    EXPECT_TRUE(found);
    EXPECT_EQ(server.journal().size(), requests);
}

TEST_F(MirrorReadTest, FolderGoneFromTheServerIsDeletedLocally)
{
    ASSERT_TRUE(run(provider->retrieveCollections()));
    // Exists only in the mirror; the service has no folder with this identifier. The refusal must
    // reach the error completion and also remove the record.
    auto gone = dao->folder().insertNew();
    gone->setEntityID("fld-09999");
    gone->setFilename("Gone");
    gone->setParent(dao->collection().findByID("col-00001"));
    dao->save();

    std::optional<Error> failure;
    auto read = std::dynamic_pointer_cast<DPFolder>(provider->retrieveFolder("fld-09999"));
    read->setErrorCompletion([&](const Error& error) { failure = error; });
    ASSERT_TRUE(run(read));

    EXPECT_TRUE(failure);
    EXPECT_FALSE(dao->folder().findByID("fld-09999"));
}

// A folder shared with the user is listed at the top and moved under its real parent when that
// is known, every time; with a parent it is no root any more, and its top-level path is dropped.
TEST_F(MirrorReadTest, TopMostSharedFolders)
{
    // Reads the collection and its folders first, so that the real parent, fld-00001, is known
    // when the shared folder arrives.
    ASSERT_TRUE(run(provider->retrieveCollections()));
    ASSERT_TRUE(run(provider->retrieveFoldersForCollection("col-00001", false)));
    NotificationLog roots(kGetRootIFoldersSuccessNotification);

    ASSERT_TRUE(run(provider->retrieveRootIFolders()));
    mainQueue->runPending();

    ASSERT_EQ(roots.posted.size(), 1u);
    auto shared = dao->folder().findByID("fld-00002");
    ASSERT_TRUE(shared);
    EXPECT_FALSE(shared->root());
    EXPECT_TRUE(shared->shared());
    EXPECT_EQ(shared->parent()->entityID(), "fld-00001");
    // "/Acme/2024" is the path the folder had while it was listed at the top of the tenant; below
    // its parent it is found under another path.
    EXPECT_TRUE(recorder->contains("vfs.resetIndexForPrefix /Acme/2024"));
    EXPECT_TRUE(recorder->contains("workspace.refreshTenantPath t1"));
    // A result of 0 means that the query starts with "fields=", not merely that it contains it.
    EXPECT_EQ(journalFor("collections").back().value("query", "").find("fields="), 0u);

    // After the event the root read runs again. The folder's record has its place below Plans and
    // must outlast this second read.
    server.control("POST", "event", {{"tenant", kTenant}, {"type", "folder-unshared"}, {"folder", "fld-00002"}});
    ASSERT_TRUE(run(provider->retrieveRootIFolders()));
    EXPECT_TRUE(dao->folder().findByID("fld-00002"));
}

}  // namespace
