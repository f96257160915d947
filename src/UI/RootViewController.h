#pragma once

#include "UI/ContentViewController.h"
#include "UI/PopoverEnvironment.h"
#include "UI/ProgressHud.h"

#include <QPointer>
#include <QWidget>

class QPropertyAnimation;
class QPushButton;

namespace quorvia {

// The popover's content: one content view at a time (sign-in, message or transfer list) above a
// footer with Clear, New version, Logout and Quit. It swaps the content as the drive mounts and
// the user logs out, and covers everything with an overlay while a logout runs.
class RootViewController : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 400;
    static constexpr int kHeight = 450;
    static constexpr int kFooterHeight = 44;
    static constexpr int kFadeMilliseconds = 300;

    RootViewController(PopoverEnvironment environment, ContentViewController* first, QWidget* parent = nullptr);
    ~RootViewController() override;

    // The content shown now; during a fade still the old one.
    ContentViewController* rootViewController() const { return rootViewController_; }
    // Swaps the content: the new view under the old one, which fades out in 0.3 s; the switch
    // happens at the end of the fade.
    void setRootViewController(ContentViewController* controller);
    // Each time the popover opens.
    void viewWillAppear();
    void viewWillDisappear();
    void reloadNewVersionAvailableState();
    void reloadConstraints();

    void didMountVirtualDisk();
    void didStartUnmount();
    void showLogoutHUD();
    void didLogout();

    void didTapClearButton();
    void didTapNewVersionButton();
    void didTapLogoutButton();
    void didTapQuitButton();
    void showLogoutConfirmationDialog();

    QWidget* containerView() const { return containerView_; }
    QWidget* footerView() const { return footerView_; }
    QPushButton* clearButton() const { return clearButton_; }
    QPushButton* newVersionAvailableButton() const { return newVersionButton_; }
    QPushButton* logoutButton() const { return logoutButton_; }
    QPushButton* quitButton() const { return quitButton_; }
    ProgressHud* hud() const { return hud_; }
    bool isShowing() const { return showing_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void place(ContentViewController* controller);
    void finishFade();
    void showSignIn();
    void placeFooterRight(int above);

    PopoverEnvironment environment_;
    QPointer<ContentViewController> rootViewController_;
    QPointer<ContentViewController> incoming_;
    QPointer<QPropertyAnimation> fade_;
    QWidget* containerView_;
    QWidget* footerView_;
    QPushButton* clearButton_;
    QPushButton* newVersionButton_;
    QPushButton* logoutButton_;
    QPushButton* quitButton_;
    QPointer<ProgressHud> hud_;
    bool showing_ = false;
};

}  // namespace quorvia
