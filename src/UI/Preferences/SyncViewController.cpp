/*
 * Builds the tab around one tree that the model reads and the browser shows. Each appearance
 * registers the notification handlers, makes the tree if there is none and swaps it for a new one
 * when the stored tenants differ from those shown. Selecting a row can make the model fetch the
 * next level, which starts the spinner; the children-fetched notification stops it and redraws. OK
 * writes the choices into storage before anything acts on them, then starts the synchronisation
 * and closes the window.
 */
#include "UI/Preferences/SyncViewController.h"

#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/Localisation/LocalizationHub.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Base/ThemeDefault.h"
#include "CoreLib/DataProvider/Root/OrphanedContent.h"
#include "CoreLib/DataProvider/Root/SyncStatusEffects.h"
#include "CoreLib/Persistence/DAOGeneral.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/GeneralStore.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "CoreLib/SyncSelection/BrowserNodeRoot.h"
#include "Platform/Debouncer.h"
#include "Platform/NotificationCenter.h"
#include "UI/Preferences/BrowserModel.h"
#include "UI/Preferences/BrowserNodeCell.h"
#include "UI/Preferences/QVBrowser.h"
#include "UI/SpinnerView.h"

#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QKeyEvent>
#include <QVBoxLayout>

#include <set>

namespace quorvia {

// The browser gets its delegate here but no model: root() attaches the model together with the
// first tree, so the browser stays empty until then.
SyncViewController::SyncViewController(PopoverEnvironment environment, QWidget* parent)
    : ContentViewController(parent),
      environment_(std::move(environment)),
      titleLabel_(new QLabel(this)),
      subtitleLabel_(new QLabel(this)),
      cancelButton_(new QPushButton(this)),
      okButton_(new QPushButton(this)),
      progressIndicator_(new SpinnerView(this, 16)),
      browser_(new QVBrowser(this)),
      model_(new BrowserModel(this)),
      cell_(new BrowserNodeCell(this))
{
    QFont titleFont = titleLabel_->font();
    titleFont.setBold(true);
    titleLabel_->setFont(titleFont);
    subtitleLabel_->setWordWrap(true);
    progressIndicator_->setColor(palette().color(QPalette::WindowText));
    // A hidden widget normally gives up its place in a layout. The spinner keeps its own, so the
    // button row does not shift when a fetch shows it.
    QSizePolicy keepRoom = progressIndicator_->sizePolicy();
    keepRoom.setRetainSizeWhenHidden(true);
    progressIndicator_->setSizePolicy(keepRoom);
    progressIndicator_->hide();
    browser_->setItemDelegate(cell_);
    browser_->setMinimumHeight(220);
    okButton_->setDefault(true);
    localiseUI();

    auto* buttons = new QHBoxLayout();
    buttons->addWidget(progressIndicator_);
    buttons->addStretch();
    buttons->addWidget(cancelButton_);
    buttons->addWidget(okButton_);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 16, 20, 16);
    layout->addWidget(titleLabel_);
    layout->addWidget(subtitleLabel_);
    layout->addWidget(browser_, 1);
    layout->addLayout(buttons);

    connect(cancelButton_, &QPushButton::clicked, this, &SyncViewController::didTapCancelButton);
    connect(okButton_, &QPushButton::clicked, this, &SyncViewController::didTapOkButton);
    // The spinner runs from here until didRetrieveNodeChildren() stops it.
    connect(model_, &BrowserModel::fetchStarted, this, [this] {
        progressIndicator_->show();
        progressIndicator_->startAnimation();
    });
}

SyncViewController::~SyncViewController()
{
    // The handlers capture this, so they must go before the object does, also when the tab is
    // destroyed without viewWillDisappear() having run. The pending redraw is dropped by its key.
    NotificationCenter::defaultCenter().removeObserver(this);
    Debouncer::shared().cancel(kThrottleBlockRedrawBrowser);
}

void SyncViewController::localiseUI()
{
    // Without a theme the title falls back to the built-in product name.
    auto theme = environment_.services().theme();
    titleLabel_->setText(QString::fromStdString(
        localizedFormat("sync.options.title", "Preferences", theme ? theme->productName() : std::string(kProductName))));
    subtitleLabel_->setText(QString::fromStdString(L("sync.options.subtitle", "Preferences")));
    cancelButton_->setText(QString::fromStdString(L("cancel", "Common")));
    okButton_->setText(QString::fromStdString(L("ok", "Common")));
}

const std::shared_ptr<BrowserNodeRoot>& SyncViewController::root()
{
    // Every new tree goes to the model, but the browser is given the model only once. The
    // selection model belongs to that first setModel(), so the connection has to follow it;
    // connecting again for a second tree would run didSelectRow() twice per selection.
    if (!root_) {
        root_ = BrowserNodeRoot::create();
        model_->setRoot(root_);
        if (!browser_->model()) {
            browser_->setModel(model_);
            connect(browser_->selectionModel(), &QItemSelectionModel::currentChanged, this,
                    [this](const QModelIndex& current) { didSelectRow(current); });
        }
    }
    return root_;
}

void SyncViewController::viewWillAppear()
{
    // Removing before adding leaves one handler per name even when the tab appears twice with no
    // disappearance in between.
    auto& center = NotificationCenter::defaultCenter();
    center.removeObserver(this, kBrowserNodeChildrenFetched);
    center.addObserver(this, kBrowserNodeChildrenFetched, [this](const Notification&) { didRetrieveNodeChildren(); });
    center.removeObserver(this, kBrowserZeroReload);
    center.addObserver(this, kBrowserZeroReload, [this](const Notification&) { redrawBrowser(); });
    // A failed tenants fetch changes nothing here.
    center.removeObserver(this, kGetTenantsCollectionsFailNotification);
    center.addObserver(this, kGetTenantsCollectionsFailNotification, [](const Notification&) {});
    root();
    reloadRootIfNeeded();
}

void SyncViewController::viewWillDisappear()
{
    NotificationCenter::defaultCenter().removeObserver(this);
}

void SyncViewController::reloadRootIfNeeded()
{
    // Compares the tenants as sets of IDs, so order and repeats do not matter: shown {a, b}
    // against valid {b, a} keeps the tree, while valid {a, b, c} rebuilds it.
    std::set<std::string> shown;
    for (const auto& tenant : root()->children())
        shown.insert(tenant->entityID());
    // With no DAO this set stays empty: a tree that shows tenants is then replaced, and one that
    // shows none is kept.
    std::set<std::string> valid;
    if (auto dao = GeneralStore::daoOf(environment_.services()))
        for (const auto& tenant : dao->tenant().findValid())
            valid.insert(tenant->entityID());
    if (shown == valid)
        return;
    // Unconfirmed choices go with the old tree.
    root_.reset();
    // root_ is empty now, so this call creates a tree and hands it to the model; the browser keeps
    // its model and its selection connection.
    root();
    redrawBrowser();
}

void SyncViewController::redrawBrowser()
{
    // The block runs after a delay and may outlive the tab, so it holds a guarded pointer to the
    // browser instead of this.
    QPointer<QVBrowser> browser(browser_);
    Debouncer::shared().debounce(kThrottleBlockRedrawBrowser, 0.1, [browser] {
        if (browser)
            browser->redraw();
    });
}

void SyncViewController::didRetrieveNodeChildren()
{
    // Redraws at once, not through the debouncer, so fetched rows appear together with the
    // spinner's end.
    progressIndicator_->stopAnimation();
    progressIndicator_->hide();
    browser_->redraw();
}

void SyncViewController::didSelectRow(const QModelIndex& index)
{
    // Opening a row asks for the next column; an unbuilt level answers no rows and fetches.
    if (model_->canFetchMore(index))
        model_->fetchMore(index);
}

void SyncViewController::didTapOkButton()
{
    ServiceRegistry& services = environment_.services();
    // Saved first, so that the steps below start from the new choices and not from the old ones.
    root()->saveDesiredState();
    if (auto transfers = services.fileTransferManager())
        transfers->cancelDownloadsForUnsyncedNodes();
    // Services that are not tenant managers, and managers without a DAO, are passed over. Each
    // remaining tenant gets effects made for its own ID.
    for (const auto& [tenantID, service] : services.tenants())
        if (auto manager = std::dynamic_pointer_cast<TenantManager>(service))
            if (auto dao = manager->dao()) {
                auto effects = SyncStatusEffects::forTenant(tenantID, services);
                dao->iFolder().updateCurrentSyncStatusWhereNeeded(effects);
            }
    // Starts only after the stored statuses of the tenants have been brought up to date.
    root()->sync();
    removeOrphanedContent(services);
    if (auto popover = services.context()->popoverManager())
        popover->refreshSyncingState();
    // Like the popover manager, the finder may be absent; the window closes either way.
    if (auto finder = services.finder())
        finder->reloadData();
    closeWindow();
}

void SyncViewController::didTapCancelButton()
{
    closeWindow();
}

void SyncViewController::keyPressEvent(QKeyEvent* event)
{
    // Escape is Cancel's key, from wherever in the tab it is pressed.
    if (event->key() == Qt::Key_Escape) {
        // The key is used up here and does not reach the base class.
        didTapCancelButton();
        return;
    }
    ContentViewController::keyPressEvent(event);
}

void SyncViewController::closeWindow()
{
    // window() returns the widget itself when no other window holds it; in that case nothing is
    // closed.
    if (window() != this)
        window()->close();
}

}  // namespace quorvia
