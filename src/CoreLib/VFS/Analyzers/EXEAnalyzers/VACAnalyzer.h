#pragma once

namespace quorvia {

class VFSCommandList;
class VFSCommandQueue;

// The base of the command analysers, which drop or merge what has become pointless in the
// execution list; each runs once per analysis and rewrites the list in place.
class VACAnalyzer {
public:
    virtual ~VACAnalyzer() = default;
    virtual void analyze(VFSCommandList& exeCommands, VFSCommandQueue& queue) = 0;
};

}  // namespace quorvia
