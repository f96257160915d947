#include "UI/LogoutConfirmation.h"

#include "CoreLib/Base/Localisation/LocalizationHub.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/DataProvider/AuthManager/AuthManager.h"
#include "CoreLib/DataProvider/Root/OrphanedContent.h"
#include "CoreLib/DataProvider/Root/ServiceRemoval.h"
#include "CoreLib/Persistence/ContentKeeper.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"

namespace quorvia {

namespace {

// Files whose bytes the service has not got, as the one keeper of unsent content judges them,
// by their place on the drive.
std::vector<std::string> unsentFiles(ServiceRegistry& registry)
{
    return ContentKeeper::placesHoldingUnsent(tenantStoresOf(registry));
}

constexpr std::size_t kNamedFiles = 3;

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

std::string LogoutConfirmation::message(const std::vector<std::string>& places)
{
    std::string text = message(places.size());
    std::vector<std::string> named;
    for (const auto& place : places)
        if (!place.empty())
            named.push_back(place);
    if (named.empty())
        return text;
    std::string list;
    for (std::size_t i = 0; i < named.size() && i < kNamedFiles; ++i)
        list += (i == 0 ? "" : ", ") + std::string("\u201C") + named[i] + "\u201D";
    // Every file counts, named or not.
    if (places.size() > kNamedFiles)
        list = localizedFormat("logout.unsent.more", "Main", list, std::to_string(places.size() - kNamedFiles));
    return text + " " + localizedFormat(named.size() == 1 && places.size() == 1 ? "logout.unsent.name" : "logout.unsent.names",
                                        "Main", list);
}

void LogoutConfirmation::show(ServiceRegistry& registry, bool onPreferences)
{
    assertMain();
    auto alerts = registry.alertPresenter();
    if (!alerts)
        return;
    const auto places = unsentFiles(registry);
    const std::size_t unsent = places.size();
    QV_LOG_INFO(kLogContextUI, "Asking before the logout: {} file(s) hold changes not sent yet.", unsent);
    AlertRequest request;
    request.identifier = "logout.confirmation";
    request.title = L("logout.confirmation.title", "Main");
    request.message = message(places);
    request.buttons = {L("logout", "Main"), L("cancel", "Common")};
    // Logging out discards what was not sent: Return keeps everything.
    request.defaultButton = 1;
    request.attachToPopover = !onPreferences;
    request.attachToPreferences = onPreferences;
    ServiceRegistry* services = &registry;
    alerts->present(request, [services](AlertResponse response, const std::string&) {
        if (response != AlertResponse::FirstButton)
            return;
        // What the question could not show (tenants held, torn down or not loaded) is set aside
        // first; the files it named go, as confirmed.
        ServiceRemoval::setAsideUnsentOutOfView(*services, "signed out", [services](ContentKeeper::SetAsideOutcome outcome) {
            auto auth = std::dynamic_pointer_cast<AuthManager>(services->authManager());
            if (auth && (outcome.keptCount() > 0 || outcome.unkeptStayIn))
                auth->logout(outcome.keptCount() > 0 ? std::optional(outcome.folder) : std::nullopt,
                             outcome.unkeptStayIn);
            else if (auto any = services->authManager())
                any->logout();
        });
    });
}

}  // namespace quorvia
