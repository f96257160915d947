#include "UI/ImageTint.h"
#include "UI/QtAlertPresenter.h"
#include "UI/QtMainQueueBackend.h"
#include "ui/UiApplication.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPushButton>

#include <thread>

namespace quorvia {
namespace {

bool processUntil(const std::function<bool()>& condition, int milliseconds = 5000)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition() && timer.elapsed() < milliseconds)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return condition();
}

TEST(QtMainQueueBackendTest, RunsPostsFromAnyThreadOnTheGuiThreadAndDelaysInOrder)
{
    test::uiApplication();
    QtMainQueueBackend backend;
    std::vector<std::string> order;
    std::thread::id ranOn;
    std::thread([&] { backend.post([&] { ranOn = std::this_thread::get_id(); order.push_back("post"); }); }).join();
    backend.postAfter(0.06, [&] { order.push_back("later"); });
    backend.postAfter(0.02, [&] { order.push_back("sooner"); });
    double start = backend.now();
    ASSERT_TRUE(processUntil([&] { return order.size() == 3; }));
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_EQ(order, (std::vector<std::string>{"post", "sooner", "later"}));
    EXPECT_GE(backend.now() - start, 0.05);
}

// Long waits may end a little later, to share a wakeup with others; never earlier, and short
// ones keep their time.
TEST(QtMainQueueBackendTest, LongWaitsEndOnAGridNeverEarly)
{
    test::uiApplication();
    QtMainQueueBackend backend;
    for (int milliseconds : {0, 20, 999}) {
        EXPECT_EQ(backend.alignedDelay(milliseconds), milliseconds);
    }
    for (int milliseconds : {1000, 1001, 5000, 3600000}) {
        const int delay = backend.alignedDelay(milliseconds);
        EXPECT_GE(delay, milliseconds);
        EXPECT_LT(delay, milliseconds + QtMainQueueBackend::kAlignment);
    }
}

TEST(QtAlertPresenterTest, OpensWithoutBlockingAndAnswersWhenClosed)
{
    test::uiApplication();
    QtAlertPresenter presenter;
    std::optional<AlertResponse> answer;
    AlertRequest request;
    request.title = "Title";
    request.buttons = {"OK"};
    presenter.present(request, [&](AlertResponse response, const std::string&) { answer = response; });
    EXPECT_FALSE(answer);  // present returned before any answer
    QMessageBox* box = nullptr;
    ASSERT_TRUE(processUntil([&] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* candidate = qobject_cast<QMessageBox*>(widget); candidate && candidate->isVisible())
                box = candidate;
        }
        return box != nullptr;
    }));
    EXPECT_EQ(box->text(), "Title");
    EXPECT_TRUE(box->informativeText().isEmpty());
    box->buttons().front()->click();
    ASSERT_TRUE(processUntil([&] { return answer.has_value(); }));
    EXPECT_EQ(answer, AlertResponse::FirstButton);
}

TEST(ImageTintTest, OpaquePixelsTakeTheColourAndTransparentOnesStay)
{
    QImage image(2, 1, QImage::Format_ARGB32_Premultiplied);
    image.setPixelColor(0, 0, QColor(10, 20, 30, 255));
    image.setPixelColor(1, 0, QColor(0, 0, 0, 0));
    QImage tinted = imageTintedWithColor(image, QColor(255, 0, 0));
    EXPECT_EQ(tinted.pixelColor(0, 0), QColor(255, 0, 0));
    EXPECT_EQ(tinted.pixelColor(1, 0).alpha(), 0);
    EXPECT_EQ(imageTintedWithColor(image, std::nullopt).pixelColor(0, 0), QColor(10, 20, 30));
}

}  // namespace
}  // namespace quorvia

#include "UI/WindowList.h"

#include <QDialog>

namespace quorvia {
namespace {

TEST(WindowListTest, FindsByClassAndForgetsDestroyedWindows)
{
    test::uiApplication();
    auto* dialog = new QDialog;
    auto* plain = new QWidget;
    WindowList::add(plain);
    WindowList::add(dialog);
    WindowList::add(dialog);
    EXPECT_EQ(WindowList::all().size(), 2u);
    EXPECT_EQ(WindowList::find<QDialog>(), dialog);
    delete dialog;
    EXPECT_EQ(WindowList::find<QDialog>(), nullptr);
    WindowList::remove(plain);
    EXPECT_TRUE(WindowList::all().empty());
    delete plain;
}

}  // namespace
}  // namespace quorvia
