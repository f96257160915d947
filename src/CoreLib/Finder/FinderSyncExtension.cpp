/*
 * Kills the extension's processes, as listed by the caller, and can then run the user's command
 * that restarts the file manager. Restarting returns at once and leaves the command to a delayed
 * main queue task; terminating stops after the kill. Both go through one kill routine that filters
 * the list by owner.
 */
#include "CoreLib/Finder/FinderSyncExtension.h"

#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/UserDefaults.h"

#include <fmt/format.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace quorvia {

namespace {

// Another user's process is never signalled, whoever owns the name.
bool ownedByThisUser(pid_t pid)
{
    // The owner of the /proc entry tells whose process it is; one that has already gone fails the
    // stat and is skipped. Zero and negative ids are refused because kill() would take them as
    // process groups.
    struct stat status {};
    return pid > 0 && ::stat(fmt::format("/proc/{}", pid).c_str(), &status) == 0 && status.st_uid == ::getuid();
}

void killExtension(const FinderSyncExtension::ProcessLister& processes, bool logEach)
{
    if (!processes)
        return;
    for (pid_t pid : processes()) {
        // The application skips itself, or it would end with the extension if its own id were
        // listed.
        if (pid == ::getpid() || !ownedByThisUser(pid)) {
            QV_LOG_WARN(kLogContextFinder, "Not ending process {}: it is not the extension of this user.", pid);
            continue;
        }
        if (logEach)
            QV_LOG_INFO(kLogContextFinder, "Executing FSE-kill command: {}", fmt::format("kill -s 9 {}", pid));
        if (::kill(pid, SIGKILL) != 0)
            QV_LOG_WARN(kLogContextFinder, "Could not end process {}: {}", pid, std::strerror(errno));
    }
}

}  // namespace

std::vector<std::string> FinderSyncExtension::restartCommand()
{
    std::vector<std::string> command;
    if (auto defaults = ServiceRegistry::shared().userDefaults())
        if (auto configured = defaults->arrayForKey(kSettingsFileManagerRestartCommand))
            for (const auto& item : *configured)
                if (const auto* argument = std::get_if<std::string>(&item))
                    command.push_back(*argument);
    return command;
}

void FinderSyncExtension::restartIfNeeded(const ProcessLister& processes)
{
    auto defaults = ServiceRegistry::shared().userDefaults();
    if (defaults && defaults->boolForKey(kSettingsRelaunchFinderOnLaunch))
        restart(processes);
}

void FinderSyncExtension::restart(const ProcessLister& processes)
{
    QV_LOG_INFO(kLogContextFinder, "Restarting FSE.");
    killExtension(processes, false);
    // The command is read when the task runs, so a setting changed within the half second still
    // counts.
    mainQueue().after(0.5, [] {
        QV_LOG_INFO(kLogContextFinder, "Relaunching Finder.");
        auto command = restartCommand();
        if (command.empty()) {
            QV_LOG_INFO(kLogContextFinder, "No file-manager restart command is configured.");
            return;
        }
        // By argv, never through a shell.
        std::vector<char*> argv;
        // These pointers lead into the strings of `command`, which must stay unchanged until the
        // spawn returns.
        for (auto& argument : command)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        pid_t child = 0;
        // The error comes back as the return value, not in errno.
        if (int error = ::posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ); error != 0) {
            QV_LOG_WARN(kLogContextFinder, "Could not run the file-manager restart command: {}", std::strerror(error));
            return;
        }
        // Someone must wait for the child or it stays a zombie; a thread of its own does so
        // without blocking the main queue.
        std::thread([child] { ::waitpid(child, nullptr, 0); }).detach();
    });
}

void FinderSyncExtension::terminate(const ProcessLister& processes)
{
    QV_LOG_INFO(kLogContextFinder, "Attempting to terminate FSE.");
    killExtension(processes, true);
}

}  // namespace quorvia
