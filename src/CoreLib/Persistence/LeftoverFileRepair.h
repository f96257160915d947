#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace quorvia {

class DAOTenant;

// In a file's content folder while its first upload may have reached the service unanswered;
// it holds the file's identifier. A dot name, so that the cache's sweeps pass it by.
inline constexpr const char* kNewDocumentSentMarker = ".new-document-sent";

// Files made on the drive that a crash left with a record but without their content where the
// record reads it. The one window that does this is the answer to a new document's upload:
// the content moves to the document's folder before the record that names the document is
// saved. Such content is put back where the file reads it (the upload's mark then asks the
// service whether it already holds the document, so it goes up once); a record whose content
// is nowhere is dropped, so that its name can be written again. Main thread, before the drive
// mounts.
class LeftoverFileRepair {
public:
    // Repairs or drops the tenant's records; answers how many it changed.
    static int repairTenant(DAOTenant& dao, const std::filesystem::path& downloads);

    // The content folder in `downloads` whose upload mark names `fileID`, other than the
    // file's own; empty when there is none.
    static std::filesystem::path markedFolderFor(const std::filesystem::path& downloads, const std::string& fileID);
    // Puts the one content file found in `folder` back at downloads/fileID/1/fileID.
    static bool moveBack(const std::filesystem::path& folder, const std::filesystem::path& downloads,
                         const std::string& fileID);
};

}  // namespace quorvia
