#include "CoreLib/DataProvider/Root/ServiceRemoval.h"

#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/PathUtil.h"
#include "CoreLib/Base/QVUINotificationManager.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/DataProvider/Root/KeptNotices.h"
#include "CoreLib/DataProvider/Root/RemovalCarrier.h"
#include "CoreLib/Persistence/DBFile.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"

#include <set>

namespace quorvia {

namespace fs = std::filesystem;

namespace {

std::string listed(const std::vector<std::string>& names)
{
    std::string list;
    for (const auto& name : names)
        list += (list.empty() ? "" : ", ") + name;
    return list;
}

std::string filesCounted(std::size_t count) { return std::to_string(count) + (count == 1 ? " file" : " files"); }

std::string held(const std::vector<std::string>& names, const std::string& why)
{
    return listed(names) + " held changes not yet sent when the service took " + (names.size() == 1 ? "it" : "them") +
           " off this drive (" + why + ")";
}

// The words of one notice for a whole removal: what was set aside and where, and what stays on
// the drive to go up as a new document; the summary counts each as it is.
QVUINotificationManager::KeptWork keptWords(const std::string& why, const std::vector<std::string>& setAside,
                                            const fs::path& keptIn, const std::vector<std::shared_ptr<DBFile>>& keptAsNew)
{
    std::vector<std::string> stayed;
    std::set<std::string> places;
    for (const auto& file : keptAsNew) {
        stayed.push_back(file->filename());
        places.insert(PathUtil::stringByDeletingLastPathComponent(file->fullPath()));
    }
    const bool oneStays = stayed.size() == 1;
    const std::string stays = std::string(oneStays ? "stays" : "stay") + " on the drive";
    QVUINotificationManager::KeptWork notice;
    const std::string counted = filesCounted(setAside.size() + stayed.size()) + " with changes not yet sent";
    if (stayed.empty())
        notice.summary = counted + " kept";
    else if (setAside.empty())
        notice.summary = counted + " " + stays;
    else
        notice.summary = counted + ": " + std::to_string(setAside.size()) + " kept, " + std::to_string(stayed.size()) + " " + stays;
    if (!setAside.empty()) {
        notice.body = held(setAside, why) + ": kept in " + keptIn.string() + ".";
        notice.folder = keptIn.string();
    }
    if (stayed.empty())
        return notice;
    // One folder is named; files in several stay each in its own.
    const std::string where = places.size() == 1 ? " (" + *places.begin() + ")" : std::string();
    notice.body += (notice.body.empty() ? "" : " ") + held(stayed, why) +
                   (oneStays ? ": it stays where it was" : ": they stay where they were") + where + " and go" +
                   (oneStays ? "es up as a new document." : " up as new documents.");
    if (notice.folder.empty())
        notice.folder = PathUtil::stringByDeletingLastPathComponent(keptAsNew.front()->fullPath());
    return notice;
}

}  // namespace

void ServiceRemoval::remove(Request request, std::function<void()> done)
{
    RemovalCarrier::carry(std::move(request), std::move(done));
}

void ServiceRemoval::tellKept(ServiceRegistry& registry, const std::string& why, const std::vector<std::string>& setAside,
                              const fs::path& keptIn, const std::vector<std::shared_ptr<DBFile>>& keptAsNew,
                              const std::optional<KeptNotices::Note>& note)
{
    auto notices = registry.uiNotificationManager();
    if (setAside.empty() && keptAsNew.empty()) {
        if (note)
            KeptNotices::told(registry, *note, true);  // nothing to tell
        return;
    }
    if (!notices) {
        if (note)
            KeptNotices::told(registry, *note, false);
        return;
    }
    auto notice = keptWords(why, setAside, keptIn, keptAsNew);
    if (note)
        notice.answered = [registry = registry.weak_from_this(), note = *note, summary = notice.summary,
                           body = notice.body](bool heard) {
            auto held = registry.lock();
            if (held && heard)
                KeptNotices::told(*held, note, true);
            else if (held)
                KeptNotices::tellInWindow(*held, note, summary, body);
        };
    notices->showKept(notice);
}

void ServiceRemoval::tellPendingNotices(ServiceRegistry& registry)
{
    assertMain();
    KeptNotices::takeUntold(registry, [registry = registry.weak_from_this()](std::vector<KeptNotices::Untold> untold) {
        auto held = registry.lock();
        for (const auto& each : untold)
            if (held)
                tellKept(*held, each.note.why, each.names, each.note.folder, {}, each.note);
    });
}

}  // namespace quorvia
