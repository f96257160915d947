/*
 * Puts the popover's content in a window and decides when and where it shows. With a status area
 * the window is a frameless popover placed by the status item; without one it is an ordinary
 * window that stays until the user closes it. setup() has to run first, since opening, closing and
 * changes of the status area do nothing until it has made the window. Opening tells the root view
 * it will appear, and the window's hide event tells it that it will disappear. The tray image
 * follows connectivity and sync activity, with `syncingIconIsSet_` remembering the last busy
 * state.
 */
#include "UI/PopoverManager.h"

#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/Localisation/LocalizationHub.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Base/Theme.h"
#include "Platform/Log.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Reachability.h"
#include "UI/Images.h"
#include "UI/LoginViewController.h"
#include "UI/MessageViewController.h"
#include "UI/RootViewController.h"
#include "UI/StatusItem.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QDialog>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QPixmap>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>

namespace quorvia {

namespace {

// The window around the root view. The fallback window hides instead of closing; both tell the
// root view when they stop showing.
class PopoverWindow : public QWidget {
public:
    PopoverWindow(RootViewController* root, bool tool) : root_(root)
    {
        setTool(tool);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(root);
        setFixedSize(RootViewController::kWidth, RootViewController::kHeight);
    }
    // The popover of a status item, or the window that stands in while no status area shows it.
    void setTool(bool tool)
    {
        // Qt hides a visible window when its flags change, so whoever calls this on a shown window
        // has to show it again.
        tool_ = tool;
        setWindowFlags(tool ? Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint : Qt::Window);
    }

protected:
    void hideEvent(QHideEvent* event) override
    {
        // A spontaneous hide comes from the window system, for example when the window is
        // minimised. The root view is not told of it and goes on following its notices.
        if (root_ && !event->spontaneous())
            root_->viewWillDisappear();
        QWidget::hideEvent(event);
    }
    void closeEvent(QCloseEvent* event) override
    {
        // The close is refused and the window hidden instead, so it survives for the next
        // openPopover(). The hide event then tells the root view.
        event->ignore();
        hide();
    }
    // Escape closes a popover, as the desktop's own popovers do; the fallback window is a
    // window, which only its close button closes.
    void keyPressEvent(QKeyEvent* event) override
    {
        if (tool_ && event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
            hide();
            return;
        }
        QWidget::keyPressEvent(event);
    }

private:
    QPointer<RootViewController> root_;
    bool tool_ = false;
};

}  // namespace

PopoverManager::PopoverManager(PopoverEnvironment environment, std::unique_ptr<StatusItem> statusItem)
    : environment_(std::move(environment)), statusItem_(std::move(statusItem))
{
}

// The observer and the state connection call back into this object, so they go before the rest is
// taken down. The window has no parent to delete it, so it is deleted here.
PopoverManager::~PopoverManager()
{
    environment_.services().notificationCenter().removeObserver(this);
    QObject::disconnect(stateConnection_);
    delete popover_.data();
}

// Builds the root view with its first content and hooks up the status item, if there is one. It
// may run again: the former window is deleted, and the connection and the observer are replaced.
void PopoverManager::setup(PopoverContent firstContent)
{
    auto& registry = environment_.services();
    ContentViewController* first = nullptr;
    if (firstContent == PopoverContent::SignIn) {
        first = new LoginViewController(environment_);
    } else {
        auto* message = new MessageViewController;
        message->messageLabel()->setText(QString::fromStdString(L("mounting", "Main")));
        first = message;
    }
    delete popover_.data();
    auto* root = new RootViewController(environment_, first);
    root_ = root;
    auto* window = new PopoverWindow(root, hasTray());
    popover_ = window;
    auto theme = registry.theme();
    window->setWindowTitle(QString::fromStdString(theme ? theme->productName() : "Quorvia"));
    window->setWindowIcon(QIcon(QPixmap::fromImage(namedImage("app-icon"))));

    if (statusItem_) {
        statusItem_->setActivationHandler([this] { onPress(); });
        statusItem_->setAreaHandler([this](bool shown) { statusAreaChanged(shown); });
        // The popover's own ways in and out, for status areas that show the item's menu only.
        const std::string product = theme ? theme->productName() : "Quorvia";
        statusItem_->setMenu({{localizedFormat("menu.open", "Main", product), [this] { openPopover(); }},
                              {L("menu.preferences", "Main"),
                               [this] {
                                   if (environment_.openPreferences)
                                       environment_.openPreferences();
                               }},
                              {L("quit", "Main"), [this] {
                                   if (environment_.quit)
                                       environment_.quit();
                               }}});
        // Forced, because the item has no image yet and the busy flag may already match the
        // current state, which would skip setting one.
        reloadPopoverTrayImageForce(true);
        // A click in another application makes this one inactive: the popover closes, unless
        // one of its own dialogs is up.
        QObject::disconnect(stateConnection_);
        // The window is the connection's context, so the connection ends with it.
        stateConnection_ = QObject::connect(qApp, &QGuiApplication::applicationStateChanged, window,
                                            [this](Qt::ApplicationState state) {
                                                if (state != Qt::ApplicationActive && !hasOpenDialog())
                                                    closePopover();
                                            });
    }
    auto& center = registry.notificationCenter();
    center.removeObserver(this, kNetworkReachabilityChangedNotification);
    center.addObserver(this, kNetworkReachabilityChangedNotification, [this](const Notification&) { didChangeReachability(); });

    if (!statusItem_) {
        QV_LOG_INFO(kLogContextUI, "No status area on this desktop: the popover's content shows in a window of its own.");
        // No item exists to open the content from, so it opens straight away.
        openPopover();
    }
}

// Switches between popover and window as the status area comes and goes. A repeated report changes
// nothing, and one that comes before setup() is dropped without being remembered.
void PopoverManager::statusAreaChanged(bool shown)
{
    if (areaShown_ == shown || !popover_)
        return;
    areaShown_ = shown;
    auto* window = static_cast<PopoverWindow*>(popover_.data());
    if (!shown) {
        QV_LOG_INFO(kLogContextUI, "The status area went: the popover's content shows in a window of its own.");
        // Hidden before the flags change, so that the root view hears of the disappearance before
        // openPopover() announces the next appearance.
        window->hide();
        window->setTool(false);
        openPopover();
        return;
    }
    QV_LOG_INFO(kLogContextUI, "The status area is back: the window gives way to the item.");
    // The content stays hidden now until the item or its menu opens it.
    window->hide();
    window->setTool(true);
}

bool PopoverManager::isShown() const
{
    return popover_ && popover_->isVisible();
}

void PopoverManager::onPress()
{
    if (isShown())
        closePopover();
    else
        openPopover();
}

// The root view prepares its content and the popover gets its place before the window shows, so
// neither changes in front of the user. When called while already shown, it announces the
// appearance again without a disappearance in between.
void PopoverManager::openPopover()
{
    if (!popover_ || !root_)
        return;
    root_->viewWillAppear();
    if (hasTray())
        placePopover();
    popover_->show();
    popover_->raise();
    popover_->activateWindow();
}

void PopoverManager::closePopover()
{
    // The fallback window is a window of its own: only the user closes it.
    if (!hasTray() || !popover_)
        return;
    popover_->hide();
}

bool PopoverManager::show()
{
    if (hasTray())
        return false;
    QV_LOG_INFO(kLogContextUI, "Showing the window again.");
    if (isShown()) {
        popover_->raise();
        popover_->activateWindow();
        return true;
    }
    openPopover();
    return true;
}

// Counts only visible dialogs that descend from the popover's window. A dialog without such a
// parent does not keep the popover open.
bool PopoverManager::hasOpenDialog() const
{
    if (!popover_)
        return false;
    const auto dialogs = popover_->findChildren<QDialog*>();
    return std::any_of(dialogs.begin(), dialogs.end(), [](QDialog* dialog) { return dialog->isVisible(); });
}

// Centres the popover on the item and keeps it within the screen's available area. Take an area of
// 1920 by 1080 at the origin, a popover of 320 by 420 and an item of 24 by 24 at (1800, 0). The
// anchor is (1811, 11), so the popover goes below, at y 24. Its x of 1651 would run off the right
// edge and is brought back to 1600.
void PopoverManager::placePopover()
{
    const QSize size = popover_->size();
    const QRect item = statusItem_->geometry();
    // An item that reports no usable geometry is replaced by the mouse pointer's position.
    const QPoint anchor = item.isValid() && !item.isEmpty() ? item.center() : QCursor::pos();
    QScreen* screen = QGuiApplication::screenAt(anchor);
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    const QRect available = screen ? screen->availableGeometry() : QRect(QPoint(0, 0), size);
    // Below the item when it sits in the upper half of the screen, else above it.
    const bool below = anchor.y() < available.center().y();
    const int edge = item.isValid() && !item.isEmpty() ? (below ? item.bottom() + 1 : item.top()) : anchor.y();
    int x = anchor.x() - size.width() / 2;
    int y = below ? edge : edge - size.height();
    // QRect's right and bottom are the last pixels inside, hence the + 1. The inner max keeps the
    // upper limit from falling below the lower one, which std::clamp does not allow; a popover
    // larger than the area lines up with its left and top edges.
    x = std::clamp(x, available.left(), std::max(available.left(), available.right() + 1 - size.width()));
    y = std::clamp(y, available.top(), std::max(available.top(), available.bottom() + 1 - size.height()));
    popover_->move(x, y);
}

// Shares its flag with reloadPopoverTrayImageForce, so repeated calls do not set the image again.
void PopoverManager::showSyncingState()
{
    if (syncingIconIsSet_)
        return;
    syncingIconIsSet_ = true;
    setTrayImage("logo-tray-transfering");
}

void PopoverManager::hideSyncingState()
{
    if (!syncingIconIsSet_)
        return;
    syncingIconIsSet_ = false;
    setTrayImage("logo-tray");
}

// Without `force` the image is set only when the busy state changed. The offline image leaves no
// trace in the flag, so replacing it with an unchanged busy state needs `force`.
void PopoverManager::reloadPopoverTrayImageForce(bool force)
{
    auto& registry = environment_.services();
    auto reachability = registry.context()->reachability();
    if (reachability && !reachability->reachable()) {
        // Offline shows every time and leaves the busy flag as it is.
        auto theme = registry.theme();
        const TrayIcon offline = theme ? theme->offlineTrayIcon() : TrayIcon{"logo-tray", 0.5};
        setTrayImage(offline.imageName, offline.opacity);
        return;
    }
    const bool busy = registry.isSyncInProgress();
    if (!force && busy == syncingIconIsSet_)
        return;
    syncingIconIsSet_ = busy;
    setTrayImage(busy ? "logo-tray-transfering" : "logo-tray");
}

// Without a status item the image is dropped, though the callers' busy flag is still kept.
void PopoverManager::setTrayImage(const std::string& name, double opacity)
{
    if (statusItem_)
        statusItem_->setImage(name, opacity);
}

}  // namespace quorvia
