#include "unit/Finder/FinderFixture.h"

#include "CoreLib/Finder/MessageHandlers.h"

namespace quorvia::test {
namespace {

class MessageHandlersTest : public FinderFixture {
public:
    void SetUp() override
    {
        FinderFixture::SetUp();
        engineering = collection("c1", "Engineering");
        specs = folder("f1", "Specs", engineering);
        auto document = dao->document().insertNew();
        document->setEntityID("d1");
        document->setName("plan.txt");
        document->setVersion(1);
        plan = dao->file().insertNew();
        plan->setEntityID("d1-c1");
        plan->setFilename("plan.txt");
        plan->setDocument(document);
        plan->setParent(engineering);
        dao->save();
        channel->setup();
    }

    void handle(const std::string& name, const std::string& json) { channel->messageReceived(name, json); }
    static std::string pathsJson(const std::string& path) { return "{\"paths\": [" + nlohmann::json(path).dump() + "]}"; }

    std::shared_ptr<DBCollection> engineering;
    std::shared_ptr<DBFolder> specs;
    std::shared_ptr<DBFile> plan;
};

// The status request: the drive root has no badge, a tenant folder and a node answer under the
// path as received, a path that names nothing is warned about.
TEST_F(MessageHandlersTest, StatusRequestsAnswerUnderThePathAsReceived)
{
    general->tenant().findByID(kAcme)->setSyncStatus(TenantSyncStatusMixed);
    const struct {
        const char* name;
        std::string path;
        std::optional<ValueList> entry;
        bool warns;
    } rows[] = {
        {"drive root", drivePath(""), std::nullopt, false},
        {"drive root with slash", drivePath("/"), std::nullopt, false},
        {"outside the drive", "/elsewhere/Acme", std::nullopt, false},
        {"tenant folder", drivePath("/Acme"),
         ValueList{std::int64_t{1}, std::int64_t{acmeRecord()->finderSyncStatus()}, std::int64_t{TenantSyncStatusMixed}, std::string()},
         false},
        {"folder", drivePath("/Acme/Engineering/Specs"),
         ValueList{std::int64_t{NodeTypeFolder}, std::int64_t{specs->finderSyncStatus()}, std::int64_t{specs->desiredSyncStatus()},
                   specs->nodeOwner().value_or("")},
         false},
        {"file", drivePath("/Acme/Engineering/plan.txt"),
         ValueList{std::int64_t{NodeTypeFile}, std::int64_t{plan->finderSyncStatus()}, std::int64_t{plan->desiredSyncStatus()},
                   plan->nodeOwner().value_or("")},
         false},
        {"unknown", drivePath("/Acme/Nothing"), std::nullopt, true},
        {"unknown tenant", drivePath("/Gamma"), std::nullopt, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto from = mark();
        handle(kMessageRequestStatusForURL, nlohmann::json{{"path", row.path}}.dump());
        auto sent = transport->take();
        EXPECT_EQ(linesSince(from, "Requested status for unknown path"), row.warns ? 1u : 0u);
        if (!row.entry) {
            EXPECT_TRUE(sent.empty());
            continue;
        }
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].first, kMessageURLStatusUpdated);
        EXPECT_EQ(*findValue(sent[0].second, "paths"), Value(ValueMap{{row.path, *row.entry}}));
    }
}

// Sync and unsync of each kind of place, each followed by the clean-up, the icon refresh and
// one debounced reload. The tenant's own withdrawal keeps what was chosen one by one.
TEST_F(MessageHandlersTest, OfflineChoicesReachTheSyncManagerThenTheCleanUpRuns)
{
    engineering->setDesiredSyncStatus(DesiredSyncStatusSynced);
    specs->setDesiredSyncStatus(DesiredSyncStatusSynced);
    dao->save();
    const struct {
        const char* message;
        const char* path;
        const char* expected;  // the sync manager's record; empty: none
    } rows[] = {
        {kMessageSyncNode, "/Acme", "sync.syncTenant acme-0001"},
        {kMessageUnsyncNode, "/Acme", "sync.unsyncTenant acme-0001"},
        {kMessageSyncNode, "/Acme/Engineering/plan.txt", "sync.syncFile acme-0001"},
        {kMessageUnsyncNode, "/Acme/Engineering/plan.txt", "sync.unsyncFile acme-0001"},
        {kMessageSyncNode, "/Acme/Engineering/Specs", "sync.syncFolder f1"},
        {kMessageUnsyncNode, "/Acme/Engineering/Specs", "sync.unsyncFolder f1"},
        {kMessageUnsyncNode, "/Acme/Engineering", "sync.unsyncCollection c1"},
        {kMessageSyncNode, "/Acme/Engineering", "sync.syncCollection c1"},
        {kMessageSyncNode, "/Acme/Nothing", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.message) + " " + row.path);
        recorder->clear();
        handle(row.message, pathsJson(drivePath(row.path)));
        auto calls = recorded("sync.");
        if (*row.expected)
            EXPECT_EQ(calls, std::vector<std::string>{row.expected});
        else
            EXPECT_TRUE(calls.empty());
        EXPECT_EQ(recorded("popover.refreshSyncingState").size(), 1u);
        mainQueue->advance(0.6);
        auto sent = transport->take();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].first, kMessageReloadData);
    }
    EXPECT_EQ(engineering->desiredSyncStatus(), DesiredSyncStatusSynced) << "the collection's sync marks it chosen";
}

// Values of the wrong type read as missing: nothing is synced, resolved, linked or answered.
TEST_F(MessageHandlersTest, PayloadsOfTheWrongTypeAreIgnored)
{
    const std::string file = drivePath("/Acme/Engineering/plan.txt");
    const std::pair<const char*, nlohmann::json> rows[] = {
        {kMessageSyncNode, {{"paths", file}}},
        {kMessageSyncNode, {{"paths", {file, 7}}}},
        {kMessageUnsyncNode, {{"paths", {{"a", 1}}}}},
        {kMessageRequestStatusForURL, {{"path", {file}}}},
        {kMessageResolveConflict, {{"method", 1}, {"url", file}}},
        {kMessageResolveConflict, {{"method", "commit"}, {"url", true}}},
        {kMessageLink, {{"path", 3}}},
    };
    for (const auto& [message, payload] : rows) {
        SCOPED_TRACE(payload.dump());
        recorder->clear();
        handle(message, payload.dump());
        EXPECT_TRUE(recorded("sync.").empty());
        EXPECT_TRUE(recorded("conflicts.").empty());
        EXPECT_TRUE(transport->take().empty());
    }
    EXPECT_TRUE(linksShown.empty());
}

TEST_F(MessageHandlersTest, ConflictsGoToTheResolverOfTheirMethodOnly)
{
    const std::string file = drivePath("/Acme/Engineering/plan.txt");
    const std::pair<const char*, std::vector<std::string>> rows[] = {
        {"commit", {"conflicts.resolve commit acme-0001"}},
        {"revert", {"conflicts.resolve revert acme-0001"}},
        {"discard", {}},
    };
    for (const auto& [method, expected] : rows) {
        SCOPED_TRACE(method);
        recorder->clear();
        handle(kMessageResolveConflict, nlohmann::json{{"method", method}, {"url", file}}.dump());
        EXPECT_EQ(recorded("conflicts."), expected);
    }
    recorder->clear();
    handle(kMessageResolveConflict, nlohmann::json{{"method", "commit"}, {"url", drivePath("/Acme/none.txt")}}.dump());
    EXPECT_TRUE(recorded("conflicts.").empty()) << "a path without node";
}

// The link window: no node only logs, offline only alerts, otherwise the node's window opens
// (the window list brings an open one forward).
TEST_F(MessageHandlersTest, LinkRequestsOpenTheWindowOnlyForANodeWhileOnline)
{
    auto reachability = std::make_shared<ScriptedReachability>(true);
    registry->context()->setReachability(reachability);
    auto alerts = std::dynamic_pointer_cast<ScriptedAlertPresenter>(registry->alertPresenter());
    ASSERT_NE(alerts, nullptr);

    auto from = mark();
    handle(kMessageLink, nlohmann::json{{"path", drivePath("/Acme/missing.txt")}}.dump());
    EXPECT_EQ(linesSince(from, "AMHLink: node is nil for"), 1u);
    EXPECT_TRUE(linksShown.empty());

    reachability->setReachable(false);
    handle(kMessageLink, nlohmann::json{{"path", drivePath("/Acme/Engineering/plan.txt")}}.dump());
    ASSERT_EQ(alerts->presented().size(), 1u);
    EXPECT_EQ(alerts->presented()[0].title, L("title", "Link"));
    EXPECT_EQ(alerts->presented()[0].message, L("need.internet.connection", "Common"));
    EXPECT_TRUE(linksShown.empty());

    reachability->setReachable(true);
    handle(kMessageLink, nlohmann::json{{"path", drivePath("/Acme/Engineering/plan.txt")}}.dump());
    handle(kMessageLink, nlohmann::json{{"path", drivePath("/Acme/Engineering")}}.dump());
    EXPECT_EQ(linksShown, (std::vector<std::string>{"acme-0001/d1-c1", "acme-0001/c1"}));
    EXPECT_EQ(alerts->presented().size(), 1u);
}

// The mount path and every tenant of the general store in store order; a tenant lacking its
// name or role reads as empty texts. The cloud-view answer follows the drive.
TEST_F(MessageHandlersTest, MountPathAndCloudViewAnswers)
{
    auto beta = general->tenant().findByID(kBeta);
    beta->setName(std::nullopt);
    acmeRecord()->setUserRole("admin");
    general->save();

    handle(kMessageRequestMountPath, "{}");
    auto sent = transport->take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, kMessageMountPathDefined);
    EXPECT_EQ(stringValue(sent[0].second, "path"), mountPath().string());
    ValueList expected;
    for (const auto& tenant : general->tenant().findAll())
        expected.push_back(ValueMap{{"tenantName", tenant->name()}, {"userRole", tenant->userRole()}, {"userID", tenant->userID()}});
    EXPECT_EQ(*findValue(sent[0].second, "users"), Value(expected));
    const auto& users = *listValue(*findValue(sent[0].second, "users"));
    ASSERT_EQ(users.size(), 2u);
    bool sawNameless = false;
    for (const auto& user : users)
        sawNameless |= stringValue(mapValue(user)->entries(), "tenantName") == std::optional<std::string>("");
    EXPECT_TRUE(sawNameless);

    for (bool on : {false, true}) {
        drive->setCloudViewEnabled(on);
        handle(kMessageRequestCloudViewStatus, "{}");
        sent = transport->take();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].first, kMessageCloudViewStatusUpdated);
        EXPECT_EQ(boolValue(sent[0].second, "status"), std::optional<bool>(on));
    }
}

}  // namespace
}  // namespace quorvia::test
