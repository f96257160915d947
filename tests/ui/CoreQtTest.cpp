#include "UI/ImageTint.h"
#include "UI/QtAlertPresenter.h"
#include "UI/QtMainQueueBackend.h"
#include "support/Wait.h"
#include "ui/UiApplication.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <map>
#include <numeric>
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

// A wait on the GUI thread for work that needs the loop to end (a post, then a timer) gets
// it done; a wait for what never happens ends at its bound with the answer false.
TEST(QtMainQueueBackendTest, ServeUntilRunsTheLoopsWorkUntilItsWaitIsOver)
{
    test::uiApplication();
    QtMainQueueBackend backend;
    bool ended = false;
    std::thread([&] { backend.post([&] { backend.postAfter(0.02, [&] { ended = true; }); }); }).join();
    EXPECT_TRUE(backend.serveUntil([&] { return ended; }, 30));
    EXPECT_FALSE(backend.serveUntil([] { return false; }, 0.05));
}

// Spins past a slice's budget: the slice ends after the task that calls it.
void fillSlice()
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double, std::milli>(QtMainQueueBackend::kSliceBudget);
    while (std::chrono::steady_clock::now() < end) {
    }
}

// Posted tasks run in the order posted, each once, in slices; an event the loop was given during
// a slice (here a queued call, as a bus call arrives) runs before the rest of the queue.
TEST(QtMainQueueBackendTest, RunsTasksInOrderInSlicesLettingTheLoopInBetween)
{
    test::uiApplication();
    struct Context {
        QtMainQueueBackend& backend;
        std::vector<std::string>& ran;
        // As the loop is given an event from another thread (a bus call) or this one (input).
        void loopEvent(const std::string& name, bool fromThread) const
        {
            auto post = [this, name] { QMetaObject::invokeMethod(&backend, [this, name] { ran.push_back(name); }, Qt::QueuedConnection); };
            if (fromThread)
                std::thread(post).join();
            else
                post();
        }
        std::function<void()> task(const std::string& name, std::function<void()> also = {}) const
        {
            return [this, name, also] {
                ran.push_back(name);
                if (also)
                    also();
            };
        }
    };
    struct Case {
        const char* what;
        std::function<void(const Context&)> post;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"posts from a task and another thread go behind those queued",
         [](const Context& c) {
             c.backend.post(c.task("1", [&c] { c.backend.post(c.task("1's")); }));
             c.backend.post(c.task("2", [&c] { std::thread([&c] { c.backend.post(c.task("thread's")); }).join(); }));
             c.backend.post(c.task("3", fillSlice));
             c.backend.post(c.task("4"));
         },
         {"1", "2", "3", "4", "1's", "thread's"}},
        {"the loop's events run between slices, before the queue's tail",
         [](const Context& c) {
             c.backend.post(c.task("1"));
             c.backend.post(c.task("2", [&c] { c.loopEvent("bus call", true); fillSlice(); }));
             c.backend.post(c.task("3", [&c] { c.loopEvent("input", false); fillSlice(); }));
             c.backend.post(c.task("4", fillSlice));
             c.backend.post(c.task("5"));
         },
         {"1", "2", "bus call", "3", "input", "4", "5"}},
        {"a loop run by a task runs the queue behind it",
         [](const Context& c) {
             auto loop = std::make_shared<QEventLoop>();
             c.backend.post(c.task("1 begins", [&c, loop] {
                 QTimer::singleShot(5000, loop.get(), &QEventLoop::quit);  // the queue stuck
                 loop->exec();
                 c.ran.push_back("1 ends");
                 c.backend.post(c.task("1's"));
             }));
             c.backend.post(c.task("2"));
             c.backend.post(c.task("3", [loop] { loop->quit(); fillSlice(); }));
             c.backend.post(c.task("4"));
         },
         {"1 begins", "2", "3", "1 ends", "4", "1's"}},
        {"a short wait asked for after posts ends after them",
         [](const Context& c) {
             c.backend.post(c.task("1", fillSlice));
             c.backend.post(c.task("2", fillSlice));
             c.backend.post(c.task("3"));
             c.backend.postAfter(0, c.task("at once"));
         },
         {"1", "2", "3", "at once"}},
    };
    for (const auto& c : cases) {
        QtMainQueueBackend backend;
        std::vector<std::string> ran;
        Context context{backend, ran};
        c.post(context);
        ASSERT_TRUE(processUntil([&] { return ran.size() >= c.expected.size(); })) << c.what;
        QCoreApplication::processEvents();
        EXPECT_EQ(ran, c.expected) << c.what;
    }
}

// Threads posting while slices end: every task runs once, each thread's in its order.
TEST(QtMainQueueBackendTest, PostsFromManyThreadsDuringSlicesAllRunOnceInOrder)
{
    test::uiApplication();
    QtMainQueueBackend backend;
    constexpr int kThreads = 4;
    constexpr int kEach = 500;
    std::map<int, std::vector<int>> ran;
    int total = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                backend.post([&, t, i] {
                    ran[t].push_back(i);
                    if (++total % 50 == 0)
                        fillSlice();
                });
        });
    ASSERT_TRUE(processUntil([&] { return total == kThreads * kEach; }, 20000));
    for (auto& thread : threads)
        thread.join();
    QCoreApplication::processEvents();
    EXPECT_EQ(total, kThreads * kEach);
    std::vector<int> inOrder(kEach);
    std::iota(inOrder.begin(), inOrder.end(), 0);
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(ran[t], inOrder) << "thread " << t;
}

// A post from a worker makes the event that asks the loop for a slice on the worker and hands it
// to the GUI thread through Qt's queue, while an application-wide filter (as the client's for its
// labels) reads every event on its way. Between two posts the worker only waits for the GUI
// thread, so nothing but the hand-over itself orders the event's making before the filter's read:
// the race checker must see that hand-over, here and in every windowed test.
TEST(QtMainQueueBackendTest, AnEventPostedFromAWorkerIsReadByAnApplicationFilterOnTheGuiThread)
{
    auto& application = test::uiApplication();
    QtMainQueueBackend backend;
    class TypeReader : public QObject {
    public:
        explicit TypeReader(const QObject* receiver) : receiver_(receiver) {}
        int readForBackend = 0;

    protected:
        bool eventFilter(QObject* watched, QEvent* event) override
        {
            if (event->type() != QEvent::None && watched == receiver_)
                ++readForBackend;
            return false;
        }

    private:
        const QObject* receiver_;
    } reader(&backend);
    application.installEventFilter(&reader);
    constexpr int kRounds = 20;
    std::atomic<int> ran{0};
    std::vector<std::thread::id> ranOn;
    std::thread worker([&] {
        for (int round = 1; round <= kRounds; ++round) {
            backend.post([&, round] {
                ranOn.push_back(std::this_thread::get_id());
                ran.store(round);
            });
            if (!test::waitUntil([&] { return ran.load() == round; }, 30))
                return;
        }
    });
    const bool allRan = processUntil([&] { return ran.load() == kRounds; }, 60000);
    worker.join();
    application.removeEventFilter(&reader);
    ASSERT_TRUE(allRan) << ran.load() << " of " << kRounds << " posts ran";
    EXPECT_EQ(ranOn, std::vector<std::thread::id>(kRounds, std::this_thread::get_id()));
    // The filter did read the events that asked for the slices.
    EXPECT_GT(reader.readForBackend, 0);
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

// The waits of one gathering run in slices like the queue's tasks: an event the loop was given
// meanwhile (a bus call) runs between them, and they keep the order they were due in.
TEST(QtMainQueueBackendTest, AGatheringLongerThanASliceLetsTheLoopInBetween)
{
    test::uiApplication();
    QtMainQueueBackend backend;
    std::vector<std::string> ran;
    auto busCall = [&] {
        std::thread([&] { QMetaObject::invokeMethod(&backend, [&] { ran.push_back("bus call"); }, Qt::QueuedConnection); }).join();
    };
    backend.postAfter(1.0, [&] {
        ran.push_back("first");
        busCall();
        fillSlice();
    });
    backend.postAfter(1.0, [&] { ran.push_back("second"); });
    backend.postAfter(1.02, [&] { ran.push_back("third"); });
    ASSERT_TRUE(processUntil([&] { return ran.size() == 4; }));
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "bus call", "second", "third"}));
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

// An alert about one thing (a tenant) is replaced by a newer one about it and withdrawn, without
// an answer, once it stops being true; one opened on a window that stays on top stays above it.
TEST(QtAlertPresenterTest, AKeyedAlertIsReplacedWithdrawnAndRaisedAboveAWindowOnTop)
{
    test::uiApplication();
    QWidget popover(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    popover.show();
    QtAlertPresenter presenter([&popover] { return &popover; });
    auto boxesTitled = [](const QString& title) {
        std::vector<QMessageBox*> found;
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible() && box->text() == title)
                found.push_back(box);
        return found;
    };
    std::vector<std::string> answered;
    auto present = [&](const std::string& title, const std::string& key) {
        AlertRequest request;
        request.title = title;
        request.buttons = {"OK"};
        request.key = key;
        presenter.present(request, [&answered, title](AlertResponse, const std::string&) { answered.push_back(title); });
    };
    present("Held", "tenant t1");
    present("Other", "tenant t2");
    ASSERT_TRUE(processUntil([&] { return boxesTitled("Held").size() == 1 && boxesTitled("Other").size() == 1; }));
    EXPECT_TRUE(boxesTitled("Held").front()->windowFlags().testFlag(Qt::WindowStaysOnTopHint));

    present("Held again", "tenant t1");
    EXPECT_TRUE(processUntil([&] { return boxesTitled("Held").empty() && boxesTitled("Held again").size() == 1; }));
    presenter.withdraw("tenant t1");
    presenter.withdraw("tenant t9");
    EXPECT_TRUE(processUntil([&] { return boxesTitled("Held again").empty(); }));
    EXPECT_EQ(boxesTitled("Other").size(), 1u) << "an alert of another key stays";
    EXPECT_TRUE(answered.empty()) << "a withdrawn alert is nobody's answer";

    boxesTitled("Other").front()->buttons().front()->click();
    ASSERT_TRUE(processUntil([&] { return answered.size() == 1; }));
    EXPECT_EQ(answered, std::vector<std::string>{"Other"});
    presenter.withdraw("tenant t2");  // already answered: nothing to do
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
