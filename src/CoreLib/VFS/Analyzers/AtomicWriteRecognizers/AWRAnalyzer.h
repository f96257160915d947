#pragma once

#include "CoreLib/Base/ArrayUtil.h"
#include "CoreLib/VFS/Commands/VFSCommand.h"

#include <typeindex>
#include <vector>

namespace quorvia {

class VFSCommandList;

// The base of the atomic-write recognisers. Each recognises one kind of save in the raw list
// and rewrites it in place into what the user did; the queue calls a recogniser again while it
// answers that it changed the list, so each call handles one occurrence (the default recogniser
// takes all of its markers in one call). Main thread.
class AWRAnalyzer {
public:
    virtual ~AWRAnalyzer() = default;
    // Whether the list changed. The base is abstract.
    virtual bool analyze(VFSCommandList& vfsCommands);

    // Replaces a run of commands by at most one, popping the status of each removed command and
    // pushing that of the replacement when it really enters the list.
    static void removeCommands(VFSCommandList& vfsCommands, Range range, const VFSCommandPtr& replacement);
    // The same for a caller that knows whether a member equal to the replacement stays in the
    // list once the run is gone, so that the list is not looked through for one.
    static void removeCommands(VFSCommandList& vfsCommands, Range range, const VFSCommandPtr& replacement, bool equalStays);

    // The first run of exactly these classes in the list; length 0 when there is none.
    static Range rangeOfClasses(const VFSCommandList& vfsCommands, const std::vector<std::type_index>& classes);
    static void push(const VFSCommand& command);
    static void pop(const VFSCommand& command);
};

}  // namespace quorvia
