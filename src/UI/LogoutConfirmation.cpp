/*
 * Asks before a logout, telling what happens to changes not sent yet, and carries the logout out
 * once confirmed. `show` splits the unsent items into those visible on the drive, which are named
 * and given up, and the others, which are counted and set aside. The `message` overloads turn that
 * split into the question's text. After confirmation the order is fixed: set aside, log out with
 * the result, then report files that could not be kept.
 */
#include "UI/LogoutConfirmation.h"

#include "CoreLib/Base/Localisation/LocalizationHub.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/DataProvider/AuthManager/AuthManager.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/DataProvider/Root/UnsentInventory.h"
#include "CoreLib/DataProvider/Root/UnsentSetAside.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"

#include <algorithm>

namespace quorvia {

namespace {

constexpr std::size_t kNamedFiles = 3;

// The kept-files folder as the person knows it: below the home folder, "~/…".
std::string shownFolder(const std::filesystem::path& folder)
{
    // The comparison is on the path text alone and does not touch the disk. With the home folder
    // /home/me, /home/me/Kept becomes "~/Kept", while /data/Kept yields a path starting with ".."
    // and is shown in full.
    const auto relative = folder.lexically_normal().lexically_relative(Context::userHomeDirectory().lexically_normal());
    if (relative.empty() || *relative.begin() == "..")
        return folder.string();
    return "~/" + relative.string();
}

// The question said the files not on the drive are kept in the kept-files folder; when some
// could not be, the person learns where they stayed (the logout's own log says it too).
void tellNotKept(ServiceRegistry& registry, const std::filesystem::path& waitIn)
{
    auto alerts = registry.alertPresenter();
    if (!alerts)
        return;
    AlertRequest request;
    request.identifier = "logout.notkept";
    request.title = L("logout", "Main");
    request.message = localizedFormat("invalid.account.logout.notkept", "Errors", waitIn.string());
    request.buttons = {L("ok", "Common")};
    alerts->present(request, [](AlertResponse, const std::string&) {});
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

std::string LogoutConfirmation::message(const std::vector<std::string>& places, std::size_t keptElsewhere,
                                       const std::string& keptIn)
{
    // With nothing on the drive but files elsewhere, the sentence saying that nothing is unsent
    // would contradict the one added below, so only the opening sentence is used.
    std::string text = keptElsewhere > 0 && places.empty() ? L("logout.confirmation.message", "Main")
                                                           : message(places.size());
    // A place can be empty; such a file is counted in the text but cannot be quoted.
    std::vector<std::string> named;
    for (const auto& place : places)
        if (!place.empty())
            named.push_back(place);
    if (!named.empty()) {
        std::string list;
        // With five named places, the first three are quoted and the remaining 2 are given as a
        // number.
        for (std::size_t i = 0; i < named.size() && i < kNamedFiles; ++i)
            list += (i == 0 ? "" : ", ") + std::string("\u201C") + named[i] + "\u201D";
        // Every file counts, named or not.
        if (places.size() > kNamedFiles)
            list = localizedFormat("logout.unsent.more", "Main", list, std::to_string(places.size() - kNamedFiles));
        // The singular wording needs exactly one file that also has a name. One named file out of
        // two takes the plural.
        text += " " + localizedFormat(named.size() == 1 && places.size() == 1 ? "logout.unsent.name" : "logout.unsent.names",
                                      "Main", list);
    }
    if (keptElsewhere == 1)
        text += " " + localizedFormat("logout.unsent.kept.one", "Main", keptIn);
    else if (keptElsewhere > 1)
        text += " " + localizedFormat("logout.unsent.kept.many", "Main", std::to_string(keptElsewhere), keptIn);
    return text;
}

void LogoutConfirmation::show(ServiceRegistry& registry, bool onPreferences)
{
    // The alert is put together and presented on the main thread.
    assertMain();
    auto alerts = registry.alertPresenter();
    if (!alerts)
        return;
    // One inventory: what the drive shows goes as confirmed, the rest is set aside.
    std::vector<std::string> places;
    std::size_t keptElsewhere = 0;
    for (const auto& item : UnsentInventory::list(registry)) {
        if (item.onTheDrive())
            places.push_back(item.place);
        else
            ++keptElsewhere;
    }
    // Sorting makes the quoted names the first in order, whatever order the inventory lists them
    // in.
    std::sort(places.begin(), places.end());
    QV_LOG_INFO(kLogContextUI, "Asking before the logout: {} file(s) on the drive and {} elsewhere hold changes not sent yet.",
                places.size(), keptElsewhere);
    AlertRequest request;
    request.identifier = "logout.confirmation";
    request.title = L("logout.confirmation.title", "Main");
    request.message = message(places, keptElsewhere, shownFolder(registry.context()->keptFilesDirectory()));
    request.buttons = {L("logout", "Main"), L("cancel", "Common")};
    // Logging out discards what was not sent: Return keeps everything.
    request.defaultButton = 1;
    request.attachToPopover = !onPreferences;
    request.attachToPreferences = onPreferences;
    // The answer comes after this function may have returned, so the callbacks hold a pointer to
    // the registry, which must outlive the open question.
    ServiceRegistry* services = &registry;
    alerts->present(request, [services](AlertResponse response, const std::string&) {
        // Any answer other than the logout button leaves the session and the files as they are.
        if (response != AlertResponse::FirstButton)
            return;
        // What the person cannot reach on the drive is set aside first; what the question
        // named goes, as confirmed.
        UnsentSetAside::beforeSignOut(*services, UnsentInventory::SignOut::Chosen, "signed out",
                                      [services](UnsentSetAside::Result result) {
                                          // Only `AuthManager` takes the outcome of the setting
                                          // aside; another implementation gets the plain logout.
                                          // Either call belongs inside this callback, because
                                          // before it the files have not been dealt with.
                                          if (auto auth = std::dynamic_pointer_cast<AuthManager>(services->authManager()))
                                              auth->logout(result.keptIn, result.spared, result.waitIn);
                                          else if (auto any = services->authManager())
                                              any->logout();
                                          // A folder is given here only when some files had to
                                          // stay behind, and the person is told where.
                                          if (result.waitIn)
                                              tellNotKept(*services, *result.waitIn);
                                      });
    });
}

}  // namespace quorvia
