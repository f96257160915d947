/*
 * Tests which syncs start from recorded choices, from syncs left unfinished, and from scripting
 * commands. The sync managers are real, but server requests stay held in the providers' queues, so
 * a test starts something, reads the held requests to see what would be fetched, and ends them by
 * hand. Recorded choices first cause a roots or collections fetch; once answer() has ended it, the
 * tests look for the folder-children fetches of the chosen containers. Tenant and container states
 * are read back from the stores.
 */
#include "unit/Sync/SyncFixture.h"

#include "CoreLib/DataProvider/Root/SyncStatusEffects.h"
#include "CoreLib/Sync/OSACommands.h"
#include "CoreLib/Sync/SyncInitial.h"

namespace quorvia::test {
namespace {

// Update steps that say which of them ran in this process.
class StepsRun : public ScriptedUpdateStepRunner {
public:
    explicit StepsRun(std::vector<std::string> steps) : ScriptedUpdateStepRunner(nullptr), steps_(std::move(steps)) {}
    std::vector<std::string> executedSteps() const override { return steps_; }

private:
    std::vector<std::string> steps_;
};

class SyncInitialTest : public SyncFixture {
public:
    // Call this before the sync starts, since the rows of the first test depend on the steps
    // reported here. The factories are copied, changed and set back, which leaves the others as
    // they were; the lambda holds its own copy of the steps because it outlives this call.
    void useSteps(std::vector<std::string> steps)
    {
        auto factories = registry->factories();
        factories.appUpdater = [steps] { return std::make_shared<StepsRun>(steps); };
        registry->setFactories(factories);
    }
    void record(const std::vector<InitialSyncTenantRecord>& records)
    {
        ValueList list;
        for (const auto& record : records)
            list.push_back(record.toValue());
        registry->context()->setInitialSyncTenants(std::move(list));
    }
    // Ends the held roots or collections fetch of the tenant: with its success, or as a failure.
    void answer(const std::string& tenantID, bool success)
    {
        // Other kinds of request stay held, so the folder-children fetches can still be inspected
        // afterwards.
        for (const auto& request : heldRequests(tenantID)) {
            if (!std::dynamic_pointer_cast<DPCompound>(request) && !std::dynamic_pointer_cast<DPCollections>(request))
                continue;
            if (success)
                if (auto block = request->successCompletionBlock())
                    block(std::nullopt);
            // A failure is a request that ends without its success block having been called.
            request->done();
        }
        // The condition is never true, so this runs the main queue for the full 0.2 seconds and
        // lets work posted by the completion take effect.
        mainQueue->runUntil([] { return false; }, 0.2);
    }
};

// Both ways of applying recorded choices, and nothing replayed at the next mount of the process.
TEST_F(SyncInitialTest, RecordedChoicesAreAppliedOnce)
{
    struct Row {
        const char* name;
        std::vector<std::string> steps;
        std::int64_t syncStatus;
        bool tenantSynced;
        std::set<std::string> containersFetched;
    };
    // The steps decide how a record is read. With 000_030_000 the collections list counts, and
    // only when the whole tenant was not chosen; otherwise the entities list counts, even beside a
    // whole-tenant choice.
    const Row rows[] = {
        {"legacy, whole tenant: the collections are ignored", {"000_030_000"}, 1, true, {}},
        {"legacy, collections", {"000_030_000"}, 0, false, {"c1"}},
        // The folder lies in the chosen collection: refused as already synced.
        {"default, whole tenant and entities", {"000_035_000"}, 1, true, {"c1"}},
        {"default, entities", {}, 0, false, {"c1"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row needs fresh state, as choices are applied only once. The framework has already
        // called SetUp and will call TearDown at the end, so tearing down first keeps the calls
        // paired.
        TearDown();
        SetUp();
        auto top = collection("c1", "Engineering");
        folder("f1", "Specs", top);
        dao->save();
        useSteps(row.steps);
        record({{kAcme, "Acme", row.syncStatus, {"c1"}, {"c1", "f1", "a-document"}}});

        SyncInitial::syncInitialTenantsIfNeeded();
        // The choices are taken out of the context as soon as the fetch starts, before any answer
        // arrives.
        EXPECT_FALSE(registry->context()->initialSyncTenants());
        answer(kAcme, true);
        std::set<std::string> fetched;
        for (const auto& fetch : held<DPFolderChildren>())
            fetched.insert(fetch->rootRequestEntityID().value_or(""));
        EXPECT_EQ(fetched, row.containersFetched);
        EXPECT_EQ(acmeRecord()->synced(), row.tenantSynced);
        // For the rows that choose only containers, this together with synced() being false means
        // the tenant is mixed.
        EXPECT_TRUE(acmeRecord()->syncedOrMixed());
        if (row.syncStatus > 0) {
            // answer() ended the roots fetches held at that time, so this one was queued since.
            EXPECT_EQ(held<DPCompound>().size(), 1u) << "the whole tenant's roots";
        }
        // The document's identifier is asked for as a container and fails: nothing is synced.

        SyncInitial::syncInitialTenantsIfNeeded();
        // In the whole-tenant rows the roots fetch of the first mount is still held, so its
        // absence can be checked only in the other rows.
        EXPECT_TRUE(held<DPCollections>().empty() && (row.syncStatus > 0 || held<DPCompound>().empty()))
            << "the second mount replays nothing";
    }
}

// A tenant whose fetch fails keeps its choices for the next mount of this run; the others do not.
TEST_F(SyncInitialTest, FailedFetchKeepsTheChoicesForTheNextMount)
{
    collection("c1", "Engineering");
    dao->save();
    record({{kAcme, "Acme", 0, {}, {"c1"}}, {kBeta, "Beta", 0, {}, {"b1"}}});
    SyncInitial::syncInitialTenantsIfNeeded();
    answer(kAcme, false);
    answer(kBeta, true);
    auto kept = registry->context()->initialSyncTenants();
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->size(), 1u);
    // The entire record must come back, name and entities included, or the retry would have
    // nothing to work from.
    EXPECT_EQ(InitialSyncTenantRecord::fromValue((*kept)[0]),
              std::optional<InitialSyncTenantRecord>(InitialSyncTenantRecord{kAcme, "Acme", 0, {}, {"c1"}}));

    SyncInitial::syncInitialTenantsIfNeeded();
    EXPECT_FALSE(registry->context()->initialSyncTenants());
    answer(kAcme, true);
    ASSERT_EQ(held<DPFolderChildren>().size(), 1u);
    EXPECT_EQ(held<DPFolderChildren>().front()->rootRequestEntityID(), std::optional<std::string>("c1"));
}

// Without recorded choices an interrupted whole-tenant sync restarts (also when no file was
// stored yet), and chosen containers that never finished are synced again, except those inside
// another chosen container.
TEST_F(SyncInitialTest, LeftoverSyncsResume)
{
    setTenantSynced(kAcme);
    SyncInitial::continueAnyLeftoverSync();
    // No file is marked as syncing here, so the restart rests on the tenant's status and the empty
    // store alone.
    EXPECT_EQ(held<DPCompound>().size(), 1u) << "a whole-synced tenant with an empty store";
    // Emptying the queue makes the next count of one belong to the next call.
    for (const auto& request : heldRequests(kAcme))
        finish(request);

    auto top = collection("c1", "Engineering");
    // The collection is finished, which leaves the file below as the only sign of an interrupted
    // sync.
    SyncStatusEffects::forTenant(kAcme, *registry).setCurrentSyncStatus(top, CurrentSyncStatusSynced);
    auto d = document("d1", {top});
    SyncStatusEffects::forTenant(kAcme, *registry).setCurrentSyncStatus(d->files().front(), CurrentSyncStatusSyncing);
    dao->save();
    SyncInitial::continueAnyLeftoverSync();
    EXPECT_EQ(held<DPCompound>().size(), 1u) << "a file left syncing";
    // The stale syncing state is reset, although the fetch that would sync the file again is still
    // held.
    EXPECT_EQ(d->files().front()->currentSyncStatus(), CurrentSyncStatusUnsynced);
    for (const auto& request : heldRequests(kAcme))
        finish(request);

    // Beta: chosen folders, one inside another chosen one, one finished.
    auto beta = TenantManager::forTenant(kBeta)->dao();
    auto make = [&](const std::string& id, const std::shared_ptr<DBIFolder>& parent, int desired, int current) {
        auto f = beta->folder().insertNew();
        f->setEntityID(id);
        f->setFilename(id);
        f->setParent(parent);
        f->setDesiredSyncStatus(desired);
        SyncStatusEffects::forTenant(kBeta, *registry).setCurrentSyncStatus(f, current);
        return f;
    };
    auto betaTop = beta->collection().insertNew();
    betaTop->setEntityID("b");
    betaTop->setFilename("B");
    betaTop->setRoot(true);
    betaTop->setDesiredSyncStatus(DesiredSyncStatusMixed);
    auto outer = make("outer", betaTop, DesiredSyncStatusSynced, CurrentSyncStatusSyncing);
    make("inner", outer, DesiredSyncStatusSynced, CurrentSyncStatusUnsynced);
    make("done", betaTop, DesiredSyncStatusSynced, CurrentSyncStatusSynced);
    beta->save();
    // Mixed means that only chosen containers are resumed, not the whole tenant.
    general->tenant().findByID(kBeta)->setSyncStatus(TenantSyncStatusMixed);
    general->save();
    SyncInitial::continueAnyLeftoverSync();
    std::set<std::string> fetched;
    for (const auto& fetch : held<DPFolderChildren>(kBeta))
        fetched.insert(fetch->rootRequestEntityID().value_or(""));
    // "outer" is wanted and unfinished, so it is fetched. "inner" is too, but lies inside "outer";
    // "done" has finished; "b" is only mixed, not chosen itself.
    EXPECT_EQ(fetched, std::set<std::string>{"outer"});
}

// The scripting commands: all answer 0; an item parameter is "tenant.item".
TEST_F(SyncInitialTest, ScriptingCommands)
{
    // The first and last parts count: "acme.x.c1" loses its middle, and a text without a dot
    // serves as both tenant and item.
    EXPECT_EQ(OSACommand::splitParameter("acme.c1"), std::make_pair(std::string("acme"), std::string("c1")));
    EXPECT_EQ(OSACommand::splitParameter("acme.x.c1"), std::make_pair(std::string("acme"), std::string("c1")));
    EXPECT_EQ(OSACommand::splitParameter("nodot"), std::make_pair(std::string("nodot"), std::string("nodot")));
    EXPECT_FALSE(OSACommand::named("format-disk"));

    // An unknown name yields no command and the result is used unchecked, so pass only known
    // names. As 0 comes back even when nothing was found, each check below looks at the held
    // requests or the stored state.
    auto run = [](const std::string& name, const std::string& parameter = {}) {
        auto command = OSACommand::named(name);
        command->setDirectParameter(parameter);
        return command->performDefaultImplementation();
    };
    collection("c1", "Engineering");
    dao->save();
    EXPECT_EQ(run("sync-container", "c1"), 0);
    EXPECT_TRUE(heldRequests(kAcme).empty()) << "a parameter without a dot finds nothing";
    EXPECT_EQ(run("sync-document", std::string(kAcme) + ".unknown"), 0);
    EXPECT_TRUE(heldRequests(kAcme).empty());

    EXPECT_EQ(run("sync-container", std::string(kAcme) + ".c1"), 0);
    EXPECT_EQ(dao->collection().findByID("c1")->desiredSyncStatus(), DesiredSyncStatusSynced);
    EXPECT_EQ(held<DPFolderChildren>().size(), 1u);

    EXPECT_EQ(run("sync-container", std::string(kAcme) + ".not-here"), 0);
    ASSERT_EQ(held<DPIFolder>().size(), 1u) << "a container the store lacks is fetched first";
    EXPECT_EQ(held<DPIFolder>().front()->entityID(), "not-here");

    EXPECT_EQ(run("sync-all"), 0);
    EXPECT_TRUE(acmeRecord()->synced());
    EXPECT_TRUE(general->tenant().findByID(kBeta)->synced());
    drive->setCloudViewEnabled(true);
    EXPECT_EQ(run("unsync-all"), 0);
    EXPECT_EQ(acmeRecord()->syncStatus(), TenantSyncStatusUnsynced);
    // The choice made by sync-container above is withdrawn too, not just the tenant's status.
    EXPECT_EQ(dao->collection().findByID("c1")->desiredSyncStatus(), DesiredSyncStatusUnsynced);

    // Off comes before on, so the second command has to change the state rather than find it
    // already set.
    EXPECT_EQ(run("cloud-view-off"), 0);
    EXPECT_FALSE(drive->cloudViewEnabled());
    EXPECT_EQ(run("cloud-view-on"), 0);
    EXPECT_TRUE(drive->cloudViewEnabled());
}

}  // namespace
}  // namespace quorvia::test
