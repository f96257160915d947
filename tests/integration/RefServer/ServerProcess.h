/*
 * Runs the service binary as a child process whose standard output is a pipe, from which the
 * parent reads the port. stop() ends and reaps the child, and the destructor calls it as well, so
 * a test that returns early leaves no process behind.
 */
#pragma once

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace quorvia::test {

// quorvia-refserver as a process of its own; start() returns the port it printed.
class ServerProcess {
public:
    ~ServerProcess() { stop(); }

    int start(const std::vector<std::string>& arguments) {
        int output[2];
        if (pipe(output) != 0) return -1;
        child_ = fork();
        if (child_ == 0) {
            dup2(output[1], STDOUT_FILENO);
            close(output[0]);
            std::string binary = std::string(QUORVIA_BINARY_DIR) + "/tools/refserver/quorvia-refserver";
            std::vector<char*> argv = {binary.data()};
            for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
            argv.push_back(nullptr);
            execv(binary.c_str(), argv.data());
            // Reached only if execv fails. The pipe then closes without a line, and start()
            // returns -1 in the parent.
            _exit(127);
        }
        // Without this the parent would hold the write end itself, and fgets would never see the
        // end of output from a child that died.
        close(output[1]);
        stream_ = fdopen(output[0], "r");
        char line[32] = {};
        if (child_ < 0 || fgets(line, sizeof line, stream_) == nullptr) return -1;
        return std::atoi(line);
    }

    // The exit status after SIGTERM, or -1.
    int stop() {
        // Also protects the kill below, since a pid of 0 or -1 would signal a whole group of
        // processes.
        if (child_ <= 0) return -1;
        kill(child_, SIGTERM);
        int status = 0;
        waitpid(child_, &status, 0);
        child_ = -1;
        if (stream_) fclose(stream_);
        stream_ = nullptr;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    pid_t pid() const { return child_; }

private:
    pid_t child_ = -1;
    FILE* stream_ = nullptr;
};

}  // namespace quorvia::test
