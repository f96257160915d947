/*
 * Drives a single upload per row through a staged fault or loss, stops at the wait it should land
 * in, checks that wait, removes the cause and checks the end. The path is fixed: the file is made,
 * the surroundings are staged, the faults are laid, and only then does the upload start. A row
 * that names Finished as its wait skips the middle part and is judged by its end alone. The
 * fixture's server plays the service, and its journal and tenant state are what the checks read
 * back.
 */
#include "integration/Transfer/TransferFixture.h"

#include "CoreLib/FileTransferManager/FTMUploadOperation.h"
#include "CoreLib/FileTransferManager/SentDocumentLookup.h"
#include "Platform/Digest.h"
#include "Platform/OperationQueue.h"

#include <fstream>

namespace quorvia::test {
namespace {

// The upload as a table: a file (a new one in "Plans", or an edit of "plan"), the service's
// faults and what else is staged lead the upload into a wait (or through it); met there, it holds
// no slot, its last request is the one that led in, its row says why it waits, and no failure is
// told. Once the cause passes, the upload ends with the bytes on the service, nothing told.
enum class Kind { NewFile, Edit };
enum class Staged {
    Nothing,
    SentBeforeToAnErasedFolder,  // an earlier attempt's mark names a folder the service answers 404 for
    FolderErased,                // "Plans" erased on the service
    SignInLost,                  // the token expired and its refresh is refused
    AnotherWorkspace,            // a second usable workspace, so a refused one leaves the person signed in
};
enum class Release {
    FaultsEnd,       // the service answers again
    FolderMadeAgain, // the faults end and "Plans" is made again, its identifier saved in the store
    SignedInAgain,   // a new sign-in renews the token
    LetInAgain,      // the faults end and the workspace's return is announced as a renewed sign-in
};

struct TableRow {
    // Becomes the last part of the test's name, so it must be unique among the rows and hold only
    // letters, digits and underscores.
    const char* name;
    Kind kind;
    // Laid in this order, after the staging, so the staging's own requests cannot meet them.
    std::vector<nlohmann::json> faults;
    Staged staged;
    UploadState waitsIn;      // Finished: it never waits
    // Compared in full, unlike the row's words. For a row that never waits it is the last request
    // of the whole upload.
    const char* lastRequest;  // "METHOD path" of the last request before the wait
    const char* words;        // the row's words there (a prefix)
    Release release;
    // GoogleTest finds this by argument-dependent lookup and prints the name instead of the
    // struct's raw bytes.
    friend void PrintTo(const TableRow& row, std::ostream* out) { *out << row.name; }
};

class UploadTableTest : public TransferFixture, public ::testing::WithParamInterface<TableRow> {
protected:
    // Both the server's content at version 1 and the source of the digest that fileFor() records
    // as the edit's base; the two must stay the same string.
    static constexpr const char* kBase = "version one";
    static constexpr const char* kLocal = "Ann's words";

    nlohmann::json documents() const override
    {
        return nlohmann::json::array({{{"id", "plan"}, {"filename", "plan.txt"}, {"content", kBase}, {"folders", {"f1"}}}});
    }
    std::shared_ptr<FTMUpload> uploader() { return transfers->uploadManager(); }
    std::shared_ptr<FTMUploadOperation> operation()
    {
        // Each row starts one upload, so the first operation is the one looked at. The answer is
        // null before it is queued and after it has gone, so callers test it before use.
        const auto operations = uploader()->uploadOperations().operations();
        return operations.empty() ? nullptr : std::dynamic_pointer_cast<FTMUploadOperation>(operations[0]);
    }
    std::string rowOf(const std::shared_ptr<DBFile>& file)
    {
        for (const auto& row : uploader()->ledger().transfers())
            if (row->entityMID() == file->objectID())
                return row->stateInWords();
        return "<no row>";
    }
    std::string lastRequest()
    {
        // Read the journal before release() runs, since the requests that follow the wake would
        // take the last place.
        const auto journal = server.journal();
        if (journal.empty())
            return "<none>";
        const auto& last = journal.back();
        return last["method"].get<std::string>() + " " + last["path"].get<std::string>();
    }
    std::shared_ptr<DBFile> fileFor(Kind kind)
    {
        if (kind == Kind::NewFile)
            return localFile("n1", "new.txt", kLocal);
        auto document = mirrorDocument("plan", "plan.txt", 1);
        document->setDiskVersion(1);
        // The base is the digest of what the server holds at version 1, so the edit starts from
        // the service's current version and ends as version 2.
        document->setBase(1, md5Hex(kBase));
        dao->save();
        writeFile(*document->dataFileURL(), kLocal);
        return document->files().front();
    }
    httplib::Result asPerson(const std::string& path, const nlohmann::json& body)
    {
        httplib::Client service("127.0.0.1", server.port());
        // Sent with its own client and its own token, beside the transfer code under test. The
        // result is empty when the connection fails, so callers check it before reading the
        // status.
        return service.Post(("/api" + path).c_str(), {{"Authorization", "Bearer " + server.actAs("t1", "u1")}}, body.dump(),
                            "application/json");
    }
    // ASSERT_TRUE needs a function returning void, and a failed one leaves this function only.
    void stage(Staged staged, const std::shared_ptr<DBFile>& file)
    {
        switch (staged) {
        case Staged::Nothing:
            return;
        case Staged::SentBeforeToAnErasedFolder: {
            const auto directory = *file->dataDirectoryURL();
            // The temporary stream creates an empty marker and closes it at the end of the
            // statement, so the file is there, and closed, when noteSentTo() is called with the
            // directory.
            std::ofstream(SentDocumentLookup::markerIn(directory)) << "";
            SentDocumentLookup::noteSentTo(directory, {"erased", "", file->filename()});
            return;
        }
        case Staged::FolderErased: {
            // Only the service loses the folder. The local store still has it as "f1", so the
            // upload sets out for a folder that is no longer there.
            const auto erased = asPerson("/folder/f1", {{"action", "erase"}, {"params", {{"only-owned-documents", false}}}});
            ASSERT_TRUE(erased && erased->status == 200);
            return;
        }
        case Staged::SignInLost:
            // The refusal is in place before the upload starts, so the refresh prompted by its
            // first 401 already fails for good.
            refresh->failForGood = true;
            server.control("POST", "expire-tokens", {{"tenant", "t1"}});
            return;
        case Staged::AnotherWorkspace: {
            // Workspaces are kept in the general store, not in the one behind dao, so this record
            // needs a save of its own.
            auto general = GeneralStore::daoOf(*registry);
            auto other = general->tenant().insertNew();
            other->setEntityID("t2");
            other->setName("Other");
            other->setFilename("Other");
            other->setValid(true);
            other->setUserID("u1");
            general->save();
            return;
        }
        }
    }
    void release(Release how)
    {
        switch (how) {
        case Release::FaultsEnd:
            server.clearFaults();
            return;
        case Release::FolderMadeAgain: {
            // Faults go first: those laid with times 0 would otherwise outlast the wait's cause
            // and hold the upload again.
            server.clearFaults();
            // The erase's entry made it again from the drive: the create's answer is saved.
            const auto made = asPerson("/folders", {{"name", "Plans"}, {"parent", "none"}, {"collection", "c1"}});
            ASSERT_TRUE(made && made->status == 201);
            folderMadeAgain = nlohmann::json::parse(made->body)["id"].get<std::string>();
            // No notification is posted here; the new identifier reaches the upload through the
            // saved store.
            folder->setEntityID(folderMadeAgain);
            dao->save();
            return;
        }
        case Release::SignedInAgain:
            // Must precede the refresh, which would otherwise be refused once more.
            refresh->failForGood = false;
            refresh->refreshTokenForTenant("t1");
            return;
        case Release::LetInAgain: {
            server.clearFaults();
            auto general = GeneralStore::daoOf(*registry);
            auto record = general->tenant().findByID("t1");
            // The record is made valid and saved before the notification, so that whoever hears it
            // and reads the store finds the workspace usable.
            record->setValid(true);
            record->setInvalidDueToMFA(false);
            general->save();
            registry->notificationCenter().post(kRefreshTokenSuccessNotification, {{kUserInfoTenantID, "t1"}});
            return;
        }
        }
    }
    // Empty unless FolderMadeAgain ran; the final check then expects "f1". GoogleTest builds a new
    // fixture for each row, so no value carries over.
    std::string folderMadeAgain;
};

// Takes AnswerLost as an example: the POST to /api/documents meets 502, the upload stops in
// AwaitingLostAnswer with that POST as its last request, the faults are cleared, the row turns to
// "done", and exactly one new.txt is on the service.
TEST_P(UploadTableTest, EachWaitHoldsNothingSaysWhyAndEndsOnItsWake)
{
    const auto& row = GetParam();
    auto file = fileFor(row.kind);
    stage(row.staged, file);
    for (const auto& fault : row.faults)
        server.addFault(fault);
    transfers->upload(file);

    if (row.waitsIn != UploadState::Finished) {
        // The operation is tested before its state is read, because it may not be queued yet when
        // the polling starts.
        ASSERT_TRUE(waitFor([&] { return operation() && operation()->state() == row.waitsIn; }, 120))
            << (operation() ? UploadStates::nameOf(operation()->state()) : "no upload") << ", " << rowOf(file);
        EXPECT_TRUE(operation()->isOutOfSlot()) << "a wait holds no slot";
        EXPECT_FALSE(uploader()->inProgress()) << "nor holds any timeline back";
        EXPECT_EQ(lastRequest(), row.lastRequest);
        // A prefix is enough because a row may go on, for example with the time since when the
        // service has been unavailable.
        EXPECT_TRUE(rowOf(file).starts_with(row.words)) << rowOf(file);
        release(row.release);
    }
    auto finished = waitForUpload(file);
    ASSERT_TRUE(finished) << rowOf(file);
    EXPECT_FALSE(finished->count(kUserInfoError));
    EXPECT_EQ(rowOf(file), "done");
    // LookupAnswered404 comes here: the 404 for the erased folder must not stop it, so its last
    // request is the POST that creates the document.
    if (row.waitsIn == UploadState::Finished) {
        EXPECT_EQ(lastRequest(), row.lastRequest);
    }
    if (row.kind == Kind::Edit) {
        EXPECT_EQ(serverContent("plan", 2), kLocal);
    } else {
        std::vector<nlohmann::json> found;
        const auto state = server.tenantState("t1");
        for (const auto& document : state["documents"])
            if (document.value("filename", "") == "new.txt" && !document.value("trashed", false))
                found.push_back(document);
        // Exactly one, because an upload that lost its answer and sent again could leave two
        // documents of the same name.
        ASSERT_EQ(found.size(), 1u) << state["documents"].dump();
        EXPECT_EQ(found[0]["hash"], md5Hex(kLocal));
        EXPECT_EQ(found[0]["folders"], nlohmann::json::array({folderMadeAgain.empty() ? std::string("f1") : folderMadeAgain}));
    }
    for (const auto& notice : userNotices)
        EXPECT_EQ(notice.find("error uploading"), std::string::npos) << "a failure told where nothing failed: " << notice;
}

nlohmann::json fault(const char* method, const char* path, int status, int times = 0)
{
    // With times 0, the default, the fault answers until it is cleared; with 1 it answers a single
    // request and the next one reaches the server proper.
    return {{"method", method}, {"path", path}, {"status", status}, {"times", times}};
}

// The pairs differ by one detail. AnswerLost keeps its 502, so the POST stays last; LookupNotAsked
// spends its 502 on one POST, and the lookup that follows meets the 503. FolderGone gets a true
// answer about the folder and waits for it to be made again, while a 503 or 403 to the same
// question leaves it waiting for an answer. WorkspaceRefused is written out because fault()
// carries no body.
INSTANTIATE_TEST_SUITE_P(
    Rows, UploadTableTest,
    ::testing::Values(
        TableRow{"AttemptFailed", Kind::Edit, {fault("POST", "/api/document/plan", 503)}, Staged::Nothing,
                 UploadState::AwaitingAttempt, "POST /api/document/plan", "retrying: the service is unavailable", Release::FaultsEnd},
        TableRow{"VersionNotAsked", Kind::Edit, {fault("GET", "/api/document/plan", 503)}, Staged::Nothing,
                 UploadState::AwaitingVersion, "GET /api/document/plan", "retrying: the service is unavailable", Release::FaultsEnd},
        TableRow{"AnswerLost", Kind::NewFile, {fault("POST", "/api/documents", 502)}, Staged::Nothing,
                 UploadState::AwaitingLostAnswer, "POST /api/documents", "retrying: a gateway in front of the service failed",
                 Release::FaultsEnd},
        TableRow{"LookupNotAsked", Kind::NewFile,
                 {fault("POST", "/api/documents", 502, 1), fault("GET", "/api/documents", 503)}, Staged::Nothing,
                 UploadState::AwaitingLookup, "GET /api/documents", "retrying: the service is unavailable", Release::FaultsEnd},
        TableRow{"LookupNotAllowed", Kind::NewFile,
                 {fault("POST", "/api/documents", 502, 1), fault("GET", "/api/documents", 403)}, Staged::Nothing,
                 UploadState::AwaitingLookup, "GET /api/documents", "waiting: not allowed in Plans", Release::FaultsEnd},
        TableRow{"LookupAnswered404", Kind::NewFile, {}, Staged::SentBeforeToAnErasedFolder, UploadState::Finished,
                 "POST /api/documents", "", Release::FaultsEnd},
        TableRow{"FolderGone", Kind::NewFile, {}, Staged::FolderErased, UploadState::AwaitingFolderMadeAgain,
                 "GET /api/folder/f1", "waiting: its folder was deleted on the service", Release::FolderMadeAgain},
        TableRow{"FolderGoneItsQuestionFailing", Kind::NewFile, {fault("GET", "/api/folder/f1", 503)}, Staged::FolderErased,
                 UploadState::AwaitingFolderAnswer, "GET /api/folder/f1", "waiting: the service could not be asked",
                 Release::FolderMadeAgain},
        TableRow{"FolderQuestionNotAllowed", Kind::NewFile, {fault("GET", "/api/folder/f1", 403)}, Staged::FolderErased,
                 UploadState::AwaitingFolderAnswer, "GET /api/folder/f1", "waiting: not allowed in Plans",
                 Release::FolderMadeAgain},
        TableRow{"SignInLost", Kind::NewFile, {}, Staged::SignInLost, UploadState::AwaitingSignIn, "POST /api/documents",
                 "waiting: the sign-in must be renewed", Release::SignedInAgain},
        TableRow{"WorkspaceRefused", Kind::Edit,
                 {{{"method", "POST"}, {"path", "/api/document/plan"}, {"status", 401}, {"body", kAuthError2FAEnforced}, {"times", 0}}},
                 Staged::AnotherWorkspace, UploadState::AwaitingAccess, "POST /api/document/plan",
                 "waiting: the service does not let you into its workspace now", Release::LetInAgain}),
    [](const ::testing::TestParamInfo<TableRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvia::test
