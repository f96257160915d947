#include "RecordsFixture.h"

#include "CoreLib/Base/DeleteUtil.h"
#include "CoreLib/DataProvider/Root/UnsentInventory.h"
#include "CoreLib/DataProvider/Root/UnsentSetAside.h"
#include "CoreLib/Persistence/UnsentContentMark.h"

#include <algorithm>
#include <fstream>
#include <set>

namespace quorvia::test {
namespace {

namespace fs = std::filesystem;
using Where = UnsentInventory::Where;
using SignOut = UnsentInventory::SignOut;

// Where Dana's bytes sit, and what the records say of them.
enum class Sits {
    NewFileOnTheDrive,       // made on the drive, never sent
    EditedDocument,          // an edit waits (the mark)
    DocumentInConflict,      // her version and the service's, side by side
    HeldWorkspace,           // an edit in a workspace held off the drive
    NotLoadedWorkspace,      // marked content of a workspace whose store is not running
    NoStoreInConflict,       // marked content no store names, with two version folders
    NotYetKept,              // what an earlier sign-out could not set aside
    FailedSetAsideNoted,     // a removal whose set-aside failed, noted to be tried again
    SyncedDocument,          // the service has every byte
};

struct InventoryRow {
    Sits sits;
    bool listed;
    Where where;
    // The files holding the bytes, below the data directory.
    std::set<std::string> pieces;
    // The question names it by its place on the drive (else it counts among those kept elsewhere).
    bool named;
    bool setAsideByChosen;
    bool setAsideByForced;
};

void writeBytes(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

class UnsentInventoryTest : public RecordsFixture,
                            public ::testing::WithParamInterface<std::tuple<InventoryRow, SignOut>> {
protected:
    const InventoryRow& row() const { return std::get<0>(GetParam()); }
    SignOut signOut() const { return std::get<1>(GetParam()); }

    fs::path data() { return *registry->context()->dataDirectoryURL(); }
    fs::path downloads() { return data() / "downloads"; }

    // Makes the row's bytes; the content folder (or file) they sit in.
    void makeRow()
    {
        auto place = collection("c1", "Place");
        // A bystander the service has: the deletion takes it whatever the row.
        file("f-synced", "synced.txt", place, "d-synced");
        writeBytes(downloads() / "d-synced" / "1" / "d-synced", "the service has it");
        switch (row().sits) {
        case Sits::NewFileOnTheDrive:
            file("f-new", "new.txt", place);
            writeBytes(downloads() / "f-new" / "1" / "f-new", "new");
            break;
        case Sits::EditedDocument:
        case Sits::HeldWorkspace:
        case Sits::FailedSetAsideNoted:
            file("f-edit", "edit.txt", place, "d-edit");
            writeBytes(downloads() / "d-edit" / "1" / "d-edit", "edited");
            ASSERT_TRUE(UnsentContentMark::write(downloads() / "d-edit"));
            break;
        case Sits::DocumentInConflict: {
            auto conflicted = file("f-conflict", "both.txt", place, "d-conflict");
            conflicted->document()->setRemoteConflictVersion(2);
            writeBytes(downloads() / "d-conflict" / "1" / "d-conflict", "mine");
            writeBytes(downloads() / "d-conflict" / "2" / "d-conflict", "theirs");
            break;
        }
        case Sits::NotLoadedWorkspace: {
            auto other = general->tenant().insertNew();
            other->setEntityID("tenant-other");
            other->setName("Other");
            other->setFilename("Other");
            writeBytes(downloads() / "d-other" / "4" / "d-other", "edited elsewhere");
            ASSERT_TRUE(UnsentContentMark::write(downloads() / "d-other"));
            break;
        }
        case Sits::NoStoreInConflict:
            writeBytes(downloads() / "d-lost" / "3" / "d-lost", "mine");
            writeBytes(downloads() / "d-lost" / "5" / "d-lost", "theirs");
            ASSERT_TRUE(UnsentContentMark::write(downloads() / "d-lost"));
            break;
        case Sits::NotYetKept:
            writeBytes(data() / "Not yet kept" / "Acme" / "Place" / "waiting.txt", "waiting");
            break;
        case Sits::SyncedDocument:
            break;
        }
        if (row().sits == Sits::HeldWorkspace)
            tenant->setHeldAfterRefusal(true);
        if (row().sits == Sits::FailedSetAsideNoted)
            writeBytes(data() / ".set-aside-again" / "tenant-1a2b3.json",
                      R"([{"why":"erased on the service","files":["f-edit"],"nodes":["c1"]}])");
        general->save();
        dao->save();
    }

    std::set<std::string> below(const std::vector<UnsentInventory::Piece>& pieces)
    {
        std::set<std::string> found;
        for (const auto& piece : pieces)
            found.insert(piece.from.lexically_relative(data()).string());
        return found;
    }
};

// Each place the bytes may sit: listed or not, with which bytes; named by the question or
// counted among those kept elsewhere; set aside by a chosen and a forced sign-out; and spared by
// the removal of the data directory exactly when the sign-out takes them (whatever the set-aside
// could not keep stays; what the question named goes with a chosen one, as confirmed).
TEST_P(UnsentInventoryTest, ListsWhatTheServiceHasNotGotAndTheDeletionSparesIt)
{
    makeRow();
    const auto items = UnsentInventory::list(*registry);
    const auto synced = std::find_if(items.begin(), items.end(),
                                     [](const auto& item) { return item.content.filename() == "d-synced"; });
    EXPECT_EQ(synced, items.end()) << "what the service has is never listed";
    ASSERT_EQ(items.size(), row().listed ? 1u : 0u);
    if (!row().listed)
        return;
    const auto& item = items.front();
    EXPECT_EQ(item.where, row().where);
    EXPECT_EQ(below(item.pieces), row().pieces);
    EXPECT_EQ(item.onTheDrive(), row().named);
    if (row().named) {
        EXPECT_EQ(item.place, "/Acme/Place/" + item.file->filename());
    }

    const auto taken = UnsentInventory::toSetAside(items, signOut());
    const bool takes = signOut() == SignOut::Chosen ? row().setAsideByChosen : row().setAsideByForced;
    EXPECT_EQ(taken.size(), takes ? 1u : 0u);

    // The sign-out could keep nothing: the removal of the data directory spares it all.
    DeleteUtil::deleteAllBut(UnsentInventory::spared(taken));
    for (const auto& piece : item.pieces)
        EXPECT_EQ(fs::exists(piece.from), takes) << piece.from;
    EXPECT_FALSE(fs::exists(downloads() / "d-synced")) << "the rest of the data directory goes";
}

const InventoryRow kInventoryRows[] = {
    {Sits::NewFileOnTheDrive, true, Where::Running, {"downloads/f-new/1/f-new"}, true, false, true},
    {Sits::EditedDocument, true, Where::Running, {"downloads/d-edit/1/d-edit"}, true, false, true},
    {Sits::DocumentInConflict, true, Where::Running, {"downloads/d-conflict/1/d-conflict", "downloads/d-conflict/2/d-conflict"},
     true, false, true},
    {Sits::HeldWorkspace, true, Where::Held, {"downloads/d-edit/1/d-edit"}, false, true, true},
    {Sits::NotLoadedWorkspace, true, Where::NoStore, {"downloads/d-other/4/d-other"}, false, true, true},
    {Sits::NoStoreInConflict, true, Where::NoStore, {"downloads/d-lost/3/d-lost", "downloads/d-lost/5/d-lost"}, false, true,
     true},
    {Sits::NotYetKept, true, Where::NotYetKept, {"Not yet kept/Acme/Place/waiting.txt"}, false, true, true},
    {Sits::FailedSetAsideNoted, true, Where::FailedSetAside, {"downloads/d-edit/1/d-edit"}, false, true, true},
    {Sits::SyncedDocument, false, Where::Running, {}, false, false, false},
};

std::string inventoryRowName(const ::testing::TestParamInfo<std::tuple<InventoryRow, SignOut>>& info)
{
    static const char* sits[] = {"NewFileOnTheDrive", "EditedDocument", "DocumentInConflict",
                                 "HeldWorkspace",     "NotLoadedWorkspace", "NoStoreInConflict",
                                 "NotYetKept",        "FailedSetAsideNoted", "SyncedDocument"};
    return std::string(sits[static_cast<int>(std::get<0>(info.param).sits)]) +
           (std::get<1>(info.param) == SignOut::Chosen ? "_Chosen" : "_Forced");
}

INSTANTIATE_TEST_SUITE_P(Rows, UnsentInventoryTest,
                         ::testing::Combine(::testing::ValuesIn(kInventoryRows),
                                            ::testing::Values(SignOut::Chosen, SignOut::Forced)),
                         inventoryRowName);

}  // namespace
}  // namespace quorvia::test

namespace quorvia::test {
namespace {

// Every file below `folder`, by its path there, with its bytes.
std::map<std::string, std::string> filesWithBytesIn(const fs::path& folder)
{
    std::map<std::string, std::string> found;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        if (it->is_regular_file()) {
            std::ifstream in(it->path());
            found[it->path().lexically_relative(folder).string()] = std::string(std::istreambuf_iterator<char>(in), {});
        }
    return found;
}

// The kept files of one set-aside: "<time> <why>/…" below the kept-files folder, without the time.
std::map<std::string, std::string> keptByLabel(const fs::path& keptFilesFolder)
{
    std::map<std::string, std::string> found;
    for (const auto& [path, bytes] : filesWithBytesIn(keptFilesFolder)) {
        const auto first = path.find('/');
        const auto label = path.substr(0, first);
        found[label.substr(label.find(" UTC ") + 5) + path.substr(first)] = bytes;
    }
    return found;
}

class UnsentSetAsideTest : public RecordsFixture {
protected:
    fs::path data() { return *registry->context()->dataDirectoryURL(); }
    fs::path downloads() { return data() / "downloads"; }
    fs::path kept() { return registry->context()->keptFilesDirectory(); }

    // Dana's edit of "edit.txt" in Acme, marked content no store names in conflict, and a file
    // an earlier sign-out could not set aside.
    void makeUnsent()
    {
        file("f-edit", "edit.txt", collection("c1", "Place"), "d-edit");
        dao->save();
        writeBytes(downloads() / "d-edit" / "1" / "d-edit", "edited");
        ASSERT_TRUE(UnsentContentMark::write(downloads() / "d-edit"));
        writeBytes(downloads() / "d-lost" / "3" / "d-lost", "mine");
        writeBytes(downloads() / "d-lost" / "5" / "d-lost", "theirs");
        ASSERT_TRUE(UnsentContentMark::write(downloads() / "d-lost"));
        writeBytes(data() / "Not yet kept" / "Acme" / "waiting.txt", "waiting");
    }
    // The kept-files folder cannot be made: a file holds its name.
    void blockKeptFiles() { writeBytes(kept(), "not a folder"); }

    UnsentSetAside::Result signOut(SignOut kind)
    {
        std::optional<UnsentSetAside::Result> result;
        UnsentSetAside::beforeSignOut(*registry, kind, "signed out", [&](UnsentSetAside::Result done) { result = done; });
        EXPECT_TRUE(mainQueue->runUntil([&] { return result.has_value(); }, 30));
        return result.value_or(UnsentSetAside::Result{});
    }
};

TEST_F(UnsentSetAsideTest, AForcedSignOutKeepsEveryByteAndBothSidesOfAConflict)
{
    makeUnsent();
    const auto result = signOut(SignOut::Forced);
    EXPECT_EQ(result.kept, 4u);
    EXPECT_EQ(result.unkept, 0u);
    EXPECT_FALSE(result.waitIn) << "nothing waits, so no words say it does";
    EXPECT_TRUE(result.spared.empty());
    EXPECT_EQ(keptByLabel(kept()), (std::map<std::string, std::string>{
                                     {"signed out/Acme/Place/edit.txt", "edited"},
                                     {"signed out/Other workspaces/d-lost/3/d-lost", "mine"},
                                     {"signed out/Other workspaces/d-lost/5/d-lost", "theirs"},
                                     {"signed out/Acme/waiting.txt", "waiting"},
                                 }));
    EXPECT_FALSE(fs::exists(downloads() / "d-lost")) << "the content goes once all of it is kept";
    EXPECT_FALSE(fs::exists(data() / "Not yet kept" / "Acme" / "waiting.txt"));
}

// Nothing can be kept: what the sign-out takes waits in `Not yet kept`, the words name that
// folder, the deletion spares it, and once the kept-files folder can be made again the bytes go
// on there without a restart.
TEST_F(UnsentSetAsideTest, WhatCouldNotBeKeptWaitsSurvivesTheDeletionAndGoesOnWhenRoomReturns)
{
    makeUnsent();
    blockKeptFiles();
    const auto result = signOut(SignOut::Chosen);
    EXPECT_EQ(result.kept, 0u);
    EXPECT_EQ(result.unkept, 3u) << "the edit on the drive goes as confirmed; the other three wait";
    EXPECT_EQ(result.waitIn, data() / "Not yet kept");
    EXPECT_TRUE(fs::is_regular_file(kept())) << "what stood in the way is the person's, and stays";
    DeleteUtil::deleteAllBut(result.spared);
    EXPECT_EQ(filesWithBytesIn(data()), (std::map<std::string, std::string>{
                                   {"Not yet kept/Acme/waiting.txt", "waiting"},
                                   {"Not yet kept/Other workspaces/d-lost/3/d-lost", "mine"},
                                   {"Not yet kept/Other workspaces/d-lost/5/d-lost", "theirs"},
                               }));

    UnsentSetAside::moveOnWhatWaits(*registry);
    EXPECT_FALSE(mainQueue->runUntil([&] { return !keptByLabel(kept()).empty(); }, 5)) << "still no room";
    ASSERT_TRUE(fs::remove(kept()));
    EXPECT_TRUE(mainQueue->runUntil([&] { return keptByLabel(kept()).size() == 3; }, 2 * UnsentSetAside::kRetrySeconds));
    EXPECT_EQ(keptByLabel(kept()), (std::map<std::string, std::string>{
                                     {"signed out/Acme/waiting.txt", "waiting"},
                                     {"signed out/Other workspaces/d-lost/3/d-lost", "mine"},
                                     {"signed out/Other workspaces/d-lost/5/d-lost", "theirs"},
                                 }));
    EXPECT_TRUE(mainQueue->runUntil([&] { return !fs::exists(data() / "Not yet kept"); }, 5));
}

// A held workspace's unsent files are copied where the person reaches them at once; the
// originals stay marked, to go up when the workspace comes back.
TEST_F(UnsentSetAsideTest, AHeldWorkspacesUnsentFilesAreCopiedAndTheOriginalsStay)
{
    makeUnsent();
    tenant->setHeldAfterRefusal(true);
    general->save();
    std::optional<UnsentSetAside::Result> result;
    UnsentSetAside::copyHeld(*registry, "tenant-1a2b3", [&](UnsentSetAside::Result done) { result = done; });
    ASSERT_TRUE(mainQueue->runUntil([&] { return result.has_value(); }, 30));
    EXPECT_EQ(result->kept, 1u);
    ASSERT_TRUE(result->keptIn);
    EXPECT_EQ(filesWithBytesIn(*result->keptIn), (std::map<std::string, std::string>{{"Acme/Place/edit.txt", "edited"}}));
    EXPECT_EQ(filesWithBytesIn(downloads() / "d-edit").count("1/d-edit"), 1u);
    EXPECT_TRUE(UnsentContentMark::present(downloads() / "d-edit"));
    EXPECT_TRUE(fs::exists(downloads() / "d-lost")) << "only the held workspace's files";
}

}  // namespace
}  // namespace quorvia::test
