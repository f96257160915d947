/*
 * Hosts the preference pages and turns window visibility and tab changes into appear and disappear
 * calls for one page at a time. The window reports showing and closing, and Qt reports tab
 * changes; both paths meet in visible_ and shownIndex_.
 */
#include "UI/Preferences/PreferencesViewController.h"

#include "CoreLib/Base/Localisation/LocalizationHub.h"
#include "UI/ContentViewController.h"
#include "UI/Preferences/AccountsViewController.h"
#include "UI/Preferences/GeneralViewController.h"
#include "UI/Preferences/StorageViewController.h"
#include "UI/Preferences/SyncViewController.h"
#include "UI/Reindex/TroubleshootingViewController.h"

namespace quorvia {

PreferencesViewController::PreferencesViewController(PopoverEnvironment environment, QWidget* parent)
    : QTabWidget(parent),
      sync_(new SyncViewController(environment)),
      general_(new GeneralViewController(environment)),
      accounts_(new AccountsViewController(environment)),
      storage_(new StorageViewController(environment)),
      troubleshooting_(new TroubleshootingViewController(environment))
{
    addTab(sync_, {});
    addTab(general_, {});
    addTab(accounts_, {});
    addTab(storage_, {});
    addTab(troubleshooting_, {});
    // The entries follow the order of the addTab calls and of the Tab enum; the loop runs to
    // count(), so each added tab needs a key here.
    const char* keys[] = {"tab.sync", "tab.general", "tab.accounts", "tab.storage", "tab.troubleshooting"};
    for (int index = 0; index < count(); ++index)
        setTabText(index, QString::fromStdString(L(keys[index], "Preferences")));
    // Connected last because adding the first tab already emits currentChanged; shownIndex_ thus
    // stays -1 until the window shows.
    connect(this, &QTabWidget::currentChanged, this, &PreferencesViewController::didSelectTab);
}

ContentViewController* PreferencesViewController::tab(int index) const
{
    // An index of -1 has no widget, and the cast then gives null, which callers test for.
    return qobject_cast<ContentViewController*>(widget(index));
}

void PreferencesViewController::viewWillAppear()
{
    // Repeated calls are dropped, so a page gets one appear for each disappear.
    if (visible_)
        return;
    visible_ = true;
    shownIndex_ = currentIndex();
    if (auto* shown = tab(shownIndex_))
        shown->viewWillAppear();
}

void PreferencesViewController::viewWillDisappear()
{
    if (!visible_)
        return;
    visible_ = false;
    if (auto* shown = tab(shownIndex_))
        shown->viewWillDisappear();
}

void PreferencesViewController::didSelectTab(int index)
{
    if (!visible_) {
        shownIndex_ = index;
        return;
    }
    // currentIndex() is already the new tab here, so the page being left is known only from
    // shownIndex_: going from 0 to 3, page 0 disappears before page 3 appears.
    if (auto* previous = tab(shownIndex_))
        previous->viewWillDisappear();
    shownIndex_ = index;
    if (auto* shown = tab(index))
        shown->viewWillAppear();
}

}  // namespace quorvia
