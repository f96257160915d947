/*
 * Signs in through the login view's own fields and buttons against a local reference service, with
 * the authentication manager replaced by one that records the codes it receives. An attempt
 * fetches a cookie, sends the credentials, asks for a second factor if the account has one, and
 * ends by handing over a code. The tests follow these steps through the spinner, the recorded
 * codes and a count of form answers. Passwords, codes and cookie values are registered as secrets
 * along the way, and teardown fails if one of them appears in the logs.
 */
#include "CoreLib/Base/Configuration.h"
#include "UI/FlatButton.h"
#include "UI/LoginFormService.h"
#include "UI/LoginViewController.h"
#include "UI/QVTextField.h"
#include "UI/SpinnerView.h"
#include "support/LogScan.h"
#include "support/RefServerFixture.h"
#include "support/TestRegistry.h"
#include "ui/PopoverFixture.h"

#include <gmock/gmock.h>

#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <atomic>
#include <mutex>

namespace quorvia::test {
namespace {

constexpr const char* kEmail = "ann@example.com";
// The & and = separate fields in URL-encoded data, so a password sent there without escaping would
// arrive cut short.
constexpr const char* kPassword = "Pw-7f3k!x&=q";
constexpr const char* kSecondFactor = "802417";

// Keeps the codes it is handed (as secrets the logs must not show).
class CodeRecordingAuth : public ScriptedAuth {
public:
    using ScriptedAuth::ScriptedAuth;
    std::shared_ptr<Operation> login(const std::string& code) override
    {
        // Registered before the base class sees the code, so that whatever is logged during its
        // login is covered by the scan.
        LogScan::addSecret(code);
        codes.push_back(code);
        return ScriptedAuth::login(code);
    }
    std::vector<std::string> codes;
};

// The configured form, counting the answers of its steps.
class CountingForm : public ConfiguredLoginForm {
public:
    using ConfiguredLoginForm::ConfiguredLoginForm;
    void performSSLPinningAndGetCookie(std::function<void(std::optional<std::string>)> completion) override
    {
        // The answer is counted before it is passed on, so a test that sees the count rise still
        // has to pump the loop for the view to react. The callback uses this object, which must
        // therefore outlive a running request; the fixture holds it for that.
        ConfiguredLoginForm::performSSLPinningAndGetCookie([this, completion](std::optional<std::string> cookie) {
            ++answers;
            completion(std::move(cookie));
        });
    }
    LoginResponse loginWith(const std::string& email, const std::string& password, const std::string& cookie) override
    {
        auto response = ConfiguredLoginForm::loginWith(email, password, cookie);
        // Counted after the base call returns, so a credentials step still in progress doesn't
        // raise the count.
        ++answers;
        return response;
    }
    LoginResponse loginWithTwoFactorCode(const std::string& code, const std::string& cookie) override
    {
        auto response = ConfiguredLoginForm::loginWithTwoFactorCode(code, cookie);
        ++answers;
        return response;
    }
    // Atomic, so a test can poll the count even while a step answers on another thread.
    std::atomic<int> answers{0};
};

class LoginViewTest : public PopoverFixture {
protected:
    void SetUp() override
    {
        PopoverFixture::SetUp();
        LogScan::install();
        LogScan::addSecret(kPassword);
        LogScan::addSecret(kSecondFactor);
        LogScan::addSecret(RefServerFixture::kClientSecret);
        // The server starts first because the configuration needs the port it was given. The plain
        // seed serves until a test resets it.
        const std::string port = std::to_string(server.start(seed(false)));
        auto configuration = std::make_shared<Configuration>();
        configuration->setConfigValues(loopbackService(port, true));
        registry->setConfiguration(configuration);
        auth = std::make_shared<CodeRecordingAuth>(recorder);
        auto factories = registry->factories();
        // Hands out the same object on each call, so the codes of all views in a test gather in
        // one list.
        factories.authManager = [this] { return auth; };
        registry->setFactories(factories);
        form = std::make_shared<CountingForm>(*registry);
    }

    void TearDown() override
    {
        // Scans before the base fixture is taken down. Cookie values must have been registered by
        // then, which is why the tests call rememberCookie after their attempts.
        EXPECT_THAT(LogScan::leaks(), ::testing::IsEmpty());
        PopoverFixture::TearDown();
    }

    static nlohmann::json seed(bool secondFactor)
    {
        auto seed = RefServerFixture::standardSeed();
        seed["accounts"][0]["password"] = kPassword;
        // Without this key the account signs in with address and password alone.
        if (secondFactor)
            seed["accounts"][0]["second-factor"] = kSecondFactor;
        return seed;
    }

    LoginViewController* makeView()
    {
        auto environment = this->environment();
        // Views made in one test share the form, so its answer count adds up over all of them. The
        // caller deletes the returned view.
        environment.loginForm = form;
        auto* view = new LoginViewController(environment);
        view->resize(400, 406);
        view->show();
        view->activateWindow();
        // A Qt widget reports focus only while its window is active, so the focus checks depend on
        // this activation.
        QApplication::setActiveWindow(view);
        pump(mainLoop.loop());
        return view;
    }

    void type(LoginViewController* view, const std::string& email, const std::string& password)
    {
        view->usernameTextField()->textField()->setText(QString::fromStdString(email));
        view->passwordTextField()->passwordTextField()->setText(QString::fromStdString(password));
    }

    // Waits until the running step has answered (the spinner stops) or a code was handed over.
    bool settle(LoginViewController* view)
    {
        // Both conditions are needed. After a successful handover the spinner keeps turning, so
        // the code ends the wait; after a refusal no code comes, so the spinner does. The spinner
        // must already be turning and the code list empty when this is called, or it returns at
        // once.
        return pumpUntil(mainLoop.loop(), [&] { return !view->progressIndicator()->isAnimating() || !auth->codes.empty(); }, 30);
    }

    void rememberCookie(const std::string& cookie)
    {
        // Registers the text after each "=" up to the next ";" or ",". In "sid=abcdefgh; id=7" the
        // first value has eight characters and is kept, while "7" is skipped: so short a text
        // could turn up in a log by chance. An empty cookie registers nothing.
        std::size_t position = 0;
        while ((position = cookie.find('=', position)) != std::string::npos) {
            const std::size_t end = cookie.find_first_of(";,", position);
            const std::string value = cookie.substr(position + 1, end == std::string::npos ? std::string::npos : end - position - 1);
            if (value.size() >= 8)
                LogScan::addSecret(value);
            // Steps past the "=" just handled; otherwise find would return the same position
            // forever.
            ++position;
        }
    }

    static QString message(LoginViewController* view) { return view->infoLabel()->text(); }
    static QLineEdit* email(LoginViewController* view) { return view->usernameTextField()->textField(); }
    static QLineEdit* password(LoginViewController* view) { return view->passwordTextField()->passwordTextField(); }
    static QLineEdit* code(LoginViewController* view) { return view->tfaTextField()->textField(); }

    RefServerFixture server;
    std::shared_ptr<CodeRecordingAuth> auth;
    std::shared_ptr<CountingForm> form;
};

const QString kIncorrect = "The e-mail address or the password is not correct.";
const QString kCodeIncorrect = "The authentication code is not correct.";
const QString kInsecure = "The sign-in service could not be reached securely. Check your connection and try again.";

// Where an attempt comes to rest: back at address and password, at the code field, or with the
// code handed over and the spinner turning until a notification arrives.
enum class Stage { Credentials, SecondFactor, Waiting };

struct SignInCase {
    const char* name;
    bool secondFactor;
    std::string email;
    std::string password;
    std::optional<std::string> code;  // typed in the second-factor stage
    // Acted on only in rows with a second factor, once the code field is showing.
    bool cancel = false;
    bool stopService = false;
    // Expected:
    Stage stage;
    QString message;
    // The number of codes handed over in this row alone, as the list is cleared before each row.
    int codes;
    const char* focus;  // "email", "password", "code" or ""
};

TEST_F(LoginViewTest, SignInAgainstTheServiceForm)
{
    // Spaces around the address are sent as typed and make the sign-in fail, while whitespace
    // around the second-factor code does no harm. An empty password gives the same message as a
    // wrong one, but puts the focus on the password field.
    const SignInCase cases[] = {
        {"right password", false, kEmail, kPassword, {}, false, false, Stage::Waiting, "", 1, ""},
        {"wrong password", false, kEmail, "not-it", {}, false, false, Stage::Credentials, kIncorrect, 0, "email"},
        {"address with spaces", false, std::string(" ") + kEmail + " ", kPassword, {}, false, false, Stage::Credentials,
         kIncorrect, 0, "email"},
        {"empty password", false, kEmail, "", {}, false, false, Stage::Credentials, kIncorrect, 0, "password"},
        {"second factor, right code", true, kEmail, kPassword, std::string(" ") + kSecondFactor + "\n", false, false,
         Stage::Waiting, "", 1, ""},
        {"second factor, wrong code", true, kEmail, kPassword, "111111", false, false, Stage::SecondFactor, kCodeIncorrect,
         0, "code"},
        {"second factor, cancel", true, kEmail, kPassword, {}, true, false, Stage::Credentials, "", 0, "email"},
        // Last: the service does not come back.
        {"service stopped", false, kEmail, kPassword, {}, false, true, Stage::Credentials, kInsecure, 0, "email"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        server.reset(seed(row.secondFactor));
        if (row.stopService)
            server.stop();
        // A code left from the previous row would end settle before this attempt had answered.
        auth->codes.clear();
        auto* view = makeView();
        type(view, row.email, row.password);
        QTest::mouseClick(view->loginButton(), Qt::LeftButton);
        ASSERT_TRUE(settle(view));
        rememberCookie(view->cookie());
        if (row.secondFactor && !row.stopService) {
            // A fatal check, because the steps below type into the code field.
            ASSERT_TRUE(view->loginCredentialsPassed()) << "the service asked for the second factor";
            EXPECT_FALSE(view->tfaTextField()->isHidden());
            EXPECT_TRUE(view->usernameTextField()->isHidden());
            EXPECT_FALSE(view->cancelButton()->isHidden());
            EXPECT_TRUE(code(view)->hasFocus());
            EXPECT_TRUE(saveScreenshot(*view, "sign-in-second-factor"));
            // Kept for comparison: a wrong code must leave the user in the same session, able to
            // try again without repeating the password.
            const std::string cookie = view->cookie();
            if (row.code) {
                code(view)->setText(QString::fromStdString(*row.code));
                view->performLoginIfPossible();
                ASSERT_TRUE(settle(view));
                if (row.stage == Stage::SecondFactor) {
                    EXPECT_EQ(view->cookie(), cookie) << "the stage keeps its cookie";
                    EXPECT_TRUE(code(view)->text().isEmpty());
                    EXPECT_TRUE(code(view)->isEnabled());
                }
            }
            if (row.cancel)
                view->didClickCancelButton();
        }
        EXPECT_EQ(int(auth->codes.size()), row.codes);
        EXPECT_EQ(message(view), row.message);
        // The flag marks the passage to the code field, not success. It is false after a one-step
        // sign-in, but stays true while a two-step one waits.
        EXPECT_EQ(view->loginCredentialsPassed(),
                  row.stage == Stage::SecondFactor || (row.stage == Stage::Waiting && row.secondFactor));
        if (row.stage == Stage::Credentials) {
            EXPECT_FALSE(view->usernameTextField()->isHidden());
            EXPECT_TRUE(view->tfaTextField()->isHidden());
            EXPECT_TRUE(view->cancelButton()->isHidden());
            EXPECT_TRUE(email(view)->isEnabled());
            EXPECT_EQ(email(view)->text().toStdString(), row.email) << "what was typed stays";
            EXPECT_EQ(password(view)->text().toStdString(), row.password);
            // Back at the credentials the cookie is dropped, while the typed text stays.
            EXPECT_TRUE(view->cookie().empty());
            EXPECT_FALSE(view->progressIndicator()->isAnimating());
        }
        if (row.stage == Stage::Waiting) {
            // This test posts no notification after the handover, so the view is still waiting
            // here.
            EXPECT_TRUE(view->progressIndicator()->isAnimating()) << "waits for the sign-in's notifications";
            EXPECT_FALSE(email(view)->isEnabled());
        }
        const std::string focus = row.focus;
        if (!focus.empty()) {
            QLineEdit* expected = focus == "email" ? email(view) : focus == "password" ? password(view) : code(view);
            EXPECT_TRUE(expected->hasFocus()) << "focus on the " << focus << " field";
        }
        if (std::string(row.name) == "wrong password") {
            EXPECT_TRUE(saveScreenshot(*view, "sign-in"));
        }
        // Removed before the next row, so that the view made there is the only one taking focus.
        delete view;
    }
}

TEST_F(LoginViewTest, KeyboardMovesBetweenFieldsAndSignsIn)
{
    server.reset(seed(true));
    auto* view = makeView();
    type(view, kEmail, kPassword);
    email(view)->setFocus();
    QTest::keyClick(email(view), Qt::Key_Return);
    EXPECT_TRUE(password(view)->hasFocus()) << "Return in the address moves on";
    EXPECT_FALSE(view->progressIndicator()->isAnimating()) << "without signing in";
    // Return has just moved the focus away, so it is set back to try Tab from the same field.
    email(view)->setFocus();
    QTest::keyClick(email(view), Qt::Key_Tab);
    EXPECT_TRUE(password(view)->hasFocus());
    QTest::keyClick(password(view), Qt::Key_Tab);
    EXPECT_TRUE(password(view)->hasFocus()) << "Tab in the password does nothing";
    QTest::keyClick(password(view), Qt::Key_Return);
    EXPECT_TRUE(view->progressIndicator()->isAnimating()) << "Return in the password signs in";
    ASSERT_TRUE(settle(view));
    rememberCookie(view->cookie());
    ASSERT_TRUE(view->loginCredentialsPassed());
    QTest::keyClick(code(view), Qt::Key_Escape);
    EXPECT_FALSE(view->loginCredentialsPassed()) << "Escape is Cancel";
    EXPECT_TRUE(message(view).isEmpty());

    // Cancel left the address and password in place, so the second attempt starts without typing
    // them again.
    view->performLoginIfPossible();
    ASSERT_TRUE(settle(view));
    rememberCookie(view->cookie());
    ASSERT_TRUE(view->loginCredentialsPassed());
    code(view)->setText(kSecondFactor);
    QTest::keyClick(code(view), Qt::Key_Return);
    ASSERT_TRUE(settle(view));
    // The first attempt was cancelled at the code field, so only the second one hands over a code.
    EXPECT_EQ(auth->codes.size(), 1u) << "Return in the code field signs in";
    delete view;
}

TEST_F(LoginViewTest, OneFailedSignInResetsEveryLiveView)
{
    server.reset(seed(true));
    auto* popover = makeView();
    auto* sheet = makeView();
    type(popover, kEmail, kPassword);
    type(sheet, kEmail, kPassword);
    // The two views are brought to different points: this one waits at the code field, the other
    // has just begun its request.
    popover->performLoginIfPossible();
    ASSERT_TRUE(settle(popover));
    rememberCookie(popover->cookie());
    ASSERT_TRUE(popover->loginCredentialsPassed());
    sheet->performLoginIfPossible();
    EXPECT_TRUE(sheet->progressIndicator()->isAnimating());

    // Posted without pumping the loop after the sheet's start, so the sheet is caught in
    // mid-request. The checks follow directly, so the views have to react while the notification
    // is being posted.
    post(kLoginFailNotification);
    for (auto* view : {popover, sheet}) {
        EXPECT_FALSE(view->loginCredentialsPassed());
        EXPECT_FALSE(view->progressIndicator()->isAnimating());
        EXPECT_EQ(message(view), kIncorrect);
        EXPECT_TRUE(email(view)->isEnabled());
    }
    // The sheet's request was under way: its late answer changes nothing now (two answers for
    // the popover's attempt, one for the sheet's).
    ASSERT_TRUE(pumpUntil(mainLoop.loop(), [&] { return form->answers >= 3; }, 30));
    // The cookie step raises the count before it calls back, so reaching three doesn't mean the
    // view has seen the answer. The extra time lets it arrive.
    pump(mainLoop.loop(), 0.2);
    EXPECT_FALSE(sheet->loginCredentialsPassed());
    delete popover;
    delete sheet;
}

TEST_F(LoginViewTest, ADoublePressHandsOverOneCode)
{
    auto* view = makeView();
    type(view, kEmail, kPassword);
    QTest::mouseClick(view->loginButton(), Qt::LeftButton);
    // The second press comes while the first attempt's credentials are with the service, so
    // both attempts reach the grant.
    ASSERT_TRUE(pumpUntil(mainLoop.loop(), [&] { return !view->cookie().empty(); }, 30));
    QTest::mouseClick(view->loginButton(), Qt::LeftButton);
    // Two attempts give two answers each, a cookie and a credentials reply, hence four. Stopping
    // at the first code, as settle does, could end the test before the second attempt had a chance
    // to hand over its own.
    ASSERT_TRUE(pumpUntil(mainLoop.loop(), [&] { return form->answers >= 4 && !auth->codes.empty(); }, 30));
    // Leaves time for a second code to be recorded after the fourth answer.
    pump(mainLoop.loop(), 0.3);
    rememberCookie(view->cookie());
    EXPECT_EQ(auth->codes.size(), 1u);
    delete view;
}

}  // namespace
}  // namespace quorvia::test
