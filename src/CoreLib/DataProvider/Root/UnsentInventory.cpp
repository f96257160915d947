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

bool isRegular(const fs::path& path)
{
    std::error_code ignored;
    return fs::is_regular_file(fs::symlink_status(path, ignored));
}

// A name beside `name` for the service's side of a conflict.
std::string servicesSideName(const std::string& name)
{
    const fs::path path(name);
    return path.stem().string() + " (version on the service)" + path.extension().string();
}

// The record's bytes: the person's version, and the service's side of an open conflict.
std::optional<Item> recordItem(const std::shared_ptr<DBFile>& file, const std::string& tenantID, Where where)
{
    auto document = file->document();
    auto from = document ? document->dataFileURL() : file->dataFileURL();
    auto content = document ? document->dataDirectoryURL() : file->dataDirectoryURL();
    if (!from || !content || !isRegular(*from))
        return std::nullopt;
    const fs::path below = UnsentInventory::keptBelow(*file, tenantID);
    const std::string name = ContentKeeper::keptName(file->filename(), file->entityID());
    Item item{where, tenantID, file->relativePath(), {{*from, below, name}}, *content, file};
    if (auto other = document && document->hasConflict() ? document->conflictDataFileURL() : std::nullopt;
        other && *other != *from && isRegular(*other))
        item.pieces.push_back({*other, below, ContentKeeper::keptName(servicesSideName(file->filename()), file->entityID())});
    return item;
}

// The file a document is best known by: a shown one first.
std::shared_ptr<DBFile> shownFileOf(const DBDocument& document)
{
    std::shared_ptr<DBFile> shown;
    for (const auto& file : document.files())
        if (file && !file->isDeleted() && (!shown || (file->visible() && !shown->visible())))
            shown = file;
    return shown;
}

void listStore(DAOTenant& dao, const std::string& tenantID, Where where, std::vector<Item>& items,
               std::set<std::string>& named)
{
    for (const auto& document : dao.document().findAll()) {
        if (!document)
            continue;
        named.insert(document->entityID());
        auto shown = ContentKeeper::holdsUnsent(*document) ? shownFileOf(*document) : nullptr;
        if (auto item = shown ? recordItem(shown, tenantID, where) : std::nullopt)
            items.push_back(std::move(*item));
    }
    for (const auto& file : dao.file().regularWithoutDocument()) {
        if (!file)
            continue;
        named.insert(file->entityID());
        if (!ContentKeeper::holdsUnsent(*file))
            continue;
        if (auto item = recordItem(file, tenantID, where))
            items.push_back(std::move(*item));
    }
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
        if (!item)
            continue;
        auto listed = std::find_if(items.begin(), items.end(), [&](const Item& each) { return each.content == item->content; });
        if (listed != items.end())
            listed->where = Where::FailedSetAside;
        else
            items.push_back(std::move(*item));
    }
}

// Every regular file below `folder`, the dot files (marks, partial copies) aside.
std::vector<fs::path> filesBelow(const fs::path& folder)
{
    std::vector<fs::path> files;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::error_code ignored;
        if (it->is_regular_file(ignored) && !it->is_symlink(ignored) && !it->path().filename().string().starts_with("."))
            files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Marked content no running store names: which version folder holds the person's bytes is
// unknown, so every file of every version folder is kept, under the content's identifier.
void listUnnamed(const fs::path& data, const std::set<std::string>& named, std::vector<Item>& items)
{
    const fs::path downloads = data / kDownloadsDirectory;
    for (const auto& name : UnsentContentMark::markedFolders(downloads)) {
        if (named.contains(name) || !PathUtil::isSafePathComponent(name))
            continue;
        Item item{Where::NoStore, {}, {}, {}, downloads / name, nullptr};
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
    for (const auto& file : filesBelow(waiting))
        items.push_back({Where::NotYetKept, {}, {}, {{file, file.parent_path().lexically_relative(waiting), file.filename().string()}},
                         file, nullptr});
}

}  // namespace

std::vector<Item> UnsentInventory::list(ServiceRegistry& registry)
{
    assertMain();
    std::vector<Item> items;
    std::set<std::string> named;
    auto general = GeneralStore::daoOf(registry);
    for (const auto& [tenantID, service] : registry.tenants()) {
        auto manager = std::dynamic_pointer_cast<TenantManager>(service);
        auto dao = manager ? manager->dao() : nullptr;
        if (!dao)
            continue;
        auto tenant = general ? general->tenant().findByID(tenantID) : nullptr;
        listStore(*dao, tenantID, tenant && tenant->held() ? Where::Held : Where::Running, items, named);
        listNoted(*dao, tenantID, items);
    }
    if (auto data = registry.context()->dataDirectoryURL()) {
        listUnnamed(*data, named, items);
        listWaiting(*data, items);
    }
    return items;
}

std::vector<Item> UnsentInventory::listOnDisk(const fs::path& dataDirectory)
{
    std::vector<Item> items;
    listUnnamed(dataDirectory, {}, items);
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
    for (const auto& item : items)
        if (!item.content.empty() && std::find(paths.begin(), paths.end(), item.content) == paths.end())
            paths.push_back(item.content);
    return paths;
}

std::string UnsentInventory::tenantFolderName(const std::string& tenantID)
{
    auto general = GeneralStore::daoOf(ServiceRegistry::shared());
    auto tenant = general ? general->tenant().findByID(tenantID) : nullptr;
    if (tenant && !tenant->filename().empty() && PathUtil::isSafePathComponent(tenant->filename()))
        return ContentKeeper::keptName(tenant->filename(), tenantID);
    return ContentKeeper::keptName(tenant ? tenant->name() : std::string(), tenantID);
}

fs::path UnsentInventory::keptBelow(const DBFile& file, const std::string& tenantID)
{
    fs::path folder = tenantFolderName(tenantID);
    for (const auto& container : file.ancestors())
        if (container && PathUtil::isSafePathComponent(container->filename()))
            folder /= container->filename();
    return folder;
}

}  // namespace quorvia
