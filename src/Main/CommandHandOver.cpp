#include "Main/CommandHandOver.h"

#include "UI/CommandLineBus.h"

#include <string_view>

namespace quorvia {

namespace {

constexpr std::string_view kVerbsWithoutArgument[] = {"sync-all", "unsync-all", "cloud-view-on", "cloud-view-off"};

bool wellFormed(const std::string& name, const std::vector<std::string>& arguments)
{
    for (auto verb : kVerbsWithoutArgument)
        if (verb == name)
            return arguments.empty();
    if (name == "sync-container" || name == "sync-document" || name == "share-link")
        return arguments.size() == 1;
    if (name == "keep-offline" || name == "release")
        return !arguments.empty();
    if (name == "resolve-conflict")
        return arguments.size() == 2 && (arguments[0] == "commit" || arguments[0] == "revert");
    return false;
}

}  // namespace

CommandHandOver::Result CommandHandOver::deliver(const std::vector<std::string>& words)
{
    if (words.empty() || !wellFormed(words.front(), {words.begin() + 1, words.end()}))
        return {Outcome::UsageError, {}};
    auto answer = CommandLineBus::callRunningInstance(words);
    switch (answer.kind) {
    case CommandLineBus::Result::Kind::Done: return {Outcome::Delivered, {}};
    case CommandLineBus::Result::Kind::Refused: return {Outcome::Refused, answer.reason};
    case CommandLineBus::Result::Kind::NoInstance: break;
    }
    return {Outcome::NoInstance, {}};
}

std::string CommandHandOver::usage()
{
    return "Usage: quorvia --command sync-all | unsync-all | cloud-view-on | cloud-view-off\n"
           "       quorvia --command sync-container|sync-document WORKSPACE.ID\n"
           "       quorvia --command keep-offline|release PATH...\n"
           "       quorvia --command share-link PATH\n"
           "       quorvia --command resolve-conflict commit|revert FILE\n";
}

}  // namespace quorvia
