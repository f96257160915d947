/*
 * Drives the transfer ledger only through posted notifications, apart from one status set by hand,
 * and reads its rows back. One ledger observes download events and the other upload events on the
 * same notification center, so each test can also show that a notice for one kind leaves the other
 * ledger alone. Rows are looked up by object ID, and a new start or schedule puts its row at the
 * front. The rows are read straight after each post, so the ledger must be up to date when the
 * post returns. The last two tests need no ledger and check the retry rules and the previewable
 * extensions.
 */
#include "CoreLib/Base/ConflictNotifications.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/FileTransferManager/DocumentPreview/DocumentPreviewFileExtensions.h"
#include "CoreLib/FileTransferManager/FTMAbstract.h"
#include "CoreLib/FileTransferManager/FTMLedger.h"
#include "CoreLib/FileTransferManager/FTMOperation.h"
#include "Platform/Http/HttpError.h"
#include "Platform/NotificationCenter.h"
#include "support/VirtualMainQueue.h"

#include <gtest/gtest.h>

namespace quorvia::test {
namespace {

// Downloads use the default entity and uploads pass "DBFile", so a download and an upload with the
// same key still have different IDs.
ObjectID record(int key, const char* entity = "DBDocument") { return ObjectID{"store", entity, key}; }

// A ledger of each kind fed by the transfer notifications, as the managers post them.
class LedgerTest : public ::testing::Test {
protected:
    // The ledgers are built with the registry alone, so the center must be set there before they
    // are told to observe.
    void SetUp() override
    {
        registry.setNotificationCenter(&center);
        downloads.observeDownloadEvents();
        uploads.observeUploadEvents();
        // Neither handler looks at the sender, so the counters cover both ledgers together.
        center.addObserver(this, kFtmLedgerUpdatedNotification, [this](const Notification&) { ++updates; });
        center.addObserver(this, kFtmLedgerProgressUpdatedNotification, [this](const Notification&) { ++progressUpdates; });
    }
    // The handlers capture this and write to the counters, so they are removed before the members
    // are destroyed.
    void TearDown() override { center.removeObserver(this); }

    // Returns a fresh copy each time, which lets a test add or erase keys to turn the same
    // transfer into a progress, failure or cancel notice.
    static UserInfo download(int key, const std::string& name = "doc.txt")
    {
        return {{"documentMID", record(key)}, {kUserInfoTenantID, std::string("t1")}, {"filename", name}};
    }
    static UserInfo upload(int key, const std::string& name = "file.txt")
    {
        return {{"fileMID", record(key, "DBFile")}, {kUserInfoTenantID, std::string("t1")}, {"filename", name}};
    }
    // Flattens a ledger front to back into key and status pairs, so one comparison checks the
    // number of rows, their order and their states.
    static std::vector<std::pair<std::int64_t, FileTransferStatus>> rows(const FTMLedger& ledger)
    {
        std::vector<std::pair<std::int64_t, FileTransferStatus>> out;
        for (const auto& row : ledger.transfers())
            out.emplace_back(row->entityMID().primaryKey, row->transferStatus());
        return out;
    }

    // Members are destroyed in reverse order: the ledgers go first, while the registry, the center
    // and the queue they were set up with still exist.
    ScopedVirtualMainQueue mainQueue;
    NotificationCenter center;
    ServiceRegistry registry;
    FTMLedger downloads{registry};
    FTMLedger uploads{registry};
    int updates = 0;
    int progressUpdates = 0;
};

TEST_F(LedgerTest, RowsFollowTheTransferFromStartToEnd)
{
    center.post(kFtmDocumentDownloadStartedNotification, download(1));
    center.post(kFtmDocumentDownloadStartedNotification, download(2));
    auto progress = download(1);
    progress["progress"] = 0.5;
    progress["download"] = std::string("1");
    center.post(kFtmTransferProgressNotification, progress);
    // Document 2 started later and took the front, so document 1 is at the back.
    EXPECT_EQ(downloads.transfers().back()->progress(), 0.5);

    auto failed = download(2);
    // The finish carries no name, so the "doc.txt" expected below can only come from the start
    // notification.
    failed.erase("filename");
    failed[kUserInfoError] = Error{kQVErrorDomain, 404, "gone", {}};
    center.post(kFtmDocumentDownloadFinishedNotification, failed);
    center.post(kFtmDocumentDownloadFinishedNotification, download(1));
    using Rows = std::vector<std::pair<std::int64_t, FileTransferStatus>>;
    // Finishing does not move a row: 1 ended last, yet 2 stays in front because it started last.
    EXPECT_EQ(rows(downloads), (Rows{{2, FileTransferStatusFailed}, {1, FileTransferStatusCompleted}}));
    EXPECT_EQ(downloads.transfers().front()->filename(), "doc.txt");

    // Downloading again moves the row to the front, running, progress back at 0.
    center.post(kFtmDocumentDownloadStartedNotification, download(1));
    EXPECT_EQ(rows(downloads), (Rows{{1, FileTransferStatusRunning}, {2, FileTransferStatusFailed}}));
    EXPECT_EQ(downloads.transfers().front()->progress(), 0);
    // Two starts, two finishes and the restart make five; the progress notice is counted apart.
    EXPECT_EQ(updates, 5);
    EXPECT_EQ(progressUpdates, 1);
    EXPECT_TRUE(uploads.transfers().empty());
}

TEST_F(LedgerTest, UploadsStayQueuedWhileSendingAndANullErrorIsAFailure)
{
    center.post(kFtmDocumentUploadScheduledNotification, upload(7));
    auto progress = upload(7);
    progress["progress"] = 0.25;
    progress["upload"] = std::string("1");
    center.post(kFtmTransferProgressNotification, progress);
    ASSERT_EQ(uploads.transfers().size(), 1u);
    // Progress alone does not make an upload running: the row keeps its queued state while its
    // fraction moves to 0.25.
    EXPECT_EQ(uploads.transfers().front()->transferStatus(), FileTransferStatusQueued);
    EXPECT_EQ(uploads.transfers().front()->progress(), 0.25);
    EXPECT_TRUE(downloads.transfers().empty());

    auto cancelled = upload(7);
    // The error key is present but holds an empty value. What counts is the presence of the key,
    // since a finish without it completes the row, as for upload 8 below.
    cancelled[kUserInfoError] = Value();
    center.post(kFtmDocumentUploadFinishedNotification, cancelled);
    EXPECT_EQ(uploads.transfers().front()->transferStatus(), FileTransferStatusFailed);

    // A finish for a row no longer listed adds one; a schedule without a file is ignored.
    center.post(kFtmDocumentUploadFinishedNotification, upload(8));
    center.post(kFtmDocumentUploadScheduledNotification, {{kUserInfoTenantID, std::string("t1")}});
    EXPECT_EQ(rows(uploads), (std::vector<std::pair<std::int64_t, FileTransferStatus>>{
                                 {8, FileTransferStatusCompleted}, {7, FileTransferStatusFailed}}));
}

// A removal on the service's word sets the bytes of a waiting upload aside, then cancels it:
// the row says where the bytes are, in the person's words, and the cancel does not make it a
// failure.
TEST_F(LedgerTest, AnUploadWhoseBytesWereSetAsideSaysWhereNotFailed)
{
    // Built under the home directory because the row's wording is expected to shorten that part to
    // "~".
    const auto folder = Context::userHomeDirectory() / "Quorvia Kept Files" / "removed" / "Acme";
    center.post(kFtmDocumentUploadScheduledNotification, upload(7));
    center.post(kFtmDocumentUploadScheduledNotification, upload(8));
    auto setAside = upload(7);
    setAside["keptIn"] = folder.string();
    center.post(kFtmUploadSetAsideNotification, setAside);
    auto cancelled = upload(7);
    cancelled[kUserInfoError] = Value();
    center.post(kFtmDocumentUploadFinishedNotification, cancelled);
    // Upload 8 gets the same cancel without having been set aside, which shows that the earlier
    // notice, not the empty error, is what spares upload 7.
    cancelled = upload(8);
    cancelled[kUserInfoError] = Value();
    center.post(kFtmDocumentUploadFinishedNotification, cancelled);

    EXPECT_EQ(rows(uploads), (std::vector<std::pair<std::int64_t, FileTransferStatus>>{
                                 {8, FileTransferStatusFailed}, {7, FileTransferStatusCompleted}}));
    EXPECT_EQ(uploads.transfers().back()->stateInWords(), "kept in ~/Quorvia Kept Files/removed/Acme");
    EXPECT_EQ(uploads.transfers().front()->stateInWords(), "failed") << "a cancel of an upload not set aside stays a failure";
}

// The person took the service's version of a conflict an upload met, whether the upload had
// ended on the conflict before or ends after: its row says what happened, never that it failed.
// A file with no row gets none.
TEST_F(LedgerTest, AnUploadWhoseConflictEndedWithTheServiceVersionTakenSaysSo)
{
    auto conflicted = [](int key) {
        auto info = upload(key);
        info[kUserInfoError] = Error{kQVErrorDomain, kQVErrorVersionConflict, "conflict", {}};
        return info;
    };
    // Upload 3 fails on the conflict before the service's version is taken, upload 4 after it, and
    // 5 is never scheduled, so both orders and the missing row are covered in one pass.
    for (int key : {3, 4})
        center.post(kFtmDocumentUploadScheduledNotification, upload(key));
    center.post(kFtmDocumentUploadFinishedNotification, conflicted(3));
    for (int key : {3, 4, 5})
        center.post(kConflictTheirsTakenNotification, upload(key));
    center.post(kFtmDocumentUploadFinishedNotification, conflicted(4));

    EXPECT_EQ(rows(uploads), (std::vector<std::pair<std::int64_t, FileTransferStatus>>{
                                 {4, FileTransferStatusCompleted}, {3, FileTransferStatusCompleted}}));
    for (const auto& row : uploads.transfers())
        EXPECT_EQ(row->stateInWords(), "server version taken") << row->entityMID().primaryKey;

    // A later save of the file goes up as any other.
    center.post(kFtmDocumentUploadScheduledNotification, upload(3));
    center.post(kFtmDocumentUploadFinishedNotification, upload(3));
    // Scheduling upload 3 again must clear the earlier wording; otherwise this plain finish would
    // still read "server version taken".
    EXPECT_EQ(uploads.transfers().front()->stateInWords(), "done");
}

TEST_F(LedgerTest, ClearingKeepsTheRowsInProgressInTheirOrder)
{
    center.post(kFtmDocumentDownloadStartedNotification, download(4));
    center.post(kFtmDocumentDownloadFinishedNotification, download(4));
    center.post(kFtmDocumentDownloadStartedNotification, download(3));
    center.post(kFtmDocumentDownloadStartedNotification, download(2));
    center.post(kFtmDocumentDownloadFinishedNotification, download(2));
    center.post(kFtmDocumentDownloadStartedNotification, download(1));
    // A started download is running, so the queued state is set directly on the row the ledger
    // holds, to show that clearing spares queued rows as well as running ones.
    downloads.transfers().front()->setTransferStatus(FileTransferStatusQueued);
    // Front to back: 1 queued, 2 completed, 3 running, 4 completed.
    downloads.clearCompletedTransfers();
    EXPECT_EQ(rows(downloads), (std::vector<std::pair<std::int64_t, FileTransferStatus>>{
                                   {1, FileTransferStatusQueued}, {3, FileTransferStatusRunning}}));
}

TEST_F(LedgerTest, TheLedgerKeepsAThousandRowsAndObservesOnce)
{
    for (int key = 1; key <= 1001; ++key)
        center.post(kFtmDocumentDownloadStartedNotification, download(key));
    EXPECT_EQ(downloads.transfers().size(), kMaxTransfersInLedger);
    EXPECT_EQ(downloads.transfers().front()->entityMID().primaryKey, 1001);
    // The 1001st start pushes out the oldest row, key 1, leaving keys 2 to 1001.
    EXPECT_EQ(downloads.transfers().back()->entityMID().primaryKey, 2);
    const int before = updates;
    // SetUp has already made this call. If the second one registered again, the single post below
    // would raise the count by two. The ledger is full by now, so that post also drops a row,
    // which must not add an update of its own.
    downloads.observeDownloadEvents();
    center.post(kFtmDocumentDownloadStartedNotification, download(5000));
    EXPECT_EQ(updates, before + 1);
}

TEST(TransferRetryTest, NetworkErrorsWorthRetryingDifferByManager)
{
    struct Row {
        Error error;
        bool forDownloads;
        bool forUploads;
    };
    const Error tooMany{kQVErrorDomain, kQVErrorUploadingDocument, "",
                        {{kHttpErrorResponseStatusKey, std::to_string(kHTTPTooManyRequests)}}};
    // Has the same domain and code as tooMany and differs only in the response status, so the
    // upload rule has to read the status from the error's details to tell them apart.
    const Error refused{kQVErrorDomain, kQVErrorUploadingDocument, "", {{kHttpErrorResponseStatusKey, "403"}}};
    for (const auto& [error, forDownloads, forUploads] : {
             Row{{kURLErrorDomain, kURLErrorTimedOut, "", {}}, true, true},
             Row{{kURLErrorDomain, kURLErrorNetworkConnectionLost, "", {}}, true, true},
             Row{{kURLErrorDomain, kURLErrorNotConnectedToInternet, "", {}}, true, true},
             Row{{kPOSIXErrorDomain, 57, "", {}}, true, true},
             Row{{kURLErrorDomain, kURLErrorCancelled, "", {}}, false, false},
             Row{{kQVErrorDomain, kQVErrorDownloadFailedSinceTokenExpired, "", {}}, true, false},
             Row{tooMany, false, true},
             Row{refused, false, false},
         }) {
        SCOPED_TRACE(error.description());
        // Downloads are judged by the bare code, uploads by the whole error. A download therefore
        // cannot tell tooMany from refused, and both are expected to be false for it.
        EXPECT_EQ(FTMAbstract::networkErrorWorthRetrying(error.code), forDownloads);
        EXPECT_EQ(FTMOperation::networkErrorWorthRetrying(error), forUploads);
    }
}

TEST(TransferPreviewTest, SupportedExtensionsIgnoreCaseAndBlanksOnly)
{
    DocumentPreviewFileExtensions extensions;
    // Pins the size of the list, so adding or removing an extension means changing this number
    // too.
    EXPECT_EQ(extensions.extensions().size(), 89u);
    for (const char* yes : {"pdf", "PDF", " Docx\n", "m", "php3"})
        EXPECT_TRUE(extensions.isSupported(yes)) << yes;
    // "pd" and "pdfx" rule out matching by prefix, and "php5" beside the accepted "php3" shows
    // that each extension has to be listed itself.
    for (const char* no : {"", "pd", "pdfx", "php5", "."})
        EXPECT_FALSE(extensions.isSupported(no)) << no;
}

}  // namespace
}  // namespace quorvia::test
