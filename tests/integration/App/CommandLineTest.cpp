/*
 * Runs the real executable from the command line and checks its exit status, standard output and
 * standard error. The table of cases covers calls that must answer and end at once, such as help,
 * the version and wrong arguments, and each also checks that nothing was created in the home. The
 * last test keeps one instance running and launches a second in the same home, which must refuse
 * in words, not hang or raise an alert.
 */
#include "CoreLib/Base/Version.h"
#include "support/ChildProcess.h"
#include "support/TestHome.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvia::test {
namespace {

namespace fs = std::filesystem;

const std::string kProgram = std::string(QUORVIA_BINARY_DIR) + "/src/quorvia";

// The status is empty when the program had not ended within the allowed time, so tests assert that
// it is set before they read it.
struct Outcome {
    std::optional<int> status;
    std::string output;
    std::string errors;
};

// Runs the real executable in `home`, without a display and without a chosen platform, as a
// terminal over ssh would.
Outcome runClient(const TestHome& home, std::vector<std::string> arguments,
                  std::map<std::string, std::string> extra = {}, double seconds = 20)
{
    // Numbers the output files, so several runs in one home do not overwrite each other: the first
    // writes out-1.txt and err-1.txt, the next out-2.txt and err-2.txt.
    static int run = 0;
    ++run;
    ChildProcess::Options options;
    options.arguments = {kProgram};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    options.environment = home.environment();
    // The test's own session may set these, and the program would then find a display. They go
    // before the extra settings are added, so a caller can still put one back.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        options.environment.erase(name);
    options.environment["QUORVIA_RESOURCES_DIR"] = std::string(QUORVIA_SOURCE_DIR) + "/resources";
    for (auto& [key, value] : extra)
        options.environment[key] = value;
    options.output = home.root() / ("out-" + std::to_string(run) + ".txt");
    options.errors = home.root() / ("err-" + std::to_string(run) + ".txt");
    ChildProcess child(options);
    Outcome outcome;
    // The files are read only after this wait, when an ended program has written all its output.
    outcome.status = child.waitForExit(seconds);
    outcome.output = readTextFile(options.output);
    outcome.errors = readTextFile(options.errors);
    return outcome;
}

// One row of the table: the arguments after the program name and what the run must answer. Here 0
// is an answered request and 2 a command line the program rejects.
struct CommandLineCase {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    const char* output;  // expected in standard output; empty: standard output stays empty
    const char* errors;  // expected in standard error; empty: standard error stays empty
};

class CommandLineTest : public ::testing::TestWithParam<CommandLineCase> {};

// Runs once for each row, in a home of its own, so leftovers of one case cannot affect the checks
// of another.
TEST_P(CommandLineTest, AnswersWithoutStartingAnything)
{
    const auto& row = GetParam();
    TestHome home;
    auto outcome = runClient(home, row.arguments);
    ASSERT_TRUE(outcome.status.has_value()) << "still running";
    EXPECT_EQ(*outcome.status, row.status) << outcome.errors;
    // A non-empty expectation is searched for anywhere in the stream, so rows quote only the part
    // that matters; an empty one requires the stream to be silent, so errors cannot slip into a
    // help answer or the reverse.
    auto expectText = [](const std::string& text, const std::string& expected, const char* stream) {
        if (expected.empty()) {
            EXPECT_EQ(text, "") << stream;
        } else {
            EXPECT_NE(text.find(expected), std::string::npos) << stream << ":\n" << text;
        }
    };
    expectText(outcome.output, row.output, "standard output");
    expectText(outcome.errors, row.errors, "standard error");
    // Nothing started: no data directory, no logs, no instance lock, no mount folder.
    EXPECT_FALSE(fs::exists(home.appData()));
    EXPECT_TRUE(fs::is_empty(home.runtimeDirectory()) || !fs::exists(home.runtimeDirectory()));
    EXPECT_FALSE(fs::exists(home.home() / "Quorvia"));
}

// Kept at namespace level because the Version row stores only a pointer to its characters, which
// must stay valid while the tests run.
const std::string kVersionLine = std::string("quorvia ") + applicationVersion() + " (" + applicationBuild() + ")\n";

// Help wins even after a file argument, as HelpBeforeAFile shows with status 0. The function at
// the end takes the test name from the row, so names must be unique and hold only characters that
// GoogleTest accepts, letters and digits here.
INSTANTIATE_TEST_SUITE_P(
    Options, CommandLineTest,
    ::testing::Values(
        CommandLineCase{"Help", {"--help"}, 0, "Usage: quorvia [--open FILE | FILE...]", ""},
        CommandLineCase{"ShortHelp", {"-h"}, 0, "--version       show the version and exit", ""},
        CommandLineCase{"HelpNamesTheLogs", {"--help"}, 0, "com.quorvia.Quorvia/logs/quorvia.log", ""},
        CommandLineCase{"HelpBeforeAFile", {"/tmp/a.pdf", "--help"}, 0, "Usage:", ""},
        CommandLineCase{"Version", {"--version"}, 0, kVersionLine.c_str(), ""},
        CommandLineCase{"UnknownOption", {"--frobnicate"}, 2, "", "quorvia: unknown option '--frobnicate'"},
        CommandLineCase{"UnknownOptionShowsUsage", {"-x"}, 2, "", "Usage: quorvia"},
        CommandLineCase{"OpenWithoutFile", {"--open"}, 2, "", "option '--open' needs a file"},
        CommandLineCase{"CodeWithoutValue", {"-code"}, 2, "", "option '-code' needs an authorization code"},
        CommandLineCase{"ToolkitOptionWithoutValue", {"-platform"}, 2, "", "option '-platform' needs a value"},
        CommandLineCase{"ResolveConflictWithoutFile", {"--command", "resolve-conflict", "commit"}, 2, "",
                        "command 'resolve-conflict' needs commit or revert and a file"},
        CommandLineCase{"HelpNamesResolveConflict", {"--help"}, 0, "--command resolve-conflict commit|revert FILE", ""},
        CommandLineCase{"KeepOfflineWithoutPath", {"--command", "keep-offline"}, 2, "", "command 'keep-offline' needs a path"},
        CommandLineCase{"ShareLinkOfTwoPaths", {"--command", "share-link", "a", "b"}, 2, "",
                        "command 'share-link' takes one path"},
        CommandLineCase{"HelpNamesKeepOffline", {"--help"}, 0, "--command keep-offline|release PATH...", ""},
        CommandLineCase{"UnknownCommandIsNamed", {"--command", "format-disk"}, 2, "", "quorvia: unknown command 'format-disk'"},
        CommandLineCase{"UnknownCommandShowsUsage", {"--command", "sync"}, 2, "", "Usage: quorvia"},
        CommandLineCase{"HelpNamesDrivePathsForSync", {"--help"}, 0, "sync-container WORKSPACE.ID|PATH", ""}),
    [](const ::testing::TestParamInfo<CommandLineCase>& info) { return std::string(info.param.name); });

// A second launch from a terminal without a display, while one instance runs: the running one
// has a status item (it cannot show a window instead), so the refusal goes to standard error.
TEST(SecondInstanceTest, WithoutADisplayTheRefusalGoesToStandardErrorAndTheRunEndsWithStatusOne)
{
    TestHome home;
    ChildProcess::Options options;
    options.arguments = {kProgram};
    options.environment = home.environment();
    // Lets the first instance start on a machine without a display; the second launch gets no such
    // platform, because runClient removes it.
    options.environment["QT_QPA_PLATFORM"] = "offscreen";
    options.environment["QUORVIA_RESOURCES_DIR"] = std::string(QUORVIA_SOURCE_DIR) + "/resources";
    options.environment["QUORVIA_SCRIPTED_UI"] = (home.root() / "first.txt").string();
    options.output = home.root() / "first-output.txt";
    ChildProcess first(options);
    ASSERT_TRUE(first.started());
    // The second launch must meet an instance that is already up; started together, either of the
    // two could be the one refused.
    ASSERT_TRUE(waitUntil([&] { return readTextFile(home.root() / "first.txt").find("popover.setup") != std::string::npos; }, kEventDeadlineSeconds, 0.05))
        << readTextFile(options.output);

    // Uses the same home, so it runs into the first instance. Its record file is set only to show
    // below that no alert was raised.
    auto second = runClient(home, {}, {{"QUORVIA_SCRIPTED_UI", (home.root() / "second.txt").string()}});
    ASSERT_TRUE(second.status.has_value()) << "the second launch hangs";
    EXPECT_EQ(*second.status, 1);
    EXPECT_NE(second.errors.find("Quorvia is already running: another instance holds "), std::string::npos)
        << second.errors;
    // The message must name the process that is really running, so its number is compared with the
    // first child's pid.
    EXPECT_NE(second.errors.find("(process " + std::to_string(first.pid()) + ")"), std::string::npos)
        << second.errors;
    EXPECT_EQ(readTextFile(home.root() / "second.txt"), "") << "no alert";
    // The refused launch must leave the first instance alone; it still runs here and then ends
    // with 0 on SIGTERM.
    EXPECT_TRUE(first.running());

    first.signal(SIGTERM);
    EXPECT_EQ(first.waitForExit(20), 0);
}

}  // namespace
}  // namespace quorvia::test
