/*
 * Gives each test a real mounted drive, plus helpers to await events, start other programs and
 * look up the mount table. Set-up makes a temporary folder, hands the in-memory delegate its main
 * queue and mounts, returning only once the mount handler has raised its counter. Tear-down goes
 * the other way: unmount, wait, drop the drive, and only then delete the folder.
 */
#pragma once

#include "MemoryDelegate.h"

#include "Platform/UserFileSystem.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace quorvia::test {

using namespace std::chrono_literals;

// Counts an event raised on another thread and lets the test wait for it with a deadline.
class EventCounter {
public:
    void raise()
    {
        {
            // Changing the count under the mutex keeps a waiter from testing the old value and
            // then sleeping through the wake-up.
            std::lock_guard lock(mutex_);
            ++count_;
        }
        condition_.notify_all();
    }
    // `count` is the total since construction, not a number of further events: a total already
    // reached returns true at once, and a missed deadline returns false.
    bool waitFor(int count, std::chrono::milliseconds timeout = 10s)
    {
        std::unique_lock lock(mutex_);
        return condition_.wait_for(lock, timeout, [&] { return count_ >= count; });
    }
    int count()
    {
        std::lock_guard lock(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable condition_;
    int count_ = 0;
};

// Runs a program by argv with an optional working folder, in a process group of its own so
// that `stopGroup` ends its children too; answers its pid.
inline pid_t spawnProgram(const std::vector<std::string>& arguments, const std::string& workingFolder = {},
                          const std::vector<std::string>& extraEnvironment = {})
{
    std::vector<char*> argv;
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // The strings are all in place before a pointer to any is taken, because a growing vector
    // moves its strings and would leave earlier pointers dangling.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry)
        environment.emplace_back(*entry);
    environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
    std::vector<char*> envp;
    for (auto& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!workingFolder.empty())
        posix_spawn_file_actions_addchdir_np(&actions, workingFolder.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group numbered by the child's own pid, which is what lets `stopGroup`
    // address it as `-child`.
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t child = 0;
    // The error comes back as the result, not through errno, and `child` counts only when that
    // result is 0.
    int result = posix_spawnp(&child, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return result == 0 ? child : -1;
}

// Reaps the child, so it works once per pid; a second call gives -1. Death by signal is told apart
// as 128 plus its number: SIGKILL, 9, gives 137.
inline int waitForExit(pid_t child)
{
    int status = 0;
    if (waitpid(child, &status, 0) < 0)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Needs the pid of a successful spawn, as the number is negated to name the group. Only the
// group's leader is reaped here.
inline void stopGroup(pid_t child)
{
    kill(-child, SIGKILL);
    waitForExit(child);
}

inline bool isMountPoint(const std::string& path)
{
    FILE* table = fopen("/proc/self/mountinfo", "r");
    if (!table)
        return false;
    char line[4096];
    bool found = false;
    while (fgets(line, sizeof line, table)) {
        // The spaces around the path make it match a whole field, so "/x/Drive" is not found in a
        // line for "/x/Drive2".
        if (std::string(line).find(" " + path + " ") != std::string::npos)
            found = true;
    }
    fclose(table);
    return found;
}

// A drive mounted in a fresh temporary folder and answered by a MemoryDelegate.
class DriveFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A writable array, since mkdtemp replaces the X's in place.
        char folderTemplate[] = "/tmp/quorvia-drive-XXXXXX";
        ASSERT_NE(mkdtemp(folderTemplate), nullptr);
        root = folderTemplate;
        mountPath = root + "/Drive";
        ASSERT_EQ(mkdir(mountPath.c_str(), 0700), 0);
        delegate = makeDelegate();
        delegate->mainQueue = &mainQueue;
        ASSERT_TRUE(mountDrive());
    }

    void TearDown() override
    {
        // Also runs after a failed set-up, when there may be no drive yet.
        if (drive && drive->mounted()) {
            UserFileSystem::forceUnmount(mountPath);
            EXPECT_TRUE(drive->waitUntilUnmounted(10s));
        }
        drive.reset();
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    // The tree behind the drive; a fixture whose calls behave otherwise hands its own.
    virtual std::shared_ptr<MemoryDelegate> makeDelegate() { return std::make_shared<MemoryDelegate>(); }

    bool mountDrive()
    {
        UserFileSystem::Options options;
        options.userNamespaceAliases = {"documentID", "previewPath", "previewData"};
        drive = std::make_unique<UserFileSystem>(delegate, options);
        // Taken before mounting, so a repeated mount waits for its own event: after one earlier
        // mount it waits for a total of 2.
        didMountBefore = didMount.count();
        drive->setDidMountHandler([this](const std::string& path) {
            // Written before the raise, whose mutex makes the path visible to the test once
            // `waitFor` returns.
            reportedMountPath = path;
            didMount.raise();
        });
        drive->setDidUnmountHandler([this] { didUnmount.raise(); });
        if (!drive->mount(mountPath))
            return false;
        return didMount.waitFor(didMountBefore + 1);
    }

    std::string at(const std::string& drivePath) const { return mountPath + drivePath; }

    std::string root;
    std::string mountPath;
    std::string reportedMountPath;
    std::shared_ptr<MemoryDelegate> delegate;
    // Its handlers use the counters below, which are destroyed before it; tear-down therefore
    // resets it while they still exist.
    std::unique_ptr<UserFileSystem> drive;
    MainQueueStandIn mainQueue;
    EventCounter didMount;
    EventCounter didUnmount;
    int didMountBefore = 0;
};

}  // namespace quorvia::test
