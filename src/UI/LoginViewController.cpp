/*
 * Runs the sign-in form as a two-stage state machine. `loginCredentialsPassed_` picks the stage,
 * `cookie_` carries the server session from the credentials to the second-factor code, and
 * `attempt_` ties each answer to the press that caused it. Blocking requests go to the global
 * queue with copied values, and their results come back through the main queue, where widgets are
 * touched. A successful stage ends in `handOver`; failure and cancelling both return through
 * `didFailLogin`.
 */
#include "UI/LoginViewController.h"

#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Localisation/LocalizationHub.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Base/StringUtil.h"
#include "Platform/GlobalQueue.h"
#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"
#include "UI/FlatButton.h"
#include "UI/Images.h"
#include "UI/LoginFormService.h"
#include "UI/QVTextField.h"
#include "UI/SpinnerView.h"
#include "UI/ThemeColors.h"

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPointer>

#include <algorithm>

namespace quorvia {

namespace {

constexpr int kFieldWidth = 275;
constexpr int kFieldHeight = 44;
constexpr int kLogoTop = 60;

QString text(const char* key, const char* table)
{
    return QString::fromStdString(L(key, table));
}

}  // namespace

// Members are initialised in the order the class declares them, so `contentView_` must stay
// declared ahead of the widgets that take it as their parent. Being its children, they move with
// it when the form is centred.
LoginViewController::LoginViewController(PopoverEnvironment environment, QWidget* parent)
    : ContentViewController(parent), environment_(std::move(environment)), contentView_(new QWidget(this)),
      imageView_(new QLabel(contentView_)), infoLabel_(new QLabel(contentView_)),
      usernameTextField_(new QVTextField(contentView_)), passwordTextField_(new QVSecureTextField(contentView_)),
      tfaTextField_(new QVTextField(contentView_)), progressIndicator_(new SpinnerView(contentView_, 24)),
      loginButton_(new FlatButton(contentView_)), cancelButton_(new FlatButton(contentView_))
{
    auto theme = environment_.services().theme();
    const QColor product = theme ? qColor(theme->colorProduct()) : QColor(33, 161, 225);

    imageView_->setPixmap(QPixmap::fromImage(namedImage("logo-white")));
    imageView_->setAlignment(Qt::AlignCenter);
    infoLabel_->setAlignment(Qt::AlignCenter);
    infoLabel_->setWordWrap(true);
    infoLabel_->setStyleSheet("color: white; background: transparent;");

    usernameTextField_->textField()->setPlaceholderText(text("email.address", "Login"));
    passwordTextField_->passwordTextField()->setPlaceholderText(text("password", "Login"));
    tfaTextField_->textField()->setPlaceholderText(text("two.factor.code", "Login"));
    tfaTextField_->hide();
    progressIndicator_->hide();

    QFont buttonFont = loginButton_->font();
    buttonFont.setPixelSize(14);
    loginButton_->setText(text("login", "Login"));
    loginButton_->setFont(buttonFont);
    loginButton_->setTitleColor(Qt::white);
    loginButton_->setAction([this] { performLoginIfPossible(); });
    cancelButton_->setText(text("cancel", "Common"));
    cancelButton_->setFont(buttonFont);
    cancelButton_->setTitleColor(product);
    cancelButton_->setButtonBackgroundColor(Qt::white);
    cancelButton_->setButtonHighlightColor(QColor::fromRgbF(0.85f, 0.85f, 0.85f, 1.0f));
    cancelButton_->setAction([this] { didClickCancelButton(); });
    cancelButton_->hide();

    // Key presses of the three fields reach `eventFilter` before the fields see them, which is how
    // Return, Tab and Escape get their own meaning here.
    for (QLineEdit* field : {usernameTextField_->textField(), passwordTextField_->passwordTextField(),
                             tfaTextField_->textField()})
        field->installEventFilter(this);
    // Focus given to the view as a whole lands in the address field.
    setFocusProxy(usernameTextField_->textField());
    usernameTextField_->textField()->setFocus();

    auto& center = environment_.services().notificationCenter();
    // Removing before adding keeps one registration per notification for this observer.
    center.removeObserver(this, kVFSMountCompletedNotification);
    center.addObserver(this, kVFSMountCompletedNotification, [this](const Notification&) { didMountVirtualDisk(); });
    center.removeObserver(this, kLoginFailNotification);
    center.addObserver(this, kLoginFailNotification, [this](const Notification&) { didFailLogin(); });
    layoutContent();
}

LoginViewController::~LoginViewController()
{
    // The observers capture a bare `this`, so they must be gone before the view is.
    environment_.services().notificationCenter().removeObserver(this);
}

void LoginViewController::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    auto theme = environment_.services().theme();
    painter.fillRect(rect(), theme ? qColor(theme->colorProduct()) : QColor(33, 161, 225));
}

void LoginViewController::resizeEvent(QResizeEvent*)
{
    layoutContent();
}

namespace {

// The room between the password field and the sign-in button (the notice and the spinner).
constexpr int kButtonGap = 115;
// The form below the logo without that room, down to the last button.
constexpr int kFieldsBelowLogo = 20 + kFieldHeight + 8 + kFieldHeight + kFieldHeight + 8 + kFieldHeight;

}  // namespace

void LoginViewController::layoutContent()
{
    // The size is in layout units, not raw pixels: a pixmap 200 pixels high with a device ratio of
    // 2 counts as 100.
    const QSize logo = imageView_->pixmap().deviceIndependentSize().toSize();
    // When the view is too short for the whole form, the room above the sign-in button gives way
    // first (down to what the notice and the spinner need), then the logo's top inset, so that
    // neither the logo nor the cancel button leaves the view.
    const int leastGap = std::max(10 + infoLabel_->sizeHint().height() + 10, 25 + progressIndicator_->height() + 10);
    // The inner minimum keeps the lower bound from exceeding the upper one, which `std::clamp`
    // requires. The fixed part is 212, so with a logo 100 high, a view of 600 leaves 272 and the
    // gap is capped at 115. A view of 400 leaves 72, which is used as it is if `leastGap` is no
    // larger.
    const int gap = std::clamp(height() - 8 - logo.height() - kFieldsBelowLogo - 8, std::min(leastGap, kButtonGap), kButtonGap);
    const int below = kFieldsBelowLogo + gap;
    // Continuing the example, the view of 600 has 173 left and the inset is capped at 60. The view
    // of 400 has 400 - 284 - 100 = 16 left, so the content fills its height exactly.
    const int logoTop = std::clamp(height() - below - logo.height(), 8, kLogoTop);
    const int contentHeight = logoTop + logo.height() + below;
    const int w = width();
    // What is left over is split above and below: at a height of 600 the content takes 487 and
    // starts at 56.
    contentView_->setGeometry(0, (height() - contentHeight) / 2, w, contentHeight);
    const int x = (w - kFieldWidth) / 2;
    imageView_->setGeometry(x, logoTop, kFieldWidth, logo.height());
    const int emailTop = logoTop + logo.height() + 20;
    usernameTextField_->setGeometry(x, emailTop, kFieldWidth, kFieldHeight);
    // The code field shares the address field's place, because the two are shown in different
    // stages.
    tfaTextField_->setGeometry(x, emailTop, kFieldWidth, kFieldHeight);
    const int passwordTop = emailTop + kFieldHeight + 8;
    passwordTextField_->setGeometry(x, passwordTop, kFieldWidth, kFieldHeight);
    const int passwordBottom = passwordTop + kFieldHeight;
    infoLabel_->setGeometry(15, passwordBottom + 10, w - 30, infoLabel_->sizeHint().height());
    progressIndicator_->move((w - progressIndicator_->width()) / 2, passwordBottom + 25);
    loginButton_->setGeometry(x, passwordBottom + gap, kFieldWidth, kFieldHeight);
    cancelButton_->setGeometry(x, passwordBottom + gap + kFieldHeight + 8, kFieldWidth, kFieldHeight);
}

void LoginViewController::setInfo(const QString& message)
{
    infoLabel_->setText(message);
    // A new text can change the label's height, and with it the least gap above the button.
    layoutContent();
}

void LoginViewController::performLoginIfPossible()
{
    // The same button serves both stages, so the stage decides what a press sends.
    if (loginCredentialsPassed_) {
        performTwoFactorLogin();
        return;
    }
    if (validateFields())
        performEmailLogin();
}

bool LoginViewController::validateFields()
{
    // The address as typed: surrounding spaces make it invalid.
    const std::string email = usernameTextField_->textField()->text().toStdString();
    // A bad address and an empty password give the same message; the focus shows which field to
    // mend, the address first when both are wrong.
    const bool emailPassed = StringUtil::emailValid(email);
    if (emailPassed && !passwordTextField_->passwordTextField()->text().isEmpty()) {
        setInfo({});
        return true;
    }
    setInfo(text("error.email.password.incorrect", "Errors"));
    if (emailPassed)
        passwordTextField_->passwordTextField()->setFocus();
    else
        usernameTextField_->textField()->setFocus();
    return false;
}

// Works in three hops: fetch the cookie, send the credentials on the global queue, then handle the
// response on the main queue. The attempt number is checked after the first and the last hop,
// since a cancel or a new press may come in between.
void LoginViewController::performEmailLogin()
{
    setInfo({});
    usernameTextField_->textField()->setEnabled(false);
    passwordTextField_->passwordTextField()->setEnabled(false);
    animateProgressIndicator();
    // The field contents are read and encoded here, so that the worker gets plain strings and
    // touches no widget.
    const std::string email = LoginController::formEncoded(usernameTextField_->textField()->text().toStdString());
    const std::string password =
        LoginController::formEncoded(passwordTextField_->passwordTextField()->text().toStdString());
    // If attempt 4 is still running, a new press makes this 5, and answers carrying 4 no longer
    // match.
    const std::uint64_t attempt = ++attempt_;
    auto form = environment_.signInForm();
    // The view may be destroyed while a request runs. The guarded pointer then turns null, and the
    // worker only passes it along without looking at it.
    QPointer<LoginViewController> self(this);
    form->performSSLPinningAndGetCookie([self, attempt, form, email, password](std::optional<std::string> cookie) {
        if (!self || self->attempt_ != attempt)
            return;
        self->cookie_ = cookie.value_or("");
        // No cookie and an empty one are treated alike: the credentials are not sent, and the form
        // resets with the message for an insecure connection.
        if (self->cookie_.empty()) {
            self->didFailLogin(true);
            return;
        }
        // `loginWith` blocks, so it leaves the main thread. The captured `form` keeps the service
        // alive until the answer is in.
        globalQueue().async([self, attempt, form, email, password, cookie = self->cookie_] {
            LoginResponse response = form->loginWith(email, password, cookie);
            mainQueue().async([self, attempt, response] {
                if (self && self->attempt_ == attempt)
                    self->handleCredentialsResponse(response);
            });
        });
    });
}

void LoginViewController::handleCredentialsResponse(const LoginResponse& response)
{
    // A rejection is looked at first, so it resets the form even if the response also asks for a
    // second factor.
    if (response.invalidCredentials) {
        didFailLogin();
        return;
    }
    if (response.wantsTwoFactorAuth) {
        setupViewFor2FA();
        return;
    }
    handOver(response.authCode);
}

void LoginViewController::handOver(const std::string& code)
{
    if (code.empty())
        return;
    // The attempt is spent: a later answer of it (there is none) or a replaced one hands over
    // nothing more.
    ++attempt_;
    if (auto auth = environment_.services().authManager())
        auth->login(code);
}

// Turns the form to the code stage. `cookie_` is left untouched, because the code has to be sent
// with the cookie of the accepted credentials. The field is enabled and emptied here since an
// earlier round may have left it disabled with an old code in it.
void LoginViewController::setupViewFor2FA()
{
    loginCredentialsPassed_ = true;
    usernameTextField_->hide();
    passwordTextField_->hide();
    tfaTextField_->show();
    tfaTextField_->textField()->setEnabled(true);
    tfaTextField_->textField()->clear();
    stopProgressIndicator();
    cancelButton_->show();
    tfaTextField_->textField()->setFocus();
}

void LoginViewController::performTwoFactorLogin()
{
    // Unlike the address, the code may have spaces around it, for instance from pasting.
    const std::string code = StringUtil::trimmed(tfaTextField_->textField()->text().toStdString());
    tfaTextField_->textField()->setEnabled(false);
    animateProgressIndicator();
    const std::uint64_t attempt = ++attempt_;
    auto form = environment_.signInForm();
    QPointer<LoginViewController> self(this);
    // The cookie is copied into the task, as `didFailLogin` may clear the member while the request
    // runs.
    globalQueue().async([self, attempt, form, code, cookie = cookie_] {
        LoginResponse response = form->loginWithTwoFactorCode(code, cookie);
        mainQueue().async([self, attempt, response] {
            if (!self || self->attempt_ != attempt)
                return;
            // An answer without an authorization code counts as a wrong code. The form then stays
            // in this stage with the same cookie, so another code can be tried without entering
            // the credentials again.
            if (!response.authCode.empty()) {
                self->handOver(response.authCode);
                return;
            }
            QLineEdit* field = self->tfaTextField_->textField();
            // The field must be enabled again before `setFocus` below, since a disabled widget
            // takes no focus.
            field->setEnabled(true);
            field->clear();
            self->stopProgressIndicator();
            self->setInfo(text("two.factor.code.incorrect", "Login"));
            field->setFocus();
        });
    });
}

// Resets the form from either stage; a failed request, the failure notification and the cancel
// button all come through here. The address and password stay in their fields, so they can be
// corrected rather than typed again.
void LoginViewController::didFailLogin(bool sslError)
{
    // Whatever still runs belongs to the attempt that just ended.
    ++attempt_;
    cookie_.clear();
    loginCredentialsPassed_ = false;
    usernameTextField_->show();
    passwordTextField_->show();
    tfaTextField_->hide();
    cancelButton_->hide();
    stopProgressIndicator();
    usernameTextField_->textField()->setEnabled(true);
    passwordTextField_->passwordTextField()->setEnabled(true);
    setInfo(sslError ? text("login.aborted.insecure", "Login") : text("error.email.password.incorrect", "Errors"));
    usernameTextField_->textField()->setFocus();
}

void LoginViewController::didClickCancelButton()
{
    // The reset leaves the message for wrong credentials behind, so the text has to be cleared
    // after it, not before.
    didFailLogin();
    setInfo({});
}

void LoginViewController::didMountVirtualDisk()
{
    // Handing over the code leaves the spinner running; it stops here once the disk is mounted, or
    // in `didFailLogin` if the sign-in fails later.
    stopProgressIndicator();
}

void LoginViewController::animateProgressIndicator()
{
    progressIndicator_->show();
    progressIndicator_->startAnimation();
}

void LoginViewController::stopProgressIndicator()
{
    progressIndicator_->stopAnimation();
    progressIndicator_->hide();
}

// Returning true consumes the key, so the field never receives it; other events go on to the base
// class.
bool LoginViewController::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::KeyPress)
        return ContentViewController::eventFilter(watched, event);
    auto* key = static_cast<QKeyEvent*>(event);
    QLineEdit* email = usernameTextField_->textField();
    QLineEdit* password = passwordTextField_->passwordTextField();
    // Qt reports the main key as Return and the one on the number pad as Enter.
    const bool newline = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
    const bool tab = key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab;
    if (key->key() == Qt::Key_Escape) {
        // The cancel button's key equivalent; without it, Escape goes on to the popover, which closes.
        if (cancelButton_->isHidden())
            return ContentViewController::eventFilter(watched, event);
        didClickCancelButton();
        return true;
    }
    // Return moves from the address to the password, submits from the password, and sends the code
    // from the remaining field.
    if (newline) {
        if (watched == email)
            password->setFocus();
        else if (watched == password)
            performLoginIfPossible();
        else
            performTwoFactorLogin();
        return true;
    }
    // Tab and Shift+Tab act alike: from the address they go to the password, and in the other two
    // fields they are consumed, so the focus stays there.
    if (tab) {
        if (watched == email)
            password->setFocus();
        return true;
    }
    return ContentViewController::eventFilter(watched, event);
}

}  // namespace quorvia
