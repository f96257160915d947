#include "CoreLib/DataProvider/Root/ServiceRemoval.h"

#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/DataProvider/Root/KeptNotices.h"
#include "CoreLib/DataProvider/Root/KeptWorkGathering.h"
#include "CoreLib/DataProvider/Root/RemovalCarrier.h"
#include "CoreLib/Persistence/DBFile.h"
#include "Platform/MainQueue.h"

#include <map>
#include <utility>

namespace quorvia {

namespace fs = std::filesystem;

void ServiceRemoval::remove(Request request, std::function<void()> done)
{
    RemovalCarrier::carry(std::move(request), std::move(done));
}

void ServiceRemoval::tellKept(ServiceRegistry& registry, const std::string& tenantID, const std::string& why,
                              const std::vector<KeptNotices::File>& setAside, const fs::path& keptIn,
                              const std::vector<std::shared_ptr<DBFile>>& keptAsNew,
                              const std::optional<KeptNotices::Note>& note)
{
    KeptWorkGathering::Part part{why, keptIn, setAside, {}};
    for (const auto& file : keptAsNew)
        part.stays.push_back({file->filename(), file->fullPath()});
    std::vector<KeptNotices::Note> notes;
    if (note)
        notes.push_back(*note);
    // Files that stay are noted too: their notice may wait for the rest of its gathering.
    if (!part.stays.empty())
        if (auto staying = KeptNotices::add(registry, tenantID, why, {}, part.stays))
            notes.push_back(*staying);
    KeptWorkGathering::tell(registry, tenantID, std::move(part), std::move(notes));
}

void ServiceRemoval::tellPendingNotices(ServiceRegistry& registry)
{
    assertMain();
    KeptNotices::takeUntold(registry, [registry = registry.weak_from_this()](std::vector<KeptNotices::Untold> untold) {
        auto held = registry.lock();
        if (!held)
            return;
        // One notice per tenant, however many notes a kill or an absent server left.
        std::map<std::string, std::pair<std::vector<KeptWorkGathering::Part>, std::vector<KeptNotices::Note>>> byTenant;
        for (auto& each : untold) {
            KeptWorkGathering::Part part{each.note.why, each.note.folder, {}, each.note.stays};
            for (auto& name : each.names)
                part.setAside.push_back({std::move(name), {}});
            auto& [parts, notes] = byTenant[each.note.tenantID];
            parts.push_back(std::move(part));
            notes.push_back(std::move(each.note));
        }
        for (auto& [tenantID, told] : byTenant) {
            auto& [parts, notes] = told;
            KeptWorkGathering::tellNow(*held, parts, std::move(notes));
        }
    });
}

}  // namespace quorvia
