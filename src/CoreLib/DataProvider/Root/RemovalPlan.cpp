#include "CoreLib/DataProvider/Root/RemovalPlan.h"

#include <algorithm>
#include <functional>

namespace quorvia {

namespace {

using Action = RemovalPlan::Action;
using Kind = RemovalPlan::Action::Kind;

bool isAbove(const RemovalPlan::Input& input, std::size_t above, std::size_t node)
{
    for (auto at = input.nodes[node].parent; at < input.nodes.size(); at = input.nodes[at].parent)
        if (at == above)
            return true;
    return false;
}

// The nodes below `node` in the table, at any depth.
std::vector<std::size_t> below(const RemovalPlan::Input& input, std::size_t node)
{
    std::vector<std::size_t> found;
    for (std::size_t i = 0; i < input.nodes.size(); ++i)
        if (isAbove(input, node, i))
            found.push_back(i);
    return found;
}

}  // namespace

std::optional<Action> RemovalPlan::firstFor(const Input& input, std::size_t index, std::set<std::string>& asked)
{
    const Node& file = input.nodes[index];
    if (!file.file || !file.live())
        return std::nullopt;
    if (file.inFlight)
        return Action{Kind::LeaveToOtherRemoval, {index}};
    const bool containerStays = file.parent == kStays || input.makeAgainAround;
    if (file.document.empty()) {
        if (!file.unsent)
            return std::nullopt;
        if (containerStays)
            return Action{Kind::StayAsNewDocument, {index}};
        return file.bytesOnDisk ? std::optional(Action{Kind::SetAside, {index}}) : std::nullopt;
    }
    // One placement answers for its document; the person's own delete is theirs to finish, and a
    // document still shown elsewhere lives on there.
    if (!asked.insert(file.document).second || file.ownDeleteWaits || file.shownElsewhere || !file.unsent)
        return std::nullopt;
    if (containerStays)
        return Action{Kind::KeepAsNewDocument, {index}, {}, file.livePlacements <= 1, file.bytesOnDisk};
    // No bytes on the disk (moved already, or a change only waits for them): nothing holds the removal.
    return file.bytesOnDisk ? std::optional(Action{Kind::SetAside, {index}}) : std::nullopt;
}

std::vector<Action> RemovalPlan::first(const Input& input)
{
    std::vector<Action> actions;
    std::set<std::string> asked;
    for (std::size_t i = 0; i < input.nodes.size(); ++i)
        if (auto action = firstFor(input, i, asked))
            actions.push_back(std::move(*action));
    return actions;
}

std::vector<Action> RemovalPlan::whatFailed(const Input& input, const Outcome& outcome)
{
    if (outcome.notKept.empty())
        return {};
    // Each file is noted with the first node of the request it left with, so that a try again
    // judges it as leaving with that node.
    std::vector<std::size_t> roots;
    for (auto file : outcome.notKept)
        for (std::size_t root = 0; root < input.nodes.size(); ++root) {
            const bool holds = input.nodes[root].root && (root == file || isAbove(input, root, file));
            if (holds && std::find(roots.begin(), roots.end(), root) == roots.end()) {
                roots.push_back(root);
                break;
            }
        }
    std::vector<Action> actions{{Kind::NoteForRetry, outcome.notKept, roots}};
    // Told once: a file noted already (a later removal of the same, a try again) was told of.
    const bool toldBefore = input.failureTold || std::all_of(outcome.notKept.begin(), outcome.notKept.end(), [&](auto file) {
                                return input.nodes[file].unsent == UnsentInventory::Where::FailedSetAside;
                            });
    if (!toldBefore) {
        actions.push_back({Kind::WatchForRoom, {}});
        actions.push_back({Kind::TellNotKept, outcome.notKept});
    }
    return actions;
}

std::vector<Action> RemovalPlan::whatLeaves(const Input& input, const std::set<std::size_t>& keptInPlace,
                                            const std::set<std::size_t>& above)
{
    // A container above what stays is not removed itself: what else it holds leaves instead.
    std::vector<std::size_t> leaving;
    std::function<void(std::size_t)> expand = [&](std::size_t node) {
        if (!above.contains(node)) {
            leaving.push_back(node);
            return;
        }
        for (std::size_t child = 0; child < input.nodes.size(); ++child)
            if (input.nodes[child].parent == node)
                expand(child);
    };
    for (std::size_t i = 0; i < input.nodes.size(); ++i)
        if (input.nodes[i].root)
            expand(i);
    std::vector<Action> actions;
    for (auto node : leaving) {
        const Node& each = input.nodes[node];
        if (each.deleted || keptInPlace.contains(node) || (each.file && each.markedForDeletion))
            continue;
        // Where the drive does not show it, it leaves the mirror alone.
        if (!input.mounted || !each.visible) {
            actions.push_back({Kind::RemoveFromMirror, {node}});
            continue;
        }
        Action remove{Kind::RemoveThroughDrive, {node}};
        for (auto under : below(input, node))
            if (!keptInPlace.contains(under))
                remove.also.push_back(under);
        actions.push_back(std::move(remove));
    }
    return actions;
}

std::vector<Action> RemovalPlan::then(const Input& input, const Outcome& outcome)
{
    std::vector<Action> actions{{Kind::TellKept, {}}};
    if (outcome.keptAny)
        actions.push_back({Kind::TryAgainNoted, {}});
    for (auto& failed : whatFailed(input, outcome))
        actions.push_back(std::move(failed));
    // What could not be set aside stays whole: its record, its place on the drive and the
    // folders above it.
    std::set<std::size_t> keptInPlace = outcome.keptInPlace, staying, above;
    for (auto file : outcome.notKept) {
        if (!input.nodes[file].live())
            continue;
        staying.insert(file);
        keptInPlace.insert(file);
        for (auto at = input.nodes[file].parent; at < input.nodes.size(); at = input.nodes[at].parent)
            above.insert(at);
    }
    if (input.makeAgainAround) {
        // What the keeper protects now holds no document: the files kept and those made on the drive.
        Action around{Kind::MakeAgainAround, {}};
        for (std::size_t i = 0; i < input.nodes.size(); ++i) {
            const Node& node = input.nodes[i];
            if (node.file && node.live() &&
                (staying.contains(i) || outcome.keptAsNew.contains(i) || (node.document.empty() && node.unsent)))
                around.nodes.push_back(i);
        }
        if (!around.nodes.empty()) {
            actions.push_back(std::move(around));
            return actions;
        }
    }
    for (auto& leaving : whatLeaves(input, keptInPlace, above))
        actions.push_back(std::move(leaving));
    return actions;
}

}  // namespace quorvia
