#include "integration/EndToEnd/EndToEndTest.h"

#include "support/ChildProcess.h"
#include "support/PrivateBus.h"
#include "support/SecretScan.h"
#include "support/TestHome.h"

#include <csignal>
#include <fstream>
#include <regex>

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
    EXPECT_TRUE(waitUntil([&] { return readTextFile(home.root() / "demo-output.txt").find("Stop with") != std::string::npos; }, kEventDeadlineSeconds, 0.05));
    const std::string output = readTextFile(home.root() / "demo-output.txt");
    EXPECT_NE(output.find("Drive:      " + drive.string()), std::string::npos) << output;

    EXPECT_TRUE(waitUntil([&] { return namesIn(drive) == std::set<std::string>{"Acme Corp", "Beta Studio"}; }, kEventDeadlineSeconds, 0.1))
        << ::testing::PrintToString(namesIn(drive));
    // The first listing of a tenant asks the service for its collections; a later one shows them.
    const std::set<std::string> collections = {"Engineering", "Marketing", "My Documents"};
    EXPECT_TRUE(waitUntil([&] { return namesIn(drive / "Acme Corp") == collections; }, kEventDeadlineSeconds, 0.2))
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
    EXPECT_TRUE(waitUntil([&] { return namesIn(drive) == std::set<std::string>{"Acme Corp", "Beta Studio"}; }, kEventDeadlineSeconds, 0.1))
        << ::testing::PrintToString(namesIn(drive));

    first.signal(SIGTERM);
    EXPECT_EQ(first.waitForExit(60), 0) << readTextFile(home.root() / "first-output.txt");
    EXPECT_FALSE(isFuseMountedAt(drive));
}

// The lines of the README's shell blocks, in order, under the heading that starts with `section`
// (every section when empty).
std::vector<std::string> readmeShellLines(const std::string& section = {})
{
    std::istringstream readme(readTextFile(std::string(QUORVIA_SOURCE_DIR) + "/README.md"));
    std::vector<std::string> lines;
    bool inSection = section.empty(), inBlock = false;
    for (std::string line; std::getline(readme, line);) {
        const auto text = line.substr(std::min(line.find_first_not_of(' '), line.size()));
        if (!section.empty() && line.starts_with("## "))
            inSection = line.substr(3).starts_with(section);
        if (text.starts_with("```")) {
            inBlock = !inBlock && text == "```sh";
            continue;
        }
        if (inSection && inBlock && !text.empty())
            lines.push_back(text);
    }
    return lines;
}

// A line as a person types it in another terminal while the demo runs: `quorvia` is the built
// client, through the alias the demo prints.
ChildProcess::Result typed(const TestHome& home, const PrivateBus& bus, const std::string& line)
{
    ChildProcess::Options options;
    options.arguments = {"bash", "-c",
                         "quorvia() { '" + std::string(QUORVIA_BINARY_DIR) + "/src/quorvia' \"$@\"; }\n" + line};
    options.environment = home.environment();
    options.environment.erase("QUORVIA_RESOURCES_DIR");
    options.environment["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    return ChildProcess::run(std::move(options), 120);
}

// The README's examples as typed in a terminal beside the demo: every command of the client
// works on the demo's drive (documents there are placeholders until opened, and are named
// either way), and "Install it" right after the demo builds what it installs and puts a client
// in place that, like the built one, speaks from its own resources when started a second time.
TEST(DemoScriptTest, TheReadmeExamplesWorkAsTypedBesideTheDemoAndInstallItWorksAfterIt)
{
    TestHome home;
    PrivateBus bus;
    ASSERT_TRUE(bus.start());
    // The desktop's opener stands in as a script that records what it is handed.
    const fs::path opener = home.root() / "opener.sh", opened = home.root() / "opened.txt";
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
    fs::permissions(opener, fs::perms::owner_all);
    fs::create_directories(home.configHome());
    std::ofstream(home.configHome() / "com.quorvia.Quorvia.plist") << R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>OpenerCommand</key>
	<array><string>)" << opener.string() << R"(</string></array>
</dict>
</plist>
)";
    auto options = demoOptions(home, "demo-output.txt");
    options.environment["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    ChildProcess demo(std::move(options));
    ASSERT_TRUE(demo.started());
    ASSERT_TRUE(waitUntil([&] { return readTextFile(home.root() / "demo-output.txt").find("Stop with") != std::string::npos || !demo.running(); },
                          90, 0.1) && demo.running())
        << readTextFile(home.root() / "demo-output.txt");
    const fs::path engineering = home.home() / "Quorvia" / "Acme Corp" / "Engineering";
    ASSERT_TRUE(waitUntil([&] { return namesIn(engineering).contains("Testing proposal 7.md.quorvia"); }, 60, 0.2))
        << ::testing::PrintToString(namesIn(engineering));

    std::vector<std::string> examples;
    for (const auto& line : readmeShellLines())
        if (line.starts_with("quorvia "))
            examples.push_back(line);
    ASSERT_GE(examples.size(), 6u) << "the README's examples were not found";
    for (std::size_t index = 0; index < examples.size(); ++index) {
        SCOPED_TRACE(examples[index]);
        const auto result = typed(home, bus, examples[index]);
        EXPECT_EQ(result.status, 0) << result.output;
        EXPECT_EQ(result.output, "") << "an example that works says nothing";
    }
    // What they asked for happened: the opened document reached the opener under its real name,
    // and the document kept offline is on the drive.
    EXPECT_TRUE(waitUntil([&] { return readTextFile(opened) == (engineering / "Testing proposal 7.md").string() + "\n"; }, 60, 0.2))
        << readTextFile(opened);
    EXPECT_TRUE(waitUntil([&] { return namesIn(engineering).contains("Notes design 24.md"); }, 60, 0.2))
        << ::testing::PrintToString(namesIn(engineering));

    // "Install it", right after the demo, into a prefix of the test's own (no sudo there).
    const fs::path prefix = home.root() / "prefix";
    std::vector<std::string> install;
    for (auto line : readmeShellLines("Install it")) {
        if (line.starts_with("sudo "))
            line.erase(0, 5);
        if (!line.starts_with("cmake --build") && !line.starts_with("cmake --install"))
            continue;
        line = std::regex_replace(line, std::regex("\\s*#.*$"), "");
        line = std::regex_replace(line, std::regex(" build( |$)"), " '" + std::string(QUORVIA_BINARY_DIR) + "'$1");
        if (line.starts_with("cmake --install"))
            line += " --prefix '" + prefix.string() + "'";
        install.push_back(line);
    }
    ASSERT_EQ(install.size(), 2u) << "the README's build and install steps were not found";
    for (const auto& line : install) {
        SCOPED_TRACE(line);
        ChildProcess::Options step;
        step.arguments = {"bash", "-c", "cd '" + std::string(QUORVIA_SOURCE_DIR) + "' && " + line};
        step.environment = home.environment();
        const auto result = ChildProcess::run(std::move(step), 1800);
        EXPECT_EQ(result.status, 0) << result.output;
    }
    EXPECT_TRUE(fs::exists(prefix / "bin" / "quorvia-thumbnailer"));
    EXPECT_TRUE(fs::exists(prefix / "share" / "quorvia" / "strings" / "en" / "Main.json"));

    // A second start, of the installed client and of the built one, without the demo's setting:
    // each finds its own resources and says so in words. (Off the bus, so that it cannot hand
    // itself to the running one's window and meets the refusal.)
    for (const fs::path& program : {prefix / "bin" / "quorvia", fs::path(QUORVIA_BINARY_DIR) / "src" / "quorvia"}) {
        SCOPED_TRACE(program.string());
        ChildProcess::Options second;
        second.arguments = {program.string()};
        second.environment = home.environment();
        second.environment.erase("QUORVIA_RESOURCES_DIR");
        second.environment["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (home.root() / "no-bus").string();
        const auto result = ChildProcess::run(second, 30);
        EXPECT_EQ(result.status, 1);
        const std::string& said = result.output;
        EXPECT_NE(said.find("Quorvia is already running: another instance holds "), std::string::npos) << said;
        EXPECT_EQ(said.find("app.already"), std::string::npos) << said;
    }

    demo.signal(SIGTERM);
    EXPECT_EQ(demo.waitForExit(60), 0) << readTextFile(home.root() / "demo-output.txt");
}

}  // namespace
}  // namespace quorvia::test
