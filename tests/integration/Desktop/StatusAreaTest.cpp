#include "integration/Desktop/DesktopClient.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace quorvia::test {
namespace {

// The real client beside a panel's status area that keeps one icon per registration until the
// registering bus name goes (a process of its own, restarted as a panel is), and, once that
// area has gone for good, beside an older XEmbed tray.
class StatusAreaTest : public ::testing::Test, protected DesktopClient {
protected:
    void SetUp() override
    {
        const auto problem = desktop.start();
        ASSERT_TRUE(problem.empty()) << problem;
        client.startService();
    }
    void TearDown() override { stopArea(); }

    ::testing::AssertionResult startArea()
    {
        ChildProcess::Options options;
        options.arguments = {QUORVIA_STATUS_AREA, desktop.busAddress()};
        options.environment = desktop.environment();
        options.output = client.home().root() / "status-area.txt";
        area_ = std::make_unique<ChildProcess>(std::move(options));
        if (!waitUntil([&] { return answers(); }, kEventDeadlineSeconds, 0.05))
            return ::testing::AssertionFailure() << "the status area did not start: " << readTextFile(client.home().root() / "status-area.txt");
        return ::testing::AssertionSuccess();
    }
    void stopArea()
    {
        if (!area_)
            return;
        area_->signal(SIGTERM);
        if (!area_->waitForExit(10))
            area_->signal(SIGKILL);
        area_.reset();
    }
    bool answers() const { return icons().has_value(); }
    // The icons the area shows now, each "<service>=<full|faded|none>"; nothing when the area
    // did not answer.
    std::optional<std::vector<std::string>> icons() const
    {
        const auto asked = desktop.run({"/usr/bin/dbus-send", "--bus=" + desktop.busAddress(), "--print-reply",
                                        "--dest=org.kde.StatusNotifierWatcher", "/StatusArea", "com.quorvia.Test.StatusArea.Icons"},
                                       10);
        const auto start = asked.output.find("string \"");
        if (asked.status != 0 || start == std::string::npos)
            return std::nullopt;
        const auto end = asked.output.rfind('"');
        std::istringstream words(asked.output.substr(start + 8, end - start - 8));
        std::vector<std::string> shown;
        for (std::string word; words >> word;)
            shown.push_back(word);
        return shown;
    }
    // Whether the area shows icons and every one of them looks so.
    bool allLook(const std::string& look) const
    {
        const auto shown = icons();
        if (!shown || shown->empty())
            return false;
        for (const auto& icon : *shown)
            if (!icon.ends_with("=" + look))
                return false;
        return true;
    }
    std::string shownNow() const { return ::testing::PrintToString(icons().value_or(std::vector<std::string>{"(no answer)"})); }

    std::unique_ptr<ChildProcess> area_;
};

TEST_F(StatusAreaTest, OneIconThroughEachRestartOfTheAreaOfflineWhileTheServiceIsGoneAndAWindowOnceNoAreaIsLeft)
{
    ASSERT_TRUE(startArea());
    client.launch(true, desktop.environment());
    ASSERT_TRUE(client.waitForMount());
    ASSERT_TRUE(waitUntil([&] { return allLook("full"); }, kEventDeadlineSeconds, 0.1)) << shownNow() << client.logTail(40);
    EXPECT_EQ(icons()->size(), 1u) << shownNow();

    for (int restart = 1; restart <= 3; ++restart) {
        SCOPED_TRACE(restart);
        stopArea();
        ASSERT_TRUE(startArea());
        ASSERT_TRUE(waitUntil([&] { return allLook("full"); }, kEventDeadlineSeconds, 0.1))
            << "the item did not come back: " << shownNow() << client.logTail(40);
        // Offline shows once the client finds the service gone: by then every registration the
        // area's return caused has been made, and each one shows.
        client.server().stop();
        EXPECT_TRUE(waitUntil([&] { return allLook("faded"); }, kEventDeadlineSeconds, 0.1))
            << "offline does not show: " << shownNow() << client.logTail(40);
        EXPECT_EQ(icons().value_or(std::vector<std::string>{}).size(), 1u) << shownNow();
        client.server().resume();
        EXPECT_TRUE(waitUntil([&] { return allLook("full"); }, kEventDeadlineSeconds, 0.1)) << shownNow() << client.logTail(40);
    }

    // The area goes for good while an XEmbed tray runs: the client was given the status area's
    // kind of tray at its start, so its content shows in a window of its own (or as an icon in
    // that tray, where a toolkit could change its kind).
    ASSERT_TRUE(desktop.window("Quorvia").empty()) << "a window showed while the item did";
    stopArea();
    const auto trayLog = client.home().root() / "xembed-tray.txt";
    ChildProcess::Options options;
    options.arguments = {QUORVIA_XEMBED_TRAY, trayLog.string()};
    options.environment = desktop.environment();
    options.output = client.home().root() / "xembed-tray-output.txt";
    ChildProcess tray(std::move(options));
    ASSERT_TRUE(waitUntil([&] { return readTextFile(trayLog).find("ready") != std::string::npos; }, kEventDeadlineSeconds, 0.05))
        << readTextFile(client.home().root() / "xembed-tray-output.txt");
    const bool seen = waitUntil(
        [&] { return !desktop.window("Quorvia").empty() || readTextFile(trayLog).find("docked") != std::string::npos; },
        kEventDeadlineSeconds, 0.1);
    EXPECT_TRUE(seen) << "neither a window nor an icon in the tray\n" << desktop.diagnostics() << client.logTail(40);
}

}  // namespace
}  // namespace quorvia::test
