/*
 * Runs a whole logout on the virtual main queue and checks the order and the timing of its steps.
 * The window closer, the data removal, the scripted services and the success observer write into
 * one recorder, and some entries include the clock. The drive is replaced by one whose unmount
 * lasts as long as the test says, since the moment of success depends on it.
 */
#include "AuthFixture.h"

#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/DataProvider/AuthManager/DPLogout.h"

namespace quorvia::test {
namespace {

// A drive whose unmount takes `unmountSeconds` on the main queue's clock.
class TimedUnmountVFS : public ScriptedVFS {
public:
    // The duration is held by reference, so a test can change it after the drive was made. The
    // base takes its copy of the recorder before the member moves from it, because bases are
    // initialised first.
    TimedUnmountVFS(std::shared_ptr<SessionRecorder> recorder, NotificationCenter& center, const double& unmountSeconds)
        : ScriptedVFS(recorder), recorder_(std::move(recorder)), center_(center), unmountSeconds_(unmountSeconds)
    {
    }
    void unmount() override
    {
        // std::to_string writes six decimals, hence entries such as "2.330000".
        recorder_->record("vfs.unmount at " + std::to_string(mainQueue().now()));
        center_.post(kVFSUnmountStartedNotification);
        // Completion comes from a later step of the queue that uses this object, so the drive has
        // to live until then; with a duration of 0 it is still a separate step.
        mainQueue().after(unmountSeconds_, [this] { center_.post(kVFSUnmountCompletedNotification); });
    }

private:
    std::shared_ptr<SessionRecorder> recorder_;
    NotificationCenter& center_;
    const double& unmountSeconds_;
};

class DPLogoutTest : public AuthFixture {
protected:
    // Runs a logout whose unmount takes `unmountSeconds`; answers when the success was posted.
    void SetUp() override
    {
        AuthFixture::SetUp();
        auto factories = registry.factories();
        // Replaces just the drive, in a copy of the factories that the base set-up installed.
        factories.vfs = [this] { return std::make_shared<TimedUnmountVFS>(recorder, center, unmountSeconds); };
        registry.setFactories(factories);
    }

    double logoutWithUnmountTaking(double seconds)
    {
        unmountSeconds = seconds;
        // Stays empty if success is never posted; the result is then -1 minus the start, a
        // negative number that no expectation accepts.
        std::optional<double> succeeded;
        center.addObserver(this, kLogoutSuccessNotification, [&](const Notification&) {
            recorder->record("logout.success");
            succeeded = mainQueue->now();
        });
        auto logout = std::make_shared<DPLogout>(registry);
        logout->setWindowCloser([this] { recorder->record("windows.close"); });
        logout->setLocalDataRemoval([this] { recorder->record("data.delete at " + std::to_string(mainQueue->now())); });
        // The clock runs on from one logout to the next in the same test, so times are measured
        // from here.
        const double begin = mainQueue->now();
        logout->start();
        EXPECT_TRUE(mainQueue->runUntil([&] { return logout->isFinished(); }, 60));
        // The observer writes to locals of this function and must not outlive it.
        center.removeObserver(this);
        return succeeded.value_or(-1) - begin;
    }

    double unmountSeconds = 0;
};

TEST_F(DPLogoutTest, TearsDownThenDeletesThenUnmountsInOrder)
{
    addTenant("t1", "Acme");
    // Unrelated to any tenant: it shows that the logout empties the entire secret store.
    SecretStore::shared()->setSecret("other", "value");
    registry.context()->setInitialSyncTenants(ValueList{ValueMap{{"id", std::string("t1")}}});
    const double took = logoutWithUnmountTaking(0);

    // Data is deleted after the tenant and authentication tear-downs, so nothing still running can
    // use it, and the drive is unmounted after that.
    const std::vector<std::string> expected = {
        "windows.close",  "fileTransfer.tearDown", "tenant.tearDown t1",
        "auth.tearDown",  "data.delete at 2.000000", "popover.refreshSyncingState",
        "vfs.unmount at 2.330000", "logout.success"};
    EXPECT_EQ(events(), expected);
    // Nothing was mounted: the success follows the unmount request by one second.
    EXPECT_NEAR(took, 3.33, 1e-6);
    EXPECT_FALSE(SecretStore::shared()->secret("other").has_value());
    EXPECT_FALSE(registry.context()->initialSyncTenants()) << "a sign-in in this run would replay them";
}

TEST_F(DPLogoutTest, SuccessWaitsASecondAfterTheRequestOrAsLongAgainAsASlowUnmount)
{
    struct Row {
        double unmount;
        double successAfterRequest;
    };
    // An unmount of 0.4 s is over within the second, so success comes after 1.0 s. One of 3.0 s is
    // followed by another 3.0 s, which makes 6.0 s.
    for (const Row& row : {Row{0.4, 1.0}, Row{3.0, 6.0}}) {
        recorder->clear();
        // The unmount is requested 2.33 s into the logout; taking that off leaves the wait after
        // the request.
        EXPECT_NEAR(logoutWithUnmountTaking(row.unmount) - 2.33, row.successAfterRequest, 1e-6) << row.unmount;
    }
}

TEST_F(DPLogoutTest, AnyTwoLogoutsAreOneRequestButOtherOperationsAreNot)
{
    auto first = std::make_shared<DPLogout>(registry);
    auto second = std::make_shared<DPLogout>(registry);
    EXPECT_TRUE(first->isEqual(*second));
    // Equal operations need equal hashes, or a lookup by hash would miss the one already queued.
    EXPECT_EQ(first->hash(), second->hash());
    // A bare operation of another type, to show that equality depends on the kind of operation.
    class Other : public DPAbstract {
    } other;
    EXPECT_FALSE(first->isEqual(other));
    EXPECT_FALSE(DPLogout::isLogout(other));
}

}  // namespace
}  // namespace quorvia::test
