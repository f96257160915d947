#include "RecordsFixture.h"

#include "CoreLib/DataProvider/Root/RemovalCarrier.h"
#include "CoreLib/DataProvider/Root/RemovalPlan.h"
#include "CoreLib/DataProvider/Root/UnsentInventory.h"
#include "CoreLib/Persistence/UnsentContentMark.h"
#include "support/Wait.h"

#include <fstream>
#include <map>

namespace quorvia::test {
namespace {

namespace fs = std::filesystem;
using Kind = RemovalPlan::Action::Kind;
using Where = UnsentInventory::Where;
using Action = RemovalPlan::Action;

// What the records say of the one file in the removal, beside what the inventory lists.
enum class State {
    NewFile,              // made on the drive
    Document,             // a document the service took off
    DocumentInConflict,   // the same, in conflict (the inventory lists it for that alone)
    ShownElsewhere,       // a shown placement of its document stays on the drive
    OwnDeleteWaits,       // the person's own delete of its document is under way
    BeingSetAside,        // another removal is moving its bytes now
    NoBytesOnDisk,        // listed, but its bytes are gone (a removal cut short moved them)
    SecondPlacement,      // its document has another placement, hidden, that does not leave
};

struct PlanRow {
    State state;
    bool containerStays;  // only the file leaves (removed from its collection), or the whole collection
    // What happens first, by the file's kind of action; none when it simply leaves.
    std::optional<Kind> first;
    bool documentGoes = false;
};

// The table: a collection (0) leaving with a folder (1) that holds the file (2) and a synced
// sibling (3); or, when the container stays, the file alone.
RemovalPlan::Input inputFor(const PlanRow& row, std::optional<Where> where)
{
    RemovalPlan::Node file;
    file.file = true;
    file.document = row.state == State::NewFile ? "" : "d-1";
    file.unsent = where;
    file.bytesOnDisk = where && row.state != State::NoBytesOnDisk;
    file.inFlight = row.state == State::BeingSetAside;
    file.shownElsewhere = row.state == State::ShownElsewhere;
    file.ownDeleteWaits = row.state == State::OwnDeleteWaits;
    file.livePlacements = row.state == State::SecondPlacement ? 2 : 1;
    RemovalPlan::Input input;
    input.mounted = true;
    if (row.containerStays) {
        file.root = true;
        file.parent = RemovalPlan::kStays;
        input.nodes = {file};
        return input;
    }
    RemovalPlan::Node collection, folder, sibling;
    collection.root = true;
    folder.parent = 0;
    file.parent = 1;
    sibling.parent = 1;
    sibling.file = true;
    sibling.document = "d-synced";
    input.nodes = {collection, folder, file, sibling};
    return input;
}

class RemovalPlanTest : public ::testing::TestWithParam<std::tuple<PlanRow, std::optional<Where>>> {
protected:
    const PlanRow& row() const { return std::get<0>(GetParam()); }
    std::optional<Where> where() const { return std::get<1>(GetParam()); }
    std::size_t fileIndex() const { return row().containerStays ? 0 : 2; }
};

// Where the bytes sit × what the records say → what the removal does first, and then, once the
// set-aside kept the bytes or could not: what is noted and told, and what leaves. Bytes the
// service has (no listing) never hold a removal.
TEST_P(RemovalPlanTest, DecidesFromTheRecordsAndTheInventoryAlone)
{
    const auto input = inputFor(row(), where());
    const auto first = RemovalPlan::first(input);
    const auto expected = where() ? row().first : (row().state == State::BeingSetAside ? row().first : std::nullopt);
    ASSERT_EQ(first.size(), expected ? 1u : 0u);
    if (expected) {
        EXPECT_EQ(first.front().kind, *expected);
        EXPECT_EQ(first.front().nodes, std::vector<std::size_t>{fileIndex()});
        if (*expected == Kind::KeepAsNewDocument) {
            EXPECT_EQ(first.front().documentGoes, row().documentGoes);
            EXPECT_TRUE(first.front().orSetAside) << "set aside when it cannot stay";
        }
    }
    if (row().containerStays || first.empty() || first.front().kind != Kind::SetAside)
        return;

    // Kept: the collection leaves through the drive with everything below it.
    RemovalPlan::Outcome kept;
    kept.keptAny = true;
    const auto afterKept = RemovalPlan::then(input, kept);
    EXPECT_EQ(afterKept, (std::vector<Action>{{Kind::TellKept, {}},
                                              {Kind::TryAgainNoted, {}},
                                              {Kind::RemoveThroughDrive, {0}, {1, 2, 3}}}));

    // Not kept: the file stays whole with the folders above it, noted with the collection it
    // left with; the person is told once (a noted failure was told already); the sibling leaves.
    RemovalPlan::Outcome notKept;
    notKept.notKept = {2};
    const auto afterFailure = RemovalPlan::then(input, notKept);
    std::vector<Action> expectedAfterFailure{{Kind::TellKept, {}}, {Kind::NoteForRetry, {2}, {0}}};
    if (where() != Where::FailedSetAside) {
        expectedAfterFailure.push_back({Kind::WatchForRoom, {}});
        expectedAfterFailure.push_back({Kind::TellNotKept, {2}});
    }
    expectedAfterFailure.push_back({Kind::RemoveThroughDrive, {3}});
    EXPECT_EQ(afterFailure, expectedAfterFailure);
}

const PlanRow kPlanRows[] = {
    {State::NewFile, true, Kind::StayAsNewDocument},
    {State::NewFile, false, Kind::SetAside},
    {State::Document, true, Kind::KeepAsNewDocument, true},
    {State::Document, false, Kind::SetAside},
    {State::DocumentInConflict, true, Kind::KeepAsNewDocument, true},
    {State::DocumentInConflict, false, Kind::SetAside},
    {State::SecondPlacement, true, Kind::KeepAsNewDocument, false},
    {State::ShownElsewhere, false, std::nullopt},
    {State::OwnDeleteWaits, false, std::nullopt},
    {State::BeingSetAside, false, Kind::LeaveToOtherRemoval},
    {State::NoBytesOnDisk, false, std::nullopt},
};

std::string planRowName(const ::testing::TestParamInfo<std::tuple<PlanRow, std::optional<Where>>>& info)
{
    static const char* states[] = {"NewFile",        "Document",      "DocumentInConflict", "ShownElsewhere",
                                   "OwnDeleteWaits", "BeingSetAside", "NoBytesOnDisk",      "SecondPlacement"};
    static const std::map<std::optional<Where>, const char*> wheres = {{std::nullopt, "ServiceHasIt"},
                                                                       {Where::Running, "Running"},
                                                                       {Where::Held, "Held"},
                                                                       {Where::FailedSetAside, "FailedSetAsideNoted"}};
    const auto& row = std::get<0>(info.param);
    return std::to_string(info.index) + "_" + states[static_cast<int>(row.state)] +
           (row.containerStays ? "_ContainerStays_" : "_ContainerLeaves_") + wheres.at(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Rows, RemovalPlanTest,
                         ::testing::Combine(::testing::ValuesIn(kPlanRows),
                                            ::testing::Values(std::nullopt, std::optional(Where::Running),
                                                              std::optional(Where::Held),
                                                              std::optional(Where::FailedSetAside))),
                         planRowName);

void writeContent(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

class RemovalLookupsTest : public RecordsFixture {};

// One removal of a whole collection asks the inventory once for each file it takes, however many
// placements, conflicts or set-asides there are; and the bytes the service had not got are kept.
TEST_F(RemovalLookupsTest, ARemovalAsksTheInventoryOncePerFile)
{
    auto place = collection("c1", "Place");
    auto inner = folder("f1", "Inner", place);
    const fs::path downloads = *registry->context()->downloadDirectoryURL();
    file("f-new", "new.txt", inner);
    writeContent(downloads / "f-new" / "1" / "f-new", "new");
    file("f-edit", "edit.txt", place, "d-edit");
    file("f-edit-2", "edit copy.txt", inner, "d-edit");
    writeContent(downloads / "d-edit" / "1" / "d-edit", "edited");
    ASSERT_TRUE(UnsentContentMark::write(downloads / "d-edit"));
    file("f-conflict", "both.txt", inner, "d-conflict")->document()->setRemoteConflictVersion(2);
    writeContent(downloads / "d-conflict" / "1" / "d-conflict", "mine");
    writeContent(downloads / "d-conflict" / "2" / "d-conflict", "theirs");
    file("f-synced", "synced.txt", place, "d-synced");
    dao->save();

    std::map<std::string, int> asked;
    auto inventory = UnsentInventory::lookUpIn(*registry, "tenant-1a2b3");
    auto counted = [&](const std::shared_ptr<DBFile>& file) {
        ++asked[file->entityID()];
        return inventory(file);
    };
    bool done = false;
    RemovalCarrier::carry({"tenant-1a2b3", {place}, {}, "erased on the service"}, [&] { done = true; }, counted);
    ASSERT_TRUE(mainQueue->runUntil([&] { return done; }, kEventDeadlineSeconds));

    EXPECT_EQ(asked, (std::map<std::string, int>{
                         {"f-new", 1}, {"f-edit", 1}, {"f-edit-2", 1}, {"f-conflict", 1}, {"f-synced", 1}}));
    std::map<std::string, std::string> kept;
    for (const auto& entry : fs::recursive_directory_iterator(registry->context()->keptFilesDirectory()))
        if (entry.is_regular_file()) {
            std::ifstream in(entry.path());
            kept[entry.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
        }
    EXPECT_EQ(kept, (std::map<std::string, std::string>{{"new.txt", "new"}, {"edit.txt", "edited"}, {"both.txt", "mine"}}));
    EXPECT_EQ(dao->file().findByID("f-synced"), nullptr) << "what the service has leaves the mirror";
}

}  // namespace
}  // namespace quorvia::test
