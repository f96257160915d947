/*
 * Checks that changes the drive must refuse leave both the mounted tree and the service untouched.
 * The fixture seeds a small tenant, reads it into the local mirror, marks both collections for
 * offline use and mounts the drive. The test then makes plain file system calls against the mount
 * and compares the error numbers with those expected. A permitted folder creation follows, and
 * once it shows on the service the drive listings, the document records and the request journal
 * are checked for traces of the refused calls.
 */
#include "CoreLib/Base/Constants.h"
#include "CoreLib/DataProvider/Root/DPAbstract.h"
#include "CoreLib/Filter/FilterParams.h"
#include "CoreLib/Persistence/DBCollection.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/VFS/VFS.h"
#include "Platform/Reachability.h"
#include "integration/Drive/RealDriveFixture.h"

#include <cerrno>
#include <chrono>
#include <future>
#include <set>
#include <sstream>

using namespace quorvia;
using namespace quorvia::test;

namespace {

// The reference service's tenant read into the mirror by the real reads and mounted: "Team"
// holds "held.txt", locked against new versions by a colleague, and "free.txt"; "Frozen" is an
// archived collection with "old.txt". Both collections are kept offline, their content not
// downloaded yet.
class ServerRefusalsTest : public RealDriveFixture {
public:
    nlohmann::json seed() override
    {
        auto seed = RefServerFixture::standardSeed();
        // Taken by reference so that the assignments below edit the seed that is returned; a copy
        // would leave the standard tenant in place.
        auto& tenant = seed["tenants"][0];
        tenant["collections"] = {{{"id", "col-team"}, {"name", "Team"}, {"owner", "u1"}},
                                 {{"id", "col-frozen"}, {"name", "Frozen"}, {"owner", "u1"},
                                  {"archived-date", "2024-01-01T00:00:00.000+0000"}}};
        // The lock on doc-held is held by u9, while the collections belong to u1. The lock is also
        // all that sets doc-held apart from doc-free, apart from names and content.
        tenant["documents"] = {
            {{"id", "doc-held"}, {"filename", "held.txt"}, {"content", "held"}, {"collections", {"col-team"}},
             {"locks", {kLockCreateNewVersion}}, {"locked-by", "u9"}},
            {{"id", "doc-free"}, {"filename", "free.txt"}, {"content", "free"}, {"collections", {"col-team"}}},
            {{"id", "doc-old"}, {"filename", "old.txt"}, {"content", "old"}, {"collections", {"col-frozen"}}},
        };
        return seed;
    }

    void SetUp() override
    {
        // The base fixture comes first, because the provider, the mirror and the registry used
        // below belong to it.
        RealDriveFixture::SetUp();
        ASSERT_TRUE(run(provider->retrieveCollections()));
        ASSERT_TRUE(run(provider->retrieveRootIFolders()));
        for (const auto& collection : dao->collection().findAll()) {
            // One filter per collection, so each read is limited to the documents of that
            // collection. The results are not looked at here; they are in the mirror once the idle
            // wait below returns.
            FilterParams filter;
            filter.filterCollections.collectionIDs = {collection->entityID()};
            provider->retrieveDocumentsWithFilter(filter);
            collection->setDesiredSyncStatus(DesiredSyncStatusSynced);
        }
        ASSERT_TRUE(runUntilIdle());
        dao->save();
        // Three documents are seeded, so any other count means the reads did not fill the mirror
        // and the test would start from a wrong tree.
        ASSERT_EQ(dao->document().findAll().size(), 3u);

        // The service runs on this machine: the network counts as reachable.
        registry->context()->setReachability(std::make_shared<ScriptedReachability>(true));
        ASSERT_TRUE(mountRealDrive());
        // The queue runs commands once the tenant's timeline has been read.
        NotificationCenter::defaultCenter().post(kTimelineProcessingFinishedNotification, {{"tenantID", std::string(kTenant)}});
    }

    void TearDown() override
    {
        // The drive goes first, while the scripted reachability and the base fixture it was
        // mounted with still exist.
        unmountRealDrive();
        registry->context()->setReachability(nullptr);
        RealDriveFixture::TearDown();
    }

    int renameError(const std::string& from, const std::string& to)
    {
        // errno belongs to the calling thread and is overwritten by later calls, so it is read
        // inside the lambda, straight after the rename. A result of 0 means the rename was
        // accepted.
        return offMain([from = mountPath + from, to = mountPath + to] {
            return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
        });
    }
    int removeError(const std::string& path, bool folder)
    {
        return offMain([path = mountPath + path, folder] {
            // The flag must match the kind of item: unlink does not remove directories and rmdir
            // does not remove files, so a wrong flag would give an error unrelated to the rule
            // under test.
            return (folder ? ::rmdir(path.c_str()) : ::unlink(path.c_str())) == 0 ? 0 : errno;
        });
    }
    std::set<std::string> listing(const std::string& drivePath)
    {
        return offMain([folder = mountPath + drivePath] {
            std::set<std::string> names;
            // With an error code the iterator does not throw when the folder cannot be opened; the
            // result is then an empty set, which fails the comparison in the test.
            std::error_code error;
            for (const auto& entry : std::filesystem::directory_iterator(folder, error))
                names.insert(entry.path().filename().string());
            return names;
        });
    }

    // Filename and place of a document on the service.
    std::pair<std::string, std::string> onServer(const std::string& documentID)
    {
        const auto records = server.tenantState(kTenant);
        for (const auto& document : records["documents"])
            if (document["id"] == documentID)
                return {document.value("filename", ""), document["collections"]["visible"].dump()};
        // An unknown identifier gives two empty strings, which match none of the expected pairs.
        // For a known one the second part is compact JSON text, such as ["col-team"].
        return {};
    }

};

TEST_F(ServerRefusalsTest, RefusedChangesLeaveTheDriveAndTheServerAsTheyWere)
{
    // Nothing was downloaded: the documents show as placeholders.
    ASSERT_EQ(listing("/Acme/Team"), (std::set<std::string>{"free.txt.quorvia", "held.txt.quorvia"}));
    // Both listings are checked before any change, since the renames and removals below address
    // these exact placeholder names.
    ASSERT_EQ(listing("/Acme/Frozen"), (std::set<std::string>{"old.txt.quorvia"}));

    struct Case {
        std::function<int()> change;
        int error;
        const char* what;
    };
    const Case cases[] = {
        {[&] { return renameError("/Acme/Team/held.txt.quorvia", "/Acme/Team/kept.txt.quorvia"); }, EACCES,
         "rename of a locked document"},
        {[&] { return renameError("/Acme/Team/held.txt.quorvia", "/Acme/Team/held.txt"); }, EACCES,
         "cloud extension removed"},
        {[&] { return renameError("/Acme/Frozen/old.txt.quorvia", "/Acme/Team/old.txt.quorvia"); }, EACCES,
         "out of an archived collection"},
        {[&] { return removeError("/Acme/Frozen/old.txt.quorvia", false); }, EACCES, "removal in an archived collection"},
        {[&] { return removeError("/Acme/Frozen", true); }, EACCES, "removal of an archived collection"},
    };
    // The cases run in order on the same mount, and each relies on the earlier ones having changed
    // nothing. EXPECT lets the remaining cases run after a mismatch.
    for (const auto& c : cases)
        EXPECT_EQ(c.change(), c.error) << c.what;

    // An allowed change afterwards reaches the service, so the refused ones had their chance.
    ASSERT_EQ(offMain([path = mountPath + "/Acme/Team/Later"] { return ::mkdir(path.c_str(), 0700) == 0 ? 0 : errno; }), 0);
    auto folderMade = [&] {
        const auto records = server.tenantState(kTenant);
        for (const auto& folder : records["folders"])
            if (folder.value("name", "") == "Later" && folder.value("collection", "") == "col-team")
                return true;
        return false;
    };
    // Waiting on the service's own records, not on the drive's listing, shows that the change
    // travelled the whole way before the checks below.
    ASSERT_TRUE(serveUntil(folderMade, kEventDeadlineSeconds)) << server.tenantState(kTenant).dump();

    EXPECT_EQ(listing("/Acme/Team"), (std::set<std::string>{"Later", "free.txt.quorvia", "held.txt.quorvia"}));
    EXPECT_EQ(listing("/Acme/Frozen"), (std::set<std::string>{"old.txt.quorvia"}));
    EXPECT_EQ(onServer("doc-held"), (std::pair<std::string, std::string>{"held.txt", R"(["col-team"])"}));
    EXPECT_EQ(onServer("doc-old"), (std::pair<std::string, std::string>{"old.txt", R"(["col-frozen"])"}));
    for (const auto& entry : server.journal()) {
        const std::string path = entry.value("path", "");
        // Entries without a method count as reads. Every other request must have "folder" in its
        // path, so a document update sent for a refused rename would fail here.
        if (entry.value("method", "GET") != "GET") {
            EXPECT_NE(path.find("folder"), std::string::npos) << "only the folder creation writes: " << entry.dump();
        }
    }
}

}  // namespace
