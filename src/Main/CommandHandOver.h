#pragma once

#include <string>
#include <vector>

namespace quorvia {

// `quorvia --command NAME ARGUMENTS...` hands its command to the running instance: the scripting
// commands as calls of its scripting object, the file-manager verbs (keep-offline, release,
// share-link, resolve-conflict) as the messages a file-manager extension sends. Paths arrive
// absolute (the command line made them so).
class CommandHandOver {
public:
    enum class Outcome { Delivered, NoInstance, UsageError };

    // `words` starts with the command's name.
    static Outcome deliver(const std::vector<std::string>& words);

    static std::string usage();
};

}  // namespace quorvia
