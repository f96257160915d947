/*
 * Joins what several removals of one tenant kept into one notice. hold makes or joins the tenant's
 * gathering, tell adds a part and its notes while that gathering lives, and the destructor of the
 * last hold sends everything to tellNow on the main thread. tellNow lets words build the text,
 * shows it and ends the notes by the answer it gets. The map keeps weak pointers, so the callers'
 * holds alone decide how long a gathering lasts.
 */
#include "CoreLib/DataProvider/Root/KeptWorkGathering.h"

#include "CoreLib/Base/PathUtil.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "Platform/MainQueue.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <set>

namespace quorvia {

namespace fs = std::filesystem;

namespace {

using File = KeptNotices::File;

// The gatherings under way, by tenant (main thread). A gathering lives while its holds do.
std::map<std::string, std::weak_ptr<KeptWorkGathering::Hold>>& gatherings()
{
    static std::map<std::string, std::weak_ptr<KeptWorkGathering::Hold>> byTenant;
    return byTenant;
}

void addOnce(std::vector<std::string>& list, const std::string& item)
{
    if (std::find(list.begin(), list.end(), item) == list.end())
        list.push_back(item);
}

std::string joined(const std::vector<std::string>& items, const char* separator)
{
    std::string text;
    for (const auto& item : items)
        text += (text.empty() ? "" : separator) + item;
    return text;
}

std::string filesCounted(std::size_t count) { return std::to_string(count) + (count == 1 ? " file" : " files"); }

std::string held(const std::vector<std::string>& names, const std::vector<std::string>& whys)
{
    // For the names a.txt and b.txt and the single reason "erased" this gives "a.txt, b.txt held
    // changes not yet sent when the service took them off this drive (erased)"; the caller adds
    // where they are now.
    return joined(names, ", ") + " held changes not yet sent when the service took " + (names.size() == 1 ? "it" : "them") +
           " off this drive (" + joined(whys, "; ") + ")";
}

void endNotes(ServiceRegistry& registry, const std::vector<KeptNotices::Note>& notes, bool heard)
{
    for (const auto& note : notes)
        KeptNotices::told(registry, note, heard);
}

}  // namespace

KeptWorkGathering::Hold::~Hold()
{
    if (parts_.empty() && notes_.empty())
        return;
    // Parts and notes are moved into the closure because this object is gone once the destructor
    // returns, while the telling may run later on the main thread.
    onMain([parts = std::move(parts_), notes = std::move(notes_)]() mutable {
        tellNow(ServiceRegistry::shared(), parts, std::move(notes));
    });
}

std::shared_ptr<KeptWorkGathering::Hold> KeptWorkGathering::hold(const std::string& tenantID)
{
    assertMain();
    auto& slot = gatherings()[tenantID];
    // An ended gathering leaves an expired pointer in its slot; lock then gives null and a fresh
    // hold takes the slot.
    if (auto underWay = slot.lock())
        return underWay;
    auto made = std::make_shared<Hold>();
    slot = made;
    return made;
}

void KeptWorkGathering::tell(ServiceRegistry& registry, const std::string& tenantID, Part part,
                             std::vector<KeptNotices::Note> notes)
{
    assertMain();
    auto found = gatherings().find(tenantID);
    auto gathering = found == gatherings().end() ? nullptr : found->second.lock();
    if (!gathering) {
        // The slot of an ended gathering is dropped here, and the part is told on its own like one
        // that was never held.
        if (found != gatherings().end())
            gatherings().erase(found);
        tellNow(registry, {std::move(part)}, std::move(notes));
        return;
    }
    // A part with nothing to tell ends its notes now rather than with the others.
    if (!namesAny({part})) {
        endNotes(registry, notes, true);
        return;
    }
    gathering->parts_.push_back(std::move(part));
    std::move(notes.begin(), notes.end(), std::back_inserter(gathering->notes_));
}

void KeptWorkGathering::tellNow(ServiceRegistry& registry, const std::vector<Part>& parts, std::vector<KeptNotices::Note> notes)
{
    assertMain();
    if (!namesAny(parts)) {
        endNotes(registry, notes, true);  // nothing to tell
        return;
    }
    auto notices = registry.uiNotificationManager();
    if (!notices) {
        // With nobody to show the notice the notes end unheard: their files stay and takeUntold
        // can offer them again.
        endNotes(registry, notes, false);
        return;
    }
    auto notice = words(parts);
    // Not taken by a notification server, the notice is shown in a window.
    if (!notes.empty())
        notice.answered = [registry = registry.weak_from_this(), notes = std::move(notes), summary = notice.summary,
                           body = notice.body](bool heard) {
            // The answer can come long after this call, so the registry is held weakly. If it is
            // gone, no note is ended and the files wait on disk for the next start.
            auto held = registry.lock();
            if (held && heard)
                endNotes(*held, notes, true);
            else if (held)
                KeptNotices::tellInWindow(*held, notes, summary, body);
        };
    notices->showKept(notice);
}

bool KeptWorkGathering::namesAny(const std::vector<Part>& parts)
{
    return std::any_of(parts.begin(), parts.end(), [](const Part& part) { return !part.setAside.empty() || !part.stays.empty(); });
}

QVUINotificationManager::KeptWork KeptWorkGathering::words(const std::vector<Part>& parts)
{
    struct Kept {
        fs::path folder;
        std::vector<std::string> names;
        std::vector<std::string> whys;
    };
    struct Staying {
        File file;
        std::string why;
    };
    std::vector<Kept> kept;
    std::vector<Staying> stays;
    // An empty path matches nothing, so files without a known path are neither merged with one
    // another nor dropped from the staying list.
    const auto samePath = [](const std::string& path) {
        return [&path](const Staying& staying) { return !path.empty() && staying.file.path == path; };
    };
    for (const auto& part : parts) {
        for (const auto& file : part.setAside) {
            // Set aside after it stayed: it is in the kept folder now.
            std::erase_if(stays, samePath(file.path));
            // Parts with the same kept folder share one group and so one sentence in the body,
            // with each distinct reason named once.
            auto group = std::find_if(kept.begin(), kept.end(), [&](const Kept& one) { return one.folder == part.keptIn; });
            if (group == kept.end())
                group = kept.insert(kept.end(), Kept{part.keptIn, {}, {}});
            group->names.push_back(file.name);
            addOnce(group->whys, part.why);
        }
        // The first entry for a path wins: when a later part reports the same file as staying,
        // neither the file nor that part's reason is added again.
        for (const auto& file : part.stays)
            if (std::none_of(stays.begin(), stays.end(), samePath(file.path)))
                stays.push_back({file, part.why});
    }

    std::size_t setAside = 0;
    for (const auto& group : kept)
        setAside += group.names.size();
    const bool oneStays = stays.size() == 1;
    const std::string stay = std::string(oneStays ? "stays" : "stay") + " on the drive";
    QVUINotificationManager::KeptWork notice;
    // Two files set aside and one staying give "3 files with changes not yet sent: 2 kept, 1 stays
    // on the drive"; the one staying file alone gives "1 file with changes not yet sent stays on
    // the drive".
    const std::string counted = filesCounted(setAside + stays.size()) + " with changes not yet sent";
    if (stays.empty())
        notice.summary = counted + " kept";
    else if (setAside == 0)
        notice.summary = counted + " " + stay;
    else
        notice.summary = counted + ": " + std::to_string(setAside) + " kept, " + std::to_string(stays.size()) + " " + stay;

    std::string body;
    for (const auto& group : kept)
        body += (body.empty() ? "" : " ") + held(group.names, group.whys) + ": kept in " + group.folder.string() + ".";
    if (!kept.empty())
        notice.folder = kept.front().folder.string();
    if (!stays.empty()) {
        std::vector<std::string> names, whys;
        std::set<std::string> places;
        for (const auto& staying : stays) {
            names.push_back(staying.file.name);
            addOnce(whys, staying.why);
            places.insert(PathUtil::stringByDeletingLastPathComponent(staying.file.path));
        }
        // One folder is named; files in several stay each in its own.
        const std::string where = places.size() == 1 ? " (" + *places.begin() + ")" : std::string();
        // For one file a.txt in /docs the sentence ends ": it stays where it was (/docs) and goes
        // up as a new document."; with files from two folders the bracket is left out.
        body += (body.empty() ? "" : " ") + held(names, whys) + (oneStays ? ": it stays where it was" : ": they stay where they were") +
                where + " and go" + (oneStays ? "es up as a new document." : " up as new documents.");
        if (notice.folder.empty())
            notice.folder = PathUtil::stringByDeletingLastPathComponent(stays.front().file.path);
    }
    notice.body = std::move(body);
    return notice;
}

}  // namespace quorvia
