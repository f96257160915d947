/*
 * Opens the popover, the preferences tabs, the add-account view and the repair wizard at two font
 * sizes and measures whether their widgets have enough room. SetUp scales the application font
 * before a test builds its windows, so that they are laid out with it. Each test brings a window
 * into the wanted state and passes it to expectFits(), which shows it, saves a picture and reports
 * what misfits() finds. TearDown removes the windows and puts the font back, since the font
 * belongs to the whole process.
 */
#include "UI/MainViewController.h"
#include "UI/PopoverManager.h"
#include "UI/Preferences/AddAccountViewController.h"
#include "UI/Preferences/PreferencesViewController.h"
#include "UI/Preferences/PreferencesWindowController.h"
#include "UI/Preferences/StorageViewController.h"
#include "UI/Reindex/ReindexWizardViewController.h"
#include "UI/Reindex/ReindexWizardWindowController.h"
#include "UI/RootViewController.h"
#include "UI/WindowList.h"
#include "ui/PreferencesFixture.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QFont>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>

#include <string>
#include <vector>

namespace quorvia::test {
namespace {

// Every text of a window fits the widget showing it, at the desktop's default font and at one
// and a half times its size (the desktop's large-text setting): a label's text is never wider
// than the label, a word-wrapped one never taller, a button's text fits the button, and nothing
// visible sticks out of its window. The pictures are saved for review.
class WidgetsFitTest : public PreferencesFixture, public ::testing::WithParamInterface<double> {
protected:
    void SetUp() override
    {
        PreferencesFixture::SetUp();
        // Without the saved font the scales would add up from test to test: 10 points would become
        // 15, and 22.5 at the next large-text run.
        defaultFont_ = QApplication::font();
        QFont scaled = defaultFont_;
        scaled.setPointSizeF(defaultFont_.pointSizeF() * GetParam());
        QApplication::setFont(scaled);
        // An available update makes the popover show its new-version button, so that this button
        // is measured too.
        setUpdateAvailable(true);
    }
    void TearDown() override
    {
        // Listed windows are closed first, then the remaining top-level widgets are deleted, all
        // before the font changes back and the base fixture goes.
        WindowList::closeAll();
        for (QWidget* widget : QApplication::topLevelWidgets())
            delete widget;
        QApplication::setFont(defaultFont_);
        PreferencesFixture::TearDown();
    }

    // Keeps the pictures of the two scales apart, so that the second run does not overwrite those
    // of the first.
    std::string suffix() const { return GetParam() == 1.0 ? "" : "-large-text"; }

    // Content of a scroll area may rightly be larger than what is visible, so it is exempt. The
    // walk starts at the parent, which means the scroll area itself is still checked.
    static bool insideScrolledContent(QWidget* widget, QWidget* window)
    {
        for (QWidget* above = widget->parentWidget(); above && above != window; above = above->parentWidget())
            if (qobject_cast<QAbstractScrollArea*>(above))
                return true;
        return false;
    }

    // What does not fit in the window, one line each; empty when everything fits.
    static std::vector<std::string> misfits(QWidget& window)
    {
        std::vector<std::string> found;
        auto name = [](QWidget* widget, const QString& text) {
            return std::string(widget->metaObject()->className()) + " \"" + text.toStdString() + "\"";
        };
        for (QWidget* widget : window.findChildren<QWidget*>()) {
            // Visibility is judged relative to the window, which leaves out pages that are not
            // current, such as the other preferences tabs.
            if (!widget->isVisibleTo(&window) || insideScrolledContent(widget, &window))
                continue;
            const QRect inWindow(widget->mapTo(&window, QPoint(0, 0)), widget->size());
            // Rich text is skipped because the font metrics would count its markup as visible
            // characters.
            if (auto* label = qobject_cast<QLabel*>(widget); label && !label->text().isEmpty() &&
                                                             label->textFormat() != Qt::RichText &&
                                                             !Qt::mightBeRichText(label->text())) {
                // The contents rectangle leaves out the frame and margins, so the text is compared
                // with the room it really has.
                const QRect room = label->contentsRect();
                if (label->wordWrap()) {
                    // A wrapped text grows downwards: one needing 60 pixels at the label's present
                    // width is reported if the label is 40 high.
                    if (label->heightForWidth(label->width()) > label->height())
                        found.push_back(name(label, label->text()) + " is taller than its label");
                } else if (label->fontMetrics().horizontalAdvance(label->text()) > room.width()) {
                    found.push_back(name(label, label->text()) + " is wider than its label (" +
                                    std::to_string(label->fontMetrics().horizontalAdvance(label->text())) + " > " +
                                    std::to_string(room.width()) + ")");
                }
            }
            // The size hint includes the style's padding and an icon, so a button can be reported
            // although its bare text would just fit.
            if (auto* button = qobject_cast<QAbstractButton*>(widget); button && !button->text().isEmpty() &&
                                                                       button->sizeHint().width() > button->width())
                found.push_back(name(button, button->text()) + " is wider than its button (" +
                                std::to_string(button->sizeHint().width()) + " > " + std::to_string(button->width()) + ")");
            // Widgets without an area are ignored. In a window 300 wide, one at x 250 with a width
            // of 60 ends at 310 and is reported.
            if (!inWindow.isEmpty() && !window.rect().contains(inWindow))
                found.push_back(name(widget, widget->objectName()) + " in " +
                                (widget->parentWidget() ? widget->parentWidget()->metaObject()->className() : "") + " at " +
                                std::to_string(inWindow.x()) + "," + std::to_string(inWindow.y()) + " " +
                                std::to_string(inWindow.width()) + "x" + std::to_string(inWindow.height()) +
                                " sticks out of its window");
        }
        return found;
    }

    void expectFits(QWidget& window, const std::string& picture)
    {
        window.show();
        // Layouts settle in the event loop after show(); measuring at once could read sizes from
        // before that.
        pump(mainLoop.loop(), 0.2);
        EXPECT_TRUE(saveScreenshot(window, picture + suffix()));
        const auto found = misfits(window);
        // The picture is saved before this check, and a misfit does not end the test, so later
        // windows and tabs are still measured.
        EXPECT_TRUE(found.empty()) << picture << suffix() << ":\n" << ::testing::PrintToString(found);
    }

    QFont defaultFont_;
};

TEST_P(WidgetsFitTest, ThePopoverWithTheSignInFormAndWithTheTransferList)
{
    PopoverManager signedOut(environment(), std::make_unique<RecordingStatusItem>());
    signedOut.setup(PopoverContent::SignIn);
    signedOut.openPopover();
    ASSERT_TRUE(signedOut.window());
    expectFits(*signedOut.window(), "popover-sign-in");

    PopoverManager mounted(environment(), std::make_unique<RecordingStatusItem>());
    mounted.setup(PopoverContent::Mounting);
    mounted.openPopover();
    post(kVFSMountCompletedNotification);
    // The main view replaces the mounting view in response to the notification; measuring earlier
    // could catch the wrong content.
    ASSERT_TRUE(pumpUntil(mainLoop.loop(), [&] {
        return qobject_cast<MainViewController*>(mounted.rootViewController()->rootViewController()) != nullptr;
    }));
    // misfits() skips hidden widgets, so a hidden button would pass unmeasured.
    ASSERT_FALSE(mounted.rootViewController()->newVersionAvailableButton()->isHidden());
    expectFits(*mounted.window(), "popover-transfers");
}

TEST_P(WidgetsFitTest, EachPreferencesTab)
{
    auto* window = PreferencesWindowController::showPreferences(environment());
    ASSERT_TRUE(window);
    // The names follow the tab order, because the loop index picks both the tab and the name used
    // for the trace and the picture.
    const char* names[] = {"sync", "general", "accounts", "storage", "troubleshooting"};
    for (int index = 0; index < 5; ++index) {
        SCOPED_TRACE(names[index]);
        window->contentViewController()->setCurrentIndex(index);
        if (index == PreferencesViewController::TabStorage) {
            // The storage tab starts in a loading state; the wait makes sure that its measured
            // content is what gets checked.
            ASSERT_TRUE(pumpUntil(mainLoop.loop(), [&] {
                return !window->contentViewController()->storageTab()->measured().loadingForFirstTime;
            }));
        }
        expectFits(*window, std::string("preferences-") + names[index]);
    }
}

TEST_P(WidgetsFitTest, TheAddAccountViewAndTheRepairWizardsFirstPage)
{
    auto* preferences = PreferencesWindowController::showPreferences(environment());
    ASSERT_TRUE(preferences);
    auto* add = new AddAccountViewController(environment(), nullptr, preferences);
    expectFits(*add, "add-account");
    add->close();

    auto* wizard = ReindexWizardWindowController::showWizard(environment());
    ASSERT_TRUE(wizard);
    EXPECT_FALSE(wizard->contentViewController()->backButton()->isEnabled()) << "nothing before the first page";
    expectFits(*wizard, "repair-wizard");
}

// Each test runs once per scale. A third scale would need changes here and in suffix(), as both
// treat everything but 1.0 as large text, and googletest requires unique names.
INSTANTIATE_TEST_SUITE_P(FontScales, WidgetsFitTest, ::testing::Values(1.0, 1.5),
                         [](const ::testing::TestParamInfo<double>& info) {
                             return info.param == 1.0 ? std::string("DefaultFont") : std::string("LargeText");
                         });

}  // namespace
}  // namespace quorvia::test
