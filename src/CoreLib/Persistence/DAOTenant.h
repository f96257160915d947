#pragma once

#include "CoreLib/Persistence/CollectionDao.h"
#include "CoreLib/Persistence/DocumentDao.h"
#include "CoreLib/Persistence/FileDao.h"
#include "CoreLib/Persistence/FolderDao.h"
#include "CoreLib/Persistence/IFolderDao.h"
#include "CoreLib/Persistence/LinkDao.h"
#include "CoreLib/Persistence/LockDao.h"
#include "CoreLib/Persistence/NodeDao.h"

#include <functional>
#include <memory>
#include <string>

namespace quorvia {

class ManagedObjectStore;

// The data-access objects of one tenant store: on its main context, and the "p_" twins on
// its persistent-store context for the handlers that map server answers inside that
// context's perform blocks. Each is made on first use and then kept; the bundle holds its
// contexts, so a kept bundle goes on working on them after the store is replaced.
class DAOTenant {
public:
    // Without contexts the bundle asks the installed lookup for the tenant's store each time.
    DAOTenant(std::string tenantID, std::shared_ptr<ManagedObjectContext> moc, std::shared_ptr<ManagedObjectContext> pmoc);

    using StoreLookup = std::function<std::shared_ptr<ManagedObjectStore>(const std::string& tenantID)>;
    static void setStoreLookup(StoreLookup lookup);

    const std::string& tenantID() const { return tenantID_; }
    std::shared_ptr<ManagedObjectContext> moc() const;
    std::shared_ptr<ManagedObjectContext> p_moc() const;

    NodeDao& node();
    CollectionDao& collection();
    DocumentDao& document();
    IFolderDao& iFolder();
    FolderDao& folder();
    FileDao& file();
    LockDao& lock();
    LinkDao& link();

    CollectionDao& p_collection();
    DocumentDao& p_document();
    IFolderDao& p_iFolder();
    FolderDao& p_folder();
    FileDao& p_file();

    // Saves the main context up to the store file. Main thread only: elsewhere it raises
    // kQVIllegalInvocationException. Logs a failure and answers false.
    bool save();

private:
    template <class Dao>
    Dao& lazy(std::unique_ptr<Dao>& slot, bool privateContext)
    {
        if (!slot)
            slot = std::make_unique<Dao>(privateContext ? p_moc() : moc());
        return *slot;
    }

    std::string tenantID_;
    std::shared_ptr<ManagedObjectContext> customMOC_;
    std::shared_ptr<ManagedObjectContext> customPMOC_;
    std::unique_ptr<NodeDao> node_;
    std::unique_ptr<CollectionDao> collection_;
    std::unique_ptr<DocumentDao> document_;
    std::unique_ptr<IFolderDao> iFolder_;
    std::unique_ptr<FolderDao> folder_;
    std::unique_ptr<FileDao> file_;
    std::unique_ptr<LockDao> lock_;
    std::unique_ptr<LinkDao> link_;
    std::unique_ptr<CollectionDao> pCollection_;
    std::unique_ptr<DocumentDao> pDocument_;
    std::unique_ptr<IFolderDao> pIFolder_;
    std::unique_ptr<FolderDao> pFolder_;
    std::unique_ptr<FileDao> pFile_;
};

}  // namespace quorvia
