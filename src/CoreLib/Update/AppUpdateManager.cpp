/*
 * Downloads a small JSON document, compares its version with the running one and offers a newer
 * version in a dialog that leads to the download window. A check that finds nothing newer, or
 * fails, schedules the next one if automatic updates are on. The in-progress flag and the known
 * update are changed on the main queue, while the document is read and parsed off it. Callbacks
 * hold the manager weakly, so a pending check or timer ends quietly once the manager is gone.
 */
#include "CoreLib/Update/AppUpdateManager.h"

#include "CoreLib/Base/Alerts.h"
#include "CoreLib/Base/Configuration.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/Localisation/LocalizationHub.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Base/Theme.h"
#include "CoreLib/Update/InstallerFiles.h"
#include "Platform/Http/HttpSession.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/UserDefaults.h"

#include <fstream>
#include <iterator>
#include <random>

namespace quorvia {

namespace {

// The update information is a small document; anything larger is not one.
constexpr std::streamsize kMaximumDocumentBytes = 1024 * 1024;

Error updateError(const std::string& message)
{
    return Error{kQVErrorDomain, kQVErrorInvalidState, message, {}};
}

}  // namespace

// The manager must be owned by a shared_ptr: its callbacks take weak_from_this, which is empty
// without such an owner, and would then do nothing.
std::shared_ptr<AppUpdateManager> AppUpdateManager::create(Environment environment)
{
    return std::shared_ptr<AppUpdateManager>(new AppUpdateManager(std::move(environment)));
}

AppUpdateManager::AppUpdateManager(Environment environment) : environment_(std::move(environment))
{
    // A generator supplied by the caller is kept, which makes the delays predictable. The default
    // one is seeded once per thread.
    if (!environment_.random) {
        environment_.random = [] {
            static thread_local std::mt19937 generator{std::random_device{}()};
            return static_cast<std::uint32_t>(generator());
        };
    }
}

ServiceRegistry& AppUpdateManager::registry() const
{
    return environment_.registry ? *environment_.registry : ServiceRegistry::shared();
}

bool AppUpdateManager::automaticUpdateEnabled() const
{
    return registry().userDefaults()->boolForKey(kSettingsEnableAutoUpdates);
}

// Set by the check that finds a newer version. A later check that finds none leaves it set.
bool AppUpdateManager::isUpdateAvailable() const
{
    return availableUpdate_.has_value();
}

void AppUpdateManager::checkForUpdate()
{
    checkForUpdateShowingError(false);
}

// A running check blocks every other one. A known update blocks only silent checks, so a check the
// user asks for can show the dialog again. A refusal shows no message, even with showError set.
void AppUpdateManager::checkForUpdateShowingError(bool showError)
{
    if (inProgress_ || (!showError && availableUpdate_)) {
        QV_LOG_INFO(kLogContextUI, "Refused to check if update is available (already available or check in progress).");
        return;
    }
    QV_LOG_INFO(kLogContextUI, "Checking if update is available.");
    std::weak_ptr<AppUpdateManager> weak = weak_from_this();
    fetchRemoteVersionInfoThen(
        [weak, showError](const UpdateInfo& info) {
            auto self = weak.lock();
            if (!self)
                return;
            // Equal versions count as up to date: local 1.4.0 and remote 1.4.0 take the path
            // below. When a newer one is found no further check is armed, since silent checks
            // would be refused anyway.
            if (info.remoteVersion > info.localVersion) {
                self->availableUpdate_ = info.remoteVersion;
                self->showVersionAvailableDialog(info.remoteVersion, info);
                return;
            }
            // A silent check says nothing about being up to date but still arms the next one.
            if (showError)
                self->showCurrentVersionIsLatestDialog();
            self->scheduleUpdateCheckIfAllowed();
        },
        [weak, showError](const Error& error) {
            auto self = weak.lock();
            if (!self)
                return;
            if (showError)
                self->showErrorDialog(error);
            // Silent checks arm the next one too, so that automatic checks outlive an outage.
            self->scheduleUpdateCheckIfAllowed();
        });
}

// The setting is read when a check ends, so switching it on does not by itself start a check here.
void AppUpdateManager::scheduleUpdateCheckIfAllowed()
{
    if (automaticUpdateEnabled())
        scheduleCheckNotBefore(kUpdateCheckMinimumDelay, kUpdateCheckSpread);
}

// Waits at least the given seconds plus a random part below the spread, so that installations do
// not all ask at once. With 3600, a spread of 600 and a random number of 1250, the delay is 3600 +
// 50 = 3650 seconds. Several checks may be pending together; one that fires during another check
// is refused.
void AppUpdateManager::scheduleCheckNotBefore(unsigned seconds, unsigned within)
{
    // A spread of 0 is handled apart because a remainder by zero is undefined.
    unsigned delay = seconds + (within == 0 ? 0 : environment_.random() % within);
    QV_LOG_INFO(kLogContextUI, "Scheduling update check in {:.2f} hours.", static_cast<float>(delay) / 60 / 60);
    std::weak_ptr<AppUpdateManager> weak = weak_from_this();
    // Armed checks are never cancelled, and they do not look at the setting again.
    mainQueue().after(delay, [weak] {
        if (auto self = weak.lock())
            self->checkForUpdate();
    });
}

// An empty result means no host is configured, and the fetch reports that as an error. The slash
// is added here, so the host should not end with one.
std::string AppUpdateManager::updateInfoURL() const
{
    auto host = registry().configuration()->downloadHostURL();
    if (host.empty())
        return {};
    return host + "/" + registry().theme()->updateInfoExternalLinkID();
}

// Reports through one of the two callbacks on the main queue, or through neither if the manager is
// gone by then. Either callback may be empty.
void AppUpdateManager::fetchRemoteVersionInfoThen(std::function<void(const UpdateInfo&)> then,
                                                  std::function<void(const Error&)> onError)
{
    inProgress_ = true;
    std::weak_ptr<AppUpdateManager> weak = weak_from_this();
    // Every failure goes through here, from whichever thread it arises. The parsing flag only
    // selects the log line: an error for a bad document, a warning for a failed retrieval.
    auto fail = [weak, onError](Error error, bool parsing) {
        mainQueue().async([weak, onError, error = std::move(error), parsing] {
            auto self = weak.lock();
            if (!self)
                return;
            if (parsing) {
                QV_LOG_ERROR(kLogContextUI, "Error parsing quorvia_update_macos.json: {}", error.description());
            } else {
                QV_LOG_WARN(kLogContextUI, "Error retrieving quorvia_update_macos.json: {}", error.description());
            }
            // Cleared before the callback runs, so the callback finds the manager ready for
            // another check.
            self->inProgress_ = false;
            if (onError)
                onError(error);
        });
    };

    // The missing host is reported through the main queue like other failures, which also clears
    // the flag set above.
    std::string url = updateInfoURL();
    if (url.empty()) {
        fail(updateError("No download host is configured."), false);
        return;
    }
    HttpSessionConfiguration configuration;
    configuration.additionalCAFile = registry().configuration()->trustedCAFile();
    auto session = HttpSession::create({}, configuration);
    // Shared by the two transfer callbacks: the first fills it, the second reads it. It stays
    // empty when no download was delivered.
    auto body = std::make_shared<std::optional<std::string>>();
    HttpTransferCallbacks callbacks;
    callbacks.didFinishDownloading = [body](const HttpTaskPtr&, const std::string& location) {
        std::ifstream stream(location, std::ios::binary);
        std::string data;
        // Reads at most one byte over the limit, enough to recognise a larger file without loading
        // it. A file of 5 MB gives 1048577 bytes and is refused below, while one of exactly
        // 1048576 bytes passes. A file that cannot be opened gives an empty string, which then
        // fails to parse.
        data.resize(static_cast<size_t>(kMaximumDocumentBytes) + 1);
        stream.read(data.data(), kMaximumDocumentBytes + 1);
        data.resize(static_cast<size_t>(stream.gcount()));
        *body = std::move(data);
    };
    // Runs on the session's completion queue: decoding and parsing stay off the main thread.
    callbacks.didComplete = [weak, session, body, then, fail](const HttpTaskPtr&, const std::string&,
                                                              const std::optional<Error>& error) {
        // Checked first, because after a failed transfer there may be no body to look at.
        if (error) {
            fail(*error, false);
            return;
        }
        // The strong reference keeps the manager alive while parseData runs on this queue.
        auto self = weak.lock();
        if (!self)
            return;
        if (!*body || (*body)->size() > static_cast<size_t>(kMaximumDocumentBytes)) {
            fail(updateError("The update information is too large."), true);
            return;
        }
        // The last argument turns exceptions off, so malformed text comes back as a discarded
        // value, not as a throw on the completion queue.
        nlohmann::json object = nlohmann::json::parse(**body, nullptr, false);
        if (object.is_discarded()) {
            fail(updateError("The data couldn't be read because it isn't in the correct format."), true);
            return;
        }
        auto info = self->parseData(object);
        if (!info) {
            fail(updateError("The update information lacks a value or holds an invalid one."), true);
            return;
        }
        // Hands a copy of the result to the main queue, where the manager is looked up again
        // because it may have gone in between.
        mainQueue().async([weak, then, info = std::move(*info)] {
            auto self = weak.lock();
            if (!self)
                return;
            self->inProgress_ = false;
            if (then)
                then(info);
        });
    };
    HttpRequest request;
    request.url = url;
    auto task = session->downloadTask(std::move(request), registry().context()->updatesDirectoryURL().string(),
                                      std::move(callbacks));
    task->resume();
}

// All or nothing: a missing key, a value of the wrong type or a version that does not parse gives
// no result. Other keys are ignored.
std::optional<UpdateInfo> AppUpdateManager::parseData(const nlohmann::json& object) const
{
    if (!object.is_object())
        return std::nullopt;
    auto text = [&object](const char* key) -> std::optional<std::string> {
        auto found = object.find(key);
        if (found == object.end() || !found->is_string())
            return std::nullopt;
        return found->get<std::string>();
    };
    auto version = text("version");
    auto link = text("link");
    auto sha = text("sha512");
    auto notes = object.find("release_notes");
    if (!version || !link || !sha || notes == object.end() || !notes->is_object())
        return std::nullopt;
    auto remote = SemanticVersion::parse(*version);
    // The application's own version has to parse as well, or there is nothing to compare with and
    // the check ends as a failure.
    auto local = SemanticVersion::parse(registry().context()->appVersion());
    if (!remote || !local)
        return std::nullopt;
    UpdateInfo info;
    info.localVersion = *local;
    info.remoteVersion = *remote;
    info.releaseNotes = *notes;
    info.link = *link;
    info.sha512 = *sha;
    return info;
}

// Takes the text for the language, else the English one, else an empty string. For "de", a
// document with only "en" gives the English notes, and so does one whose "de" entry is not a
// string.
std::string AppUpdateManager::releaseNotesFor(const nlohmann::json& notes, const std::string& language)
{
    for (const std::string& key : {language, std::string("en")}) {
        auto found = notes.find(key);
        if (found != notes.end() && found->is_string())
            return found->get<std::string>();
    }
    return {};
}

void AppUpdateManager::showVersionAvailableDialog(const SemanticVersion& version, const UpdateInfo& info)
{
    AlertRequest request;
    request.identifier = "new.version.available.title";
    request.title = localizedFormat("new.version.available.title", "Updates", registry().theme()->productName(),
                                    version.description());
    request.message = releaseNotesFor(info.releaseNotes, registry().context()->supportedLanguage());
    request.buttons = {L("download", "Updates"), L("not.now", "Updates")};
    request.attachToPopover = false;
    request.attachToPreferences = true;
    // Without a presenter no dialog appears, but the update stays known because it was stored
    // before this call.
    auto presenter = registry().alertPresenter();
    if (!presenter)
        return;
    std::weak_ptr<AppUpdateManager> weak = weak_from_this();
    // The link and digest are copied into the callback, since the update information may be gone
    // by the time the user answers.
    presenter->present(request, [weak, link = info.link, sha = info.sha512](AlertResponse response, const std::string&) {
        auto self = weak.lock();
        // "not.now" leaves the update known: silent checks stop, the popover keeps offering it.
        if (self && response == AlertResponse::FirstButton)
            self->showDownloadDialogFor(link, sha);
    });
}

// Opening the window is left to the environment. Without that function the request has no effect.
void AppUpdateManager::showDownloadDialogFor(const std::string& link, const std::string& expectedSha)
{
    if (environment_.showDownloadWindow)
        environment_.showDownloadWindow(link, expectedSha);
}

void AppUpdateManager::showCurrentVersionIsLatestDialog()
{
    AlertRequest request = Alerts::alertRequest(
        localizedFormat("already.running.latest.version", "Updates", registry().theme()->productName()), {});
    request.identifier = "already.running.latest.version";
    request.attachToPopover = false;
    request.attachToPreferences = true;
    // No response handler is passed, as nothing follows from closing this message.
    if (auto presenter = registry().alertPresenter())
        presenter->present(request, nullptr);
}

// Shows the error's own message under a fixed title. It is reached only from a check made with
// showError set.
void AppUpdateManager::showErrorDialog(const Error& error)
{
    AlertRequest request = Alerts::alertRequest("Error fetching data", error.message);
    request.identifier = "Error fetching data";
    request.attachToPopover = false;
    request.attachToPreferences = true;
    if (auto presenter = registry().alertPresenter())
        presenter->present(request, nullptr);
}

// Deletes by the file name kept in the preferences. With none recorded there is nothing to look
// for, and the updates directory is left untouched.
void AppUpdateManager::deleteAnyTemporaryInstallers()
{
    auto name = registry().userDefaults()->stringForKey(kSettingsInstallerFilename);
    if (!name || name->empty())
        return;
    InstallerFiles::deleteTemporaryInstallers(registry().context()->updatesDirectoryURL(), *name);
}

}  // namespace quorvia
