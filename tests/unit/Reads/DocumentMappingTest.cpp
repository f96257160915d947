#include "CoreLib/Base/PathUtil.h"
#include "CoreLib/DataProvider/Document/DPDocument.h"
#include "CoreLib/DataProvider/Document/OwnVersions.h"
#include "CoreLib/Filter/FilterParams.h"
#include "CoreLib/Persistence/DBLock.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "unit/Records/RecordsFixture.h"

#include <fstream>
#include <set>

using namespace quorvia;
using namespace quorvia::test;

namespace {

// Collections c1 (folders f1 and f2 with f3 below f1) and c2 (folder f4); documents are mapped
// on the tenant store's private context, as the reads do, and checked on the main context.
class DocumentMappingTest : public RecordsFixture {
public:
    void SetUp() override
    {
        RecordsFixture::SetUp();
        auto c1 = collection("c1", "C1");
        auto c2 = collection("c2", "C2");
        auto f1 = folder("f1", "F1", c1);
        folder("f2", "F2", c1);
        folder("f3", "F3", f1);
        folder("f4", "F4", c2);
        dao->save();
    }

    std::shared_ptr<DBIFolder> container(const std::string& id) { return dao->iFolder().findByID(id); }

    // Maps on the private context and saves, then lets the main context take the save.
    DPDocument::FileRenames map(const nlohmann::json& data, const FilterParams* filter, bool viaFuse = false,
                                bool withRenames = false, std::optional<OwnVersions::Mark> asked = std::nullopt)
    {
        DPDocument::FileRenames renames;
        DPDocument::MainThreadEffects effects;
        dao->p_moc()->performAndWait([&] {
            DPDocument::mapDocument(data, *dao, viaFuse, withRenames ? &renames : nullptr, filter, effects, asked);
            dao->p_document().saveToPersistentStore();
        });
        effects.apply(dao->tenantID());
        mainQueue->runPending();
        return renames;
    }

    std::set<std::string> placements(const std::string& documentID)
    {
        std::set<std::string> out;
        auto document = dao->document().findByID(documentID);
        if (!document)
            return out;
        for (const auto& file : document->files())
            out.insert(file->parent()->entityID());
        return out;
    }

    static FilterParams collectionFilter(const std::string& id, bool deep)
    {
        FilterParams filter;
        filter.filterCollections.collectionIDs = {id};
        filter.filterCollections.deep = deep;
        return filter;
    }
    static FilterParams folderFilter(const std::string& id, bool deep)
    {
        FilterParams filter;
        filter.filterFolder.folderID = id;
        filter.filterFolder.deep = deep;
        return filter;
    }
};

TEST_F(DocumentMappingTest, PlacementRules)
{
    struct Case {
        const char* name;
        std::optional<FilterParams> filter;
        nlohmann::json folders;      // "folders" of the JSON (null: absent)
        nlohmann::json visible;      // "collections"."visible" (null: absent)
        std::vector<std::string> before;  // containers already holding a file of the document
        std::set<std::string> after;
    };
    const nlohmann::json none;
    const std::vector<Case> cases = {
        // Deep rule: every folder of the document under the filter's container.
        {"deep collection: its folder", collectionFilter("c1", true), {"fx", "f1"}, none, {}, {"f1"}},
        {"deep collection: two folders of it", collectionFilter("c1", true), {"f1", "f4", "f2"}, none, {}, {"f1", "f2"}},
        {"deep folder: itself and a folder below it", folderFilter("f1", true), {"f3", "f2", "f1"}, none, {}, {"f1", "f3"}},
        {"deep collection: no folder of it", collectionFilter("c1", true), {"f4"}, none, {}, {"c1"}},
        {"deep collection: no folders", collectionFilter("c1", true), none, none, {}, {"c1"}},
        {"deep folder: a folder below it", folderFilter("f1", true), {"f4", "f3"}, none, {}, {"f3"}},
        {"deep folder: nothing below it", folderFilter("f1", true), {"f4"}, none, {}, {}},
        // A file in a place of the collection the answer does not name was moved there (its move
        // may still be on its way): no listing or read puts it back where it was.
        {"deep collection: moved from its top into a folder", collectionFilter("c1", true), none, none, {"f1"}, {"f1"}},
        {"deep collection: moved from a folder to its top", collectionFilter("c1", true), {"f1"}, none, {"c1"}, {"c1"}},
        {"deep collection: moved from a folder to another", collectionFilter("c1", true), {"f1"}, none, {"f2"}, {"f2"}},
        {"deep collection: also filed in another folder", collectionFilter("c1", true), {"f1", "f2"}, none, {"f1"}, {"f1", "f2"}},
        {"deep folder: also filed outside it", folderFilter("f1", true), {"f2", "f3"}, none, {"f2"}, {"f2", "f3"}},
        {"full: moved from a folder to the collection's top", std::nullopt, {"f1"}, {"c1"}, {"c1"}, {"c1"}},
        // Filter-parent rule: the listed container only.
        {"listing of a folder", folderFilter("f2", false), {"f2"}, none, {}, {"f2"}},
        {"listing of a collection", collectionFilter("c1", false), none, {"c1"}, {}, {"c1"}},
        {"listing: moved here from another folder of the collection", folderFilter("f2", false), {"f2"}, none, {"f1"}, {"f1"}},
        {"listing: moved here from the collection's top", folderFilter("f2", false), {"f2"}, none, {"c1"}, {"c1"}},
        {"listing: also filed in another folder of the collection", folderFilter("f2", false), {"f1", "f2"}, none, {"f1"}, {"f1", "f2"}},
        {"listing of an unknown folder", folderFilter("fx", false), {"fx"}, none, {}, {}},
        // Full rule: every folder, collection tops only when every folder is known.
        {"full: two folders of one collection", std::nullopt, {"f1", "f2"}, {"c1"}, {}, {"f1", "f2"}},
        {"full: a folder unknown here", std::nullopt, {"f1", "fx"}, {"c1", "c2"}, {}, {"f1"}},
        {"full: tops only", std::nullopt, nlohmann::json::array(), {"c1", "c2"}, {}, {"c1", "c2"}},
        {"full: folder in one, top of the other", std::nullopt, {"f4"}, {"c1", "c2"}, {}, {"f4", "c1"}},
        {"full: containers no longer named stay", std::nullopt, {"f1"}, {"c1"}, {"f4"}, {"f1", "f4"}},
        {"full: another folder of a collection with a file", std::nullopt, {"f2"}, {"c1"}, {"f1"}, {"f1"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "doc-" + std::to_string(n++);
        for (const auto& holder : c.before)
            file("file-" + id + holder, "x.txt", container(holder), id);
        dao->save();
        nlohmann::json data = {{"id", id}, {"filename", "x.txt"}, {"version", 1}};
        if (!c.folders.is_null())
            data["folders"] = c.folders;
        if (!c.visible.is_null())
            data["collections"] = {{"visible", c.visible}};
        map(data, c.filter ? &*c.filter : nullptr);
        EXPECT_EQ(placements(id), c.after);
    }
}

TEST_F(DocumentMappingTest, DocumentAttributes)
{
    struct Case {
        const char* name;
        nlohmann::json data;
        std::function<void(const std::shared_ptr<DBDocument>&)> check;
    };
    auto lockNames = [](const std::shared_ptr<DBDocument>& document) {
        std::set<std::string> names;
        for (const auto& lock : document->locks())
            names.insert(lock->entityID());
        return names;
    };
    const std::vector<Case> cases = {
        {"no rendition at all: no preview", {{"representations", {{"jpg", "no"}, {"png", "no"}}}},
         [](auto d) { EXPECT_FALSE(d->hasPreview()); }},
        {"one rendition: preview", {{"representations", {{"jpg", "no"}, {"png", "yes"}}}},
         [](auto d) { EXPECT_TRUE(d->hasPreview()); }},
        {"renditions unknown: preview", nlohmann::json::object(), [](auto d) { EXPECT_TRUE(d->hasPreview()); }},
        {"locks A and B", {{"locks", {"A", "B"}}}, [&](auto d) { EXPECT_EQ(lockNames(d), (std::set<std::string>{"A", "B"})); }},
        {"then A only: both kept", {{"locks", {"A"}}}, [&](auto d) { EXPECT_EQ(lockNames(d), (std::set<std::string>{"A", "B"})); }},
        {"then no locks member: none", nlohmann::json::object(), [&](auto d) { EXPECT_TRUE(lockNames(d).empty()); }},
        {"name with a slash", {{"filename", "a/b.txt"}},
         [](auto d) { EXPECT_EQ(d->files().front()->filename(), PathUtil::stringByAppendingCloudExtension("a:b.txt")); }},
        {"link detached when gone", nlohmann::json::object(), [](auto d) { EXPECT_FALSE(d->linkID()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nlohmann::json data = {{"id", "doc-1"}, {"filename", "x.txt"}, {"version", 2}, {"folders", {"f1"}}};
        data.update(c.data);
        map(data, nullptr);
        c.check(dao->document().findByID("doc-1"));
    }
}

TEST_F(DocumentMappingTest, ConflictKeepsOwnVersion)
{
    map({{"id", "doc-1"}, {"filename", "x.txt"}, {"version", 2}, {"folders", {"f1"}}}, nullptr);
    auto document = dao->document().findByID("doc-1");
    document->setRemoteConflictVersion(3);
    dao->save();

    map({{"id", "doc-1"}, {"filename", "y.txt"}, {"version", 4}, {"folders", {"f1"}}}, nullptr);

    EXPECT_EQ(document->version(), 2);
    EXPECT_EQ(document->remoteConflictVersion(), 4);
    EXPECT_EQ(document->remoteConflictFilename(), "y.txt");
}

// A listing asked before this client's own upload of version 2 was recorded and read after it
// tells of version 1: taken, the record would go back and the older bytes be fetched over the
// newer. Asked after it, a lower version is the service's (a version deleted there).
TEST_F(DocumentMappingTest, AnAnswerAskedBeforeAnOwnVersionWasRecordedKeepsIt)
{
    enum class Asked { BeforeTheRecord, AfterTheRecord, NoOwnVersion, NotTold };
    const struct {
        const char* name;
        Asked asked;
        std::int64_t listed;
        std::int64_t version;  // expected
        std::int64_t size;     // expected
    } cases[] = {
        {"asked before the own version was recorded", Asked::BeforeTheRecord, 1, 2, 20},
        {"asked after it: a version deleted on the service", Asked::AfterTheRecord, 1, 1, 10},
        {"no own version recorded", Asked::NoOwnVersion, 1, 1, 10},
        {"a newer version listed", Asked::BeforeTheRecord, 3, 3, 30},
        {"no time of asking told", Asked::NotTold, 1, 1, 10},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "own-version-" + std::to_string(++index);
        map({{"id", id}, {"filename", id + ".txt"}, {"version", 1}, {"size", 10}, {"folders", {"f1"}}}, nullptr);
        auto document = dao->document().findByID(id);
        ASSERT_TRUE(document);
        std::optional<OwnVersions::Mark> asked = OwnVersions::mark();
        // What the upload's answer records.
        document->setVersion(2);
        document->setSize(20);
        if (c.asked != Asked::NoOwnVersion)
            OwnVersions::recorded(dao->tenantID(), id, 2);
        dao->save();
        if (c.asked == Asked::AfterTheRecord)
            asked = OwnVersions::mark();
        if (c.asked == Asked::NotTold)
            asked.reset();

        map({{"id", id}, {"filename", id + ".txt"}, {"version", c.listed}, {"size", 10 * c.listed}, {"folders", {"f1"}}},
            nullptr, false, false, asked);

        EXPECT_EQ(document->version(), c.version);
        EXPECT_EQ(document->size(), c.size);
    }
}

TEST_F(DocumentMappingTest, NewPlacementInheritsExplicitSync)
{
    auto synced = file("file-1", "x.txt", container("f1"), "doc-1");
    synced->setDesiredSyncStatus(DesiredSyncStatusSynced);
    dao->save();

    map({{"id", "doc-1"}, {"filename", "x.txt"}, {"version", 1}, {"folders", {"f1", "f4"}}}, nullptr);

    auto document = dao->document().findByID("doc-1");
    ASSERT_EQ(document->files().size(), 2u);
    auto added = document->fileOfParent(container("f4"));
    ASSERT_TRUE(added);
    EXPECT_EQ(added->desiredSyncStatus(), DesiredSyncStatusSynced);
    EXPECT_EQ(container("f4")->desiredSyncStatus(), DesiredSyncStatusMixed);
    EXPECT_EQ(container("c2")->desiredSyncStatus(), DesiredSyncStatusMixed);
    EXPECT_EQ(added->filename(), "x.txt");  // synced: no cloud extension
}

TEST_F(DocumentMappingTest, RenamesWhileTheDriveShowsTheFile)
{
    drive->setCloudViewEnabled(true);
    map({{"id", "doc-1"}, {"filename", "old.txt"}, {"version", 1}, {"folders", {"f1"}}}, nullptr);
    auto shown = dao->document().findByID("doc-1")->files().front();
    const std::string oldName = shown->filename();
    EXPECT_EQ(oldName, PathUtil::stringByAppendingCloudExtension("old.txt"));

    auto renames = map({{"id", "doc-1"}, {"filename", "new.txt"}, {"version", 1}, {"folders", {"f1"}}}, nullptr, true, true);
    ASSERT_EQ(renames.size(), 1u);
    EXPECT_EQ(renames.begin()->second.oldFilename, oldName);
    EXPECT_EQ(renames.begin()->second.newFilename, PathUtil::stringByAppendingCloudExtension("new.txt"));
    EXPECT_EQ(shown->filename(), "new.txt");  // until the read applies the rename

    // Without a renames table (a search) the name is taken at once.
    map({{"id", "doc-1"}, {"filename", "newer.txt"}, {"version", 1}, {"folders", {"f1"}}}, nullptr, true, false);
    EXPECT_EQ(shown->filename(), PathUtil::stringByAppendingCloudExtension("newer.txt"));
}

TEST_F(DocumentMappingTest, SecondRenameInOneReadKeepsTheFirstOldName)
{
    drive->setCloudViewEnabled(true);
    map({{"id", "doc-1"}, {"filename", "old.txt"}, {"version", 1}, {"folders", {"f1"}}}, nullptr);
    DPDocument::FileRenames renames;
    DPDocument::MainThreadEffects effects;
    dao->p_moc()->performAndWait([&] {
        DPDocument::mapDocument({{"id", "doc-1"}, {"filename", "b.txt"}, {"folders", {"f1"}}}, *dao, true, &renames, nullptr, effects);
        DPDocument::mapDocument({{"id", "doc-1"}, {"filename", "c.txt"}, {"folders", {"f1"}}}, *dao, true, &renames, nullptr, effects);
    });
    ASSERT_EQ(renames.size(), 1u);
    EXPECT_EQ(renames.begin()->second.oldFilename, PathUtil::stringByAppendingCloudExtension("old.txt"));
    EXPECT_EQ(renames.begin()->second.newFilename, PathUtil::stringByAppendingCloudExtension("c.txt"));
}

// The person renamed the file on this drive and the rename has not reached the service yet: a
// listing still carrying the old name leaves the person's name on the record and the drive (a
// save to that name in between would make a second document). Only that file's waiting rename
// counts; once the queue no longer holds it, the service's name is taken.
TEST_F(DocumentMappingTest, ANameGivenOnTheDriveStaysWhileItsRenameWaits)
{
    auto shown = file("file-1", "new.txt", container("f1"), "doc-1");
    shown->setDesiredSyncStatus(DesiredSyncStatusSynced);
    auto document = shown->document();
    const auto other = file("file-2", "other.txt", container("f1"), "doc-2")->objectID();
    struct Row {
        const char* name;
        ScriptedVFS::NameChanges waiting;
        const char* expected;
    };
    const std::vector<Row> rows = {
        {"its rename waits", {{{dao->tenantID(), shown->objectID()}, true}}, "new.txt"},
        {"another file's rename waits", {{{dao->tenantID(), other}, true}}, "old.txt"},
        {"the same file in another tenant", {{{"other-tenant", shown->objectID()}, true}}, "old.txt"},
        {"nothing waits", {}, "old.txt"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        document->setName("new.txt");
        shown->setFilename("new.txt");
        dao->save();
        drive->setNameOrPlaceChanges(row.waiting);
        map({{"id", "doc-1"}, {"filename", "old.txt"}, {"version", 2}, {"folders", {"f1"}}}, nullptr);
        EXPECT_EQ(document->name(), row.expected);
        EXPECT_EQ(shown->filename(), row.expected);
        EXPECT_EQ(document->version(), 2);  // the rest of the answer is taken
    }
    drive->setNameOrPlaceChanges({});
}

// A rename the person made on the drive waits to be sent (or was cut off by a kill): a read
// keeps the person's name until it has run, or a save to it would make a second document.
TEST_F(DocumentMappingTest, WaitingRenameOnTheDriveKeepsThePersonsName)
{
    struct Case {
        const char* name;
        bool waiting;
        bool viaFuse;
        bool withRenames;
        bool keepsMine;
    };
    const std::vector<Case> cases = {
        {"listing through the drive, rename waiting", true, true, true, true},
        {"search, rename waiting", true, false, false, true},
        {"listing through the drive, nothing waiting", false, true, true, false},
        {"search, nothing waiting", false, false, false, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "doc-" + std::to_string(n);
        const std::string theirs = "old-" + std::to_string(n++) + ".txt";
        map({{"id", id}, {"filename", theirs}, {"version", 1}, {"folders", {"f1"}}}, nullptr);
        auto shown = dao->document().findByID(id)->files().front();
        shown->setFilename("mine.txt");
        dao->save();
        drive->setNameOrPlaceChanges(c.waiting ? ScriptedVFS::NameChanges{{{dao->tenantID(), shown->objectID()}, true}}
                                                : ScriptedVFS::NameChanges{});

        auto renames = map({{"id", id}, {"filename", theirs}, {"version", 2}, {"folders", {"f1"}}}, nullptr,
                           c.viaFuse, c.withRenames);
        EXPECT_EQ(renames.empty(), c.waiting || !c.withRenames);  // nothing to carry out on the drive
        if (c.keepsMine)
            EXPECT_EQ(shown->filename(), "mine.txt");
        else
            EXPECT_TRUE(shown->filename() == theirs || shown->filename() == PathUtil::stringByAppendingCloudExtension(theirs))
                << shown->filename();
        EXPECT_EQ(dao->document().findByID(id)->files().size(), 1u);
    }
    drive->setNameOrPlaceChanges({});
}

// A document the service holds because this client's upload of a new file reached it, the
// answer not recorded yet: a read that brings it in first must not show it beside that file.
TEST_F(DocumentMappingTest, OwnUploadAwaitingItsAnswerIsLeftToIt)
{
    struct Case {
        const char* name;
        const char* local;       // the file made on the drive, without a document
        const char* markedIn;    // where the upload's mark stands: "file", "document" or none
        const char* markNames;   // what a mark in the document's folder names ("" : the file)
        nlohmann::json placement;
        bool mapped;
    };
    const nlohmann::json inFolder = {{"folders", {"f1"}}};
    const nlohmann::json atTop = {{"folders", nlohmann::json::array()}, {"collections", {{"visible", {"c1"}}}}};
    const std::vector<Case> cases = {
        {"sent, in a folder", "x.txt", "file", "", inFolder, false},
        {"sent, at a collection's top", "x.txt", "file", "", atTop, false},
        {"answer being recorded", "x.txt", "document", "", inFolder, false},
        {"not sent: another's document of that name", "x.txt", nullptr, "", inFolder, true},
        {"sent under another name", "y.txt", "file", "", inFolder, true},
        {"mark in the document's folder names another file", "x.txt", "document", "another-file", inFolder, true},
    };
    const auto downloads = *registry->context()->downloadDirectoryURL();
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "doc-" + std::to_string(n);
        const std::string fileID = "local-" + std::to_string(n++);
        const std::string containerID = c.placement["folders"].empty() ? "c1" : "f1";
        auto local = file(fileID, c.local, container(containerID));
        dao->save();
        if (c.markedIn) {
            const auto folder = downloads / (std::string(c.markedIn) == "file" ? fileID : id);
            std::filesystem::create_directories(folder);
            std::ofstream(folder / ".new-document-sent") << (*c.markNames ? c.markNames : fileID);
        }
        nlohmann::json data = {{"id", id}, {"filename", "x.txt"}, {"version", 1}};
        data.update(c.placement);
        map(data, nullptr);
        EXPECT_EQ(dao->document().findByID(id) != nullptr, c.mapped);
        EXPECT_EQ(placements(id).size(), c.mapped ? 1u : 0u);
        EXPECT_FALSE(local->document());
        dao->file().deleteObject(local, true);
    }

    // Once the upload named the document, a read maps it onto that file: no second one.
    auto local = file("local-taken", "x.txt", container("f1"), "doc-taken");
    dao->save();
    map({{"id", "doc-taken"}, {"filename", "x.txt"}, {"version", 1}, {"folders", {"f1"}}}, nullptr);
    EXPECT_EQ(dao->document().findByID("doc-taken")->files().size(), 1u);
}

TEST_F(DocumentMappingTest, UnusableIdentifiersAreSkipped)
{
    for (const char* id : {"", ".", "..", "a/b"}) {
        SCOPED_TRACE(id);
        DPDocument::MainThreadEffects effects;
        std::shared_ptr<DBDocument> mapped;
        dao->p_moc()->performAndWait([&] {
            mapped = DPDocument::mapDocument({{"id", id}, {"filename", "x.txt"}, {"folders", {"f1"}}}, *dao, false, nullptr,
                                             nullptr, effects);
        });
        EXPECT_FALSE(mapped);
    }
}

TEST(DocumentReadIdentity, EqualIgnoringCaseWithTheSameForceFlag)
{
    DPDocument lower("abc-def"), upper("ABC-Def"), other("abc-deg"), forced("abc-def");
    forced.setForceRefreshingDownloadedVersion(true);
    EXPECT_TRUE(lower.isEqual(upper));
    EXPECT_EQ(lower.hash(), upper.hash());
    EXPECT_FALSE(lower.isEqual(other));
    EXPECT_FALSE(lower.isEqual(forced));
}

}  // namespace
