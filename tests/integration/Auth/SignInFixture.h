/*
 * Builds a signed-out application around a reference server for each test and gives the tests the
 * steps to sign in, read and look at the results. SetUp makes the folders and starts the server,
 * whose port goes into the configuration, from which the registry is then built. A sign-in goes
 * through formCode, which trades the password for a code, and signInWithCode, which hands the code
 * to the authentication manager. Notifications land both in the recorder, among the events of the
 * scripted subsystems, and in the posted list. Work on the main queue moves on when a helper runs
 * mainLoop.
 */
#pragma once

#include "CoreLib/App/ScriptedServices.h"
#include "CoreLib/App/SessionRecorder.h"
#include "CoreLib/Base/Configuration.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/DataProvider/AuthManager/AuthClient.h"
#include "CoreLib/DataProvider/AuthManager/AuthManager.h"
#include "CoreLib/DataProvider/Root/DPUnit.h"
#include "CoreLib/DataProvider/Root/DataProvider.h"
#include "CoreLib/DataProvider/Root/QVHTTPSessionManager.h"
#include "CoreLib/DataProvider/Tenant/TenantSettings.h"
#include "CoreLib/Login/LoginController.h"
#include "CoreLib/Persistence/DAOGeneral.h"
#include "CoreLib/Persistence/DBAccount.h"
#include "CoreLib/Persistence/DBTenant.h"
#include "CoreLib/Persistence/GeneralStore.h"
#include "CoreLib/Persistence/GenericDao.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "Platform/NotificationCenter.h"
#include "Platform/SecretStore.h"
#include "Platform/UserDefaults.h"
#include "support/LogScan.h"
#include "support/RefServerFixture.h"
#include "support/TestRegistry.h"
#include "support/VirtualMainQueue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>

namespace quorvia::test {

// A drive seam that records its unmount and reports it at once, as a drive with nothing mounted.
class ReportingVFS : public ScriptedVFS {
public:
    ReportingVFS(std::shared_ptr<SessionRecorder> recorder, std::function<void()> onUnmount)
        : ScriptedVFS(std::move(recorder)), onUnmount_(std::move(onUnmount))
    {
    }
    void unmount() override
    {
        // The hook comes before the base class's unmount, so what it records stands ahead of the
        // unmount's own event. An empty function is allowed and skipped.
        if (onUnmount_)
            onUnmount_();
        ScriptedVFS::unmount();
        // Both notifications go out before unmount returns, started first, so code waiting for the
        // end of the unmount need not wait for a real drive.
        NotificationCenter::defaultCenter().post(kVFSUnmountStartedNotification);
        NotificationCenter::defaultCenter().post(kVFSUnmountCompletedNotification);
    }

private:
    std::function<void()> onUnmount_;
};

// A small read of a tenant's collections, retried on 401 as every read is.
class CollectionsRead : public DPUnit {
public:
    std::string path() const override { return "collections"; }
    nlohmann::json params() const override { return {{"fields", "id"}}; }
    // Repeats the same GET, with path and params asked for again.
    void retry() override { GET(); }
};

// Keeps alerts open until the test closes them.
class KeptAlerts : public AlertPresenter {
public:
    void present(const AlertRequest& request, Handler handler) override
    {
        presented.push_back(request);
        handlers.push_back(std::move(handler));
    }
    // The two lists grow together: handlers[i] answers presented[i]. No handler is called here, so
    // an alert stays unanswered until a test calls its handler.
    std::vector<AlertRequest> presented;
    std::vector<Handler> handlers;
};

// The application's authentication stack against the reference service: a registry with the real
// general store, tenant managers, data providers, tenant settings and authentication manager in
// temporary XDG folders, the other subsystems scripted. The test's thread is the main thread, on
// a virtual clock. Every secret stored and every form value is remembered, and no log line of
// the test may hold one.
class SignInFixture : public ::testing::Test {
protected:
    static constexpr const char* kEmail = "ann@example.com";
    static constexpr const char* kPassword = "Pw-7f3k!x&=q";
    static constexpr const char* kSecondFactor = "802417";

    // Ann in t1 (default) and t2; `extraTenants` more tenants of hers (t3, t4, ...).
    static nlohmann::json seed(int extraTenants = 0, bool secondFactor = false)
    {
        auto seed = RefServerFixture::standardSeed();
        seed["accounts"][0]["password"] = kPassword;
        // These settings belong to the first tenant, t1; the settings fetch test expects to find
        // archiving enabled from them.
        seed["tenants"][0]["settings"] = {{"archiving", {{"enabled", true}}},
                                          {"unarchiving", {{"enabled", true}, {"value", {{"roles", {"admin"}}}}}}};
        if (secondFactor)
            seed["accounts"][0]["second-factor"] = kSecondFactor;
        for (int i = 0; i < extraTenants; ++i) {
            // Numbering goes on after the two standard tenants: i = 0 gives tenant t3 with user
            // u3, i = 1 gives t4 with u4. The account is the same one, so a single sign-in reaches
            // them all.
            const std::string n = std::to_string(i + 3);
            seed["tenants"].push_back({{"id", "t" + n},
                                       {"name", "Tenant " + n},
                                       {"users", {{{"id", "u" + n}, {"account", kEmail}, {"role", "member"}}}}});
        }
        return seed;
    }

    void SetUp() override
    {
        // The scan has to be in place, and know the fixed secrets, before the server and the
        // registry start and can write log lines.
        LogScan::install();
        LogScan::addSecret(kPassword);
        LogScan::addSecret(RefServerFixture::kClientSecret);
        // Process id and test name keep tests that run side by side out of each other's folders. A
        // folder left under the same name is removed first, so the test starts with nothing
        // stored.
        root = std::filesystem::path(::testing::TempDir()) /
               ("signin-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
        // These variables are overwritten, so the user's own folders are not touched. The
        // resources directory below is set with 0 as the last argument, which keeps a value
        // already given from outside.
        for (auto [name, folder] : {std::pair{"HOME", "home"}, {"XDG_DATA_HOME", "data"}, {"XDG_CONFIG_HOME", "config"},
                                    {"XDG_CACHE_HOME", "cache"}}) {
            std::filesystem::create_directories(root / folder);
            ::setenv(name, (root / folder).c_str(), 1);
        }
        ::setenv(kEnvResourcesDirectory, QUORVIA_SOURCE_DIR "/resources", 0);
        // Preferences go to a file in the test's own config folder, made just above.
        UserDefaults::setStandard(std::make_shared<UserDefaults>((root / "config" / "prefs.plist").string()));
        startServer(seed());
    }

    void startServer(const nlohmann::json& serverSeed)
    {
        // The server goes first because its port is known only once it has started, and the
        // configuration needs it. makeRegistry then reads the configuration member, so it has to
        // come last.
        const std::string port = std::to_string(server.start(serverSeed));
        configuration = std::make_shared<Configuration>();
        configuration->setConfigValues(loopbackService(port, true));
        makeRegistry();
    }

    void makeRegistry()
    {
        installTestRegistry(registry, [this](ServiceRegistry& services) {
            // Starts from the scripted services, puts the real sign-in parts over them, and then
            // replaces two more: the drive, which calls the virtual atUnmount of the running test,
            // and the alerts, which are the fixture's own object so that a test can look at them.
            auto factories = withRealSignIn(mirrorServiceFactories(services, recorder), services);
            factories.vfs = [this] { return std::make_shared<ReportingVFS>(recorder, [this] { atUnmount(); }); };
            factories.alertPresenter = [this] { return alerts; };
            return factories;
        });
        registry->setConfiguration(configuration);
        GeneralStore::installStores(*registry);
        // Wraps the store shared at this point, so that secrets written through it become known to
        // the log scan without the test naming them.
        SecretStore::setShared(LogScan::remembering(SecretStore::shared()));
        for (const char* name : {kLoginSuccessNotification, kLoginFailNotification, kLogoutStartedNotification,
                                 kLogoutSuccessNotification, kGetTenantsSuccessNotification, kGetTenantsFailNotification,
                                 kAuthenticationFailNotification, kSwapTokensFailNotification,
                                 kRefreshTokenSuccessNotification, kRefreshTokenFailNotification,
                                 kVFSUnmountStartedNotification}) {
            // Just the names in this list reach posted and the recorder. ReportingVFS also posts
            // the completed unmount, which is not among them.
            NotificationCenter::defaultCenter().addObserver(this, name, [this](const Notification& notification) {
                recorder->record("notification " + notification.name);
                posted.push_back(notification);
            });
        }
    }

    void TearDown() override
    {
        // The leak check comes before anything is taken apart, while the secrets and the lines of
        // the run are at hand.
        EXPECT_THAT(LogScan::leaks(), ::testing::IsEmpty());
        // From here on, notifications sent by the tear-down no longer reach this fixture.
        NotificationCenter::defaultCenter().removeObserver(this);
        if (auto manager = AuthManager::from(*registry))
            manager->tearDown();
        for (const auto& [tenantID, manager] : registry->tenants())
            manager->tearDown();
        // Work that the tear-downs left on the main queue runs now, while the registry still
        // exists.
        mainLoop->runPending();
        GenericDao::setDefaultContextProvider(nullptr);
        // The shared store outlives the test, so it is replaced by one in memory before the folder
        // is deleted.
        SecretStore::setShared(SecretStore::inMemory());
        releaseTestRegistry(registry);
        // A failed removal goes into the error code instead of throwing; SetUp clears a leftover
        // folder of the same name.
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    // What the drive finds when it is asked to unmount.
    virtual void atUnmount() {}

    std::shared_ptr<AuthManager> auth() { return AuthManager::from(*registry); }
    std::shared_ptr<DAOGeneral> dao() { return GeneralStore::daoOf(*registry); }
    std::shared_ptr<DBTenant> tenant(const std::string& id) { return dao()->tenant().findByID(id); }
    bool recorded(const std::string& event) { return recorder->contains(event); }
    // Lies under the folder that SetUp gave as XDG_DATA_HOME.
    std::filesystem::path dataDirectory() { return root / "data" / kAppID; }

    bool wasPosted(const std::string& name)
    {
        return std::any_of(posted.begin(), posted.end(), [&](const Notification& n) { return n.name == name; });
    }
    // Searches from the newest back, so of several with one name the latest is found; null when
    // none came. The pointer goes into posted and is invalid once that list grows or is cleared.
    const Notification* lastPosted(const std::string& name)
    {
        for (auto it = posted.rbegin(); it != posted.rend(); ++it)
            if (it->name == name)
                return &*it;
        return nullptr;
    }

    // The sign-in form as the sign-in view drives it; the code, when one came.
    std::optional<std::string> formCode(const std::string& password, const std::optional<std::string>& secondFactor)
    {
        auto endpoints = LoginEndpoints::fromConfiguration(*configuration);
        // Two levels tell two cases apart: the outer one is empty until the callback has run, the
        // inner one is empty when the answer brought no cookie.
        std::optional<std::optional<std::string>> cookie;
        LoginController::performSSLPinningAndGetCookie(auth()->authClient(), endpoints,
                                                       [&](std::optional<std::string> value) { cookie = value; });
        EXPECT_TRUE(mainLoop->runUntil([&] { return cookie.has_value(); }, 30));
        if (!cookie || !*cookie)
            return std::nullopt;
        rememberCookie(**cookie);
        // The request runs on another thread while this one waits in get(), so the main queue
        // stands still meanwhile. The wait also keeps the locals captured by reference alive for
        // as long as the thread uses them.
        auto response = std::async(std::launch::async, [&] {
                            return LoginController::loginWith(endpoints, LoginController::formEncoded(kEmail),
                                                              LoginController::formEncoded(password), **cookie);
                        }).get();
        if (response.wantsTwoFactorAuth) {
            // The service wants a second factor and the caller has none: the form ends here
            // without a code.
            if (!secondFactor)
                return std::nullopt;
            LogScan::addSecret(*secondFactor);
            // The second step carries the same cookie as the first and replaces its response, so
            // the check for a code below serves both ways.
            response = std::async(std::launch::async, [&] {
                           return LoginController::loginWithTwoFactorCode(endpoints, *secondFactor, **cookie);
                       }).get();
        }
        if (response.authCode.empty())
            return std::nullopt;
        LogScan::addSecret(response.authCode);
        return response.authCode;
    }

    static void rememberCookie(const std::string& cookie)
    {
        // "name=value; Path=/; HttpOnly" (several joined by ", "): each value is a secret.
        std::size_t position = 0;
        // For "sid=abcdefgh12; Path=/" the first '=' is at 3 and the ';' at 14, so the value is
        // the 14 - 3 - 1 = 10 characters "abcdefgh12". The next '=' gives "/", which is too short
        // to count.
        while ((position = cookie.find('=', position)) != std::string::npos) {
            const std::size_t end = cookie.find_first_of(";,", position);
            const std::string value = cookie.substr(position + 1, end == std::string::npos ? std::string::npos : end - position - 1);
            // Short values such as the "/" of a path would turn up in ordinary log lines and be
            // reported as leaks.
            if (value.size() >= 8)
                LogScan::addSecret(value);
            position += 1;
        }
    }

    // Hands a code to the authentication manager and runs until the sign-in has ended.
    bool signInWithCode(const std::string& code)
    {
        auto login = auth()->login(code);
        EXPECT_TRUE(login != nullptr);
        // The long limit leaves room for a sign-in that waits between attempts. A null login never
        // satisfies the condition, so it fails here as well.
        EXPECT_TRUE(mainLoop->runUntil([&] { return login && login->isFinished(); }, 600));
        // Blocks queued by the end of the operation, such as notifications, are run before the
        // result is read from posted.
        mainLoop->runPending();
        rememberTokens();
        // Looks through everything posted since the list was last cleared. A test that signs in a
        // second time clears posted first if it needs the result of that sign-in alone.
        return wasPosted(kLoginSuccessNotification);
    }

    bool signIn(const std::string& password = kPassword, const std::optional<std::string>& secondFactor = std::nullopt)
    {
        auto code = formCode(password, secondFactor);
        return code && signInWithCode(*code);
    }

    void rememberTokens()
    {
        if (auto manager = auth()) {
            LogScan::addSecret(manager->tokenAccess().value_or(""));
            LogScan::addSecret(manager->tokenRefresh());
        }
    }

    // The state a sign-in leaves, made by hand: Ann's account with t1 (default) and t2, each with
    // tokens the service issued for her user there.
    void storeSignedInAccount()
    {
        auto general = dao();
        auto account = general->account().insertNew();
        account->setEntityID(kEmail);
        account->setDefaultTenantID("t1");
        for (auto [tenantID, userID, name] : {std::tuple{"t1", "u1", "Acme"}, std::tuple{"t2", "u2", "Beta"}}) {
            // The tokens come from the running server, so requests made with them are accepted as
            // from that user in that tenant.
            auto tokens = server.control("POST", "act-as", {{"tenant", tenantID}, {"user", userID}});
            auto record = general->tenant().insertNew();
            record->setEntityID(tenantID);
            record->setName(name);
            record->setFilename(name);
            record->setUserID(userID);
            record->setUserEmail(kEmail);
            record->setUserRole("member");
            record->setValid(true);
            record->setAccount(account);
            record->setTokenAccess(tokens["access_token"].get<std::string>());
            record->setTokenRefresh(tokens["refresh_token"].get<std::string>());
        }
        // Saving comes before the lookup of t1 below. A failed ASSERT leaves just this function,
        // so the calling test goes on unless it checks for a fatal failure itself.
        ASSERT_TRUE(general->save());
        auth()->setTokenAccess(tenant("t1")->tokenAccess().value_or(""));
        // The registry is expected to have a manager for both saved tenants without a further
        // call.
        ASSERT_EQ(registry->tenants().size(), 2u);
    }

    std::shared_ptr<DataProvider> provider(const std::string& tenantID)
    {
        return DataProvider::forTenant(tenantID, *registry);
    }

    // Returns at once with the operation under way; pass it to runUntilFinished to wait for it.
    std::shared_ptr<DPAbstract> read(const std::string& tenantID)
    {
        return provider(tenantID)->executeProvider(std::make_shared<CollectionsRead>());
    }

    bool runUntilFinished(const std::shared_ptr<Operation>& operation, double seconds = 120)
    {
        // A null operation gives false without waiting. Finished does not mean succeeded: a failed
        // operation gives true as well.
        const bool finished = operation && mainLoop->runUntil([&] { return operation->isFinished(); }, seconds);
        mainLoop->runPending();
        return finished;
    }

    // The journal's API requests as "METHOD path status tenant".
    std::vector<std::string> apiRequests()
    {
        std::vector<std::string> found;
        for (const auto& entry : server.journal()) {
            const std::string path = entry.value("path", "");
            // The prefix "/api/" has 5 characters, so "/api/tenant/t1/settings" becomes "GET
            // tenant/t1/settings 200 t1". Requests to other paths, such as the token endpoint, are
            // left out.
            if (path.rfind("/api/", 0) == 0)
                found.push_back(entry.value("method", "") + " " + path.substr(5) + " " +
                                std::to_string(entry.value("status", 0)) + " " + entry.value("tenant", ""));
        }
        return found;
    }

    // The journal's token-endpoint requests, as their grant types ("fault" for an injected answer).
    std::vector<std::string> grants()
    {
        std::vector<std::string> found;
        for (const auto& entry : server.journal()) {
            // The fault is looked at first, so a request answered by an injected fault counts as
            // "fault" even if its grant type is in the journal. A request with neither gives "?".
            if (entry.value("path", "") == "/auth/token")
                found.push_back(entry.contains("fault")        ? std::string("fault")
                                : entry.contains("grant_type") ? entry["grant_type"].get<std::string>()
                                                               : std::string("?"));
        }
        return found;
    }

    // Members are destroyed in reverse order, so the main queue, declared first, goes last, after
    // the registry and the server.
    ScopedVirtualMainQueue mainLoop;
    RefServerFixture server;
    std::filesystem::path root;
    std::shared_ptr<Configuration> configuration;
    std::shared_ptr<SessionRecorder> recorder = std::make_shared<SessionRecorder>();
    std::shared_ptr<KeptAlerts> alerts = std::make_shared<KeptAlerts>();
    std::shared_ptr<ServiceRegistry> registry;
    // In order of arrival. Neither SetUp nor TearDown empties it.
    std::vector<Notification> posted;
};

}  // namespace quorvia::test
