#pragma once

#include "UI/ContentViewController.h"
#include "UI/PopoverEnvironment.h"

#include "CoreLib/Login/LoginController.h"

#include <cstdint>
#include <string>

class QLabel;
class QLineEdit;

namespace quorvia {

class FlatButton;
class QVSecureTextField;
class QVTextField;
class SpinnerView;
struct Notification;

// The sign-in form: e-mail address and password, then a second-factor code when the service
// asks for one. It drives the service's sign-in form and hands the authorization code to the
// authentication manager, then follows the sign-in through its notifications.
//
// Only the text fields are disabled while a request runs: a further press starts a further
// attempt, and the answers of the attempt it replaced are dropped, so at most one code per
// attempt reaches the authentication manager. Nothing typed, no cookie and no code is logged.
class LoginViewController : public ContentViewController {
    Q_OBJECT
public:
    explicit LoginViewController(PopoverEnvironment environment, QWidget* parent = nullptr);
    ~LoginViewController() override;

    void performLoginIfPossible();
    bool validateFields();
    void performEmailLogin();
    void performTwoFactorLogin();
    void setupViewFor2FA();
    // A failed sign-in: back to the credentials stage, with the "insecure" message when the
    // sign-in page gave no cookie.
    void didFailLogin(bool sslError = false);
    void didClickCancelButton();
    void didMountVirtualDisk();

    QVTextField* usernameTextField() const { return usernameTextField_; }
    QVSecureTextField* passwordTextField() const { return passwordTextField_; }
    QVTextField* tfaTextField() const { return tfaTextField_; }
    QLabel* infoLabel() const { return infoLabel_; }
    SpinnerView* progressIndicator() const { return progressIndicator_; }
    FlatButton* loginButton() const { return loginButton_; }
    FlatButton* cancelButton() const { return cancelButton_; }
    bool loginCredentialsPassed() const { return loginCredentialsPassed_; }
    const std::string& cookie() const { return cookie_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void layoutContent();
    void animateProgressIndicator();
    void stopProgressIndicator();
    void handleCredentialsResponse(const LoginResponse& response);
    void handOver(const std::string& code);
    void setInfo(const QString& text);

    PopoverEnvironment environment_;
    QWidget* contentView_;
    QLabel* imageView_;
    QLabel* infoLabel_;
    QVTextField* usernameTextField_;
    QVSecureTextField* passwordTextField_;
    QVTextField* tfaTextField_;
    SpinnerView* progressIndicator_;
    FlatButton* loginButton_;
    FlatButton* cancelButton_;
    bool loginCredentialsPassed_ = false;
    std::string cookie_;
    // The current attempt; answers of earlier ones are dropped.
    std::uint64_t attempt_ = 0;
};

}  // namespace quorvia
