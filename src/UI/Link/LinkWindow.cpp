/*
 * Finds the link window of a node among the open ones, or creates and presents it. The tenant and
 * entity IDs that tell windows apart live in the content controller, which the window also informs
 * of each show.
 */
#include "UI/Link/LinkWindow.h"

#include "UI/Link/LinkViewController.h"
#include "UI/WindowList.h"

namespace quorvia {

LinkWindow::LinkWindow(std::string tenantID, std::string entityID, QWidget* parent)
    : QVWindow(parent), content_(new LinkViewController(std::move(tenantID), std::move(entityID), this))
{
    setContent(content_);
    resize(460, 300);
}

LinkWindow* LinkWindow::find(const std::string& tenantID, const std::string& entityID)
{
    // Other kinds of window fail the cast and are passed over.
    for (QWidget* window : WindowList::all())
        if (auto* link = qobject_cast<LinkWindow*>(window))
            if (link->content_->tenantID() == tenantID && link->content_->entityID() == entityID)
                return link;
    return nullptr;
}

LinkWindow* LinkWindow::showFor(const std::string& tenantID, const std::string& entityID)
{
    if (auto* open = find(tenantID, entityID)) {
        open->raise();
        open->activateWindow();
        return open;
    }
    auto* window = new LinkWindow(tenantID, entityID);
    window->presentCentred();
    return window;
}

void LinkWindow::showEvent(QShowEvent* event)
{
    // The content prepares itself after the base class has handled the event.
    QVWindow::showEvent(event);
    content_->viewWillAppear();
}

}  // namespace quorvia
