/*
 * Drives a FlatButton with synthetic mouse events and closes windows through WindowList, checking
 * the state after each step. The button tests read colour and highlight straight after an event,
 * without running an event loop; the window test has to deliver the deferred deletes itself before
 * it can see the windows gone.
 */
#include "UI/FlatButton.h"
#include "UI/QVWindow.h"
#include "UI/WindowList.h"
#include "ui/PopoverFixture.h"

#include <QPointer>
#include <QTest>

namespace quorvia::test {
namespace {

TEST(FlatButtonTest, HighlightFollowsThePointerAndOnlyAReleaseInsideActs)
{
    uiApplication();
    FlatButton button;
    button.resize(100, 40);
    button.show();
    int actions = 0;
    button.setAction([&] { ++actions; });
    const QColor background = button.buttonBackgroundColor();

    QTest::mousePress(&button, Qt::LeftButton, {}, {50, 20});
    EXPECT_TRUE(button.highlighted());
    EXPECT_EQ(button.currentBackground(), button.buttonHighlightColor());
    // The button is 100 wide, so x = 150 lies outside it. A move is caused by no button, hence
    // NoButton, while LeftButton among the held ones makes it a drag.
    QMouseEvent out(QEvent::MouseMove, QPointF(150, 20), button.mapToGlobal(QPointF(150, 20)), Qt::NoButton,
                    Qt::LeftButton, {});
    QApplication::sendEvent(&button, &out);
    EXPECT_FALSE(button.highlighted()) << "dragged out";
    QTest::mouseRelease(&button, Qt::LeftButton, {}, {150, 20});
    EXPECT_EQ(actions, 0) << "released outside";
    EXPECT_EQ(button.currentBackground(), background);

    QTest::mouseClick(&button, Qt::LeftButton, {}, {50, 20});
    EXPECT_EQ(actions, 1);
    EXPECT_FALSE(button.highlighted());

    button.setAction({});
    QTest::mouseClick(&button, Qt::LeftButton, {}, {50, 20});
    EXPECT_EQ(actions, 1) << "without a target nothing happens";
}

TEST(FlatButtonTest, BackgroundShowsAtOnceAndHighlightOnTheNextPress)
{
    uiApplication();
    FlatButton button;
    button.setButtonBackgroundColor(Qt::red);
    EXPECT_EQ(button.currentBackground(), QColor(Qt::red));
    button.setButtonHighlightColor(Qt::blue);
    // Nothing is pressed yet, so the new highlight colour must not show.
    EXPECT_EQ(button.currentBackground(), QColor(Qt::red));
    QTest::mousePress(&button, Qt::LeftButton, {}, {5, 5});
    EXPECT_EQ(button.currentBackground(), QColor(Qt::blue));
    QTest::mouseRelease(&button, Qt::LeftButton, {}, {5, 5});
}

TEST(QVWindowTest, ClosingLeavesTheWindowListAndReleasesTheWindow)
{
    uiApplication();
    QPointer<QVWindow> first = new QVWindow;
    QPointer<QVWindow> second = new QVWindow;
    WindowList::add(first);
    WindowList::add(second);
    first->show();
    second->show();
    // Closing every listed window, as the logout does, meets each once.
    WindowList::closeAll();
    EXPECT_TRUE(WindowList::all().empty());
    // A deferred delete waits for an event loop and none runs here, so it is delivered by hand;
    // the QPointers turn null only once the windows are destroyed.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(first.isNull());
    EXPECT_TRUE(second.isNull());
}

}  // namespace
}  // namespace quorvia::test
