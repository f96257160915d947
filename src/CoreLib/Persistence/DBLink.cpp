/*
 * Resolves what a public link points to and manages its password. The password text lives in
 * SecretStore, while the record holds just a reference to it under "passwordRef". A deleted link
 * gives up its secret in two steps: prepareForDeletion() notes the intent and didSave() carries it
 * out.
 */
#include "CoreLib/Persistence/DBLink.h"

#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBIFolder.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Platform/SecretStore.h"

namespace quorvia {

FetchRequest DBLink::fetchRequest() { return FetchRequest{kEntityName, {}, {}, 0}; }

std::string DBLink::entityName() const
{
    // The container wins when both targets are set; with neither, the name is empty.
    if (auto target = container())
        return target->filename();
    auto target = document();
    return target ? target->name() : std::string();
}

std::optional<std::string> DBLink::password() const
{
    auto reference = stringValue("passwordRef");
    if (reference.empty())
        return std::nullopt;
    return SecretStore::shared()->secret(reference);
}

void DBLink::setPassword(std::optional<std::string> password)
{
    auto reference = stringValue("passwordRef");
    if (!password) {
        if (!reference.empty())
            SecretStore::shared()->removeSecret(reference);
        setString("passwordRef", std::nullopt);
        return;
    }
    // A reference already held is used again, so a new password replaces the old one under the
    // same key and no orphaned secret stays behind.
    if (reference.empty())
        reference = SecretStore::newReference("link");
    SecretStore::shared()->setSecret(reference, *password);
    setString("passwordRef", reference);
}

std::shared_ptr<DBIFolder> DBLink::container() const { return related<DBIFolder>("container"); }

void DBLink::setContainer(const std::shared_ptr<DBIFolder>& container) { setRelatedObject("container", container); }

std::shared_ptr<DBDocument> DBLink::document() const { return related<DBDocument>("document"); }

void DBLink::setDocument(const std::shared_ptr<DBDocument>& document) { setRelatedObject("document", document); }

void DBLink::prepareForDeletion() { removeSecretAfterSave_ = true; }

void DBLink::didSave()
{
    // The secret goes once a save has left the record invalidated; until then the flag stays set
    // for a later save.
    if (!removeSecretAfterSave_ || !isInvalidated())
        return;
    removeSecretAfterSave_ = false;
    if (auto reference = stringValue("passwordRef"); !reference.empty())
        SecretStore::shared()->removeSecret(reference);
}

}  // namespace quorvia
