/*
 * Drives the preferences window through its real widgets and checks what reaches the scripted
 * services, the preferences file, the disk and the log. Most tests open the window through the
 * fixture, act by clicking, pressing keys or posting notifications, and then read widgets,
 * recorded events or presented alerts. Alert answers are queued before the click that asks the
 * question. Storage sizes are measured in the background, so those tests wait for the measurements
 * to end, while the chart's arithmetic is tested without a window.
 */
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/DeviceUtil.h"
#include "CoreLib/Base/Localisation/LocalizationHub.h"
#include "CoreLib/Base/LoginItems.h"
#include "CoreLib/Persistence/DAOGeneral.h"
#include "CoreLib/Persistence/DBTenant.h"
#include "Platform/UserDefaults.h"
#include "UI/Preferences/AccountsViewController.h"
#include "UI/Preferences/GeneralViewController.h"
#include "UI/Preferences/PreferencesViewController.h"
#include "UI/Preferences/PreferencesWindowController.h"
#include "UI/Preferences/StorageChartView.h"
#include "UI/Preferences/StorageViewController.h"
#include "UI/SpinnerView.h"
#include "UI/WindowList.h"
#include "support/LogScan.h"
#include "ui/PreferencesFixture.h"

#include <gmock/gmock.h>

#include <QApplication>
#include <QCheckBox>
#include <QImage>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <QToolButton>

#include <fstream>
#include <vector>

#include <sys/statvfs.h>

namespace quorvia::test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Shortcuts shared by the tests of all tabs; the accounts and storage fixtures build on it.
class PreferencesTest : public PreferencesFixture {
protected:
    PreferencesViewController* tabs(PreferencesWindowController* window) { return window->contentViewController(); }
    // The cast gives null unless the registry's file system is the scripted one.
    std::shared_ptr<ScriptedVFS> drive() { return std::dynamic_pointer_cast<ScriptedVFS>(registry->vfs()); }
};

// Covers a window's whole life: its values are read once when it opens, a second open is refused
// with null while it exists, and only a fresh window shows what changed in between.
TEST_F(PreferencesTest, OneWindowAtATimeAndAReopenedOneReadsTheCurrentValues)
{
    auto* window = openPreferences();
    ASSERT_TRUE(window);
    EXPECT_EQ(window->windowTitle(), "Preferences");
    EXPECT_EQ(window->width(), PreferencesViewController::kWidth);
    const QStringList labels{"Sync", "General", "Accounts", "Storage", "Troubleshooting"};
    for (int index = 0; index < labels.size(); ++index)
        EXPECT_EQ(tabs(window)->tabText(index), labels[index]);

    EXPECT_EQ(PreferencesWindowController::showPreferences(environment()), nullptr) << "a second open does nothing";
    // The refused open must not have left a second entry in the list.
    EXPECT_EQ(WindowList::all().size(), 1u);

    // Changed elsewhere while the window is open: the boxes keep what they read.
    registry->userDefaults()->setBool(kSettingsEnableAutoUpdates, true);
    LoginItems::userLoginItems().setCurrentAppLaunchesAtStartup(true);
    auto* general = tabs(window)->generalTab();
    // Both settings are on by now, yet the boxes still show the state from the opening.
    EXPECT_FALSE(general->enableAutoUpdatesCheckbox()->isChecked());
    EXPECT_FALSE(general->autoStartCheckbox()->isChecked());
    EXPECT_EQ(general->versionLabel()->text().toStdString(), "v" + registry->context()->versionString());
    EXPECT_THAT(general->autoStartCheckbox()->text().toStdString(), HasSubstr("Quorvia"));

    window->close();
    // The closing may finish in queued events, so they run before the test asks whether a window
    // is left.
    pump(mainLoop.loop());
    EXPECT_EQ(PreferencesWindowController::first(), nullptr);
    window = openPreferences();
    ASSERT_TRUE(window) << "a closed window makes way for a fresh one";
    general = tabs(window)->generalTab();
    EXPECT_TRUE(general->enableAutoUpdatesCheckbox()->isChecked());
    EXPECT_TRUE(general->autoStartCheckbox()->isChecked());
    // Takes back the login item switched on above.
    LoginItems::userLoginItems().setCurrentAppLaunchesAtStartup(false);

    // No pump follows: the window has to be gone from the list by the time closeAll returns.
    WindowList::closeAll();
    EXPECT_EQ(PreferencesWindowController::first(), nullptr) << "the logout closes every listed window";
}

// The box can change in two ways, by a notification and by a click. A click acts only if the box's
// new state differs from the mode in force.
TEST_F(PreferencesTest, TheCloudViewBoxFollowsChangesAndAClickEqualToTheModeDoesNothing)
{
    auto* window = openPreferences();
    ASSERT_TRUE(window);
    auto* box = tabs(window)->generalTab()->enableCloudViewCheckbox();
    EXPECT_FALSE(box->isChecked());

    // Switched on elsewhere (a scripting command): the cloud view announces it.
    drive()->setCloudViewEnabled(true);
    post(kCloudViewEnabledDidChangeNotification, {{"enabled", true}});
    EXPECT_TRUE(box->isChecked());

    // A change that raced the click: the click lands on the mode already in force.
    drive()->setCloudViewEnabled(false);
    // No notification was posted for this change, so the box is still checked while the mode is
    // off. The click unchecks it, which equals the mode, and so nothing may be sent.
    box->click();
    EXPECT_FALSE(box->isChecked());
    EXPECT_FALSE(drive()->cloudViewEnabled());
    EXPECT_FALSE(recorded("workspace.refreshRootPath")) << "an equal state sends nothing and refreshes nothing";

    // Box and mode are both off now. This click asks for a real change, so the mode switches and
    // the root is refreshed.
    box->click();
    EXPECT_TRUE(drive()->cloudViewEnabled());
    EXPECT_TRUE(recorded("workspace.refreshRootPath"));
}

TEST_F(PreferencesTest, AutomaticUpdatesAreStoredAtOnceAndTheAutostartEntryComesAndGoes)
{
    auto* window = openPreferences();
    ASSERT_TRUE(window);
    auto* general = tabs(window)->generalTab();
    const auto entry = LoginItems::userLoginItems().entryPath();
    // The file must be absent at the start, or its presence after the first click would prove
    // nothing.
    ASSERT_FALSE(std::filesystem::exists(entry));

    general->autoStartCheckbox()->click();
    EXPECT_TRUE(std::filesystem::exists(entry));
    general->autoStartCheckbox()->click();
    EXPECT_FALSE(std::filesystem::exists(entry));

    general->enableAutoUpdatesCheckbox()->click();
    // A second object on the same path reads the file itself. Asking the registry's own defaults
    // would pass even if the value had stayed in memory.
    UserDefaults stored((root / "config" / "prefs.plist").string());
    EXPECT_TRUE(stored.boolForKey(kSettingsEnableAutoUpdates)) << "written to the preferences file at once";
    general->enableAutoUpdatesCheckbox()->click();
    // Opened anew, since the object above may still hold what it read before the second click.
    EXPECT_FALSE(UserDefaults((root / "config" / "prefs.plist").string()).boolForKey(kSettingsEnableAutoUpdates));
    EXPECT_FALSE(recorded("updates.checkForUpdate")) << "switching checks neither starts nor cancels one";

    // The button, unlike the box, does start a check, and one that shows its errors.
    general->checkForUpdateButton()->click();
    EXPECT_TRUE(recorded("updates.checkForUpdateShowingError yes"));
}

// Escape closes the window from whichever tab has the keyboard.
TEST_F(PreferencesTest, EscapeClosesTheWindowFromEveryTab)
{
    for (int tab : {int(PreferencesViewController::TabGeneral), int(PreferencesViewController::TabAccounts),
                    int(PreferencesViewController::TabStorage)}) {
        SCOPED_TRACE(tab);
        // Each round needs a window of its own. If the previous one were still open, this would be
        // null and the assertion would stop the test.
        auto* window = openPreferences();
        ASSERT_TRUE(window);
        // Closing may delete the window, which turns this pointer null. The wait below accepts a
        // deleted window as well as a hidden one.
        QPointer<PreferencesWindowController> open(window);
        tabs(window)->setCurrentIndex(tab);
        // A widget gets the keyboard focus only in the active window, so the window is activated
        // before setFocus.
        QApplication::setActiveWindow(window);
        QWidget* focus = tabs(window)->currentWidget();
        focus->setFocus();
        QTest::keyClick(focus, Qt::Key_Escape);
        EXPECT_TRUE(pumpUntil(mainLoop.loop(), [&] { return !open || !open->isVisible(); })) << "Escape left the window open";
        // A hidden window can still be listed for a while. Waiting for the empty list keeps it
        // from getting in the way of the next round's opening.
        EXPECT_TRUE(pumpUntil(mainLoop.loop(), [&] { return WindowList::all().empty(); }));
    }
}

// Adds opening the window on the Accounts tab and choosing a row. The window is kept in a member
// so that the helpers and the test share it.
class AccountsTest : public PreferencesTest {
protected:
    AccountsViewController* showAccounts()
    {
        window = openPreferences();
        // ASSERT can't be used here, since it returns without a value and this function has one to
        // return.
        EXPECT_TRUE(window);
        tabs(window)->setCurrentIndex(PreferencesViewController::TabAccounts);
        return tabs(window)->accountsTab();
    }
    // Replaces any earlier selection and takes the whole row, as a user's click on a row would.
    void select(AccountsViewController* accounts, int row)
    {
        accounts->tableView()->selectionModel()->select(accounts->tableView()->model()->index(row, 0),
                                                        QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
    PreferencesWindowController* window = nullptr;
};

// Walks from two accounts down to one: the button follows the selection while there are several, a
// refused question changes nothing, a confirmed one removes the account, and the last account
// can't be removed here.
TEST_F(AccountsTest, RemoveIsEnabledOnlyForASelectionAmongSeveralAccounts)
{
    auto* accounts = showAccounts();
    ASSERT_EQ(accounts->tableView()->model()->rowCount(), 2);
    EXPECT_FALSE(accounts->removeButton()->isEnabled());
    EXPECT_FALSE(accounts->logoutHint()->isVisibleTo(accounts)) << "with several accounts, removing one is enough";
    select(accounts, 0);
    EXPECT_TRUE(accounts->removeButton()->isEnabled());
    accounts->tableView()->selectionModel()->clearSelection();
    EXPECT_FALSE(accounts->removeButton()->isEnabled());

    // "No" keeps the account.
    select(accounts, 1);
    // The second button is "No". The answer has to be queued before the click, because the
    // question is answered while the click is handled.
    alerts->queueResponse(AlertResponse::SecondButton);
    accounts->removeButton()->click();
    EXPECT_EQ(accounts->accounts().size(), 2u);
    EXPECT_FALSE(recorded("auth.retrieveTenants"));

    // "Delete" removes it, lists the rest again and refreshes the remaining tenants.
    const std::string removed = accounts->accounts()[1];
    // The name was copied beforehand, as the removal changes the list it came from.
    select(accounts, 1);
    // No answer is queued this time, and the scripted presenter then confirms the question.
    accounts->removeButton()->click();
    ASSERT_FALSE(alerts->presented().empty());
    EXPECT_EQ(alerts->presented().back().title, "Remove the account " + removed + "?");
    EXPECT_EQ(accounts->accounts().size(), 1u);
    EXPECT_EQ(accounts->tableView()->model()->rowCount(), 1);
    EXPECT_TRUE(recorded("auth.retrieveTenants"));

    // With one account left the button stays off, and forcing the action only logs.
    LogScan::install();
    // A row is selected again, so the button can only be off because a single account is left, not
    // for want of a selection.
    select(accounts, 0);
    EXPECT_FALSE(accounts->removeButton()->isEnabled());
    // The tab says where the last account goes: the logout.
    EXPECT_TRUE(accounts->logoutHint()->isVisibleTo(accounts));
    EXPECT_NE(accounts->logoutHint()->text().toStdString().find("Log out"), std::string::npos);
    // The disabled button gives the same explanation as the hint when pointed at.
    EXPECT_EQ(accounts->removeButton()->toolTip(), accounts->logoutHint()->text());
    const std::size_t alertsBefore = alerts->presented().size();
    // Calls the action directly, past the disabled button. The action has its own check: it must
    // log and ask nothing, so the number of alerts stays the same.
    accounts->showDeleteAccountDialog();
    EXPECT_EQ(alerts->presented().size(), alertsBefore);
    EXPECT_THAT(LogScan::lines(), Contains(HasSubstr("Delete account button should not be enabled when there is single account left")));
}

// The Accounts tab logs out as the popover's footer does: the same question, on the preferences
// window, with Cancel for Return; only "Log out" logs out.
TEST_F(AccountsTest, LogOutIsOfferedHereWithTheSameQuestion)
{
    auto* accounts = showAccounts();
    ASSERT_TRUE(accounts->logoutButton());
    EXPECT_TRUE(accounts->logoutButton()->isVisibleTo(accounts));

    // The second button is "Cancel", so the first round must end without a logout.
    alerts->queueResponse(AlertResponse::SecondButton);
    accounts->logoutButton()->click();
    ASSERT_TRUE(recorded("alert logout.confirmation"));
    const auto asked = alerts->presented().back();
    EXPECT_EQ(asked.title, "Log out?");
    EXPECT_EQ(asked.buttons, (std::vector<std::string>{"Log out", "Cancel"}));
    // Buttons count from 0, so 1 is "Cancel": pressing Return by mistake doesn't log out.
    EXPECT_EQ(asked.defaultButton, 1u);
    EXPECT_TRUE(asked.attachToPreferences);
    EXPECT_FALSE(recorded("auth.logout")) << "Cancel only closes the question";

    // Without a queued answer the presenter confirms, and the logout goes through.
    accounts->logoutButton()->click();
    EXPECT_TRUE(recorded("auth.logout"));
}

// Plays a sign-in by posting its notifications in turn. The sheet has to close after each
// successful one, and the tenants notice alone decides whether an alert follows and which.
TEST_F(AccountsTest, TheAddSheetClosesOnSignInOrCancelAndTellsWhatTheAccountBrought)
{
    auto* accounts = showAccounts();
    struct Row {
        const char* name;
        UserInfo tenants;  // the sign-in's tenants notice
        std::optional<std::pair<std::string, std::string>> message;
    };
    // The first row also says that every tenant exists, yet expects the blocked message, so being
    // blocked takes precedence. In the third, "acme" is shown by its name, Acme, while "ghost" has
    // no tenant and becomes N/A. The last row carries the invalid flag but isn't part of a
    // sign-in, so it must stay silent.
    const Row rows[] = {
        {"blocked tenants", {{"partOfLoginProcess", true}, {"allTenantsAlreadyExist", true}, {"accountTenantsAreInvalid", true},
                             {"blockedTenantName", "Acme"}},
         std::pair{L("alert.user.blocked.title", "Errors"), localizedFormat("alert.user.blocked.info", "Errors", "Acme")}},
        {"every tenant present", {{"partOfLoginProcess", true}, {"allTenantsAlreadyExist", true}, {"accountTenantsAreInvalid", false}},
         std::pair{L("accounts.tenants.exist.title", "Preferences"), L("accounts.all.tenants.exist", "Preferences")}},
        {"some tenants present", {{"partOfLoginProcess", true}, {"alreadyExisted", ValueList{"acme", "ghost"}}},
         std::pair{L("accounts.tenants.exist.title", "Preferences"),
                   localizedFormat("accounts.some.tenants.exist", "Preferences", "Acme, N/A")}},
        {"only new tenants", {{"partOfLoginProcess", true}, {"alreadyExisted", ValueList{}}}, std::nullopt},
        {"a refresh of the tenants is no sign-in", {{"partOfLoginProcess", false}, {"accountTenantsAreInvalid", true}}, std::nullopt},
    };
    // The rows share one window, so every round also shows that the sheet can be opened again
    // after it closed.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        accounts->addButton()->click();
        auto* sheet = accounts->presentedSheet();
        ASSERT_TRUE(sheet);
        EXPECT_TRUE(sheet->isVisible());
        EXPECT_EQ(sheet->size(), QSize(400, 400));
        EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
        // The same sheet then receives the successful sign-in, so a failed attempt doesn't spoil a
        // later one.
        post(kLoginFailNotification);
        EXPECT_TRUE(sheet->isVisible()) << "a failed sign-in leaves the sheet open";

        // Alerts pile up over the rows, so each row compares with the number before its own
        // notices.
        const std::size_t before = alerts->presented().size();
        // The tenants notice comes before the success notice, and the alert is expected only after
        // both.
        post(kGetTenantsSuccessNotification, row.tenants);
        post(kLoginSuccessNotification);
        pump(mainLoop.loop());
        // The sheet may be deleted or merely hidden by now; either counts as closed.
        EXPECT_FALSE(accounts->presentedSheet() && accounts->presentedSheet()->isVisible());
        if (!row.message) {
            EXPECT_EQ(alerts->presented().size(), before);
            continue;
        }
        ASSERT_EQ(alerts->presented().size(), before + 1);
        EXPECT_EQ(alerts->presented().back().title, row.message->first);
        EXPECT_EQ(alerts->presented().back().message, row.message->second);
    }

    // The other way out: no sign-in takes place and the key press alone closes the sheet.
    accounts->addButton()->click();
    auto* sheet = accounts->presentedSheet();
    ASSERT_TRUE(sheet);
    QTest::keyClick(sheet, Qt::Key_Escape);
    pump(mainLoop.loop());
    EXPECT_FALSE(accounts->presentedSheet() && accounts->presentedSheet()->isVisible()) << "Escape closes the sheet";
}

// Puts files of known size into the data directory before the window opens, so that the
// measurements have something to find in each category.
class StorageTest : public PreferencesTest {
protected:
    void SetUp() override
    {
        // Runs first because the registry's context supplies the data directory.
        PreferencesTest::SetUp();
        data = *registry->context()->dataDirectoryURL();
        // The four files come to 300000 + 50000 + 120000 + 7000 = 477000 bytes. The directory may
        // hold other files as well, so the tests check these sizes as lower bounds.
        write(data / "downloads" / "d1" / "1" / "d1", 300000);
        write(data / "logs" / "quorvia.log", 50000);
        write(data / "previews" / "d1" / "1" / "d1", 120000);
        write(data / "exeCommands.plist", 7000);
    }
    static void write(const std::filesystem::path& file, std::size_t bytes)
    {
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << std::string(bytes, 'x');
    }
    // Calls showPreferences directly and not openPreferences, whose pumping could let the
    // measurements finish before a test has seen the placeholder.
    StorageViewController* showStorage()
    {
        window = PreferencesWindowController::showPreferences(environment());
        EXPECT_TRUE(window);
        tabs(window)->setCurrentIndex(PreferencesViewController::TabStorage);
        return tabs(window)->storageTab();
    }
    // Pumps until no measurement is running and returns false if that takes longer than
    // pumpUntil's default of 10 seconds. Callers assert the result before they read any sizes.
    bool measured(StorageViewController* storage)
    {
        return pumpUntil(mainLoop.loop(), [storage] { return storage->measurementsRunning() == 0; });
    }
    std::filesystem::path data;
    PreferencesWindowController* window = nullptr;
};

// Reads the chart twice: before anything was pumped, when it shows dashes and empty segments, and
// after the measurements, when the sizes must add up and the bar must be filled.
TEST_F(StorageTest, ShowsAPlaceholderFirstThenSizesThatAddUp)
{
    auto* storage = showStorage();
    auto* chart = storage->chartView();
    EXPECT_EQ(chart->title(), "-");
    EXPECT_EQ(chart->subtitle(), "-");
    ASSERT_EQ(chart->segments().size(), 3u);
    EXPECT_EQ(chart->segments()[0].width(), 0);
    EXPECT_EQ(chart->segments()[1].width(), 0);
    EXPECT_EQ(chart->segments()[2].x(), 2) << "the free segment starts two gaps in";
    EXPECT_FALSE(storage->clearPreviewsButton()->isEnabled());
    // The spinner turns as long as sizes are being measured and stops with them, as checked
    // further down.
    EXPECT_TRUE(storage->activityIndicator()->isAnimating());

    ASSERT_TRUE(measured(storage));
    const auto values = storage->measured();
    EXPECT_FALSE(values.loadingForFirstTime);
    // Exact equality: each byte of the total belongs to just one of the four categories.
    EXPECT_EQ(values.downloadsSize + values.metadataSize + values.logsSize + values.previewsSize, values.totalDataSize);
    EXPECT_GE(values.downloadsSize, 300000u);
    EXPECT_GE(values.previewsSize, 120000u);
    EXPECT_GE(values.metadataSize, 7000u);
    EXPECT_EQ(chart->title().toStdString(), values.diskType);
    // The volume the data directory is on, named by the system.
    EXPECT_EQ(values.diskType, DeviceUtil::diskType(data));
    // Asks the system for the volume's size independently of the program's own code.
    struct statvfs volume {};
    ASSERT_EQ(::statvfs(data.c_str(), &volume), 0);
    // f_blocks counts units of f_frsize bytes, so their product is the size. Both factors are
    // turned into float first, because the measured value is a float too and has the same
    // rounding.
    EXPECT_FLOAT_EQ(values.diskTotalSize, static_cast<float>(volume.f_blocks) * static_cast<float>(volume.f_frsize));
    EXPECT_NE(chart->subtitle(), "-");
    EXPECT_TRUE(storage->clearPreviewsButton()->isEnabled());
    EXPECT_FALSE(storage->activityIndicator()->isAnimating());
    EXPECT_FALSE(storage->totalSizeLabel()->text().isEmpty());

    // A share of the disk far below 0.5 % is drawn at 0.5 % of the bar.
    ASSERT_GT(values.diskTotalSize, 0.f);
    // A precondition of the next checks: the minimum share applies only if the data takes less
    // than 0.5 % of the disk. For 477000 bytes the volume must be larger than about 95 MB.
    ASSERT_LT(static_cast<double>(values.totalDataSize) / values.diskTotalSize, 0.005);
    EXPECT_DOUBLE_EQ(chart->components()[0].percentage, 0.005);
    EXPECT_DOUBLE_EQ(chart->segments()[0].width(), 0.005 * chart->chart()->width());
    EXPECT_DOUBLE_EQ(chart->segments()[2].right(), chart->chart()->width()) << "the last segment fills the bar";
    EXPECT_TRUE(saveScreenshot(*window, "preferences-storage"));

    storage->openDataFolderButton()->click();
    EXPECT_TRUE(recorded("finder.openFolder " + data.string()));
}

// With a total of 0 there is no share to compute, as it would mean dividing by zero. The chart
// falls back to dashes and the shares 0, 0 and 1, even though 4096 bytes of data are known.
TEST(StorageChartTest, AVolumeOfNoSizeKeepsTheFirstLookWhileSizesAreKnown)
{
    uiApplication();
    StorageViewController::Measured values;
    values.loadingForFirstTime = false;
    values.diskType = "Disk";
    values.totalDataSize = 4096;
    values.diskTotalSize = 0;
    const auto chart = StorageViewController::chartFor(values, "Quorvia", Qt::blue);
    EXPECT_EQ(chart.title, "-");
    EXPECT_EQ(chart.subtitle, "-");
    ASSERT_EQ(chart.components.size(), 3u);
    EXPECT_EQ(chart.components[0].percentage, 0);
    EXPECT_EQ(chart.components[1].percentage, 0);
    EXPECT_EQ(chart.components[2].percentage, 1);
}

// Each share of the bar stays within 0..1 and the data's and the rest's together within the bar,
// whatever the figures say.
TEST(StorageChartTest, EverySharesStaysWithinTheBar)
{
    uiApplication();
    // The used share is the used room without the data. On the usual disk 600e9 of 1000e9 bytes
    // are used: the data's 100e9 give 0.1 and the other 500e9 give 0.5. In the second row the data
    // exceeds the used 100e9, so the rest is 0 and not negative. Tiny data is raised to 0.005, and
    // on a full disk the rest gives way to 0.995, so both still sum to 1.
    struct Row {
        const char* name;
        float total, free;
        std::uint64_t data;
        // Expected values of the first and the second component; the third isn't compared.
        double dataShare, usedShare;
    } rows[] = {
        {"a usual disk", 1000e9f, 400e9f, 100000000000u, 0.1, 0.5},
        {"data of another volume bigger than the used room", 1000e9f, 900e9f, 500000000000u, 0.5, 0},
        {"more data than the volume holds", 100e9f, 0, 200000000000u, 1, 0},
        {"free above total", 100e9f, 150e9f, 1000u, 0.005, 0},
        {"tiny data", 1000e9f, 0, 1000u, 0.005, 0.995},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        StorageViewController::Measured values;
        values.loadingForFirstTime = false;
        values.diskType = "Disk";
        values.diskTotalSize = row.total;
        values.diskFreeSize = row.free;
        values.totalDataSize = row.data;
        const auto chart = StorageViewController::chartFor(values, "Quorvia", Qt::blue);
        ASSERT_EQ(chart.components.size(), 3u);
        // The sizes are floats, which can't hold a figure like 1000e9 exactly, so the shares are
        // compared with a tolerance.
        EXPECT_NEAR(chart.components[0].percentage, row.dataShare, 1e-6);
        EXPECT_NEAR(chart.components[1].percentage, row.usedShare, 1e-6);
        // The slack allows for rounding where the two shares fill the whole bar, as 0.005 + 0.995
        // do.
        EXPECT_LE(chart.components[0].percentage + chart.components[1].percentage, 1 + 1e-9);
    }
}

// Clears the previews twice. The first click deletes the folder and measures again; the second
// finds no folder, and must log the error without starting a measurement.
TEST_F(StorageTest, ClearingPreviewsShrinksTheTotalByTheirSizeAndAMissingFolderOnlyLogs)
{
    auto* storage = showStorage();
    ASSERT_TRUE(measured(storage));
    const auto before = storage->measured();
    // Without previews at the start, the subtraction below would hold even if nothing had been
    // cleared.
    ASSERT_GT(before.previewsSize, 0u);

    storage->clearPreviewsButton()->click();
    // The click started new measurements, so the old figures stand until these have ended.
    ASSERT_TRUE(measured(storage));
    const auto after = storage->measured();
    EXPECT_FALSE(std::filesystem::exists(data / "previews"));
    EXPECT_EQ(after.previewsSize, 0u);
    // The total must fall by exactly the previews' size, which also shows that the clearing
    // touched no other category.
    EXPECT_EQ(after.totalDataSize, before.totalDataSize - before.previewsSize);
    EXPECT_EQ(after.metadataSize, before.metadataSize);

    LogScan::install();
    storage->clearPreviewsButton()->click();
    // Read straight after the click with no pumping in between, so a measurement just started
    // would still be counted.
    EXPECT_EQ(storage->measurementsRunning(), 0) << "nothing is measured again";
    EXPECT_TRUE(storage->clearPreviewsButton()->isEnabled());
    EXPECT_THAT(LogScan::lines(), Contains(HasSubstr("Error deleting previews cache")));
}

// Choosing a tab shows its own page, and only that one, and the window draws something else
// for each of them.
TEST_F(PreferencesTest, EveryTabShowsItsOwnPage)
{
    auto* window = openPreferences();
    ASSERT_TRUE(window);
    const int count = tabs(window)->count();
    // Stops here if a tab was added or removed, before the loop relies on the count.
    ASSERT_EQ(count, 5);
    std::vector<QImage> pictures;
    for (int index = 0; index < count; ++index) {
        SCOPED_TRACE(tabs(window)->tabText(index).toStdString());
        tabs(window)->setCurrentIndex(index);
        // The page change and its layout may need queued events, so they run before visibility is
        // read and the picture is taken.
        pump(mainLoop.loop());
        // Checks all pages and not just the chosen one, so a page left showing beneath another is
        // found too.
        for (int other = 0; other < count; ++other)
            EXPECT_EQ(tabs(window)->widget(other)->isVisible(), other == index) << other;
        // Each picture is compared with all earlier ones, 0 + 1 + 2 + 3 + 4 = 10 comparisons for
        // five tabs. Two tabs that draw the same page fail even if they aren't neighbours.
        const QImage picture = window->grab().toImage();
        for (const auto& earlier : pictures)
            EXPECT_NE(picture, earlier);
        pictures.push_back(picture);
    }
}

}  // namespace
}  // namespace quorvia::test
