/*
 * Checks what the transfer ledgers and the preview store hold after runs against the local
 * reference service. The first test sends two downloads and an upload through the transfer
 * manager, then reads both ledgers and the recorded progress. The other two ask for previews and
 * look at the disk, the service's journal and the set of fetches under way. A document exists
 * twice, seeded in the service by documents() and mirrored locally by mirrorDocument(), and the
 * shared id joins the two. Answers are taken in while a wait function runs the main queue, so a
 * check made right after a call sees the state before them.
 */
#include "integration/Transfer/TransferFixture.h"

#include "CoreLib/FileTransferManager/DocumentPreview/DocumentPreviewManager.h"

namespace quorvia::test {
namespace {

class LedgerAndPreviewTest : public TransferFixture {
protected:
    nlohmann::json documents() const override
    {
        return nlohmann::json::array({
            {{"id", "big"}, {"filename", "big.txt"}, {"size", 4 * 1024 * 1024}, {"folders", {"f1"}}},
            {{"id", "gone"}, {"filename", "gone.txt"}, {"content", "x"}, {"folders", {"f1"}}},
            {{"id", "pic"}, {"filename", "pic.txt"}, {"content", "a picture of words"}, {"folders", {"f1"}}},
        });
    }

    static std::vector<std::pair<std::string, FileTransferStatus>> rows(const FTMLedger& ledger)
    {
        std::vector<std::pair<std::string, FileTransferStatus>> out;
        for (const auto& row : ledger.transfers())
            out.emplace_back(row->filename().value_or("<none>"), row->transferStatus());
        return out;
    }
};

TEST_F(LedgerAndPreviewTest, AMixedRunLeavesOneRowPerTransferAndReportsProgress)
{
    server.addFault({{"method", "GET"}, {"path", "/api/document/gone;*"}, {"status", 404}, {"body", "{}"}});
    auto big = mirrorDocument("big", "big.txt", 1, 4 * 1024 * 1024);
    auto gone = mirrorDocument("gone", "gone.txt");
    auto upload = localFile("5e5e", "new.txt", std::string(2 * 1024 * 1024, 'u'));
    auto& downloads = transfers->downloadManager()->ledger();
    auto& uploads = transfers->uploadManager()->ledger();

    // The upload action announces the upload before it hands the file over.
    registry->notificationCenter().post(kFtmDocumentUploadScheduledNotification,
                                        {{kUUID, std::string("u-1")}, {kUserInfoTenantID, std::string("t1")},
                                         {"fileMID", upload->objectID()}, {"filename", std::string("new.txt")}});
    // No wait comes before this check, so the announcement alone must have made the row. The list
    // still has one row at the end, so upload() has to take this row over and not add its own.
    EXPECT_EQ(rows(uploads), (std::vector<std::pair<std::string, FileTransferStatus>>{{"new.txt", FileTransferStatusQueued}}));
    transfers->download(big);
    transfers->download(gone, true);
    transfers->upload(upload);
    ASSERT_TRUE(waitForDownload("big"));
    // The finished notification is posted for a failed download as well, so this wait proves an
    // end and not a success.
    ASSERT_TRUE(waitForDownload("gone"));
    ASSERT_TRUE(waitForUpload(upload));

    // A failed download carries no name: its row keeps the one it started with.
    EXPECT_EQ(rows(downloads), (std::vector<std::pair<std::string, FileTransferStatus>>{
                                   {"gone.txt", FileTransferStatusFailed}, {"big.txt", FileTransferStatusCompleted}}));
    EXPECT_EQ(rows(uploads), (std::vector<std::pair<std::string, FileTransferStatus>>{{"new.txt", FileTransferStatusCompleted}}));
    // Rows stand newest first: "big" was asked for before "gone", so it is at the back.
    EXPECT_EQ(downloads.transfers().back()->progress(), 1.0);
    EXPECT_EQ(uploads.transfers().front()->progress(), 1.0);
    EXPECT_EQ(downloads.transfers().back()->fullPath(), big->files().front()->fullPath());

    std::size_t downloadProgress = 0;
    std::size_t uploadProgress = 0;
    // Starts below every valid fraction, so a first report of 0 passes the comparison in the loop.
    double lastDownload = -1;
    for (const auto& each : postedNamed(kFtmTransferProgressNotification)) {
        if (each.userInfo.count("download")) {
            // Reports of the other download are left out, because its fractions would break the
            // rising sequence checked for "big".
            if (objectIDValue(each.userInfo, "documentMID") != big->objectID())
                continue;
            ++downloadProgress;
            auto fraction = doubleValue(each.userInfo, "progress").value_or(-1);
            EXPECT_GE(fraction, lastDownload);
            lastDownload = fraction;
        } else {
            EXPECT_TRUE(each.userInfo.count("upload"));
            ++uploadProgress;
        }
    }
    EXPECT_GE(downloadProgress, 1u);
    EXPECT_GE(uploadProgress, 1u);
    EXPECT_EQ(lastDownload, 1.0);

    // The list held one failed and one completed row, so an empty list shows that clearing takes
    // failed rows too.
    downloads.clearCompletedTransfers();
    EXPECT_TRUE(downloads.transfers().empty());
}

TEST_F(LedgerAndPreviewTest, APreviewIsFetchedOncePerDocumentAndStoredByVersion)
{
    auto document = mirrorDocument("pic", "pic.txt", 1);
    auto& previewManager = transfers->documentPreviewManager();
    transfers->downloadPreviewFor(document);
    // Asked again while the first fetch is still under way. The set has one "pic" and, further
    // down, the journal one request, so the second call must join the first.
    transfers->downloadPreviewFor(document);
    EXPECT_EQ(previewManager.ongoingPreviewFetches(), std::set<std::string>{"pic"});
    ASSERT_TRUE(waitFor([&] { return !postedNamed(kGetDocumentPreviewSuccessNotification).empty(); }));
    EXPECT_TRUE(previewManager.ongoingPreviewFetches().empty());
    // The path is document id, version, then id again as the file name, so version 1 of "pic" is
    // pic/1/pic.
    const auto image = previews() / "pic" / "1" / "pic";
    // A PNG begins with one non-text byte and then the letters PNG, hence the offset of 1.
    EXPECT_EQ(readFile(image).substr(1, 3), "PNG");
    EXPECT_EQ(journalFor("/api/document/pic;preview").size(), 1u);
    EXPECT_TRUE(recorder->contains("workspace.refreshPaths " + document->files().front()->fullPath()));

    // Present: not fetched again.
    transfers->downloadPreviewFor(document);
    // A started fetch shows up in this set at once, as after the first calls, so an empty set here
    // means none was begun.
    EXPECT_TRUE(previewManager.ongoingPreviewFetches().empty());
}

TEST_F(LedgerAndPreviewTest, RefusedPreviewsFailWithoutRetryAndStoreNothing)
{
    // Each status gets its own document, so the faults added in earlier rounds, the journal counts
    // and the preview folders do not mix.
    for (auto [status, id] : {std::pair{302, "pic"}, std::pair{401, "big"}, std::pair{404, "gone"}}) {
        SCOPED_TRACE(status);
        // Without this, the failure recorded in the previous round would end the wait below at
        // once.
        posted.clear();
        nlohmann::json fault = {{"method", "GET"}, {"path", std::string("/api/document/") + id + ";preview*"},
                                {"status", status}, {"body", "no"}};
        if (status == 302)
            fault["headers"] = {{"Location", "http://127.0.0.1:1/elsewhere"}};
        server.addFault(fault);
        transfers->downloadPreviewFor(mirrorDocument(id, std::string(id) + ".txt"));
        ASSERT_TRUE(waitFor([&] { return !postedNamed(kGetDocumentPreviewFailNotification).empty(); }));
        EXPECT_FALSE(std::filesystem::exists(previews() / id));
        // One entry means the refusal was final, for the 401 as well: no second request followed.
        EXPECT_EQ(journalFor(std::string("/api/document/") + id + ";preview").size(), 1u);
    }
    EXPECT_TRUE(transfers->documentPreviewManager().ongoingPreviewFetches().empty());
}

}  // namespace
}  // namespace quorvia::test
