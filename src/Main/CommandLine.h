#pragma once

#include <string>
#include <vector>

namespace quorvia {

// What `quorvia` was asked on its command line, read before anything starts (no display, no
// logs, no lock): help and version answer at once, a usage error ends the run with status 2.
class CommandLine {
public:
    enum class Action { Run, Help, Version, UsageError };

    static CommandLine parse(const std::vector<std::string>& arguments);

    Action action() const { return action_; }
    // The arguments to run with: the program first, files and "--open" paths made absolute,
    // the toolkit's own options left to the toolkit.
    const std::vector<std::string>& arguments() const { return arguments_; }
    // Why the command line was refused (for a usage error).
    const std::string& problem() const { return problem_; }

    static std::string usage();
    static std::string version();

    // Prints what help, version or a usage error ask for; returns the exit status of the run,
    // or -1 when the application is to start.
    int answer() const;

private:
    Action action_ = Action::Run;
    std::vector<std::string> arguments_;
    std::string problem_;
};

}  // namespace quorvia
