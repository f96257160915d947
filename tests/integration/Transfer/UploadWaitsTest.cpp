#include "integration/Transfer/TransferFixture.h"

#include "CoreLib/FileTransferManager/FTMUploadOperation.h"
#include "CoreLib/FileTransferManager/FolderWaits.h"
#include "CoreLib/FileTransferManager/SentDocumentLookup.h"
#include "CoreLib/FileTransferManager/UploadSnapshot.h"
#include "Platform/Digest.h"
#include "Platform/OperationQueue.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace quorvia::test {
namespace {

class UploadWaitsTest : public TransferFixture {
protected:
    std::shared_ptr<FTMUpload> uploader() { return transfers->uploadManager(); }

    std::size_t requests(const std::string& method, const std::string& path)
    {
        std::size_t count = 0;
        const auto journal = server.journal();
        for (const auto& entry : journal)
            count += entry["method"] == method && entry["path"] == path ? 1 : 0;
        return count;
    }
    std::vector<nlohmann::json> serverDocumentsNamed(const std::string& filename)
    {
        std::vector<nlohmann::json> found;
        const auto state = server.tenantState("t1");
        for (const auto& document : state["documents"])
            if (document.value("filename", "") == filename)
                found.push_back(document);
        return found;
    }
    std::string rowOf(const std::shared_ptr<DBFile>& file)
    {
        for (const auto& row : uploader()->ledger().transfers())
            if (row->entityMID() == file->objectID())
                return row->stateInWords();
        return "<no row>";
    }
};

// The new document's commit went through but its answer was a gateway's 502, and the service
// could not be asked twice after it: the upload waits in its state and asks again instead of
// taking "could not ask" for "not there", and the service ends with one document.
TEST_F(UploadWaitsTest, ALostAnswerFollowedByFailedLookupsMakesOneDocument)
{
    server.addFault({{"method", "POST"}, {"path", "/api/documents"}, {"after-commit", true}, {"status", 502}, {"times", 1}});
    server.addFault({{"method", "GET"}, {"path", "/api/documents"}, {"status", 503}, {"times", 2}});
    auto file = localFile("n1", "report.txt", "the report");
    transfers->upload(file);
    auto finished = waitForUpload(file);
    ASSERT_TRUE(finished);
    EXPECT_FALSE(finished->count(kUserInfoError));
    const auto found = serverDocumentsNamed("report.txt");
    ASSERT_EQ(found.size(), 1u) << nlohmann::json(found).dump();
    EXPECT_EQ(found[0]["hash"], md5Hex("the report"));
    EXPECT_EQ(requests("POST", "/api/documents"), 1u) << "never posted again";
    EXPECT_EQ(requests("GET", "/api/documents"), 3u) << "asked until the service could answer";
    ASSERT_TRUE(file->document());
    EXPECT_EQ(file->document()->entityID(), found[0]["id"]);
}

// The refresh of the sign-in is refused: the upload waits for a new one holding no slot, counts
// as no upload in progress (no timeline waits for it) and its row says why; a new sign-in sends it.
TEST_F(UploadWaitsTest, AnUploadParkedOnALostSignInHoldsNothingAndSaysWhy)
{
    refresh->failForGood = true;
    server.control("POST", "expire-tokens", {{"tenant", "t1"}});
    auto file = localFile("n2", "signed out.txt", "written while signed out");
    transfers->upload(file);
    ASSERT_TRUE(waitFor([&] { return uploader()->parkedCount("t1") == 1; }));
    const auto operations = uploader()->uploadOperations().operations();
    ASSERT_EQ(operations.size(), 1u);
    EXPECT_TRUE(operations[0]->isOutOfSlot()) << "a parked upload holds no slot";
    EXPECT_FALSE(uploader()->inProgress()) << "nor holds any timeline back";
    EXPECT_EQ(std::dynamic_pointer_cast<FTMUploadOperation>(operations[0])->state(), UploadState::AwaitingSignIn);
    EXPECT_EQ(rowOf(file), "waiting: the sign-in must be renewed");

    refresh->failForGood = false;
    refresh->refreshTokenForTenant("t1");
    auto finished = waitForUpload(file);
    ASSERT_TRUE(finished);
    EXPECT_FALSE(finished->count(kUserInfoError));
    EXPECT_EQ(serverDocumentsNamed("signed out.txt").size(), 1u);
    EXPECT_EQ(rowOf(file), "done");
}

// A file that cannot be read fails at once with its reason told, instead of being tried again
// every few seconds without a word.
TEST_F(UploadWaitsTest, AnUnreadableFileFailsWithItsReasonTold)
{
    auto file = localFile("n3", "unreadable.txt", "");
    const auto content = *file->dataFileURL();
    std::filesystem::remove(content);
    writeFile(root / "elsewhere.txt", "not the drive's");
    std::filesystem::create_symlink(root / "elsewhere.txt", content);  // refused: never followed
    transfers->upload(file);
    auto finished = waitForUpload(file, 30);
    ASSERT_TRUE(finished);
    EXPECT_TRUE(finished->count(kUserInfoError));
    ASSERT_EQ(userNotices.size(), 1u);
    EXPECT_NE(userNotices[0].find("unreadable.txt: the file cannot be read"), std::string::npos) << userNotices[0];
    EXPECT_TRUE(rowOf(file).starts_with("failed: the file cannot be read")) << rowOf(file);
    EXPECT_EQ(requests("POST", "/api/documents"), 0u);
}

// The folder of copies has no room (a tiny disk of its own): the file itself is sent, and its
// digest compared with what went once the answer came. Changed while its answer was on the
// way, it goes again, so the service ends with the file's bytes as they are.
TEST_F(UploadWaitsTest, WithoutRoomForACopyTheFileItselfGoesAndAChangeMeanwhileGoesAgain)
{
    const auto copies = UploadSnapshot::folder();
    ASSERT_TRUE(copies);
    std::filesystem::create_directories(*copies);
    if (::mount("tmpfs", copies->c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "no tmpfs for the copies: " << std::strerror(errno);
    struct Unmount {
        std::filesystem::path path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{*copies};

    const std::string first(2 << 20, 'a');
    const std::string second = std::string(2 << 20, 'b') + "and more";
    auto file = localFile("n4", "large.bin", first);
    server.addFault({{"method", "POST"}, {"path", "/api/documents"}, {"delay-ms", 2000}, {"times", 1}});
    bool changed = false;
    registry->notificationCenter().addObserver(&changed, kFtmTransferProgressNotification, [&](const Notification& n) {
        // Every byte went; the answer is still on its way.
        if (!changed && doubleValue(n.userInfo, "progress").value_or(0) >= 1.0) {
            changed = true;
            writeFile(root / "next", second);
            std::filesystem::rename(root / "next", *file->dataFileURL());
        }
    });
    transfers->upload(file);
    auto finished = waitForUpload(file);
    registry->notificationCenter().removeObserver(&changed);
    ASSERT_TRUE(finished);
    EXPECT_FALSE(finished->count(kUserInfoError));
    EXPECT_TRUE(changed);
    const auto found = serverDocumentsNamed("large.bin");
    ASSERT_EQ(found.size(), 1u) << nlohmann::json(found).dump();
    EXPECT_EQ(found[0]["hash"], md5Hex(second)) << "the file as it is now";
    EXPECT_EQ(found[0]["version"], 2);
    EXPECT_TRUE(std::filesystem::is_empty(*copies)) << "no copy was tried";
    EXPECT_EQ(readFile(*file->dataFileURL()), second);
}

// A new file in a folder whose create has not reached the service: the upload waits holding no
// slot, its row says why, the person is told once the wait has lasted its bound, and the end of
// the folder's create wakes it.
TEST_F(UploadWaitsTest, AnUploadWaitingForItsFolderSaysWhyIsToldAfterItsBoundAndGoesOnceTheFolderIsMade)
{
    auto waiting = insertFolder(*dao, "new_folder", "Made here", folder);
    dao->save();
    auto file = localFile("n6", "inside.txt", "in a new folder", waiting);
    transfers->upload(file);
    ASSERT_TRUE(waitFor([&] { return rowOf(file) == "waiting: its folder is not on the service yet"; }, 10)) << rowOf(file);
    auto operations = uploader()->uploadOperations().operations();
    ASSERT_EQ(operations.size(), 1u);
    EXPECT_TRUE(operations[0]->isOutOfSlot());
    EXPECT_EQ(std::dynamic_pointer_cast<FTMUploadOperation>(operations[0])->state(), UploadState::AwaitingContainer);
    EXPECT_TRUE(userNotices.empty());

    waitFor([] { return false; }, 125);
    ASSERT_EQ(userNotices.size(), 1u);
    EXPECT_EQ(userNotices[0], "The upload of inside.txt is waiting: its folder is not on the service yet.");
    waitFor([] { return false; }, 200);
    EXPECT_EQ(userNotices.size(), 1u) << "told once";

    // Its create ends: the service has the folder.
    httplib::Client service("127.0.0.1", server.port());
    const auto made = service.Post("/api/folders", {{"Authorization", "Bearer " + server.actAs("t1", "u1")}},
                                   nlohmann::json{{"name", "Made here"}, {"parent", "f1"}}.dump(), "application/json");
    ASSERT_TRUE(made && made->status == 201);
    waiting->setEntityID(nlohmann::json::parse(made->body)["id"].get<std::string>());
    dao->save();
    registry->notificationCenter().post(kCreateFolderSuccessNotification, {{"folderID", waiting->entityID()}});
    auto finished = waitForUpload(file, 30);
    ASSERT_TRUE(finished);
    EXPECT_FALSE(finished->count(kUserInfoError));
    const auto found = serverDocumentsNamed("inside.txt");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]["folders"], nlohmann::json::array({waiting->entityID()}));
}

// An earlier attempt may have reached a place the service now answers 404 (a folder erased):
// that is an answer, nothing of the person's is there, and the upload goes instead of asking
// that place for good.
TEST_F(UploadWaitsTest, ALookupAnswered404IsAnAnswer)
{
    auto askedIn = [&](const std::string& place) {
        std::size_t count = 0;
        const auto journal = server.journal();
        for (const auto& entry : journal)
            count += entry["method"] == "GET" && entry["path"] == "/api/documents" &&
                             entry.value("query", "").find("folder=" + place) != std::string::npos
                         ? 1
                         : 0;
        return count;
    };
    const std::string place = "erased";
    const std::string name = "sent to " + place + ".txt";
    auto file = localFile("n-" + place, name, "bytes an earlier attempt sent to " + place);
    const auto directory = *file->dataDirectoryURL();
    std::filesystem::create_directories(directory);
    std::ofstream(SentDocumentLookup::markerIn(directory)) << "";
    SentDocumentLookup::noteSentTo(directory, {place, "", name});
    transfers->upload(file);
    auto finished = waitForUpload(file);
    ASSERT_TRUE(finished) << rowOf(file);
    EXPECT_FALSE(finished->count(kUserInfoError));
    const auto found = serverDocumentsNamed(name);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]["folders"], nlohmann::json::array({"f1"}));
    EXPECT_EQ(askedIn(place), 1u) << "answered once, never asked again";
    EXPECT_TRUE(userNotices.empty()) << userNotices.front();
}

// A 403 on a place asked about is "not allowed", not "gone" nor "nothing there": the folder may
// be one the person may write but not list. The upload asks again on its attempt schedule, its
// row says so naming the folder, the person is told once after the wait's bound, it never waits
// for a folder made again and never sends a second document; once the service lets the person
// look, it goes on.
TEST_F(UploadWaitsTest, A403OnTheFolderQuestionOrTheLookupIsNotAllowedAndAskedAgain)
{
    const struct {
        const char* name;
        nlohmann::json refusal;  // the answer that leads to the question
        nlohmann::json closed;   // the question the service answers 403
        const char* asked;       // its path
        UploadState waits;
        std::size_t documentsAfter;  // once the person may look again
    } rows[] = {
        {"lookup after a lost answer",
         {{"method", "POST"}, {"path", "/api/documents"}, {"after-commit", true}, {"status", 502}, {"times", 1}},
         {{"method", "GET"}, {"path", "/api/documents"}, {"query-contains", "folder=f1"}, {"status", 403}, {"times", 0}},
         "/api/documents", UploadState::AwaitingLookup, 1},
        {"folder question after a 404",
         {{"method", "POST"}, {"path", "/api/documents"}, {"status", 404}, {"times", 1}},
         {{"method", "GET"}, {"path", "/api/folder/f1"}, {"status", 403}, {"times", 0}},
         "/api/folder/f1", UploadState::AwaitingFolderAnswer, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        server.clearFaults();
        server.addFault(row.refusal);
        server.addFault(row.closed);
        userNotices.clear();
        const std::string name = std::string(row.name) + ".txt";
        auto file = localFile(std::string("n-") + row.name, name, std::string("bytes of ") + row.name);
        transfers->upload(file);
        auto operation = [&] {
            for (const auto& queued : uploader()->uploadOperations().operations())
                if (auto upload = std::dynamic_pointer_cast<FTMUploadOperation>(queued); upload && upload->filename() == name)
                    return upload;
            return std::shared_ptr<FTMUploadOperation>();
        };
        ASSERT_TRUE(waitFor([&] { return operation() && operation()->state() == row.waits; }, 60)) << rowOf(file);
        EXPECT_EQ(rowOf(file), "waiting: not allowed in Plans");
        EXPECT_TRUE(operation()->isOutOfSlot());

        waitFor([] { return false; }, 125);
        EXPECT_EQ(operation()->state(), row.waits) << "never a wait for a folder made again";
        EXPECT_GT(requests("GET", row.asked), 2u) << "asked again on its schedule";
        EXPECT_EQ(requests("POST", "/api/documents"), 1u) << "never sent again";
        ASSERT_EQ(userNotices.size(), 1u);
        EXPECT_EQ(userNotices[0], "The upload of " + name + " is waiting: not allowed in Plans.");
        waitFor([] { return false; }, 200);
        EXPECT_EQ(userNotices.size(), 1u) << "told once";

        server.clearFaults();
        ASSERT_TRUE(waitForUpload(file, 600)) << rowOf(file);
        EXPECT_EQ(serverDocumentsNamed(name).size(), row.documentsAfter);
        EXPECT_EQ(requests("POST", "/api/documents"), 1u);
        server.control("DELETE", "journal");
    }
}

// However many uploads wait for folders not on the service yet, the tenant's store has one save
// observer per context for all of them; a folder that gets its identifier wakes its own uploads.
TEST_F(UploadWaitsTest, WaitingUploadsShareOneSaveObserverPerTenantContext)
{
    auto first = insertFolder(*dao, "new_first", "First", folder);
    auto second = insertFolder(*dao, "new_second", "Second", folder);
    dao->save();
    std::vector<std::shared_ptr<DBFile>> files;
    auto waitingCount = [&] {
        std::size_t count = 0;
        for (const auto& queued : uploader()->uploadOperations().operations())
            if (auto upload = std::dynamic_pointer_cast<FTMUploadOperation>(queued); upload && upload->state() == UploadState::AwaitingContainer)
                ++count;
        return count;
    };
    files.push_back(localFile("w0", "w0.txt", "first waits", first));
    transfers->upload(files.back());
    ASSERT_TRUE(waitFor([&] { return waitingCount() == 1; }, 30));
    const std::size_t observersForOne = FolderWaits::observers("t1");
    EXPECT_GE(observersForOne, 1u);
    EXPECT_LE(observersForOne, 2u) << "one per context of the tenant's store";

    for (int i = 1; i < 40; ++i) {
        files.push_back(localFile("w" + std::to_string(i), "w" + std::to_string(i) + ".txt", "waits " + std::to_string(i),
                                  i % 2 ? second : first));
        transfers->upload(files.back());
    }
    ASSERT_TRUE(waitFor([&] { return waitingCount() == 40; }, 60));
    EXPECT_EQ(FolderWaits::observers("t1"), observersForOne);
    EXPECT_EQ(FolderWaits::waiters("t1"), 40u);

    // The first folder reaches the service: its uploads go, the second's still wait.
    httplib::Client service("127.0.0.1", server.port());
    const auto made = service.Post("/api/folders", {{"Authorization", "Bearer " + server.actAs("t1", "u1")}},
                                   nlohmann::json{{"name", "First"}, {"parent", "f1"}}.dump(), "application/json");
    ASSERT_TRUE(made && made->status == 201);
    first->setEntityID(nlohmann::json::parse(made->body)["id"].get<std::string>());
    dao->save();
    for (std::size_t i = 0; i < files.size(); i += 2)
        ASSERT_TRUE(waitForUpload(files[i], 120)) << rowOf(files[i]);
    EXPECT_EQ(waitingCount(), 20u);
    EXPECT_EQ(FolderWaits::waiters("t1"), 20u);
    EXPECT_EQ(FolderWaits::observers("t1"), observersForOne);
}

// The folder a new file waits in was erased on the service: the upload waits without asking
// anything, and the save of the store that gives the folder made again its identifier (no
// create announces it) sends the file into it.
TEST_F(UploadWaitsTest, AnUploadWhoseFolderWasErasedGoesIntoTheFolderMadeAgainOnItsSave)
{
    httplib::Client service("127.0.0.1", server.port());
    const httplib::Headers signedIn{{"Authorization", "Bearer " + server.actAs("t1", "u1")}};
    auto makeDrafts = [&] {
        const auto made = service.Post("/api/folders", signedIn, nlohmann::json{{"name", "Drafts"}, {"parent", "f1"}}.dump(),
                                       "application/json");
        return made && made->status == 201 ? nlohmann::json::parse(made->body)["id"].get<std::string>() : std::string();
    };
    const std::string first = makeDrafts();
    ASSERT_FALSE(first.empty());
    auto drafts = insertFolder(*dao, first, "Drafts", folder);
    dao->save();
    const auto erased = service.Post("/api/folder/" + first, signedIn,
                                     R"({"action":"erase","params":{"only-owned-documents":false}})", "application/json");
    ASSERT_TRUE(erased && erased->status == 200);

    auto file = localFile("n7", "into drafts.txt", "words for the drafts", drafts);
    transfers->upload(file);
    auto operation = [&] {
        const auto operations = uploader()->uploadOperations().operations();
        return operations.empty() ? nullptr : std::dynamic_pointer_cast<FTMUploadOperation>(operations[0]);
    };
    ASSERT_TRUE(waitFor([&] { return operation() && operation()->state() == UploadState::AwaitingFolderMadeAgain; }, 60))
        << rowOf(file);
    EXPECT_EQ(rowOf(file), "waiting: its folder was deleted on the service");
    EXPECT_TRUE(operation()->isOutOfSlot());
    const auto asked = server.journal().size();
    waitFor([] { return false; }, 300);
    EXPECT_EQ(server.journal().size(), asked) << "nothing asked while it waits";
    EXPECT_EQ(operation()->state(), UploadState::AwaitingFolderMadeAgain);

    const std::string again = makeDrafts();
    ASSERT_FALSE(again.empty());
    drafts->setEntityID(again);
    dao->save();
    auto finished = waitForUpload(file, 60);
    ASSERT_TRUE(finished) << rowOf(file);
    EXPECT_FALSE(finished->count(kUserInfoError));
    const auto found = serverDocumentsNamed("into drafts.txt");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]["folders"], nlohmann::json::array({again}));
    for (const auto& notice : userNotices)
        EXPECT_EQ(notice.find("error uploading"), std::string::npos) << notice;
}

// An edit sent from the file itself (no room for a copy) is checked, once its version is
// recorded, where the record moved the file: unchanged, it goes once, is asked about once and
// keeps the digest of what went as its base.
class EditWithoutRoomTest : public UploadWaitsTest {
protected:
    nlohmann::json documents() const override
    {
        return nlohmann::json::array({{{"id", "plan"}, {"filename", "plan.bin"}, {"content", "version one"}, {"folders", {"f1"}}}});
    }
};

TEST_F(EditWithoutRoomTest, AnUnchangedFileSentFromItselfGoesOnceAndKeepsItsBase)
{
    const auto copies = UploadSnapshot::folder();
    ASSERT_TRUE(copies);
    std::filesystem::create_directories(*copies);
    if (::mount("tmpfs", copies->c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "no tmpfs for the copies: " << std::strerror(errno);
    struct Unmount {
        std::filesystem::path path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{*copies};

    const std::string edited(2 << 20, 'e');
    auto document = mirrorDocument("plan", "plan.bin", 1);
    document->setDiskVersion(1);
    document->setBase(1, md5Hex("version one"));
    dao->save();
    writeFile(*document->dataFileURL(), edited);
    auto file = document->files().front();
    transfers->upload(file);
    auto finished = waitForUpload(file);
    ASSERT_TRUE(finished);
    EXPECT_FALSE(finished->count(kUserInfoError));
    EXPECT_TRUE(std::filesystem::is_empty(*copies)) << "no copy was tried";
    EXPECT_EQ(document->version(), 2);
    EXPECT_EQ(document->baseHash(), md5Hex(edited)) << "the base keeps the digest of what went";
    EXPECT_EQ(requests("POST", "/api/document/plan"), 1u);
    EXPECT_EQ(requests("GET", "/api/document/plan"), 1u) << "asked once, not again as if changed meanwhile";
    EXPECT_EQ(readFile(*file->dataFileURL()), edited);
}

// A folder holding more documents than one page, all newer than the one a lost answer made:
// the lookup reads page after page and finds it, so nothing is posted again.
class FullFolderUploadTest : public UploadWaitsTest {
protected:
    nlohmann::json documents() const override
    {
        auto documents = nlohmann::json::array();
        for (int i = 0; i < SentDocumentLookup::kPageRows + 20; ++i)
            documents.push_back({{"id", "s" + std::to_string(i)}, {"filename", "seeded " + std::to_string(i) + ".txt"},
                                 {"content", "seeded"}, {"folders", {"f1"}}, {"version-date", "2099-01-01T00:00:00.000+0000"}});
        return documents;
    }
};

TEST_F(FullFolderUploadTest, TheLookupAfterALostAnswerReadsTheWholeFolder)
{
    server.addFault({{"method", "POST"}, {"path", "/api/documents"}, {"after-commit", true}, {"status", 502}, {"times", 1}});
    auto file = localFile("n5", "report.txt", "the report");
    transfers->upload(file);
    auto finished = waitForUpload(file);
    ASSERT_TRUE(finished);
    EXPECT_FALSE(finished->count(kUserInfoError));
    EXPECT_EQ(serverDocumentsNamed("report.txt").size(), 1u);
    EXPECT_EQ(requests("POST", "/api/documents"), 1u) << "never posted again";
    EXPECT_EQ(requests("GET", "/api/documents"), 2u) << "the second page holds it";
}

}  // namespace
}  // namespace quorvia::test
