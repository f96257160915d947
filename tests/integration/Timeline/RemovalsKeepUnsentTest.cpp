#include "integration/Timeline/KeptConflictFixture.h"

namespace quorvia::test {
namespace {

// Bob takes away, on the service, what holds bytes of Dana's that the service has not got: he
// erases "My Documents", removes "kept.txt" from it, unshares it from Dana (after taking it
// over), opts it out or turns auditing on. What Dana had there (an unsent save, a file she made,
// her side of a conflict, a save the service refused) stays where she can reach it, she is told
// once with its path, and the client sends the service no request for the removal.
enum class Removal { CollectionErased, RemovedFromCollection, CollectionUnshared, CollectionOptedOut, AuditingEnabled };
enum class Unsent { Edit, NewFile, ConflictSide, Refused };

struct RemovalRow {
    Removal removal;
    Unsent unsent;
};

std::string removalRowName(const RemovalRow& row)
{
    static const char* removals[] = {"CollectionErased", "RemovedFromCollection", "CollectionUnshared", "CollectionOptedOut",
                                     "AuditingEnabled"};
    static const char* unsent[] = {"Edit", "NewFile", "ConflictSide", "Refused"};
    return std::string(removals[static_cast<int>(row.removal)]) + "_" + unsent[static_cast<int>(row.unsent)];
}

class RemovalsKeepUnsentTest : public KeptConflictFixture, public ::testing::WithParamInterface<RemovalRow> {
protected:
    static constexpr const char* kNewFile = "Dana's new file";

    fs::path made() const { return kept().parent_path() / "new.txt"; }
    fs::path keptFiles() { return client.home().home() / "Quorvia Kept Files"; }
    // The bytes of this row, as Dana wrote them.
    std::string bytes() const { return GetParam().unsent == Unsent::NewFile ? kNewFile : kLocal; }
    // Whether the removal takes the whole collection out of Dana's view.
    bool collectionGoes() const { return GetParam().removal != Removal::RemovedFromCollection; }

    std::vector<fs::path> keptFilesHolding(const std::string& content)
    {
        std::vector<fs::path> found;
        std::error_code error;
        for (fs::recursive_directory_iterator it(keptFiles(), error), end; !error && it != end; it.increment(error))
            if (it->is_regular_file() && contentOf(it->path()) == content)
                found.push_back(it->path());
        return found;
    }
    std::size_t toldOf(const std::string& text) { return client.noticesSaying(text); }
    bool liveOnTheService(const std::string& content)
    {
        const auto state = client.server().tenantState(kTenant);
        for (const auto& document : state["documents"])
            if (!document.value("trashed", false) && document.value("hash", "") == md5Hex(content))
                return true;
        return false;
    }
    // Requests of Dana's client that would remove something on the service.
    std::vector<nlohmann::json> removalsSent(std::uint64_t since)
    {
        std::vector<nlohmann::json> sent;
        for (const auto& entry : clientWrites(since)) {
            const auto body = entry.value("body", nlohmann::json());
            const std::string action = body.is_object() ? body.value("action", "") : "";
            if (entry.value("method", "") == "DELETE" || action == "erase" || action == "remove-documents")
                sent.push_back(entry);
        }
        return sent;
    }
    bool uploadTried(std::uint64_t since, const std::string& path)
    {
        for (const auto& entry : client.server().journal(since))
            if (entry.value("method", "") == "POST" && entry.value("path", "") == path && entry.value("status", 0) >= 400)
                return true;
        return false;
    }

    // Dana's bytes wait, each kind as it comes about.
    void makeUnsent()
    {
        const auto since = journalEnd();
        switch (GetParam().unsent) {
        case Unsent::Edit:
            client.server().addFault({{"method", "POST"}, {"path", "/api/document/dk"}, {"status", 503}, {"times", 0}});
            writeContent(kept(), kLocal);
            ASSERT_TRUE(waitUntil([&] { return uploadTried(since, "/api/document/dk"); }, 60, 0.1)) << client.logTail(80);
            break;
        case Unsent::NewFile:
            // Searches carry an action in their body and pass; the upload's streamed body has none.
            client.server().addFault({{"method", "POST"}, {"path", "/api/documents"}, {"body-contains", "\"action\""},
                                      {"delay-ms", 1}, {"times", 0}});
            client.server().addFault({{"method", "POST"}, {"path", "/api/documents"}, {"status", 503}, {"times", 0}});
            writeContent(made(), kNewFile);
            ASSERT_TRUE(waitUntil([&] { return uploadTried(since, "/api/documents"); }, 60, 0.1)) << client.logTail(80);
            break;
        case Unsent::ConflictSide: {
            client.server().addFault({{"method", "POST"}, {"path", "/api/document/dk"}, {"status", 503}, {"times", 0}});
            writeContent(kept(), kLocal);
            ASSERT_TRUE(waitUntil([&] { return uploadTried(since, "/api/document/dk"); }, 60, 0.1)) << client.logTail(80);
            bobUploads();
            ASSERT_FALSE(conflictCopy(3 * kOnePoll).empty()) << client.logTail(120);
            break;
        }
        case Unsent::Refused: {
            const auto told = toldOf("");
            client.server().addFault({{"method", "POST"}, {"path", "/api/document/dk"}, {"status", 423}, {"times", 1}});
            writeContent(kept(), kLocal);
            ASSERT_TRUE(waitUntil([&] { return toldOf("") == told + 1; }, 60, 0.2)) << client.logTail(80);
            break;
        }
        }
    }

    void bobRemoves()
    {
        switch (GetParam().removal) {
        case Removal::CollectionErased:
            ASSERT_EQ(api->postJson("collection/c191", {{"action", "erase"}, {"params", {{"only-owned-documents", false}}}}, bob)
                          .status,
                      200);
            break;
        case Removal::RemovedFromCollection:
            ASSERT_EQ(api->postJson("collection/c191", {{"action", "remove-documents"}, {"params", {{"documents", {"dk"}}}}}, bob)
                          .status,
                      204);
            break;
        case Removal::CollectionUnshared:
            event({{"type", "collection-ownership-changed"}, {"collection", "c191"}, {"owner", kBob}});
            event({{"type", "collection-unshared"}, {"collection", "c191"}, {"unshared-user", kDana}});
            break;
        case Removal::CollectionOptedOut:
            event({{"type", "collection-opted-out"}, {"collection", "c191"}});
            break;
        case Removal::AuditingEnabled:
            event({{"type", "collection-auditing-enabled"}, {"collection", "c191"}});
            break;
        }
    }
};

TEST_P(RemovalsKeepUnsentTest, DanasBytesStayReachableAndNothingIsRemovedOnTheService)
{
    keepOffline();
    makeUnsent();
    if (HasFatalFailure())
        return;
    const auto told = toldOf("");
    const auto since = journalEnd();
    bobRemoves();
    if (HasFatalFailure())
        return;

    if (collectionGoes()) {
        // No container of hers is left above them: the bytes are set aside in a plain folder of
        // her home, and the notice names it.
        ASSERT_TRUE(waitUntil([&] { return keptFilesHolding(bytes()).size() == 1; }, kEventDeadlineSeconds, 0.2))
            << "the bytes are nowhere Dana can reach\n"
            << client.logTail(150);
        ASSERT_TRUE(waitUntil([&] { return toldOf(keptFiles().string()) == 1; }, kEventDeadlineSeconds, 0.2)) << client.logTail(80);
    } else {
        // "Kept" is still Dana's: the bytes stay in it and go up there as a new document.
        if (GetParam().unsent != Unsent::NewFile) {
            ASSERT_TRUE(waitUntil([&] { return toldOf("") > told; }, kEventDeadlineSeconds, 0.2)) << client.logTail(150);
        }
        ASSERT_TRUE(twoPollsAfter(journalEnd()));
        EXPECT_EQ(contentOf(GetParam().unsent == Unsent::NewFile ? made() : kept()), bytes()) << client.logTail(150);
    }
    ASSERT_TRUE(twoPollsAfter(journalEnd())) << client.logTail(150);
    EXPECT_EQ(toldOf("") - told, collectionGoes() || GetParam().unsent != Unsent::NewFile ? 1u : 0u)
        << "told once\n"
        << client.logTail(80);
    EXPECT_TRUE(removalsSent(since).empty()) << ::testing::PrintToString(removalsSent(since)) << client.logTail(80);
}

std::vector<RemovalRow> everyRemovalRow()
{
    std::vector<RemovalRow> rows;
    for (auto removal : {Removal::CollectionErased, Removal::RemovedFromCollection, Removal::CollectionUnshared,
                         Removal::CollectionOptedOut, Removal::AuditingEnabled})
        for (auto unsent : {Unsent::Edit, Unsent::NewFile, Unsent::ConflictSide, Unsent::Refused})
            rows.push_back({removal, unsent});
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Rows, RemovalsKeepUnsentTest, ::testing::ValuesIn(everyRemovalRow()),
                         [](const ::testing::TestParamInfo<RemovalRow>& info) { return removalRowName(info.param); });

}  // namespace
}  // namespace quorvia::test
