#include "integration/Timeline/KeptConflictFixture.h"

namespace quorvia::test {
namespace {

// Dana's saved bytes of "kept.txt" that the service has not got meet what would remove or
// replace them: a withdrawal from offline use, a listing of a newer version, Bob's delete of the
// document or of its folder, a status change after a refusal, a save during a retry's wait, a
// revert, saves over a large file still going up (one still being written when the next upload
// starts). Whatever the sequence, her last closed bytes end on the service or on the drive, and
// no version on the service holds bytes nobody wrote whole.
enum class Sequence {
    WithdrawnWhileTheUploadWaits,
    ListedNewerVersionWhileTheUploadWaits,
    DeletedElsewhereAfterARefusal,
    DeletedElsewhereWhileTheUploadWaits,
    FolderErasedElsewhereWhileUploadsWait,
    FolderErasedElsewhereEntryOnTime,
    FolderErasedElsewhereEntryLate,
    RefusedThenStatusChangedThenNewVersionElsewhere,
    SavedAgainDuringTheRetryWait,
    RevertedConflictIsNotSentAtTheNextStart,
    RewrittenTwiceDuringALargeUpload,
    NewFileRefusedThenWithdrawn,
};

struct Row {
    const char* name;
    Sequence sequence;
};

class UnsentBytesKeptTest : public KeptConflictFixture, public ::testing::WithParamInterface<Row> {
protected:
    static constexpr const char* kLonger = "Dana saved again, with many more words than before";

    fs::path mark() { return client.home().appData() / "downloads" / "dk" / ".unsent-content"; }
    // Uploads of "kept.txt" fail for now as in an outage; the rule's id.
    std::string outage() { return client.server().addFault({{"method", "POST"}, {"path", "/api/document/dk"}, {"status", 503}, {"times", 0}}); }
    void endOutage(const std::string& rule) { client.server().control("DELETE", "faults/" + rule); }
    void holdTimeline(bool on) { client.server().control("POST", "timeline-hold", {{"tenant", kTenant}, {"hold", on}}); }
    // Uploads of "kept.txt" the service received, answered by a fault or not.
    std::size_t triedUploads(std::uint64_t since)
    {
        std::size_t count = 0;
        for (const auto& entry : client.server().journal(since))
            count += entry.value("method", "") == "POST" && entry.value("path", "") == "/api/document/dk" ? 1 : 0;
        return count;
    }
    // Dana's save waits: its upload has been tried at least once.
    ::testing::AssertionResult savedAndTried(std::uint64_t since, const std::string& content = kLocal)
    {
        writeContent(kept(), content);
        if (waitUntil([&] { return triedUploads(since) > 0; }, 60, 0.05))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "no upload tried\n" << client.logTail(80);
    }
    // The live documents of the service with these bytes.
    std::vector<nlohmann::json> liveWith(const std::string& content)
    {
        std::vector<nlohmann::json> found;
        const auto state = client.server().tenantState(kTenant);
        for (const auto& document : state["documents"])
            if (!document.value("trashed", false) && document.value("hash", "") == md5Hex(content))
                found.push_back(document);
        return found;
    }
    // Every version of "kept.txt" on the service, as its bytes.
    std::vector<std::string> versionsOfKept()
    {
        std::vector<std::string> bodies;
        const auto state = client.server().tenantState(kTenant);
        for (const auto& document : state["documents"])
            if (document["id"] == "dk")
                for (const auto& version : document["versions"]) {
                    const auto reply = api->get("document/dk;version=" + std::to_string(version["version"].get<int>()), bob);
                    if (reply.status == 200)  // gone with its document otherwise
                        bodies.push_back(reply.body);
                }
        return bodies;
    }
    // A megabyte and a half that no other content shares, `tag` first.
    static std::string large(const std::string& tag)
    {
        std::string content = tag + "\n";
        content.reserve(1536 * 1024);
        for (std::size_t line = 0; content.size() < 1536 * 1024; ++line)
            content += tag + " line " + std::to_string(line) + " of Dana's long text\n";
        return content;
    }
    static bool writeAll(int descriptor, const std::string& bytes)
    {
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t put = ::write(descriptor, bytes.data() + done, bytes.size() - done);
            if (put <= 0)
                return false;
            done += static_cast<std::size_t>(put);
        }
        return true;
    }
    bool logSays(const std::string& words) { return client.logTail(std::size_t(-1)).find(words) != std::string::npos; }
    // Contents a row wrote besides the fixture's.
    std::set<std::string> alsoWritten;
    // How many times the withdrawal's sweep of downloaded content ran.
    std::size_t sweeps()
    {
        std::size_t count = 0;
        const std::string log = client.logTail(std::size_t(-1));
        for (auto at = log.find("deleteOrphanedDocuments invoked"); at != std::string::npos;
             at = log.find("deleteOrphanedDocuments invoked", at + 1))
            ++count;
        return count;
    }
    // The notices the person was given so far (the log keeps what, anonymised).
    std::size_t notices() { return toldOf(""); }
    // Those that say this.
    std::size_t toldOf(const std::string& text) { return client.noticesSaying(text); }
};

TEST_P(UnsentBytesKeptTest, DanasLastBytesEndOnTheServiceOrOnTheDrive)
{
    keepOffline();
    const auto since = journalEnd();
    const auto told = notices();
    switch (GetParam().sequence) {
    case Sequence::WithdrawnWhileTheUploadWaits: {
        const auto rule = outage();
        ASSERT_TRUE(savedAndTried(since));
        const auto swept = sweeps();
        ASSERT_EQ(command("release", acme("My Documents/Kept").string()).status, 0);
        ASSERT_TRUE(waitUntil([&] { return sweeps() > swept; }, kEventDeadlineSeconds, 0.1)) << client.logTail(80);
        EXPECT_TRUE(fs::exists(mark())) << "the withdrawal removed the unsent bytes\n" << client.logTail(80);
        endOutage(rule);
        ASSERT_TRUE(waitUntil([&] { return keptOnTheService().value("hash", "") == md5Hex(kLocal); }, 60, 0.2))
            << keptOnTheService().dump() << client.logTail(80);
        break;
    }
    case Sequence::ListedNewerVersionWhileTheUploadWaits: {
        holdTimeline(true);
        const auto rule = outage();
        ASSERT_TRUE(savedAndTried(since));
        bobUploads();
        // Choosing the whole collection lists its documents, Bob's version among them.
        ASSERT_EQ(command("sync-container", "acme.c191").status, 0);
        ASSERT_TRUE(waitUntil([&] { return !requestsTo(since, "POST", "/api/documents").empty(); }, kEventDeadlineSeconds, 0.1));
        endOutage(rule);
        const auto copy = conflictCopy(60);
        ASSERT_FALSE(copy.empty()) << ::testing::PrintToString(namesIn(kept().parent_path())) << client.logTail(120);
        expectConflictShown(copy, kLocal);
        holdTimeline(false);
        ASSERT_TRUE(twoPollsAfter(journalEnd()));
        EXPECT_EQ(keptOnTheService().value("hash", ""), md5Hex(kRemote));
        expectConflictShown(copy, kLocal);
        break;
    }
    case Sequence::DeletedElsewhereAfterARefusal:
    case Sequence::DeletedElsewhereWhileTheUploadWaits: {
        // Refused, the bytes wait for the next save and the delete reaches the client first;
        // waiting in an outage, the upload meets the 404 first and the delete follows.
        const bool refused = GetParam().sequence == Sequence::DeletedElsewhereAfterARefusal;
        std::size_t toldBefore = told;
        if (refused) {
            client.server().addFault({{"method", "POST"}, {"path", "/api/document/dk"}, {"status", 423}, {"times", 1}});
            writeContent(kept(), kLocal);
            ASSERT_TRUE(waitUntil([&] { return notices() == told + 1; }, 60, 0.2)) << client.logTail(80);
            toldBefore = told + 1;
            ASSERT_EQ(api->del("document/dk", bob).status, 204);
        } else {
            holdTimeline(true);
            const auto rule = outage();
            ASSERT_TRUE(savedAndTried(since));
            ASSERT_EQ(api->del("document/dk", bob).status, 204);
            endOutage(rule);
        }
        // A new document in the same folder with Dana's bytes; the drive keeps them where they were.
        ASSERT_TRUE(waitUntil([&] { return liveWith(kLocal).size() == 1; }, 60, 0.2))
            << client.server().tenantState(kTenant)["documents"].dump() << client.logTail(120);
        const auto document = liveWith(kLocal)[0];
        EXPECT_NE(document["id"], "dk");
        EXPECT_EQ(document.value("filename", ""), "kept.txt");
        EXPECT_EQ(document.value("folders", nlohmann::json()), nlohmann::json::array({"fk"})) << document.dump();
        if (!refused)
            holdTimeline(false);
        ASSERT_TRUE(twoPollsAfter(journalEnd()));
        ASSERT_TRUE(twoPollsAfter(journalEnd()));
        EXPECT_EQ(contentOf(kept()), kLocal);
        EXPECT_EQ(liveWith(kLocal).size(), 1u) << "sent once";
        EXPECT_EQ(notices(), toldBefore + 1) << "told once where the bytes went\n" << client.logTail(80);
        break;
    }
    case Sequence::FolderErasedElsewhereWhileUploadsWait: {
        // Bob erases "Kept" while Dana's save waits, and Dana makes a file there that the service
        // refuses as its folder is gone: both stay where she left them, in the folder made again,
        // and neither is told as an upload refused.
        constexpr const char* kNewFile = "Dana's new file";
        const auto made = kept().parent_path() / "new.txt";
        holdTimeline(true);
        const auto rule = outage();
        ASSERT_TRUE(savedAndTried(since));
        ASSERT_EQ(api->postJson("folder/fk", {{"action", "erase"}, {"params", {{"only-owned-documents", false}}}}, bob).status, 200);
        const auto erased = journalEnd();
        writeContent(made, kNewFile);
        ASSERT_TRUE(waitUntil([&] { return !requestsTo(erased, "POST", "/api/documents").empty(); }, 60, 0.2)) << client.logTail(80);
        endOutage(rule);
        ASSERT_TRUE(waitUntil([&] { return !requestsTo(erased, "POST", "/api/document/dk").empty(); }, 60, 0.2)) << client.logTail(80);
        holdTimeline(false);
        ASSERT_TRUE(waitUntil([&] { return liveWith(kLocal).size() == 1 && liveWith(kNewFile).size() == 1; }, 90, 0.2))
            << client.server().tenantState(kTenant).dump() << client.logTail(150);
        const auto document = liveWith(kLocal)[0];
        EXPECT_EQ(document.value("filename", ""), "kept.txt");
        ASSERT_EQ(document["folders"].size(), 1u) << document.dump();
        EXPECT_EQ(liveWith(kNewFile)[0].value("folders", nlohmann::json()), document["folders"]);
        const std::string folder = document["folders"][0];
        EXPECT_NE(folder, "fk");
        const auto state = client.server().tenantState(kTenant);
        for (const auto& record : state["folders"])
            if (record["id"] == folder) {
                EXPECT_EQ(record.value("name", ""), "Kept");
                EXPECT_EQ(record.value("collection", ""), "c191");
            }
        ASSERT_TRUE(twoPollsAfter(journalEnd()));
        ASSERT_TRUE(twoPollsAfter(journalEnd()));
        EXPECT_EQ(contentOf(kept()), kLocal);
        EXPECT_EQ(contentOf(made), kNewFile);
        EXPECT_EQ(liveWith(kLocal).size(), 1u) << "sent once";
        EXPECT_EQ(liveWith(kNewFile).size(), 1u) << "sent once";
        EXPECT_EQ(toldOf("held changes not yet sent"), 2u) << "told of the document kept and of its folder\n"
                                                            << client.logTail(80);
        EXPECT_EQ(toldOf("error uploading"), 0u) << "a refusal told for files that were kept\n" << client.logTail(80);
        break;
    }
    case Sequence::FolderErasedElsewhereEntryOnTime:
    case Sequence::FolderErasedElsewhereEntryLate: {
        // Dana's new file and her save of "kept.txt" both wait in an outage when Bob erases
        // "Kept"; its entry reaches the client before the outage ends, or after. Both go up into
        // the folder made again, without a restart.
        constexpr const char* kNewFile = "Dana's file made before the erase";
        const bool late = GetParam().sequence == Sequence::FolderErasedElsewhereEntryLate;
        const auto made = kept().parent_path() / "new.txt";
        if (late)
            holdTimeline(true);
        // Searches carry an action in their JSON body and pass; the upload's streamed body shows none.
        const auto searches = client.server().addFault(
            {{"method", "POST"}, {"path", "/api/documents"}, {"body-contains", "\"action\""}, {"delay-ms", 1}, {"times", 0}});
        const auto newFiles = client.server().addFault({{"method", "POST"}, {"path", "/api/documents"}, {"status", 503}, {"times", 0}});
        const auto rule = outage();
        writeContent(made, kNewFile);
        ASSERT_TRUE(savedAndTried(since));
        // Answered by the outage, so with no user of their own in the journal.
        auto newFileTried = [&] {
            for (const auto& entry : client.server().journal(since))
                if (entry.value("method", "") == "POST" && entry.value("path", "") == "/api/documents" &&
                    entry.value("status", 0) == 503)
                    return true;
            return false;
        };
        ASSERT_TRUE(waitUntil(newFileTried, 60, 0.1)) << client.logTail(80);
        ASSERT_EQ(api->postJson("folder/fk", {{"action", "erase"}, {"params", {{"only-owned-documents", false}}}}, bob).status, 200);
        const auto erased = journalEnd();
        if (!late) {
            // The entry made the folder again from the drive.
            ASSERT_TRUE(waitUntil([&] { return !requestsTo(erased, "POST", "/api/folders").empty(); }, 60, 0.2))
                << client.logTail(120);
        }
        endOutage(rule);
        endOutage(newFiles);
        endOutage(searches);
        if (late) {
            // Both meet the erased folder first.
            ASSERT_TRUE(waitUntil([&] { return !requestsTo(erased, "POST", "/api/document/dk").empty(); }, 90, 0.2))
                << client.logTail(120);
            holdTimeline(false);
        }
        ASSERT_TRUE(waitUntil([&] { return liveWith(kLocal).size() == 1 && liveWith(kNewFile).size() == 1; }, 120, 0.2))
            << client.server().tenantState(kTenant)["documents"].dump() << client.logTail(200);
        const auto document = liveWith(kLocal)[0];
        ASSERT_EQ(document["folders"].size(), 1u) << document.dump();
        const std::string folder = document["folders"][0];
        EXPECT_NE(folder, "fk");
        EXPECT_EQ(liveWith(kNewFile)[0].value("folders", nlohmann::json()), document["folders"]);
        EXPECT_EQ(liveWith(kNewFile)[0].value("filename", ""), "new.txt");
        const auto state = client.server().tenantState(kTenant);
        for (const auto& record : state["folders"])
            if (record["id"] == folder) {
                EXPECT_EQ(record.value("name", ""), "Kept");
            }
        ASSERT_TRUE(twoPollsAfter(journalEnd()));
        EXPECT_EQ(contentOf(kept()), kLocal);
        EXPECT_EQ(contentOf(made), kNewFile);
        EXPECT_EQ(liveWith(kLocal).size(), 1u) << "sent once";
        EXPECT_EQ(liveWith(kNewFile).size(), 1u) << "sent once";
        EXPECT_EQ(toldOf("error uploading"), 0u) << "a refusal told for files that went up\n" << client.logTail(80);
        break;
    }
    case Sequence::RefusedThenStatusChangedThenNewVersionElsewhere: {
        client.server().addFault({{"method", "POST"}, {"path", "/api/document/dk"}, {"status", 423}, {"times", 1}});
        writeContent(kept(), kLocal);
        ASSERT_TRUE(waitUntil([&] { return notices() == told + 1; }, 60, 0.2)) << client.logTail(80);
        // Choosing the folder again looks at every document's content: its status changes.
        ASSERT_EQ(command("sync-container", "acme.fk").status, 0);
        ASSERT_TRUE(twoPollsAfter(journalEnd()));
        bobUploads();
        const auto copy = conflictCopy(2 * kOnePoll + 30);
        ASSERT_FALSE(copy.empty()) << ::testing::PrintToString(namesIn(kept().parent_path())) << client.logTail(120);
        expectConflictShown(copy, kLocal);
        break;
    }
    case Sequence::SavedAgainDuringTheRetryWait: {
        client.server().addFault({{"method", "POST"}, {"path", "/api/document/dk"}, {"status", 503}, {"times", 1}});
        ASSERT_TRUE(savedAndTried(since));
        // Within the retry's wait: the retry sends what it took, the next upload this save.
        writeContent(kept(), kLonger);
        ASSERT_TRUE(waitUntil([&] { return keptOnTheService().value("hash", "") == md5Hex(kLonger); }, 60, 0.2))
            << keptOnTheService().dump() << client.logTail(80);
        for (const auto& body : versionsOfKept())
            EXPECT_TRUE(body == "version one" || body == kLocal || body == kLonger) << "a version nobody wrote: " << body;
        EXPECT_EQ(contentOf(kept()), kLonger);
        break;
    }
    case Sequence::RewrittenTwiceDuringALargeUpload: {
        // The first save goes up and is held by the service; the second is closed meanwhile, and
        // its upload waits for the first; the third is half written when the first ends: the
        // upload that starts then meets a file half written, which it must not send.
        const std::string first = large("first"), second = large("second"), third = large("third");
        alsoWritten = {first, second, third};
        holdUploads(true);
        writeContent(kept(), first);
        ASSERT_TRUE(waitUntil([&] { return heldUploads() == 1; }, 60, 0.05)) << client.logTail(80);
        writeContent(kept(), second);
        const int descriptor = ::open(kept().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        ASSERT_GE(descriptor, 0) << std::strerror(errno);
        ASSERT_TRUE(writeAll(descriptor, third.substr(0, third.size() / 2)));
        holdUploads(false);
        // The second save's upload starts, and either waits for the close or (wrongly) sends
        // what the file holds.
        const bool met = waitUntil(
            [&] {
                return logSays("waits until the save of it in progress is closed") ||
                       keptOnTheService().value("versions", nlohmann::json::array()).size() >= 3;
            },
            60, 0.1);
        EXPECT_TRUE(met) << keptOnTheService().dump() << client.logTail(80);
        ASSERT_TRUE(writeAll(descriptor, third.substr(third.size() / 2)));
        ASSERT_EQ(::close(descriptor), 0) << std::strerror(errno);
        ASSERT_TRUE(waitUntil([&] { return keptOnTheService().value("hash", "") == md5Hex(third); }, 120, 0.2))
            << keptOnTheService().dump() << client.logTail(80);
        // Each version's digest is the one the client kept for it: its own versions come back
        // from the timeline as its own, never as a conflict.
        ASSERT_TRUE(twoPollsAfter(journalEnd()));
        EXPECT_TRUE(copies().empty()) << ::testing::PrintToString(namesIn(kept().parent_path()));
        EXPECT_EQ(contentOf(kept()), third);
        EXPECT_EQ(keptOnTheService().value("hash", ""), md5Hex(third));
        break;
    }
    case Sequence::NewFileRefusedThenWithdrawn: {
        // A file Dana made, refused for good, has no document: its folder released from offline
        // use, it stays a file she can open, never a placeholder of a document that is nowhere.
        constexpr const char* kNewFile = "Dana's refused new file";
        const auto made = kept().parent_path() / "new.txt";
        // Searches carry an action in their JSON body and pass; the upload's streamed body shows none.
        client.server().addFault({{"method", "POST"}, {"path", "/api/documents"}, {"body-contains", "\"action\""},
                                  {"delay-ms", 1}, {"times", 0}});
        client.server().addFault({{"method", "POST"}, {"path", "/api/documents"}, {"status", 423}, {"times", 1}});
        writeContent(made, kNewFile);
        ASSERT_TRUE(waitUntil([&] { return notices() == told + 1; }, 60, 0.2)) << client.logTail(80);
        const auto swept = sweeps();
        ASSERT_EQ(command("release", acme("My Documents/Kept").string()).status, 0);
        ASSERT_TRUE(waitUntil([&] { return sweeps() > swept; }, kEventDeadlineSeconds, 0.1)) << client.logTail(80);
        ASSERT_TRUE(twoPollsAfter(journalEnd()));
        EXPECT_EQ(contentOf(made), kNewFile) << ::testing::PrintToString(namesIn(made.parent_path()))
                                             << client.logTail(80);
        EXPECT_FALSE(fs::exists(made.string() + ".quorvia"));
        break;
    }
    case Sequence::RevertedConflictIsNotSentAtTheNextStart: {
        holdUploads(true);
        const auto delay = delayTimelineAnswers(30);
        ASSERT_FALSE(delay.empty());
        writeContent(kept(), kLocal);
        ASSERT_TRUE(waitUntil([&] { return heldUploads() == 1; }, kEventDeadlineSeconds, 0.1)) << client.logTail(80);
        bobUploads();
        const auto copy = conflictCopy(60);
        ASSERT_FALSE(copy.empty()) << client.logTail(120);
        answerTimelineAtOnce(delay);
        holdUploads(false, true);
        ASSERT_EQ(command("resolve-conflict", "revert", kept().string()).status, 0);
        ASSERT_TRUE(waitUntil([&] { return contentOf(kept()) == kRemote; }, kEventDeadlineSeconds, 0.2)) << client.logTail(80);
        EXPECT_FALSE(fs::exists(mark())) << "the given-up bytes are still marked to be sent";
        restart();
        const auto restarted = journalEnd();
        ASSERT_TRUE(twoPollsAfter(restarted));
        EXPECT_TRUE(uploadsOfKept(restarted).empty());
        EXPECT_EQ(keptOnTheService().value("hash", ""), md5Hex(kRemote));
        EXPECT_EQ(contentOf(kept()), kRemote);
        break;
    }
    }
    for (const auto& body : versionsOfKept())
        EXPECT_TRUE(body == "version one" || body == kLocal || body == kRemote || body == kLonger ||
                    alsoWritten.contains(body))
            << "a version nobody wrote: " << body.size() << " bytes, " << body.substr(0, 40);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, UnsentBytesKeptTest,
    ::testing::Values(Row{"WithdrawnWhileTheUploadWaits", Sequence::WithdrawnWhileTheUploadWaits},
                      Row{"ListedNewerVersionWhileTheUploadWaits", Sequence::ListedNewerVersionWhileTheUploadWaits},
                      Row{"DeletedElsewhereAfterARefusal", Sequence::DeletedElsewhereAfterARefusal},
                      Row{"DeletedElsewhereWhileTheUploadWaits", Sequence::DeletedElsewhereWhileTheUploadWaits},
                      Row{"FolderErasedElsewhereWhileUploadsWait", Sequence::FolderErasedElsewhereWhileUploadsWait},
                      Row{"FolderErasedElsewhereEntryOnTime", Sequence::FolderErasedElsewhereEntryOnTime},
                      Row{"FolderErasedElsewhereEntryLate", Sequence::FolderErasedElsewhereEntryLate},
                      Row{"RefusedThenStatusChangedThenNewVersionElsewhere",
                          Sequence::RefusedThenStatusChangedThenNewVersionElsewhere},
                      Row{"SavedAgainDuringTheRetryWait", Sequence::SavedAgainDuringTheRetryWait},
                      Row{"RevertedConflictIsNotSentAtTheNextStart", Sequence::RevertedConflictIsNotSentAtTheNextStart},
                      Row{"RewrittenTwiceDuringALargeUpload", Sequence::RewrittenTwiceDuringALargeUpload},
                      Row{"NewFileRefusedThenWithdrawn", Sequence::NewFileRefusedThenWithdrawn}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvia::test
