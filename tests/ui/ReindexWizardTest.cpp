/*
 * Drives the metadata repair wizard and the Troubleshooting pane through their real widgets, with
 * a scripted job in place of the repair. The fixture hands that job to the wizard through a
 * factory, and the tests move the main queue's clock by hand, so the job's start, its units and
 * its end fall on known seconds. After a click or an advance, pumping the main loop lets deferred
 * work run before the widgets are read. The tests cover the stored switches, the single wizard
 * window, success, failure, closing midway and refusal while other work is pending.
 */
#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/Progress.h"
#include "CoreLib/DataProvider/Root/DataProvider.h"
#include "CoreLib/DataProvider/Root/SyncStatusManager.h"
#include "CoreLib/Finder/FinderSyncExtension.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "CoreLib/Reindex/ReindexManager.h"
#include "Platform/Log.h"
#include "Platform/OperationQueue.h"
#include "Platform/UserDefaults.h"
#include "UI/Preferences/PreferencesViewController.h"
#include "UI/Preferences/PreferencesWindowController.h"
#include "UI/Reindex/ReindexWizardStepLabel.h"
#include "UI/Reindex/ReindexWizardViewController.h"
#include "UI/Reindex/ReindexWizardWindowController.h"
#include "UI/Reindex/TroubleshootingViewController.h"
#include "UI/WindowList.h"
#include "support/LogScan.h"
#include "ui/PreferencesFixture.h"

#include <gmock/gmock.h>

#include <QCheckBox>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>

namespace quorvia::test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// A repair that reports by script on the main queue's clock: a unit and a text a second, then
// the end (or an abort with a code after `failAfter` units).
class ScriptedRepair : public ReindexManager {
public:
    using ReindexManager::ReindexManager;
    // Only sets up the progress and schedules the first step: nothing is reported until a second
    // later, which lets a test see the started job before its first unit.
    void reindex() override
    {
        progress_ = std::make_shared<Progress>(kUnitCount);
        started = true;
        step(0);
    }
    void step(int unit)
    {
        // The queued closure holds a strong reference, and each step queues the next, so the job
        // lives until its last step even when nobody else keeps it.
        auto self = std::static_pointer_cast<ScriptedRepair>(shared_from_this());
        mainQueue().after(1.0, [self, unit] {
            // Tested before the unit is counted: with failAfter 3, units 0, 1 and 2 complete in
            // the first three seconds and the abort comes in the fourth. The default of -1 never
            // aborts.
            if (self->failAfter >= 0 && unit == self->failAfter) {
                // The code is stored before the cancel, so that whoever reacts to the cancelled
                // progress can already read it.
                self->abortCode_ = self->code;
                self->progress_->cancel();
                return;
            }
            self->progress_->singleUnitCompleted();
            self->updateTitle("title " + std::to_string(unit + 1));
            self->updateText("text {}", {std::to_string(unit + 1)});
            // Units count from 0 while the texts count from 1, so the first unit reports "text 1".
            // The last one queues nothing more and goes on to completion.
            if (unit + 1 < kUnitCount) {
                self->step(unit + 1);
                return;
            }
            // Set before the state is announced, since a listener reads completed() when it hears
            // of the change.
            self->completed_ = true;
            self->stateUpdated();
        });
    }
    bool started = false;
    int failAfter = -1;
    int64_t code = 0;
};

// Preferences fixture whose repairs are scripted. The factory copies failAfter and failureCode
// into a job when it makes it, so a test has to set them before it reaches the repair step.
class ReindexWizardTest : public PreferencesFixture {
protected:
    void SetUp() override
    {
        PreferencesFixture::SetUp();
        LogScan::install();
        // The factory is static state that captures this fixture, so it must be taken back before
        // the fixture goes away.
        RWSReindexing::setJobFactory([this](ServiceRegistry& services) {
            job = std::make_shared<ScriptedRepair>(services);
            job->failAfter = failAfter;
            job->code = failureCode;
            return job;
        });
    }
    // The order matters: the windows close and their deferred work runs while the services still
    // exist, then the factory that points here is cleared, and the base fixture is taken down
    // last.
    void TearDown() override
    {
        WindowList::closeAll();
        pump(mainLoop.loop());
        RWSReindexing::setJobFactory({});
        PreferencesFixture::TearDown();
    }

    // Brings the tab to the front first, so that clicks and screenshots act on the pane being
    // shown.
    TroubleshootingViewController* pane(PreferencesWindowController* window)
    {
        window->contentViewController()->setCurrentIndex(PreferencesViewController::TabTroubleshooting);
        return window->contentViewController()->troubleshootingTab();
    }

    // The wizard, opened from the Troubleshooting pane.
    ReindexWizardViewController* openWizard()
    {
        auto* preferences = openPreferences();
        if (!preferences)
            return nullptr;
        // The wizard is looked up only after the pump, when the click's deferred work has run. A
        // window that did not open gives null, which callers assert on.
        pane(preferences)->reindexButton()->click();
        pump(mainLoop.loop());
        auto* window = ReindexWizardWindowController::first();
        return window ? window->contentViewController() : nullptr;
    }

    // A failed assertion here leaves only this helper, and the calling test goes on. The name must
    // match exactly one row.
    void chooseTenant(ReindexWizardViewController& wizard, const QString& name)
    {
        // The cast relies on the order of the steps: index 1 is the tenant selection, as 2 is the
        // check, 3 the repair and 4 the summary in the tests below.
        auto* step = static_cast<RWSTenantSelection*>(wizard.steps()[1].get());
        auto found = step->tableView()->findItems(name, Qt::MatchExactly);
        ASSERT_EQ(found.size(), 1);
        step->tableView()->setCurrentItem(found.front());
    }

    // Introduction → tenant "Acme" → check.
    void walkToCheck(ReindexWizardViewController& wizard)
    {
        wizard.continueButton()->click();
        chooseTenant(wizard, "Acme");
        wizard.continueButton()->click();
    }

    // The job most recently made by the factory; empty until the wizard asks for one.
    std::shared_ptr<ScriptedRepair> job;
    int failAfter = -1;
    int64_t failureCode = 0;
};

TEST_F(ReindexWizardTest, TroubleshootingSwitchesAreStoredAndTheRelaunchButtonRestartsTheExtension)
{
    // Without a restart command configured there is no restart to offer.
    {
        auto* preferences = openPreferences();
        ASSERT_TRUE(preferences);
        auto* tab = pane(preferences);
        EXPECT_TRUE(tab->relaunchFinderCheckbox()->isHidden());
        EXPECT_TRUE(tab->relaunchFinderButton()->isHidden());
        preferences->close();
        pump(mainLoop.loop());
    }
    // Stored before Preferences opens again, so the new window is built with the command present.
    // The checks use isHidden(), which reports a widget's own hidden state and does not depend on
    // its parents being on screen.
    registry->userDefaults()->setObject(kSettingsFileManagerRestartCommand, PlistArray{std::string("nautilus"), std::string("-q")});
    auto* preferences = openPreferences();
    ASSERT_TRUE(preferences);
    auto* tab = pane(preferences);
    EXPECT_FALSE(tab->relaunchFinderCheckbox()->isHidden());
    EXPECT_FALSE(tab->relaunchFinderButton()->isHidden());
    EXPECT_FALSE(tab->relaunchFinderCheckbox()->isChecked());
    EXPECT_FALSE(tab->logsAnonymizationCheckbox()->isChecked());
    EXPECT_EQ(tab->reindexButton()->text(), "Repair Metadata…");

    tab->relaunchFinderCheckbox()->click();
    EXPECT_TRUE(registry->userDefaults()->boolForKey(kSettingsRelaunchFinderOnLaunch));
    tab->relaunchFinderButton()->click();
    EXPECT_TRUE(recorded("finder.restartExtension"));

    const std::string path = "/home/ann/Secret Plans/budget.ods";
    // The same path is logged on both sides of the click: the earlier line must not show it in
    // clear text and the later one must.
    QV_LOG_INFO(kLogContextUI, "before {}", X(path));
    tab->logsAnonymizationCheckbox()->click();
    QV_LOG_INFO(kLogContextUI, "after {}", X(path));
    EXPECT_TRUE(registry->userDefaults()->boolForKey(kSettingsDisableLogsAnonymization));
    EXPECT_THAT(LogScan::lines(), Contains(HasSubstr("after " + path)));
    EXPECT_THAT(LogScan::lines(), Not(Contains(HasSubstr("before " + path))));
    // A second click turns the switch back, and this time the context is asked, which shows that
    // the change reaches the running program as well as the stored setting.
    tab->logsAnonymizationCheckbox()->click();
    EXPECT_FALSE(registry->context()->disableLogsAnonymization());
    EXPECT_TRUE(saveScreenshot(*preferences, "preferences-troubleshooting"));
}

TEST_F(ReindexWizardTest, OpeningTheWizardClosesPreferencesAndASecondOneDoesNotOpen)
{
    auto* wizard = openWizard();
    ASSERT_TRUE(wizard);
    EXPECT_EQ(PreferencesWindowController::first(), nullptr);
    EXPECT_EQ(wizard->window()->windowTitle(), "Repair Metadata");

    // Preferences can be open beside the wizard. Its button must then neither add a window nor
    // close Preferences, which a count of two confirms together with the log line.
    auto* preferences = openPreferences();
    ASSERT_TRUE(preferences);
    pane(preferences)->reindexButton()->click();
    pump(mainLoop.loop());
    EXPECT_THAT(LogScan::lines(), Contains(HasSubstr("Not opening Reindex dialog because it's already opened.")));
    EXPECT_EQ(WindowList::all().size(), 2u) << "the wizard and the preferences, still open";
}

TEST_F(ReindexWizardTest, ASuccessfulRepairWalksEveryStep)
{
    auto* wizard = openWizard();
    ASSERT_TRUE(wizard);
    auto& window = *wizard->window();
    // Listed in step order, so the index of a title is also the value of currentIndex() while that
    // step shows.
    const QStringList titles{"Introduction", "Workspace", "Check", "Repair", "Summary"};
    for (int index = 0; index < titles.size(); ++index)
        EXPECT_EQ(wizard->stepLabels()[index]->label()->text(), titles[index]);
    EXPECT_TRUE(wizard->stepLabels()[0]->isCurrent());
    EXPECT_TRUE(wizard->stepLabels()[0]->label()->font().bold());
    EXPECT_FALSE(wizard->stepLabels()[1]->label()->font().bold());
    EXPECT_EQ(wizard->titleLabel()->text(), "Welcome to the metadata repair");
    EXPECT_TRUE(saveScreenshot(window, "repair-1-introduction"));

    wizard->continueButton()->click();
    EXPECT_EQ(wizard->currentIndex(), 1);
    EXPECT_FALSE(wizard->continueButton()->isEnabled()) << "no tenant chosen yet";
    chooseTenant(*wizard, "Acme");
    EXPECT_TRUE(wizard->continueButton()->isEnabled());
    auto* table = static_cast<RWSTenantSelection*>(wizard->steps()[1].get())->tableView();
    // Qt keeps the current item when the selection is cleared, so this shows that the button
    // follows the selection and not the current row.
    table->clearSelection();
    EXPECT_FALSE(wizard->continueButton()->isEnabled()) << "deselected";
    chooseTenant(*wizard, "Acme");
    EXPECT_EQ(registry->context()->reindexTenant(), "acme");
    EXPECT_TRUE(saveScreenshot(window, "repair-2-tenant"));

    // Back to the introduction and forward twice: the second Continue passes the tenant step
    // without choosing again, so the choice must have survived.
    wizard->backButton()->click();
    EXPECT_EQ(wizard->currentIndex(), 0);
    wizard->continueButton()->click();
    wizard->continueButton()->click();
    EXPECT_EQ(wizard->currentIndex(), 2);
    EXPECT_EQ(wizard->titleLabel()->text(), "Repairing Acme");
    EXPECT_EQ(wizard->continueButton()->text(), "Repair");
    EXPECT_TRUE(wizard->continueButton()->isEnabled());
    EXPECT_TRUE(saveScreenshot(window, "repair-3-check"));

    wizard->continueButton()->click();
    auto* repair = static_cast<RWSReindexing*>(wizard->steps()[3].get());
    EXPECT_FALSE(wizard->backButton()->isEnabled());
    EXPECT_FALSE(wizard->continueButton()->isEnabled());
    ASSERT_TRUE(job);
    EXPECT_EQ(job->tenantID(), "acme");
    EXPECT_FALSE(job->started) << "the job starts a second after the step shows";
    // The first second only starts the job. Its first unit falls due a second after that, in the
    // first round of the loop below.
    mainLoop->advance(1.0);
    pump(mainLoop.loop());
    EXPECT_TRUE(job->started);
    // Read after the start but before any unit, so the first round already demands that the bar
    // moves.
    int lastValue = repair->progressIndicator()->value();
    // One unit a round: its text must show and the bar must grow every time. Continue stays
    // disabled until the last unit, where the job also completes.
    for (int unit = 1; unit <= ReindexManager::kUnitCount; ++unit) {
        mainLoop->advance(1.0);
        pump(mainLoop.loop());
        EXPECT_EQ(repair->textLabel()->text().toStdString(), "text " + std::to_string(unit));
        EXPECT_GT(repair->progressIndicator()->value(), lastValue) << "the bar follows the units";
        lastValue = repair->progressIndicator()->value();
        if (unit == 4) {
            EXPECT_TRUE(saveScreenshot(window, "repair-4-repairing"));
        }
        if (unit < ReindexManager::kUnitCount) {
            EXPECT_FALSE(wizard->continueButton()->isEnabled());
        }
    }
    EXPECT_EQ(repair->progressIndicator()->value(), repair->progressIndicator()->maximum());
    EXPECT_TRUE(wizard->continueButton()->isEnabled());
    EXPECT_FALSE(wizard->backButton()->isEnabled());

    wizard->continueButton()->click();
    auto* summary = static_cast<RWSSummary*>(wizard->steps()[4].get());
    EXPECT_EQ(wizard->currentIndex(), 4);
    EXPECT_FALSE(summary->showsFailure());
    EXPECT_EQ(summary->titleLabel()->text(), "Repair completed");
    EXPECT_EQ(wizard->continueButton()->text(), "Done");
    EXPECT_FALSE(wizard->backButton()->isEnabled());
    EXPECT_TRUE(saveScreenshot(window, "repair-5-summary"));
    wizard->continueButton()->click();
    pump(mainLoop.loop());
    EXPECT_EQ(ReindexWizardWindowController::first(), nullptr) << "Done closes the wizard";
}

TEST_F(ReindexWizardTest, AFailedRepairShowsTheSummaryWithItsCode)
{
    // Both are set before the wizard opens, because the job gets its values on creation.
    failAfter = 3;
    failureCode = -1103;
    auto* wizard = openWizard();
    ASSERT_TRUE(wizard);
    walkToCheck(*wizard);
    wizard->continueButton()->click();
    // One second until the job starts, three for its units and one for the abort. Steps queued
    // during the advance fall within it too, so a single call reaches the end.
    mainLoop->advance(1.0 + 4.0);
    pump(mainLoop.loop());
    auto* summary = static_cast<RWSSummary*>(wizard->steps()[4].get());
    // Nobody clicks Continue here: a failure takes the wizard to the summary by itself.
    ASSERT_EQ(wizard->currentIndex(), 4);
    EXPECT_TRUE(summary->showsFailure());
    EXPECT_EQ(summary->titleLabel()->text(), "Repair failed");
    EXPECT_THAT(summary->detailLabel()->text().toStdString(), HasSubstr("-1103"));
    EXPECT_FALSE(wizard->backButton()->isEnabled());
    EXPECT_TRUE(saveScreenshot(*wizard->window(), "repair-5-summary-failed"));
}

TEST_F(ReindexWizardTest, ClosingTheWizardDoesNotStopTheRepair)
{
    auto* wizard = openWizard();
    ASSERT_TRUE(wizard);
    walkToCheck(*wizard);
    wizard->continueButton()->click();
    // The job starts at the first second and finishes its first unit at the second, so the window
    // closes with the repair under way.
    mainLoop->advance(2.0);
    pump(mainLoop.loop());
    // The fixture's own reference is dropped, so it cannot be what keeps the job alive after the
    // window closes.
    std::weak_ptr<ScriptedRepair> running = job;
    job.reset();
    wizard->window()->close();
    pump(mainLoop.loop());
    ASSERT_EQ(ReindexWizardWindowController::first(), nullptr);
    // The scripted job, like the real one, is kept by its own pending work.
    mainLoop->advance(20.0);
    pump(mainLoop.loop());
    // A finished job may already have been released or may still be held by someone; in the second
    // case it must have run to completion.
    EXPECT_TRUE(running.expired() || running.lock()->completed());
}

// Each pending kind of work refuses the repair with its log line, and the refusal stays after
// going back and forward again.
struct Refusal {
    // Selects the kind of work in the test body and also names the test case.
    const char* name;
    const char* logLine;
};

class ReindexRefusalTest : public ReindexWizardTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(ReindexRefusalTest, PendingWorkRefusesTheRepair)
{
    const std::string kind = GetParam().name;
    auto manager = TenantManager::forTenant("acme", *registry);
    ASSERT_TRUE(manager);
    // Keeps the provider's operation referenced until the test ends; it stays empty for the other
    // kinds.
    std::shared_ptr<Operation> held;
    if (kind == "transfer") {
        manager->statusManager()->timelineProcessingStarted();
    } else if (kind == "provider") {
        auto provider = std::dynamic_pointer_cast<DataProvider>(manager->dataProvider());
        ASSERT_TRUE(provider);
        // The operation does nothing: what the check step is meant to notice is that it sits in
        // the queue.
        held = provider->restActions().addOperation([] {});
    } else {
        std::dynamic_pointer_cast<ScriptedVFS>(registry->vfs())->setQueuedCommands(true);
    }
    // Opened only once the work is pending, because the check step looks at it when the walk
    // arrives there.
    auto* wizard = openWizard();
    ASSERT_TRUE(wizard);
    walkToCheck(*wizard);
    auto* check = static_cast<RWSInfo*>(wizard->steps()[2].get());
    EXPECT_EQ(wizard->currentIndex(), 2);
    EXPECT_FALSE(wizard->continueButton()->isEnabled());
    EXPECT_THAT(check->textLabel()->text().toStdString(), HasSubstr("cannot start"));
    EXPECT_THAT(LogScan::lines(), Contains(HasSubstr(GetParam().logLine)));

    // The work ends before the user goes back and forward, so a button that is still disabled then
    // can only come from the earlier refusal.
    if (kind == "transfer")
        manager->statusManager()->timelineProcessingEnded();
    else if (kind == "provider")
        std::dynamic_pointer_cast<DataProvider>(manager->dataProvider())->restActions().cancelAll();
    else
        std::dynamic_pointer_cast<ScriptedVFS>(registry->vfs())->setQueuedCommands(false);
    wizard->backButton()->click();
    wizard->continueButton()->click();
    EXPECT_EQ(wizard->currentIndex(), 2);
    EXPECT_FALSE(wizard->continueButton()->isEnabled()) << "a refusal stays for the window's life";
    if (kind == "transfer") {
        EXPECT_TRUE(saveScreenshot(*wizard->window(), "repair-3-check-refused"));
    }
}

// The generator turns each name into part of the test's name, so names must be unique and limited
// to letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Pending, ReindexRefusalTest,
    ::testing::Values(Refusal{"transfer", "RWSInfo: Reindex not allowed because FTM has ongoing tasks."},
                      Refusal{"provider", "RWSInfo: Reindex not allowed because DataProvider has ongoing tasks."},
                      Refusal{"commands", "RWSInfo: Reindex not allowed because VFSCommandQueue is not empty."}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvia::test
