/*
 * Drives the application handler through launch, second launch and quit, and checks the order in
 * which it calls its services. The scripted services write their calls to one shared recorder, and
 * the fixture adds the login notification and the quit reply to the same list. Time passes only as
 * the tests advance the virtual main queue, so delays can be checked on both sides without
 * waiting. Environment variables point into a temporary folder, which keeps a run apart from the
 * user's own data.
 */
#include "CoreLib/App/ADHandlerProd.h"

#include "CoreLib/App/ScriptedServices.h"
#include "CoreLib/Base/Alerts.h"
#include "CoreLib/Base/Configuration.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/Logger.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "Platform/NotificationCenter.h"
#include "support/TestRegistry.h"
#include "support/VirtualMainQueue.h"

#include "CoreTestSupport.h"

#include <gtest/gtest.h>

namespace quorvia {
namespace {

using Events = std::vector<std::string>;

class LaunchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // This has to come before the registry is installed and the handler runs, so that paths
        // worked out from these variables land in the temporary folder.
        for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"})
            environment_.set(name, (folder_.path() / name).string());
        environment_.set(kEnvResourcesDirectory, std::string(QUORVIA_SOURCE_DIR) + "/resources");
        auto factories = scriptedServiceFactories(recorder_);
        // Each factory hands out the fixture's own object, so a test can script a service
        // beforehand and look at it afterwards through the same pointer.
        factories.generalStore = [this] { return store_; };
        factories.updateManager = [this] { return updates_; };
        factories.vfs = [this] { return drive_; };
        factories.alertPresenter = [this] { return alerts_; };
        test::installTestRegistry(registry_, factories);
        // Recorded among the service calls, the notification gets a place in their order, which
        // the test with stored tenants relies on.
        center_.addObserver(this, kLoginSuccessNotification,
                            [this](const Notification& n) { recorder_->record("notification " + n.name); });
        registry_->setNotificationCenter(&center_);
    }
    void TearDown() override
    {
        // The logger is shared by the whole process and its file lies in the temporary folder. It
        // is closed here, before the members are destroyed and the folder goes with them.
        Logger::shutdown();
        test::releaseTestRegistry(registry_);
    }

    // Builds a handler whose exit and reply callbacks only leave a trace, so that quitting does
    // not end the test process. Both callbacks hold the fixture, so a handler must not outlive it.
    ADHandlerProd handler(std::vector<std::string> arguments = {})
    {
        return ADHandlerProd(*registry_, {std::move(arguments), [this](int status) { exitStatus_ = status; },
                                          [this] { recorder_->record("reply"); }});
    }

    test::TemporaryFolder folder_;
    test::ScopedEnvironment environment_;
    test::ScopedVirtualMainQueue queue_;
    NotificationCenter center_;
    std::shared_ptr<SessionRecorder> recorder_ = std::make_shared<SessionRecorder>();
    std::shared_ptr<ScriptedGeneralStore> store_ = std::make_shared<ScriptedGeneralStore>(recorder_);
    std::shared_ptr<ScriptedUpdateManager> updates_ = std::make_shared<ScriptedUpdateManager>(recorder_);
    std::shared_ptr<ScriptedVFS> drive_ = std::make_shared<ScriptedVFS>(recorder_);
    std::shared_ptr<ScriptedAlertPresenter> alerts_ = std::make_shared<ScriptedAlertPresenter>(recorder_);
    std::shared_ptr<ServiceRegistry> registry_;
    std::optional<int> exitStatus_;
};

// Returns the events in their order without the installer clean-up. That one may turn up at any
// position, which would make comparing whole lists unreliable.
Events launchEvents(const Events& all)
{
    Events kept;
    for (const auto& each : all) {
        if (each != "updates.deleteAnyTemporaryInstallers")  // runs on a background queue
            kept.push_back(each);
    }
    return kept;
}

TEST_F(LaunchTest, WithoutTenantsThePopoverShowsTheSignInAndNobodyIsLoggedIn)
{
    auto launch = handler();
    ASSERT_TRUE(launch.applicationWillFinishLaunching());
    launch.applicationDidFinishLaunching();
    // Lets work delayed by up to two virtual seconds run, so the list below also shows that
    // nothing further follows.
    queue_->advance(2);
    // Closing the logger writes out what it still buffers, so the file can be read in full.
    Logger::shutdown();
    EXPECT_EQ(launchEvents(recorder_->events()),
              (Events{"appUpdater.performUpdateSteps", "mountPath.setup", "popover.setup signIn", "vfs.setup"}));
    auto log = test::readFile(*registry_->context()->logsDirectoryURL() / Logger::kLogFilename);
    EXPECT_NE(log.find("APPLICATION LAUNCHED"), std::string::npos);
}

TEST_F(LaunchTest, WithStoredTenantsTheLoginIsPostedOnceAfterTheDriveSetUp)
{
    // The stored tenants must be set before the launch. With them the popover starts as "mounting"
    // in place of "signIn", and the login follows the drive set-up.
    store_->setTenants({{"t1", "Tenant"}});
    updates_->setAutomaticUpdateEnabled(true);
    auto launch = handler();
    ASSERT_TRUE(launch.applicationWillFinishLaunching());
    launch.applicationDidFinishLaunching();
    EXPECT_EQ(launchEvents(recorder_->events()),
              (Events{"appUpdater.performUpdateSteps", "mountPath.setup", "popover.setup mounting", "vfs.setup",
                      "vfs.sanitizeDatabase", "notification kLoginSuccessNotification"}));
    // The update check has to fall between 0.9 and 1.1 virtual seconds after the launch, so it is
    // neither immediate nor late.
    queue_->advance(0.9);
    EXPECT_FALSE(recorder_->contains("updates.checkForUpdate"));
    queue_->advance(0.2);
    EXPECT_TRUE(recorder_->contains("updates.checkForUpdate"));
}

TEST_F(LaunchTest, CodeArgumentSwapsTheConfigurationAndSignsIn)
{
    // The first argument is the program name, as in argv, and the code is the argument after the
    // switch.
    auto launch = handler({"quorvia", "-code", "abc123"});
    ASSERT_TRUE(launch.applicationWillFinishLaunching());
    launch.applicationDidFinishLaunching();
    EXPECT_TRUE(registry_->configuration()->isMantest());
    EXPECT_TRUE(recorder_->contains("auth.login"));
    EXPECT_TRUE(registry_->context()->disableLogsAnonymization());
    registry_->context()->setDisableLogsAnonymization(false);

    // A switch at the end of the list and one with an empty value both count as no code.
    EXPECT_EQ(ADHandlerProd::codeArgument({"quorvia", "-code"}), std::nullopt);
    EXPECT_EQ(ADHandlerProd::codeArgument({"quorvia", "-code", ""}), std::nullopt);
    EXPECT_EQ(ADHandlerProd::codeArgument({"quorvia"}), std::nullopt);
    // The program name, the switch with its value and the -v flag all drop out, although "/x"
    // looks like a path. Only the document is left.
    EXPECT_EQ(ADHandlerProd::fileArguments({"/usr/bin/quorvia", "-code", "/x", "/home/a/Q/T/Doc.pdf.quorvia", "-v"}),
              std::vector<std::string>{"/home/a/Q/T/Doc.pdf.quorvia"});
}

TEST_F(LaunchTest, ASecondInstanceShowsTheAlertAndExitsWithZeroBeforeAnythingElse)
{
    // The first handler stays in scope to the end, so the second one meets a running instance.
    auto first = handler();
    ASSERT_TRUE(first.applicationWillFinishLaunching());
    // Drops the events of the first launch, so the list below holds those of the second alone and
    // the alert is proved to be its only step.
    recorder_->clear();
    auto second = handler();
    EXPECT_FALSE(second.applicationWillFinishLaunching());
    EXPECT_EQ(recorder_->events(), (Events{"alert app.already.running"}));
    // The status is an optional, and an empty one does not equal 0, so this also proves that the
    // exit callback was called.
    EXPECT_EQ(exitStatus_, 0);
    auto shown = alerts_->presented();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_NE(shown[0].title.find("Quorvia"), std::string::npos);
    EXPECT_EQ(shown[0].buttons, (std::vector<std::string>{"OK"}));
}

TEST_F(LaunchTest, QuitIsImmediateUnlessTheDriveIsMounted)
{
    auto launch = handler();
    // No launch is needed for this: with the drive not mounted the handler answers at once and
    // leaves the drive alone.
    EXPECT_EQ(launch.applicationShouldTerminate(), TerminateReply::Now);
    EXPECT_EQ(recorder_->events(), (Events{"finder.terminateExtension"}));

    recorder_->clear();
    drive_->setMounted(true);
    EXPECT_EQ(launch.applicationShouldTerminate(), TerminateReply::Later);
    EXPECT_EQ(recorder_->events(), (Events{"finder.terminateExtension", "vfs.tearDown"}));
    // After "Later" the reply callback must come by itself, between 0.4 and 0.6 virtual seconds
    // after the request.
    queue_->advance(0.4);
    EXPECT_FALSE(recorder_->contains("reply"));
    queue_->advance(0.2);
    EXPECT_TRUE(recorder_->contains("reply"));
}

TEST_F(LaunchTest, AlertsCarryTheirTextsAndButtons)
{
    std::optional<AlertResponse> answer;
    // No response is queued yet, so the presenter answers with its default, the first button. The
    // response queued next serves the input alert that follows.
    Alerts::showAlertWithTitle("Title", "", [&](AlertResponse response) { answer = response; });
    alerts_->queueResponse(AlertResponse::SecondButton, "typed");
    std::string typed;
    Alerts::showInputWithTitle("Name", "Choose a name", [&](AlertResponse, const std::string& text) { typed = text; });
    // An alert without a handler is still presented, which makes it the third in the list.
    Alerts::showAlertWithTitle("No handler", "message", nullptr);
    auto shown = alerts_->presented();
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(answer, AlertResponse::FirstButton);
    EXPECT_EQ(shown[0].message, "");
    EXPECT_EQ(shown[1].buttons, (std::vector<std::string>{"OK", "Cancel"}));
    EXPECT_TRUE(shown[1].withInput);
    EXPECT_EQ(typed, "typed");
}

}  // namespace
}  // namespace quorvia
