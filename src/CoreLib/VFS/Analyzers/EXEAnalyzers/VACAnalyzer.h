#pragma once

#include "CoreLib/VFS/Commands/VFSCommand.h"

#include <memory>
#include <vector>

namespace quorvia {

class DAOTenant;
class VFSCommandList;
class VFSCommandQueue;

// The base of the command analysers, which drop or merge what has become pointless in the
// execution list; each runs once per analysis and rewrites the list in place. Main thread.
class VACAnalyzer {
public:
    virtual ~VACAnalyzer() = default;
    // The base is abstract.
    virtual void analyze(VFSCommandList& exeCommands, VFSCommandQueue& queue);

    static void push(const VFSCommand& command);
    static void pop(const VFSCommand& command);
    // Pops each command once and takes it out of the list.
    static void popAndRemove(VFSCommandList& exeCommands, const std::vector<VFSCommandPtr>& commands);
    // The tenant's data-access objects; none for an unknown tenant.
    static std::shared_ptr<DAOTenant> daoFor(const std::string& tenantID);
    // Whether the command's record lies in the subtree of the container (the container itself
    // included).
    static bool isBelow(const VFSCommand& command, const ObjectID& container);
};

}  // namespace quorvia
