/*
 * Runs real uploads from the transfer manager against the fixture's server and checks three places
 * afterwards: the server's documents and journal, the local records with their content cache, and
 * what the person was told. Each test prepares a file, usually lays a fault, starts the upload and
 * pumps the main queue until an end is announced or a wait is reached. The end arrives as a
 * notification whose error entry separates failure from success. Delays are measured on the main
 * queue's clock. Where a test loops over cases, the server's journal runs on through them, so
 * counts are taken relative to what was there before.
 */
#include "integration/Transfer/TransferFixture.h"

#include "CoreLib/DataProvider/Root/ServiceFailure.h"
#include "CoreLib/FileTransferManager/FTMUploadOperation.h"
#include "CoreLib/Persistence/SavesInProgress.h"
#include "Platform/Digest.h"
#include "Platform/OperationQueue.h"

#include <algorithm>
#include <ctime>
#include <functional>

namespace quorvia::test {
namespace {

// The server starts with "plan" at version 1. An accepted edit therefore shows as version 2, a
// refused one leaves 1, and an edit sent twice would show as 3.
class UploadTest : public TransferFixture {
protected:
    nlohmann::json documents() const override
    {
        return nlohmann::json::array(
            {{{"id", "plan"}, {"filename", "plan.txt"}, {"content", "version one"}, {"folders", {"f1"}}}});
    }

    // The mirror's copy of the server's "plan" at version 1, its content on disk edited.
    std::shared_ptr<DBFile> editedPlan(const std::string& content)
    {
        auto document = mirrorDocument("plan", "plan.txt", 1);
        // Says that the content on disk belongs to version 1; it is set before the data file's
        // place is asked for, so that the edit is written where the upload will look.
        document->setDiskVersion(1);
        dao->save();
        writeFile(*document->dataFileURL(), content);
        return document->files().front();
    }

    std::shared_ptr<FTMUpload> uploader() { return transfers->uploadManager(); }

    // The new document's identifier, checked against the server's record and bytes.
    std::string expectNewDocument(const std::shared_ptr<DBFile>& file, const std::string& content)
    {
        // Looks for an end already announced, so callers wait for the upload first.
        auto finished = uploadFinished(file);
        EXPECT_TRUE(finished);
        // EXPECT with a return instead of ASSERT, since ASSERT works only in functions returning
        // void. The empty identifier makes the caller's own checks fail.
        if (!finished)
            return {};
        EXPECT_FALSE(finished->count(kUserInfoError));
        auto document = file->document();
        EXPECT_TRUE(document);
        if (!document)
            return {};
        EXPECT_EQ(document->version(), 1);
        EXPECT_EQ(document->diskVersion(), 1);
        EXPECT_EQ(document->owner(), "u1");
        EXPECT_TRUE(document->hasPreview());
        EXPECT_EQ(serverContent(document->entityID(), 1), content);
        // The content cache moved to the document's name before the end was announced.
        EXPECT_EQ(readFile(downloads() / document->entityID() / "1" / document->entityID()), content);
        // The folder under the file's first identifier must be gone: the cache is moved to the
        // document's identifier, not copied.
        EXPECT_FALSE(std::filesystem::exists(downloads() / file->entityID()));
        return document->entityID();
    }
};

// The parent decides where the document lands: the fixture's folder by default, or the collection
// when it is passed. At the root the folders list is empty and the collection is named instead.
TEST_F(UploadTest, NewDocumentsGoIntoTheirFolderOrCollectionRoot)
{
    auto inFolder = localFile("0b1f", "notes.txt", "in the folder");
    auto atRoot = localFile("7c2e", "readme.txt", "at the collection root", collection);
    // Both are started before either is waited for, so they are under way together.
    transfers->upload(inFolder);
    transfers->upload(atRoot);
    ASSERT_TRUE(waitForUpload(inFolder));
    ASSERT_TRUE(waitForUpload(atRoot));

    auto folderDocument = serverDocument(expectNewDocument(inFolder, "in the folder"));
    auto rootDocument = serverDocument(expectNewDocument(atRoot, "at the collection root"));
    ASSERT_TRUE(folderDocument.is_object());
    ASSERT_TRUE(rootDocument.is_object());
    EXPECT_EQ(folderDocument["filename"], "notes.txt");
    EXPECT_EQ(folderDocument["folders"], nlohmann::json::array({"f1"}));
    EXPECT_EQ(rootDocument["filename"], "readme.txt");
    EXPECT_EQ(rootDocument["collections"]["visible"], nlohmann::json::array({"c1"}));
    EXPECT_EQ(rootDocument["folders"], nlohmann::json::array());

    for (const auto& entry : journalFor("/api/documents")) {
        // The order counts as well: the metadata part comes before the bytes.
        EXPECT_EQ(entry["parts"], nlohmann::json::array({"metadata", "document"}));
    }
    EXPECT_FALSE(uploader()->inProgress());
    EXPECT_TRUE(userNotices.empty());
}

TEST_F(UploadTest, ANewVersionKeepsTheDocumentsNameAndMovesTheCache)
{
    auto file = editedPlan("version two");
    // The local name is changed to show that a new version carries content only; the server still
    // calls the document plan.txt afterwards.
    file->setFilename("plan renamed locally.txt");
    dao->save();
    transfers->upload(file);
    auto finished = waitForUpload(file);
    ASSERT_TRUE(finished);
    EXPECT_FALSE(finished->count(kUserInfoError));
    EXPECT_EQ(file->document()->version(), 2);
    EXPECT_EQ(file->document()->diskVersion(), 2);
    EXPECT_EQ(serverContent("plan", 2), "version two");
    EXPECT_EQ(serverDocument("plan")["filename"], "plan.txt");
    EXPECT_EQ(readFile(downloads() / "plan" / "2" / "plan"), "version two");
    // The earlier version's folder goes with the move, so the cache holds the content once, under
    // version 2.
    EXPECT_FALSE(std::filesystem::exists(downloads() / "plan" / "1"));
}

// Measures the wait from start to end on the main queue's clock. Retry-After 30 gives 30 + 15 = 45
// seconds, and no header gives the plain 3.
TEST_F(UploadTest, TooManyRequestsWaitsRetryAfterPlusFifteenOrThreeSeconds)
{
    struct Case {
        std::optional<std::string> retryAfter;
        double delay;
    };
    for (const auto& [retryAfter, delay] :
         {Case{"30", 45}, Case{std::nullopt, 3}, Case{"Wed, 21 Oct 2026 07:28:00 GMT", 15}}) {
        SCOPED_TRACE(retryAfter.value_or("none"));
        // Ends announced by the earlier case must not be taken for this one's, and no earlier
        // fault may be left to add its delay.
        posted.clear();
        server.clearFaults();
        nlohmann::json fault = {{"method", "POST"}, {"path", "/api/documents"}, {"status", 429}, {"body", "slow down"}};
        if (retryAfter)
            fault["headers"] = {{"Retry-After", *retryAfter}};
        // It has to answer one request only: a second 429 would add the delay again and miss the
        // tolerance of one second.
        server.addFault(fault);
        // The header's length keeps the identifiers apart: "30" makes f-2, a missing header
        // f-none.
        auto file = localFile(retryAfter ? "f-" + std::to_string(retryAfter->size()) : "f-none", "busy.txt", "busy");
        const double startedAt = mainQueue->now();
        transfers->upload(file);
        ASSERT_TRUE(waitForUpload(file));
        EXPECT_NEAR(mainQueue->now() - startedAt, delay, 1.0);
        expectNewDocument(file, "busy");
    }
    EXPECT_TRUE(userNotices.empty());
}

// Retry-After in both of its forms is waited for in full (at most a day), plus the margin.
TEST_F(UploadTest, RetryAfterIsReadInBothFormsAndWaitedInFull)
{
    // An absent or empty header means the plain retry of 3 seconds, without the margin of 15.
    EXPECT_EQ(FTMUploadOperation::retryDelayFor429(std::nullopt), 3);
    EXPECT_EQ(FTMUploadOperation::retryDelayFor429(""), 3);
    EXPECT_EQ(FTMUploadOperation::retryDelayFor429("0"), 15);
    EXPECT_EQ(FTMUploadOperation::retryDelayFor429("30"), 45);
    // Neither a negative nor a fractional number counts as a wait, so the margin alone is left.
    // Blanks around a whole number are ignored.
    EXPECT_EQ(FTMUploadOperation::retryDelayFor429("-5"), 15);
    EXPECT_EQ(FTMUploadOperation::retryDelayFor429("1.5"), 15);
    EXPECT_EQ(FTMUploadOperation::retryDelayFor429(" 30 "), 45);
    EXPECT_EQ(FTMUploadOperation::retryDelayFor429("86400"), 86415);
    // Too large for a 64-bit integer, yet it ends at the cap: one day plus the margin, 86400 + 15.
    EXPECT_EQ(FTMUploadOperation::retryDelayFor429("99999999999999999999"), 86415);
    std::time_t inAMinute = std::time(nullptr) + 60;
    std::tm parts{};
    ::gmtime_r(&inAMinute, &parts);
    char date[64];
    // The day and month names come out in English in the C locale, which a program has until it
    // sets another. The text is 29 characters long and fits the buffer with room to spare.
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    // 60 + 15 = 75. The tolerance covers the date's whole seconds and the time that passes between
    // making and reading it.
    EXPECT_NEAR(FTMUploadOperation::retryDelayFor429(std::string(date)), 75, 2);
}

TEST_F(UploadTest, AConnectionDroppedMidBodyIsRetriedEveryThreeSeconds)
{
    // Two drops cost two waits of 3 seconds, hence the 6 expected below; the third attempt goes
    // through.
    server.addFault({{"method", "POST"}, {"path", "/api/document/plan"}, {"drop", true}, {"times", 2}});
    // Small enough to sit in the socket buffers, so that the client reads the server's hang-up
    // instead of waiting, unable to send, for its idle time-out.
    const std::string content(200 * 1024, 'z');
    auto file = editedPlan(content);
    const double startedAt = mainQueue->now();
    transfers->upload(file);
    auto finished = waitForUpload(file);
    ASSERT_TRUE(finished);
    EXPECT_FALSE(finished->count(kUserInfoError));
    EXPECT_NEAR(mainQueue->now() - startedAt, 6.0, 1.0);
    EXPECT_EQ(serverContent("plan", 2), content);
    // A dropped attempt is not announced as an end; only the last one is.
    EXPECT_EQ(postedNamed(kFtmDocumentUploadFinishedNotification).size(), 1u);
}

TEST_F(UploadTest, AnExpiredTokenDuringAnUploadIsRefreshedAndTheChangeKept)
{
    // Only the server's side changes: the client goes on with the token it has and learns of the
    // expiry from a 401.
    server.control("POST", "expire-tokens", {{"tenant", "t1"}});
    auto file = editedPlan("written while the token expired");
    transfers->upload(file);
    auto finished = waitForUpload(file);
    ASSERT_TRUE(finished);
    EXPECT_FALSE(finished->count(kUserInfoError));
    EXPECT_GE(refresh->requested, 1);
    EXPECT_EQ(serverContent("plan", 2), "written while the token expired");
    // The expired token meets the question before the upload or the upload itself; either way
    // the bytes go once the token is new.
    std::vector<nlohmann::json> attempts;
    for (const auto& entry : journalFor("/api/document/plan"))
        attempts.push_back(entry);
    ASSERT_FALSE(attempts.empty());
    EXPECT_EQ(attempts.front()["status"], 401);
    std::size_t accepted = 0;
    for (const auto& entry : attempts)
        accepted += entry["method"] == "POST" && entry["status"] == 200 ? 1 : 0;
    EXPECT_EQ(accepted, 1u);
}

TEST_F(UploadTest, AnUploadWhoseRefreshFailsForGoodWaitsUntilANewSignInAndThenGoesOnce)
{
    // Set before the tokens expire, so the first refresh the upload asks for is already refused.
    refresh->failForGood = true;
    server.control("POST", "expire-tokens", {{"tenant", "t1"}});
    auto file = editedPlan("written while the sign-in was lost");
    transfers->upload(file);
    // Both conditions are needed: the refresh was tried, and the upload was then parked under its
    // tenant instead of ending.
    ASSERT_TRUE(waitFor([&] { return refresh->requested >= 1 && uploader()->parkedCount("t1") == 1; }));
    waitFor([] { return false; }, 60);  // a minute goes by without a new sign-in
    // These checks of absence mean something only after the minute above: an upload that gave up
    // late would have announced its end by now.
    EXPECT_FALSE(uploadFinished(file));
    EXPECT_FALSE(file->transferFailed());
    EXPECT_TRUE(userNotices.empty()) << "the sign-in's own alert tells the user, once";
    EXPECT_EQ(uploader()->parkedCount("t1"), 1u);

    // A new sign-in gives the tenant a token and announces it as a refresh.
    refresh->failForGood = false;
    refresh->refreshTokenForTenant("t1");
    auto finished = waitForUpload(file);
    ASSERT_TRUE(finished);
    EXPECT_FALSE(finished->count(kUserInfoError));
    EXPECT_EQ(serverContent("plan", 2), "written while the sign-in was lost");
    std::size_t accepted = 0;
    for (const auto& entry : journalFor("/api/document/plan"))
        if (entry["method"] == "POST" && entry["status"] == 200)
            ++accepted;
    // Waking a parked upload must send it once, and the parked count must return to zero, or a
    // later sign-in could wake it again.
    EXPECT_EQ(accepted, 1u);
    EXPECT_EQ(uploader()->parkedCount("t1"), 0u);
}

// A 403 to the upload itself ends it, with no retry: the error is announced, the file is marked
// failed, the person gets one notice with the reason, and both sides stay at version 1.
TEST_F(UploadTest, ARefusedUploadIsAFinalFailureTheUserIsToldOf)
{
    server.addFault({{"method", "POST"}, {"path", "/api/document/plan"}, {"status", 403}, {"body", "{}"}});
    auto file = editedPlan("refused");
    transfers->upload(file);
    auto finished = waitForUpload(file);
    ASSERT_TRUE(finished);
    auto error = errorValue(*finished, kUserInfoError);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, kQVErrorUploadingDocument);
    EXPECT_TRUE(file->transferFailed());
    EXPECT_EQ(file->document()->version(), 1);
    EXPECT_EQ(userNotices,
              std::vector<std::string>{"There was an error uploading plan.txt: the service does not allow it."});
    EXPECT_EQ(serverDocument("plan")["version"], 1);
}

TEST_F(UploadTest, ARefusedFileShowsAsFailedUntilItsNextUploadSucceeds)
{
    // Limited to one answer, so the second upload reaches the server proper.
    server.addFault({{"method", "POST"}, {"path", "/api/document/plan"}, {"status", 403}, {"body", "{}"}, {"times", 1}});
    auto file = editedPlan("refused first");
    transfers->upload(file);
    ASSERT_TRUE(waitForUpload(file));
    EXPECT_TRUE(file->transferFailed());
    EXPECT_EQ(file->currentSyncStatus(), CurrentSyncStatusTransferFailed);
    // A refusal leaves the edited bytes on disk; they are the only copy of the person's change.
    EXPECT_EQ(readFile(*file->dataFileURL()), "refused first");

    // Written again: the next upload goes, and the file no longer shows as failed.
    writeFile(*file->dataFileURL(), "sent second");
    transfers->upload(file);
    // The first upload's end is still among the posted notifications, so the second is recognised
    // by the count reaching two.
    ASSERT_TRUE(waitFor([&] { return postedNamed(kFtmDocumentUploadFinishedNotification).size() == 2; }));
    EXPECT_FALSE(file->transferFailed());
    EXPECT_NE(file->currentSyncStatus(), CurrentSyncStatusTransferFailed);
    // Version 2, not 3: the refused attempt made no version.
    EXPECT_EQ(serverContent("plan", 2), "sent second");
    EXPECT_EQ(userNotices.size(), 1u);
}

TEST_F(UploadTest, ANewVersionIsRecordedOnlyOnceItsContentMovedAndAFailedMoveIsTriedAgain)
{
    auto file = editedPlan("version two");
    // Something in the next version's folder: the move fails while it is there.
    const auto inTheWay = downloads() / "plan" / "2" / "in the way";
    // A folder that already holds something cannot be replaced by a rename, so the block stands in
    // exactly the place the cache must move to.
    std::filesystem::create_directories(inTheWay);
    transfers->upload(file);
    // Waits for the server's side first, so that what remains unfinished is the local move and not
    // the sending.
    ASSERT_TRUE(waitFor([&] { return serverDocument("plan")["version"] == 2; }));
    // Two retry delays and a second let the move be tried again and fail again.
    waitFor([] { return false; }, 2 * kUploadRetryDelay + 1);
    EXPECT_FALSE(uploadFinished(file));
    // The record stays at 1 while the server has 2: were it raised before the move, the file would
    // be looked for in a folder that does not hold its content.
    EXPECT_EQ(file->document()->version(), 1);
    EXPECT_EQ(readFile(*file->dataFileURL()), "version two") << "the file reads its content where it is";

    // Takes away the whole folder of version 2, not just the entry in it, so the move finds its
    // place free.
    std::filesystem::remove_all(inTheWay.parent_path());
    auto finished = waitForUpload(file);
    ASSERT_TRUE(finished);
    EXPECT_FALSE(finished->count(kUserInfoError));
    EXPECT_EQ(file->document()->version(), 2);
    EXPECT_EQ(file->document()->diskVersion(), 2);
    EXPECT_EQ(readFile(*file->dataFileURL()), "version two");
    EXPECT_EQ(readFile(downloads() / "plan" / "2" / "plan"), "version two");
    // A second sending would have made version 3; only the move was repeated.
    EXPECT_EQ(serverDocument("plan")["version"], 2) << "sent once";
}

TEST_F(UploadTest, AFileWithoutContentEndsAtItsStartWithNothingSent)
{
    // Built by hand because localFile() takes content to write; this record is saved with no bytes
    // behind it.
    auto file = dao->file().insertNew();
    file->setEntityID("9a9a");
    file->setFilename("ghost.txt");
    file->setParent(folder);
    dao->save();
    transfers->upload(file);
    auto finished = waitForUpload(file);
    ASSERT_TRUE(finished);
    auto error = errorValue(*finished, kUserInfoError);
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is(kQVErrorDomain, 1));
    EXPECT_TRUE(file->transferFailed());
    // The file is marked failed and the error announced, but the person gets no notice, unlike
    // after a refusal by the service.
    EXPECT_TRUE(userNotices.empty());
    EXPECT_TRUE(journalFor("/api/documents").empty());
}

TEST_F(UploadTest, AnUploadCancelledWhileWaitingToRetryEndsWithoutANotice)
{
    // Through the file's transfers, and through the service as the upload operation cancels.
    const std::vector<std::function<void(const std::shared_ptr<DBFile>&)>> cancels = {
        [&](const std::shared_ptr<DBFile>& file) { transfers->cancelTransfersFor(file); },
        [&](const std::shared_ptr<DBFile>& file) {
            static_cast<FileTransferService&>(*transfers).cancelUploadFor(file->objectID());
        },
    };
    // Times 2 gives each way of cancelling one 429. The wait it causes is 600 + 15 = 615 seconds,
    // far beyond the 10 allowed after the cancel, so an end within those can only come from
    // cancelling.
    server.addFault({{"method", "POST"}, {"path", "/api/document/plan"}, {"status", 429},
                     {"headers", {{"Retry-After", "600"}}}, {"times", 2}});
    for (size_t i = 0; i < cancels.size(); ++i) {
        SCOPED_TRACE(i);
        auto file = editedPlan("never sent");
        transfers->upload(file);
        ASSERT_TRUE(waitFor([&] {
            std::size_t posts = 0;
            for (const auto& entry : journalFor("/api/document/plan"))
                posts += entry["method"] == "POST" ? 1 : 0;
            // The journal keeps the POST of the earlier round, so round i expects i + 1 of them.
            return posts == i + 1 && uploader()->transfers().size() == 1;
        }));
        // The journal shows the request before the client has handled its answer; this lets
        // pending work run, so the cancel meets the wait and not the request.
        mainQueue->runPending();
        cancels[i](file);
        auto finished = waitForUpload(file, 10);
        ASSERT_TRUE(finished);
        // A cancelled upload ends with an error in its notification, though nothing is told to the
        // person.
        EXPECT_TRUE(finished->count(kUserInfoError));
        EXPECT_TRUE(userNotices.empty());
        EXPECT_FALSE(uploader()->inProgress());
    }
}

// Between two attempts an upload holds no slot and is not "in progress" (the timeline goes on),
// and its row says why it waits: retrying after a 503, waiting while the service has no space
// (told to the person once). When the service takes it, it goes once and the row says done.
TEST_F(UploadTest, AnUploadWaitingForItsNextAttemptHoldsNoSlotAndItsRowSaysWhy)
{
    struct Case {
        int status;
        const char* state;
        std::size_t notices;
    };
    auto file = editedPlan("edited");
    for (const auto& [status, state, notices] : {Case{503, "retrying: the service is unavailable since ", 0},
                                                  Case{507, "waiting: the service has no space left", 1}}) {
        SCOPED_TRACE(status);
        // The file serves both cases, so notices and ends of the 503 case are cleared before the
        // 507 one is judged.
        userNotices.clear();
        posted.clear();
        // The returned identifier lets this one fault be removed later. With times 0 it lasts
        // until then.
        const auto fault = server.addFault({{"method", "POST"}, {"path", "/api/document/plan"}, {"status", status}, {"times", 0}});
        writeFile(*file->dataFileURL(), "sent at last " + std::to_string(status));
        transfers->upload(file);
        // The earlier case's requests stay in the journal; refusals are counted from this point
        // on.
        const auto since = journalFor("/api/document/plan").size();
        auto refusals = [&] {
            std::size_t count = 0;
            const auto entries = journalFor("/api/document/plan");
            for (std::size_t index = since; index < entries.size(); ++index) {
                const auto& entry = entries[index];
                count += entry["method"] == "POST" && entry["status"] == status ? 1 : 0;
            }
            return count;
        };
        // Three refusals show that the wait came back after repeated attempts, which is what gives
        // the check for a single notice its weight.
        ASSERT_TRUE(waitFor([&] { return refusals() >= 3; }, 120));
        // The service's journal is ahead of the client: wait until an answer has put the upload
        // into its wait before looking at it.
        ASSERT_TRUE(waitFor([&] {
            const auto waiting = uploader()->uploadOperations().operations();
            return waiting.size() == 1 && waiting[0]->isOutOfSlot();
        }, 120));
        auto operations = uploader()->uploadOperations().operations();
        ASSERT_EQ(operations.size(), 1u);
        EXPECT_TRUE(operations[0]->isOutOfSlot()) << "it waits without its slot";
        EXPECT_FALSE(uploader()->inProgress()) << "a waiting upload does not hold the timeline back";
        const auto& rows = uploader()->ledger().transfers();
        ASSERT_FALSE(rows.empty());
        EXPECT_TRUE(rows.front()->stateInWords().starts_with(state)) << rows.front()->stateInWords();
        // The row counts as in progress although the uploader as a whole does not: the transfer is
        // unfinished, but holds nothing back.
        EXPECT_TRUE(rows.front()->transferInProgress());
        // Counts by the notice's words, so the 503 case expects none and the 507 case exactly one,
        // however many attempts were refused.
        std::size_t told = 0;
        for (const auto& notice : userNotices)
            told += notice.find("no space is left on the service") != std::string::npos ? 1 : 0;
        EXPECT_EQ(told, notices) << "a condition that lasts is told once";
        EXPECT_EQ(readFile(*file->dataFileURL()), "sent at last " + std::to_string(status)) << "the bytes stay";

        server.control("DELETE", "faults/" + fault);
        auto finished = waitForUpload(file, 600);
        ASSERT_TRUE(finished);
        EXPECT_FALSE(finished->count(kUserInfoError));
        EXPECT_EQ(serverDocument("plan")["hash"], md5Hex("sent at last " + std::to_string(status)));
        EXPECT_EQ(rows.front()->stateInWords(), "done");
    }
}


// Several uploads meet a full service together: the person is told once, in one notice that
// names every one of them; each goes up once the service has room again.
TEST_F(UploadTest, OneNoticeNamesEveryUploadThatMeetsAFullService)
{
    const auto fault = server.addFault({{"method", "POST"}, {"path", "/api/documents"}, {"status", 507}, {"times", 0}});
    // Started in the order c, a, b, while the notice lists a, b, c: its names are sorted and do
    // not depend on who met the refusal first.
    const std::vector<std::shared_ptr<DBFile>> files = {localFile("full-c", "c.txt", "third"), localFile("full-a", "a.txt", "first"),
                                                        localFile("full-b", "b.txt", "second")};
    for (const auto& file : files)
        transfers->upload(file);
    ASSERT_TRUE(waitFor([&] {
        const auto waiting = uploader()->uploadOperations().operations();
        // The size is checked first because all_of is true for an empty list, which would pass
        // before any upload was queued.
        return waiting.size() == files.size() &&
               std::all_of(waiting.begin(), waiting.end(), [](const auto& operation) { return operation->isOutOfSlot(); }) &&
               !userNotices.empty();
    }, 120));
    // Whoever else would join the notice has had its time.
    waitFor([] { return false; }, 2 * ServiceFailure::kGatherSeconds);
    EXPECT_EQ(userNotices,
              std::vector<std::string>{"The uploads of a.txt, b.txt and c.txt are waiting: no space is left on the service."});

    server.control("DELETE", "faults/" + fault);
    for (const auto& file : files) {
        auto finished = waitForUpload(file, 600);
        ASSERT_TRUE(finished);
        EXPECT_FALSE(finished->count(kUserInfoError));
    }
    // The same count after the uploads have ended: going up brings no further notice.
    EXPECT_EQ(userNotices.size(), 1u) << "told once";
}

// The drive holds a save of the file open (half of its bytes written): the upload takes nothing
// until it is closed, holding no slot meanwhile and saying why it waits, then sends the whole
// save; the digest it keeps as the document's base is the service's. Small content is copied on
// the main thread, large content beside it.
TEST_F(UploadTest, AnUploadSendsOnlyAClosedSaveAndKeepsTheServicesDigest)
{
    struct Case {
        const char* name;
        std::size_t size;
    };
    // The larger size is 17 bytes past a multiple of 4096, so its last block is a partial one.
    for (const auto& [name, size] : {Case{"small", 20 * 1024}, Case{"large", 3 * 1024 * 1024 + 17}}) {
        SCOPED_TRACE(name);
        std::string whole(size, 'w');
        // Marks the start of each 4096-byte block with a letter: offset 0 gets a, 4096 gets b, and
        // after z it begins again. Neighbouring blocks differ, so a lost or swapped one changes
        // the digest.
        for (std::size_t at = 0; at < size; at += 4096)
            whole[at] = static_cast<char>('a' + (at / 4096) % 26);
        // Created empty, so that there is a file on disk to take the identity from before the save
        // begins.
        auto file = localFile(std::string("saved-") + name, std::string(name) + ".txt", "");
        const auto content = *file->dataFileURL();
        const auto identity = SavesInProgress::identityOf(content);
        ASSERT_TRUE(identity);
        // Announced before the first half is written, so there is no moment when half a file looks
        // like a closed save.
        SavesInProgress::begin(*identity);
        writeFile(content, whole.substr(0, size / 2));
        const auto sentBefore = journalFor("/api/documents").size();
        transfers->upload(file);
        auto waitingRow = [&] {
            for (const auto& row : uploader()->ledger().transfers())
                if (row->stateInWords() == "waiting: the file is still being written")
                    return true;
            return false;
        };
        ASSERT_TRUE(waitFor(waitingRow, 60));
        // Five more seconds in the wait give a premature sending the time to show up in the
        // journal.
        mainQueue->runUntil([] { return false; }, 5);
        auto operations = uploader()->uploadOperations().operations();
        ASSERT_EQ(operations.size(), 1u);
        EXPECT_TRUE(operations[0]->isOutOfSlot()) << "it waits without its slot";
        EXPECT_EQ(journalFor("/api/documents").size(), sentBefore) << "nothing sent while the save is open";

        // The rest is written before the save is ended; the other way round, the upload could take
        // the half.
        writeFile(content, whole);
        SavesInProgress::end(*identity);
        auto finished = waitForUpload(file, 600);
        ASSERT_TRUE(finished);
        EXPECT_FALSE(finished->count(kUserInfoError));
        ASSERT_TRUE(file->document());
        const auto onService = serverDocument(file->document()->entityID());
        EXPECT_EQ(onService["hash"], md5Hex(whole));
        // The kept base must equal the digest of the whole save, not that of the half the upload
        // met first.
        EXPECT_EQ(file->document()->baseHash(), onService["hash"].get<std::string>());
        EXPECT_EQ(serverContent(file->document()->entityID(), 1), whole);
    }
}

}  // namespace
}  // namespace quorvia::test
