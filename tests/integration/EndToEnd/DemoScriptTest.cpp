#include "integration/EndToEnd/EndToEndTest.h"

#include "support/ChildProcess.h"
#include "support/SecretScan.h"
#include "support/TestHome.h"

#include <csignal>

namespace quorvia::test {
namespace {

// The README's main job as a user runs it (the programs already built): the drive appears at
// ~/Quorvia with the demo tenants, and SIGTERM stops everything with the drive unmounted.
TEST(DemoScriptTest, MountsTheDemoDriveAndStopsCleanlyOnSIGTERM)
{
    TestHome home;
    ChildProcess::Options options;
    options.arguments = {"bash", std::string(QUORVIA_SOURCE_DIR) + "/scripts/demo.sh"};
    options.environment = home.environment();
    options.environment.erase("DISPLAY");
    options.environment.erase("WAYLAND_DISPLAY");
    options.environment.erase("QT_QPA_PLATFORM");
    options.environment["QUORVIA_SKIP_BUILD"] = "1";
    options.environment["QUORVIA_DEMO_SCRIPTED_SIGNIN"] = "1";
    options.environment["QUORVIA_BUILD_DIR"] = QUORVIA_BINARY_DIR;
    options.output = home.root() / "demo-output.txt";
    ChildProcess demo(std::move(options));
    ASSERT_TRUE(demo.started());

    const fs::path drive = home.home() / "Quorvia";
    ASSERT_TRUE(waitUntil([&] { return isFuseMountedAt(drive) || !demo.running(); }, 90, 0.1) &&
                isFuseMountedAt(drive))
        << readTextFile(home.root() / "demo-output.txt");
    EXPECT_TRUE(waitUntil([&] { return readTextFile(home.root() / "demo-output.txt").find("Stop with") != std::string::npos; },
                          10, 0.05));
    const std::string output = readTextFile(home.root() / "demo-output.txt");
    EXPECT_NE(output.find("Drive:      " + drive.string()), std::string::npos) << output;

    EXPECT_TRUE(waitUntil([&] { return namesIn(drive) == std::set<std::string>{"Acme Corp", "Beta Studio"}; }, 30, 0.1))
        << ::testing::PrintToString(namesIn(drive));
    // The first listing of a tenant asks the service for its collections; a later one shows them.
    const std::set<std::string> collections = {"Engineering", "Marketing", "My Documents"};
    EXPECT_TRUE(waitUntil([&] { return namesIn(drive / "Acme Corp") == collections; }, 30, 0.2))
        << ::testing::PrintToString(namesIn(drive / "Acme Corp"));

    demo.signal(SIGTERM);
    EXPECT_EQ(demo.waitForExit(60), 0) << readTextFile(home.root() / "demo-output.txt");
    EXPECT_FALSE(isFuseMountedAt(drive));
    // The service saved its state for the next run; the client's logs hold no credentials.
    EXPECT_TRUE(fs::exists(home.stateHome() / "quorvia-demo" / "service-state.json"));
    auto findings = scanForSecrets({home.logsDirectory(), home.stateHome() / "quorvia-demo" / "client-output.log"},
                                   storedSecrets(home.appData()));
    EXPECT_TRUE(findings.empty()) << describe(findings);
}

ChildProcess::Options demoOptions(const TestHome& home, const std::string& outputName)
{
    ChildProcess::Options options;
    options.arguments = {"bash", std::string(QUORVIA_SOURCE_DIR) + "/scripts/demo.sh"};
    options.environment = home.environment();
    options.environment.erase("DISPLAY");
    options.environment.erase("WAYLAND_DISPLAY");
    options.environment.erase("QT_QPA_PLATFORM");
    options.environment["QUORVIA_SKIP_BUILD"] = "1";
    options.environment["QUORVIA_DEMO_SCRIPTED_SIGNIN"] = "1";
    options.environment["QUORVIA_BUILD_DIR"] = QUORVIA_BINARY_DIR;
    options.output = home.root() / outputName;
    return options;
}

// A second demo while one runs, even for another mount folder, stops at once with the reason and
// leaves the first one's preferences, port file, resources and output as they were.
TEST(DemoScriptTest, ASecondRunWhileOneRunsIsRefusedAndTouchesNothingOfTheFirst)
{
    TestHome home;
    ChildProcess first(demoOptions(home, "first-output.txt"));
    ASSERT_TRUE(first.started());
    const fs::path drive = home.home() / "Quorvia";
    ASSERT_TRUE(waitUntil([&] { return readTextFile(home.root() / "first-output.txt").find("Stop with") != std::string::npos || !first.running(); },
                          90, 0.1) && first.running())
        << readTextFile(home.root() / "first-output.txt");

    const fs::path state = home.stateHome() / "quorvia-demo";
    const fs::path preferences = home.configHome() / "com.quorvia.Quorvia.plist";
    // The logs of the running client and service may grow meanwhile, but never lose a line.
    const std::vector<fs::path> kept = {preferences, state / "service-port",
                                        state / "resources" / "WebServiceConfig-PROD.plist", state / "client-output.log",
                                        state / "service.log", home.root() / "first-output.txt"};
    const std::size_t growing = 3;
    // The client records its after-mount steps in its preferences once the drive is up, which
    // may come after the demo said it runs: the first run's preferences are read once the last
    // of those steps is recorded.
    ASSERT_TRUE(waitUntil([&] { return readTextFile(preferences).find("<key>upd_000_038_000-am</key>") != std::string::npos; },
                          60, 0.1))
        << readTextFile(preferences);
    std::vector<std::string> before;
    for (const auto& file : kept)
        before.push_back(readTextFile(file));
    ASSERT_NE(before[0].find(drive.string()), std::string::npos) << before[0];

    auto options = demoOptions(home, "second-output.txt");
    options.environment["QUORVIA_MOUNT_DIR"] = (home.home() / "Other").string();
    ChildProcess second(std::move(options));
    ASSERT_TRUE(second.started());
    const auto status = second.waitForExit(20);
    ASSERT_TRUE(status.has_value()) << "the second run waits instead of refusing";
    EXPECT_NE(*status, 0);
    const std::string output = readTextFile(home.root() / "second-output.txt");
    EXPECT_EQ(output, "demo: another demo is running (process " + std::to_string(first.pid()) +
                          "); stop it first (Ctrl-C there, or kill -TERM " + std::to_string(first.pid()) + ")\n");

    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i < growing) {
            EXPECT_EQ(readTextFile(kept[i]), before[i]) << kept[i];
        } else {
            EXPECT_TRUE(readTextFile(kept[i]).starts_with(before[i])) << kept[i];
        }
    }
    EXPECT_FALSE(fs::exists(home.home() / "Other"));
    EXPECT_TRUE(first.running());
    EXPECT_TRUE(isFuseMountedAt(drive));
    EXPECT_TRUE(waitUntil([&] { return namesIn(drive) == std::set<std::string>{"Acme Corp", "Beta Studio"}; }, 30, 0.1))
        << ::testing::PrintToString(namesIn(drive));

    first.signal(SIGTERM);
    EXPECT_EQ(first.waitForExit(60), 0) << readTextFile(home.root() / "first-output.txt");
    EXPECT_FALSE(isFuseMountedAt(drive));
}

}  // namespace
}  // namespace quorvia::test
