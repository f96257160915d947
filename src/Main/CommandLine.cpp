/*
 * Turns the words of argv into a decision: run with a cleaned list of arguments, print help or the
 * version, or refuse with a reason. parse walks the words once from left to right, and an option
 * that takes a value moves the loop's own index past it, so the value is not read again as an
 * option or a file. What it keeps stays in order, with paths made absolute and the toolkit's
 * options dropped. answer then turns the decision into output and an exit status.
 */
#include "Main/CommandLine.h"

#include "CoreLib/Base/Version.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <string_view>

namespace quorvia {

namespace {

// Qt's own options: the toolkit reads them from argv itself, and they are no files to open.
constexpr std::array kToolkitOptionsWithValue = {
    "-platform", "-platformpluginpath", "-platformtheme", "-plugin", "-qwindowgeometry", "-qwindowtitle",
    "-qwindowicon", "-style", "-stylesheet", "-session", "-display", "-name", "-title",
};
// The running instance's commands besides those whose arguments are read above.
constexpr std::array kVerbs = {"sync-all", "unsync-all", "sync-container", "sync-document", "cloud-view-on", "cloud-view-off"};
constexpr std::array kToolkitFlags = {"-reverse", "-widgetcount", "-nograb", "-dograb", "-sync"};

bool isAmong(std::string_view option, const auto& table)
{
    return std::find(table.begin(), table.end(), option) != table.end();
}

// Resolves against the current folder without asking whether the file exists: from /home/u,
// `../a/./b` becomes /home/a/b. Symbolic links are not followed. If no absolute path can be made,
// the path goes on as it was given.
std::string absolutePath(const std::string& path)
{
    std::error_code ignored;
    auto absolute = std::filesystem::absolute(path, ignored);
    return absolute.empty() ? path : absolute.lexically_normal().string();
}

}  // namespace

CommandLine CommandLine::parse(const std::vector<std::string>& arguments)
{
    CommandLine line;
    line.arguments_.push_back(arguments.empty() ? std::string(applicationExecutableName()) : arguments.front());
    auto refuse = [&line](std::string problem) {
        line.action_ = Action::UsageError;
        line.problem_ = std::move(problem);
        return line;
    };
    bool optionsEnded = false;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // Says just that a word follows, not what it looks like: `--open --help` takes `--help` as
        // the file's name.
        bool hasValue = i + 1 < arguments.size();
        // The test for an empty word comes before its first character is read. After `--`, a word
        // such as `-notes.txt` is a file too.
        if (optionsEnded || argument.empty() || argument[0] != '-') {
            line.arguments_.push_back(absolutePath(argument));
            continue;
        }
        if (argument == "--") {
            optionsEnded = true;
        } else if (argument == "--help" || argument == "-h") {
            // Returns without reading the rest, so `--help --bogus` prints help, while `--bogus
            // --help` is refused at its first word.
            line.action_ = Action::Help;
            return line;
        } else if (argument == "--version") {
            line.action_ = Action::Version;
            return line;
        } else if (argument == "--open") {
            if (!hasValue)
                return refuse("option '--open' needs a file");
            line.arguments_.push_back(argument);
            line.arguments_.push_back(absolutePath(arguments[++i]));
        } else if (argument == "--command") {
            // Handed to the running instance as given; the name and its argument are checked there.
            if (!hasValue)
                return refuse("option '--command' needs a command name");
            line.arguments_.push_back(argument);
            line.arguments_.push_back(arguments[++i]);
            // Refers to an element of arguments_, and the next push_back may move the elements, so
            // name has to be read before anything more is added.
            const std::string& name = line.arguments_.back();
            // Both words must exist: in `quorvia --command resolve-conflict commit f` the name is
            // at i = 2 of five words, and i + 2 = 4 is the last. Without the file there are four
            // words and the command is refused.
            if (name == "resolve-conflict") {
                // The method, then the conflicted file, whose path may look like an option.
                if (i + 2 >= arguments.size())
                    return refuse("command 'resolve-conflict' needs commit or revert and a file");
                line.arguments_.push_back(arguments[++i]);
                line.arguments_.push_back(absolutePath(arguments[++i]));
                continue;
            }
            if (name == "keep-offline" || name == "release" || name == "share-link") {
                // Every argument after the name is a path of the drive, as a file manager's
                // custom action passes the selection.
                if (i + 1 >= arguments.size())
                    return refuse(fmt::format("command '{}' needs a path", name));
                if (name == "share-link" && i + 2 < arguments.size())
                    return refuse("command 'share-link' takes one path");
                // Words that begin with a dash are paths here as well, `--help` included. Nothing
                // is left for the loop afterwards, hence the return.
                while (i + 1 < arguments.size())
                    line.arguments_.push_back(absolutePath(arguments[++i]));
                return line;
            }
            if (!isAmong(name, kVerbs))
                return refuse(fmt::format("unknown command '{}'", name));
            // The value is optional. A word starting with a dash is left for the loop to read as
            // an option, so `--command sync-all --version` prints the version.
            if (i + 1 < arguments.size() && !arguments[i + 1].empty() && arguments[i + 1][0] != '-') {
                // sync-container and sync-document take identifiers or a path of the drive.
                const std::string& value = arguments[++i];
                // A slash tells a path from an identifier: `W.12` goes as it is, `Docs/Plan`
                // becomes absolute. A folder in the current directory has to be written `./Docs`
                // to be taken as a path.
                line.arguments_.push_back(value.find('/') == std::string::npos ? value : absolutePath(value));
            }
        } else if (argument == "-code") {
            if (!hasValue || arguments[i + 1].empty())
                return refuse("option '-code' needs an authorization code");
            line.arguments_.push_back(argument);
            line.arguments_.push_back(arguments[++i]);
        } else if (isAmong(argument, kToolkitOptionsWithValue)) {
            if (!hasValue)
                return refuse(fmt::format("option '{}' needs a value", argument));
            // Skips the value as well: with `-style fusion`, `fusion` would otherwise be opened as
            // a file.
            ++i;
        } else if (isAmong(argument, kToolkitFlags)) {
            continue;
        } else {
            return refuse(fmt::format("unknown option '{}'", argument));
        }
    }
    return line;
}

std::string CommandLine::usage()
{
    // Each {0} takes the same program name. A literal brace added to this text has to be doubled,
    // or fmt reads it as a field.
    return fmt::format(
        "Usage: {0} [--open FILE | FILE...]\n"
        "       {0} --command NAME [WORKSPACE.ID | PATH]\n"
        "       {0} --command keep-offline|release PATH...\n"
        "       {0} --command share-link PATH\n"
        "       {0} --command resolve-conflict commit|revert FILE\n"
        "       {0} --help | --version\n"
        "\n"
        "The Quorvia desktop client: signs you in, keeps your workspaces on this computer and shows them\n"
        "as a drive (~/Quorvia unless the preferences choose another folder). One instance runs per user.\n"
        "\n"
        "  --open FILE     open a document of the drive; a placeholder is downloaded and then opened\n"
        "                  (the running instance takes it when there is one)\n"
        "  FILE            the same as --open FILE\n"
        "  --command NAME [WORKSPACE.ID | PATH]\n"
        "                  hand a command to the running instance: sync-all, unsync-all,\n"
        "                  sync-container WORKSPACE.ID|PATH, sync-document WORKSPACE.ID|PATH,\n"
        "                  cloud-view-on, cloud-view-off (PATH: a folder or document of the drive)\n"
        "  --command keep-offline|release PATH...\n"
        "                  keep items of the drive available offline, or stop keeping them\n"
        "  --command share-link PATH\n"
        "                  open the link-sharing window of an item of the drive\n"
        "  --command resolve-conflict commit|revert FILE\n"
        "                  end the conflict of a file on the drive: commit sends the local version\n"
        "                  to the service, revert takes the service's version\n"
        "  -code CODE      sign in with an authorization code from quorvia-sign-in (tests, the demo)\n"
        "  -h, --help      show this help and exit\n"
        "  --version       show the version and exit\n"
        "\n"
        "SIGTERM and SIGINT quit as the desktop's quit does, unmounting the drive.\n"
        "Logs: $XDG_DATA_HOME/com.quorvia.Quorvia/logs/quorvia.log (~/.local/share when unset).\n",
        applicationExecutableName());
}

std::string CommandLine::version()
{
    return fmt::format("{} {} ({})\n", applicationExecutableName(), applicationVersion(), applicationBuild());
}

// Output that was asked for goes to stdout with status 0. A refusal goes to stderr, its reason
// ahead of the usage text, so a pipe reading stdout gets nothing from it.
int CommandLine::answer() const
{
    switch (action_) {
    case Action::Run: return -1;
    case Action::Help: std::fputs(usage().c_str(), stdout); return 0;
    case Action::Version: std::fputs(version().c_str(), stdout); return 0;
    case Action::UsageError:
        std::fprintf(stderr, "%s: %s\n\n%s", applicationExecutableName(), problem_.c_str(), usage().c_str());
        return 2;
    }
    return -1;
}

}  // namespace quorvia
