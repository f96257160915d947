/*
 * Gives widget tests a world of their own: one QApplication for the process, a loop that
 * alternates the virtual main queue with Qt's events, a check on rendered pictures, and setup and
 * teardown around each test. Setup points the home and XDG variables into a fresh temporary folder
 * before it installs the registry, so services that look there find the test's folders. Teardown
 * deletes the windows, runs the work still queued, releases the registry and removes the folder,
 * in that order.
 */
#include "ui/PopoverFixture.h"

#include "support/TestRegistry.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPointer>
#include <QSet>

#include <cstdlib>
#include <thread>

#include <unistd.h>

namespace quorvia::test {

QApplication& uiApplication()
{
    if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance()))
        return *existing;
    // QApplication takes argc by reference and keeps using argv, so both must live as long as the
    // application does. Locals would dangle once this function returned.
    static int argc = 1;
    static char name[] = "ui_tests";
    static char* argv[] = {name, nullptr};
    // A static pointer, not a static object: nothing destroys the application while statics are
    // torn down at exit.
    static QApplication* created = new QApplication(argc, argv);
    return *created;
}

// The condition is tested before each round, so one that already holds returns true without
// running anything. The limit is real time; the virtual clock has no part in it.
bool pumpUntil(VirtualClockMainQueue& loop, const std::function<bool()>& condition, double realSeconds)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        // elapsed() counts milliseconds, so a limit of 0.05 becomes 50. Another thread may have
        // met the condition since the loop tested it, hence one last look at the deadline.
        if (timer.elapsed() > realSeconds * 1000)
            return condition();
        loop.runPending();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        // Nothing is due on the main queue: the threads that make the condition true get the
        // core for a moment.
        if (loop.readyCount() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a pause between polls
    }
    return true;
}

void pump(VirtualClockMainQueue& loop, double realSeconds)
{
    // The condition never holds, so each call uses up its whole time, 50 ms by default.
    pumpUntil(loop, [] { return false; }, realSeconds);
}

::testing::AssertionResult saveScreenshot(QWidget& widget, const std::string& name)
{
    widget.ensurePolished();
    QImage image = widget.grab().toImage();
    // The grab is in device pixels: a 400x300 widget at a ratio of 2 must give 800x600.
    if (image.size() != widget.size() * widget.devicePixelRatio())
        return ::testing::AssertionFailure() << name << ": picture " << image.width() << "x" << image.height()
                                             << " for a widget of " << widget.width() << "x" << widget.height();
    // Looks at every second pixel of every second row and stops at the ninth distinct colour, so a
    // busy picture ends the scan early. Eight colours or fewer fail.
    QSet<QRgb> colours;
    for (int y = 0; y < image.height() && colours.size() <= 8; y += 2)
        for (int x = 0; x < image.width() && colours.size() <= 8; x += 2)
            colours.insert(image.pixel(x, y));
    if (colours.size() <= 8)
        return ::testing::AssertionFailure() << name << ": only " << colours.size() << " colours";
    const QString folder = QStringLiteral(QUORVIA_BINARY_DIR "/ui-screenshots");
    QDir().mkpath(folder);
    if (!image.save(folder + "/" + QString::fromStdString(name) + ".png"))
        return ::testing::AssertionFailure() << name << ": could not be saved";
    return ::testing::AssertionSuccess();
}

void PopoverFixture::SetUp()
{
    uiApplication();
    // The process id keeps test programs running side by side apart, and the test's name separates
    // tests within one process.
    root = std::filesystem::path(::testing::TempDir()) /
           ("popover-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root);
    for (auto [name, folder] : {std::pair{"HOME", "home"}, {"XDG_DATA_HOME", "data"}, {"XDG_CONFIG_HOME", "config"},
                                {"XDG_CACHE_HOME", "cache"}, {"XDG_RUNTIME_DIR", "run"}}) {
        std::filesystem::create_directories(root / folder);
        ::setenv(name, (root / folder).c_str(), 1);
    }
    ::setenv(kEnvResourcesDirectory, QUORVIA_SOURCE_DIR "/resources", 0);
    ::setenv("LANGUAGE", "en", 1);

    installTestRegistry(registry, [this](ServiceRegistry&) {
        auto factories = scriptedServiceFactories(recorder);
        factories.theme = [] { return std::make_shared<ThemeDefault>([] { return std::string(); }); };
        return factories;
    });
    alerts = std::dynamic_pointer_cast<ScriptedAlertPresenter>(registry->alertPresenter());
    registry->context()->setReachability(reachability);
}

void PopoverFixture::TearDown()
{
    // Deleting a window deletes the dialogs it owns, which are top-level widgets too.
    QList<QPointer<QWidget>> windows;
    for (QWidget* widget : QApplication::topLevelWidgets())
        windows.append(QPointer<QWidget>(widget));
    // A QPointer turns null when its widget dies. A dialog already deleted with its owner
    // therefore becomes a delete of null, which does nothing.
    for (const auto& widget : windows)
        delete widget.data();
    // Work left on the queue runs while the registry still exists; after the release it could
    // reach for services that are gone.
    mainLoop->runPending();
    releaseTestRegistry(registry);
    // With an error code, remove_all reports a failure instead of throwing, so leftovers don't
    // fail the test.
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

void PopoverFixture::setSignedIn(bool signedIn)
{
    auto store = std::dynamic_pointer_cast<ScriptedGeneralStore>(registry->generalStore());
    // A failed ASSERT returns from this helper only; the calling test carries on.
    ASSERT_TRUE(store);
    store->setTenants(signedIn ? std::map<std::string, std::string>{{"t1", "Tenant One"}}
                               : std::map<std::string, std::string>{});
}

void PopoverFixture::setUpdateAvailable(bool available)
{
    auto updates = std::dynamic_pointer_cast<ScriptedUpdateManager>(registry->updateManager());
    ASSERT_TRUE(updates);
    updates->setUpdateAvailable(available);
}

// The result holds a raw registry pointer and callbacks bound to this fixture, so it must not
// outlive either. Quitting and opening the preferences are only recorded as events.
PopoverEnvironment PopoverFixture::environment()
{
    PopoverEnvironment environment;
    environment.registry = registry.get();
    environment.quit = [this] { recorder->record("quit"); };
    environment.openPreferences = [this] { recorder->record("openPreferences"); };
    return environment;
}

}  // namespace quorvia::test
