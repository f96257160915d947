#include "Main/CommandHandOver.h"

#include "CoreLib/Base/Constants.h"
#include "UI/FinderChannelBus.h"
#include "UI/ScriptingBus.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

namespace quorvia {

namespace {

struct ScriptingVerb {
    std::string_view name;
    const char* method;
    bool takesParameter;
};

constexpr ScriptingVerb kScriptingVerbs[] = {
    {"sync-all", "SyncAll", false},           {"unsync-all", "UnsyncAll", false},
    {"sync-container", "SyncContainer", true}, {"sync-document", "SyncDocument", true},
    {"cloud-view-on", "CloudViewEnable", false}, {"cloud-view-off", "CloudViewDisable", false},
};

CommandHandOver::Outcome delivered(bool taken)
{
    return taken ? CommandHandOver::Outcome::Delivered : CommandHandOver::Outcome::NoInstance;
}

}  // namespace

CommandHandOver::Outcome CommandHandOver::deliver(const std::vector<std::string>& words)
{
    if (words.empty())
        return Outcome::UsageError;
    const std::string& name = words.front();
    const std::vector<std::string> arguments(words.begin() + 1, words.end());

    for (const auto& verb : kScriptingVerbs) {
        if (verb.name != name)
            continue;
        if (verb.takesParameter && arguments.empty())
            return Outcome::UsageError;
        return delivered(ScriptingBus::callRunningInstance(
            verb.method, verb.takesParameter ? std::optional<std::string>(arguments.front()) : std::nullopt));
    }

    nlohmann::json payload;
    const char* message = nullptr;
    if (name == "keep-offline" || name == "release") {
        if (arguments.empty())
            return Outcome::UsageError;
        payload = {{"paths", arguments}};
        message = name == "keep-offline" ? kMessageSyncNode : kMessageUnsyncNode;
    } else if (name == "share-link") {
        if (arguments.size() != 1)
            return Outcome::UsageError;
        payload = {{"path", arguments.front()}};
        message = kMessageLink;
    } else if (name == "resolve-conflict") {
        if (arguments.size() != 2 || (arguments[0] != "commit" && arguments[0] != "revert"))
            return Outcome::UsageError;
        payload = {{"method", arguments[0]}, {"url", arguments[1]}};
        message = kMessageResolveConflict;
    } else {
        return Outcome::UsageError;
    }
    // Paths are bytes: one that is not UTF-8 goes out replaced rather than failing the dump.
    return delivered(FinderChannelBus::sendToRunningInstance(
        message, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
}

std::string CommandHandOver::usage()
{
    return "Usage: quorvia --command sync-all | unsync-all | cloud-view-on | cloud-view-off\n"
           "       quorvia --command sync-container|sync-document TENANT.ID\n"
           "       quorvia --command keep-offline|release PATH...\n"
           "       quorvia --command share-link PATH\n"
           "       quorvia --command resolve-conflict commit|revert FILE\n";
}

}  // namespace quorvia
