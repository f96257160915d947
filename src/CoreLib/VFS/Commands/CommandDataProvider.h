#pragma once

#include "Platform/ObjectID.h"

#include <optional>
#include <string>

namespace quorvia {

// What the commands, the command store and the delete dispatch ask of a tenant's server client
// `DataProvider`. Each write answers the identifier of the operation it queued (or of the equal
// one already queued), and nothing when the provider has been cancelled. Main thread.
class CommandDataProvider {
public:
    using OperationID = std::optional<std::string>;
    virtual ~CommandDataProvider() = default;

    virtual OperationID createCollection(const std::string& name, const ObjectID& collectionMID) = 0;
    virtual OperationID createFolder(const ObjectID& folderMID, const std::string& name, bool parentIsFolder,
                                     const std::string& folderParentID) = 0;
    virtual OperationID renameCollection(const ObjectID& collectionMID, const std::string& toName,
                                         const std::string& oldName, const std::string& oldFilename) = 0;
    virtual OperationID renameFolder(const ObjectID& folderMID, const std::string& from, const std::string& to) = 0;
    virtual OperationID moveFolder(const ObjectID& folderMID, const std::optional<ObjectID>& from,
                                   const std::optional<ObjectID>& to, const std::optional<ObjectID>& in) = 0;
    virtual OperationID eraseCollection(const std::string& collectionID, bool onlyOwnedDocuments) = 0;
    virtual OperationID eraseFolder(const std::string& folderID, bool onlyOwnedDocuments) = 0;

    virtual OperationID upload(const ObjectID& fileMID, bool delay) = 0;
    virtual OperationID moveFile(const ObjectID& fileMID, const std::optional<ObjectID>& from,
                                 const std::optional<ObjectID>& to) = 0;
    virtual OperationID renameFile(const ObjectID& fileMID, const std::string& from, const std::string& to) = 0;
    virtual OperationID deleteFile(const std::string& fileID, const std::string& ofDocument) = 0;
    virtual OperationID unshareDocument(const std::string& documentID, const std::string& fromCollection) = 0;

    // Cancels the file's uploads still queued; whether there was one.
    virtual bool cancelUploadsFor(const ObjectID& fileMID) = 0;
    virtual bool uploadInProgressForFile(const ObjectID& fileMID) = 0;
    virtual void cancelAllDeleteProviders() = 0;
};

}  // namespace quorvia
