#pragma once

#include "CoreLib/VFS/Commands/VFSCommandList.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace quorvia {

class EncodedPlistDictionary;
class VFSCommandQueue;

// Keeps the commands analysed but not yet finished across a quit, in "exeCommands.plist" of
// the data directory: a binary property list whose root holds the ordered commands, each under
// its class name with its archive keys. At every start of the queue it puts them back in front
// of the execution list and sends again what the mirror holds as created on the drive but never
// sent, and documents saved on the drive whose bytes may not have been sent. Main thread.
//
// The file is written on a thread of its own ("VFS-Archive"), never on the main thread: each
// write holds the latest list asked for, so writes asked while one is under way go to the disk
// together in the next (group commit). Each command is encoded once and its bytes kept until it
// leaves the archive, so a write after a finished command does not encode the whole list again.
class VFSCommandStore {
public:
    explicit VFSCommandStore(VFSCommandQueue& queue);
    // Waits for the writes asked for.
    ~VFSCommandStore();
    VFSCommandStore(const VFSCommandStore&) = delete;
    VFSCommandStore& operator=(const VFSCommandStore&) = delete;

    // Seconds on the main queue's clock of the latest write or removal, counting one still under
    // way until it fails; none before the first.
    std::optional<double> lastSave() const;

    // Asks for the commands to be written, or for the archive to be removed when there is none.
    void persistExeCommands(const VFSCommandList& commands);
    // Blocks until every write and removal asked for is on the disk and taken note of.
    void waitForWrites();
    // The latest write or removal asked for is on the disk (after `waitForWrites`).
    bool latestWriteSucceeded() const { return latestSucceeded_; }
    // Nothing waits to be written and the archive is known to be absent.
    bool archiveGone() const { return archiveGone_ && pendingRequests_ == 0; }
    // The analysers may have changed commands in place: their kept bytes are stale.
    void forgetEncodings() { encodings_.clear(); }
    void resume(VFSCommandList& exeCommands);
    void resumePersistedCommands(VFSCommandList& exeCommands);
    // Deletes on the drive that a kill cut off before the archive held them: each file or folder
    // the journal names that no resumed command concerns is hidden again and deleted (erased).
    void resumeJournaledDeletes(VFSCommandList& exeCommands);
    // Queues an upload of each document whose content holds bytes that may never have reached
    // the service (`UnsentContentMark`) and that no archived upload sends; the upload asks the
    // service's version first, so bytes it holds already make no second version.
    void resendUnsentContent(VFSCommandList& exeCommands);
    void retryFailedUploadsNotAddedTo(const VFSCommandList& exeCommands);
    void retryFoldersUpload(const VFSCommandList& exeCommands);
    void retryFilesUpload(const VFSCommandList& exeCommands);

    // The archive's bytes for the commands, and the commands read back from them (a command of
    // an unknown class is skipped). Markers and release markers are never archived.
    static std::string encode(const VFSCommandList& commands);
    static VFSCommandList decode(const std::string& bytes);
    static VFSCommandPtr makeCommand(const std::string& className);

    // What the archive's thread is asked to do, and what came of it.
    struct Request;
    struct Outcome;
    struct Writer;

private:
    struct Encoding {
        VFSCommandPtr command;  // held, so that its address is not reused while it is a key
        std::shared_ptr<const EncodedPlistDictionary> bytes;  // none: only the general writer can encode it
    };

    std::optional<std::string> archivePath() const;
    void ask(Request request);
    // Takes note of the outcomes the writer reported.
    void noteOutcomes();

    VFSCommandQueue& queue_;
    std::shared_ptr<Writer> writer_;
    std::unordered_map<const VFSCommand*, Encoding> encodings_;
    std::optional<double> lastSave_;
    std::optional<double> lastAsked_;      // the latest write asked for, not yet taken note of
    std::uint64_t asked_ = 0;             // requests made
    std::uint64_t pendingRequests_ = 0;   // of those, not yet taken note of
    bool removalAsked_ = false;           // since the last write asked for
    bool archiveGone_ = false;            // removed or found absent since the last write
    bool latestSucceeded_ = false;        // the outcome of the latest request taken note of
};

}  // namespace quorvia
