/*
 * Runs one command-line verb against the signed-in drive and reports a refusal or an empty string.
 * Words that are paths are first turned into the name the drive shows now, then run picks a branch
 * that checks the arguments and passes the work to the file manager's channel, the conflict
 * resolver, a tenant's sync or a scripting command. Refusals travel back as strings to one closing
 * answer. Only the container fetch answers by itself, since its outcome comes later, and a shared
 * once-only answer settles whether its end or the timeout counts.
 */
#include "CoreLib/CommandLine/CommandLineVerbs.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/PathUtil.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Conflicts/ConflictResolution.h"
#include "CoreLib/Finder/AppCommChannel.h"
#include "CoreLib/Finder/MessageHandlers.h"
#include "CoreLib/Persistence/DAOGeneral.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DBIFolder.h"
#include "CoreLib/Persistence/DBTenant.h"
#include "CoreLib/Persistence/GeneralStore.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "CoreLib/Sync/OSACommands.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/Reachability.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <memory>

namespace quorvia {

namespace {

// Answers once: the first of a fetch's end and the wait's end wins.
class OnceAnswer {
public:
    explicit OnceAnswer(CommandLineVerbs::Answer answer) : answer_(std::move(answer)) {}
    void operator()(const std::string& refusal)
    {
        if (!answer_)
            return;
        // Moved out and cleared before the call, so that a second call, even one made from within
        // the answer, finds nothing to do.
        auto answer = std::move(answer_);
        answer_ = nullptr;
        answer(refusal);
    }

private:
    CommandLineVerbs::Answer answer_;
};

// At least one valid tenant must be stored; a general store that is not available counts as not
// signed in.
bool signedIn()
{
    auto general = GeneralStore::daoOf(ServiceRegistry::shared());
    return general && !general->tenant().findValid().empty();
}

// Why a path given to a verb names nothing the verb can act on; empty when it names an item of
// the drive (a tenant folder included when `tenantsToo`).
std::string problemWithPath(const std::string& path, bool tenantsToo)
{
    auto relative = MessageHandler::normalized(path);
    if (!relative || *relative == "/")
        return fmt::format("{} is not an item of the drive at {}", path,
                           ServiceRegistry::shared().context()->mountPath());
    if (MessageHandler::nodeAt(*relative))
        return {};
    // A tenant folder is recognised by exactly two path components together with a known tenant
    // ID, because the node lookup above did not find it.
    if (tenantsToo && PathUtil::pathComponents(*relative).size() == 2 && MessageHandler::tenantIDAt(*relative))
        return {};
    return fmt::format("no item of the drive at {}", path);
}

// The path as given, or the document's other name on the drive: a document shows as
// "NAME.quorvia" until its content is here and as "NAME" from then on, and a script may name it
// either way whichever it shows now.
std::string asShownOnTheDrive(const std::string& path)
{
    // Words without a leading slash are identifiers or a conflict method, not paths, and pass
    // through unchanged.
    if (path.empty() || path.front() != '/')
        return path;
    auto relative = MessageHandler::normalized(path);
    // A name that already finds a node is kept, so the other name is tried only when the given one
    // finds nothing.
    if (!relative || MessageHandler::nodeAt(*relative))
        return path;
    const std::string other = PathUtil::hasCloudExtension(path) ? PathUtil::stringByDeletingCloudExtension(path)
                                                                : PathUtil::stringByAppendingCloudExtension(path);
    auto otherRelative = MessageHandler::normalized(other);
    // Only a file is accepted under the other name. If "/drive/T/Plan.quorvia" finds nothing but
    // the file "/drive/T/Plan" exists, the latter is returned; a folder called "Plan" would leave
    // the path as given.
    if (otherRelative && std::dynamic_pointer_cast<DBFile>(MessageHandler::nodeAt(*otherRelative)))
        return other;
    return path;
}

void handToChannel(const char* message, const nlohmann::json& payload)
{
    auto channel = std::dynamic_pointer_cast<AppCommChannel>(ServiceRegistry::shared().finder());
    // The JSON is dumped compactly with non-ASCII text kept as it is. Linux paths can hold bytes
    // that are not UTF-8, on which dump would throw by default; the replace handler substitutes
    // them instead.
    if (channel)
        channel->messageReceived(message, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string offlineChoice(const std::string& name, const std::vector<std::string>& paths)
{
    if (!signedIn())
        return "not signed in";
    // All paths are checked before the one message is sent, so a single bad path refuses the whole
    // command and changes nothing.
    for (const auto& path : paths)
        if (auto problem = problemWithPath(path, true); !problem.empty())
            return problem;
    handToChannel(name == "keep-offline" ? kMessageSyncNode : kMessageUnsyncNode, {{"paths", paths}});
    return {};
}

bool isTenantFolder(const std::string& path)
{
    auto relative = MessageHandler::normalized(path);
    return relative && PathUtil::pathComponents(*relative).size() == 2 && MessageHandler::tenantIDAt(*relative);
}

std::string shareLink(const std::string& path)
{
    // Tested before the general path check so that a workspace gets a refusal of its own.
    if (isTenantFolder(path))
        return fmt::format("{} is a workspace: links are shared of a collection, folder or document in it", path);
    if (auto problem = problemWithPath(path, false); !problem.empty())
        return problem;
    auto reachability = ServiceRegistry::shared().context()->reachability();
    // Only a definite answer of unreachable refuses; without a reachability object the request
    // goes ahead.
    if (reachability && !reachability->reachable())
        return "the service cannot be reached: a link needs a connection";
    handToChannel(kMessageLink, {{"path", path}});
    return {};
}

std::string resolveConflict(const std::string& method, const std::string& path)
{
    if (auto problem = problemWithPath(path, false); !problem.empty())
        return problem;
    if (!ConflictResolution::resolve(method, path))
        return fmt::format("{} has no conflict to resolve", path);
    return {};
}

// The identifiers "WORKSPACE.ID" of the item at a drive path (as a window shows it), for the
// verbs that take identifiers; anything else is taken as identifiers already.
std::string identifiersOf(const std::string& argument, bool document, std::string& refusal)
{
    if (argument.empty() || argument.front() != '/')
        return argument;
    if (auto problem = problemWithPath(argument, false); !problem.empty()) {
        refusal = problem;
        return {};
    }
    // Both the normalized path and the node exist here, because problemWithPath came back empty
    // with tenant folders excluded.
    auto node = MessageHandler::nodeAt(*MessageHandler::normalized(argument));
    if (document) {
        auto file = std::dynamic_pointer_cast<DBFile>(node);
        auto owner = file ? file->document() : nullptr;
        if (!owner) {
            refusal = fmt::format("{} is not a document", argument);
            return {};
        }
        // The identifier is that of the document owning the file, not of the file record the path
        // led to.
        return node->tenantID() + "." + owner->entityID();
    }
    if (!std::dynamic_pointer_cast<DBIFolder>(node)) {
        refusal = fmt::format("{} is not a collection or folder", argument);
        return {};
    }
    return node->tenantID() + "." + node->entityID();
}

std::string syncDocument(const std::string& parameter)
{
    const auto [tenantID, documentID] = OSACommand::splitParameter(parameter);
    auto manager = TenantManager::forTenant(tenantID);
    auto dao = manager ? manager->dao() : nullptr;
    if (!dao)
        return fmt::format("no workspace {} is signed in", tenantID);
    // A document record without files is refused just like an unknown one.
    auto document = dao->document().findByID(documentID);
    if (!document || document->files().empty())
        return fmt::format("no document {} in workspace {}", documentID, tenantID);
    OSASyncDocument command;
    command.setDirectParameter(parameter);
    command.performDefaultImplementation();
    return {};
}

// A tenant folder is kept offline as a whole, as the Sync tab's tick of a tenant does.
std::string syncTenantAt(const std::string& path)
{
    // The caller must have checked the path with isTenantFolder, as the normalized path is
    // dereferenced unchecked.
    auto tenantID = MessageHandler::tenantIDAt(*MessageHandler::normalized(path));
    auto manager = tenantID ? TenantManager::forTenant(*tenantID) : nullptr;
    auto sync = manager ? manager->sync() : nullptr;
    if (!sync)
        return fmt::format("no workspace at {} is signed in", path);
    // Reaching this line means tenantID holds a value, since without one there is no manager and
    // so no sync; the refresh below relies on that.
    sync->syncTenant();
    if (auto workspace = ServiceRegistry::shared().workspace())
        workspace->refreshTenantPath(*tenantID);
    return {};
}

void syncContainer(const std::string& parameter, const std::shared_ptr<OnceAnswer>& answer, double waitSeconds)
{
    const auto [tenantID, containerID] = OSACommand::splitParameter(parameter);
    if (!TenantManager::forTenant(tenantID)) {
        (*answer)(fmt::format("no workspace {} is signed in", tenantID));
        return;
    }
    OSASyncContainer command;
    command.setDirectParameter(parameter);
    // Set before the command starts, so that an end reported during the start is not missed. The
    // callback captures copies and the shared answer, because it can run after this function has
    // returned.
    command.setFinished([answer, containerID, tenantID](bool synced) {
        (*answer)(synced ? std::string() : fmt::format("no collection or folder {} in workspace {}", containerID, tenantID));
    });
    command.performDefaultImplementation();
    // The timer is not cancelled when the fetch ends first; its late call then finds the answer
    // already used. If it fires first, the empty string reports the command as queued and a later
    // failure goes unreported.
    mainQueue().after(waitSeconds, [answer] { (*answer)({}); });
}

}  // namespace

// Must be called on the main thread, which also lets OnceAnswer do without a lock. Each path
// through here ends in one use of the shared answer, directly or through syncContainer.
void CommandLineVerbs::run(const std::vector<std::string>& words, Answer answer, double waitSeconds)
{
    assertMain();
    auto once = std::make_shared<OnceAnswer>(std::move(answer));
    if (words.empty()) {
        (*once)("no command");
        return;
    }
    const std::string& name = words.front();
    std::vector<std::string> arguments;
    for (auto word = words.begin() + 1; word != words.end(); ++word)
        arguments.push_back(asShownOnTheDrive(*word));
    QV_LOG_INFO(kLogContextCore, "Command line: {} with {} argument(s)", name, arguments.size());
    std::string refusal;
    if (name == "keep-offline" || name == "release") {
        refusal = offlineChoice(name, arguments);
    } else if (name == "share-link" && arguments.size() == 1) {
        refusal = shareLink(arguments.front());
    } else if (name == "resolve-conflict" && arguments.size() == 2) {
        refusal = resolveConflict(arguments[0], arguments[1]);
    } else if (name == "sync-container" && arguments.size() == 1 && isTenantFolder(arguments.front())) {
        // This case stands before the general one for the same verb, which would otherwise take
        // tenant folders too.
        refusal = syncTenantAt(arguments.front());
    } else if (name == "sync-container" && arguments.size() == 1) {
        const auto identifiers = identifiersOf(arguments.front(), false, refusal);
        if (refusal.empty()) {
            syncContainer(identifiers, once, waitSeconds);
            // Leaves before the closing answer, whose empty refusal would win over the fetch's
            // real outcome.
            return;
        }
    } else if (name == "sync-document" && arguments.size() == 1) {
        const auto identifiers = identifiersOf(arguments.front(), true, refusal);
        if (refusal.empty())
            refusal = syncDocument(identifiers);
    } else if ((name == "sync-all" || name == "unsync-all") && !signedIn()) {
        // Catches only the signed-out case; when signed in, both verbs go on to the named commands
        // below.
        refusal = "not signed in";
    } else if (auto command = OSACommand::named(name); command && !OSACommand::takesParameter(name)) {
        // Commands that need a parameter are kept out of this branch, since none is set here.
        command->performDefaultImplementation();
    } else {
        refusal = fmt::format("unknown command {}", name);
    }
    if (!refusal.empty())
        QV_LOG_WARN(kLogContextCore, "Command line: {} refused: {}", name, X(refusal));
    (*once)(refusal);
}

}  // namespace quorvia
