/*
 * Signs Ann in, opens the preferences on the Accounts tab and adds Bob while the sheet there is
 * open, then checks the table and the alert. SetUp puts Bob into the service's data before anyone
 * signs in. bobsCode gets a cookie and logs in with it directly at the login endpoints, and the
 * test hands the resulting code to signInWithCode, so the sheet's form is never filled in.
 */
#include "CoreLib/Base/Localisation/LocalizationHub.h"
#include "UI/Preferences/AccountsViewController.h"
#include "UI/Preferences/PreferencesViewController.h"
#include "UI/Preferences/PreferencesWindowController.h"
#include "integration/Auth/SignInFixture.h"
#include "ui/PopoverFixture.h"

#include <gmock/gmock.h>

#include <QApplication>
#include <QPointer>
#include <QTableView>

#include <future>

namespace quorvia::test {
namespace {

// Adding Bob's account next to Ann's through the Accounts tab, against the reference service:
// Bob is also a member of Ann's "Acme".
class AccountsServerTest : public SignInFixture {
protected:
    static constexpr const char* kBob = "bob@example.com";
    static constexpr const char* kBobPassword = "Bob-pw-9z!";

    void SetUp() override
    {
        SignInFixture::SetUp();
        uiApplication();
        auto accounts = seed();
        accounts["accounts"].push_back({{"email", kBob}, {"password", kBobPassword}, {"default-tenant", "t5"}});
        // Bob is user u8 in the first seeded tenant and u5 in his own t5. Only the first is shared
        // with Ann, so the alert must name Acme and not Bobs.
        accounts["tenants"][0]["users"].push_back({{"id", "u8"}, {"account", kBob}});
        accounts["tenants"].push_back({{"id", "t5"}, {"name", "Bobs"}, {"users", {{{"id", "u5"}, {"account", kBob}}}}});
        server.reset(accounts);
        LogScan::addSecret(kBobPassword);
    }
    void TearDown() override
    {
        // Deleting a window deletes the dialogs it owns, which are top-level widgets too.
        QList<QPointer<QWidget>> windows;
        // Deleting one window can delete others in this list; their QPointers then turn null and
        // the delete below does nothing, where plain pointers would be deleted twice.
        for (QWidget* widget : QApplication::topLevelWidgets())
            windows.append(QPointer<QWidget>(widget));
        for (const auto& widget : windows)
            delete widget.data();
        // Comes last because the preferences window was given a raw pointer to the fixture's
        // registry.
        SignInFixture::TearDown();
    }

    // Bob's code from the sign-in form, as the sheet's sign-in view obtains it.
    std::optional<std::string> bobsCode()
    {
        auto endpoints = LoginEndpoints::fromConfiguration(*configuration);
        // The outer optional tells that the callback has run, the inner one whether it brought a
        // cookie. No answer in time and an answer without a cookie both return nullopt.
        std::optional<std::optional<std::string>> cookie;
        LoginController::performSSLPinningAndGetCookie(auth()->authClient(), endpoints,
                                                       [&](std::optional<std::string> value) { cookie = value; });
        if (!mainLoop->runUntil([&] { return cookie.has_value(); }, 30) || !*cookie)
            return std::nullopt;
        rememberCookie(**cookie);
        // get() blocks this thread until the login on the other one is done, so the captured
        // references stay valid; the main loop does not run meanwhile.
        auto response = std::async(std::launch::async, [&] {
                            return LoginController::loginWith(endpoints, LoginController::formEncoded(kBob),
                                                              LoginController::formEncoded(kBobPassword), **cookie);
                        }).get();
        if (response.authCode.empty())
            return std::nullopt;
        LogScan::addSecret(response.authCode);
        return response.authCode;
    }
};

TEST_F(AccountsServerTest, ASecondAccountIsListedAndItsSharedTenantNamed)
{
    ASSERT_TRUE(signIn());
    PopoverEnvironment environment;
    environment.registry = registry.get();
    auto* window = PreferencesWindowController::showPreferences(environment);
    ASSERT_TRUE(window);
    window->contentViewController()->setCurrentIndex(PreferencesViewController::TabAccounts);
    auto* accounts = window->contentViewController()->accountsTab();
    ASSERT_EQ(accounts->tableView()->model()->rowCount(), 1);

    accounts->showAddAccountDialog();
    ASSERT_TRUE(accounts->presentedSheet());
    auto code = bobsCode();
    ASSERT_TRUE(code);
    posted.clear();
    ASSERT_TRUE(signInWithCode(*code));
    pumpUntil(mainLoop.loop(), [&] { return !accounts->presentedSheet() || !accounts->presentedSheet()->isVisible(); });

    EXPECT_EQ(accounts->tableView()->model()->rowCount(), 2);
    EXPECT_THAT(accounts->accounts(), ::testing::Contains(std::string(kBob)));
    ASSERT_FALSE(alerts->presented.empty());
    EXPECT_EQ(alerts->presented.back().message, localizedFormat("accounts.some.tenants.exist", "Preferences", "Acme"));
}

}  // namespace
}  // namespace quorvia::test
