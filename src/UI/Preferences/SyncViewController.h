#pragma once

#include "UI/ContentViewController.h"
#include "UI/PopoverEnvironment.h"

#include <memory>

class QLabel;
class QPushButton;

namespace quorvia {

class BrowserModel;
class BrowserNodeCell;
class BrowserNodeRoot;
class QVBrowser;
class SpinnerView;
struct Notification;

// The Sync tab: the sync-selection tree in a column browser. OK writes the choices, starts the
// synchronisation they imply and closes the window; Cancel (Escape) closes it writing nothing.
// The tree lives as long as the tab, across tab switches, unless the set of tenants changes.
class SyncViewController : public ContentViewController {
    Q_OBJECT
public:
    static constexpr const char* kThrottleBlockRedrawBrowser = "kThrottleBlockRedrawBrowser";

    explicit SyncViewController(PopoverEnvironment environment, QWidget* parent = nullptr);
    ~SyncViewController() override;

    void viewWillAppear() override;
    void viewWillDisappear() override;
    // Made on first use.
    const std::shared_ptr<BrowserNodeRoot>& root();
    void reloadRootIfNeeded();
    // The browser's redraw, 0.1 s after the last of a burst of requests.
    void redrawBrowser();
    void didRetrieveNodeChildren();
    void didTapOkButton();
    void didTapCancelButton();

    QLabel* titleLabel() const { return titleLabel_; }
    QLabel* subtitleLabel() const { return subtitleLabel_; }
    QPushButton* cancelButton() const { return cancelButton_; }
    QPushButton* okButton() const { return okButton_; }
    SpinnerView* progressIndicator() const { return progressIndicator_; }
    QVBrowser* browser() const { return browser_; }
    BrowserModel* model() const { return model_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void localiseUI();
    void didSelectRow(const QModelIndex& index);
    void closeWindow();

    PopoverEnvironment environment_;
    QLabel* titleLabel_;
    QLabel* subtitleLabel_;
    QPushButton* cancelButton_;
    QPushButton* okButton_;
    SpinnerView* progressIndicator_;
    QVBrowser* browser_;
    BrowserModel* model_;
    BrowserNodeCell* cell_;
    std::shared_ptr<BrowserNodeRoot> root_;
};

}  // namespace quorvia
