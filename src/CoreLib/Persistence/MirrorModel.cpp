/*
 * Describes the records of the general and the tenant store as object models built in code. Each
 * entity is given a factory for its record class, then its attributes, relationships and indexes;
 * finish() closes the model before it is handed out as const. The names are plain strings that
 * queries elsewhere repeat, such as "parent", "filename" and "markedForDeletion" in NodeDao, so a
 * renamed attribute has to be changed there too. general() and tenant() build their model on the
 * first call and return the same object afterwards.
 */
#include "CoreLib/Persistence/MirrorModel.h"

#include "CoreLib/Persistence/DBAccount.h"
#include "CoreLib/Persistence/DBCollection.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DBFolder.h"
#include "CoreLib/Persistence/DBLink.h"
#include "CoreLib/Persistence/DBLock.h"
#include "CoreLib/Persistence/DBTenant.h"

namespace quorvia {

namespace {

using T = AttributeType;
// The default for numbers and flags alike: 0 is also false for a Boolean attribute.
const AttributeValue kZero{std::int64_t{0}};
// An empty default, written out where the index flag that follows it in the argument list is
// wanted.
const AttributeValue kNone{};
constexpr bool kIndexed = true;

// Gives the model a way to make the right C++ class for an entity: each call of the returned
// function makes a new, empty record.
template <class Record>
EntityDescription::Factory factory()
{
    return [] { return std::make_shared<Record>(); };
}

// Bases are never inserted; a record of them stands for nothing.
class AbstractNode : public DBNode {};
class AbstractIFolder : public DBIFolder {};

std::shared_ptr<const ObjectModel> buildGeneral()
{
    auto model = std::make_shared<ObjectModel>("_DBGeneral", MirrorModel::kGeneralVersion);
    // Each relationship is declared on both sides, and each side names the other as its inverse:
    // "tenants" here and "account" in DBTenant. Nullify on both sides means that deleting an
    // account leaves its tenants in place without an account, and deleting a tenant leaves the
    // account.
    model->entity("DBAccount", "", factory<DBAccount>())
        .attribute("entityID", T::String, kNone, kIndexed)
        .attribute("defaultTenantID", T::String)
        .toMany("tenants", "DBTenant", "account", DeleteRule::Nullify);
    // syncStatus starts at 0, which is TenantSyncStatusUnsynced. The flags such as valid and
    // expired are declared without a default, unlike those of the tenant model.
    model->entity("DBTenant", "", factory<DBTenant>())
        .attribute("entityID", T::String, kNone, kIndexed)
        .attribute("name", T::String)
        .attribute("filename", T::String, kNone, kIndexed)
        .attribute("status", T::String)
        .attribute("syncStatus", T::Integer, kZero)
        .attribute("tokenAccessRef", T::String)
        .attribute("tokenAccessHash", T::String, kNone, kIndexed)
        .attribute("tokenRefreshRef", T::String)
        .attribute("userID", T::String, kNone, kIndexed)
        .attribute("userEmail", T::String)
        .attribute("userFirstname", T::String)
        .attribute("userLastname", T::String)
        .attribute("userRole", T::String)
        .attribute("userStatus", T::String)
        .attribute("valid", T::Boolean)
        .attribute("invalidDueToMFA", T::Boolean)
        .attribute("heldAfterRefusal", T::Boolean)
        .attribute("mfaEnforced", T::Boolean)
        .attribute("expired", T::Boolean)
        .attribute("cancelled", T::Boolean)
        .attribute("lastTokenCheckDate", T::Date)
        .attribute("lastTimelineID", T::String)
        .attribute("dateCreated", T::Date)
        .attribute("dateModified", T::Date)
        .toOne("account", "DBAccount", "tenants", DeleteRule::Nullify);
    // No entity is added after this. The return converts the pointer to one to const, so users of
    // the shared model cannot change it.
    model->finish();
    return model;
}

// A derived entity names its base in the second argument and has the base's attributes and
// relationships too, so DBNode comes before DBIFolder, and DBIFolder before DBCollection and
// DBFolder. Cascade stands on the owning side of a relationship and Nullify on the other: deletion
// runs from a container to its children and from a document to its files, not back up.
std::shared_ptr<const ObjectModel> buildTenant()
{
    auto model = std::make_shared<ObjectModel>("_DBTenant", MirrorModel::kTenantVersion);
    // The zero defaults let a node whose flags were never touched match queries for
    // markedForDeletion equal to false. A node without a parent is a top container, which is how
    // NodeDao starts its walk. The index on parent and filename serves that walk, which asks for
    // one name below one parent at each level.
    model->entity("DBNode", "", factory<AbstractNode>())
        .attribute("entityID", T::String, kNone, kIndexed)
        .attribute("filename", T::String, kNone, kIndexed)
        .attribute("desiredSyncStatus", T::Integer, kZero)
        .attribute("currentSyncStatus", T::Integer, kZero)
        .attribute("markedForDeletion", T::Boolean, kZero)
        .attribute("markedForUnsync", T::Boolean, kZero)
        .attribute("timelineCreated", T::Boolean, kZero)
        .attribute("timelineRenamed", T::Boolean, kZero)
        .attribute("timelineMoved", T::Boolean, kZero)
        .attribute("timelineDeleted", T::Boolean, kZero)
        .attribute("dateModified", T::Date)
        .toOne("parent", "DBIFolder", "children", DeleteRule::Nullify)
        .index({"parent", "filename"})
        // Every finished upload of a file not kept offline asks whether its folder holds one that
        // is: mostly none does, which without this index reads every child to know.
        .index({"parent", "desiredSyncStatus"});
    // Deleting a container deletes its children, and through their own cascade everything below
    // them, as well as its link. Deleting a child only takes it out of the container.
    model->entity("DBIFolder", "DBNode", factory<AbstractIFolder>())
        .attribute("name", T::String)
        .attribute("root", T::Boolean, kZero)
        .attribute("shared", T::Boolean, kZero)
        .attribute("hasChildren", T::Boolean, kZero)
        .attribute("childrenFetched", T::Boolean, kZero)
        .attribute("linkID", T::String)
        .attribute("preserveMarker", T::String)
        .attribute("keepOfflineUnfinished", T::Boolean, kZero)
        .attribute("dateCreated", T::Date)
        .toMany("children", "DBNode", "parent", DeleteRule::Cascade)
        .toOne("link", "DBLink", "container", DeleteRule::Cascade);
    model->entity("DBCollection", "DBIFolder", factory<DBCollection>())
        .attribute("owner", T::String)
        .attribute("auditing", T::Boolean, kZero)
        .attribute("needsOptIn", T::Boolean, kZero)
        .attribute("archivedDate", T::Date);
    // Adds no attributes, but as an entity of its own it gives folders their own record class and
    // lets them be told from collections.
    model->entity("DBFolder", "DBIFolder", factory<DBFolder>());
    // A file may have no document; LeftoverFileRepair selects its records by exactly that. The
    // index below combines the inherited parent and status attributes with appleDouble, which only
    // files have.
    model->entity("DBFile", "DBNode", factory<DBFile>())
        .attribute("appleDouble", T::Boolean, kZero)
        .attribute("transferFailed", T::Boolean, kZero)
        .toOne("document", "DBDocument", "files", DeleteRule::Nullify)
        // Every finished transfer counts its folder's children by these (syncing, failed, not
        // marked for deletion, apple-double): answered from the index alone.
        .index({"parent", "currentSyncStatus", "markedForDeletion", "appleDouble"});
    // Deleting a document takes its link and all file records that point to it along, while its
    // locks stay, since other documents may share them. Most numbers and dates here have no
    // default; hasPreview is the one attribute that starts at 0.
    model->entity("DBDocument", "", factory<DBDocument>())
        .attribute("entityID", T::String, kNone, kIndexed)
        .attribute("name", T::String)
        .attribute("version", T::Integer)
        .attribute("diskVersion", T::Integer)
        .attribute("size", T::Integer)
        .attribute("owner", T::String)
        .attribute("dateUpload", T::Date)
        .attribute("dateVersion", T::Date)
        .attribute("hasPreview", T::Boolean, kZero)
        .attribute("linkID", T::String)
        .attribute("lockedBy", T::String)
        .attribute("remoteConflictVersion", T::Integer)
        .attribute("remoteConflictFilename", T::String)
        .attribute("remoteConflictDate", T::Date)
        .attribute("remoteConflictCreator", T::String)
        .attribute("remoteConflictAuthor", T::String)
        .attribute("archivedDate", T::Date)
        .attribute("baseVersion", T::Integer)
        .attribute("baseHash", T::String)
        .attribute("sentHashes", T::String)
        .toOne("link", "DBLink", "document", DeleteRule::Cascade)
        .toMany("locks", "DBLock", "documents", DeleteRule::Nullify)
        .toMany("files", "DBFile", "document", DeleteRule::Cascade);
    // Many to many: one lock record, such as the one for "create-new-version", can serve many
    // documents, and a document can have several locks. Neither side may therefore cascade.
    model->entity("DBLock", "", factory<DBLock>())
        .attribute("entityID", T::String, kNone, kIndexed)
        .toMany("documents", "DBDocument", "locks", DeleteRule::Nullify);
    // A link hangs on a container or on a document, through two separate relationships. Deleting
    // the link only clears the owner's reference, whereas deleting the owner deletes the link.
    model->entity("DBLink", "", factory<DBLink>())
        .attribute("entityID", T::String, kNone, kIndexed)
        .attribute("web", T::String)
        .attribute("passwordRef", T::String)
        .attribute("expiryDate", T::Date)
        .attribute("maxDownloads", T::Integer)
        .attribute("downloadsCount", T::Integer)
        .attribute("viewOnly", T::Boolean, kZero)
        .toOne("container", "DBIFolder", "link", DeleteRule::Nullify)
        .toOne("document", "DBDocument", "link", DeleteRule::Nullify);
    model->finish();
    return model;
}

}  // namespace

std::shared_ptr<const ObjectModel> MirrorModel::general()
{
    // A local static is initialized once even when several threads arrive together; the later ones
    // wait for the finished model.
    static const auto model = buildGeneral();
    return model;
}

std::shared_ptr<const ObjectModel> MirrorModel::tenant()
{
    // Shared by the stores of all tenants, since openTenant passes this same pointer each time.
    static const auto model = buildTenant();
    return model;
}

}  // namespace quorvia
