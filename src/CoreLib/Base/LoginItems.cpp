/*
 * Finds an installed copy of the program and keeps one autostart entry for it, which the desktop
 * reads at login. The environment supplies both the autostart folder and the search path, and the
 * outcome is held as two paths. An empty program path stands for "nothing installed", and both the
 * query and the setter check for it. The setter asks the query first and touches the disk only
 * when the state has to change.
 */
#include "CoreLib/Base/LoginItems.h"

#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Resources.h"
#include "CoreLib/Base/ThemeDefault.h"
#include "CoreLib/Base/Version.h"
#include "Platform/Log.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace quorvia {

namespace {

std::filesystem::path configHome()
{
    // Only an absolute value counts; an unset, empty or relative one falls through to .config
    // under HOME.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/')
        return config;
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home ? home : "/") / ".config";
}

std::filesystem::path currentExecutable()
{
    std::error_code error;
    // With the error argument a failed read gives an empty path instead of an exception, and
    // isInstalled then turns it down.
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : path;
}

// Desktop-entry quoting of one argument of Exec.
std::string quotedArgument(const std::string& argument)
{
    std::string out = "\"";
    for (char c : argument) {
        // These characters stay special inside double quotes, so each gets a backslash: a$b
        // becomes "a\$b".
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

bool isInstalled(const std::filesystem::path& program)
{
    std::error_code error;
    return program.is_absolute() && std::filesystem::is_regular_file(program, error) &&
           std::filesystem::is_directory(installedResourcesDirectory(program), error);
}

}  // namespace

std::optional<std::filesystem::path> LoginItems::installedProgram(const std::filesystem::path& running,
                                                                  const std::string& searchPath)
{
    if (isInstalled(running))
        return running;
    const std::string name = applicationExecutableName();
    std::size_t start = 0;
    // For "/a:/b" start goes 0, then 3, and the missing colon ends the loop. An empty search path
    // still makes one pass, with an empty folder.
    while (start <= searchPath.size()) {
        auto end = searchPath.find(':', start);
        auto folder = searchPath.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // An empty or relative folder gives a relative candidate, which isInstalled refuses.
        if (auto candidate = std::filesystem::path(folder) / name; isInstalled(candidate))
            return candidate;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return std::nullopt;
}

LoginItems LoginItems::userLoginItems()
{
    const char* searchPath = std::getenv("PATH");
    return LoginItems(configHome() / "autostart",
                      installedProgram(currentExecutable(), searchPath ? searchPath : "").value_or(""));
}

LoginItems::LoginItems(std::filesystem::path autostartDirectory, std::filesystem::path executable)
    : autostartDirectory_(std::move(autostartDirectory)), executable_(std::move(executable))
{
}

std::filesystem::path LoginItems::entryPath() const
{
    return autostartDirectory_ / (std::string(kAppID) + ".desktop");
}

bool LoginItems::currentAppLaunchesAtStartup() const
{
    // Needed before the search below: an empty string is found in every line, so any Exec line
    // would count as ours.
    if (executable_.empty())
        return false;
    std::ifstream stream(entryPath());
    if (!stream)
        return false;
    bool hidden = false;
    bool launchesUs = false;
    std::string line;
    // Reads to the end, since Hidden may stand before or after Exec, and a hidden entry counts as
    // not launching.
    while (std::getline(stream, line)) {
        if (line == "Hidden=true")
            hidden = true;
        if (line.starts_with("Exec=") && line.find(executable_.string()) != std::string::npos)
            launchesUs = true;
    }
    return launchesUs && !hidden;
}

void LoginItems::setCurrentAppLaunchesAtStartup(bool launches)
{
    // Turning off also ends here when the entry starts some other program, so that file is left
    // alone.
    if (launches == currentAppLaunchesAtStartup())
        return;
    std::error_code error;
    if (launches && executable_.empty()) {
        QV_LOG_WARN(kLogContextCore, "No installed program to start at login: no autostart entry written.");
        return;
    }
    if (!launches) {
        // An entry that is already gone is not an error for remove.
        std::filesystem::remove(entryPath(), error);
        if (error)
            QV_LOG_ERROR(kLogContextCore, "Error removing the login item: {}", error.message());
        return;
    }
    // The result is not looked at here; without the folder, opening the temporary file fails and
    // is logged.
    std::filesystem::create_directories(autostartDirectory_, error);
    std::ostringstream entry;
    entry << "[Desktop Entry]\nType=Application\nName=" << kProductName << "\nExec="
          << quotedArgument(executable_.string()) << "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
    // Written beside and renamed, so a reader never sees half an entry.
    auto temporary = entryPath();
    temporary += ".tmp";
    {
        // The inner block closes the stream before the rename, so its buffer has been handed over
        // by then.
        std::ofstream stream(temporary, std::ios::trunc);
        stream << entry.str();
        if (!stream) {
            QV_LOG_ERROR(kLogContextCore, "Error writing the login item {}", temporary.string());
            return;
        }
    }
    std::filesystem::rename(temporary, entryPath(), error);
    if (error)
        QV_LOG_ERROR(kLogContextCore, "Error writing the login item: {}", error.message());
}

}  // namespace quorvia
