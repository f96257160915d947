/*
 * Removes the installed application, its data and its preferences. deleteApplication picks the
 * way: the package manager if a package owns the path, otherwise a removal as the current user,
 * with an elevated rm when that is not possible or fails. Data and preferences are removed
 * directly as the user, and a failure there is only logged. removeTree does the direct removals,
 * walking through open folder descriptors without following symbolic links or crossing file
 * systems. runProgram starts the outside tools without a shell and waits for them.
 */
#include "Uninstaller/UninstallRemover.h"

#include "Uninstaller/UninstallLog.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <sstream>

extern char** environ;

namespace quorvia::uninstaller {

namespace fs = std::filesystem;

namespace {

std::string systemText(int code)
{
    return std::strerror(code);
}

// The argv as a reader (or a shell) would retype it: each argument single-quoted when needed.
std::string quotedCommand(const std::vector<std::string>& argv)
{
    // Used for log lines only; runProgram passes the arguments on unquoted. An argument like it's
    // is written as 'it'\''s', and an empty one as '' so that it stays visible.
    std::string text;
    for (const auto& argument : argv) {
        if (!text.empty())
            text += ' ';
        bool plain = !argument.empty() &&
                     argument.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_./=:+,@%") ==
                         std::string::npos;
        if (plain) {
            text += argument;
            continue;
        }
        text += '\'';
        for (char c : argument)
            text += c == '\'' ? std::string("'\\''") : std::string(1, c);
        text += '\'';
    }
    return text;
}

bool defaultUserMayRemove(const fs::path& path)
{
    // Removing an entry needs write access to its parent, and emptying a folder needs it on the
    // folder itself. Only the top level is checked; a deeper obstacle shows when removeTree fails.
    return ::access(path.parent_path().c_str(), W_OK | X_OK) == 0 && ::access(path.c_str(), W_OK | X_OK) == 0;
}

// Removes what the open folder `folder` holds, staying on the file system `device`.
bool removeContents(int folder, dev_t device, const std::string& where, std::string* error)
{
    // fdopendir takes over the descriptor it is given and closedir closes it. The duplicate leaves
    // `folder` usable for the calls below and for the caller to close.
    int listing = ::dup(folder);
    DIR* directory = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (!directory) {
        if (listing >= 0)
            ::close(listing);
        *error = where + ": " + systemText(errno);
        return false;
    }
    // The first failure ends the walk and its message goes to `error`; what was removed before it
    // stays removed.
    bool removed = true;
    while (dirent* entry = ::readdir(directory)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string child = where + "/" + name;
        struct stat status {};
        // Looks at the entry itself, so a symbolic link to a folder is not taken for a folder and
        // is simply unlinked below.
        if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            *error = child + ": " + systemText(errno);
            removed = false;
            break;
        }
        if (S_ISDIR(status.st_mode)) {
            // A differing device number means something is mounted here; its contents are left
            // alone and the removal stops.
            if (status.st_dev != device) {
                *error = child + " is on another file system";
                removed = false;
                break;
            }
            // Opened relative to the parent descriptor and refusing a link, so a folder swapped
            // for a symbolic link after the check makes this fail instead of leading elsewhere.
            int inner = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (inner < 0) {
                *error = child + ": " + systemText(errno);
                removed = false;
                break;
            }
            // Depth first: a folder has to be empty before unlinkat can remove it.
            bool emptied = removeContents(inner, device, child, error);
            ::close(inner);
            if (!emptied) {
                removed = false;
                break;
            }
        }
        // The flag is needed for folders, which unlinkat refuses to remove without it.
        if (::unlinkat(folder, name.c_str(), S_ISDIR(status.st_mode) ? AT_REMOVEDIR : 0) != 0) {
            *error = child + ": " + systemText(errno);
            removed = false;
            break;
        }
    }
    ::closedir(directory);
    return removed;
}

}  // namespace

// Answers the exit status, 128 plus the signal number for a killed program (signal 9 gives 137),
// or -1 if it could not be started or waited for. With `output` the standard output is appended
// there; without it the program writes to the caller's own streams.
int runProgram(const std::vector<std::string>& argv, std::string* output)
{
    if (argv.empty())
        return -1;
    int pipe[2] = {-1, -1};
    // Close-on-exec keeps both pipe ends out of the started program, except for the copy made as
    // its standard output.
    if (output && ::pipe2(pipe, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Never the caller's input: the programs run here ask nothing of a terminal.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (output) {
        posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
        // Its complaints ("no path found") are answers here, not errors of ours.
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    std::vector<char*> arguments;
    for (const auto& argument : argv)
        arguments.push_back(const_cast<char*>(argument.c_str()));
    // The argument array must end with a null pointer. The pointers lead into argv, which outlives
    // the spawn call.
    arguments.push_back(nullptr);
    pid_t child = -1;
    int spawned = ::posix_spawnp(&child, arguments[0], &actions, nullptr, arguments.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (output) {
        ::close(pipe[1]);
        // Our write end is closed by now; otherwise read would never see the end of the output.
        // Reading to the end before waiting also keeps a program with much output from blocking on
        // a full pipe.
        char buffer[4096];
        ssize_t count;
        while ((count = ::read(pipe[0], buffer, sizeof buffer)) != 0) {
            if (count < 0 && errno == EINTR)
                continue;
            if (count < 0)
                break;
            output->append(buffer, static_cast<size_t>(count));
        }
        ::close(pipe[0]);
    }
    // After a failed start the loop above met the end of the pipe at once, and there is no child
    // to wait for.
    if (spawned != 0)
        return -1;
    int status = 0;
    // A signal may interrupt the wait, which is then simply repeated.
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A path that does not exist counts as removed. `error` must not be null and is written only on
// failure. A symbolic link at the path is unlinked and its target stays.
bool removeTree(const fs::path& path, std::string* error)
{
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        if (errno == ENOENT)
            return true;
        *error = path.string() + ": " + systemText(errno);
        return false;
    }
    if (S_ISDIR(status.st_mode)) {
        int folder = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (folder < 0) {
            *error = path.string() + ": " + systemText(errno);
            return false;
        }
        // The device of the top folder becomes the limit for the whole walk.
        bool emptied = removeContents(folder, status.st_dev, path.string(), error);
        ::close(folder);
        if (!emptied)
            return false;
        if (::rmdir(path.c_str()) != 0) {
            *error = path.string() + ": " + systemText(errno);
            return false;
        }
        return true;
    }
    if (::unlink(path.c_str()) != 0) {
        *error = path.string() + ": " + systemText(errno);
        return false;
    }
    return true;
}

UninstallRemover::UninstallRemover(RemovalTools tools) : tools_(std::move(tools))
{
    // A given check takes precedence; the default fills in only when none was set.
    if (!tools_.userMayRemove)
        tools_.userMayRemove = defaultUserMayRemove;
}

std::vector<std::string> UninstallRemover::owningPackages(const fs::path& path) const
{
    std::string output;
    // A failed query counts as no owner, which sends deleteApplication down the direct path.
    if (runProgram({tools_.packageQueryProgram, "-S", path.string()}, &output) != 0)
        return {};
    // "pkg-a, pkg-b: /path" per matching path; the query takes a pattern, so only the line of
    // exactly this path counts.
    static const std::regex packageName("^[a-z0-9][a-z0-9+.-]+(:[a-z0-9-]+)?$");
    std::istringstream lines(output);
    std::string line;
    const std::string suffix = ": " + path.string();
    while (std::getline(lines, line)) {
        // Lines about diversions can end with the same path but name no owner in this form.
        if (!line.ends_with(suffix) || line.starts_with("diversion "))
            continue;
        std::vector<std::string> packages;
        // For "pkg-a, pkg-b: /opt/App" the suffix is cut off, leaving "pkg-a, pkg-b", which splits
        // into "pkg-a" and " pkg-b"; the leading space is erased below.
        std::istringstream names(line.substr(0, line.size() - suffix.size()));
        std::string name;
        while (std::getline(names, name, ',')) {
            name.erase(0, name.find_first_not_of(' '));
            // These names become arguments of an elevated command, so one odd name discards the
            // whole answer. The pattern also rules out a leading dash, which would be read as an
            // option, and allows an architecture suffix such as ":amd64".
            if (!std::regex_match(name, packageName))
                return {};
            packages.push_back(name);
        }
        return packages;
    }
    return {};
}

// Success means exit status 0; any other status is logged along with the command.
bool UninstallRemover::runLogged(const std::vector<std::string>& argv)
{
    systemLog("SCRIPT: " + quotedCommand(argv));
    int status = runProgram(argv);
    if (status == 0)
        return true;
    systemLog("Error deleting application: " + quotedCommand(argv) + " ended with status " + std::to_string(status));
    return false;
}

bool UninstallRemover::deleteApplication(const fs::path& application)
{
    bool removed = false;
    struct stat status {};
    // lstat also finds a dangling link, which still has to be removed. Errors other than ENOENT do
    // not count as gone and go on to the removal attempts.
    if (::lstat(application.c_str(), &status) != 0 && errno == ENOENT) {
        removed = true;  // nothing to remove, as a forced removal would find
    } else if (auto packages = owningPackages(application); !packages.empty()) {
        // Nobody answers a prompt here: without -y the package manager reads the end of its
        // input as "no" and removes nothing.
        std::vector<std::string> argv = {tools_.elevationProgram, "apt-get", "remove", "-y"};
        argv.insert(argv.end(), packages.begin(), packages.end());
        removed = runLogged(argv);
    } else {
        std::string error;
        // Without the rights this attempt is skipped and the elevated removal comes next.
        if (tools_.userMayRemove(application)) {
            systemLog("Removing " + application.string());
            removed = removeTree(application, &error);
            // Something inside belongs to another user: the administrator removes the rest.
            if (!removed)
                systemLog("Error deleting application: " + error);
        }
        // Also finishes a tree that the attempt above removed in part. "--" ends the options, and
        // the command stays on one file system as removeTree does.
        if (!removed)
            removed = runLogged({tools_.elevationProgram, "rm", "-r", "--one-file-system", "--", application.string()});
    }
    if (removed)
        systemLog("Application deleted successfully");
    return removed;
}

// Returns nothing: a failure is logged and the caller goes on. A missing directory is no failure.
void UninstallRemover::deleteData(const fs::path& dataDirectory)
{
    std::string error;
    if (!removeTree(dataDirectory, &error))
        systemLog("Error deleting app data: " + error);
}

void UninstallRemover::deletePreferencesFile(const fs::path& preferencesFile)
{
    std::string error;
    // removeTree unlinks a plain file directly, so the same helper serves here.
    if (!removeTree(preferencesFile, &error))
        systemLog("Error deleting Preferences file: " + preferencesFile.string() + ": " + error);
}

}  // namespace quorvia::uninstaller
