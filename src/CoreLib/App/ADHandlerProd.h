#pragma once

#include "CoreLib/App/SingleInstanceVerifier.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvia {

class ServiceRegistry;

enum class TerminateReply { Now, Later };

// The application's life cycle in order: the launch steps before and after launching has
// finished, and the quit steps. Runs on the main thread.
class ADHandlerProd {
public:
    struct Hooks {
        std::vector<std::string> arguments;
        // Ends the event loop with a status.
        std::function<void(int status)> exit;
        // Confirms a deferred termination.
        std::function<void()> replyToApplicationShouldTerminate;
        // Asks the instance holding the single-instance lock (the path) to show its window; true
        // when it did (it has no tray item).
        std::function<bool(const std::string& lockPath)> showRunningInstance{};
        // False when no display shows alerts (the offscreen platform); unset counts as one.
        std::function<bool()> hasDisplay{};
        // Signs in again with an authorization code while signed in (renewing lost sign-ins).
        std::function<void(const std::string& code)> signInAgain{};
    };

    ADHandlerProd(ServiceRegistry& registry, Hooks hooks);

    // False when another instance runs: that instance showed its window, or the alert is up (the
    // process exits with 0), or without a display the refusal went to standard error (status 1).
    bool applicationWillFinishLaunching();
    void applicationDidFinishLaunching();
    TerminateReply applicationShouldTerminate();
    // Ends the sign-in's work and waits (at most kDriveStopBound seconds) for the drive's stop.
    void applicationWillTerminate();
    static constexpr double kDriveStopBound = 10.0;
    bool openFile(const std::string& path);

    // The authorization code following "-code", when there is a non-empty one.
    static std::optional<std::string> codeArgument(const std::vector<std::string>& arguments);
    // The absolute paths among the arguments (the program name and "-code" with its value aside).
    static std::vector<std::string> fileArguments(const std::vector<std::string>& arguments);
    static bool hasArgument(const std::vector<std::string>& arguments, const std::string& argument);

private:
    void setupLogging();
    void setupCrashReporting();
    void applyTestConfigurationIfNeeded();
    void scheduleUpdateCheck();
    void checkInputParamsForTests();

    ServiceRegistry& registry_;
    Hooks hooks_;
    std::unique_ptr<SingleInstanceVerifier> instanceLock_;
};

}  // namespace quorvia
