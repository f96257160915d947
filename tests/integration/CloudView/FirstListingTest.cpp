#include "support/PrivateBus.h"
#include "support/SignedInClient.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace quorvia::test {
namespace {

namespace fs = std::filesystem;

// The client in cloud view as a person meets it right after signing in and after a restart:
// every path is asked for with the shell's own tools, once, and no folder on the way was listed
// before. What the service holds shows on the first call; without the service the call fails
// with a reason instead of saying that nothing is there.
class FirstListingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(bus.start());
        client.startService();
        local = client.home().root() / "local.txt";
        std::ofstream(local) << "words from the desktop";
    }
    void TearDown() override
    {
        if (client.running()) {
            EXPECT_TRUE(client.stop());
        }
    }
    void launch(bool withCode)
    {
        client.launch(withCode, {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
        ASSERT_TRUE(client.waitForMount());
    }

    // Runs a shell tool on the drive; its status and what it printed (both streams).
    ChildProcess::Result tool(std::vector<std::string> arguments)
    {
        ChildProcess::Options options;
        options.arguments = std::move(arguments);
        options.environment = {{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}};
        // Far above the drive's own bound: a call that never returns fails here.
        return ChildProcess::run(std::move(options), 120);
    }
    std::set<std::string> ls(const std::string& relative, int* status = nullptr, std::string* printed = nullptr)
    {
        auto result = tool({"/usr/bin/ls", "-1A", client.drive(relative).string()});
        if (status)
            *status = result.status;
        if (printed)
            *printed = result.output;
        std::set<std::string> names;
        std::istringstream lines(result.output);
        for (std::string line; std::getline(lines, line);)
            if (!line.empty())
                names.insert(line);
        return names;
    }
    ChildProcess::Result stat(const std::string& relative) { return tool({"/usr/bin/stat", client.drive(relative).string()}); }
    ChildProcess::Result cp(const std::string& relative)
    {
        return tool({"/usr/bin/cp", local.string(), client.drive(relative).string()});
    }

    // Holds when every name is listed.
    static ::testing::AssertionResult lists(const std::set<std::string>& names, const std::set<std::string>& expected)
    {
        for (const auto& name : expected)
            if (!names.contains(name))
                return ::testing::AssertionFailure() << "\"" << name << "\" missing from " << ::testing::PrintToString(names);
        return ::testing::AssertionSuccess();
    }
    // A call that failed, and said why in words other than "not there".
    static ::testing::AssertionResult failsWithAReason(int status, const std::string& printed)
    {
        if (status == 0)
            return ::testing::AssertionFailure() << "it succeeded: " << printed;
        if (status < 0)
            return ::testing::AssertionFailure() << "it did not return";
        for (const char* reason : {"Remote I/O error", "Connection timed out"})
            if (printed.find(reason) != std::string::npos)
                return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "no reason given: " << printed;
    }

    PrivateBus bus;
    SignedInClient client;
    fs::path local;
};

TEST_F(FirstListingTest, NeverListedPathsResolveOnTheFirstCallAndFailWithAReasonWithoutTheService)
{
    // Right after the sign-in.
    ASSERT_NO_FATAL_FAILURE(launch(true));
    EXPECT_TRUE(lists(ls("Acme Corp"), {"Engineering", "Marketing", "My Documents"})) << client.logTail();
    EXPECT_TRUE(lists(ls("Acme Corp/Engineering"), {"Photos 1", "Assets 2", "Budget customer 19.png.quorvia"}))
        << client.logTail();
    EXPECT_TRUE(lists(ls("Acme Corp/Engineering/Assets 2"), {"Contracts 1", "Analysis launch 77.txt.quorvia"}))
        << client.logTail();
    auto status = stat("Acme Corp/Marketing/Reports 1/Contract roadmap 17.html.quorvia");
    EXPECT_EQ(status.status, 0) << status.output << client.logTail();
    auto copied = cp("Acme Corp/My Documents/Ideas 1/copied.txt");
    EXPECT_EQ(copied.status, 0) << copied.output << client.logTail();
    EXPECT_TRUE(fs::exists(client.drive("Acme Corp/My Documents/Ideas 1/copied.txt")));

    // After a restart: a tenant and folders not listed before.
    ASSERT_TRUE(client.stop());
    ASSERT_NO_FATAL_FAILURE(launch(false));
    EXPECT_TRUE(lists(ls("Beta Studio"), {"Projects", "Shared with me"})) << client.logTail();
    EXPECT_TRUE(lists(ls("Acme Corp/Engineering/Photos 1"), {"Photos 1", "Budget launch 45.html.quorvia"}))
        << client.logTail();
    status = stat("Acme Corp/Engineering/Photos 1/Photos 1/Meetings 1");
    EXPECT_EQ(status.status, 0) << status.output << client.logTail();
    copied = cp("Beta Studio/Projects/Photos 1/copied.txt");
    EXPECT_EQ(copied.status, 0) << copied.output << client.logTail();

    // Without the service: what was never fetched fails with a reason, within the drive's bound.
    // (What is known still shows.)
    client.server().stop();
    int listed = 0;
    std::string printed;
    ls("Acme Corp/Engineering/Assets 2/Contracts 1", &listed, &printed);
    EXPECT_TRUE(failsWithAReason(listed, printed)) << client.logTail();
    status = stat("Acme Corp/Marketing/Drafts 2/Contract invoice 25.png.quorvia");
    EXPECT_TRUE(failsWithAReason(status.status, status.output)) << client.logTail();
    copied = cp("Acme Corp/Marketing/Drafts 2/offline.txt");
    EXPECT_TRUE(failsWithAReason(copied.status, copied.output)) << client.logTail();
    EXPECT_TRUE(lists(ls("Acme Corp/Engineering"), {"Photos 1", "Assets 2"}));
    EXPECT_NE(readTextFile(client.home().logsDirectory() / "quorvia.log").find("is not known yet and"), std::string::npos);
    client.server().resume();
}

}  // namespace
}  // namespace quorvia::test
