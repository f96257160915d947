/*
 * Works out which paths the uninstaller may remove. defaultUninstallSettings finds the resources
 * and the install root, then loadUninstallPlan reads the names from the property list, validates
 * them and joins them to the base folders. Validation comes before any path is built, because the
 * results are later deleted recursively. The path helpers at the end take their base folders from
 * the environment and fall back to folders under the home directory.
 */
#include "Uninstaller/UninstallPlan.h"

#include <plist/plist.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

namespace quorvia::uninstaller {

namespace fs = std::filesystem;

namespace {

// Unset, empty and relative values all count as absent, so a path built on the result never
// depends on the working directory.
std::optional<fs::path> absoluteEnvironmentPath(const char* name)
{
    const char* value = std::getenv(name);
    if (!value || value[0] != '/')
        return std::nullopt;
    return fs::path(value);
}

// HOME wins, then the user database; "/" is the last resort so that callers always get an absolute
// path.
fs::path homeDirectory()
{
    if (auto home = absoluteEnvironmentPath("HOME"))
        return *home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir)
        return entry->pw_dir;
    return "/";
}

// A missing key and a value of another type give the same empty result.
std::optional<std::string> stringValue(plist_t dictionary, const char* key)
{
    plist_t node = plist_dict_get_item(dictionary, key);
    if (!node || plist_get_node_type(node) != PLIST_STRING)
        return std::nullopt;
    char* value = nullptr;
    plist_get_string_val(node, &value);
    if (!value)
        return std::nullopt;
    // The library hands out an allocated copy, which is freed once the string holds its own.
    std::string result(value);
    std::free(value);
    return result;
}

}  // namespace

bool isSinglePathComponent(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// A name with its only dot in front, such as ".c", also gives "", and loadUninstallPlan rejects
// the empty result.
std::string derivedIdentifier(const std::string& uninstallerIdentifier)
{
    auto dot = uninstallerIdentifier.rfind('.');
    return dot == std::string::npos ? std::string() : uninstallerIdentifier.substr(0, dot);
}

std::optional<UninstallPlan> loadUninstallPlan(const UninstallSettings& settings, std::string* problem)
{
    auto fail = [&](std::string reason) -> std::optional<UninstallPlan> {
        if (problem)
            *problem = std::move(reason);
        return std::nullopt;
    };
    const fs::path resource = settings.resourcesDirectory / "Uninstall.plist";
    std::ifstream stream(resource, std::ios::binary);
    if (!stream)
        return fail("Cannot read " + resource.string());
    std::string bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    plist_t root = nullptr;
    // root stays null if parsing fails, and the check below covers that as well as a root of the
    // wrong type. The owner frees the tree on every return.
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    std::unique_ptr<void, decltype(&plist_free)> owner(root, &plist_free);
    if (!root || plist_get_node_type(root) != PLIST_DICT)
        return fail(resource.string() + " is not a dictionary");

    UninstallPlan plan;
    plan.productName = stringValue(root, "productName").value_or("");
    plan.appName = stringValue(root, "appName").value_or("");
    plan.identifier = derivedIdentifier(settings.uninstallerIdentifier);
    // An empty name would make the target the install root itself, ".." its parent, and a name
    // starting with "/" would replace the root altogether when joined.
    if (!isSinglePathComponent(plan.appName))
        return fail("Invalid appName \"" + plan.appName + "\": it must be a single path component");
    // The same danger holds for the identifier: an empty one would turn the data directory into
    // the folder that holds every application's data.
    if (!isSinglePathComponent(plan.identifier))
        return fail("Invalid application identifier \"" + plan.identifier + "\" derived from \"" +
                    settings.uninstallerIdentifier + "\"");
    plan.application = settings.installRoot / plan.appName;
    plan.dataDirectory = dataDirectoryFor(plan.identifier);
    plan.preferencesFile = preferencesFileFor(plan.identifier);
    return plan;
}

UninstallSettings defaultUninstallSettings(const char* executablePath)
{
    UninstallSettings settings;
    settings.uninstallerIdentifier = QUORVIA_UNINSTALLER_IDENTIFIER;
    settings.installRoot = absoluteEnvironmentPath("QUORVIA_INSTALL_ROOT").value_or(QUORVIA_INSTALL_ROOT);
    if (auto resources = absoluteEnvironmentPath("QUORVIA_UNINSTALLER_RESOURCES_DIR")) {
        settings.resourcesDirectory = *resources;
    } else {
        // The link names the running binary even when it was started through PATH or a symbolic
        // link; the given executable path serves only if that fails.
        std::error_code error;
        fs::path executable = fs::canonical("/proc/self/exe", error);
        if (error)
            executable = fs::absolute(executablePath, error);
        // Two levels up and into share: /opt/x/bin/tool looks in /opt/x/share/<identifier>.
        settings.resourcesDirectory =
            executable.parent_path().parent_path() / "share" / settings.uninstallerIdentifier;
    }
    return settings;
}

fs::path dataDirectoryFor(const std::string& identifier)
{
    return absoluteEnvironmentPath("XDG_DATA_HOME").value_or(homeDirectory() / ".local" / "share") / identifier;
}

fs::path preferencesFileFor(const std::string& identifier)
{
    return absoluteEnvironmentPath("XDG_CONFIG_HOME").value_or(homeDirectory() / ".config") / (identifier + ".plist");
}

fs::path instanceLockFor(const std::string& identifier)
{
    const std::string name = identifier + ".lock";
    // holdsInstanceLock probes this path, so the client has to lock the same file, in the runtime
    // directory or in the fallback under the cache.
    if (auto runtime = absoluteEnvironmentPath("XDG_RUNTIME_DIR"))
        return *runtime / name;
    return absoluteEnvironmentPath("XDG_CACHE_HOME").value_or(homeDirectory() / ".cache") / identifier / "run" / name;
}

}  // namespace quorvia::uninstaller
