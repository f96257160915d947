#pragma once

#include "UI/PopoverEnvironment.h"

#include <QTabWidget>

namespace quorvia {

class AccountsViewController;
class ContentViewController;
class GeneralViewController;
class StorageViewController;
class SyncViewController;
class TroubleshootingViewController;

// The tabs Sync, General, Accounts, Storage and Troubleshooting, in this order. Each tab hears
// `viewWillAppear` when it comes to the front (or the window opens with it) and
// `viewWillDisappear` when it leaves.
class PreferencesViewController : public QTabWidget {
    Q_OBJECT
public:
    enum Tab { TabSync, TabGeneral, TabAccounts, TabStorage, TabTroubleshooting };
    static constexpr int kWidth = 700;
    static constexpr int kMinimumHeight = 194;

    explicit PreferencesViewController(PopoverEnvironment environment, QWidget* parent = nullptr);

    SyncViewController* syncTab() const { return sync_; }
    GeneralViewController* generalTab() const { return general_; }
    AccountsViewController* accountsTab() const { return accounts_; }
    StorageViewController* storageTab() const { return storage_; }
    TroubleshootingViewController* troubleshootingTab() const { return troubleshooting_; }

    void viewWillAppear();
    void viewWillDisappear();

private:
    void didSelectTab(int index);
    ContentViewController* tab(int index) const;

    SyncViewController* sync_;
    GeneralViewController* general_;
    AccountsViewController* accounts_;
    StorageViewController* storage_;
    TroubleshootingViewController* troubleshooting_;
    int shownIndex_ = -1;
    bool visible_ = false;
};

}  // namespace quorvia
