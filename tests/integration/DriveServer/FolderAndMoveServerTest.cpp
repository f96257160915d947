/*
 * Drives the signed-in client from outside, through file operations on its mount, and checks the
 * outcome in the reference service's records. Every test starts from two emptied tenants and a
 * collection made on the drive. Since changes reach the service some time after the file call
 * returns, the tests poll its state until the expected records appear, and settle the drive where
 * later steps or final checks need it quiet. Folder identifiers, document places, the request
 * journal and the client log are then used to tell a true move from a copy, a duplicate or a
 * rollback.
 */
#include "integration/Pipeline/DriveChangesFixture.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <set>
#include <unistd.h>

namespace quorvia::test {
namespace {

// The signed-in client over two empty tenants of the reference service, "Acme Corp" and "Beta
// Studio". Each test works in "Work", which it makes on the drive.
class FolderAndMoveServerTest : public DriveChangesTest {
protected:
    void SetUp() override
    {
        // The service has to run before the client is launched, and the tenant's directory has to
        // show on the mount before a collection can be made in it.
        client.startService(twoTenantSeed());
        client.launch();
        ASSERT_TRUE(client.waitForMount()) << client.logTail();
        ASSERT_TRUE(waitUntil([&] { return fs::is_directory(client.mountPath() / "Acme Corp"); }, kEventDeadlineSeconds, 0.05))
            << listing(client.mountPath()) << client.logTail(80);
        ASSERT_TRUE(fs::create_directory(collection()));
        // The directory exists on the drive at once, the collection on the service only later.
        // Tests compare places with its identifier, so setup waits until there is one.
        ASSERT_TRUE(waitUntil([&] { return !collectionID().empty(); }, kEventDeadlineSeconds, 0.1)) << state().dump();
    }

    static nlohmann::json twoTenantSeed()
    {
        auto seed = SignedInClient::demoSeed("");
        nlohmann::json tenants = nlohmann::json::array();
        // Each tenant is a copy, so emptying its records leaves the loop's source alone; the
        // finished list replaces the original afterwards.
        for (auto tenant : seed["tenants"]) {
            for (const char* records : {"collections", "folders", "documents", "timeline", "links"})
                tenant[records] = nlohmann::json::array();
            if (tenant["id"] == "acme" || tenant["id"] == "beta")
                tenants.push_back(tenant);
        }
        seed["tenants"] = tenants;
        // Tenants other than acme and beta are dropped, so an account's default could otherwise
        // name one that is no longer in the seed.
        for (auto& account : seed["accounts"])
            account["default-tenant"] = kTenant;
        return seed;
    }

    // A folder of the tenant by name; null when there is none.
    nlohmann::json folderNamed(const std::string& name, const std::string& tenant = kTenant)
    {
        // The first folder with the name wins, whatever its parent, so the tests give their
        // folders distinct names. Callers check for null before reading a field.
        const auto records = client.server().tenantState(tenant);
        for (const auto& folder : records["folders"])
            if (folder.value("name", "") == name)
                return folder;
        return nullptr;
    }

    // Where the tenant's live documents of that name are placed: folder and collection identifiers.
    std::vector<std::set<std::string>> placesOf(const std::string& filename, const std::string& tenant = kTenant)
    {
        // There is one set per document, not one per name. Two live documents called two.txt give
        // two entries, so comparing with a single-entry list also rules out duplicates.
        std::vector<std::set<std::string>> places;
        const auto records = client.server().tenantState(tenant);
        for (const auto& document : records["documents"]) {
            if (document.value("filename", "") != filename || document.value("trashed", false))
                continue;
            // A document in a folder also names the folder's collection: the folder is its place.
            std::set<std::string> place;
            for (const auto& folder : document.value("folders", nlohmann::json::array()))
                place.insert(folder.get<std::string>());
            // Collections count only for a document without folders. One in folder F of collection
            // C gives {F}; after a move to the top of C it gives {C}.
            if (place.empty() && document.contains("collections"))
                for (const auto& collection : document["collections"].value("visible", nlohmann::json::array()))
                    place.insert(collection.get<std::string>());
            // A document with neither folder nor visible collection is left out. An empty result
            // thus covers trashed documents as well as those taken out of their last place.
            if (!place.empty())
                places.push_back(place);
        }
        return places;
    }

    ::testing::AssertionResult becomes(const std::function<bool()>& condition, const std::string& what, double seconds = 30)
    {
        // The condition is tried again until it holds or the time is up. The service state and
        // client log are gathered only on failure, so they show the situation at the time-out.
        if (waitUntil(condition, seconds, 0.1))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << what << "\nacme: " << state().dump() << "\n"
                                             << client.logTail(80);
    }

    // The system call must stand directly in the argument: it has then finished before errno is
    // read, with no other call in between to overwrite it.
    static int errnoOf(int result) { return result == 0 ? 0 : errno; }
    // A move is refused while a transfer below the item is still finishing; it goes through
    // once the drive is done with it.
    static bool movesEventually(const fs::path& from, const fs::path& to)
    {
        // The attempt itself is the condition, so the first successful rename ends the wait. Any
        // error is retried, which means a lasting refusal comes back as false after 30 seconds.
        return waitUntil([&] { return ::rename(from.c_str(), to.c_str()) == 0; }, 30, 0.25);
    }
    // The folder's entries, sorted, as the drive lists them.
    static std::set<std::string> names(const fs::path& folder)
    {
        std::set<std::string> found;
        // A folder that cannot be opened gives an empty set and no exception.
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(folder, error))
            found.insert(entry.path().filename().string());
        return found;
    }
};

TEST_F(FolderAndMoveServerTest, FoldersFilesMovesRenamesAndRemovalsFollowOnTheServer)
{
    const auto work = collection();
    ASSERT_TRUE(fs::create_directory(work / "Plans"));
    ASSERT_TRUE(fs::create_directory(work / "Plans" / "Drafts"));
    write(work / "Plans" / "one.txt", "first");
    write(work / "two.txt", "second");
    ASSERT_TRUE(becomes(
        [&] {
            // Both folders must exist before their fields are compared, hence the null checks
            // first. Drafts has to name the identifier of Plans as parent, which shows that the
            // nesting arrived and not just the two names.
            auto plans = folderNamed("Plans"), drafts = folderNamed("Drafts");
            return !plans.is_null() && !drafts.is_null() && plans["collection"] == collectionID() &&
                   plans["parent"] == "none" && drafts["parent"] == plans["id"];
        },
        "the folders"));
    ASSERT_TRUE(becomesOneDocument("one.txt", "first"));
    ASSERT_TRUE(becomesOneDocument("two.txt", "second"));
    // The identifiers are kept because they outlive names: further down, Sketches must carry the
    // identifier of Drafts, which tells a move from a new folder with the old one deleted.
    const std::string plans = folderNamed("Plans")["id"];
    const std::string drafts = folderNamed("Drafts")["id"];
    EXPECT_EQ(placesOf("one.txt"), (std::vector<std::set<std::string>>{{plans}}));

    // A file into a folder, a rename, a folder to the top of the collection under a new name.
    // A folder does not move while a file below it is still on its way.
    fs::rename(work / "two.txt", work / "Plans" / "Drafts" / "two.txt");
    fs::rename(work / "Plans" / "one.txt", work / "Plans" / "uno.txt");
    ASSERT_TRUE(becomes([&] { return placesOf("two.txt") == std::vector<std::set<std::string>>{{drafts}}; }, "two.txt moved"));
    ASSERT_TRUE(becomes([&] { return placesOf("uno.txt").size() == 1 && placesOf("one.txt").empty(); }, "one.txt renamed"));
    // The folder move below is refused while transfers under it are unfinished, so the file
    // changes are allowed to finish first.
    settle();
    // One rename changes both parent and name, so the service has to end up with both: parent
    // "none" and the name Sketches.
    ASSERT_TRUE(movesEventually(work / "Plans" / "Drafts", work / "Sketches"));
    ASSERT_TRUE(becomes(
        [&] {
            auto sketches = folderNamed("Sketches");
            return !sketches.is_null() && sketches["id"] == drafts && sketches["parent"] == "none" &&
                   sketches["collection"] == collectionID();
        },
        "Drafts moved and renamed"));
    EXPECT_EQ(read(work / "Sketches" / "two.txt"), "second");

    // A folder that still shows a file is not removed; removing the file first empties it.
    EXPECT_EQ(errnoOf(::rmdir((work / "Plans").c_str())), ENOTEMPTY);
    ASSERT_TRUE(fs::remove(work / "Plans" / "uno.txt"));
    ASSERT_EQ(errnoOf(::rmdir((work / "Plans").c_str())), 0);
    ASSERT_TRUE(becomes([&] { return folderNamed("Plans").is_null() && placesOf("uno.txt").empty(); }, "Plans erased"));
    // Settling gives any stray follow-up request time to arrive. Sketches and two.txt once lay
    // below Plans, so they must survive its removal.
    settle();
    EXPECT_FALSE(folderNamed("Sketches").is_null());
    EXPECT_EQ(placesOf("two.txt").size(), 1u);
    EXPECT_EQ(names(work), (std::set<std::string>{"Sketches"}));
}

TEST_F(FolderAndMoveServerTest, ANewFileMovedOutOfANewFolderBeforeItsUploadStaysWhereItWasMoved)
{
    // The upload already puts the document where the file is now: the move has nothing left to
    // do and must not be rolled back on the drive.
    const auto work = collection();
    // Remembers the end of the journal, so that the check at the bottom looks only at requests
    // made from here on.
    const auto before = journalEnd();
    ASSERT_TRUE(fs::create_directory(work / "Fresh"));
    write(work / "Fresh" / "late.txt", "moved before upload");
    // The file is moved without waiting for anything to reach the service, unlike the other tests,
    // which first wait for the document.
    fs::rename(work / "Fresh" / "late.txt", work / "late.txt");
    // The same, with the folder it left removed before anything went out.
    ASSERT_TRUE(fs::create_directory(work / "Gone"));
    write(work / "Gone" / "later.txt", "its folder removed");
    fs::rename(work / "Gone" / "later.txt", work / "later.txt");
    // The rmdir succeeds only if the drive already regards the folder as empty, so the move must
    // count locally before any upload has happened.
    ASSERT_EQ(errnoOf(::rmdir((work / "Gone").c_str())), 0);
    ASSERT_TRUE(becomesOneDocument("late.txt", "moved before upload"));
    ASSERT_TRUE(becomesOneDocument("later.txt", "its folder removed"));
    ASSERT_TRUE(becomes([&] { return !folderNamed("Fresh").is_null(); }, "the folder"));
    settle();
    // The place must be the collection itself. If the upload had used the path where the file was
    // first written, the identifier of Fresh would stand here.
    EXPECT_EQ(placesOf("late.txt"), (std::vector<std::set<std::string>>{{collectionID()}}));
    EXPECT_EQ(placesOf("later.txt"), (std::vector<std::set<std::string>>{{collectionID()}}));
    EXPECT_TRUE(folderNamed("Gone").is_null());
    EXPECT_EQ(names(work), (std::set<std::string>{"Fresh", "late.txt", "later.txt"}));
    EXPECT_EQ(client.logTail(100000).find("could not be moved"), std::string::npos) << "no failure to report";
    EXPECT_TRUE(names(work / "Fresh").empty());
    EXPECT_EQ(read(work / "late.txt"), "moved before upload");
    // The identifier is needed because requests address a folder by it, not by name. No request
    // under that path may appear, since the document was never placed in Fresh on the service.
    const std::string fresh = folderNamed("Fresh")["id"];
    for (const auto& entry : client.server().journal(before))
        EXPECT_FALSE(entry.value("path", "").starts_with("/api/folder/" + fresh)) << "nothing to take out of the folder: " << entry.dump();
}

TEST_F(FolderAndMoveServerTest, MovesBetweenCollectionsAndTenants)
{
    const auto work = collection();
    // Crew is a second collection in the same tenant and Projects lies in another tenant. The
    // first move can keep the document, the second needs a new one.
    const auto crew = client.mountPath() / "Acme Corp" / "Crew";
    const auto projects = client.mountPath() / "Beta Studio" / "Projects";
    ASSERT_TRUE(fs::create_directory(crew));
    std::string crewID;
    // The polled condition also fills crewID as a side effect, and the checks below compare places
    // with it.
    ASSERT_TRUE(becomes(
        [&] {
            const auto records = state();
            for (const auto& collection : records["collections"])
                if (collection.value("name", "") == "Crew")
                    crewID = collection["id"];
            return !crewID.empty();
        },
        "Crew created"));
    ASSERT_TRUE(fs::create_directory(work / "Box"));
    write(work / "Box" / "inner.txt", "inner words");
    write(work / "across.txt", "across words");
    write(work / "travel.txt", "travel words");
    ASSERT_TRUE(becomesOneDocument("inner.txt", "inner words"));
    ASSERT_TRUE(becomesOneDocument("across.txt", "across words"));
    ASSERT_TRUE(becomesOneDocument("travel.txt", "travel words"));
    // The uploads are known to the service, but the drive may still be finishing them; settling
    // first keeps the moves from being refused for long.
    settle();

    ASSERT_TRUE(movesEventually(work / "across.txt", crew / "across.txt"));
    ASSERT_TRUE(movesEventually(work / "Box", crew / "Box"));
    ASSERT_TRUE(becomes([&] { return placesOf("across.txt") == std::vector<std::set<std::string>>{{crewID}}; },
                        "across.txt in Crew"));
    // Box has to change its collection and stay at the top level, shown by parent "none". The file
    // inside is then read through its new path to show that the content came along.
    ASSERT_TRUE(becomes(
        [&] {
            auto box = folderNamed("Box");
            return !box.is_null() && box["collection"] == crewID && box["parent"] == "none";
        },
        "Box in Crew"));
    EXPECT_EQ(read(crew / "Box" / "inner.txt"), "inner words");

    // To another tenant: a new document there, out of the collection here.
    ASSERT_TRUE(fs::create_directory(projects));
    std::string projectsID;
    ASSERT_TRUE(becomes(
        [&] {
            // state() is not used here: it shows the first tenant, while Projects is created in
            // beta.
            const auto records = client.server().tenantState("beta");
            for (const auto& collection : records["collections"])
                if (collection.value("name", "") == "Projects")
                    projectsID = collection["id"];
            return !projectsID.empty();
        },
        "Projects created in Beta"));
    ASSERT_TRUE(movesEventually(work / "travel.txt", projects / "travel.txt"));
    ASSERT_TRUE(becomes([&] { return placesOf("travel.txt", "beta") == std::vector<std::set<std::string>>{{projectsID}}; },
                        "travel.txt in Beta"));
    // Arrival in one tenant and removal from the other are waited for separately, because the
    // document can exist in both for a while.
    ASSERT_TRUE(becomes([&] { return placesOf("travel.txt").empty(); }, "travel.txt out of Work"));
    EXPECT_EQ(read(projects / "travel.txt"), "travel words");
    // Folders never move between tenants.
    EXPECT_EQ(errnoOf(::rename((crew / "Box").c_str(), (projects / "Box").c_str())), EPERM);
    // The refused rename must leave the folder and its file where they were.
    EXPECT_TRUE(fs::exists(crew / "Box" / "inner.txt"));
}

TEST_F(FolderAndMoveServerTest, AFolderTreeCopiedOntoTheDriveArrivesWholeAndOnce)
{
    // The process number keeps test runs at the same time apart; the removal below clears what an
    // earlier process with the same number may have left.
    const fs::path tree = fs::temp_directory_path() / ("quorvia-tree-" + std::to_string(::getpid()));
    fs::remove_all(tree);
    std::set<std::string> expected;
    // Twenty folders with ten files each make 200 files. Folder and file numbers are part of both
    // name and content, for example "Folder 3/file-3-7.txt", so a file with the wrong bytes or in
    // the wrong folder is noticed.
    for (int folder = 0; folder < 20; ++folder) {
        const auto name = "Folder " + std::to_string(folder);
        fs::create_directories(tree / "Tree" / name);
        for (int file = 0; file < 10; ++file) {
            const auto filename = "file-" + std::to_string(folder) + "-" + std::to_string(file) + ".txt";
            write(tree / "Tree" / name / filename, "content of " + filename);
            expected.insert(name + "/" + filename);
        }
    }
    const auto copy = std::system(("cp -r '" + (tree / "Tree").string() + "' '" + collection().string() + "/'").c_str());
    // The source is removed before the copy's result is checked, so that a failed assertion does
    // not leave it behind.
    fs::remove_all(tree);
    ASSERT_EQ(copy, 0);

    // Both live outside the lambda so that the failure message can report how far the last poll
    // got. Each poll clears them before counting again.
    std::set<std::string> onServer;
    std::string problem;
    auto arrived = [&] {
        const auto records = state();
        std::map<std::string, std::string> folderNames;
        std::string treeID;
        for (const auto& folder : records["folders"])
            if (folder.value("name", "") == "Tree")
                treeID = folder["id"];
        // A second pass over the folders, since a child may be listed before Tree itself. Only
        // direct children of Tree are collected, by identifier.
        for (const auto& folder : records["folders"])
            if (!treeID.empty() && folder.value("parent", "") == treeID)
                folderNames[folder["id"]] = folder["name"];
        onServer.clear();
        problem.clear();
        for (const auto& document : records["documents"]) {
            if (document.value("trashed", false))
                continue;
            const std::string filename = document.value("filename", "");
            for (const auto& folder : document.value("folders", nlohmann::json::array())) {
                auto hit = folderNames.find(folder.get<std::string>());
                if (hit == folderNames.end())
                    continue;
                const auto key = hit->second + "/" + filename;
                // insert reports false when the key is already there, which means a second
                // document with the same name in the same folder or in another folder of that
                // name.
                if (!onServer.insert(key).second)
                    problem = "twice: " + key;
                // The file name determines the content, so the expected hash can be computed here
                // without keeping the source files.
                if (document.value("hash", "") != md5Hex("content of " + filename))
                    problem = "content: " + key;
            }
        }
        // The folder count is needed beside the comparison of names: a second "Folder 3" under
        // another identifier would make 21 folders even if it were empty.
        return folderNames.size() == 20 && onServer == expected && problem.empty();
    };
    ASSERT_TRUE(waitUntil(arrived, 180, 1)) << onServer.size() << " of 200 on the server; " << problem << "\n"
                                            << client.logTail(60);
    settle();
    // Checked once more after settling, because a late repeat of an upload would add a duplicate
    // after the first success.
    ASSERT_TRUE(arrived()) << "after the drive settled: " << problem;
}

}  // namespace
}  // namespace quorvia::test
