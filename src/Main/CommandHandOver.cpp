/*
 * Checks the words of a command against a fixed grammar, hands them to the running instance
 * through CommandLineBus and turns its answer into an Outcome. Wrong wording ends in UsageError
 * before the bus is called, so it is reported the same whether or not an instance runs. Printing
 * and the exit status are left to the caller.
 */
#include "Main/CommandHandOver.h"

#include "UI/CommandLineBus.h"

#include <string_view>

namespace quorvia {

namespace {

constexpr std::string_view kVerbsWithoutArgument[] = {"sync-all", "unsync-all", "cloud-view-on", "cloud-view-off"};

// What is wrong with the command's words; empty when nothing is.
std::string problemWith(const std::string& name, const std::vector<std::string>& arguments)
{
    // The verb decides how many arguments fit: none in this group, then exactly one, at least one,
    // or two. Beyond the count only the first argument of resolve-conflict is checked, so a wrong
    // path passes here.
    for (auto verb : kVerbsWithoutArgument)
        if (verb == name)
            return arguments.empty() ? std::string() : "command '" + name + "' takes no argument";
    if (name == "sync-container" || name == "sync-document" || name == "share-link")
        return arguments.size() == 1 ? std::string() : "command '" + name + "' takes one argument";
    if (name == "keep-offline" || name == "release")
        return arguments.empty() ? "command '" + name + "' needs a path" : std::string();
    if (name == "resolve-conflict")
        return arguments.size() == 2 && (arguments[0] == "commit" || arguments[0] == "revert")
                   ? std::string()
                   : "command 'resolve-conflict' needs commit or revert and a file";
    return "unknown command '" + name + "'";
}

}  // namespace

CommandHandOver::Result CommandHandOver::deliver(const std::vector<std::string>& words)
{
    if (words.empty())
        return {Outcome::UsageError, "option '--command' needs a command name"};
    // The check for no words has to come first, as front() needs an element. A lone name gives an
    // empty argument list.
    if (auto problem = problemWith(words.front(), {words.begin() + 1, words.end()}); !problem.empty())
        return {Outcome::UsageError, problem};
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
    // These verbs repeat those of problemWith() by hand, so a verb added there needs its place
    // here too.
    return "Usage: quorvia --command sync-all | unsync-all | cloud-view-on | cloud-view-off\n"
           "       quorvia --command sync-container|sync-document WORKSPACE.ID|PATH\n"
           "       quorvia --command keep-offline|release PATH...\n"
           "       quorvia --command share-link PATH\n"
           "       quorvia --command resolve-conflict commit|revert FILE\n";
}

}  // namespace quorvia
