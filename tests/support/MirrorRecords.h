#pragma once

#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBCollection.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DBFolder.h"

#include <memory>
#include <string>

namespace quorvia::test {

// Mirror records as the timeline leaves them, for fixtures that fill a tenant store by hand.
// Nothing is saved: the fixture saves once it has made what it needs.

inline std::shared_ptr<DBCollection> insertCollection(DAOTenant& dao, const std::string& id, const std::string& name)
{
    auto collection = dao.collection().insertNew();
    collection->setEntityID(id);
    collection->setName(name);
    collection->setFilename(name);
    collection->setRoot(true);
    return collection;
}

inline std::shared_ptr<DBFolder> insertFolder(DAOTenant& dao, const std::string& id, const std::string& name,
                                              const std::shared_ptr<DBIFolder>& parent)
{
    auto folder = dao.folder().insertNew();
    folder->setEntityID(id);
    folder->setName(name);
    folder->setFilename(name);
    folder->setParent(parent);
    return folder;
}

// A drive file in `parent`; with a document identifier, a placement of that document, which is
// made at version 1 when the store does not hold it yet.
inline std::shared_ptr<DBFile> insertFile(DAOTenant& dao, const std::string& id, const std::string& name,
                                          const std::shared_ptr<DBIFolder>& parent, const std::string& documentID = {})
{
    auto file = dao.file().insertNew();
    file->setEntityID(id);
    file->setFilename(name);
    file->setParent(parent);
    if (documentID.empty())
        return file;
    auto document = dao.document().findByID(documentID);
    if (!document) {
        document = dao.document().insertNew();
        document->setEntityID(documentID);
        document->setName(name);
        document->setVersion(1);
    }
    file->setDocument(document);
    return file;
}

}  // namespace quorvia::test
