/*
 * Builds a throwaway home folder under the system's temporary directory and hands started programs
 * an environment that points into it. Mounts are found by reading the kernel's mount table, so
 * that a hung or dead FUSE mount is never touched by the lookup. The destructor relies on that
 * same lookup twice: to find what to unmount, and to decide whether the folder may be deleted.
 */
#include "support/TestHome.h"

#include "CoreLib/Base/Constants.h"
#include "Platform/UserFileSystem.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <sys/stat.h>

extern char** environ;

namespace quorvia::test {

namespace fs = std::filesystem;

namespace {

// Undoes the octal escapes of the mount table ("\040" for a space).
std::string unescaped(const std::string& text)
{
    std::string result;
    for (size_t i = 0; i < text.size(); ++i) {
        // A backslash counts only with three octal digits after it. In "My\040Drive" the digits
        // 040 give 32, a space, and the index moves past all four characters.
        const bool octal = text[i] == '\\' && i + 3 < text.size() &&
                           text.substr(i + 1, 3).find_first_not_of("01234567") == std::string::npos;
        if (octal) {
            result.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 3), nullptr, 8)));
            i += 3;
        } else {
            result.push_back(text[i]);
        }
    }
    return result;
}

std::vector<fs::path> fuseMountPoints()
{
    std::vector<fs::path> points;
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        if (!(fields >> id >> parent >> device >> root >> point))
            continue;
        // The type stands after the lone hyphen, behind a varying number of optional fields, so it
        // is searched for and not read by position. The prefix also takes subtypes such as
        // "fuse.sshfs".
        if (line.find(" - fuse") != std::string::npos)
            points.emplace_back(unescaped(point));
    }
    return points;
}

}  // namespace

TestHome::TestHome()
{
    // mkdtemp overwrites the six X's in place, so it needs a writable string, which then holds the
    // real path.
    std::string pattern = (fs::temp_directory_path() / "quorvia-home-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("cannot make a temporary home");
    root_ = pattern;
    for (const auto& folder : {home(), dataHome(), configHome(), cacheHome(), stateHome(), runtimeDirectory()})
        fs::create_directories(folder);
    ::chmod(runtimeDirectory().c_str(), 0700);
}

TestHome::~TestHome()
{
    for (const auto& point : fuseMountsBelow(root_))
        UserFileSystem::forceUnmount(point.string());
    // Kept on request, to read the client's log after a failure.
    if (std::getenv("QUORVIA_TEST_KEEP_HOME"))
        return;
    std::error_code ignored;
    // Asked again because an unmount may have failed: deleting through a live mount would delete
    // the files on the drive itself.
    if (fuseMountsBelow(root_).empty())
        fs::remove_all(root_, ignored);
}

fs::path TestHome::appData() const { return dataHome() / kAppID; }

std::map<std::string, std::string> TestHome::environment() const
{
    std::map<std::string, std::string> environment;
    for (char** each = environ; *each; ++each) {
        std::string entry = *each;
        auto equals = entry.find('=');
        if (equals != std::string::npos)
            environment[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    // Set after the copy, so these replace whatever the test's own environment holds.
    environment["HOME"] = home().string();
    environment["XDG_DATA_HOME"] = dataHome().string();
    environment["XDG_CONFIG_HOME"] = configHome().string();
    environment["XDG_CACHE_HOME"] = cacheHome().string();
    environment["XDG_STATE_HOME"] = stateHome().string();
    environment["XDG_RUNTIME_DIR"] = runtimeDirectory().string();
    environment["QT_QPA_PLATFORM"] = "offscreen";
    return environment;
}

bool isFuseMountedAt(const fs::path& folder)
{
    for (const auto& point : fuseMountPoints())
        if (point == folder)
            return true;
    return false;
}

std::vector<fs::path> fuseMountsBelow(const fs::path& folder)
{
    std::vector<fs::path> below;
    // The closing slash keeps a sibling out: "/tmp/a" must not match "/tmp/ab".
    const std::string prefix = folder.string() + "/";
    for (const auto& point : fuseMountPoints())
        if (point == folder || point.string().starts_with(prefix))
            below.push_back(point);
    return below;
}

}  // namespace quorvia::test
