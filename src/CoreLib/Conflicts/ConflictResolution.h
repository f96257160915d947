#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace quorvia {

class DBFile;

// A resolve request from outside (the file manager, `quorvia --command resolve-conflict`): the
// method ("commit" or "revert") and the absolute path of a conflicted file on the drive.
class ConflictResolution {
public:
    // Finds the file through the drive's path index and hands it to the resolver of the method
    // in its tenant's table. False, with the reason logged, when the method is unknown, the path
    // is not a file of the drive or its document has no conflict. Main thread.
    static bool resolve(const std::string& method, const std::string& path);
    // The same for a document of a tenant, through its first file wherever the file is now (a
    // desktop notification's action names the document, not a path that may have moved).
    static bool resolveDocument(const std::string& method, const std::string& tenantID, const std::string& documentID);
    // A notification's choice: it resolves the conflict the notification showed (the server's
    // `shownVersion`) and nothing else. Outdated when the document's conflict now has another
    // remote version, NoConflict when it has none; nothing is changed then.
    enum class Outcome { Resolved, Outdated, NoConflict };
    static Outcome resolveShownConflict(const std::string& method, const std::string& tenantID,
                                        const std::string& documentID, std::int64_t shownVersion);
    // The document's first file record wherever it is now; none when the mirror has no such document. Main thread.
    static std::shared_ptr<DBFile> firstFileOfDocument(const std::string& tenantID, const std::string& documentID);

private:
    static bool resolveFile(const std::string& method, const std::shared_ptr<DBFile>& file, const std::string& path);
};

}  // namespace quorvia
