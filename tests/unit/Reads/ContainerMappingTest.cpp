/*
 * Checks how the service's JSON for collections and folders turns into records, through
 * DPCollection::mapCollection and DPFolder::mapFolder. Each call is given the fixture's data
 * access objects and returns the new or updated record, or an empty pointer when the identifier
 * cannot be used. The tests look at the file name derived from the server's name, the attributes
 * taken from present and absent members, the set of collections reported to the caller, and the
 * names kept while a rename waits. Waiting renames are fed in through the scripted drive, which
 * the mapping consults, so they have to be set before the mapping call.
 */
#include "CoreLib/App/ScriptedServices.h"
#include "CoreLib/DataProvider/Collection/DPCollection.h"
#include "CoreLib/DataProvider/Folder/DPFolder.h"
#include "unit/Records/RecordsFixture.h"

#include <set>

using namespace quorvia;
using namespace quorvia::test;

namespace {

class ContainerMappingTest : public RecordsFixture {};

// Server names become one safe drive name each: never empty, "." or "..", never holding "/" or
// NUL; "/" keeps its ":" form.
TEST_F(ContainerMappingTest, ServerNamesBecomeSafeDriveNames)
{
    struct Case {
        std::string name;
        std::string collectionFilename;
        std::string folderFilename;
    };
    // The order matters, since the fallback names carry the end of an id numbered by position:
    // ".." is third, gets id-00003 and becomes "Untitled (id 00003)". The folder gives the same
    // text although its id is fid-00003. The NUL case passes its length of 3, because a string
    // built from the bare literal would stop after "x".
    const std::vector<Case> cases = {
        {"Plans", "Plans", "Plans"},
        {"a/b", "a:b", "a:b"},
        {"..", "Untitled (id 00003)", "Untitled (id 00003)"},
        {"", "Untitled (id 00004)", "Untitled (id 00004)"},
        {std::string("x\0y", 3), "x_y", "x_y"},
    };
    auto parent = collection("c-parent", "Parent");
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "id-0000" + std::to_string(++n);
        auto mapped = DPCollection::mapCollection({{"id", id}, {"name", c.name}}, dao->collection(), nullptr, std::nullopt);
        ASSERT_TRUE(mapped);
        EXPECT_EQ(mapped->filename(), c.collectionFilename);
        auto folder = DPFolder::mapFolder({{"id", "f" + id}, {"name", c.name}}, parent, dao->folder(), dao->collection(),
                                          std::nullopt, nullptr, nullptr, false);
        ASSERT_TRUE(folder);
        EXPECT_EQ(folder->filename(), c.folderFilename);
    }
    // The name is usable here, so the identifier alone makes both mappings refuse.
    for (const char* id : {"", "..", "a/b"}) {
        EXPECT_FALSE(DPCollection::mapCollection({{"id", id}, {"name", "N"}}, dao->collection(), nullptr, std::nullopt));
        EXPECT_FALSE(DPFolder::mapFolder({{"id", id}, {"name", "N"}}, parent, dao->folder(), dao->collection(), std::nullopt,
                                         nullptr, nullptr, false));
    }
}

TEST_F(ContainerMappingTest, CollectionAttributesAndTheCollectionsTheDriveMustShow)
{
    // Filled by mapCollection with the collections the drive must show; one that still needs
    // opting in is left out.
    std::set<std::shared_ptr<DBCollection>> excessive;
    auto plain = DPCollection::mapCollection({{"id", "c-00001"}, {"name", "Plain"}}, dao->collection(), &excessive, "m1");
    // Differs from the plain one in every member checked below: a null "users" with a link reads
    // as shared, and "has-folders" false as having no children. The plain answer lacks these
    // members and reads as not shared, with children.
    auto optIn = DPCollection::mapCollection({{"id", "c-00002"}, {"name", "Later"}, {"need-to-opt-in", true}, {"users", nullptr},
                                              {"link", "l1"}, {"has-folders", false}},
                                             dao->collection(), &excessive, "m1");
    EXPECT_EQ(excessive, (std::set<std::shared_ptr<DBCollection>>{plain}));
    EXPECT_TRUE(plain->hasChildren());
    EXPECT_FALSE(plain->needsOptIn());
    EXPECT_FALSE(plain->shared());
    EXPECT_EQ(plain->preserveMarker(), "m1");
    EXPECT_TRUE(optIn->shared());
    EXPECT_FALSE(optIn->hasChildren());
    EXPECT_EQ(optIn->linkID(), "l1");

    // Opted into later: the drive must show it now; the link is gone.
    excessive.clear();
    // The id is that of the earlier answer, so the existing record is updated and the set holds
    // optIn itself. Absent members differ in effect: no "need-to-opt-in" means it is no longer
    // needed, and no "link" clears the old one.
    DPCollection::mapCollection({{"id", "c-00002"}, {"name", "Later"}}, dao->collection(), &excessive, std::nullopt);
    EXPECT_EQ(excessive, (std::set<std::shared_ptr<DBCollection>>{optIn}));
    EXPECT_FALSE(optIn->linkID());
    EXPECT_EQ(optIn->preserveMarker(), "m1");  // no marker given: kept
}

// The person renamed a collection or folder on this drive and the rename has not reached the
// service yet: a listing still carrying the old name leaves the person's name until it has run.
// Only that container's waiting change counts.
TEST_F(ContainerMappingTest, ANameGivenOnTheDriveStaysWhileItsRenameWaits)
{
    auto parent = collection("c-parent", "Parent");
    auto renamedCollection = collection("c-mine", "Mine");
    auto renamedFolder = folder("f-mine", "Mine", parent);
    dao->save();
    // AnotherRename puts the parent's change in the table, so the table is not empty yet has no
    // entry for the container being mapped.
    enum class Waits { ItsRename, AnotherRename, Nothing };
    struct Row {
        const char* name;
        bool isCollection;
        Waits waits;
        const char* expected;
    };
    const std::vector<Row> rows = {
        {"collection, its rename waits", true, Waits::ItsRename, "Mine"},
        {"collection, another container's rename waits", true, Waits::AnotherRename, "Theirs"},
        {"collection, nothing waits", true, Waits::Nothing, "Theirs"},
        {"folder, its rename waits", false, Waits::ItsRename, "Mine"},
        {"folder, nothing waits", false, Waits::Nothing, "Theirs"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Both kinds are handled through their common base, so the steps that follow are the same
        // for each row.
        std::shared_ptr<DBIFolder> mine = row.isCollection ? std::static_pointer_cast<DBIFolder>(renamedCollection)
                                                           : std::static_pointer_cast<DBIFolder>(renamedFolder);
        // An earlier row may have left "Theirs" on the record, so each row starts again from the
        // person's name.
        mine->setName("Mine");
        mine->setFilename("Mine");
        dao->save();
        ScriptedVFS::NameChanges waiting;
        // Entries are keyed by tenant and object id. For the second row the key is the parent's,
        // so c-mine finds no match and takes "Theirs"; for the first it is c-mine's own, and
        // "Mine" stays.
        if (row.waits != Waits::Nothing)
            waiting[{dao->tenantID(), (row.waits == Waits::ItsRename ? mine : parent)->objectID()}] = true;
        drive->setNameOrPlaceChanges(waiting);
        if (row.isCollection)
            DPCollection::mapCollection({{"id", "c-mine"}, {"name", "Theirs"}, {"link", "l1"}}, dao->collection(), nullptr,
                                        std::nullopt);
        else
            DPFolder::mapFolder({{"id", "f-mine"}, {"name", "Theirs"}, {"link", "l1"}}, parent, dao->folder(),
                                dao->collection(), std::nullopt, nullptr, nullptr, false);
        EXPECT_EQ(mine->filename(), row.expected);
        EXPECT_EQ(mine->linkID(), "l1");  // the rest of the answer is taken
        // Cleared so that the next row's link check can pass only if its own mapping set the link.
        mine->setLinkID(std::nullopt);
    }
    drive->setNameOrPlaceChanges({});
}

}  // namespace
