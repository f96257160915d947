#pragma once

#include "UI/PopoverEnvironment.h"

#include <QDialog>

class QPushButton;

namespace quorvia {

class AddAccountViewController;
class LoginViewController;

class AddAccountViewControllerDelegate {
public:
    virtual ~AddAccountViewControllerDelegate() = default;
    virtual void controllerDidCompleteAddingAccount(AddAccountViewController* controller) = 0;
};

// The sheet that adds an account: the sign-in view with a Cancel button (Escape), 400 × 400,
// window-modal on the preferences window. Only a completed sign-in or Cancel closes it; a
// failed sign-in leaves it open for another try.
class AddAccountViewController : public QDialog {
    Q_OBJECT
public:
    static constexpr int kSize = 400;

    AddAccountViewController(PopoverEnvironment environment, AddAccountViewControllerDelegate* delegate, QWidget* parent);
    ~AddAccountViewController() override;

    QPushButton* cancelButton() const { return cancelButton_; }
    LoginViewController* loginViewController() const { return login_; }
    void didLogin();
    void didTapCancelButton();

private:
    AddAccountViewControllerDelegate* delegate_;
    LoginViewController* login_;
    QPushButton* cancelButton_;
};

}  // namespace quorvia
