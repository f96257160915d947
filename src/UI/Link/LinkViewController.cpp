/*
 * Shows and edits the public link of one document, collection or folder. The first viewWillAppear
 * registers observers and requests the link; answers arrive as notifications, on which reloadData
 * reads the node again and refills the widgets. linkID_ is the central state: without it the
 * default button creates a link, with it the button updates one. buildLinkObject turns the widgets
 * into the request for both. Creating and deleting put up a busy overlay that stays until a
 * matching notification replaces or removes it.
 */
#include "UI/Link/LinkViewController.h"

#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Localisation/LocalizationHub.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Base/StringUtil.h"
#include "CoreLib/DataProvider/Root/DataProvider.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBCollection.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DBFolder.h"
#include "CoreLib/Persistence/DBLink.h"
#include "CoreLib/Persistence/DBTenant.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"
#include "UI/Images.h"
#include "UI/ProgressHud.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDateEdit>
#include <QDateTime>
#include <QGridLayout>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QStyle>

#include <ctime>

namespace quorvia {

namespace {

QString text(const std::string& key, const char* table = "Link")
{
    return QString::fromStdString(L(key, table));
}

// The chosen day at 23:59:59 in the local time zone.
Date endOfDay(const QDate& day)
{
    ::tzset();
    // std::tm counts years from 1900 and months from 0, so 5 March 2024 becomes 124, 2, 5.
    std::tm local{};
    local.tm_year = day.year() - 1900;
    local.tm_mon = day.month() - 1;
    local.tm_mday = day.day();
    local.tm_hour = 23;
    local.tm_min = 59;
    local.tm_sec = 59;
    // Lets mktime work out whether daylight saving applies on that day; a fixed value could put
    // the result an hour off.
    local.tm_isdst = -1;
    return Date{static_cast<double>(std::mktime(&local))};
}

// The way back from endOfDay: 23:59:59 local time on a day gives that same day again. Fractions of
// a second are dropped.
QDate localDay(const Date& date)
{
    return QDateTime::fromSecsSinceEpoch(static_cast<qint64>(date.seconds)).date();
}

}  // namespace

// Builds the widgets and connections only; data comes with viewWillAppear. The ids are kept
// instead of the node, which node() looks up when needed.
LinkViewController::LinkViewController(std::string tenantID, std::string entityID, QWidget* parent)
    : QWidget(parent),
      tenantID_(std::move(tenantID)),
      entityID_(std::move(entityID)),
      icon_(new QLabel(this)),
      titleLabel_(new QLabel(this)),
      subtitleLabel_(new QLabel(this)),
      clipboardCopyButton_(new QPushButton(this)),
      deleteButton_(new QPushButton(this)),
      passwordCheckbox_(new QCheckBox(this)),
      passwordTextField_(new QLineEdit(this)),
      expiryDateCheckbox_(new QCheckBox(this)),
      expiryDateField_(new QDateEdit(this)),
      viewOnlyCheckbox_(new QCheckBox(this)),
      defaultButton_(new QPushButton(this)),
      cancelButton_(new QPushButton(this))
{
    icon_->setFixedSize(48, 48);
    icon_->setAlignment(Qt::AlignCenter);
    QFont titleFont = titleLabel_->font();
    titleFont.setBold(true);
    titleLabel_->setFont(titleFont);
    subtitleLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    passwordTextField_->setEchoMode(QLineEdit::Password);
    expiryDateField_->setCalendarPopup(true);
    defaultButton_->setDefault(true);
    clipboardCopyButton_->setIcon(style()->standardIcon(QStyle::SP_FileDialogContentsView));
    deleteButton_->setIcon(style()->standardIcon(QStyle::SP_TrashIcon));

    // Titles and tooltips.
    clipboardCopyButton_->setToolTip(text("copy.to.clipboard"));
    deleteButton_->setToolTip(text("delete.link"));
    passwordCheckbox_->setText(text("protect.with.password"));
    expiryDateCheckbox_->setText(text("set.expiry.date"));
    viewOnlyCheckbox_->setText(text("downloads.disabled"));
    cancelButton_->setText(text("cancel", "Common"));

    auto* layout = new QGridLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setHorizontalSpacing(10);
    layout->addWidget(icon_, 0, 0, 2, 1);
    layout->addWidget(titleLabel_, 0, 1, 1, 2);
    layout->addWidget(subtitleLabel_, 1, 1);
    auto* linkButtons = new QHBoxLayout();
    linkButtons->addWidget(clipboardCopyButton_);
    linkButtons->addWidget(deleteButton_);
    layout->addLayout(linkButtons, 1, 2);
    layout->addWidget(passwordCheckbox_, 2, 1);
    layout->addWidget(passwordTextField_, 2, 2);
    layout->addWidget(expiryDateCheckbox_, 3, 1);
    layout->addWidget(expiryDateField_, 3, 2);
    layout->addWidget(viewOnlyCheckbox_, 4, 1, 1, 2);
    // Row 5 is empty and takes the spare height, which keeps the button row at the bottom.
    layout->setRowStretch(5, 1);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    buttons->addWidget(cancelButton_);
    buttons->addWidget(defaultButton_);
    layout->addLayout(buttons, 6, 0, 1, 3);
    layout->setColumnStretch(1, 1);

    connect(clipboardCopyButton_, &QPushButton::clicked, this, &LinkViewController::didClickCopyButton);
    connect(deleteButton_, &QPushButton::clicked, this, &LinkViewController::didClickDeleteButton);
    // clicked, unlike toggled, is not emitted by setChecked, so reloadData can set the boxes
    // without running these handlers.
    connect(passwordCheckbox_, &QCheckBox::clicked, this, &LinkViewController::didUpdatePasswordCheckbox);
    connect(expiryDateCheckbox_, &QCheckBox::clicked, this, &LinkViewController::didUpdateExpiryDateCheckbox);
    connect(defaultButton_, &QPushButton::clicked, this, &LinkViewController::didClickDefaultButton);
    connect(cancelButton_, &QPushButton::clicked, this, &LinkViewController::didClickCancelButton);
}

LinkViewController::~LinkViewController()
{
    // The registered handlers capture this, so they must be gone before the object is.
    NotificationCenter::defaultCenter().removeObserver(this);
}

// Looks the node up anew on each call. The result is null when the tenant's manager, its DAO or
// the entity itself is not there, so callers must check it.
std::shared_ptr<DBNode> LinkViewController::node() const
{
    auto manager = TenantManager::forTenant(tenantID_);
    auto dao = manager ? manager->dao() : nullptr;
    return dao ? dao->node().findByID(entityID_) : nullptr;
}

void LinkViewController::viewWillAppear()
{
    window()->setWindowTitle(text("title"));
    // Later shows refresh only the window title; the observers and the request belong to the first
    // one.
    if (!firstLoad_)
        return;
    // Registered before anything is requested, so that an early answer is not missed.
    registerNotifications();
    firstLoad_ = false;

    auto provider = DataProvider::forTenant(tenantID_);
    auto shown = node();
    if (provider && shown) {
        // A stored link is refreshed by id, the id carried by the node taking precedence over the
        // link's own. A carried id without a stored link is used only when the node has an owner.
        // In the remaining cases the server is asked by entity.
        auto link = shown->publicLink();
        auto carried = shown->publicLinkID().value_or("");
        if (link) {
            provider->retrieveLink(!carried.empty() ? carried : link->entityID());
        } else if (!carried.empty() && !shown->nodeOwner().value_or("").empty()) {
            // Set before the request so that concernsLink can recognise an answer that names only
            // the link.
            linkID_ = carried;
            provider->retrieveLink(carried);
        } else {
            provider->retrieveLinkForEntity(entityID_);
        }
    } else if (provider) {
        provider->retrieveLinkForEntity(entityID_);
    }
    // Shows what is stored locally at once; the answer to the request brings another reload.
    reloadData();
}

void LinkViewController::registerNotifications()
{
    auto& center = NotificationCenter::defaultCenter();
    // Removing the earlier observer first keeps a repeated registration from running a handler
    // twice.
    auto observe = [&](const char* name, std::function<void(const Notification&)> handler) {
        center.removeObserver(this, name);
        center.addObserver(this, name, std::move(handler));
    };
    // An answer may name the entity or only the link. If an entityID is present it alone decides,
    // even when the linkID would match; otherwise the linkID is compared.
    auto retrieved = [this](const Notification& note) {
        const bool named = findValue(note.userInfo, "entityID") != nullptr;
        if (named ? concernsNode(note) : concernsLink(note))
            reloadData();
    };
    // Success and failure share one handler, since either way the window is refilled from what is
    // stored.
    observe(kGetLinkSuccessNotification, retrieved);
    observe(kGetLinkFailNotification, retrieved);
    auto created = [this](const Notification& note) {
        if (!concernsNode(note))
            return;
        hideOverlays();
        reloadData();
    };
    observe(kCreateLinkSuccessNotification, created);
    // The server client has already told the user.
    observe(kCreateLinkFailNotification, created);
    // The test has to come before reloadData, which replaces the linkID_ it compares with.
    observe(kDeleteLinkSuccessNotification, [this](const Notification& note) {
        if (!concernsLink(note))
            return;
        hideOverlays();
        reloadData();
    });
    // No reload here, as the link still stands. A busy overlay that is up gets reused for the
    // message and goes away after a second.
    observe(kDeleteLinkFailNotification, [this](const Notification& note) {
        if (concernsLink(note))
            showTextOverlay(text("unexpected.error", "Common"), 1.0);
    });
}

// A notification without an entityID yields an empty optional, which equals no string, so it does
// not match.
bool LinkViewController::concernsNode(const Notification& notification) const
{
    return stringValue(notification.userInfo, "entityID") == entityID_;
}

// Both ids must be present: while no link is known, a notification without a linkID does not count
// as a match.
bool LinkViewController::concernsLink(const Notification& notification) const
{
    auto link = stringValue(notification.userInfo, "linkID");
    return link && linkID_ && *link == *linkID_;
}

// Guests are refused outright. External users are refused unless the node's owner is their own
// user id, and a missing or empty owner counts as someone else. Without a tenant nothing is
// refused.
bool LinkViewController::linkPermissionDeniedFor(const DBNode& shown)
{
    auto manager = TenantManager::forTenant(tenantID_);
    auto tenant = manager ? manager->tenant() : nullptr;
    if (!tenant)
        return false;
    if (tenant->isUserGuest())
        return true;
    if (tenant->isUserExternal()) {
        auto owner = shown.nodeOwner();
        return !owner || owner->empty() || *owner != tenant->userID();
    }
    return false;
}

// Runs on the first show and after notifications. Stored values replace what the widgets hold,
// including edits not yet sent. When the node cannot be found, the window is left as it is.
void LinkViewController::reloadData()
{
    auto shown = node();
    if (!shown)
        return;
    if (auto name = shown->icon()) {
        QImage image = namedImage(QString::fromStdString(*name));
        // Collections show as folders where no image of their own is painted.
        if (image.isNull())
            image = namedImage(QStringLiteral("mnu_folder"));
        icon_->setPixmap(QPixmap::fromImage(image));
    }
    // A placeholder's window names the document, not the placeholder.
    const auto file = std::dynamic_pointer_cast<DBFile>(shown);
    titleLabel_->setText(QString::fromStdString(file ? file->displayName() : shown->filename()));
    auto link = shown->publicLink();
    clipboardCopyButton_->setVisible(link != nullptr);
    deleteButton_->setVisible(link != nullptr);

    // Tested on each reload, not only the first, and before linkID_ or the option fields are
    // touched.
    if (linkPermissionDeniedFor(*shown)) {
        closeWindow();
        return;
    }

    if (link) {
        linkID_ = link->entityID();
        subtitleLabel_->setText(QString::fromStdString(link->web()));
        defaultButton_->setText(text("ok", "Common"));
        const auto password = link->password();
        // A stored but empty password counts as none, so the box stays clear and the field hidden.
        const bool hasPassword = password && !password->empty();
        const auto expiry = link->expiryDate();
        passwordCheckbox_->setChecked(hasPassword);
        expiryDateCheckbox_->setChecked(expiry.has_value());
        viewOnlyCheckbox_->setChecked(link->viewOnly());
        passwordTextField_->setVisible(hasPassword);
        passwordTextField_->setText(hasPassword ? QString::fromStdString(*password) : QString());
        expiryDateField_->setVisible(expiry.has_value());
        if (expiry) {
            // QDateEdit raises a date below its minimum, so an expiry already past has to lower
            // the minimum first. If today is the 10th and the link expired on the 3rd, the minimum
            // becomes the 3rd and the 3rd is shown.
            expiryDateField_->setMinimumDate(std::min(QDate::currentDate(), localDay(*expiry)));
            expiryDateField_->setDate(localDay(*expiry));
        }
        return;
    }
    linkID_ = shown->publicLinkID();
    // An empty id is turned into no id, because didClickDefaultButton tests only whether linkID_
    // is set.
    if (linkID_ && linkID_->empty())
        linkID_.reset();
    // The key is completed with the entity's name; without one it becomes "no.link.for.document".
    subtitleLabel_->setText(text("no.link.for." + shown->localizedEntityName().value_or("document")));
    defaultButton_->setText(text("create"));
    passwordCheckbox_->setChecked(false);
    expiryDateCheckbox_->setChecked(false);
    viewOnlyCheckbox_->setChecked(false);
    passwordTextField_->setVisible(false);
    expiryDateField_->setVisible(false);
}

void LinkViewController::closeWindow()
{
    // Not from inside the show or notification that asked for it.
    QPointer<QWidget> shownWindow(window());
    // The queued call belongs to this object and is dropped if the controller is destroyed first;
    // the guarded pointer covers a window that goes away on its own.
    QMetaObject::invokeMethod(
        this, [shownWindow] { if (shownWindow) shownWindow->close(); }, Qt::QueuedConnection);
}

void LinkViewController::didClickCopyButton()
{
    // reloadData shows this button only while the subtitle holds the link's address, so the
    // label's text is what gets copied.
    QGuiApplication::clipboard()->clear();
    QGuiApplication::clipboard()->setText(subtitleLabel_->text());
    showTextOverlay(text("link.copied"), 0.8);
}

void LinkViewController::didClickDeleteButton()
{
    // Without a presenter the question cannot be asked, and then nothing is deleted.
    auto presenter = ServiceRegistry::shared().alertPresenter();
    if (!presenter)
        return;
    AlertRequest request;
    request.identifier = "delete.link.question";
    request.title = L("delete.link.question", "Link");
    // The order matters: the answer handler takes the first button as consent to delete.
    request.buttons = {L("delete.link", "Link"), L("no", "Common")};
    request.attachToPopover = false;
    request.window = window();
    window()->raise();
    window()->activateWindow();
    QPointer<LinkViewController> self(this);
    presenter->present(request, [self](AlertResponse response, const std::string&) {
        // The answer may come much later. By then the controller may be gone, or a reload may have
        // cleared the link id, so both are tested again.
        if (!self || response != AlertResponse::FirstButton || !self->linkID_)
            return;
        self->showBusyOverlay();
        if (auto provider = DataProvider::forTenant(self->tenantID_))
            provider->deleteLink(*self->linkID_);
    });
}

// Clearing the box hides the field but keeps its text; buildLinkObject leaves the password out
// while the box is clear.
void LinkViewController::didUpdatePasswordCheckbox()
{
    const bool on = passwordCheckbox_->isChecked();
    passwordTextField_->setVisible(on);
    if (on)
        passwordTextField_->setFocus();
}

void LinkViewController::didUpdateExpiryDateCheckbox()
{
    const bool on = expiryDateCheckbox_->isChecked();
    expiryDateField_->setVisible(on);
    // reloadData may have set an earlier minimum for an expired link; ticking the box starts again
    // from today.
    if (on) {
        // No day before today can be chosen.
        expiryDateField_->setMinimumDate(QDate::currentDate());
        expiryDateField_->setDate(QDate::currentDate());
        expiryDateField_->setFocus();
    }
}

void LinkViewController::didClickDefaultButton()
{
    if (!linkID_)
        createLink();
    else
        updateLink();
}

// Leaves the window open. The create notification, on success or failure, takes the overlay down
// and reloads.
void LinkViewController::createLink()
{
    showBusyOverlay();
    if (auto provider = DataProvider::forTenant(tenantID_))
        provider->createLink(buildLinkObject());
}

// Closes at once without waiting for the answer, unlike createLink. The request is built first,
// while the widgets still hold the choices.
void LinkViewController::updateLink()
{
    if (auto provider = DataProvider::forTenant(tenantID_))
        provider->updateLink(buildLinkObject());
    window()->close();
}

void LinkViewController::didClickCancelButton()
{
    window()->close();
}

// Handles keys that the focused child leaves alone. Qt triggers a default button from other
// widgets only inside a QDialog, so Enter is passed on by hand here.
void LinkViewController::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        didClickCancelButton();
        return;
    }
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        didClickDefaultButton();
        return;
    }
    QWidget::keyPressEvent(event);
}

// Serves both creating and updating; for a new link the linkID is an empty string. At most one of
// document, collection and folder is set.
DTOLink LinkViewController::buildLinkObject()
{
    DTOLink link;
    link.entityID = entityID_;
    link.linkID = linkID_.value_or("");
    auto shown = node();
    if (auto file = std::dynamic_pointer_cast<DBFile>(shown)) {
        // A file is linked through its document, so the document's id is sent here while entityID
        // keeps the file's own.
        if (auto document = file->document())
            link.document = document->entityID();
    } else if (std::dynamic_pointer_cast<DBCollection>(shown)) {
        link.collection = entityID_;
    } else if (std::dynamic_pointer_cast<DBFolder>(shown)) {
        link.folder = entityID_;
    }
    // Outer spaces are cut off: " abc " is sent as "abc", and a password of spaces only as an
    // empty string. With the box clear, the field keeps its default.
    if (passwordCheckbox_->isChecked())
        link.password = StringUtil::trimmed(passwordTextField_->text().toStdString());
    // The last second of the day is used, so the link still works throughout the chosen day.
    if (expiryDateCheckbox_->isChecked())
        link.expiryDate = endOfDay(expiryDateField_->date());
    link.viewOnly = viewOnlyCheckbox_->isChecked();
    return link;
}

// hideOverlays comes first for two reasons: it leaves only one overlay up, and it advances the
// generation, so the timer of an earlier message cannot take the busy overlay down.
void LinkViewController::showBusyOverlay()
{
    hideOverlays();
    overlay_ = new ProgressHud(this);
    overlay_->setGeometry(rect());
    overlay_->setMode(ProgressHud::Mode::Indeterminate);
    overlay_->showAnimated();
}

// Turns an overlay that is already up into the message instead of stacking a second one over it.
void LinkViewController::showTextOverlay(const QString& message, double seconds)
{
    if (!overlay_) {
        overlay_ = new ProgressHud(this);
        overlay_->setGeometry(rect());
        overlay_->showAnimated();
    }
    overlay_->setMode(ProgressHud::Mode::CustomView);
    overlay_->setTitle(message);
    // Each message gets a new number, and its timer hides the overlay only if that number is still
    // current. With two 0.8 s messages started 0.5 s apart, the first timer finds a newer number
    // and does nothing; the second hides the overlay at 1.3 s.
    const int generation = ++overlayGeneration_;
    QPointer<LinkViewController> self(this);
    mainQueue().after(seconds, [self, generation] {
        if (self && self->overlayGeneration_ == generation)
            self->hideOverlays();
    });
}

void LinkViewController::hideOverlays()
{
    // Makes pending message timers void, since the number they captured is now out of date.
    ++overlayGeneration_;
    // Goes through the direct children rather than overlay_ alone, so a HUD that overlay_ no
    // longer points to is removed too.
    for (auto* hud : findChildren<ProgressHud*>(Qt::FindDirectChildrenOnly))
        hud->remove();
    // Cleared so that the next message creates a new HUD and does not reuse one that was just told
    // to go.
    overlay_.clear();
}

}  // namespace quorvia
