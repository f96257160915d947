/*
 * Lists the stored accounts in a table and lets the user add one, remove the selected one or log
 * out. The list is a cache filled from the store on first use, so both adding and removing drop
 * the cache before the table is rebuilt. Adding runs through a sheet that calls back here once
 * sign-in succeeds; the outcome that a tenant notification left in the members then decides which
 * message follows, if any. That notification is observed only from viewWillAppear to
 * viewWillDisappear. Removal happens in the answer to a confirmation, which may come after the
 * page is gone.
 */
#include "UI/Preferences/AccountsViewController.h"

#include "CoreLib/App/AccountManager.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Localisation/LocalizationHub.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Persistence/DAOGeneral.h"
#include "CoreLib/Persistence/GeneralStore.h"
#include "Platform/Log.h"
#include "Platform/NotificationCenter.h"
#include "UI/LogoutConfirmation.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>

namespace quorvia {

// Every widget and the model get this page as parent, so Qt deletes them with it and the raw
// pointers need no cleanup.
AccountsViewController::AccountsViewController(PopoverEnvironment environment, QWidget* parent)
    : ContentViewController(parent),
      environment_(std::move(environment)),
      infoLabel_(new QLabel(this)),
      logoutHint_(new QLabel(this)),
      tableView_(new QTableView(this)),
      model_(new QStandardItemModel(this)),
      addButton_(new QToolButton(this)),
      removeButton_(new QToolButton(this)),
      logoutButton_(new QPushButton(this))
{
    infoLabel_->setText(QString::fromStdString(L("accounts.desc", "Preferences")));
    infoLabel_->setWordWrap(true);
    tableView_->setModel(model_);
    tableView_->setSelectionBehavior(QAbstractItemView::SelectRows);
    tableView_->setSelectionMode(QAbstractItemView::SingleSelection);
    tableView_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tableView_->horizontalHeader()->hide();
    tableView_->horizontalHeader()->setStretchLastSection(true);
    tableView_->verticalHeader()->hide();
    tableView_->setShowGrid(false);
    addButton_->setText(QStringLiteral("+"));
    removeButton_->setText(QStringLiteral("\u2212"));
    removeButton_->setEnabled(false);
    logoutHint_->setText(QString::fromStdString(L("accounts.remove.last.hint", "Preferences")));
    logoutHint_->setWordWrap(true);
    logoutHint_->setObjectName("logoutHint");
    logoutButton_->setText(QString::fromStdString(L("logout", "Main") + "\u2026"));
    // Inside a dialog a push button is an auto-default one, so without this the Return key could
    // start the logout.
    logoutButton_->setAutoDefault(false);

    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(0);
    buttons->addWidget(addButton_);
    buttons->addWidget(removeButton_);
    buttons->addStretch();
    buttons->addWidget(logoutButton_);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->addWidget(infoLabel_);
    layout->addWidget(tableView_, 1);
    layout->addLayout(buttons);
    layout->addWidget(logoutHint_);

    connect(addButton_, &QToolButton::clicked, this, &AccountsViewController::showAddAccountDialog);
    connect(removeButton_, &QToolButton::clicked, this, &AccountsViewController::showDeleteAccountDialog);
    connect(logoutButton_, &QPushButton::clicked, this, &AccountsViewController::didTapLogoutButton);
    // The selection model belongs to the model set above: setModel creates a new one, so
    // connecting before that call would miss the table's later selections.
    connect(tableView_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &AccountsViewController::tableViewSelectionDidChange);
    reloadTable();
}

AccountsViewController::~AccountsViewController()
{
    // Removes whatever is still registered, since the observer captures this and the page can be
    // destroyed without viewWillDisappear having run.
    NotificationCenter::defaultCenter().removeObserver(this);
}

void AccountsViewController::viewWillAppear()
{
    auto& center = NotificationCenter::defaultCenter();
    // Removing first keeps a single registration when the page appears twice without disappearing
    // in between.
    center.removeObserver(this, kGetTenantsSuccessNotification);
    center.addObserver(this, kGetTenantsSuccessNotification, [this](const Notification& note) { didRetrieveTenants(note); });
}

void AccountsViewController::viewWillDisappear()
{
    NotificationCenter::defaultCenter().removeObserver(this, kGetTenantsSuccessNotification);
}

// The optional tells "not read yet" from "read and empty". Without a DAO the list is cached as
// empty and stays so until accounts_ is reset. The reference points into the cache, so an entry
// needed after a reset has to be copied first.
const std::vector<std::string>& AccountsViewController::accounts()
{
    if (!accounts_) {
        accounts_.emplace();
        if (auto dao = GeneralStore::daoOf(environment_.services()))
            for (const auto& account : dao->account().findAll())
                accounts_->push_back(account->entityID());
    }
    return *accounts_;
}

void AccountsViewController::didTapLogoutButton()
{
    auto auth = environment_.services().authManager();
    // A second click during a running logout does nothing. Without an auth manager the
    // confirmation is still shown.
    if (auth && auth->isLogoutInProcess())
        return;
    LogoutConfirmation::show(environment_.services(), true);
}

// Row n of the table is entry n of accounts(), which showDeleteAccountDialog relies on to find the
// chosen account. Reset accounts_ before calling this when the store has changed, or the old list
// is shown again.
void AccountsViewController::reloadTable()
{
    model_->clear();
    for (const auto& account : accounts())
        model_->appendRow(new QStandardItem(QString::fromStdString(account)));
    // Clearing the model resets the selection without a selectionChanged signal, so the button and
    // the hint have to be updated by hand.
    tableViewSelectionDidChange();
}

void AccountsViewController::tableViewSelectionDidChange()
{
    const bool selected = tableView_->selectionModel() && tableView_->selectionModel()->hasSelection();
    // Removal needs a selection and a second account. With two accounts and one selected the
    // button is enabled and has no tooltip; with one account it stays disabled, and the hint
    // appears both below the table and as the tooltip.
    const bool several = accounts().size() > 1;
    removeButton_->setEnabled(selected && several);
    removeButton_->setToolTip(several ? QString() : logoutHint_->text());
    logoutHint_->setVisible(!several);
}

void AccountsViewController::didRetrieveTenants(const Notification& notification)
{
    // Only a sign-in tells what an added account brought; a refresh of the tenants does not.
    if (!boolValue(notification.userInfo, "partOfLoginProcess").value_or(false))
        return;
    // A missing key counts as false or as an empty name, so these three members are overwritten by
    // each sign-in notification.
    allTenantsAlreadyExist_ = boolValue(notification.userInfo, "allTenantsAlreadyExist").value_or(false);
    accountTenantsAreInvalid_ = boolValue(notification.userInfo, "accountTenantsAreInvalid").value_or(false);
    blockedTenantName_ = stringValue(notification.userInfo, "blockedTenantName").value_or("");
    if (const ValueList* existed = listValue(notification.userInfo, "alreadyExisted")) {
        alreadyExistingTenants_.clear();
        for (const auto& identifier : *existed)
            if (auto text = stringValue(identifier))
                alreadyExistingTenants_.push_back(*text);
    }
}

void AccountsViewController::showAddAccountDialog()
{
    // The sheet deletes itself on closing, which clears this QPointer and lets the next click open
    // a new one.
    if (sheet_)
        return;
    sheet_ = new AddAccountViewController(environment_, this, window());
    // open() returns at once; the result comes through controllerDidCompleteAddingAccount.
    sheet_->open();
}

// Closes the sheet first, so that the message is not raised over a window-modal sheet, then
// reloads the list, then reports. At most one message is shown: blocked tenants come before "all
// exist", and that before "some exist". With allTenantsAlreadyExist_ set and two identifiers
// listed, the names are not spelled out.
void AccountsViewController::controllerDidCompleteAddingAccount(AddAccountViewController* controller)
{
    if (controller && controller->isVisible())
        controller->close();
    accounts_.reset();
    reloadTable();

    if (accountTenantsAreInvalid_) {
        showMessage(L("alert.user.blocked.title", "Errors"), localizedFormat("alert.user.blocked.info", "Errors", blockedTenantName_));
        return;
    }
    if (allTenantsAlreadyExist_) {
        showMessage(L("accounts.tenants.exist.title", "Preferences"), L("accounts.all.tenants.exist", "Preferences"));
        return;
    }
    if (alreadyExistingTenants_.empty())
        return;
    std::string names;
    auto dao = GeneralStore::daoOf(environment_.services());
    for (const auto& identifier : alreadyExistingTenants_) {
        // An identifier that the store doesn't know, or whose tenant has no name, still takes its
        // place in the list: "North" followed by an unknown one gives "North, N/A".
        auto tenant = dao ? dao->tenant().findByID(identifier) : nullptr;
        std::string name = tenant ? tenant->name() : std::string();
        names += (names.empty() ? "" : ", ") + (name.empty() ? std::string("N/A") : name);
    }
    showMessage(L("accounts.tenants.exist.title", "Preferences"), localizedFormat("accounts.some.tenants.exist", "Preferences", names));
}

void AccountsViewController::showMessage(const std::string& title, const std::string& message)
{
    auto presenter = environment_.services().alertPresenter();
    // Without a presenter the message is dropped; nothing waits for it.
    if (!presenter)
        return;
    AlertRequest request;
    request.title = title;
    request.message = message;
    request.buttons = {L("ok", "Common")};
    request.attachToPopover = false;
    request.window = window();
    presenter->present(request, nullptr);
}

void AccountsViewController::showDeleteAccountDialog()
{
    // The disabled button already prevents this, but the method is public and so checks the rule
    // itself.
    if (accounts().size() < 2) {
        QV_LOG_WARN(kLogContextUI, "Delete account button should not be enabled when there is single account left");
        return;
    }
    const QModelIndexList selected = tableView_->selectionModel()->selectedRows();
    if (selected.isEmpty() || selected.first().row() >= static_cast<int>(accounts().size()))
        return;
    // A copy, because the answer comes later and accounts_ may have been reset by then.
    const std::string account = accounts()[static_cast<std::size_t>(selected.first().row())];
    auto presenter = environment_.services().alertPresenter();
    if (!presenter)
        return;
    AlertRequest request;
    request.identifier = "accounts.remove.title";
    request.title = localizedFormat("accounts.remove.title", "Preferences", account);
    request.message = L("accounts.remove.msg", "Preferences");
    request.buttons = {L("delete", "Common"), L("no", "Common")};
    request.attachToPopover = false;
    request.window = window();
    // The page may be destroyed while the question is open; the guarded pointer turns the answer
    // into a no-op then.
    QPointer<AccountsViewController> self(this);
    presenter->present(request, [self, account](AlertResponse response, const std::string&) {
        // FirstButton is "delete", the first entry of request.buttons, so the order there must not
        // change alone.
        if (!self || response != AlertResponse::FirstButton)
            return;
        ServiceRegistry& services = self->environment_.services();
        // The account is removed before the cache is dropped, so that the reload reads the store
        // after the removal. The tenants are requested last.
        AccountManager(services).removeAccount(account);
        self->accounts_.reset();
        self->reloadTable();
        if (auto auth = services.authManager())
            auth->retrieveTenants();
    });
}

}  // namespace quorvia
