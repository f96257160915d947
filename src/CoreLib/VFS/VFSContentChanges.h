#pragma once

#include "CoreLib/VFS/Commands/VFSCommandList.h"

#include "Platform/ObjectID.h"

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvia {

class DBFile;

// The files whose content changed on the drive and has not reached the service: a release or an
// upload the queue has not analysed yet, or an upload in its execution stage or running. The
// queue keeps it to its lists on the main thread, as they change; the content keeper asks it
// from any thread, by file record or by the content folder's name (a document's, or a file's
// without one). Any thread.
class VFSContentChanges {
public:
    // The file record a command names, asked on the main thread as a command is noted; by
    // default the command's own look-up.
    using FileLookup = std::function<std::shared_ptr<DBFile>(const VFSCommand&)>;
    void setFileLookup(FileLookup lookup);

    // The raw list and the execution stages, as they are now (main thread).
    void replace(std::initializer_list<const VFSCommandList*> raw, std::initializer_list<const VFSCommandList*> executing);
    // A command added to the raw list, or gone from any list (main thread).
    void addRaw(const VFSCommandPtr& command);
    void remove(const VFSCommand& command);

    bool waits(const std::string& tenantID, const std::optional<ObjectID>& file, const std::string& fileEntityID);
    bool waitsIn(const std::string& contentName);

private:
    struct Entry {
        std::string tenantID;
        std::optional<ObjectID> file;
        std::string fileEntityID;
        std::vector<std::string> contentNames;
    };
    std::optional<Entry> entryOf(const VFSCommand& command, bool raw) const;
    void count(const Entry& entry, int by);

    FileLookup lookup_;  // main thread
    std::mutex mutex_;
    std::map<const VFSCommand*, Entry> entries_;                      // guarded by mutex_
    std::map<std::pair<std::string, ObjectID>, int> byFile_;          // guarded by mutex_
    std::map<std::pair<std::string, std::string>, int> byEntityID_;   // guarded by mutex_: without record identifier
    std::map<std::string, int> byContent_;                            // guarded by mutex_
};

}  // namespace quorvia
