/*
 * Ticks a folder in the Sync tab and waits until its files can be read from the mounted drive with
 * the right content. The fixture plants known documents in that folder and swaps in the real
 * timeline, sync manager, workspace and drive. The test then signs in, opens the preferences,
 * selects one level after another so that the rows below it load, ticks the folder and presses OK.
 * From there on it looks at the file system alone.
 */
#include "ui/DriveClientFixture.h"
#include "CoreLib/App/Workspace.h"
#include "CoreLib/Sync/SyncInitial.h"
#include "CoreLib/Sync/SyncManager.h"
#include "CoreLib/SyncSelection/BrowserNode.h"
#include "CoreLib/Timeline/Timeline.h"
#include "UI/Preferences/BrowserModel.h"
#include "UI/Preferences/PreferencesViewController.h"
#include "UI/Preferences/PreferencesWindowController.h"
#include "UI/Preferences/QVBrowser.h"
#include "UI/Preferences/SyncViewController.h"

#include <QPushButton>

#include <fstream>
#include <map>

namespace quorvia::test {
namespace {

// The Sync tab of a signed-in client with its drive mounted (cloud view off), the offline sync
// and the timeline real: a folder ticked two levels down comes onto the drive.
class SyncTabEndToEndTest : public DriveClientFixture {
protected:
    // "Marketing" > "Reports 1" > "Archive 1" holds these (beside the demo's own documents).
    const std::map<std::string, std::string> archived = {
        {"minutes.txt", "minutes of the archived meeting"}, {"budget.csv", "year,amount\n2024,12\n"}, {"empty.txt", ""}};

    nlohmann::json seed() override
    {
        auto tree = DriveClientFixture::seed();
        auto& acme = tree["tenants"][0];
        int index = 0;
        // The map is walked in key order, not in the order written above: budget.csv becomes
        // darch0, empty.txt darch1 and minutes.txt darch2.
        for (const auto& [name, content] : archived)
            acme["documents"].push_back({{"id", "darch" + std::to_string(index++)},
                                         {"filename", name},
                                         {"owner", "u-acme-dana"},
                                         {"content", content},
                                         {"folders", {"f3"}}});
        return tree;
    }
    bool cloudView() const override { return false; }
    void adjustFactories(ServiceFactories& factories) override
    {
        ServiceRegistry& services = *registry;
        factories.timeline = [](const std::string& tenantID) { return std::make_shared<Timeline>(tenantID); };
        factories.syncManager = [](const std::string& tenantID) { return std::make_shared<SyncManager>(tenantID); };
        factories.workspace = [&services] { return std::make_shared<Workspace>(services); };
        factories.vfs = [this] {
            auto environment = DriveEnvironment::fromRegistry();
            // A request to terminate is recorded, so that it does not end the test process.
            environment.terminate = [this] { recorder->record("terminate"); };
            environment.initialSync = [] { SyncInitial::syncInitialTenantsIfNeeded(); };
            return std::make_shared<VFS>(std::move(environment));
        };
    }
    QModelIndex find(BrowserModel* model, const std::string& id, const QModelIndex& parent = {})
    {
        // Searches depth first, comparing a row before going below it. It sees just the rows that
        // are loaded by now, so an invalid index means "not here yet" as well as "no such id".
        for (int row = 0; row < model->rowCount(parent); ++row) {
            const QModelIndex child = model->index(row, 0, parent);
            if (model->node(child)->entityID() == id)
                return child;
            if (auto found = find(model, id, child); found.isValid())
                return found;
        }
        return {};
    }
};

TEST_F(SyncTabEndToEndTest, FolderTickedTwoLevelsDownComesOntoTheDrive)
{
    ASSERT_TRUE(signInThroughThePopover()) << "signed in and mounted";

    PopoverEnvironment environment;
    environment.registry = registry.get();
    auto* window = PreferencesWindowController::showPreferences(environment);
    ASSERT_TRUE(window);
    auto* sync = window->contentViewController()->syncTab();
    BrowserModel* model = sync->model();
    ASSERT_TRUE(serveUntil([&] { return find(model, "acme").isValid(); }));
    // The levels must be taken in this order: the rows below a node load after it is selected, so
    // "f2" cannot be found until the rows of "c1" have come.
    for (const char* level : {"acme", "c1", "f2"}) {
        SCOPED_TRACE(level);
        const QModelIndex index = find(model, level);
        ASSERT_TRUE(index.isValid());
        sync->browser()->setCurrentIndex(index);
        ASSERT_TRUE(serveUntil([&] { return model->rowCount(index) > 0; }));
    }
    const QModelIndex archive = find(model, "f3");
    ASSERT_TRUE(archive.isValid());
    // Just this folder is ticked; its parents are selected on the way but not toggled.
    sync->browser()->toggle(archive);
    sync->okButton()->click();

    const auto folder = home.home() / "Quorvia" / "Acme Corp" / "Marketing" / "Reports 1" / "Archive 1";
    std::map<std::string, std::string> onDrive;
    const bool arrived = driveHolds(
        [&] {
            // Built anew on each try and then copied out, so a failure message shows the folder as
            // it was at the last look and not a mix of several.
            std::map<std::string, std::string> found;
            std::error_code error;
            // While the folder does not exist the error code gives an empty range, which counts as
            // "not yet" and is tried again.
            for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
                std::ifstream file(entry.path(), std::ios::binary);
                found[entry.path().filename().string()] =
                    std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
            }
            onDrive = found;
            for (const auto& [name, content] : archived)
                if (!found.contains(name) || found[name] != content)
                    return false;
            return true;
        },
        120);
    EXPECT_TRUE(arrived) << ::testing::PrintToString(onDrive);
}

}  // namespace
}  // namespace quorvia::test
