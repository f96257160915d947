#include "CoreLib/VFS/VFSCommandStore.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBCollection.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DBFolder.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "CoreLib/VFS/Commands/CommandDataProvider.h"
#include "CoreLib/VFS/Commands/VCCollectionCreate.h"
#include "CoreLib/VFS/Commands/VCCollectionErase.h"
#include "CoreLib/VFS/Commands/VCCollectionRename.h"
#include "CoreLib/VFS/Commands/VCDocumentUnshare.h"
#include "CoreLib/VFS/Commands/VCFileDelete.h"
#include "CoreLib/VFS/Commands/VCFileMove.h"
#include "CoreLib/VFS/Commands/VCFileRename.h"
#include "CoreLib/VFS/Commands/VCFileUpload.h"
#include "CoreLib/VFS/Commands/VCFolderCreate.h"
#include "CoreLib/VFS/Commands/VCFolderErase.h"
#include "CoreLib/VFS/Commands/VCFolderMove.h"
#include "CoreLib/VFS/Commands/VCFolderRename.h"
#include "CoreLib/VFS/Commands/VCReleaseFile.h"
#include "CoreLib/VFS/VFSCommandQueue.h"
#include "Platform/AtomicFile.h"
#include "Platform/Dispatch.h"
#include "Platform/Error.h"
#include "Platform/Log.h"
#include "Platform/PropertyList.h"

#include <filesystem>
#include <functional>
#include <map>

namespace quorvia {

namespace {

constexpr const char* kClassKey = "$class";
constexpr const char* kRootKey = "$commands";
constexpr const char* kVersionKey = "$version";

template <class Kind>
bool isKind(const VFSCommandPtr& command)
{
    return dynamic_cast<const Kind*>(command.get()) != nullptr;
}

}  // namespace

VFSCommandPtr VFSCommandStore::makeCommand(const std::string& className)
{
    static const std::map<std::string, std::function<VFSCommandPtr()>> kinds = {
        {"VCCollectionCreate", [] { return std::make_shared<VCCollectionCreate>(); }},
        {"VCCollectionRename", [] { return std::make_shared<VCCollectionRename>(); }},
        {"VCFolderCreate", [] { return std::make_shared<VCFolderCreate>(); }},
        {"VCFolderRename", [] { return std::make_shared<VCFolderRename>(); }},
        {"VCFolderMove", [] { return std::make_shared<VCFolderMove>(); }},
        {"VCCollectionErase", [] { return std::make_shared<VCCollectionErase>(); }},
        {"VCFolderErase", [] { return std::make_shared<VCFolderErase>(); }},
        {"VCFileUpload", [] { return std::make_shared<VCFileUpload>(); }},
        {"VCFileMove", [] { return std::make_shared<VCFileMove>(); }},
        {"VCFileRename", [] { return std::make_shared<VCFileRename>(); }},
        {"VCFileDelete", [] { return std::make_shared<VCFileDelete>(); }},
        {"VCDocumentUnshare", [] { return std::make_shared<VCDocumentUnshare>(); }},
    };
    auto found = kinds.find(className);
    return found == kinds.end() ? nullptr : found->second();
}

std::string VFSCommandStore::encode(const VFSCommandList& commands)
{
    PlistArray array;
    for (const auto& command : commands) {
        // A marker read back would be replayed as a real move.
        if (command->isMoveOverMarker() || isKind<VCReleaseFile>(command)) {
            QV_LOG_WARN(kLogContextVFS, "Not archiving marker: {}", command->description());
            continue;
        }
        PlistDictionary coder;
        coder[kClassKey] = std::string(command->className());
        command->encode(coder);
        array.push_back(std::move(coder));
    }
    PlistDictionary root;
    root[kVersionKey] = std::int64_t{1};
    root[kRootKey] = std::move(array);
    return serializePropertyList(root, PlistFormat::Binary);
}

VFSCommandList VFSCommandStore::decode(const std::string& bytes)
{
    VFSCommandList commands;
    auto root = parsePropertyList(bytes);
    const PlistDictionary* dictionary = root ? plistDictionary(*root) : nullptr;
    const PlistValue* list = dictionary ? dictionary->find(kRootKey) : nullptr;
    const PlistArray* array = list ? plistArray(*list) : nullptr;
    if (!array)
        return commands;
    for (const auto& item : *array) {
        const PlistDictionary* coder = plistDictionary(item);
        auto className = coder ? CommandFields::decodeString(*coder, kClassKey) : std::nullopt;
        auto command = className ? makeCommand(*className) : nullptr;
        if (!command) {
            QV_LOG_WARN(kLogContextVFS, "Skipping archived command of unknown class: {}", className.value_or("(none)"));
            continue;
        }
        command->decode(*coder);
        commands.add(std::move(command));
    }
    return commands;
}

std::optional<std::string> VFSCommandStore::archivePath() const
{
    auto path = ServiceRegistry::shared().context()->exeCommandsPath();
    if (!path)
        return std::nullopt;
    return path->string();
}

void VFSCommandStore::persistExeCommands(const VFSCommandList& commands)
{
    auto path = archivePath();
    if (!path)
        return;
    if (!commands.empty()) {
        QV_LOG_DEBUG(kLogContextVFS, "Persisting exe commands.");
        Error error;
        if (!writeFileAtomically(*path, encode(commands), &error)) {
            QV_LOG_ERROR(kLogContextVFS, "Error persisting exeCommands to disk.");
            return;
        }
        archiveGone_ = false;
        lastSave_ = mainQueue().now();
        return;
    }
    // Only this store writes the archive: once it is known gone, an empty queue costs no look.
    if (archiveGone_)
        return;
    std::error_code code;
    if (!std::filesystem::exists(*path, code)) {
        archiveGone_ = !code;
        return;
    }
    if (std::filesystem::remove(*path, code)) {
        archiveGone_ = true;
        QV_LOG_INFO(kLogContextVFS, "Deleted exeCommands.plist file.");
    } else {
        QV_LOG_ERROR(kLogContextVFS, "Error deleting exeCommands.plist file: {}", code.message());
        if (writeFileAtomically(*path, encode(VFSCommandList())))
            QV_LOG_INFO(kLogContextVFS, "Since exeCommands.plist could not be deleted, empty set is written to it.");
        else
            QV_LOG_ERROR(kLogContextVFS, "Error persisting empty exeCommands set to exeCommands.plist.");
    }
    lastSave_ = mainQueue().now();
}

void VFSCommandStore::resume(VFSCommandList& exeCommands)
{
    archiveGone_ = false;
    resumePersistedCommands(exeCommands);
    retryFailedUploadsNotAddedTo(exeCommands);
}

void VFSCommandStore::resumePersistedCommands(VFSCommandList& exeCommands)
{
    VFSCommandList archived;
    if (auto path = archivePath())
        if (auto bytes = readWholeFile(*path))
            archived = decode(*bytes);
    QV_LOG_INFO(kLogContextVFS, "Loading persisted commands: {}", archived.description());
    for (auto it = archived.items().rbegin(); it != archived.items().rend(); ++it) {
        const auto& command = *it;
        if (!command->entityMID()) {
            // Its tenant or record is gone; the queue would refuse it too.
            QV_LOG_WARN(kLogContextVFS, "Not resuming command without entity MID: {}", command->description());
            continue;
        }
        if (isKind<VCFileUpload>(command)) {
            auto node = command->node();
            if (!node || node->path().value_or("").empty())
                continue;
        }
        if (exeCommands.contains(*command))
            continue;
        command->willAddToQueue();
        exeCommands.insert(command, 0);
    }
}

void VFSCommandStore::retryFailedUploadsNotAddedTo(const VFSCommandList& exeCommands)
{
    retryFoldersUpload(exeCommands);
    retryFilesUpload(exeCommands);
}

void VFSCommandStore::retryFoldersUpload(const VFSCommandList& exeCommands)
{
    for (const auto& [tenantID, service] : ServiceRegistry::shared().tenants()) {
        auto manager = TenantManager::forTenant(tenantID);
        auto dao = manager ? manager->dao() : nullptr;
        auto provider = queue_.dataProviderFor(tenantID);
        if (!dao || !provider)
            continue;
        for (const auto& container : dao->iFolder().containersWithNewEntityID()) {
            const ObjectID mid = container->objectID();
            bool queued = false;
            for (const auto& command : exeCommands)
                if ((isKind<VCCollectionCreate>(command) || isKind<VCFolderCreate>(command)) && command->entityMID() == mid)
                    queued = true;
            if (queued)
                continue;
            if (std::dynamic_pointer_cast<DBCollection>(container)) {
                provider->createCollection(container->filename(), mid);
                continue;
            }
            if (std::dynamic_pointer_cast<DBFolder>(container)) {
                if (container->ignoredForUpload())
                    continue;
                auto parent = container->parent();
                provider->createFolder(mid, container->filename(), std::dynamic_pointer_cast<DBFolder>(parent) != nullptr,
                                       parent ? parent->entityID() : std::string());
                continue;
            }
            QV_LOG_ERROR(kLogContextVFS, "{}: Unexpected container class: {}", kQVIllegalStateException, container->entityName());
        }
    }
}

void VFSCommandStore::retryFilesUpload(const VFSCommandList& exeCommands)
{
    for (const auto& [tenantID, service] : ServiceRegistry::shared().tenants()) {
        auto manager = TenantManager::forTenant(tenantID);
        auto dao = manager ? manager->dao() : nullptr;
        auto provider = queue_.dataProviderFor(tenantID);
        if (!dao || !provider)
            continue;
        for (const auto& file : dao->file().regularWithoutDocument()) {
            if (file->ignoredForUpload())
                continue;
            auto data = file->dataFileURL();
            std::error_code code;
            if (!data || !std::filesystem::exists(*data, code)) {
                QV_LOG_WARN(kLogContextVFS,
                            "File {} doesn't have data on disk nor it has assigned document. It should probably be deleted.",
                            X(file->filename()));
                continue;
            }
            const ObjectID mid = file->objectID();
            bool queued = false;
            for (const auto& command : exeCommands)
                if (isKind<VCFileUpload>(command) && command->entityMID() == mid)
                    queued = true;
            if (queued || file->path().value_or("").empty())
                continue;
            provider->upload(mid, false);
        }
    }
}

}  // namespace quorvia
