/*
 * Exercises the mount folder check that follows a sign-in, and the handling of a failed one. A
 * test prepares folders, the drive's mounted state and queued alert answers, then posts a login
 * notification to the centre the handler listens on. The outcome is read from four places:
 * announced paths, the context's mount path, the alerts presented and the termination count.
 * Answers must be queued before the notification is posted, because the check consumes them while
 * signIn() runs.
 */
#include "CoreLib/VFS/MountPathCollisionHandler.h"

#include "CoreLib/App/ScriptedServices.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"
#include "support/TestRegistry.h"
#include "support/VirtualMainQueue.h"

#include "CoreTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace quorvia {
namespace {

namespace fs = std::filesystem;

// The check after a sign-in, with the registry's scripted alerts answering as queued.
class MountPathCollisionHandlerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each variable points to a subfolder named after itself, which is why home() ends in
        // "HOME". This has to come before the handler exists, so that the default folder is worked
        // out inside the temporary one.
        for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"})
            environment_.set(name, (folder_.path() / name).string());
        environment_.set(kEnvResourcesDirectory, std::string(QUORVIA_SOURCE_DIR) + "/resources");
        fs::create_directories(home());
        auto factories = scriptedServiceFactories(recorder_);
        // The factories hand out the fixture's own objects, so a test can mount the drive or queue
        // an answer on the instance the handler meets.
        factories.vfs = [this] { return drive_; };
        factories.alertPresenter = [this] { return alerts_; };
        test::installTestRegistry(registry_, factories);
        registry_->setUserDefaults(std::make_shared<UserDefaults>((folder_.path() / "defaults.plist").string()));
        registry_->setNotificationCenter(&center_);
        // A notification without a path is kept as an empty string, so the length of determined_
        // still counts the announcements.
        center_.addObserver(this, kMountPathDeterminedNotification, [this](const Notification& n) {
            determined_.push_back(stringValue(n.userInfo, "path").value_or(""));
        });
        handler_ = std::make_shared<MountPathCollisionHandler>(*registry_, [this] { ++terminations_; });
        handler_->setup();
    }
    void TearDown() override
    {
        // The handler was built from a reference to the registry, so it is let go first.
        handler_.reset();
        test::releaseTestRegistry(registry_);
    }

    fs::path home() const { return folder_.path() / "HOME"; }
    void signIn()
    {
        center_.post(kLoginSuccessNotification);
        // One second of virtual time lets work put on the main queue finish before the caller
        // looks at results.
        queue_->advance(1);
    }

    test::TemporaryFolder folder_;
    test::ScopedEnvironment environment_;
    test::ScopedVirtualMainQueue queue_;
    NotificationCenter center_;
    // Must stay above drive_ and alerts_: members are initialised in declaration order, and both
    // of those take this recorder.
    std::shared_ptr<SessionRecorder> recorder_ = std::make_shared<SessionRecorder>();
    std::shared_ptr<ScriptedVFS> drive_ = std::make_shared<ScriptedVFS>(recorder_);
    std::shared_ptr<ScriptedAlertPresenter> alerts_ = std::make_shared<ScriptedAlertPresenter>(recorder_);
    std::shared_ptr<ServiceRegistry> registry_;
    std::shared_ptr<MountPathCollisionHandler> handler_;
    std::vector<std::string> determined_;
    int terminations_ = 0;
};

TEST_F(MountPathCollisionHandlerTest, SignInAnnouncesTheDefaultFolderInTheHomeFolder)
{
    handler_->setup();  // a second setup leaves one subscription
    signIn();
    auto expected = (home() / "Quorvia").string();
    ASSERT_EQ(determined_, std::vector<std::string>{expected});
    EXPECT_EQ(registry_->context()->mountPath(), expected);
    EXPECT_TRUE(fs::is_directory(expected)) << "made before the drive mounts";
    EXPECT_TRUE(alerts_->presented().empty());
}

TEST_F(MountPathCollisionHandlerTest, OccupiedFolderAsksForAnotherNameInTheHomeFolder)
{
    fs::create_directories(home() / "Quorvia");
    std::ofstream(home() / "Quorvia" / "mine.txt") << "keep";
    // The slash makes "a/b" unusable as a folder name, so the first answer leads to a second
    // alert, which "Work Drive" then settles.
    alerts_->queueResponse(AlertResponse::FirstButton, "a/b");
    alerts_->queueResponse(AlertResponse::FirstButton, "Work Drive");
    signIn();

    auto expected = (home() / "Work Drive").string();
    ASSERT_EQ(determined_, std::vector<std::string>{expected});
    EXPECT_EQ(registry_->context()->mountPath(), expected) << "the chosen folder is kept for the next start";
    auto presented = alerts_->presented();
    ASSERT_EQ(presented.size(), 2u);
    EXPECT_EQ(presented[0].identifier, "invalid.mount.path");
    EXPECT_NE(presented[0].message.find("Quorvia"), std::string::npos) << "the alert names the folder";
    EXPECT_TRUE(presented[0].withInput);
    EXPECT_EQ(presented[1].identifier, "invalid.folder.name");
    EXPECT_TRUE(fs::exists(home() / "Quorvia" / "mine.txt")) << "an occupied folder is never touched";
    EXPECT_EQ(terminations_, 0);
}

TEST_F(MountPathCollisionHandlerTest, CancelQuitsAndAMountedDriveIsNotCheckedAgain)
{
    // An empty subfolder is enough to make the folder occupied; no file is needed.
    fs::create_directories(home() / "Quorvia" / "occupied");
    alerts_->queueResponse(AlertResponse::SecondButton);
    signIn();
    EXPECT_EQ(terminations_, 1);
    EXPECT_TRUE(determined_.empty());

    drive_->setMounted(true);
    signIn();
    // The list of alerts accumulates, so a size of 1 is the alert of the first sign-in and shows
    // that the second added none.
    EXPECT_EQ(alerts_->presented().size(), 1u) << "a sign-in while mounted checks nothing";
}

TEST_F(MountPathCollisionHandlerTest, FailedSignInAlertsAndLogsOutUnlessTheDriveIsMounted)
{
    drive_->setMounted(true);
    // The queue is not advanced here, so the alert and the logout must both have happened by the
    // time post() returns.
    center_.post(kLoginFailNotification);
    EXPECT_TRUE(recorder_->contains("alert login.fail.invalid.account"));
    // The recorder is never cleared in this test, so the absence of a logout has to be checked
    // before the unmounted case records one.
    EXPECT_FALSE(recorder_->contains("auth.logout")) << "what is signed in, and not sent yet, stays";

    drive_->setMounted(false);
    center_.post(kLoginFailNotification);
    EXPECT_TRUE(recorder_->contains("auth.logout"));
}

}  // namespace
}  // namespace quorvia
