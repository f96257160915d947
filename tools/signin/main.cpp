// quorvia-sign-in EMAIL
//
// Runs the client's sign-in form steps against the service named by the test configuration
// among the resources and prints the authorization code on standard output. The password, and
// the second-factor code when the form asks for one, are read from standard input one per line,
// so that they never show in the process list. Exit status 1: the service refused or did not
// answer; 2: usage.
#include "CoreLib/DataProvider/AuthManager/AuthClient.h"
#include "CoreLib/DataProvider/Root/QVHTTPSessionManager.h"
#include "CoreLib/Login/LoginController.h"
#include "CoreLib/Main/Configuration.h"
#include "Platform/MainQueue.h"
#include "Platform/RunLoopMainQueue.h"

#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

using namespace quorvia;

namespace {

std::string readLine()
{
    std::string line;
    std::getline(std::cin, line);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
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
    const std::string password = readLine();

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
    if (!answered || !cookie) {
        std::cerr << "quorvia-sign-in: the sign-in page at " << endpoints.loginURL << " did not answer\n";
        return 1;
    }

    LoginResponse response = offMain([&] {
        return LoginController::loginWith(endpoints, LoginController::formEncoded(email),
                                          LoginController::formEncoded(password), *cookie);
    });
    if (response.wantsTwoFactorAuth) {
        const std::string code = readLine();
        response = offMain([&] { return LoginController::loginWithTwoFactorCode(endpoints, code, *cookie); });
    }
    if (response.authCode.empty()) {
        std::cerr << "quorvia-sign-in: the service refused the sign-in of " << email << "\n";
        return 1;
    }
    std::cout << response.authCode << std::endl;
    return 0;
}
