#pragma once

#include <functional>
#include <string>
#include <vector>

namespace quorvia {

// What `quorvia --command NAME ARGUMENTS...` asks of the running instance, answered so that the
// command line can tell a script whether anything happened. The scripting commands and the file
// manager's messages answer as they always did; this front checks what they take for granted
// (the path is on the drive, the item exists, the file has a conflict, the container is known
// or can be fetched) and then hands the command to them.
class CommandLineVerbs {
public:
    // Empty when the command was done or queued, else one line saying why nothing was done.
    using Answer = std::function<void(const std::string& refusal)>;

    // `words` starts with the command's name; paths arrive absolute. Main thread. `answer` is
    // called exactly once on the main thread: at once, or when the fetch of an unknown container
    // ends, or after `waitSeconds` of a fetch still running (which counts as queued).
    static void run(const std::vector<std::string>& words, Answer answer, double waitSeconds = 8);
};

}  // namespace quorvia
