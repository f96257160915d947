#pragma once

#include "UI/ContentViewController.h"
#include "UI/PopoverEnvironment.h"
#include "UI/Preferences/AddAccountViewController.h"

#include <QPointer>

#include <optional>
#include <set>
#include <string>
#include <vector>

class QLabel;
class QPushButton;
class QStandardItemModel;
class QTableView;
class QToolButton;

namespace quorvia {

struct Notification;

// The signed-in accounts (by e-mail address) with + to add one through the sign-in sheet, −
// to remove the selected one and "Log out…" for all of them (the popover's logout); after an addition it says when the account brought no new tenant,
// only some, or blocked ones.
class AccountsViewController : public ContentViewController, public AddAccountViewControllerDelegate {
    Q_OBJECT
public:
    explicit AccountsViewController(PopoverEnvironment environment, QWidget* parent = nullptr);
    ~AccountsViewController() override;

    void viewWillAppear() override;
    void viewWillDisappear() override;

    // The `entityID` of every account, read from the general store on first use.
    const std::vector<std::string>& accounts();
    void reloadTable();
    void showAddAccountDialog();
    void showDeleteAccountDialog();
    void controllerDidCompleteAddingAccount(AddAccountViewController* controller) override;
    // Asks before logging out, as the popover's Log out does.
    void didTapLogoutButton();

    QLabel* infoLabel() const { return infoLabel_; }
    QLabel* logoutHint() const { return logoutHint_; }
    QTableView* tableView() const { return tableView_; }
    QToolButton* addButton() const { return addButton_; }
    QToolButton* removeButton() const { return removeButton_; }
    QPushButton* logoutButton() const { return logoutButton_; }
    AddAccountViewController* presentedSheet() const { return sheet_; }

private:
    void didRetrieveTenants(const Notification& notification);
    void tableViewSelectionDidChange();
    void showMessage(const std::string& title, const std::string& message);

    PopoverEnvironment environment_;
    QLabel* infoLabel_;
    // Shown with a single account, whose removal is the logout: says where that is.
    QLabel* logoutHint_;
    QTableView* tableView_;
    QStandardItemModel* model_;
    QToolButton* addButton_;
    QToolButton* removeButton_;
    QPushButton* logoutButton_;
    QPointer<AddAccountViewController> sheet_;
    std::optional<std::vector<std::string>> accounts_;
    bool allTenantsAlreadyExist_ = false;
    bool accountTenantsAreInvalid_ = false;
    std::string blockedTenantName_;
    std::vector<std::string> alreadyExistingTenants_;
};

}  // namespace quorvia
