#pragma once

#include "CoreLib/VFS/Analyzers/EXEAnalyzers/VACAnalyzer.h"

namespace quorvia {

class VCFileDelete;
class VCFileUpload;

// A file deleted and a new one written at the same path afterwards: the new file takes the
// deleted document, so the server receives a new version instead of a delete and a new document.
class VAC_DeleteUploadSamePath : public VACAnalyzer {
public:
    void analyze(VFSCommandList& exeCommands, VFSCommandQueue& queue) override;
    void processPair(const std::shared_ptr<VCFileDelete>& remove, const std::shared_ptr<VCFileUpload>& upload,
                     VFSCommandQueue& queue);
};

}  // namespace quorvia
