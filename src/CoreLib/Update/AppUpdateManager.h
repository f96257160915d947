#pragma once

#include "CoreLib/Base/SemanticVersion.h"
#include "CoreLib/Base/Services/UpdateManagerService.h"
#include "Platform/Error.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quorvia {

class ServiceRegistry;

inline constexpr unsigned kUpdateCheckMinimumDelay = 21600;  // 6 h
inline constexpr unsigned kUpdateCheckSpread = 7200;         // 2 h

// The parsed update information ("localVersion", "remoteVersion", "release_notes", "link",
// "sha512").
struct UpdateInfo {
    SemanticVersion localVersion;
    SemanticVersion remoteVersion;
    nlohmann::json releaseNotes = nlohmann::json::object();
    std::string link;
    std::string sha512;
};

// Checks for a newer release: silently at launch and every six to eight hours while automatic
// updates are on, with dialogs when the user asks. A newer version is offered in a dialog whose
// "download" opens the download window. Main thread, except `deleteAnyTemporaryInstallers`.
class AppUpdateManager : public UpdateManagerService, public std::enable_shared_from_this<AppUpdateManager> {
public:
    struct Environment {
        ServiceRegistry* registry = nullptr;
        // A 32-bit random number for the spread of scheduled checks.
        std::function<std::uint32_t()> random;
        // Opens the download window for the package address and its expected digest.
        std::function<void(const std::string& link, const std::string& expectedSha)> showDownloadWindow;
    };

    static std::shared_ptr<AppUpdateManager> create(Environment environment);

    bool automaticUpdateEnabled() const override;
    bool isUpdateAvailable() const override;
    void checkForUpdate() override;
    void checkForUpdateShowingError(bool showError) override;
    void deleteAnyTemporaryInstallers() override;

    void scheduleUpdateCheckIfAllowed();
    void scheduleCheckNotBefore(unsigned seconds, unsigned within);
    // Exactly one of the blocks runs, on the main queue.
    void fetchRemoteVersionInfoThen(std::function<void(const UpdateInfo&)> then,
                                    std::function<void(const Error&)> onError);
    // Nothing for a document that is not an object, lacks a key, holds a value of the wrong
    // type or a version that does not parse.
    std::optional<UpdateInfo> parseData(const nlohmann::json& object) const;

    void showVersionAvailableDialog(const SemanticVersion& version, const UpdateInfo& info);
    void showDownloadDialogFor(const std::string& link, const std::string& expectedSha);
    void showCurrentVersionIsLatestDialog();
    void showErrorDialog(const Error& error);

    // The address of the update information: the download host and the theme's link id.
    std::string updateInfoURL() const;
    // The release notes for a language: its own entry, else "en", else nothing.
    static std::string releaseNotesFor(const nlohmann::json& notes, const std::string& language);

    bool inProgress() const { return inProgress_; }
    std::optional<SemanticVersion> availableUpdate() const { return availableUpdate_; }

private:
    explicit AppUpdateManager(Environment environment);
    ServiceRegistry& registry() const;

    Environment environment_;
    bool inProgress_ = false;                          // main thread
    std::optional<SemanticVersion> availableUpdate_;  // main thread; never cleared
};

}  // namespace quorvia
