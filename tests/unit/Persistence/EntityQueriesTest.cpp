/*
 * Runs a table of store queries and compares the identifiers they return, in order, with the
 * expected ones. Each QueryCase holds records, a query and a result; load() turns the records into
 * managed objects, and EntityQueries runs the case twice on a new fixture, once with the records
 * saved and once with them pending. Both passes must give the same answer. Rules for pending
 * deletions are shared state in NodeDao, so TearDown clears them after each pass. A separate test
 * covers the bulk updates of sync status.
 */
#include "CoreLib/Base/Services/StatusEffectsService.h"
#include "CoreLib/Persistence/DBCollection.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DBFolder.h"
#include "CoreLib/Persistence/DBTenant.h"
#include "PersistenceFixture.h"

using namespace quorvia;
using namespace quorvia::test;

namespace {

// One record of a fixture: its kind, identifier, attribute values, and the identifiers of
// its parent container and of its document.
struct Rec {
    char kind;  // 'C' collection, 'F' folder, 'f' file, 'D' document, 'T' tenant (general store)
    std::string id;
    std::map<std::string, AttributeValue> values = {};
    std::string parent = {};
    std::string document = {};
};

using Ids = std::vector<std::string>;

AttributeValue yes() { return V(true); }
// The cases need these times only for their order: 10 comes before 20, whatever day that is.
AttributeValue at(double seconds) { return AttributeValue{Date{seconds}}; }

// Keeps the order and any duplicates of the query's answer, so comparing the result with a literal
// list checks the sorting as well as the selection.
template <class Records>
Ids ids(const Records& records)
{
    Ids out;
    for (const auto& r : records)
        out.push_back(r->entityID());
    return out;
}

// Lets a yes-or-no query fit the same table as the others: true becomes one entry, false an empty
// list.
Ids flag(bool b) { return b ? Ids{"yes"} : Ids{}; }

// Adds the general store, which holds the tenants, to the tenant's own store. The members are
// public because the queries in the table are plain lambdas that get the fixture as an argument.
class QueryFixture : public TenantStoreFixture {
public:
    void SetUp() override
    {
        TenantStoreFixture::SetUp();
        general = ManagedObjectStore::openGeneral(folder.path(), true);
        generalDao = std::make_unique<DAOGeneral>(general);
    }
    // The rules are static in NodeDao and would outlive the fixture, so a case that sets them
    // would hide nodes from the cases after it.
    void TearDown() override { NodeDao::setPendingDeletes({}); }

    // Creates the records in the order given. A parent or document has to come before the record
    // that names it, because made.at() throws for an identifier not yet seen.
    void load(const std::vector<Rec>& records, bool save)
    {
        std::map<std::string, std::shared_ptr<ManagedObject>> made;
        for (const auto& r : records) {
            std::shared_ptr<ManagedObject> o;
            switch (r.kind) {
            case 'C': o = dao->collection().insertNew(); break;
            case 'F': o = dao->folder().insertNew(); break;
            case 'f': o = dao->file().insertNew(); break;
            case 'D': o = dao->document().insertNew(); break;
            // Tenants are made through the general store's DAO, unlike the other kinds. Any letter
            // not listed above ends up here too.
            default: o = generalDao->tenant().insertNew(); break;
            }
            o->setValue("entityID", V(r.id));
            for (const auto& [key, value] : r.values) {
                // The token goes through the tenant's own setter and not through the generic
                // attribute call. The cast is unchecked, so "token" may appear only in records of
                // kind 'T'.
                if (key == "token")
                    std::static_pointer_cast<DBTenant>(o)->setTokenAccess(valueToString(value));
                else
                    o->setValue(key, value);
            }
            if (!r.parent.empty())
                o->setRelatedObject("parent", made.at(r.parent));
            if (!r.document.empty())
                o->setRelatedObject("document", made.at(r.document));
            // With a repeated identifier both objects exist, but later records that name it are
            // linked to the newer one.
            made[r.id] = o;
        }
        // Stopping here leaves the objects as pending changes in their contexts, which is the
        // state the second pass of each case is about.
        if (!save)
            return;
        // Two stores mean two saves. A failed assertion leaves only this method, so the caller
        // goes on while the test is already marked as failed.
        ASSERT_TRUE(dao->save());
        ASSERT_TRUE(generalDao->save());
    }

    std::shared_ptr<ManagedObjectStore> general;
    std::unique_ptr<DAOGeneral> generalDao;
};

// The expected list is compared element by element, so its order is part of the case.
struct QueryCase {
    std::string name;
    std::vector<Rec> records;
    std::function<Ids(QueryFixture&)> run;
    Ids expected;
};

// Two trees with the same names at the same depth, for the path look-ups.
std::vector<Rec> twoTrees(std::map<std::string, AttributeValue> firstFolder = {})
{
    // Each parent stands before its children, as load() requires. The order also matters to a case
    // below that reaches x1 as records[2]. The attributes passed in go to f1 alone, which lets a
    // case mark the first tree's folder without touching the second tree.
    return {
        {'C', "c1", {{"filename", V("Coll")}, {"root", yes()}}},
        {'F', "f1", [&] { firstFolder["filename"] = V("Docs"); return firstFolder; }(), "c1"},
        {'f', "x1", {{"filename", V("a.txt")}}, "f1"},
        {'C', "c2", {{"filename", V("Other")}, {"root", yes()}}},
        {'F', "f2", {{"filename", V("Docs")}}, "c2"},
        {'f', "x2", {{"filename", V("a.txt")}}, "f2"},
    };
}

// Looks for files only and passes no index, so each call searches the store afresh. A folder at
// the same path would not be returned.
std::shared_ptr<DBNode> byPath(QueryFixture& t, const std::string& path)
{
    return NodeDao::findByPath(path, nullptr, t.dao->file());
}

const std::vector<QueryCase>& cases()
{
    // Built on the first call and kept for the whole run. Being local to the function, it is ready
    // whenever the suite is registered, whatever the order in which other static objects are set
    // up. Attributes a record leaves out stay unset, and the queries have to read them as false or
    // zero.
    static const std::vector<QueryCase> all = {
        // Tenants: validity flags, absent ones reading as not set; default sort by name.
        {"TenantFindValid",
         {{'T', "unset", {{"name", V("a")}}},
          {'T', "ok", {{"name", V("c")}, {"valid", yes()}}},
          {'T', "ok-first", {{"name", V("b")}, {"valid", yes()}, {"expired", V(false)}}},
          {'T', "expired", {{"name", V("d")}, {"valid", yes()}, {"expired", yes()}}},
          {'T', "cancelled", {{"name", V("e")}, {"valid", yes()}, {"cancelled", yes()}}}},
         [](QueryFixture& t) { return ids(t.generalDao->tenant().findValid()); },
         {"ok-first", "ok"}},
        {"TenantWithoutToken",
         {{'T', "none", {{"name", V("a")}, {"valid", yes()}}},
          {'T', "empty", {{"name", V("b")}, {"valid", yes()}, {"token", V("")}}},
          {'T', "has", {{"name", V("c")}, {"valid", yes()}, {"token", V("tok")}}},
          {'T', "invalid", {{"name", V("d")}, {"token", V("")}}}},
         [](QueryFixture& t) { return ids(t.generalDao->tenant().withoutToken()); },
         {"none", "empty"}},
        {"TenantFindByUserIDFilenameAndToken",
         {{'T', "t1", {{"name", V("b")}, {"userID", V("u1")}, {"filename", V("Tenant")}, {"token", V("tok-1")}}},
          {'T', "t2", {{"name", V("a")}, {"userID", V("u1")}, {"filename", V("tenant")}, {"token", V("tok-2")}}}},
         [](QueryFixture& t) {
             // Both tenants belong to u1, and t2 is expected because its name "a" sorts before
             // "b". File names are compared with their case, so "Tenant" finds t1 and "TENANT"
             // finds nothing. A token has to match as a whole: "tok" is only the beginning of
             // "tok-1" and gives nil.
             auto& d = t.generalDao->tenant();
             auto id = [](const std::shared_ptr<DBTenant>& x) { return x ? x->entityID() : std::string("nil"); };
             return Ids{id(d.findByUserID("u1")), id(d.findByFilename("Tenant")), id(d.findByFilename("TENANT")),
                        id(d.findByAccessToken("tok-1")), id(d.findByAccessToken("tok")), id(d.findByAccessToken(""))};
         },
         {"t2", "t1", "nil", "t1", "nil", "nil"}},

        // Nodes chosen for offline use: any kind, not marked for deletion.
        {"NodeFindSynced",
         {{'C', "c", {{"desiredSyncStatus", V(1)}}},
          {'F', "mixed", {{"desiredSyncStatus", V(-1)}}},
          {'f', "file", {{"desiredSyncStatus", V(1)}}},
          {'f', "deleted", {{"desiredSyncStatus", V(1)}, {"markedForDeletion", yes()}}}},
         [](QueryFixture& t) { return ids(t.dao->node().findSynced()); },
         {"c", "file"}},
        {"NodeFindDesiredForSync",
         {{'F', "b", {{"desiredSyncStatus", V(1)}}}, {'F', "a", {{"desiredSyncStatus", V(1)}}}, {'F', "z"}},
         [](QueryFixture& t) { return ids(t.dao->node().findDesiredForSync()); },
         {"a", "b"}},

        // Root containers and their visible subsets.
        {"IFolderFindRoot",
         {{'C', "c", {{"root", yes()}}},
          {'F', "deleted", {{"root", yes()}, {"markedForDeletion", yes()}}},
          {'F', "child"},
          {'C', "optin", {{"root", yes()}, {"needsOptIn", yes()}}}},
         [](QueryFixture& t) { return ids(t.dao->iFolder().findRoot()); },
         {"c", "deleted", "optin"}},
        {"IFolderFindRootVisible",
         {{'C', "c", {{"root", yes()}}},
          {'F', "deleted", {{"root", yes()}, {"markedForDeletion", yes()}}},
          {'C', "optin", {{"root", yes()}, {"needsOptIn", yes()}}},
          {'F', "folder", {{"root", yes()}}}},
         [](QueryFixture& t) { return ids(t.dao->iFolder().findRootVisible()); },
         {"c", "folder"}},
        {"IFolderFindRootVisibleSortedByFilename",
         {{'C', "1", {{"root", yes()}, {"filename", V("beta")}}},
          {'C', "2", {{"root", yes()}, {"filename", V("Alpha")}, {"needsOptIn", yes()}}},
          {'F', "3", {{"root", yes()}, {"filename", V("Gamma")}}},
          {'F', "4", {{"root", yes()}, {"filename", V("aardvark")}, {"markedForDeletion", yes()}}}},
         [](QueryFixture& t) { return ids(t.dao->iFolder().findRootVisibleSortedByFilename()); },
         {"2", "1", "3"}},
        {"IFolderFindRootSyncedOrMixed",
         {{'C', "synced", {{"root", yes()}, {"desiredSyncStatus", V(1)}}},
          {'F', "mixed", {{"root", yes()}, {"desiredSyncStatus", V(-1)}}},
          {'F', "unsynced", {{"root", yes()}}},
          {'C', "optin", {{"root", yes()}, {"desiredSyncStatus", V(1)}, {"needsOptIn", yes()}}},
          {'F', "child", {{"desiredSyncStatus", V(1)}}}},
         [](QueryFixture& t) { return ids(t.dao->iFolder().findRootSyncedOrMixed()); },
         {"mixed", "synced"}},
        {"IFolderFindSyncedOrMixed",
         {{'F', "child", {{"desiredSyncStatus", V(1)}}},
          {'F', "mixed", {{"desiredSyncStatus", V(-1)}}},
          {'F', "deleted", {{"desiredSyncStatus", V(1)}, {"markedForDeletion", yes()}}},
          {'f', "file", {{"desiredSyncStatus", V(1)}}}},
         [](QueryFixture& t) { return ids(t.dao->iFolder().findSyncedOrMixed()); },
         {"child", "mixed"}},
        // The prefix is matched exactly: "_" is no wildcard and case is not folded.
        {"IFolderContainersWithNewEntityID",
         {{'F', "new_b", {{"dateCreated", at(20)}}},
          {'C', "new_a", {{"dateCreated", at(10)}}},
          {'F', "newXc", {{"dateCreated", at(1)}}},
          {'F', "NEW_d", {{"dateCreated", at(2)}}},
          {'F', "new%e", {{"dateCreated", at(3)}}},
          {'F', "new_deleted", {{"dateCreated", at(4)}, {"markedForDeletion", yes()}}},
          {'F', "server-id", {{"dateCreated", at(5)}}}},
         [](QueryFixture& t) { return ids(t.dao->iFolder().containersWithNewEntityID()); },
         {"new_a", "new_b"}},
        {"CollectionFindByFilename",
         {{'C', "deleted", {{"filename", V("Docs")}, {"markedForDeletion", yes()}}},
          {'C', "live", {{"filename", V("Docs")}}},
          {'F', "folder", {{"filename", V("Docs")}}}},
         [](QueryFixture& t) {
             // Three records are called "Docs", but one is marked for deletion and one is a
             // folder, so only "live" qualifies. The second look-up differs in case alone and must
             // find nothing.
             auto c = t.dao->collection().findByFilename("Docs");
             auto none = t.dao->collection().findByFilename("docs");
             return Ids{c ? c->entityID() : "nil", none ? none->entityID() : "nil"};
         },
         {"live", "nil"}},
        {"FolderFindNoLongerRootFolders",
         {{'C', "c"}, {'F', "moved", {{"root", yes()}}, "c"}, {'F', "top", {{"root", yes()}}}, {'F', "child", {}, "c"}},
         [](QueryFixture& t) { return ids(t.dao->folder().findNoLongerRootFolders()); },
         {"moved"}},
        {"FolderFindRootVisible",
         {{'F', "top", {{"root", yes()}}}, {'F', "gone", {{"root", yes()}, {"markedForDeletion", yes()}}}, {'C', "coll", {{"root", yes()}}}},
         [](QueryFixture& t) { return ids(t.dao->folder().findRootVisible()); },
         {"top"}},

        // Containers without content become synced: a folder holding only apple-double files
        // counts as empty; the container itself only when nothing below holds a file.
        {"IFolderSetSyncedStatusForEmptyContainers",
         {{'C', "c"},
          {'F', "empty", {}, "c"},
          {'F', "double", {}, "c"},
          {'f', "d1", {{"appleDouble", yes()}}, "double"},
          {'F', "full", {}, "c"},
          {'f', "x", {}, "full"},
          {'F', "deep", {}, "full"},
          {'F', "outer", {}, "c"},
          {'F', "inner", {}, "outer"},
          {'C', "bare"},
          {'F', "hollow", {}, "bare"},
          {'F', "hollower", {}, "hollow"}},
         [](QueryFixture& t) {
             NoStatusEffects none;
             // Only the two collections are called; the folders below them change through these
             // calls. "c" and "full" stay as they are because of the file x, while "deep" inside
             // "full" is empty and becomes synced. "bare" holds nothing but nested empty folders,
             // so it becomes synced itself.
             t.dao->collection().findByID("c")->setSyncedStatusForEmptyContainers(none);
             t.dao->collection().findByID("bare")->setSyncedStatusForEmptyContainers(none);
             Ids synced;
             for (const auto& container : t.dao->iFolder().findAll())
                 if (container->currentSyncStatus() == CurrentSyncStatusSynced)
                     synced.push_back(container->entityID());
             // The order in which findAll() returns the containers is not what this case checks,
             // so the names are sorted before they are compared.
             std::sort(synced.begin(), synced.end());
             return synced;
         },
         {"bare", "deep", "double", "empty", "hollow", "hollower", "inner", "outer"}},
        // Files made on the drive and not uploaded yet.
        {"FileRegularWithoutDocument",
         {{'D', "d"},
          {'f', "uploaded", {{"filename", V("a.pdf")}}, "", "d"},
          {'f', "pending", {{"filename", V("b.pdf")}}},
          {'f', "double", {{"filename", V("._b.pdf")}, {"appleDouble", yes()}}},
          {'f', "wordtemp", {{"filename", V("~$b.docx")}}},
          {'f', "dsstore", {{"filename", V(".DS_Store")}}},
          {'f', "tmp", {{"filename", V("x.tmp")}}},
          {'f', "upper", {{"filename", V("x.TMP")}}}},
         [](QueryFixture& t) { return ids(t.dao->file().regularWithoutDocument()); },
         {"pending", "upper"}},
        {"FileSyncingOrUnsyncedExistOnlyAppleDouble",
         {{'f', "double", {{"appleDouble", yes()}}}, {'f', "synced", {{"currentSyncStatus", V(1)}}}},
         [](QueryFixture& t) { return flag(t.dao->file().syncingOrUnsyncedExist()); },
         {}},
        {"FileSyncingOrUnsyncedExistIgnoresDeleted",
         {{'f', "a", {{"currentSyncStatus", V(2)}, {"markedForDeletion", yes()}}},
          {'f', "b", {{"currentSyncStatus", V(0)}, {"markedForDeletion", yes()}}}},
         [](QueryFixture& t) { return flag(t.dao->file().syncingOrUnsyncedExist()); },
         {}},
        {"FileSyncingOrUnsyncedExistSyncing",
         {{'f', "a", {{"currentSyncStatus", V(2)}, {"appleDouble", yes()}}}},
         [](QueryFixture& t) { return flag(t.dao->file().syncingOrUnsyncedExist()); },
         {"yes"}},
        {"FileSyncingOrUnsyncedExistUnsynced",
         {{'f', "a", {{"currentSyncStatus", V(1)}}}, {'f', "b", {{"currentSyncStatus", V(0)}}}},
         [](QueryFixture& t) { return flag(t.dao->file().syncingOrUnsyncedExist()); },
         {"yes"}},
        {"FileRemoveFuseHiddenAndWordTempFiles",
         {{'f', "hidden", {{"filename", V(".fuse_hidden0001")}}},
          {'f', "word", {{"filename", V("~$report.docx")}}},
          {'f', "almost", {{"filename", V("x.fuse_hidden")}}},
          {'f', "tilde", {{"filename", V("~report.docx")}}}},
         [](QueryFixture& t) {
             // Both removals go by the beginning of the name. "x.fuse_hidden" has the text further
             // on and "~report.docx" lacks the dollar sign, so these two files must survive.
             t.dao->file().removeFuseHiddenFiles();
             t.dao->file().removeWordTempFiles();
             // The removals must leave nothing pending in the context, even in the pass where the
             // records themselves had not been saved.
             EXPECT_FALSE(t.moc()->hasChanges());
             return ids(t.dao->file().findAll());
         },
         {"almost", "tilde"}},
        {"DocumentFindConflicted",
         {{'D', "plain", {{"version", V(3)}}}, {'D', "conflict", {{"version", V(3)}, {"remoteConflictVersion", V(4)}}}},
         [](QueryFixture& t) { return ids(t.dao->document().findConflicted()); },
         {"conflict"}},

        // Generic look-ups.
        {"GenericFindByIDTakesTheLastOfDuplicates",
         {{'F', "dup", {{"name", V("first")}}}, {'F', "dup", {{"name", V("second")}}}, {'F', "other"}},
         [](QueryFixture& t) {
             // The folder inserted last wins, hence "second". The first result is used without a
             // null check, so a failed look-up would crash here and not give "nil". An optional
             // without a value finds nothing.
             return Ids{t.dao->folder().findByID("dup")->name(), t.dao->folder().findByID(std::optional<std::string>()) ? "found" : "nil"};
         },
         {"second", "nil"}},
        {"GenericFindAllByIDs",
         {{'F', "c"}, {'F', "a"}, {'F', "b"}},
         [](QueryFixture& t) {
             // The unknown "zz" is dropped without an error, and the answer comes back as a, c
             // although c was asked for first. A missing list and an empty one both select
             // nothing; neither may be taken to mean all folders.
             auto& d = t.dao->folder();
             Ids out = ids(d.findAllByIDs(std::vector<AttributeValue>{V("c"), V("a"), V("zz")}));
             out.push_back(std::to_string(d.findAllByIDs(std::nullopt).size()));
             out.push_back(std::to_string(d.findAllByIDs(std::vector<AttributeValue>{}).size()));
             return out;
         },
         {"a", "c", "0", "0"}},
        {"GenericFindOrphansWithMarker",
         {{'F', "same", {{"preserveMarker", V("m2")}}}, {'F', "older", {{"preserveMarker", V("m1")}}}, {'C', "never"}},
         [](QueryFixture& t) { return ids(t.dao->iFolder().findOrphans("m2")); },
         {"never", "older"}},

        // Paths on the drive: "/" tenant folder, then names down to the node.
        {"NodeFindByPathTellsSameNamesApartByPath",
         twoTrees(),
         [](QueryFixture& t) {
             NodeDao::PathIndex index;
             // The whole chain of names decides, not the last one: both trees have Docs/a.txt, and
             // only the one below "Other" is x2. The hit is also entered in the index under its
             // full path, which the result checks.
             auto hit = NodeDao::findByPath("/Tenant/Other/Docs/a.txt", &index, t.dao->file());
             // The DAO passed in decides which kinds can be found, so a folder is looked up
             // through iFolder().
             auto folder = NodeDao::findByPath("/Tenant/Coll/Docs", nullptr, t.dao->iFolder());
             // The file exists below Docs, not directly below Coll, so leaving out a level must
             // not find it.
             auto missing = byPath(t, "/Tenant/Coll/a.txt");
             return Ids{hit->entityID(), index.at("/Tenant/Other/Docs/a.txt")->entityID(), folder->entityID(), missing ? "found" : "nil"};
         },
         {"x2", "x2", "f1", "nil"}},
        {"NodeFindByPathSkipsNodesBelowAContainerMarkedForDeletion",
         twoTrees({{"markedForDeletion", yes()}}),
         [](QueryFixture& t) {
             // Only the folder f1 is marked, not the file. That is enough to hide x1 from the
             // ordinary look-up, while the other one still reaches it through the marked folder.
             auto node = byPath(t, "/Tenant/Coll/Docs/a.txt");
             auto even = NodeDao::evenDeletedFindByPath("/Tenant/Coll/Docs/a.txt", t.dao->file());
             return Ids{node ? "found" : "nil", even ? even->entityID() : "nil"};
         },
         {"nil", "x1"}},
        {"NodeAnyRecordAtPathSeesAFileMarkedForDeletion",
         [] {
             // This lambda is called on the spot while the table is built. Index 2 is x1, the file
             // in the first tree, so here the file itself is marked and its folder is not.
             auto records = twoTrees();
             records[2].values["markedForDeletion"] = yes();
             return records;
         }(),
         [](QueryFixture& t) {
             auto node = byPath(t, "/Tenant/Coll/Docs/a.txt");
             auto even = NodeDao::evenDeletedFindByPath("/Tenant/Coll/Docs/a.txt", t.dao->file());
             // For a file that is itself marked, the two look-ups above both give nil, and only
             // this one still reports the record. The path ending in b.txt shows that it does not
             // claim a record where there is none.
             auto any = NodeDao::anyRecordAtPath(DrivePath("/Tenant/Coll/Docs/a.txt"), t.dao->file());
             auto free = NodeDao::anyRecordAtPath(DrivePath("/Tenant/Coll/Docs/b.txt"), t.dao->file());
             return Ids{node ? "found" : "nil", even ? "found" : "nil", any ? any->entityID() : "nil", free ? "found" : "nil"};
         },
         {"nil", "nil", "x1", "nil"}},
        {"NodeFindByPathSkipsPendingDeletions",
         twoTrees(),
         [](QueryFixture& t) {
             // The first rule judges by identifier, the second by the node itself. Either may be
             // null, and either one alone is enough to hide a file from findByPath.
             NodeDao::setPendingDeletes({[](const std::string& id) { return id == "x1"; }, nullptr});
             auto request = byPath(t, "/Tenant/Coll/Docs/a.txt");
             // This look-up does not heed pending deletions, so x1 is still found while the rule
             // is in force.
             auto even = NodeDao::evenDeletedFindByPath("/Tenant/Coll/Docs/a.txt", t.dao->file());
             // Setting new rules replaces the old ones as a whole. That is why x1 can be found
             // again below, while x2 is now hidden.
             NodeDao::setPendingDeletes({nullptr, [](const DBNode& n) { return n.entityID() == "x2"; }});
             auto command = byPath(t, "/Tenant/Other/Docs/a.txt");
             auto other = byPath(t, "/Tenant/Coll/Docs/a.txt");
             return Ids{request ? "found" : "nil", even->entityID(), command ? "found" : "nil", other->entityID()};
         },
         {"nil", "x1", "nil", "x1"}},
        {"NodeFindByPathBelowAContainerTheIndexHolds",
         twoTrees(),
         [](QueryFixture& t) {
             NodeDao::PathIndex index;
             // Puts the folder into the index first, so that the look-ups below it can start from
             // an entry the index already has.
             auto folder = NodeDao::findByPath("/Tenant/Coll/Docs", &index, t.dao->iFolder());
             auto below = NodeDao::findByPath("/Tenant/Coll/Docs/a.txt", &index, t.dao->file());
             auto absent = NodeDao::findByPath("/Tenant/Coll/Docs/b.txt", &index, t.dao->file());
             // Removes the file's own entry but leaves the folder's, so the next look-up has to
             // find the file again below the indexed folder, and there it must heed the pending
             // deletion.
             index.erase("/Tenant/Coll/Docs/a.txt");
             NodeDao::setPendingDeletes({[](const std::string& id) { return id == "x1"; }, nullptr});
             auto pending = NodeDao::findByPath("/Tenant/Coll/Docs/a.txt", &index, t.dao->file());
             // Cleared so that the last look-up can fail only because of the mark on the folder,
             // not because of the rule set above.
             NodeDao::setPendingDeletes({});
             // Marked for deletion after it was indexed: nothing below it counts any more.
             folder->setMarkedForDeletion(true);
             t.dao->save();
             // The index still holds the folder under its path. Being in the index must not be
             // enough: the mark set since then has to be seen as well.
             auto belowRemoved = NodeDao::findByPath("/Tenant/Coll/Docs/a.txt", &index, t.dao->file());
             auto name = [](const std::shared_ptr<DBNode>& node) { return node ? node->entityID() : std::string("nil"); };
             return Ids{name(folder), name(below), name(absent), name(pending), name(belowRemoved)};
         },
         {"f1", "x1", "nil", "nil", "nil"}},
    };
    return all;
}

// Holds no store of its own, because one test needs two fixtures in turn, one for each state of
// the records.
class EntityQueries : public ::testing::TestWithParam<QueryCase> {};

TEST_P(EntityQueries, AnswersTheExpectedRecords)
{
    // Saved, the query runs as SQL; unsaved, over the context's pending records in memory.
    for (bool saved : {true, false}) {
        SCOPED_TRACE(saved ? "saved records" : "unsaved records");
        // A test class is abstract until TestBody is defined. The empty one allows the fixture to
        // be created by hand inside a running test, and each pass gets a new one, so nothing saved
        // in the first pass can leak into the second.
        struct Runner : QueryFixture {
            void TestBody() override {}
        } fixture;
        // The framework does not drive this inner fixture, so its set-up and tear-down are called
        // by hand, with loading and the query between them.
        fixture.SetUp();
        fixture.load(GetParam().records, saved);
        EXPECT_EQ(GetParam().run(fixture), GetParam().expected);
        fixture.TearDown();
    }
}

// The case name becomes part of the test name, so it has to be unique within the table and consist
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Named, EntityQueries, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<QueryCase>& info) { return info.param.name; });

}  // namespace

class BulkUpdatesTest : public TenantStoreFixture {};

// Starts from three containers: "top" is wanted and synced, "below" is synced under it but was
// given no wish of its own, and "lone" is syncing although nothing asks for it.
TEST_F(BulkUpdatesTest, UnsyncAllAndUpdateCurrentSyncStatusWhereNeeded)
{
    auto top = dao->collection().insertNew();
    top->setEntityID("top");
    top->setDesiredSyncStatus(DesiredSyncStatusSynced);
    top->setPrimitiveCurrentSyncStatus(CurrentSyncStatusSynced);
    auto below = dao->folder().insertNew();
    below->setEntityID("below");
    below->setParent(top);
    below->setPrimitiveCurrentSyncStatus(CurrentSyncStatusSynced);
    auto lone = dao->folder().insertNew();
    lone->setEntityID("lone");
    lone->setPrimitiveCurrentSyncStatus(CurrentSyncStatusSyncing);
    // Saved first, so that the later checks for pending changes see only what the bulk updates
    // did.
    ASSERT_TRUE(dao->save());

    NoStatusEffects none;
    // Only "lone" has a status that does not fit and falls back to unsynced. "below" keeps its
    // status, since the container above it is wanted.
    dao->iFolder().updateCurrentSyncStatusWhereNeeded(none);
    EXPECT_EQ(top->currentSyncStatus(), CurrentSyncStatusSynced);
    EXPECT_EQ(below->currentSyncStatus(), CurrentSyncStatusSynced);
    EXPECT_EQ(lone->currentSyncStatus(), CurrentSyncStatusUnsynced);
    // This update must leave nothing pending, in contrast to unsyncAll() below, whose changes are
    // still waiting to be saved when it returns.
    EXPECT_FALSE(moc()->hasChanges());

    dao->iFolder().unsyncAll();
    EXPECT_EQ(top->desiredSyncStatus(), DesiredSyncStatusUnsynced);
    EXPECT_TRUE(moc()->hasChanges());
    // The change has not been saved at this point, so the query has to take the context's pending
    // values into account and not only the stored ones.
    EXPECT_TRUE(dao->iFolder().findSyncedOrMixed().empty());
}
