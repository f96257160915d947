#include "support/ChildProcess.h"
#include "support/TestHome.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <string>

namespace quorvia::test {
namespace {

// Whether the process catches `signal` (its bit in the SigCgt mask of /proc/PID/status).
bool catches(pid_t pid, int signal)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("SigCgt:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1;
    return false;
}

// Nothing signed in, no secrets file: a quit signal at any moment once the client catches it
// ends the run with status 0, also before the application and its event loop exist.
TEST(QuitSignalTest, NothingSignedInEndsWithStatusZeroWheneverTheSignalComes)
{
    struct Moment {
        const char* name;
        std::function<bool(const TestHome&)> reached;
    };
    const Moment moments[] = {
        {"as soon as it catches the signal", [](const TestHome&) { return true; }},
        {"once the log file exists",
         [](const TestHome& home) { return readTextFile(home.logsDirectory() / "quorvia.log").find("APPLICATION LAUNCHED") != std::string::npos; }},
    };
    for (const auto& moment : moments) {
        for (int signal : {SIGTERM, SIGINT}) {
            TestHome home;
            ChildProcess::Options options;
            options.arguments = {std::string(QUORVIA_BINARY_DIR) + "/src/quorvia"};
            options.environment = home.environment();
            options.environment["QUORVIA_RESOURCES_DIR"] = std::string(QUORVIA_SOURCE_DIR) + "/resources";
            options.output = home.root() / "output.txt";
            ChildProcess client(options);
            ASSERT_TRUE(client.started());
            ASSERT_TRUE(waitUntil([&] { return catches(client.pid(), signal); }, kEventDeadlineSeconds, 0.001)) << moment.name;
            ASSERT_TRUE(waitUntil([&] { return moment.reached(home); }, kEventDeadlineSeconds, 0.01)) << moment.name;
            client.signal(signal);
            EXPECT_EQ(client.waitForExit(30), 0) << moment.name << ", signal " << signal << ":\n"
                                                 << readTextFile(home.root() / "output.txt");
            EXPECT_FALSE(std::filesystem::exists(home.appData() / "secrets.json"));
        }
    }
}

}  // namespace
}  // namespace quorvia::test
