#pragma once

#include "CoreLib/VFS/Commands/CommandDataProvider.h"

#include <memory>

namespace quorvia {

class DPAbstract;
class DataProvider;

// The commands' view of a tenant's real `DataProvider`: each write queues its operation there and
// answers the operation's identifier, which the operation reports back to the command queue when
// it ends. Holds the provider weakly: a provider gone with its tenant answers nothing.
class DataProviderCommands : public CommandDataProvider {
public:
    explicit DataProviderCommands(const std::shared_ptr<DataProvider>& provider);

    bool wraps(const std::shared_ptr<DataProvider>& provider) const;

    OperationID createCollection(const std::string& name, const ObjectID& collectionMID) override;
    OperationID createFolder(const ObjectID& folderMID, const std::string& name, bool parentIsFolder,
                             const std::string& folderParentID) override;
    OperationID renameCollection(const ObjectID& collectionMID, const std::string& toName, const std::string& oldName,
                                 const std::string& oldFilename) override;
    OperationID renameFolder(const ObjectID& folderMID, const std::string& from, const std::string& to) override;
    OperationID moveFolder(const ObjectID& folderMID, const std::optional<ObjectID>& from,
                           const std::optional<ObjectID>& to, const std::optional<ObjectID>& in) override;
    OperationID eraseCollection(const std::string& collectionID, bool onlyOwnedDocuments) override;
    OperationID eraseFolder(const std::string& folderID, bool onlyOwnedDocuments) override;

    OperationID upload(const ObjectID& fileMID, bool delay) override;
    OperationID moveFile(const ObjectID& fileMID, const std::optional<ObjectID>& from,
                         const std::optional<ObjectID>& to) override;
    OperationID renameFile(const ObjectID& fileMID, const std::string& from, const std::string& to) override;
    OperationID deleteFile(const std::string& fileID, const std::string& ofDocument) override;
    OperationID unshareDocument(const std::string& documentID, const std::string& fromCollection) override;

    bool cancelUploadsFor(const ObjectID& fileMID) override;
    bool uploadInProgressForFile(const ObjectID& fileMID) override;
    void cancelAllDeleteProviders() override;

private:
    static OperationID identifierOf(const std::shared_ptr<DPAbstract>& operation);

    std::weak_ptr<DataProvider> provider_;
};

}  // namespace quorvia
