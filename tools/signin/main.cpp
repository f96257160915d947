// quorvia-sign-in EMAIL
//
// Runs the client's sign-in form steps against the service named by the test configuration
// among the resources and prints the authorization code on standard output. The password, and
// the second-factor code when the form asks for one, are read from standard input one per line,
// so that they never show in the process list; on a terminal they are asked for, the password
// without echo. A failure names the step that failed. Exit status 1: the service refused or did
// not answer; 2: usage.
#include "CoreLib/Base/Configuration.h"
#include "CoreLib/DataProvider/AuthManager/AuthClient.h"
#include "CoreLib/DataProvider/Root/QVHTTPSessionManager.h"
#include "CoreLib/Login/LoginController.h"
#include "Platform/MainQueue.h"
#include "Platform/RunLoopMainQueue.h"

#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include <termios.h>
#include <unistd.h>

using namespace quorvia;

namespace {

enum class Echo { On, Off };

// One line of standard input; on a terminal after a prompt on standard error, and without
// echo when asked.
std::optional<std::string> readLine(const char* prompt, Echo echo)
{
    const bool terminal = ::isatty(STDIN_FILENO) == 1;
    termios saved {};
    bool silenced = false;
    if (terminal) {
        std::cerr << prompt << std::flush;
        if (echo == Echo::Off && ::tcgetattr(STDIN_FILENO, &saved) == 0) {
            termios quiet = saved;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            quiet.c_lflag |= ECHONL;
            silenced = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
        }
    }
    std::string line;
    const bool read = static_cast<bool>(std::getline(std::cin, line));
    if (silenced)
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    if (!read)
        return std::nullopt;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

int failed(const std::string& step)
{
    std::cerr << "quorvia-sign-in: " << step << "\n";
    return 1;
}

// The form steps block: they run off the main thread, as the sign-in view runs them.
template <class Step>
LoginResponse offMain(Step step)
{
    return std::async(std::launch::async, step).get();
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2 || std::string(argv[1]).empty()) {
        std::cerr << "usage: quorvia-sign-in EMAIL  (password, then a second-factor code if asked, on stdin)\n";
        return 2;
    }
    const std::string email = argv[1];
    const auto password = readLine("Password: ", Echo::Off);
    if (!password)
        return failed("no password on standard input");

    Configuration configuration;
    configuration.setConfigValues(
        Configuration::readPropertyList(configuration.resourcesDirectory() / kWebServiceConfigMantest));
    if (!configuration.configValues()) {
        std::cerr << "quorvia-sign-in: no test configuration in " << configuration.resourcesDirectory() << "\n";
        return 1;
    }
    const auto endpoints = LoginEndpoints::fromConfiguration(configuration);

    auto loop = std::make_shared<RunLoopMainQueue>();
    mainQueue().setBackend(loop);
    auto authClient = makeAuthClient(configuration);
    std::optional<std::string> cookie;
    bool answered = false;
    LoginController::performSSLPinningAndGetCookie(authClient, endpoints, [&](std::optional<std::string> value) {
        cookie = std::move(value);
        answered = true;
        loop->stop();
    });
    loop->run();
    mainQueue().setBackend(nullptr);
    if (!answered || !cookie)
        return failed("the service is unreachable: the sign-in page at " + endpoints.loginURL + " did not answer");

    LoginResponse response = offMain([&] {
        return LoginController::loginWith(endpoints, LoginController::formEncoded(email),
                                          LoginController::formEncoded(*password), *cookie);
    });
    if (response.wantsTwoFactorAuth) {
        const auto code = readLine("Second-factor code: ", Echo::On);
        if (!code || code->empty())
            return failed("the account " + email + " needs a second-factor code: give it on the line after the password");
        response = offMain([&] { return LoginController::loginWithTwoFactorCode(endpoints, *code, *cookie); });
        if (response.authCode.empty())
            return failed("the service refused the second-factor code for " + email);
    }
    // The service answers an unknown account and a wrong password alike, so that nobody can
    // find out which accounts exist.
    if (response.authCode.empty())
        return failed("the service refused the sign-in of " + email + ": unknown account or wrong password");
    std::cout << response.authCode << std::endl;
    return 0;
}
