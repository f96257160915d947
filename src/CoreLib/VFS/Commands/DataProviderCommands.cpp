/*
 * Forwards each command's request to the tenant's DataProvider and reduces the returned operation
 * to its identifier. Every call first locks the weak pointer: the strong reference keeps the
 * provider alive until the call returns, and a failed lock gives nullopt, false or no action. The
 * writes all pass through identifierOf, which also sets the operation's retry behaviour; the
 * upload queries and the cancelling of deletes bypass it.
 */
#include "CoreLib/VFS/Commands/DataProviderCommands.h"

#include "CoreLib/DataProvider/Root/DataProvider.h"
#include "Platform/Log.h"

namespace quorvia {

// Only a weak reference is stored, so this adapter does not prolong the provider's life.
DataProviderCommands::DataProviderCommands(const std::shared_ptr<DataProvider>& provider) : provider_(provider) {}

// Tells whether this adapter still belongs to the given provider, so that a holder can detect a
// replaced one.
bool DataProviderCommands::wraps(const std::shared_ptr<DataProvider>& provider) const
{
    // The null test comes first because an expired weak pointer locks to null, and null would
    // otherwise compare equal to null.
    return provider && provider_.lock() == provider;
}

// Shared last step of every write: marks the operation as retrying, then returns its identifier
// for the caller to keep.
CommandDataProvider::OperationID DataProviderCommands::identifierOf(const std::shared_ptr<DPAbstract>& operation)
{
    // A null operation means nothing was queued, which callers see as the same nullopt as a
    // provider that is gone.
    if (!operation)
        return std::nullopt;
    // A change of the drive is wanted until it is refused for good: a service with bad
    // minutes only delays it.
    operation->setRetriesTransientAnswers(true);
    return operation->identifier();
}

CommandDataProvider::OperationID DataProviderCommands::createCollection(const std::string& name,
                                                                        const ObjectID& collectionMID)
{
    // The lock is taken once and held in a local; testing the weak pointer and locking again later
    // could lose the provider in between.
    auto provider = provider_.lock();
    return provider ? identifierOf(provider->createCollection(name, collectionMID)) : std::nullopt;
}

CommandDataProvider::OperationID DataProviderCommands::createFolder(const ObjectID& folderMID, const std::string& name,
                                                                    bool parentIsFolder, const std::string& folderParentID)
{
    // The parent travels as an ID string plus a flag telling whether it is a folder, so the two
    // must be passed on together.
    auto provider = provider_.lock();
    return provider ? identifierOf(provider->createFolder(folderMID, name, parentIsFolder, folderParentID)) : std::nullopt;
}

CommandDataProvider::OperationID DataProviderCommands::renameCollection(const ObjectID& collectionMID,
                                                                        const std::string& toName,
                                                                        const std::string& oldName,
                                                                        const std::string& oldFilename)
{
    // The argument order is new name first, then the old ones, unlike renameFolder and renameFile,
    // which take from before to. All are strings, so a swap would compile.
    auto provider = provider_.lock();
    return provider ? identifierOf(provider->renameCollection(collectionMID, toName, oldName, oldFilename)) : std::nullopt;
}

CommandDataProvider::OperationID DataProviderCommands::renameFolder(const ObjectID& folderMID, const std::string& from,
                                                                    const std::string& to)
{
    auto provider = provider_.lock();
    return provider ? identifierOf(provider->renameFolder(folderMID, from, to)) : std::nullopt;
}

CommandDataProvider::OperationID DataProviderCommands::moveFolder(const ObjectID& folderMID,
                                                                  const std::optional<ObjectID>& from,
                                                                  const std::optional<ObjectID>& to,
                                                                  const std::optional<ObjectID>& in)
{
    // Empty optionals are passed on unchanged here, whereas moveFile replaces them with default
    // IDs.
    auto provider = provider_.lock();
    return provider ? identifierOf(provider->moveFolder(folderMID, from, to, in)) : std::nullopt;
}

CommandDataProvider::OperationID DataProviderCommands::eraseCollection(const std::string& collectionID,
                                                                       bool onlyOwnedDocuments)
{
    auto provider = provider_.lock();
    return provider ? identifierOf(provider->eraseCollection(collectionID, onlyOwnedDocuments)) : std::nullopt;
}

CommandDataProvider::OperationID DataProviderCommands::eraseFolder(const std::string& folderID, bool onlyOwnedDocuments)
{
    auto provider = provider_.lock();
    return provider ? identifierOf(provider->eraseFolder(folderID, onlyOwnedDocuments)) : std::nullopt;
}

CommandDataProvider::OperationID DataProviderCommands::upload(const ObjectID& fileMID, bool delay)
{
    auto provider = provider_.lock();
    return provider ? identifierOf(provider->upload(fileMID, delay)) : std::nullopt;
}

CommandDataProvider::OperationID DataProviderCommands::moveFile(const ObjectID& fileMID,
                                                                const std::optional<ObjectID>& from,
                                                                const std::optional<ObjectID>& to)
{
    // Tested separately from the call so that a provider that is gone returns before the warning
    // about missing containers.
    auto provider = provider_.lock();
    if (!provider)
        return std::nullopt;
    // A document move needs both ends; the operation reports the failure and rolls back.
    if (!from || !to)
        QV_LOG_WARN(kLogContextVFS, "Document move without {} container", from ? "destination" : "source");
    // A missing end becomes a default ObjectID and the move is still queued, so the caller gets an
    // identifier to follow. With from empty and to set, the log says "source" and the provider
    // receives ObjectID{} and to. With both empty the log also names only the source.
    return identifierOf(provider->moveFile(fileMID, from.value_or(ObjectID{}), to.value_or(ObjectID{})));
}

CommandDataProvider::OperationID DataProviderCommands::renameFile(const ObjectID& fileMID, const std::string& from,
                                                                  const std::string& to)
{
    auto provider = provider_.lock();
    return provider ? identifierOf(provider->renameFile(fileMID, from, to)) : std::nullopt;
}

CommandDataProvider::OperationID DataProviderCommands::deleteFile(const std::string& fileID, const std::string& ofDocument)
{
    auto provider = provider_.lock();
    return provider ? identifierOf(provider->deleteFile(fileID, ofDocument)) : std::nullopt;
}

CommandDataProvider::OperationID DataProviderCommands::unshareDocument(const std::string& documentID,
                                                                       const std::string& fromCollection)
{
    auto provider = provider_.lock();
    return provider ? identifierOf(provider->unshareDocument(documentID, fromCollection)) : std::nullopt;
}

bool DataProviderCommands::cancelUploadsFor(const ObjectID& fileMID)
{
    // False covers both a provider that is gone and a file with no queued upload; callers cannot
    // tell the two apart.
    auto provider = provider_.lock();
    return provider && provider->cancelUploadsFor(fileMID);
}

bool DataProviderCommands::uploadInProgressForFile(const ObjectID& fileMID)
{
    // Without a provider the answer is false, so a caller waiting for an upload to end is not held
    // up by a tenant that has gone.
    auto provider = provider_.lock();
    return provider && provider->uploadInProgressForFile(fileMID);
}

void DataProviderCommands::cancelAllDeleteProviders()
{
    // Does nothing once the provider is gone.
    if (auto provider = provider_.lock())
        provider->cancelAllDeleteProviders();
}

}  // namespace quorvia
