#include "UI/LogoutConfirmation.h"

#include "CoreLib/Base/Localisation/LocalizationHub.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/DataProvider/Root/OrphanedContent.h"
#include "CoreLib/Persistence/ContentKeeper.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"

namespace quorvia {

namespace {

// Files whose bytes the service has not got, as the one keeper of unsent content judges them.
std::size_t unsentFiles(ServiceRegistry& registry)
{
    return ContentKeeper::countHoldingUnsent(tenantStoresOf(registry));
}

}  // namespace

std::string LogoutConfirmation::message(std::size_t unsentFiles)
{
    const std::string removed = L("logout.confirmation.message", "Main");
    if (unsentFiles == 0)
        return removed + " " + L("logout.unsent.none", "Main");
    if (unsentFiles == 1)
        return removed + " " + L("logout.unsent.one", "Main");
    return removed + " " + localizedFormat("logout.unsent.many", "Main", std::to_string(unsentFiles));
}

void LogoutConfirmation::show(ServiceRegistry& registry, bool onPreferences)
{
    assertMain();
    auto alerts = registry.alertPresenter();
    if (!alerts)
        return;
    const std::size_t unsent = unsentFiles(registry);
    QV_LOG_INFO(kLogContextUI, "Asking before the logout: {} file(s) hold changes not sent yet.", unsent);
    AlertRequest request;
    request.identifier = "logout.confirmation";
    request.title = L("logout.confirmation.title", "Main");
    request.message = message(unsent);
    request.buttons = {L("logout", "Main"), L("cancel", "Common")};
    // Logging out discards what was not sent: Return keeps everything.
    request.defaultButton = 1;
    request.attachToPopover = !onPreferences;
    request.attachToPreferences = onPreferences;
    ServiceRegistry* services = &registry;
    alerts->present(request, [services](AlertResponse response, const std::string&) {
        if (response != AlertResponse::FirstButton)
            return;
        if (auto auth = services->authManager())
            auth->logout();
    });
}

}  // namespace quorvia
