/*
 * Builds a fixed-size popover with a content area above a hand-placed footer, and drives both from
 * four notifications. A finished mount brings in the transfer list, while a logout raises an
 * overlay that leads to the sign-in view. After construction, content changes go through
 * setRootViewController, which starts a fade, and finishFade, which completes the swap. Until then
 * rootViewController_ is the outgoing view and incoming_ the next one. The footer buttons have no
 * layout, so a change to their visibility must be followed by reloadConstraints.
 */
#include "UI/RootViewController.h"

#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/Localisation/LocalizationHub.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"
#include "UI/ContentViewController.h"
#include "UI/Images.h"
#include "UI/LoginViewController.h"
#include "UI/LogoutConfirmation.h"
#include "UI/MainViewController.h"
#include "UI/ProgressHud.h"
#include "UI/QVSeparatorView.h"

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPixmap>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QVBoxLayout>

namespace quorvia {

namespace {

constexpr int kMargin = 16;

QString text(const char* key, const char* table)
{
    return QString::fromStdString(L(key, table));
}

QPushButton* footerButton(QWidget* parent, const QString& title, bool flat)
{
    // No layout sizes the footer buttons, so adjustSize gives them the width and height that
    // reloadConstraints calculates with.
    auto* button = new QPushButton(title, parent);
    button->setFocusPolicy(Qt::NoFocus);
    button->setFlat(flat);
    button->adjustSize();
    return button;
}

}  // namespace

RootViewController::RootViewController(PopoverEnvironment environment, ContentViewController* first, QWidget* parent)
    : QWidget(parent), environment_(std::move(environment))
{
    auto& center = environment_.services().notificationCenter();
    const std::pair<const char*, void (RootViewController::*)()> observers[] = {
        {kVFSMountCompletedNotification, &RootViewController::didMountVirtualDisk},
        {kVFSUnmountStartedNotification, &RootViewController::didStartUnmount},
        {kLogoutStartedNotification, &RootViewController::showLogoutHUD},
        {kLogoutSuccessNotification, &RootViewController::didLogout}};
    for (const auto& [name, handler] : observers) {
        // The observers below hold a bare pointer to this widget, which is why the destructor has
        // to remove them.
        center.removeObserver(this, name);
        center.addObserver(this, name, [this, handler = handler](const Notification&) { (this->*handler)(); });
    }

    setFixedSize(kWidth, kHeight);
    containerView_ = new QWidget(this);
    // The container has no layout of its own; its resize events are caught in eventFilter to keep
    // the content filling it.
    containerView_->installEventFilter(this);
    footerView_ = new QWidget(this);
    footerView_->setFixedHeight(kFooterHeight);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(containerView_, 1);
    column->addWidget(footerView_);

    auto* separator = new QVSeparatorView(footerView_);
    separator->setGeometry(0, 0, kWidth, 1);
    clearButton_ = footerButton(footerView_, text("clear", "Main"), false);
    newVersionButton_ = footerButton(footerView_, text("new.version.available", "Updates"), true);
    logoutButton_ = footerButton(footerView_, text("logout", "Main"), false);
    quitButton_ = footerButton(footerView_, text("quit", "Main"), false);
    // Clear and Logout start hidden and appear once viewWillAppear finds a signed-in user or a
    // drive mounts. reloadConstraints reads this hidden state as signed out.
    clearButton_->hide();
    logoutButton_->hide();
    connect(clearButton_, &QPushButton::clicked, this, [this] { didTapClearButton(); });
    connect(newVersionButton_, &QPushButton::clicked, this, [this] { didTapNewVersionButton(); });
    connect(logoutButton_, &QPushButton::clicked, this, [this] { didTapLogoutButton(); });
    connect(quitButton_, &QPushButton::clicked, this, [this] { didTapQuitButton(); });

    // The first view goes in without a fade and without viewWillAppear; it gets that call when the
    // popover itself appears.
    if (first) {
        place(first);
        rootViewController_ = first;
    }
    reloadConstraints();
}

RootViewController::~RootViewController()
{
    environment_.services().notificationCenter().removeObserver(this);
}

void RootViewController::place(ContentViewController* controller)
{
    // Reparenting hands the view to the container and also hides it in Qt, so show has to come
    // after setParent.
    controller->setParent(containerView_);
    controller->setGeometry(containerView_->rect());
    controller->show();
}

bool RootViewController::eventFilter(QObject* watched, QEvent* event)
{
    // Every content view is pinned to the container's four edges.
    if (watched == containerView_ && event->type() == QEvent::Resize)
        for (QObject* child : containerView_->children())
            if (auto* view = qobject_cast<QWidget*>(child))
                view->setGeometry(containerView_->rect());
    // The base class result lets the resize go on to the container; the filter only watches it.
    return QWidget::eventFilter(watched, event);
}

// Takes over the controller by making it a child of the container. A null controller changes
// nothing. The new view is told it will appear at the start of the fade, the old one that it will
// disappear at the end, both only while the popover is showing.
void RootViewController::setRootViewController(ContentViewController* controller)
{
    if (!controller)
        return;
    // A swap still fading ends now, so that only one old view is ever on its way out.
    if (fade_)
        fade_->stop();
    // An animation stopped before its end does not emit finished, so the pending swap is completed
    // here by hand. With nothing pending the call does nothing.
    finishFade();

    place(controller);
    // A newly added child lies on top of its siblings. Without this the new view would cover the
    // old one and hide the fade.
    if (rootViewController_)
        controller->stackUnder(rootViewController_);
    if (showing_)
        controller->viewWillAppear();
    incoming_ = controller;
    // With no old view there is nothing to fade, so the swap completes at once.
    if (!rootViewController_) {
        finishFade();
        return;
    }
    auto* effect = new QGraphicsOpacityEffect(rootViewController_);
    rootViewController_->setGraphicsEffect(effect);
    auto* fade = new QPropertyAnimation(effect, "opacity", this);
    fade->setDuration(kFadeMilliseconds);
    fade->setStartValue(1.0);
    fade->setEndValue(0.0);
    connect(fade, &QPropertyAnimation::finished, this, [this] { finishFade(); });
    fade_ = fade;
    // The animation deletes itself when it stops. fade_ is a QPointer and turns null then, so a
    // later swap does not reach a deleted animation.
    fade->start(QAbstractAnimation::DeleteWhenStopped);
}

// Makes the incoming view the current one and disposes of the old. It can be called repeatedly:
// incoming_ is cleared on the first pass, and further calls return early.
void RootViewController::finishFade()
{
    if (!incoming_)
        return;
    ContentViewController* old = rootViewController_;
    rootViewController_ = incoming_;
    incoming_ = nullptr;
    if (old && old != rootViewController_) {
        if (showing_)
            old->viewWillDisappear();
        old->hide();
        // Deletion waits for the event loop because this may run inside the finished signal of an
        // animation whose effect belongs to the old view. Hiding it first takes it off the screen
        // at once.
        old->deleteLater();
    }
}

void RootViewController::viewWillAppear()
{
    showing_ = true;
    // The login state is read again on each opening, as it may have changed while the popover was
    // closed.
    const bool loggedIn = environment_.services().context()->isUserLoggedIn();
    logoutButton_->setVisible(loggedIn);
    clearButton_->setVisible(loggedIn);
    reloadConstraints();
    activateWindow();
    reloadNewVersionAvailableState();
    if (rootViewController_)
        rootViewController_->viewWillAppear();
}

void RootViewController::viewWillDisappear()
{
    // Cleared so that a fade ending after the popover closed does not tell the old view a second
    // time that it disappears.
    showing_ = false;
    if (rootViewController_)
        rootViewController_->viewWillDisappear();
}

void RootViewController::reloadNewVersionAvailableState()
{
    auto updates = environment_.services().updateManager();
    // Without an update manager the button stays hidden. The layout must follow, since this button
    // can change the footer's height.
    newVersionButton_->setVisible(updates && updates->isUpdateAvailable());
    reloadConstraints();
}

// Works from isHidden rather than isVisible, because a button inside a closed popover is not
// visible even when it is meant to be shown.
void RootViewController::reloadConstraints()
{
    // Clear and the new-version button share the left: the new-version button follows Clear
    // while a user is signed in (Clear shown), else it takes the edge. When the row cannot hold
    // it beside the others (the desktop's buttons are wider than their texts, a larger font, a
    // longer translation), it takes a row of its own above them rather than being cut.
    const bool signedIn = !clearButton_->isHidden();
    const int newVersionLeft = signedIn ? kMargin + clearButton_->width() + kMargin : kMargin;
    // Space counted for the right side: the outer margin, Quit and a gap, plus Logout and its gap
    // when shown.
    int right = kMargin + quitButton_->width() + kMargin;
    if (!logoutButton_->isHidden())
        right += logoutButton_->width() + kMargin;
    // With Clear 80, New version 140, Logout 80 and Quit 60 wide, the left is 112 and the right
    // 188, so 112 + 140 + 16 + 188 = 456 exceeds 400 and the button gets its own row. At 80 wide
    // the sum is 396 and it stays beside the others.
    const bool ownRow =
        !newVersionButton_->isHidden() && newVersionLeft + newVersionButton_->width() + kMargin + right > kWidth;
    const int above = ownRow ? newVersionButton_->height() + kMargin / 2 : 0;
    // The popover's height is fixed, so a taller footer shrinks the container, and eventFilter
    // then resizes the content. A button 30 high adds 38, making the footer 82.
    footerView_->setFixedHeight(kFooterHeight + above);
    auto centred = [above](QWidget* button) { return above + (kFooterHeight - button->height()) / 2; };
    clearButton_->move(kMargin, centred(clearButton_));
    if (ownRow)
        newVersionButton_->move(kMargin, kMargin / 2);
    else
        newVersionButton_->move(newVersionLeft, centred(newVersionButton_));
    placeFooterRight(above);
}

// Places from the right edge inwards. With Quit 60 and Logout 80 wide, Quit starts at 400 - 16 -
// 60 = 324 and Logout at 324 - 16 - 80 = 228.
void RootViewController::placeFooterRight(int above)
{
    const int quitLeft = kWidth - kMargin - quitButton_->width();
    quitButton_->move(quitLeft, above + (kFooterHeight - quitButton_->height()) / 2);
    logoutButton_->move(quitLeft - kMargin - logoutButton_->width(), above + (kFooterHeight - logoutButton_->height()) / 2);
}

void RootViewController::didMountVirtualDisk()
{
    // Every mount gets a fresh transfer list, also the one after a repair.
    setRootViewController(new MainViewController(environment_));
    logoutButton_->show();
    clearButton_->show();
    reloadConstraints();
}

void RootViewController::didStartUnmount()
{
    // An unmount outside a logout has no overlay and changes nothing here.
    if (hud_)
        hud_->setDetail(text("logout.unmounting.disk", "Main"));
}

void RootViewController::showLogoutHUD()
{
    // hud_ tracks a single overlay, so an earlier one is removed before its pointer is replaced.
    if (hud_)
        hud_->remove();
    auto* hud = new ProgressHud(this);
    hud->setTitle(text("logout.title", "Main"));
    hud->setDetail(text("logout.deleting.data", "Main"));
    hud_ = hud;
    hud->showAnimated();
}

void RootViewController::showSignIn()
{
    setRootViewController(new LoginViewController(environment_));
    logoutButton_->hide();
    clearButton_->hide();
    reloadConstraints();
}

// With an overlay up, completion shows for one second before the sign-in view comes in; without
// one the sign-in view comes at once.
void RootViewController::didLogout()
{
    if (!hud_) {
        showSignIn();
        return;
    }
    auto* check = new QLabel;
    check->setFixedSize(37, 37);
    check->setPixmap(QPixmap::fromImage(namedImage("checkmark-hud")));
    hud_->setCustomView(check);
    hud_->setMode(ProgressHud::Mode::CustomView);
    hud_->setDetail(text("logout.completed", "Main"));
    // The widget or the overlay may be destroyed before the timers fire, so the callbacks hold
    // guarded pointers and test them.
    QPointer<RootViewController> self(this);
    QPointer<ProgressHud> hud = hud_;
    mainQueue().after(1.0, [self, hud] {
        if (hud)
            hud->hideAnimated();
        if (!self)
            return;
        self->showSignIn();
        // Half a second outlasts the 0.3 s content fade started just above, so the overlay is
        // removed after the swap has ended.
        mainQueue().after(0.5, [self, hud] {
            if (hud)
                hud->remove();
            // A logout begun in the meantime has put its own overlay in hud_; the comparison keeps
            // that one.
            if (self && self->hud_ == hud)
                self->hud_ = nullptr;
            QV_LOG_INFO(kLogContextUI, "Logout finished: the sign-in view is shown.");
        });
    });
}

void RootViewController::didTapClearButton()
{
    // During a fade this is still the outgoing view. Anything but a transfer list is logged and
    // left alone.
    if (auto* transfers = qobject_cast<MainViewController*>(rootViewController_.data())) {
        transfers->clearCompletedTransfers();
        return;
    }
    QV_LOG_ERROR(kLogContextUI, "didTapClearButton: unexpected rootViewController: {}",
                 rootViewController_ ? rootViewController_->metaObject()->className() : "(null)");
}

void RootViewController::didTapNewVersionButton()
{
    if (auto updates = environment_.services().updateManager())
        updates->checkForUpdateShowingError(true);
}

void RootViewController::didTapLogoutButton()
{
    auto auth = environment_.services().authManager();
    // A logout already under way makes a further tap do nothing, so no second confirmation opens.
    if (auth && auth->isLogoutInProcess())
        return;
    showLogoutConfirmationDialog();
}

void RootViewController::showLogoutConfirmationDialog()
{
    LogoutConfirmation::show(environment_.services(), false);
}

void RootViewController::didTapQuitButton()
{
    // The environment may come without a quit action, and the button then does nothing.
    if (environment_.quit)
        environment_.quit();
}

}  // namespace quorvia
