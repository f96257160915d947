/*
 * Drives the popover's root controller from outside: a typical test sets the sign-in and update
 * state, builds a root around some first content, posts the notifications that mounting and
 * logging out produce, and then reads footer, content and overlay. Content changes by a fade, so
 * the tests pump the event loop until the new view is alone in the container. The delays of a
 * logout run on a virtual clock moved with advance(), while the fade needs the loop to turn. State
 * is set before the post or the opening that makes the root look at it. Alerts, logouts, quits and
 * update checks are read back from the fixture's recorder.
 */
#include "UI/LoginViewController.h"
#include "UI/LogoutConfirmation.h"
#include "UI/MainViewController.h"
#include "UI/MessageViewController.h"
#include "UI/ProgressHud.h"
#include "UI/QVTextField.h"
#include "UI/QtAlertPresenter.h"
#include "CoreLib/Persistence/UnsentContentMark.h"
#include "UI/PopoverManager.h"
#include "UI/RootViewController.h"
#include "support/LogScan.h"
#include "ui/PopoverFixture.h"

#include <QApplication>
#include <QLineEdit>
#include <QTest>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include <algorithm>
#include <fstream>
#include <optional>

namespace quorvia::test {
namespace {

class RootViewControllerTest : public PopoverFixture {
protected:
    // Shows the root at once, because layout and fades are checked on a window that is up. The
    // pointer is also kept in the member that settled() and showing() read, so a second call makes
    // those two look at the new root.
    RootViewController* makeRoot(ContentViewController* first)
    {
        root = new RootViewController(environment(), first);
        root->show();
        return root;
    }
    MessageViewController* mounting()
    {
        auto* message = new MessageViewController;
        message->messageLabel()->setText("Mounting your drive…");
        return message;
    }
    // During a fade the container holds the old and the new view side by side; the count falls
    // back to one when the old view has left. Direct children are counted so that a controller
    // nested inside the content does not disturb the result.
    bool settled() const { return root->rootViewController() && root->containerView()->findChildren<ContentViewController*>(Qt::FindDirectChildrenOnly).size() == 1; }
    // Asks for the type and for the end of the fade together, so a wait on it does not return
    // while the old view is still in the container.
    template <typename T>
    bool showing() const { return qobject_cast<T*>(root->rootViewController()) && settled(); }

    // Null until makeRoot() runs, so showing() and settled() must not be called before it.
    RootViewController* root = nullptr;
};

// The expected footer for one situation. The situation text also steers the test: it is compared
// to choose the first content and the notifications, so rewording a row changes what that row
// runs.
struct FooterCase {
    const char* situation;
    bool clear;
    bool logout;
};

// Two update states times four situations give eight passes, each with a root of its own. The
// situations build on each other: "after logout" first goes through the mount and then through the
// logout.
TEST_F(RootViewControllerTest, FooterButtonsFollowTheSituationAndTheUpdateKnownAtTheLastOpening)
{
    const FooterCase cases[] = {
        {"nobody signed in", false, false},
        {"signed in, not mounted", true, true},
        {"mounted", true, true},
        {"after logout", false, false},
    };
    for (bool update : {false, true}) {
        for (const auto& row : cases) {
            SCOPED_TRACE(std::string(row.situation) + (update ? ", update known" : ", no update"));
            const std::string situation = row.situation;
            setSignedIn(situation != "nobody signed in");
            setUpdateAvailable(update);
            // The cast gives both branches one type: the two controllers are siblings, and the
            // conditional operator finds no common pointer type for them by itself.
            makeRoot(situation == "nobody signed in" ? static_cast<ContentViewController*>(new LoginViewController(environment()))
                                                     : mounting());
            // Stands for the opening of the popover. What is known of an update at this moment
            // decides the new-version button for the rest of the pass.
            root->viewWillAppear();
            if (situation == "signed in, not mounted" && !update) {
                EXPECT_TRUE(saveScreenshot(*root, "mounting"));
            }
            if (situation == "mounted" || situation == "after logout") {
                post(kVFSMountCompletedNotification);
                ASSERT_TRUE(pumpUntil(mainLoop.loop(), [&] { return showing<MainViewController>(); }));
            }
            if (situation == "after logout") {
                setSignedIn(false);
                // With update false this makes one available after the opening, and the button
                // must still be hidden below; with update true it withdraws it, and the button
                // must still be there.
                setUpdateAvailable(!update);  // known only at the next opening
                post(kLogoutSuccessNotification);
                ASSERT_TRUE(pumpUntil(mainLoop.loop(), [&] { return showing<LoginViewController>(); }));
            }
            // isHidden() tells the button's own state; isVisible() would also depend on whether
            // its parents are on screen.
            EXPECT_EQ(!root->clearButton()->isHidden(), row.clear);
            EXPECT_EQ(!root->logoutButton()->isHidden(), row.logout);
            EXPECT_FALSE(root->quitButton()->isHidden());
            EXPECT_EQ(!root->newVersionAvailableButton()->isHidden(), update);
            const QRect newVersion = root->newVersionAvailableButton()->geometry();
            if (row.clear) {
                EXPECT_EQ(root->clearButton()->x(), 16);
            }
            // A height of 44 is the single row. QRect::right() is the last pixel inside, hence the
            // + 1: a Clear button 60 wide at x 16 has right() 75, so the next button starts at 75
            // + 1 + 16 = 92. The position is checked in passes without an update too, when the
            // button is hidden.
            if (root->footerView()->height() == 44) {
                const int expectedLeft = row.clear ? root->clearButton()->geometry().right() + 1 + 16 : 16;
                EXPECT_EQ(newVersion.left(), expectedLeft) << "right of Clear, or at the left edge without it";
            } else {
                // Too wide for the row beside the others: a row of its own above them.
                EXPECT_TRUE(update) << "only the new-version button takes a row of its own";
                EXPECT_EQ(newVersion.topLeft(), QPoint(16, 8));
                // The extra height is the top margin of 8 and the button itself: a button 28 high
                // gives 44 + 28 + 8 = 80, and its bottom edge at 36 is where the usual row of 44
                // begins.
                EXPECT_EQ(root->footerView()->height(), 44 + newVersion.height() + 8);
            }
            // Hidden buttons are left out, since an overlap with one of them disturbs nobody.
            for (QPushButton* other : {root->clearButton(), root->logoutButton(), root->quitButton()}) {
                if (update && !other->isHidden()) {
                    EXPECT_FALSE(newVersion.intersects(other->geometry())) << other->text().toStdString();
                }
            }
            // Quit keeps the same margin of 16 on the right as the first button on the left, so
            // its edge lies at 384. The window keeps its size even when the footer has grown by a
            // row.
            EXPECT_EQ(root->quitButton()->geometry().right() + 1, 400 - 16);
            EXPECT_EQ(root->size(), QSize(400, 450));
            // The next pass builds another root; this one must be gone by then, or it would
            // receive the next pass's notifications as well.
            delete root;
        }
    }
}

// Uses two views of the same class, so the old and the new one can be told apart by pointer alone.
TEST_F(RootViewControllerTest, TheFadeSwitchesTheContentAtItsEnd)
{
    auto* first = mounting();
    makeRoot(first);
    auto* next = mounting();
    root->setRootViewController(next);
    EXPECT_EQ(root->rootViewController(), first) << "during the fade the old content is still the content";
    EXPECT_EQ(next->parentWidget(), root->containerView());
    auto children = root->containerView()->findChildren<ContentViewController*>(Qt::FindDirectChildrenOnly);
    // Qt paints sibling widgets in the order of the child list, later ones on top. A lower index
    // therefore means the new view is covered until the old one has faded away.
    EXPECT_LT(children.indexOf(next), children.indexOf(first)) << "the new view lies under the old one";
    ASSERT_TRUE(pumpUntil(mainLoop.loop(), [&] { return root->rootViewController() == next; }, 3));
    // The wait above ends as soon as the pointer has switched. Another turn of the loop lets the
    // old view leave the container before the children are counted.
    pump(mainLoop.loop());
    EXPECT_EQ(root->containerView()->findChildren<ContentViewController*>(Qt::FindDirectChildrenOnly).size(), 1);
    EXPECT_EQ(next->geometry(), root->containerView()->rect());
}

TEST_F(RootViewControllerTest, EveryMountGetsAFreshTransferList)
{
    setSignedIn(true);
    makeRoot(mounting());
    post(kVFSMountCompletedNotification);
    ASSERT_TRUE(pumpUntil(mainLoop.loop(), [&] { return showing<MainViewController>(); }));
    // A QPointer turns null when its object is destroyed, which lets the end of the test prove
    // that the first list is gone. A plain pointer would dangle there.
    QPointer<ContentViewController> first = root->rootViewController();
    post(kVFSUnmountStartedNotification);  // a repair's unmount changes nothing here
    EXPECT_EQ(root->rootViewController(), first);
    post(kVFSMountCompletedNotification);
    // A main view is already showing, so the type alone would be true at once; the wait needs the
    // comparison with the first one to see the second mount.
    ASSERT_TRUE(pumpUntil(mainLoop.loop(), [&] { return showing<MainViewController>() && root->rootViewController() != first; }));
    pump(mainLoop.loop());
    EXPECT_TRUE(first.isNull());
}

// Follows the overlay through a whole logout. On the virtual clock, counted from the success
// notification, the content is swapped at 1 second and the overlay dropped at 1.5 seconds.
TEST_F(RootViewControllerTest, LogoutOverlayStepsThenTheSignInViewAndTheOverlayGoes)
{
    setSignedIn(true);
    makeRoot(mounting());
    post(kVFSMountCompletedNotification);
    ASSERT_TRUE(pumpUntil(mainLoop.loop(), [&] { return showing<MainViewController>(); }));

    post(kLogoutStartedNotification);
    // Nothing is pumped between the post and this check: the overlay has to be up by the time
    // post() returns.
    ASSERT_TRUE(root->hud());
    EXPECT_EQ(root->hud()->title(), "Logging out");
    EXPECT_EQ(root->hud()->detail(), "Deleting local data…");
    EXPECT_EQ(root->hud()->mode(), ProgressHud::Mode::Indeterminate);
    pump(mainLoop.loop(), 0.3);
    EXPECT_TRUE(saveScreenshot(*root, "logout-overlay"));
    // With the overlay up, an unmount changes its detail line; without one, as in the repair case
    // above, it leaves the content alone.
    post(kVFSUnmountStartedNotification);
    EXPECT_EQ(root->hud()->detail(), "Unmounting the drive…");

    // Signed out before the success is posted, the order in which the root finds things after a
    // real logout.
    setSignedIn(false);
    post(kLogoutSuccessNotification);
    ASSERT_TRUE(root->hud());
    EXPECT_EQ(root->hud()->mode(), ProgressHud::Mode::CustomView);
    EXPECT_EQ(root->hud()->detail(), "Logged out");
    ASSERT_TRUE(root->hud()->customView());
    EXPECT_EQ(root->hud()->customView()->size(), QSize(37, 37));
    EXPECT_FALSE(root->logoutButton()->isHidden()) << "the content stays until a second has passed";

    // The clock stops just short of the second and the loop then runs on, so a fade that started
    // too early would have time to show itself.
    mainLoop->advance(0.99);
    pump(mainLoop.loop(), 0.4);
    EXPECT_TRUE(qobject_cast<MainViewController*>(root->rootViewController()));
    // Completes the second, 0.99 + 0.01. The footer follows at once, while the new content still
    // has its fade ahead.
    mainLoop->advance(0.01);
    EXPECT_TRUE(root->logoutButton()->isHidden());
    ASSERT_TRUE(pumpUntil(mainLoop.loop(), [&] { return showing<LoginViewController>(); }));
    EXPECT_TRUE(root->hud()) << "the overlay is dropped half a second later";
    mainLoop->advance(0.5);
    EXPECT_FALSE(root->hud());
}

// No start of a logout is posted here, so there is no overlay whose last message would need time
// to be read, and the swap does not wait for the clock.
TEST_F(RootViewControllerTest, LogoutWithoutAnOverlaySwapsAtOnce)
{
    setSignedIn(true);
    makeRoot(mounting());
    root->viewWillAppear();
    setSignedIn(false);
    post(kLogoutSuccessNotification);
    EXPECT_TRUE(root->logoutButton()->isHidden());
    EXPECT_TRUE(root->clearButton()->isHidden());
    // No virtual time passes: only the fade.
    ASSERT_TRUE(pumpUntil(mainLoop.loop(), [&] { return showing<LoginViewController>(); }, 3));
}

// Lets a test claim that a logout is already running without starting one.
class LogoutInProcessAuth : public ScriptedAuth {
public:
    using ScriptedAuth::ScriptedAuth;
    bool isLogoutInProcess() override { return inProcess; }
    bool inProcess = false;
};

TEST_F(RootViewControllerTest, FooterButtonsAskWhatTheyStandFor)
{
    // The auth manager is replaced before the root is built. The other factories are kept by
    // changing one entry of a copy, and the lambda hands out the same object on each call, so the
    // flag set further down reaches the code under test.
    auto auth = std::make_shared<LogoutInProcessAuth>(recorder);
    auto factories = registry->factories();
    factories.authManager = [auth] { return auth; };
    registry->setFactories(factories);
    setSignedIn(true);
    makeRoot(mounting());

    // No response is queued for this press, and the logout goes through: the alert double then
    // answers with the first button.
    root->didTapLogoutButton();
    EXPECT_TRUE(recorded("alert logout.confirmation"));
    EXPECT_TRUE(recorded("auth.logout"));
    ASSERT_EQ(alerts->presented().size(), 1u);
    EXPECT_EQ(alerts->presented()[0].buttons, (std::vector<std::string>{"Log out", "Cancel"}));
    // Buttons count from zero, so 1 is "Cancel".
    EXPECT_EQ(alerts->presented()[0].defaultButton, 1u) << "Return keeps the unsent changes";
    EXPECT_EQ(alerts->presented()[0].message,
              "Your files are removed from this computer. Every change has reached the service: nothing is lost.");
    EXPECT_TRUE(alerts->presented()[0].attachToPopover);

    // Emptied so that the logout recorded by the first press cannot pass for one caused by this
    // press.
    recorder->clear();
    alerts->queueResponse(AlertResponse::SecondButton);
    root->didTapLogoutButton();
    EXPECT_TRUE(recorded("alert logout.confirmation"));
    EXPECT_FALSE(recorded("auth.logout")) << "Cancel only closes the dialog";

    recorder->clear();
    auth->inProcess = true;
    root->didTapLogoutButton();
    EXPECT_TRUE(recorder->events().empty()) << "a second press during a logout is ignored";

    // The record is still empty from the ignored press, so the whole list can be compared: one
    // event for each click, in order.
    root->quitButton()->click();
    root->newVersionAvailableButton()->click();
    EXPECT_EQ(recorder->events(), (std::vector<std::string>{"quit", "updates.checkForUpdateShowingError yes"}));
}

// The question before a logout on the desktop: wide enough to read in lines, it says how many
// files hold changes the service has not got, and Return keeps them (Cancel); only "Log out"
// logs out.
// The question names the files holding unsent changes by their place on the drive, the first
// three and how many more, so that the person can keep them before confirming; a file with no
// place (content no record names) counts but is not named.
TEST_F(RootViewControllerTest, TheLogoutQuestionNamesTheFirstFilesAndCountsTheRest)
{
    const std::string removed = "Your files are removed from this computer. ";
    // One row for each form of the sentence. Five files with four places name three and leave 5 -
    // 3 = 2 more, the placeless one included. Two files with one place name that one and add no
    // "more". Rows that give no last value keep nothing elsewhere.
    const struct {
        std::vector<std::string> places;
        std::string said;
        // Files the person cannot reach on the drive now (a held workspace, content no store
        // names, what an earlier sign-out could not set aside): set aside, and said so.
        std::size_t keptElsewhere = 0;
    } rows[] = {
        {{}, removed + "Every change has reached the service: nothing is lost."},
        {{"Acme/Reports/q3.txt"},
         removed + "1 file holds changes the service has not got yet: they are lost. It is \u201CAcme/Reports/q3.txt\u201D."},
        {{"Acme/a.txt", ""},
         removed + "2 files hold changes the service has not got yet: they are lost. Among them: \u201CAcme/a.txt\u201D."},
        {{"Acme/a.txt", "Acme/b.txt", "Acme/c.txt", "Acme/d.txt", ""},
         removed + "5 files hold changes the service has not got yet: they are lost. Among them: \u201CAcme/a.txt\u201D, "
                   "\u201CAcme/b.txt\u201D, \u201CAcme/c.txt\u201D and 2 more."},
        {{"", ""}, removed + "2 files hold changes the service has not got yet: they are lost."},
        {{}, removed + "1 file holding changes the service has not got is not on the drive now: it is kept in /k.", 1},
        {{"Acme/a.txt"},
         removed + "1 file holds changes the service has not got yet: they are lost. It is \u201CAcme/a.txt\u201D. 2 files "
                   "holding changes the service has not got are not on the drive now: they are kept in /k.",
         2},
    };
    for (const auto& row : rows)
        EXPECT_EQ(LogoutConfirmation::message(row.places, row.keptElsewhere, "/k"), row.said);
}

TEST_F(RootViewControllerTest, TheLogoutQuestionIsReadableCountsUnsentFilesAndReturnKeepsThem)
{
    auto auth = std::make_shared<LogoutInProcessAuth>(recorder);
    auto factories = registry->factories();
    factories.authManager = [auth] { return auth; };
    registry->setFactories(factories);
    setSignedIn(true);
    // Two content folders carry the mark of bytes not sent, a third holds only what the service has.
    // No running store names them: the logout sets them aside, and the question says so.
    const auto downloads = *registry->context()->downloadDirectoryURL();
    // Each folder gets real content, so the mark written to d1 and d2 is the one difference
    // between them and d3, and the count in the question must be 2.
    for (const char* id : {"d1", "d2", "d3"}) {
        std::filesystem::create_directories(downloads / id / "1");
        std::ofstream(downloads / id / "1" / id) << id;
    }
    ASSERT_TRUE(UnsentContentMark::write(downloads / "d1"));
    ASSERT_TRUE(UnsentContentMark::write(downloads / "d2"));
    makeRoot(mounting());
    // Cancel, so that the question is asked and nothing is logged out; the request itself is used
    // again below.
    alerts->queueResponse(AlertResponse::SecondButton);
    root->didTapLogoutButton();
    ASSERT_EQ(alerts->presented().size(), 1u);
    const AlertRequest asked = alerts->presented().back();
    EXPECT_EQ(asked.message, "Your files are removed from this computer. 2 files holding changes the service has not got "
                             "are not on the drive now: they are kept in ~/Quorvia Kept Files.");

    // The same question on the desktop.
    QtAlertPresenter presenter;
    // Finds the box among the application's windows, as the presenter hands out no pointer to it.
    // Hidden boxes are skipped, so one already answered is not taken for the next question.
    auto question = []() -> QMessageBox* {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible())
                return box;
        return nullptr;
    };
    // Empty means not answered yet, which the waits below depend on.
    std::optional<AlertResponse> answered;
    presenter.present(asked, [&](AlertResponse response, const std::string&) { answered = response; });
    ASSERT_TRUE(pumpUntil(mainLoop.loop(), [&] { return question() != nullptr; }));
    QMessageBox* box = question();
    EXPECT_GE(box->width(), 400) << "a column of words";
    // The object name Qt gives the label with the informative text of a message box.
    auto* text = box->findChild<QLabel*>("qt_msgbox_informativelabel");
    ASSERT_TRUE(text);
    EXPECT_LE(text->height(), 4 * text->fontMetrics().lineSpacing()) << "the text is wrapped word by word";
    ASSERT_TRUE(box->defaultButton());
    EXPECT_EQ(box->defaultButton()->text().toStdString(), "Cancel");
    EXPECT_TRUE(saveScreenshot(*box, "logout-question"));
    QTest::keyClick(box, Qt::Key_Return);
    EXPECT_TRUE(pumpUntil(mainLoop.loop(), [&] { return answered.has_value(); }));
    EXPECT_EQ(answered, AlertResponse::SecondButton) << "Return logged out";

    // Without the reset the second wait would end at once on the first answer.
    answered.reset();
    presenter.present(asked, [&](AlertResponse response, const std::string&) { answered = response; });
    ASSERT_TRUE(pumpUntil(mainLoop.loop(), [&] { return question() != nullptr; }));
    // Picked by its label, because the place of a button in the box depends on the platform's
    // style.
    for (QAbstractButton* button : question()->buttons())
        if (button->text() == "Log out")
            button->click();
    EXPECT_TRUE(pumpUntil(mainLoop.loop(), [&] { return answered.has_value(); }));
    EXPECT_EQ(answered, AlertResponse::FirstButton);
}

// Escape closes the popover whatever it shows: from the sign-in view's e-mail field too (its
// Cancel, shown only when adding an account, takes Escape otherwise).
TEST_F(RootViewControllerTest, EscapeInTheSignInViewClosesThePopover)
{
    PopoverManager manager(environment(), std::make_unique<RecordingStatusItem>());
    manager.setup(PopoverContent::SignIn);
    manager.openPopover();
    ASSERT_TRUE(manager.isShown());
    // Two levels: the manager's root controller first, then the content it shows at the moment.
    auto* login = qobject_cast<LoginViewController*>(manager.rootViewController()->rootViewController());
    ASSERT_TRUE(login);
    // Qt gives keyboard focus to a widget of the active window, so the window is activated before
    // the field asks for focus.
    QApplication::setActiveWindow(manager.window());
    login->usernameTextField()->textField()->setFocus();
    // Sent to the inner line edit, where a person's key would arrive; the popover closes only if
    // the field lets Escape through.
    QTest::keyClick(login->usernameTextField()->textField(), Qt::Key_Escape);
    EXPECT_TRUE(pumpUntil(mainLoop.loop(), [&] { return !manager.isShown(); })) << "Escape closes the popover";
}

// Clear is on show for a signed-in user even while the content is no transfer list. The press must
// then leave a log line naming the class of that content.
TEST_F(RootViewControllerTest, ClearOnOtherContentOnlyLogs)
{
    // Installed before the click, so that the line is caught when it is written.
    LogScan::install();
    setSignedIn(true);
    makeRoot(mounting());
    root->viewWillAppear();
    root->clearButton()->click();
    const auto lines = LogScan::lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("didTapClearButton: unexpected rootViewController: quorvia::MessageViewController") !=
               std::string::npos;
    }));
}

}  // namespace
}  // namespace quorvia::test
