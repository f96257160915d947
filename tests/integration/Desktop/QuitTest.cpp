#include "integration/Desktop/DesktopClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

namespace quorvia::test {
namespace {

namespace fs = std::filesystem;
using QuitClock = std::chrono::steady_clock;

enum class QuitWay { QuitButton, Sigterm, Sigint };
enum class WindowsShown { SignInView, Popover, Preferences };

struct QuitRow {
    WindowsShown shown;
    QuitWay way;
    const char* name;
};

// The real client on a desktop of its own, ended in each state of its windows: from the popover's
// Quit button, by SIGTERM (a session's end) and by SIGINT (Ctrl-C in a terminal). Each launch
// after the first is also the launch that follows an ending.
class QuitTest : public ::testing::Test, protected DesktopClient {
protected:
    void SetUp() override
    {
        const auto problem = desktop.start();
        ASSERT_TRUE(problem.empty()) << problem;
        client.startService();
    }

    // The footer's Quit button stands right aligned, 16 points from the edge, in the middle of
    // the 44-point footer.
    bool clickQuit(const std::string& window)
    {
        const auto [width, height] = desktop.size(window);
        const int quit = desktop.buttonWidth("Quit");
        return width > 0 && quit > 0 && desktop.click(window, width - 16 - quit / 2, height - 22);
    }
    // The transfer list's settings button: 28 points square, 16 from the right edge, in the middle
    // of the 52-point header. The list fades in after the mount: clicked until the window shows.
    std::string openPreferences(const std::string& window)
    {
        std::string preferences;
        waitUntil(
            [&] {
                const auto [width, height] = desktop.size(window);
                if (width > 0)
                    desktop.click(window, width - 16 - 14, 26);
                preferences = desktop.waitForWindow("Preferences", 3);
                return !preferences.empty();
            },
            60, 0.1);
        return preferences;
    }
};

TEST_F(QuitTest, EveryEndingEndsWithinTenSecondsUnmountedInEveryStateOfTheWindows)
{
    const QuitRow rows[] = {
        {WindowsShown::SignInView, QuitWay::Sigint, "SIGINT on the sign-in view"},
        {WindowsShown::Popover, QuitWay::QuitButton, "Quit with the popover open"},
        {WindowsShown::Popover, QuitWay::Sigterm, "SIGTERM with the popover open"},
        {WindowsShown::Popover, QuitWay::Sigint, "SIGINT with the popover open"},
        {WindowsShown::Preferences, QuitWay::Sigterm, "SIGTERM with the preferences open"},
        {WindowsShown::Preferences, QuitWay::Sigint, "SIGINT with the preferences open"},
        {WindowsShown::Preferences, QuitWay::QuitButton, "Quit with the preferences open"},
    };
    bool signedIn = false;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const bool withCode = row.shown != WindowsShown::SignInView && !signedIn;
        client.launch(withCode, desktop.environment());
        if (row.shown != WindowsShown::SignInView) {
            ASSERT_TRUE(client.waitForMount()) << client.logTail(60);
            signedIn = true;
        }
        const auto window = desktop.waitForWindow("Quorvia", 60);
        ASSERT_FALSE(window.empty()) << client.logTail(40) << desktop.diagnostics();
        if (row.shown == WindowsShown::Preferences) {
            ASSERT_FALSE(openPreferences(window).empty()) << client.logTail(40) << desktop.diagnostics();
        }

        const auto start = QuitClock::now();
        switch (row.way) {
        case QuitWay::QuitButton:
            ASSERT_TRUE(clickQuit(window));
            break;
        case QuitWay::Sigterm:
            ::kill(client.pid(), SIGTERM);
            break;
        case QuitWay::Sigint:
            ::kill(client.pid(), SIGINT);
            break;
        }
        const auto status = client.waitForExit(kTenSeconds);
        ASSERT_TRUE(status) << "still running " << std::chrono::duration<double>(QuitClock::now() - start).count()
                            << " s later\n" << client.logTail(60);
        EXPECT_EQ(*status, 0) << readTextFile(client.clientOutput()) << client.logTail(60);
        EXPECT_FALSE(isFuseMountedAt(client.mountPath()));
    }

    // A launch after the last ending works as well.
    client.launch(false, desktop.environment());
    EXPECT_TRUE(client.waitForMount()) << client.logTail(60);
    EXPECT_FALSE(desktop.waitForWindow("Quorvia", 60).empty());
    EXPECT_TRUE(client.stop(kTenSeconds)) << readTextFile(client.clientOutput()) << client.logTail(60);
}

}  // namespace
}  // namespace quorvia::test
