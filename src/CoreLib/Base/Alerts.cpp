/*
 * Builds an AlertRequest from plain texts and hands it to the presenter the registry holds at that
 * moment. The two request builders fill in texts and localized buttons; the show methods add the
 * identifier and, for some, the placement, then wrap the caller's handler so that an empty one is
 * tolerated. Nothing is queued: without a presenter the call logs a warning and returns, and the
 * handler is not called.
 */
#include "CoreLib/Base/Alerts.h"

#include "CoreLib/Base/Localisation/LocalizationHub.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "Platform/Log.h"

namespace quorvia {

AlertRequest Alerts::alertRequest(const std::string& title, const std::string& message)
{
    AlertRequest request;
    request.title = title;
    request.message = message;
    request.buttons = {L("ok", "Common")};
    return request;
}

AlertRequest Alerts::inputRequest(const std::string& title, const std::string& message)
{
    AlertRequest request;
    request.title = title;
    request.message = message;
    request.buttons = {L("ok", "Common"), L("cancel", "Common")};
    request.withInput = true;
    return request;
}

void Alerts::showAlertWithTitle(const std::string& title, const std::string& message, bool onPopover,
                                Handler handler, const std::string& identifier)
{
    AlertRequest request = alertRequest(title, message);
    request.identifier = identifier;
    request.attachToPopover = onPopover;
    auto presenter = ServiceRegistry::shared().alertPresenter();
    if (!presenter) {
        QV_LOG_WARN(kLogContextUI, "No alert presenter for: {}", title);
        return;
    }
    // The presenter passes a text with its answer; a plain alert has no input field, so the
    // wrapper drops it.
    presenter->present(request, [handler = std::move(handler)](AlertResponse response, const std::string&) {
        if (handler)
            handler(response);
    });
}

void Alerts::showAlertOnPreferences(const std::string& title, const std::string& message, Handler handler,
                                    const std::string& identifier)
{
    AlertRequest request = alertRequest(title, message);
    request.identifier = identifier;
    // Set explicitly so that the preferences window is the one attachment requested, whatever
    // default AlertRequest carries.
    request.attachToPopover = false;
    request.attachToPreferences = true;
    auto presenter = ServiceRegistry::shared().alertPresenter();
    if (!presenter) {
        QV_LOG_WARN(kLogContextUI, "No alert presenter for: {}", title);
        return;
    }
    presenter->present(request, [handler = std::move(handler)](AlertResponse response, const std::string&) {
        if (handler)
            handler(response);
    });
}

void Alerts::showAlertWithTitle(const std::string& title, const std::string& message, Handler handler,
                                const std::string& identifier)
{
    // The bool selects the overload that does the work, so this does not call itself; true asks
    // for the popover.
    showAlertWithTitle(title, message, true, std::move(handler), identifier);
}

void Alerts::showInputWithTitle(const std::string& title, const std::string& message, InputHandler handler,
                                const std::string& identifier)
{
    AlertRequest request = inputRequest(title, message);
    // The placement is not set here, so an input alert keeps the defaults of AlertRequest.
    request.identifier = identifier;
    auto presenter = ServiceRegistry::shared().alertPresenter();
    if (!presenter) {
        QV_LOG_WARN(kLogContextUI, "No alert presenter for: {}", title);
        return;
    }
    // The text is passed on whatever the response was, so a handler has to check the response
    // before it uses the text.
    presenter->present(request, [handler = std::move(handler)](AlertResponse response, const std::string& text) {
        if (handler)
            handler(response, text);
    });
}

}  // namespace quorvia
