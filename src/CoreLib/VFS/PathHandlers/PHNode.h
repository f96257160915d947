#pragma once

#include "CoreLib/VFS/PathHandlers/PathHandler.h"

#include <memory>

namespace quorvia {

class DBDocument;
class DBFile;
class DBFolder;
class DBIFolder;

// Moves of items to another parent: files and folders within their tenant, a document to
// another tenant, a file over an existing file, and the last step of another application's
// safe-save. The mirror takes its final shape at once; queued commands carry the change to
// the server. The steps after the entry run on the main thread.
class PHNode : public PathHandler {
public:
    using PathHandler::PathHandler;
    bool moveItemAtPath(const UserFileSystemCall& call, const std::string& source, const std::string& destination,
                        Error* error) override;

    // Whether the mirror holds an item at the path, also one that the drive hides (a removal
    // waiting to be dispatched or queued for the server, a creation the timeline has not repeated yet).
    // Removals count only for the client's own calls (the drive's echoes of server changes keep
    // off a name a person removed; the person's own programs may take it at once).
    bool mirrorHasItemAtPath(const UserFileSystemCall& call, const std::string& path, Error* error);

protected:
    // A file moved or renamed over an existing one: its bytes become the existing file's content,
    // or nothing changes. Decided before anything is removed: false (logged) when the moved
    // bytes are not here or cannot take the place, the existing content untouched. A version
    // recorded without its bytes gets its folder, so the saved bytes become that version.
    bool replaceContent(const DBFile& file, const DBFile& existing, const std::string& destination);

private:
    bool moveFile(const std::shared_ptr<DBFile>& file, const std::shared_ptr<DBIFolder>& folder,
                  const std::string& tenantID, const std::string& source, const std::string& destination, Change change);
    bool moveOverExistingFile(const std::shared_ptr<DBFile>& file, const std::shared_ptr<DBFile>& existing,
                              bool pendingRemoval, const std::shared_ptr<DBIFolder>& folder, const std::string& tenantID,
                              const std::string& source, const std::string& destination);
    void revertDeletedFile(const std::shared_ptr<DBFile>& file);
    bool moveDocumentBetweenTenants(const std::string& source, const std::string& destination);
    bool handleAtomicWrite(const std::string& source, const std::string& destination, const std::shared_ptr<DBFile>& file,
                           const std::shared_ptr<DBIFolder>& folder, const std::string& tenantID);
    bool makeDataFor(const std::shared_ptr<DBDocument>& document, const std::string& temporaryUUID);
    bool moveFolder(const std::shared_ptr<DBFolder>& folder, const std::shared_ptr<DBIFolder>& destination,
                    const std::string& name, const std::string& tenantID, const std::string& sourcePath,
                    const std::string& destinationPath, Change change);
};

}  // namespace quorvia
