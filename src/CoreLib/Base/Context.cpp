/*
 * Works out where the application keeps its files, which drive path and version texts it uses, and
 * whether the service can be reached. Folder paths start from the environment or the home
 * directory, are made private to the user where they are created here, and are partly cached.
 * mutex_ guards those caches, the reachability monitor and the sync state; it is released before
 * other methods or services are called, so two threads may do the same work and the code settles
 * whose result stays. Services come from the registry at the time of each call, and several of
 * them may be absent.
 */
#include "CoreLib/Base/Context.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/Configuration.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Localisation/LocalizationHub.h"
#include "CoreLib/Base/PathUtil.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Base/Services/VFSService.h"
#include "CoreLib/Base/SystemVersion.h"
#include "CoreLib/Base/Theme.h"
#include "CoreLib/Base/Version.h"
#include "Platform/Http/HttpError.h"
#include "Platform/Http/HttpTask.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"

#include <fmt/format.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <utility>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvia {

namespace {

// An XDG variable counts only when it holds an absolute path.
std::optional<std::filesystem::path> absoluteEnvironmentPath(const char* name)
{
    const char* value = std::getenv(name);
    // An empty value fails this test too, since its first character is the terminator, so the
    // caller's default applies.
    if (!value || value[0] != '/')
        return std::nullopt;
    return std::filesystem::path(value);
}

// Posts each report of `monitor` as kNetworkReachabilityChangedNotification on the main thread,
// telling the network's return from the monitor's first answer: a first answer of "reachable"
// ends no wait. The monitor reports from one thread at a time.
Reachability::Listener reachabilityPoster(ServiceRegistry& registry, const Reachability& monitor)
{
    // Shared by all copies of the listener. It stays empty until the first answer, which is a
    // state of its own beside true and false.
    auto last = std::make_shared<std::optional<bool>>();
    // A monitor that already knows its state has given its first answer, so a later change from
    // unreachable counts as a return.
    if (monitor.known())
        *last = monitor.reachable();
    // Holds a plain pointer, so the registry must outlive the monitor's reports and the blocks
    // queued for the main thread.
    return [registry = &registry, last](bool reachable) {
        // An empty optional does not equal false, so the reports true, false, true give false,
        // false, true here, and a first report of true gives false.
        const bool cameBack = reachable && *last == false;
        *last = reachable;
        onMain([registry, cameBack] {
            registry->notificationCenter().post(kNetworkReachabilityChangedNotification,
                                                {{kUserInfoNetworkCameBack, cameBack}});
        });
    };
}

}  // namespace

Context::Context(ServiceRegistry& registry) : registry_(registry)
{
    // Reads the stored setting at once, so the registry must already be able to give its user
    // defaults when a Context is made.
    setLogsAnonymizationDisabled(registry_.userDefaults()->boolForKey(kSettingsDisableLogsAnonymization));
}

// Takes the monitor and the observer out under the lock but ends them after it is released, so
// neither call runs with mutex_ held. The observer goes first, since it prods the monitor.
Context::~Context()
{
    std::shared_ptr<Reachability> monitor;
    std::uint64_t observer = 0;
    {
        std::lock_guard lock(mutex_);
        monitor = std::move(reachability_);
        observer = std::exchange(requestFailureObserver_, 0);
    }
    // Zero means that no observer was registered.
    if (observer != 0)
        HttpTask::removeFinishedObserver(observer);
    if (monitor)
        monitor->stop();
}

std::filesystem::path Context::homeDirectory() const
{
    return userHomeDirectory();
}

std::filesystem::path Context::keptFilesDirectory() const
{
    return homeDirectory() / "Quorvia Kept Files";
}

// Makes a new folder for each call, named by the UTC time and the label, and gives nullopt when
// that fails. The label becomes part of a single folder name, so it must not contain "/".
std::optional<std::filesystem::path> Context::makeKeptFilesFolder(const std::string& label) const
{
    namespace fs = std::filesystem;
    const std::time_t now = std::time(nullptr);
    std::tm utc {};
    ::gmtime_r(&now, &utc);
    // The stamp takes 23 characters and a terminator, so it fits.
    char stamp[32];
    std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H.%M.%S UTC", &utc);
    const fs::path top = keptFilesDirectory();
    fs::path folder = top / (std::string(stamp) + " " + label);
    std::error_code error;
    // The result is not looked at here: if the top folder could not be made, create_directory
    // below fails and reports it.
    fs::create_directories(top, error);
    fs::permissions(top, fs::perms::owner_all, error);
    // A second folder with the same stamp and label gets " 2" at its end, the next " 3".
    // symlink_status does not follow links, so a dangling link also counts as a taken name.
    for (int number = 2; fs::exists(fs::symlink_status(folder, error)); ++number)
        folder = top / (std::string(stamp) + " " + label + " " + std::to_string(number));
    // Also false when the folder has appeared since the check, so two callers do not end up
    // sharing one.
    if (!fs::create_directory(folder, error)) {
        QV_LOG_ERROR(kLogContextCore, "Could not make a folder for kept files in {}: {}", X(top.string()), error.message());
        return std::nullopt;
    }
    fs::permissions(folder, fs::perms::owner_all, error);
    return folder;
}

// HOME comes first, then the password database, and "/" when neither names a directory.
std::filesystem::path Context::userHomeDirectory()
{
    if (auto home = absoluteEnvironmentPath("HOME"))
        return *home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir)
        return entry->pw_dir;
    return "/";
}

std::filesystem::path Context::standardPreferencesPath()
{
    auto config = absoluteEnvironmentPath("XDG_CONFIG_HOME").value_or(userHomeDirectory() / ".config");
    return config / (std::string(kAppID) + ".plist");
}

std::filesystem::path Context::dataHome() const
{
    return absoluteEnvironmentPath("XDG_DATA_HOME").value_or(homeDirectory() / ".local" / "share");
}

std::filesystem::path Context::cacheHome() const
{
    return absoluteEnvironmentPath("XDG_CACHE_HOME").value_or(homeDirectory() / ".cache");
}

// Makes the folder with its missing parents and limits the last one to its owner, also when it
// existed before. The parents keep their default permissions. errorFormat needs one "{}" for the
// system's message.
std::optional<std::filesystem::path> Context::createDirectory(const std::filesystem::path& path,
                                                              const char* errorFormat)
{
    std::error_code error;
    std::filesystem::create_directories(path, error);
    if (!error && ::chmod(path.c_str(), 0700) != 0)
        error = std::error_code(errno, std::generic_category());
    if (error) {
        QV_LOG_ERROR(kLogContextCore, fmt::runtime(errorFormat), error.message());
        return std::nullopt;
    }
    return path;
}

std::optional<std::filesystem::path> Context::dataDirectoryURL()
{
    // Made once: the queue asks for it on every tick. Whoever removes it clears the paths cache.
    const auto wanted = dataHome() / kAppID;
    {
        std::lock_guard lock(mutex_);
        // The comparison notices a changed XDG_DATA_HOME or HOME, in which case the folder is made
        // anew at the new place.
        if (dataDirectory_ && *dataDirectory_ == wanted)
            return dataDirectory_;
    }
    auto path = createDirectory(wanted, "Error creating data folder: {}");
    std::lock_guard lock(mutex_);
    // A failure stores nullopt, so the next call tries again. Two threads may both get here, which
    // does no harm because making an existing folder succeeds.
    dataDirectory_ = path;
    return path;
}

std::optional<std::filesystem::path> Context::dataDirectoryURLForTenant(const std::string& tenantID)
{
    // The identifier becomes a folder name, so anything that is not a single path component, and
    // could lead out of the data directory, is refused.
    if (!PathUtil::isSafePathComponent(tenantID)) {
        QV_LOG_ERROR(kLogContextCore, "Refusing a tenant folder for the identifier {}", X(tenantID));
        return std::nullopt;
    }
    {
        std::lock_guard lock(mutex_);
        // A cached path is returned without looking at the disk, so clearPathsCache has to follow
        // when the folders are removed.
        if (auto found = tenantDirectories_.find(tenantID); found != tenantDirectories_.end())
            return found->second;
    }
    // Called between the two locked parts, because it takes mutex_ itself.
    auto data = dataDirectoryURL();
    if (!data)
        return std::nullopt;
    auto path = createDirectory(*data / tenantID, "Error creating tenant folder: {}");
    if (!path)
        return std::nullopt;
    std::lock_guard lock(mutex_);
    // If another thread stored the path meanwhile, emplace keeps that entry and it is the one
    // returned.
    return tenantDirectories_.emplace(tenantID, *path).first->second;
}

std::optional<std::filesystem::path> Context::reindexDataDirectoryURLForTenant(const std::string& tenantID)
{
    if (!PathUtil::isSafePathComponent(tenantID)) {
        QV_LOG_ERROR(kLogContextCore, "Refusing a re-index folder for the identifier {}", X(tenantID));
        return std::nullopt;
    }
    auto data = dataDirectoryURL();
    if (!data)
        return std::nullopt;
    // Not cached, so each call makes the folder again if it has gone.
    return createDirectory(*data / kReindexDirectory / tenantID, "Error creating tenant folder: {}");
}

// Only the data directory is made on the way; the downloads folder itself is left to the caller.
// The previews, logs and command file paths below work alike, and nullopt means that there is no
// data directory.
std::optional<std::filesystem::path> Context::downloadDirectoryURL()
{
    auto data = dataDirectoryURL();
    return data ? std::optional(*data / kDownloadsDirectory) : std::nullopt;
}

std::optional<std::filesystem::path> Context::previewsDirectoryURL()
{
    auto data = dataDirectoryURL();
    return data ? std::optional(*data / kPreviewsDirectory) : std::nullopt;
}

std::optional<std::filesystem::path> Context::logsDirectoryURL()
{
    auto data = dataDirectoryURL();
    return data ? std::optional(*data / kLogsDirectory) : std::nullopt;
}

std::optional<std::filesystem::path> Context::exeCommandsPath()
{
    auto data = dataDirectoryURL();
    return data ? std::optional(*data / kExeCommandsFilename) : std::nullopt;
}

// To be called when the data directory or a tenant's folder was removed, so that the next request
// makes it again.
void Context::clearPathsCache()
{
    std::lock_guard lock(mutex_);
    dataDirectory_.reset();
    tenantDirectories_.clear();
}

std::filesystem::path Context::preferencesPath() const
{
    return standardPreferencesPath();
}

std::filesystem::path Context::singleInstanceLockPath() const
{
    std::string name = std::string(kAppID) + ".lock";
    if (auto runtime = absoluteEnvironmentPath("XDG_RUNTIME_DIR")) {
        std::error_code error;
        // create_directories is true only when it made something, so the permissions of a runtime
        // folder that already existed are left alone.
        if (std::filesystem::create_directories(*runtime, error))
            ::chmod(runtime->c_str(), 0700);
        return *runtime / name;
    }
    // Without a runtime folder, a private folder of our own in the cache.
    auto folder = cacheHome() / kAppID / "run";
    std::error_code error;
    // Errors are not reported here; the path is returned either way, and a missing folder shows
    // when the lock file is opened.
    std::filesystem::create_directories(folder, error);
    ::chmod(folder.c_str(), 0700);
    return folder / name;
}

std::filesystem::path Context::updatesDirectoryURL() const
{
    // Both the application's cache folder and the updates folder in it are limited to the owner.
    auto folder = cacheHome() / kAppID / "updates";
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    ::chmod((cacheHome() / kAppID).c_str(), 0700);
    ::chmod(folder.c_str(), 0700);
    return folder;
}

// The path comes from the cache, else from the user defaults, else from the product name inside
// the home directory.
std::string Context::mountPath()
{
    {
        std::lock_guard lock(mutex_);
        if (mountPath_)
            return *mountPath_;
    }
    auto defaults = registry_.userDefaults();
    std::string path = defaults->stringForKey(kSettingsMountPath).value_or("");
    if (path.empty()) {
        auto theme = registry_.theme();
        path = (homeDirectory() / (theme ? theme->productName() : "Quorvia")).string();
        // Stored at once, so later runs find the same path even if the product name has changed by
        // then.
        defaults->setString(kSettingsMountPath, path);
    }
    std::lock_guard lock(mutex_);
    // A path that setMountPath or another thread stored since the first check wins over the one
    // worked out here.
    if (!mountPath_)
        mountPath_ = path;
    return *mountPath_;
}

void Context::setMountPath(const std::string& path)
{
    {
        std::lock_guard lock(mutex_);
        if (mountPath_ && *mountPath_ == path)
            return;
        // The cache changes before the user defaults, so mountPath() gives the new path at once;
        // an unchanged path is not written again.
        mountPath_ = path;
    }
    registry_.userDefaults()->setString(kSettingsMountPath, path);
}

// Gives nullopt when there is no store, the tenant is unknown, or its stored name is not a single
// path component and so could point outside the drive.
std::optional<std::string> Context::mountDirectoryForTenant(const std::string& tenantID)
{
    auto store = registry_.generalStore();
    auto filename = store ? store->tenantFilename(tenantID) : std::nullopt;
    if (!filename || !PathUtil::isSafePathComponent(*filename))
        return std::nullopt;
    return (std::filesystem::path(mountPath()) / *filename).string();
}

std::string Context::appVersion() const
{
    return applicationVersion();
}

std::string Context::appBuild() const
{
    return applicationBuild();
}

std::string Context::versionString() const
{
    // Version "2.1" with build "345" gives "2.1 (345)".
    return fmt::format("{} ({})", appVersion(), appBuild());
}

std::string Context::appNameAndVersion()
{
    auto theme = registry_.theme();
    return fmt::format("{} {}", theme ? theme->productName() : "Quorvia", versionString());
}

std::string Context::userAgent() const
{
    return fmt::format("{}/{} ({})", applicationExecutableName(), appVersion(),
                       SystemVersion::operatingSystemVersionString());
}

// Only the first preference counts: "de-AT" is cut to "de" and gives "de", while "fr" followed by
// "de" gives "en", as does an empty list.
std::string Context::supportedLanguage(const std::vector<std::string>& preferredLanguages)
{
    std::string first = preferredLanguages.empty() ? "en" : preferredLanguages.front();
    first = first.substr(0, first.find('-'));
    return first == "de" ? "de" : "en";
}

std::string Context::supportedLanguage() const
{
    return supportedLanguage(preferredLanguages());
}

// Being logged in means that the general store holds at least one tenant; without a store the
// answer is false.
bool Context::isUserLoggedIn()
{
    auto store = registry_.generalStore();
    return store && store->hasTenants();
}

std::shared_ptr<PopoverService> Context::popoverManager()
{
    return registry_.popoverManager();
}

std::shared_ptr<MountPathService> Context::mountPathCollisionHandler()
{
    return registry_.mountPathCollisionHandler();
}

bool Context::cloudViewEnabled()
{
    auto drive = registry_.vfs();
    return drive && drive->cloudViewEnabled();
}

// Makes and starts the monitor on the first call, and gives the same one until setReachability
// replaces it.
std::shared_ptr<Reachability> Context::reachability()
{
    {
        std::lock_guard lock(mutex_);
        if (reachability_)
            return reachability_;
    }
    auto configuration = registry_.configuration();
    std::string host = configuration->hostURL();
    // The index operator works on a temporary map and adds an empty string for a missing key, so a
    // missing list and a missing port both lead to the default below.
    std::string port = configuration->configValues().value_or(ConfigValues{})[kConfigKeyPort];
    if (port.empty())
        port = configuration->baseURL().starts_with("http://") ? "80" : "443";
    QV_LOG_INFO(kLogContextCore, "Starting reachability for host: {}", host);
    auto monitor = std::make_shared<NetworkReachability>(host, port);
    {
        std::lock_guard lock(mutex_);
        // Another thread may have stored a monitor since the first check. Ours has not been
        // started yet and is simply dropped.
        if (reachability_)
            return reachability_;
        reachability_ = monitor;
    }
    // The listener captures the registry and not this object, so a late report does not touch a
    // destroyed Context.
    ServiceRegistry* registry = &registry_;
    monitor->start([registry, post = reachabilityPoster(*registry, *monitor)](bool reachable) {
        if (reachable)
            QV_LOG_INFO(kLogContextCore, "The service can be reached.");
        else
            QV_LOG_INFO(kLogContextCore, "The service cannot be reached.");
        post(reachable);
    });
    // A reachable host is probed again only when the network changes or a request fails for it.
    std::weak_ptr<NetworkReachability> weak = monitor;
    const auto observer = HttpTask::addFinishedObserver([weak](const HttpTaskPtr& task, const std::string&) {
        const auto error = task ? task->error() : std::nullopt;
        // Tasks that ended without an error, or with one that is no network failure, say nothing
        // against the connection and cause no probe.
        if (!error || !isNetworkFailure(*error))
            return;
        if (auto monitor = weak.lock(); monitor && monitor->reachable())
            monitor->probeSoon();
    });
    std::lock_guard lock(mutex_);
    // Kept so that the destructor can remove the observer.
    requestFailureObserver_ = observer;
    return monitor;
}

// Swaps the monitor under the lock, then stops the old one and starts the new one outside it.
// After a null monitor, the next call of reachability() makes a network monitor again.
void Context::setReachability(std::shared_ptr<Reachability> reachability)
{
    std::shared_ptr<Reachability> previous;
    {
        std::lock_guard lock(mutex_);
        previous = std::move(reachability_);
        reachability_ = reachability;
    }
    if (previous)
        previous->stop();
    if (reachability) {
        reachability->start(reachabilityPoster(registry_, *reachability));
    }
}

bool Context::disableLogsAnonymization() const
{
    return logsAnonymizationDisabled();
}

// Changes the running switch without writing the user defaults, which the constructor reads.
void Context::setDisableLogsAnonymization(bool disabled)
{
    setLogsAnonymizationDisabled(disabled);
}

std::optional<std::string> Context::reindexTenant() const
{
    std::lock_guard lock(mutex_);
    return reindexTenant_;
}

void Context::setReindexTenant(std::optional<std::string> tenantID)
{
    std::lock_guard lock(mutex_);
    reindexTenant_ = std::move(tenantID);
}

// Returns a copy made under the lock, so the caller can go through it while another thread sets a
// new list. No list and an empty list stay distinct.
std::optional<ValueList> Context::initialSyncTenants() const
{
    std::lock_guard lock(mutex_);
    return initialSyncTenants_;
}

void Context::setInitialSyncTenants(std::optional<ValueList> tenants)
{
    std::lock_guard lock(mutex_);
    initialSyncTenants_ = std::move(tenants);
}

}  // namespace quorvia
