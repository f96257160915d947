/*
 * Runs the quorvia-sign-in program as a separate process against a local service and judges it by
 * exit status, output and error text. One service, started for the whole suite, holds a plain
 * account and one with a second factor. The table test feeds the password, and the code where
 * there is one, through standard input. The terminal test gives the program a pseudo-terminal
 * instead, types the password after the prompt and searches all that came back for it.
 */
#include "support/ChildProcess.h"
#include "support/SignedInClient.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorvia::test {
namespace {

namespace fs = std::filesystem;

// `quorvia-sign-in` as a terminal user meets it: each failure names the step that failed.
class SignInToolTest : public ::testing::Test {
protected:
    // Runs once for all tests of the class, so they share the service and its accounts; a test
    // that changed either would affect the others.
    static void SetUpTestSuite()
    {
        client = new SignedInClient();
        auto seed = SignedInClient::demoSeed("unused");
        // A copy of the first account with its own email, password and second factor; other fields
        // stay as they were.
        nlohmann::json second = seed["accounts"][0];
        second["email"] = "second@example.com";
        // Both accounts take the client's password, so the cases can use one value and differ in
        // the email and the code.
        second["password"] = client->password();
        second["second-factor"] = "424242";
        seed["accounts"].push_back(second);
        // The new account also has to belong to a tenant; it joins the first one under a user id
        // of its own.
        seed["tenants"][0]["users"].push_back({{"id", "u-acme-second"}, {"account", "second@example.com"}, {"role", "member"}});
        client->startService(seed);
    }
    static void TearDownTestSuite()
    {
        delete client;
        client = nullptr;
    }

    ChildProcess::Result run(const std::string& email, const std::string& input, const fs::path& resources,
                             std::string* errors)
    {
        // Static, so the number goes on across calls and each run writes its errors to a new file:
        // errors-1.txt, errors-2.txt and so on.
        static int count = 0;
        ChildProcess::Options options;
        options.arguments = {SignedInClient::binary("tools/signin/quorvia-sign-in").string(), email};
        options.environment = client->home().environment();
        // The resources directory decides which service the program talks to, which lets a case
        // point it at an address where none answers.
        options.environment["QUORVIA_RESOURCES_DIR"] = resources.string();
        options.input = input;
        options.errors = client->home().root() / ("errors-" + std::to_string(++count) + ".txt");
        auto result = ChildProcess::run(options, 60);
        *errors = readTextFile(options.errors);
        return result;
    }

    // Set before the first test and deleted after the last, so it can be used inside the tests but
    // not while static objects are being set up.
    static SignedInClient* client;
};

SignedInClient* SignInToolTest::client = nullptr;

TEST_F(SignInToolTest, EachFailureNamesItsStep)
{
    // Resources whose service listens nowhere: a port that was free a moment ago.
    const fs::path nowhere = client->home().root() / "nowhere";
    // The port written here is 1, and the last case expects that number in the address of its
    // message.
    writeServiceResources(nowhere, 1);
    const std::string password = client->password();
    struct Case {
        const char* name;
        std::string email;
        // What the program reads from standard input: the password on the first line and the
        // second-factor code on the next. An empty string means that the input ends at once.
        std::string input;
        fs::path resources;
        int status;
        std::string errors;  // expected in standard error; empty: nothing there
    };
    const std::vector<Case> cases = {
        {"signed in", SignedInClient::kEmail, password + "\n", client->resourcesDirectory(), 0, ""},
        {"wrong password", SignedInClient::kEmail, "not-the-password\n", client->resourcesDirectory(), 1,
         "quorvia-sign-in: the service refused the sign-in of demo@example.com: unknown account or wrong password\n"},
        {"unknown account", "nobody@example.com", password + "\n", client->resourcesDirectory(), 1,
         "quorvia-sign-in: the service refused the sign-in of nobody@example.com: unknown account or wrong password\n"},
        {"second factor needed", "second@example.com", password + "\n", client->resourcesDirectory(), 1,
         "quorvia-sign-in: the account second@example.com needs a second-factor code: give it on the line after the "
         "password\n"},
        {"second factor wrong", "second@example.com", password + "\n111111\n", client->resourcesDirectory(), 1,
         "quorvia-sign-in: the service refused the second-factor code for second@example.com\n"},
        {"second factor right", "second@example.com", password + "\n424242\n", client->resourcesDirectory(), 0, ""},
        {"no password", SignedInClient::kEmail, "", client->resourcesDirectory(), 1,
         "quorvia-sign-in: no password on standard input\n"},
        {"service unreachable", SignedInClient::kEmail, password + "\n", nowhere, 1,
         "quorvia-sign-in: the service is unreachable: the sign-in page at http://127.0.0.1:1/"},
    };
    for (const auto& c : cases) {
        std::string errors;
        auto result = run(c.email, c.input, c.resources, &errors);
        EXPECT_EQ(result.status, c.status) << c.name << ": " << errors;
        if (c.errors.empty()) {
            EXPECT_EQ(errors, "") << c.name;
        } else {
            // Compared as a beginning, because the unreachable case gives its message just up to
            // the address; the text after it is left open.
            EXPECT_TRUE(errors.starts_with(c.errors)) << c.name << ": " << errors;
        }
        // Both sides have to agree: with status 0 the output must not be empty, and with status 1
        // it must be.
        EXPECT_EQ(result.output.empty(), c.status != 0) << c.name << ": a code only on success";
    }
}

// On a terminal the password is asked for and never echoed.
TEST_F(SignInToolTest, OnATerminalThePasswordIsNotEchoed)
{
    const std::string program = SignedInClient::binary("tools/signin/quorvia-sign-in").string();
    // Made before the fork, so the child has little to do before it starts the program. putenv
    // keeps the pointer it is given, so the string has to stay alive until then.
    const std::string resources = "QUORVIA_RESOURCES_DIR=" + client->resourcesDirectory().string();
    const std::string password = client->password();
    int terminal = -1;
    // The child gets the new terminal as standard input, output and error, and this process holds
    // the other end. A terminal echoes typed text by default, so a program that did not turn that
    // off would send the password back here.
    pid_t child = ::forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(child, 0) << std::strerror(errno);
    // The child either becomes the program or leaves through _exit, which skips the exit handlers
    // of the test process it was copied from.
    if (child == 0) {
        ::putenv(const_cast<char*>(resources.c_str()));
        ::execl(program.c_str(), program.c_str(), SignedInClient::kEmail, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::string seen;
    // Adds what the terminal has to seen and looks for the text in everything read so far, not
    // just in the newest part. The poll does not block, so the time limit is kept by waitUntil,
    // which asks again every 0.01 seconds.
    auto readFor = [&](double seconds, const std::string& until) {
        return waitUntil(
            [&] {
                pollfd ready{terminal, POLLIN, 0};
                while (::poll(&ready, 1, 0) > 0 && (ready.revents & POLLIN)) {
                    char buffer[512];
                    auto count = ::read(terminal, buffer, sizeof buffer);
                    // Reading the terminal can fail once the child has closed its end; the inner
                    // loop then stops and the text gathered so far is still searched.
                    if (count <= 0)
                        break;
                    seen.append(buffer, static_cast<std::size_t>(count));
                }
                return seen.find(until) != std::string::npos;
            },
            seconds, 0.01);
    };
    // Typing before the prompt could have the terminal echo the password before the program is
    // ready to read it.
    ASSERT_TRUE(readFor(30, "Password: ")) << seen;
    const std::string line = password + "\n";
    ASSERT_EQ(::write(terminal, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    int status = 0;
    ASSERT_TRUE(waitUntil(
        [&] {
            // The result is ignored: the call is there to keep reading, so that the child cannot
            // get stuck on a full terminal while its end is awaited.
            readFor(0.05, "\n\n");
            // Gives 0 while the child runs and its id once it has ended, which also fills status.
            // The child can be collected one time only, and waitUntil stops at that first success.
            return ::waitpid(child, &status, WNOHANG) == child;
        },
        60, 0.01))
        << seen;
    // Picks up what the program wrote between the last read and its end.
    readFor(0.2, "\n\n");
    ::close(terminal);
    // An exit with 0 shows that the password arrived and was accepted, so its absence from the
    // text below is not due to input that never got there.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
    EXPECT_EQ(seen.find(password), std::string::npos) << "the password was echoed";
}

}  // namespace
}  // namespace quorvia::test
