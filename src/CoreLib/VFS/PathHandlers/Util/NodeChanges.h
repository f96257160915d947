#pragma once

#include "CoreLib/DataProvider/Root/SyncStatusEffects.h"
#include "CoreLib/VFS/DispatchService/VFSDeleteRequest.h"

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

namespace quorvia {

class DAOTenant;
class DBFile;
class DBNode;

// What the drive's folder changes and moves share: the tenant's rules, the local data files
// they carry along, and the requests and refreshes they leave behind. Main thread.
namespace NodeChanges {

// Whether the tenant lets its user take items out of an archived collection; no when unknown.
bool userHasUnarchivingSupport(const std::string& tenantID);

// Moves a local data file or folder within the data directory. Never replaces anything: an
// existing target fails with EEXIST, so a failed removal before it can never lose content.
bool moveItem(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& error);

// The file loses its local content: status unsynced, store saved, its data folder removed in
// the background.
void deleteFileData(const std::shared_ptr<DBFile>& file, DAOTenant& dao);

// A delete-request tree for the node: a file request with its document, or a folder request
// with one child request per child record. The caller adds parent, collection and path.
VFSDeleteRequestPtr createRecursiveDeleteRequest(const DBNode& node);

// The node's folder on the drive touched, so that file managers show the change. A name on
// the way that is no plain path component would lead outside the mount: nothing is touched.
void refreshPath(const DBNode& node);

// What a status change of the tenant's items does to the drive, its registry and the desktop.
SyncStatusEffects statusEffects(const std::string& tenantID);

// The tenant's sync manager removes the downloaded content of a document.
void deleteDocumentsData(const std::string& tenantID, const std::string& documentID);

}  // namespace NodeChanges
}  // namespace quorvia
