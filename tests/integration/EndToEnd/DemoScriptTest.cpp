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

}  // namespace
}  // namespace quorvia::test
