#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace quorvia::test {

// A program the test runs as a process of its own: given arguments and environment, optional
// text on standard input, standard output and error into files. Killed (SIGKILL) and reaped when
// still running at destruction.
class ChildProcess {
public:
    struct Options {
        std::vector<std::string> arguments;  // the program first
        std::map<std::string, std::string> environment;
        std::string input;                   // written to standard input, which is then closed
        std::filesystem::path output;        // standard output (appended); /dev/null when empty
        std::filesystem::path errors;        // standard error (appended); the output file when empty
        bool newProcessGroup = false;        // signals then reach the whole group
    };

    explicit ChildProcess(Options options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    bool running();
    void signal(int number);
    // The exit status (128 + signal for a signalled end) once ended within the deadline.
    std::optional<int> waitForExit(double seconds);

    // Runs to its end and gives its exit status and standard output.
    struct Result {
        int status = -1;
        std::string output;
    };
    static Result run(Options options, double seconds);

private:
    bool reap(bool block);

    Options options_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

std::string readTextFile(const std::filesystem::path& file);

}  // namespace quorvia::test
