/*
 * Starts a program with posix_spawnp, feeds its input through a pipe, sends its output to files
 * and collects its exit status. The constructor does all the starting; a pid of -1 afterwards
 * means that nothing runs. Each later question about the process goes through reap, which stores
 * the status once, and that stored status then stops further waits and signals.
 */
#include "support/ChildProcess.h"

#include "support/Wait.h"

#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorvia::test {

ChildProcess::ChildProcess(Options options) : options_(std::move(options))
{
    if (options_.arguments.empty())
        return;
    // Close-on-exec keeps the pipe's own descriptors out of the child, which gets only the
    // duplicate on standard input. If it inherited the write end, it would never see the end of
    // its input.
    int input[2] = {-1, -1};
    if (::pipe2(input, O_CLOEXEC) != 0)
        return;
    const std::string output = options_.output.empty() ? "/dev/null" : options_.output.string();
    const std::string errors = options_.errors.empty() ? output : options_.errors.string();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (options_.newProcessGroup) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
    }

    std::vector<char*> argv;
    for (auto& argument : options_.arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    // In a sanitizer build the test's options reach every program it starts, given an
    // environment of its own or not: a report stops that program as it stops the test, and the
    // libraries built without the sanitizer are left out there as well.
    auto environment = options_.environment;
    for (const char* name : {"TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS"})
        if (const char* value = std::getenv(name); value && !environment.count(name))
            environment[name] = value;
    std::vector<std::string> entries;
    for (const auto& [key, value] : environment)
        entries.push_back(key + "=" + value);
    std::vector<char*> envp;
    // These pointers lead into the strings of entries, so the list is filled completely first:
    // growing it could move the strings.
    for (auto& entry : entries)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    // The program is looked up on this process's PATH, even when the child's environment carries
    // another.
    if (::posix_spawnp(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0)
        pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(input[0]);
    // A child that does not read its input must not block the test: a pipe holds far more than
    // the few lines given here.
    if (pid_ > 0 && !options_.input.empty()) {
        [[maybe_unused]] auto written = ::write(input[1], options_.input.data(), options_.input.size());
    }
    ::close(input[1]);
}

ChildProcess::~ChildProcess()
{
    if (pid_ > 0 && !status_) {
        signal(SIGKILL);
        reap(true);
    }
}

bool ChildProcess::reap(bool block)
{
    if (status_)
        return true;
    int status = 0;
    pid_t result;
    do {
        result = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (result < 0 && errno == EINTR);
    // Without blocking, waitpid gives 0 while the child still runs; an error gives -1. Neither
    // sets a status.
    if (result != pid_)
        return false;
    // A child ended by SIGKILL (9) is stored as 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

bool ChildProcess::running() { return pid_ > 0 && !reap(false); }

void ChildProcess::signal(int number)
{
    // Once the child is reaped, the system may give its pid to another process, which must not
    // receive the signal.
    if (pid_ <= 0 || status_)
        return;
    ::kill(options_.newProcessGroup ? -pid_ : pid_, number);
}

std::optional<int> ChildProcess::waitForExit(double seconds)
{
    if (pid_ <= 0)
        return std::nullopt;
    waitUntil([&] { return reap(false); }, seconds);
    return status_;
}

ChildProcess::Result ChildProcess::run(Options options, double seconds)
{
    char pattern[] = "/tmp/quorvia-output-XXXXXX";
    int descriptor = ::mkstemp(pattern);
    if (descriptor < 0)
        return {};
    ::close(descriptor);
    options.output = pattern;
    Result result;
    {
        // The inner scope destroys the child before the file is read, so a program still running
        // at the deadline is killed first and its status stays -1.
        ChildProcess child(std::move(options));
        result.status = child.waitForExit(seconds).value_or(-1);
    }
    result.output = readTextFile(pattern);
    std::filesystem::remove(pattern);
    return result;
}

std::string readTextFile(const std::filesystem::path& file)
{
    std::ifstream stream(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

}  // namespace quorvia::test
