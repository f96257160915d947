/*
 * Builds the list of files whose bytes the service has not got, by joining the records of the
 * running stores with what lies in the data directory. list() walks the content folders first and
 * asks the stores for the record naming each, then adds or relabels removals noted as failed, then
 * adds what waits from earlier sign-outs. Content no store names counts only when it carries a
 * mark on the disk. listOnDisk() does the same folder walks without stores, and lookUpIn() answers
 * for one record at a time. toSetAside() and spared() turn a finished list into what to move and
 * which paths to leave.
 */
#include "CoreLib/DataProvider/Root/UnsentInventory.h"

#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/PathUtil.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/DataProvider/Root/ServiceRemoval.h"
#include "CoreLib/Persistence/ContentKeeper.h"
#include "CoreLib/Persistence/DAOGeneral.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DBIFolder.h"
#include "CoreLib/Persistence/DBTenant.h"
#include "CoreLib/Persistence/GeneralStore.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "CoreLib/Persistence/UnsentContentMark.h"
#include "Platform/MainQueue.h"

#include <algorithm>
#include <set>

namespace quorvia {

namespace fs = std::filesystem;

namespace {

using Item = UnsentInventory::Item;
using Where = UnsentInventory::Where;

constexpr const char* kOtherWorkspaces = "Other workspaces";

// The status of the link itself is read, so a symbolic link is not regular even when it points to
// a file.
bool isRegular(const fs::path& path)
{
    std::error_code ignored;
    return fs::is_regular_file(fs::symlink_status(path, ignored));
}

// A name beside `name` for the service's side of a conflict.
std::string servicesSideName(const std::string& name)
{
    // Only the last extension is split off: `report.pdf` becomes `report (version on the
    // service).pdf`, and `a.tar.gz` becomes `a.tar (version on the service).gz`.
    const fs::path path(name);
    return path.stem().string() + " (version on the service)" + path.extension().string();
}

// The record's bytes: the person's version, and the service's side of an open conflict; no
// pieces when none of them are on the disk.
Item recordItem(const std::shared_ptr<DBFile>& file, const std::string& tenantID, Where where)
{
    auto document = file->document();
    auto from = document ? document->dataFileURL() : file->dataFileURL();
    auto content = document ? document->dataDirectoryURL() : file->dataDirectoryURL();
    Item item{where, tenantID, file->relativePath(), {}, content.value_or(fs::path()), file};
    // An item without pieces still carries its record and place. lookUpIn() hands it on as it is,
    // while listNamed() and listNoted() drop it.
    if (!from || !content || !isRegular(*from))
        return item;
    const fs::path below = UnsentInventory::keptBelow(*file, tenantID);
    item.pieces.push_back({*from, below, ContentKeeper::keptName(file->filename(), file->entityID())});
    // The service's side becomes a second piece only when its path differs from the person's
    // version, so one file is not kept twice under two names.
    if (auto other = document && document->hasConflict() ? document->conflictDataFileURL() : std::nullopt;
        other && *other != *from && isRegular(*other))
        item.pieces.push_back({*other, below, ContentKeeper::keptName(servicesSideName(file->filename()), file->entityID())});
    return item;
}

// The file a document is best known by: a shown one first.
std::shared_ptr<DBFile> shownFileOf(const DBDocument& document)
{
    // The first undeleted file gives way only to a visible one: the first visible file wins, a
    // hidden one is the fallback, and null comes back when all are deleted.
    std::shared_ptr<DBFile> shown;
    for (const auto& file : document.files())
        if (file && !file->isDeleted() && (!shown || (file->visible() && !shown->visible())))
            shown = file;
    return shown;
}

struct Store {
    std::string tenantID;
    std::shared_ptr<DAOTenant> dao;
    Where where;
};

// The record naming the content folder `name` in one of `stores`, and its item when it holds
// bytes the service has not got; whether any store names it.
bool listNamed(const std::string& name, const std::vector<Store>& stores, std::vector<Item>& items)
{
    for (const auto& store : stores) {
        std::shared_ptr<DBFile> file;
        // The folder name is tried as a document's identifier first, then as that of a file
        // without a document. A file that has a document is passed over, since recordItem() takes
        // its bytes from the document's folder.
        if (auto document = store.dao->document().findByID(name)) {
            file = ContentKeeper::of(ServiceRegistry::shared()).holdsUnsent(*document) ? shownFileOf(*document) : nullptr;
        } else if (auto own = store.dao->file().findByID(name); own && !own->document()) {
            file = ContentKeeper::of(ServiceRegistry::shared()).holdsUnsent(*own) ? own : nullptr;
        } else {
            continue;
        }
        if (auto item = file ? recordItem(file, store.tenantID, store.where) : Item{}; !item.pieces.empty())
            items.push_back(std::move(item));
        // True even when nothing was added: the record is known but has nothing unsent or no bytes
        // on the disk, and listContent() must not go on to treat the folder as storeless.
        return true;
    }
    return false;
}

// Files whose removal on the service's word could not set them aside: their record stays until
// the door tries again, and every sign-out sets them aside.
void listNoted(DAOTenant& dao, const std::string& tenantID, std::vector<Item>& items)
{
    for (const auto& id : ServiceRemoval::notedFileIDs(tenantID)) {
        auto file = dao.file().findByID(id);
        if (!file || file->isDeleted())
            continue;
        auto item = recordItem(file, tenantID, Where::FailedSetAside);
        if (item.pieces.empty())
            continue;
        // listContent() may have listed the same content already, because the record still exists.
        // Matching by content folder relabels that entry, so its bytes are not set aside twice.
        auto listed = std::find_if(items.begin(), items.end(), [&](const Item& each) { return each.content == item.content; });
        if (listed != items.end())
            listed->where = Where::FailedSetAside;
        else
            items.push_back(std::move(item));
    }
}

// Every regular file below `folder`, the dot files (marks, partial copies) aside.
std::vector<fs::path> filesBelow(const fs::path& folder)
{
    std::vector<fs::path> files;
    std::error_code error;
    // Links to folders are not followed, which is the iterator's default, and a missing folder
    // gives an empty list. Only the file's own name is tested for the dot, so files inside a dot
    // folder are still found.
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::error_code ignored;
        if (it->is_regular_file(ignored) && !it->is_symlink(ignored) && !it->path().filename().string().starts_with("."))
            files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Each content folder of the downloads folder, by the record naming it; marked content no
// running store names: which version folder holds the person's bytes is unknown, so every file
// of every version folder is kept, under the content's identifier.
void listContent(const fs::path& data, const std::vector<Store>& stores, std::vector<Item>& items)
{
    const fs::path downloads = data / kDownloadsDirectory;
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(downloads, error), end; !error && it != end; it.increment(error)) {
        std::error_code ignored;
        const std::string name = it->path().filename().string();
        if (it->is_directory(ignored) && !it->is_symlink(ignored) && !name.starts_with(".") && !name.starts_with("ignore_"))
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        // The order matters: listNamed() does the adding for a known record, and only a folder it
        // does not know is tested for a safe name and the mark. An unmarked folder without a
        // record is left out.
        if (listNamed(name, stores, items) || !PathUtil::isSafePathComponent(name) ||
            !UnsentContentMark::present(downloads / name))
            continue;
        Item item{Where::NoStore, {}, {}, {}, downloads / name, nullptr};
        // The version folder stays in the kept path so that equal file names do not meet: for
        // content `c1`, `c1/v2/a.txt` goes below `Other workspaces/c1/v2`.
        for (const auto& file : filesBelow(downloads / name))
            item.pieces.push_back({file, fs::path(kOtherWorkspaces) / name / file.parent_path().lexically_relative(downloads / name),
                                   ContentKeeper::keptName(file.filename().string(), name)});
        if (!item.pieces.empty())
            items.push_back(std::move(item));
    }
}

void listWaiting(const fs::path& data, std::vector<Item>& items)
{
    const fs::path waiting = data / kNotYetKeptFolder;
    // The path below the waiting folder already mirrors the workspace, so `Team/Docs/a.txt` goes
    // below `Team/Docs` under the name it has. Each file is its own `content`, so one can go while
    // its neighbours stay.
    for (const auto& file : filesBelow(waiting))
        items.push_back({Where::NotYetKept, {}, {}, {{file, file.parent_path().lexically_relative(waiting), file.filename().string()}},
                         file, nullptr});
}

}  // namespace

std::vector<Item> UnsentInventory::list(ServiceRegistry& registry)
{
    assertMain();
    auto general = GeneralStore::daoOf(registry);
    std::vector<Store> stores;
    for (const auto& [tenantID, service] : registry.tenants()) {
        auto manager = std::dynamic_pointer_cast<TenantManager>(service);
        auto dao = manager ? manager->dao() : nullptr;
        // A tenant without a store is skipped, so its marked content turns up as `NoStore`.
        if (!dao)
            continue;
        auto tenant = general ? general->tenant().findByID(tenantID) : nullptr;
        stores.push_back({tenantID, dao, tenant && tenant->held() ? Where::Held : Where::Running});
    }
    std::vector<Item> items;
    auto data = registry.context()->dataDirectoryURL();
    if (data)
        listContent(*data, stores, items);
    // Has to follow listContent(), whose entries listNoted() looks for and relabels.
    for (const auto& store : stores)
        listNoted(*store.dao, store.tenantID, items);
    if (data)
        listWaiting(*data, items);
    return items;
}

UnsentInventory::Lookup UnsentInventory::lookUpIn(ServiceRegistry& registry, const std::string& tenantID)
{
    assertMain();
    auto general = GeneralStore::daoOf(registry);
    auto tenant = general ? general->tenant().findByID(tenantID) : nullptr;
    const Where where = tenant && tenant->held() ? Where::Held : Where::Running;
    // The notes and the held state are read once, here, so the lookup answers from a snapshot and
    // a later change needs a new lookup. The shared pointer to the keeper lets the lookup outlive
    // this call.
    const auto notedIDs = ServiceRemoval::notedFileIDs(tenantID);
    const std::set<std::string> noted(notedIDs.begin(), notedIDs.end());
    auto keeper = ContentKeeper::of(registry).shared_from_this();
    return [keeper, tenantID, where, noted](const std::shared_ptr<DBFile>& file) -> std::optional<Item> {
        auto document = file ? file->document() : nullptr;
        if (!file || !(document ? keeper->holdsUnsent(*document) : keeper->holdsUnsent(*file)))
            return std::nullopt;
        return recordItem(file, tenantID, noted.contains(file->entityID()) ? Where::FailedSetAside : where);
    };
}

std::vector<Item> UnsentInventory::listOnDisk(const fs::path& dataDirectory)
{
    std::vector<Item> items;
    // With no stores, listNamed() answers false at once, so the marks alone decide and no record
    // is asked for.
    listContent(dataDirectory, {}, items);
    listWaiting(dataDirectory, items);
    return items;
}

std::vector<Item> UnsentInventory::toSetAside(const std::vector<Item>& items, SignOut signOut)
{
    std::vector<Item> chosen;
    for (const auto& item : items)
        if (signOut == SignOut::Forced || !item.onTheDrive())
            chosen.push_back(item);
    return chosen;
}

std::vector<fs::path> UnsentInventory::spared(const std::vector<Item>& items)
{
    std::vector<fs::path> paths;
    // Several items may share one content path, which is then given once, in the order first met.
    for (const auto& item : items)
        if (!item.content.empty() && std::find(paths.begin(), paths.end(), item.content) == paths.end())
            paths.push_back(item.content);
    return paths;
}

std::string UnsentInventory::tenantFolderName(const std::string& tenantID)
{
    auto general = GeneralStore::daoOf(ServiceRegistry::shared());
    auto tenant = general ? general->tenant().findByID(tenantID) : nullptr;
    // The tenant's `filename()` is used when it is a safe single component, and its `name()`
    // otherwise. Without a record the name is empty, and only the tenant's identifier is left to
    // tell the folder apart.
    if (tenant && !tenant->filename().empty() && PathUtil::isSafePathComponent(tenant->filename()))
        return ContentKeeper::keptName(tenant->filename(), tenantID);
    return ContentKeeper::keptName(tenant ? tenant->name() : std::string(), tenantID);
}

fs::path UnsentInventory::keptBelow(const DBFile& file, const std::string& tenantID)
{
    fs::path folder = tenantFolderName(tenantID);
    // An unsafe name is left out, not joined: an absolute one would replace the whole path, and
    // `..` would climb out of the kept folder. The other containers still count, so the result can
    // be shorter than the place on the drive.
    for (const auto& container : file.ancestors())
        if (container && PathUtil::isSafePathComponent(container->filename()))
            folder /= container->filename();
    return folder;
}

}  // namespace quorvia
