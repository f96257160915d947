/*
 * Checks Context, which supplies paths, versions, language, login state and network state to the
 * rest of the program. The fixture points the home and XDG variables into a temporary folder
 * before it builds a registry of scripted services and takes the context from it, so the paths
 * under test stay inside that folder. Several tests then change the environment, the defaults or
 * the tenants and ask the same context again. The network tests bring in reports from other
 * threads and wait for their effect.
 */
#include "CoreLib/Base/Context.h"

#include "CoreLib/App/ScriptedServices.h"
#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/Configuration.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "Platform/Http/HttpSession.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"
#include "support/LoopbackListener.h"
#include "support/VirtualMainQueue.h"
#include "support/Wait.h"

#include "CoreTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace quorvia {
namespace {

// Keeps the nine permission bits only. If the path does not exist the structure stays zeroed and
// the result is 0, so a comparison with 0700 also proves that the folder is there.
mode_t modeOf(const std::filesystem::path& path)
{
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 0777;
}

class ContextTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        environment_.set("HOME", (folder_.path() / "home").string());
        environment_.set("XDG_DATA_HOME", (folder_.path() / "data").string());
        environment_.set("XDG_CONFIG_HOME", (folder_.path() / "config").string());
        environment_.set("XDG_CACHE_HOME", (folder_.path() / "cache").string());
        environment_.set("XDG_RUNTIME_DIR", (folder_.path() / "run").string());
        auto factories = scriptedServiceFactories(nullptr);
        // The context sees the fixture's own store, so a test can add tenants after the registry
        // has been built.
        factories.generalStore = [this] { return store_; };
        registry_ = std::make_unique<ServiceRegistry>(factories);
        registry_->setUserDefaults(defaults_);
        context_ = registry_->context();
    }

    // Members are destroyed in reverse order: the context and registry go first, then the
    // environment, and the folder last.
    test::TemporaryFolder folder_;
    test::ScopedEnvironment environment_;
    std::shared_ptr<ScriptedGeneralStore> store_ = std::make_shared<ScriptedGeneralStore>(nullptr);
    std::shared_ptr<UserDefaults> defaults_ = std::make_shared<UserDefaults>("");
    std::unique_ptr<ServiceRegistry> registry_;
    std::shared_ptr<Context> context_;
};

TEST_F(ContextTest, PathsFollowTheXDGVariables)
{
    const auto data = folder_.path() / "data" / "com.quorvia.Quorvia";
    EXPECT_EQ(context_->dataDirectoryURL(), data);
    // Asking for the path has also created the folder, open to its owner alone.
    EXPECT_EQ(modeOf(data), 0700u);
    EXPECT_EQ(context_->downloadDirectoryURL(), data / "downloads");
    EXPECT_EQ(context_->previewsDirectoryURL(), data / "previews");
    EXPECT_EQ(context_->logsDirectoryURL(), data / "logs");
    EXPECT_EQ(context_->exeCommandsPath(), data / "exeCommands.plist");
    EXPECT_EQ(context_->preferencesPath(), folder_.path() / "config" / "com.quorvia.Quorvia.plist");
    EXPECT_EQ(context_->singleInstanceLockPath(), folder_.path() / "run" / "com.quorvia.Quorvia.lock");
    EXPECT_EQ(context_->updatesDirectoryURL(), folder_.path() / "cache" / "com.quorvia.Quorvia" / "updates");
    EXPECT_EQ(modeOf(context_->updatesDirectoryURL()), 0700u);
}

TEST_F(ContextTest, DefaultsWhenTheVariablesAreUnsetOrRelative)
{
    // The XDG rules call for absolute paths, so a relative value is treated like an unset one. The
    // context already exists at this point, so the variables are read when a path is asked for.
    environment_.set("XDG_DATA_HOME", std::string("relative/data"));
    environment_.set("XDG_RUNTIME_DIR", std::nullopt);
    const auto home = folder_.path() / "home";
    EXPECT_EQ(context_->dataDirectoryURL(), home / ".local" / "share" / "com.quorvia.Quorvia");
    auto lock = context_->singleInstanceLockPath();
    // Without a runtime directory the lock moves to a run folder below the cache directory, whose
    // variable is still set.
    EXPECT_EQ(lock, folder_.path() / "cache" / "com.quorvia.Quorvia" / "run" / "com.quorvia.Quorvia.lock");
    EXPECT_EQ(modeOf(lock.parent_path()), 0700u);
}

// The queue asks for the data folder on every tick: it is made once, and again only after the
// paths cache is cleared (whoever removes it clears it) or under another data home.
TEST_F(ContextTest, TheDataFolderIsMadeOnceUntilThePathsCacheIsCleared)
{
    const auto data = context_->dataDirectoryURL();
    ASSERT_TRUE(data);
    std::filesystem::remove(*data);
    EXPECT_EQ(context_->dataDirectoryURL(), data);
    EXPECT_FALSE(std::filesystem::exists(*data)) << "the cache answered";
    context_->clearPathsCache();
    EXPECT_EQ(context_->dataDirectoryURL(), data);
    EXPECT_TRUE(std::filesystem::is_directory(*data));

    // No clearing is needed here: a changed data home alone is enough to make the cached answer
    // invalid.
    environment_.set("XDG_DATA_HOME", (folder_.path() / "other").string());
    const auto other = folder_.path() / "other" / "com.quorvia.Quorvia";
    EXPECT_EQ(context_->dataDirectoryURL(), other);
    EXPECT_TRUE(std::filesystem::is_directory(other));
    EXPECT_EQ(modeOf(other), 0700u);
}

TEST_F(ContextTest, TenantFoldersAreCachedAndOnlyForSafeIdentifiers)
{
    auto folder = context_->dataDirectoryURLForTenant("t-1");
    ASSERT_TRUE(folder);
    EXPECT_TRUE(std::filesystem::is_directory(*folder));
    std::filesystem::remove(*folder);
    EXPECT_EQ(context_->dataDirectoryURLForTenant("t-1"), folder);
    EXPECT_FALSE(std::filesystem::exists(*folder));  // the cache answered
    context_->clearPathsCache();
    EXPECT_EQ(context_->dataDirectoryURLForTenant("t-1"), folder);
    EXPECT_TRUE(std::filesystem::is_directory(*folder));

    // The identifier becomes a folder name. An empty one or "." would name the parent folder
    // itself, and the others would lead out of it or deeper, so neither function gives a path for
    // them.
    for (const char* unsafe : {"", ".", "..", "../x", "a/b"}) {
        EXPECT_EQ(context_->dataDirectoryURLForTenant(unsafe), std::nullopt) << unsafe;
        EXPECT_EQ(context_->reindexDataDirectoryURLForTenant(unsafe), std::nullopt) << unsafe;
    }
    EXPECT_EQ(context_->reindexDataDirectoryURLForTenant("t-1"),
              folder_.path() / "data" / "com.quorvia.Quorvia" / "reindex" / "t-1");
}

TEST_F(ContextTest, MountPathDefaultsToTheProductFolderInHome)
{
    const auto home = (folder_.path() / "home" / "Quorvia").string();
    EXPECT_EQ(context_->mountPath(), home);
    // Asking for the path has stored the default, so it stays the same on the next start.
    EXPECT_EQ(defaults_->stringForKey("MountPath"), home);
    // The path held is not stored again.
    defaults_->setString("MountPath", "/changed/elsewhere");
    // The context compares with the path it holds and not with the stored one. They differ on
    // purpose here, so a needless write would show as a changed value below.
    context_->setMountPath(home);
    EXPECT_EQ(defaults_->stringForKey("MountPath"), "/changed/elsewhere");
    context_->setMountPath("/mnt/elsewhere");
    EXPECT_EQ(context_->mountPath(), "/mnt/elsewhere");
    EXPECT_EQ(defaults_->stringForKey("MountPath"), "/mnt/elsewhere");
    // A tenant's name becomes a folder below the mount path, and ".." would lead out of it. It
    // gets no path, just like an unknown tenant.
    store_->setTenants({{"t1", "Tenant One"}, {"bad", ".."}});
    EXPECT_EQ(context_->mountDirectoryForTenant("t1"), "/mnt/elsewhere/Tenant One");
    EXPECT_EQ(context_->mountDirectoryForTenant("bad"), std::nullopt);
    EXPECT_EQ(context_->mountDirectoryForTenant("none"), std::nullopt);
}

TEST_F(ContextTest, VersionsLanguageAndLoginState)
{
    EXPECT_EQ(context_->versionString(), context_->appVersion() + " (" + context_->appBuild() + ")");
    EXPECT_EQ(context_->appNameAndVersion(), "Quorvia " + context_->versionString());
    // Searching backwards from position 0 can only match at the start, so this tests a prefix and
    // leaves the rest of the text open.
    EXPECT_EQ(context_->userAgent().rfind("quorvia/" + context_->appVersion() + " (Linux ", 0), 0u);
    // Only the first language counts: French followed by German gives English. The region is
    // ignored, so de-AT gives de, and an empty list falls back to English.
    struct Case {
        std::vector<std::string> languages;
        const char* expected;
    } cases[] = {{{"de-AT"}, "de"}, {{"fr-FR", "de"}, "en"}, {{"en"}, "en"}, {{}, "en"}, {{"de"}, "de"}};
    for (const auto& c : cases)
        EXPECT_EQ(Context::supportedLanguage(c.languages), c.expected);
    // The login state follows from the store: having a tenant means being logged in.
    EXPECT_FALSE(context_->isUserLoggedIn());
    store_->setTenants({{"t1", "A"}});
    EXPECT_TRUE(context_->isUserLoggedIn());
}

// A monitor that has not answered yet; its first report is its first answer.
class FirstAnswerReachability : public ScriptedReachability {
public:
    FirstAnswerReachability() : ScriptedReachability(false) {}
    bool known() const override { return answered_.load(); }
    // Its first answer: the host reachable.
    void answer()
    {
        // Set before the report goes out, so whoever handles the report already finds the monitor
        // known.
        answered_.store(true);
        setReachable(true);
    }

private:
    // Atomic because the answer is given on another thread than the one that may ask for it.
    std::atomic<bool> answered_{false};
};

// Every report is posted on the main thread; only one of the host reachable after one of it
// unreachable says the network came back, not the monitor's first answer.
TEST_F(ContextTest, ReachabilityChangesArePostedOnTheMainThreadAndOnlyAReturnSaysTheNetworkCameBack)
{
    test::ScopedVirtualMainQueue queue;
    std::vector<bool> cameBack;
    // Only the address of this variable is used, as the identity of the observer; its value is
    // never read.
    int token;
    registry_->notificationCenter().addObserver(&token, kNetworkReachabilityChangedNotification, [&](const Notification& n) {
        EXPECT_TRUE(isMainThread());
        cameBack.push_back(boolValue(n.userInfo, kUserInfoNetworkCameBack).value_or(false));
    });
    // Runs the main queue until that many reports have arrived in all, or the limit is reached.
    // The count must match exactly, so one report too many fails as well.
    const auto reports = [&](std::size_t count) { return queue->runUntil([&] { return cameBack.size() == count; }, 5); };

    auto monitor = std::make_shared<ScriptedReachability>(true);
    context_->setReachability(monitor);
    // Joining only makes sure that the report was made; its notification still waits in the main
    // queue.
    std::thread([&] { monitor->setReachable(false); }).join();
    ASSERT_TRUE(reports(1));
    EXPECT_FALSE(context_->reachability()->reachable());
    std::thread([&] { monitor->setReachable(true); }).join();
    ASSERT_TRUE(reports(2));
    EXPECT_EQ(cameBack, (std::vector<bool>{false, true}));

    // A monitor that had not answered: its first answer, "reachable", is no return.
    cameBack.clear();
    auto fresh = std::make_shared<FirstAnswerReachability>();
    context_->setReachability(fresh);
    std::thread([&] { fresh->answer(); }).join();
    ASSERT_TRUE(reports(1));
    // The monitor is known by now, so a loss followed by a return counts. These are reports two
    // and three, and only the third says that the network came back.
    std::thread([&] {
        fresh->setReachable(false);
        fresh->setReachable(true);
    }).join();
    ASSERT_TRUE(reports(3));
    EXPECT_EQ(cameBack, (std::vector<bool>{false, false, true}));
    // The observer refers to local variables, so it has to go before they do.
    registry_->notificationCenter().removeObserver(&token);
}

// The monitor of a host that answered probes it again only when asked: a request that cannot
// reach the host asks.
TEST_F(ContextTest, ARequestThatCannotReachTheHostHasItProbed)
{
    auto listener = std::make_unique<test::LoopbackListener>();
    const std::string port = listener->port();
    auto configuration = std::make_shared<Configuration>();
    // The address must be set before the monitor is asked for below, as the port is known only
    // once the listener is open.
    configuration->setConfigValues(ConfigValues{{kConfigKeyProtocol, "http"}, {kConfigKeyHost, "127.0.0.1"}, {kConfigKeyPort, port}});
    registry_->setConfiguration(configuration);
    auto monitor = context_->reachability();
    // The host must have answered once before the listener closes, or the later "unreachable"
    // could be just the monitor's starting state.
    ASSERT_TRUE(test::waitUntil([&] { return monitor->reachable(); }, 30));
    // With nobody listening on the port, the next connection is refused.
    listener.reset();

    auto session = HttpSession::create("http://127.0.0.1:" + port + "/");
    std::atomic<int> failed{0};
    // Only the failure callback is given, as success is not expected. It refers to the local
    // counter, so the test waits for the failure before it can return.
    auto request = [&] { session->GET("x", nullptr, nullptr, [&](const HttpTaskPtr&, const Error&) { ++failed; }); };
    request();
    ASSERT_TRUE(test::waitUntil([&] { return failed == 1; }));
    EXPECT_TRUE(test::waitUntil([&] { return !monitor->reachable(); })) << "the refused connection had the host probed";
}

TEST_F(ContextTest, StoredMountPathAndAnonymisationSettingAreReadFromTheDefaults)
{
    auto defaults = std::make_shared<UserDefaults>("");
    defaults->setString("MountPath", "/data/Drive");
    defaults->setBool("DisableLogsAnonymization", true);
    // A separate registry is needed, because the stored values have to be there before its context
    // reads them.
    ServiceRegistry registry;
    registry.setUserDefaults(defaults);
    auto context = registry.context();
    EXPECT_EQ(context->mountPath(), "/data/Drive");
    EXPECT_TRUE(context->disableLogsAnonymization());
    // The switch is process-wide, so it is turned back here and not left on for later tests.
    context->setDisableLogsAnonymization(false);
    defaults->setString("MountPath", "");
    // The first context has already read its path, so a new registry is used to read the emptied
    // value.
    ServiceRegistry fresh;
    fresh.setUserDefaults(defaults);
    EXPECT_EQ(fresh.context()->mountPath(), (folder_.path() / "home" / "Quorvia").string());  // empty = absent
}

TEST_F(ContextTest, AnonymisationSwitchIsProcessWide)
{
    context_->setDisableLogsAnonymization(true);
    EXPECT_EQ(X("/a/b.txt"), "/a/b.txt");
    // Restores the shared switch and at the same time shows that both directions work through the
    // context.
    context_->setDisableLogsAnonymization(false);
    EXPECT_EQ(X("/a/b.txt"), "/X/X/X.txt");
}

}  // namespace
}  // namespace quorvia
