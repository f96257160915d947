#pragma once

#include <string>
#include <vector>

namespace quorvia {

// `quorvia --command NAME ARGUMENTS...` hands its command to the running instance, which answers
// whether it did (or queued) what was asked. Paths arrive absolute (the command line made them
// so).
class CommandHandOver {
public:
    enum class Outcome { Delivered, Refused, NoInstance, UsageError };
    struct Result {
        Outcome outcome = Outcome::UsageError;
        // Why the running instance did nothing (Refused), or what is wrong with the words (UsageError).
        std::string reason;
    };

    // `words` starts with the command's name.
    static Result deliver(const std::vector<std::string>& words);

    static std::string usage();
};

}  // namespace quorvia
