/*
 * Turns sign-in results into a settled mount folder. setup() subscribes to login success and
 * failure; a success with no mounted drive sends the context's mount path to the resolver, which
 * reports back through the four closures built in the constructor. A settled path is stored in the
 * context and then announced, while giving up runs the terminate callback. The closures capture
 * this handler, so it must stay alive while an alert can still be answered.
 */
#include "CoreLib/VFS/MountPathCollisionHandler.h"

#include "CoreLib/Base/Alerts.h"
#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/Localisation/LocalizationHub.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Base/ThemeDefault.h"
#include "CoreLib/VFS/MountPathResolver.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"

namespace quorvia {

MountPathCollisionHandler::MountPathCollisionHandler(ServiceRegistry& registry, std::function<void()> terminate)
    : registry_(registry), terminate_(std::move(terminate))
{
    MountPathResolver::Seams seams;
    seams.showCollisionAlert = [this](const std::string& folderName, MountPathResolver::NameHandler handler) {
        auto presenter = registry_.alertPresenter();
        // The resolver waits for an answer to each alert it asks for. With no presenter an empty
        // answer is given at once, which counts as a cancel and ends in collisionFailure();
        // without it the check would stop with neither outcome.
        if (!presenter) {
            QV_LOG_ERROR(kLogContextCore, "No alert presenter for the occupied mount folder.");
            handler(std::nullopt);
            return;
        }
        auto product = productName();
        AlertRequest request = Alerts::inputRequest(localizedFormat("invalid.mount.path", "Main", product),
                                                    localizedFormat("invalid.mount.path.msg", "Main", folderName, product));
        request.identifier = "invalid.mount.path";
        // Only the first button yields a name. An empty text sent with it is still an answer and
        // goes to the name check; another response becomes nullopt and quits.
        presenter->present(request, [handler](AlertResponse response, const std::string& text) {
            handler(response == AlertResponse::FirstButton ? std::optional(text) : std::nullopt);
        });
    };
    seams.showInputAlert = [this](MountPathResolver::NameHandler handler) {
        auto product = productName();
        Alerts::showInputWithTitle(
            localizedFormat("invalid.folder.name", "Main", product),
            localizedFormat("invalid.folder.name.msg", "Main", product, product),
            [handler](AlertResponse response, const std::string& text) {
                handler(response == AlertResponse::FirstButton ? std::optional(text) : std::nullopt);
            },
            "invalid.folder.name");
    };
    seams.succeeded = [this](const std::string& path) { collisionSuccessForPath(path); };
    seams.failed = [this] { collisionFailure(); };
    // Both directories are read once, here. A missing data directory becomes an empty string,
    // which turns the resolver's overlap test off.
    auto context = registry_.context();
    auto data = context->dataDirectoryURL();
    resolver_ = std::make_unique<MountPathResolver>(context->homeDirectory().string(),
                                                    data ? data->string() : std::string(), std::move(seams));
}

MountPathCollisionHandler::~MountPathCollisionHandler()
{
    // The observers capture this, so they must be gone before the handler is.
    registry_.notificationCenter().removeObserver(this);
}

std::string MountPathCollisionHandler::productName()
{
    auto theme = registry_.theme();
    return theme ? theme->productName() : std::string(kProductName);
}

void MountPathCollisionHandler::setup()
{
    // Removing first lets setup() run again without doubling the observers; two of them would
    // start two checks, and possibly two alerts, for one sign-in.
    auto& center = registry_.notificationCenter();
    center.removeObserver(this, kLoginSuccessNotification);
    center.removeObserver(this, kLoginFailNotification);
    center.addObserver(this, kLoginSuccessNotification, [this](const Notification&) { didLogin(); });
    center.addObserver(this, kLoginFailNotification, [this](const Notification&) { didFailLogin(); });
}

void MountPathCollisionHandler::didLogin()
{
    // A mounted drive keeps its folder: a check now would examine the live mount as if it were a
    // candidate.
    auto drive = registry_.vfs();
    if (drive && drive->mounted())
        return;
    checkCollisionForMountPath(registry_.context()->mountPath());
}

void MountPathCollisionHandler::didFailLogin()
{
    Alerts::showAlertWithTitle(L("login.fail.invalid.account.title", "Main"), L("login.fail.invalid.account.info", "Main"),
                               false, nullptr, "login.fail.invalid.account");
    // A failed sign-in beside a mounted drive (another account, a sign-in again) leaves what is
    // signed in as it is: signing out would delete changes not sent yet.
    auto drive = registry_.vfs();
    if (drive && drive->mounted())
        return;
    if (auto auth = registry_.authManager())
        auth->logout();
}

void MountPathCollisionHandler::checkCollisionForMountPath(const std::string& path)
{
    assertMain();
    resolver_->checkCollisionForMountPath(path);
}

void MountPathCollisionHandler::collisionSuccessForPath(const std::string& path)
{
    // Stored before the notification goes out, so an observer that reads the context finds the
    // same path as in the message.
    registry_.context()->setMountPath(path);
    QV_LOG_INFO(kLogContextCore, "Mount path determined: {}", X(path));
    // The queued block holds the registry's address instead of this, so it needs the registry to
    // be alive when it runs, but not the handler.
    ServiceRegistry* registry = &registry_;
    onMain([registry, path] { registry->notificationCenter().post(kMountPathDeterminedNotification, {{"path", path}}); });
    if (auto finder = registry_.finder()) {
        auto drive = registry_.vfs();
        finder->send(kMessageCloudViewStatusUpdated, {{"status", drive && drive->cloudViewEnabled()}});
    }
}

void MountPathCollisionHandler::collisionFailure()
{
    QV_LOG_INFO(kLogContextCore, "No mount folder chosen; quitting.");
    // Calling an empty std::function throws, so a handler built without a callback just logs.
    if (terminate_)
        terminate_();
}

}  // namespace quorvia
