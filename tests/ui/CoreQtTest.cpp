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

// Long waits end on a grid, never before they are due and at most one step after their own
// point, gathered with the waits there: a gathering one step earlier is moved when all of its
// waits accept it, so that two timelines whose answers fell a step apart wake the loop together.
TEST(QtMainQueueBackendTest, LongWaitsEndOnAGridGatheredWithinAStep)
{
    test::uiApplication();
    QtMainQueueBackend backend;
    constexpr long long step = QtMainQueueBackend::kAlignment;
    const long long p = 3'600'000;  // a grid point an hour ahead: nothing ends during the test
    struct Case {
        const char* what;
        long long due;
        long long endsAt;
        std::vector<long long> points;  // after it
    };
    const Case cases[] = {
        {"its own point", p + 50, p + step, {p + step}},
        {"the one a step earlier moves to it", p + 130, p + 2 * step, {p + 2 * step}},
        {"that one may not move again", p + 250, p + 3 * step, {p + 2 * step, p + 3 * step}},
        {"joins at its own point", p + 120, p + 2 * step, {p + 2 * step, p + 3 * step}},
        {"alone", p + 1'050, p + 11 * step, {p + 2 * step, p + 3 * step, p + 11 * step}},
        {"joins one step late", p + 950, p + 11 * step, {p + 2 * step, p + 3 * step, p + 11 * step}},
        {"that one ends a step late already", p + 1'150, p + 12 * step,
         {p + 2 * step, p + 3 * step, p + 11 * step, p + 12 * step}},
        {"two steps apart", p + 850, p + 9 * step, {p + 2 * step, p + 3 * step, p + 9 * step, p + 11 * step, p + 12 * step}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(backend.gather(c.due, [] {}), c.endsAt) << c.what;
        EXPECT_EQ(backend.gatheringPoints(), c.points) << c.what;
    }
}

// Two long waits posted a moment apart end in one turn of the loop, in the order they were due,
// neither before it was due; a short one keeps its time.
TEST(QtMainQueueBackendTest, LongWaitsDueAStepApartEndInOneTurn)
{
    test::uiApplication();
    QtMainQueueBackend backend;
    std::vector<std::pair<std::string, double>> ended;
    const double start = backend.now();
    backend.postAfter(1.0, [&] { ended.emplace_back("first", backend.now()); });
    backend.postAfter(1.0 + 0.06, [&] { ended.emplace_back("second", backend.now()); });
    backend.postAfter(0.02, [&] { ended.emplace_back("short", backend.now()); });
    ASSERT_TRUE(processUntil([&] { return ended.size() == 3; }));
    EXPECT_EQ(ended[0].first, "short");
    EXPECT_LT(ended[0].second - start, 0.5);
    EXPECT_EQ(ended[1].first, "first");
    EXPECT_EQ(ended[2].first, "second");
    EXPECT_GE(ended[1].second - start, 1.0);
    EXPECT_GE(ended[2].second - start, 1.06);
    // Apart, they would end a whole grid step (0.1 s) apart; a loaded machine may still pause
    // between two tasks of one turn.
    EXPECT_LT(ended[2].second - ended[1].second, 0.05) << "one turn";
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
