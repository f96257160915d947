/*
 * Runs compounds of scripted children on an operation queue and checks how each compound ends. A
 * row's outcomes become Child operations, which log their start and then succeed, fail or hold;
 * the compound's blocks and notifications are counted in the fixture's Ending. Queue threads and
 * the test's main queue both take part, so a test first waits for the compound to finish, then
 * drains the main queue, and reads the counters after that. A normal end gives one block and one
 * notification, a cancelled one gives neither.
 */
#include "CoreLib/Base/Constants.h"
#include "CoreLib/DataProvider/Root/DPCompound.h"
#include "Platform/NotificationCenter.h"
#include "Platform/OperationQueue.h"
#include "support/VirtualMainQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

using namespace quorvia;
using namespace quorvia::test;

namespace {

constexpr const char* kChildFail = "kTestChildFailNotification";
constexpr const char* kCompoundSuccess = "kTestCompoundSuccessNotification";
constexpr const char* kCompoundFail = "kTestCompoundFailNotification";

enum class Outcome {
    Succeed,
    FailPosting,   // posts its fail name on the main thread and finishes there, as requests do
    FailLate,      // posts from its queue's thread, so the notification arrives after it finished
    FailSilently,  // finishes without posting
    Hold,          // runs until cancelled, then winds down a second later
};

// Records the order in which children really start.
struct StartLog {
    // Children may start on their queue's threads while the test reads the log, so both add() and
    // get() take the lock, and get() hands out a copy.
    std::mutex mutex;
    std::vector<int> started;
    void add(int index)
    {
        std::lock_guard lock(mutex);
        started.push_back(index);
    }
    std::vector<int> get()
    {
        std::lock_guard lock(mutex);
        return started;
    }
};

// A provider whose behaviour is fixed by its Outcome. All children share one fail name, so a
// compound can tell whose failure it received only by the identifier in the notification.
class Child : public DPAbstract {
public:
    Child(int index, Outcome outcome, StartLog& log) : index_(index), outcome_(outcome), log_(log)
    {
        setNotificationNameFail(kChildFail);
    }
    void start() override
    {
        // When started() refuses, the child ends without being logged, so the log holds just the
        // children that really ran.
        if (!started()) {
            done();
            return;
        }
        log_.add(index_);
        switch (outcome_) {
        case Outcome::FailPosting:
            // The captured self keeps the child alive until the main queue runs the block, even if
            // the compound has let go of it by then.
            mainQueue().async([this, self = shared_from_this()] {
                postNotification(notificationNameFail());
                done();
            });
            break;
        case Outcome::FailLate:
            // Posted before done(), but from this thread: the compound can see the child finished
            // before it hears of the failure, and must still count it as failed.
            postNotification(notificationNameFail());
            done();
            break;
        case Outcome::Succeed:
        case Outcome::FailSilently:
            done();
            break;
        case Outcome::Hold:
            break;
        }
    }
    void cancel() override
    {
        // The base class marks the child cancelled at once; a holding child reports its end only
        // one second later on the virtual clock, which leaves a gap in which the test can see the
        // compound still waiting.
        DPAbstract::cancel();
        if (outcome_ == Outcome::Hold) {
            mainQueue().after(1.0, [self = shared_from_this()] { self->done(); });
        }
    }

private:
    int index_;
    Outcome outcome_;
    // A reference to the fixture's log, so a child must have finished before the fixture is
    // destroyed.
    StartLog& log_;
};

// Counts how a compound ended, through its blocks and its notifications.
struct Ending {
    int successBlocks = 0;
    int failureBlocks = 0;
    std::vector<UserInfo> successes;
    std::vector<UserInfo> failures;
    // Adds up every way of ending: 2 stands for one block plus its notification, 0 for an end
    // nobody was told of, and more than 2 for an end reported twice.
    int total() const { return successBlocks + failureBlocks + int(successes.size()) + int(failures.size()); }
};

class DPCompoundTest : public ::testing::Test {
protected:
    DPCompoundTest()
    {
        // The handlers capture the fixture, which is also the key they are registered under; the
        // destructor removes both through that key, or a later post would reach a destroyed
        // object.
        center().addObserver(this, kCompoundSuccess, [this](const Notification& n) { ending.successes.push_back(n.userInfo); });
        center().addObserver(this, kCompoundFail, [this](const Notification& n) { ending.failures.push_back(n.userInfo); });
    }
    ~DPCompoundTest() override { center().removeObserver(this); }
    static NotificationCenter& center() { return NotificationCenter::defaultCenter(); }

    // A child's index is its position in the outcomes, which is what the expected start lists
    // refer to.
    template <typename Compound>
    std::shared_ptr<DPCompound> make(const std::vector<Outcome>& outcomes)
    {
        DPCompound::Providers children;
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            children.push_back(std::make_shared<Child>(int(i), outcomes[i], log));
        }
        return configure(std::make_shared<Compound>(children));
    }

    // Gives a compound the names and blocks that feed the counters. Both blocks expect an empty
    // argument: the details of an end travel in the notification alone.
    std::shared_ptr<DPCompound> configure(std::shared_ptr<DPCompound> compound)
    {
        compound->setNotificationNameSuccess(kCompoundSuccess);
        compound->setNotificationNameFail(kCompoundFail);
        compound->setSuccessCompletionBlock([this](const std::optional<UserInfo>& info) {
            EXPECT_FALSE(info);
            ++ending.successBlocks;
        });
        compound->setFailureCompletionBlock([this](const std::optional<Error>& error) {
            EXPECT_FALSE(error);
            ++ending.failureBlocks;
        });
        return compound;
    }

    // Returns whether the compound finished within the limit. The main queue is drained
    // afterwards, because blocks and notifications may still be queued there when isFinished()
    // turns true.
    bool finish(const std::shared_ptr<DPCompound>& compound)
    {
        const bool finished = main->runUntil([&] { return compound->isFinished(); }, 60.0);
        main->runPending();
        return finished;
    }

    ScopedVirtualMainQueue main;
    OperationQueue queue{"TenantManager-test", 2};
    StartLog log;
    Ending ending;
};

TEST_F(DPCompoundTest, EndsOnceWithSuccessOrTheFirstRecognisedFailure)
{
    using O = Outcome;
    struct Row {
        std::string name;
        bool parallel;
        std::vector<Outcome> children;
        std::vector<int> started;  // sorted for parallel compounds
        int failingChild;          // -1: success
        bool racing = false;       // which children start is not decided
    };
    const std::vector<Row> rows = {
        {"empty sequence", false, {}, {}, -1},
        {"sequence in order", false, {O::Succeed, O::Succeed, O::Succeed}, {0, 1, 2}, -1},
        {"second of three fails", false, {O::Succeed, O::FailPosting, O::Succeed}, {0, 1}, 1},
        {"silent failure counts as finished", false, {O::Succeed, O::FailSilently, O::Succeed}, {0, 1, 2}, -1},
        {"last child's failure arrives after it finished", false, {O::Succeed, O::FailLate}, {0, 1}, 1},
        {"parallel", true, {O::Succeed, O::Succeed}, {0, 1}, -1},
        // The first failure cancels the other child, which may not have started yet.
        {"parallel, both fail under one name", true, {O::FailPosting, O::FailPosting}, {0, 1}, 0, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // One fixture serves all rows, so the counters and the log start afresh for each.
        ending = {};
        log.started.clear();
        auto compound = row.parallel ? make<DPCompoundParallel>(row.children) : make<DPCompoundSequence>(row.children);
        compound->setTenantID("t1");
        // Taken before the run, so that the children can still be asked for their state and
        // identifiers once the compound has ended.
        const auto children = compound->providers();
        queue.addOperation(compound);
        ASSERT_TRUE(finish(compound));
        // A child cancelled by the first failure may still start on its queue's thread: it must
        // be done before its row's log is read or the fixture goes.
        ASSERT_TRUE(main->runUntil(
            [&] { return std::all_of(children.begin(), children.end(), [](const auto& child) { return child->isFinished(); }); },
            60.0));

        auto started = log.get();
        if (row.parallel) {
            std::sort(started.begin(), started.end());
        }
        // In the racing row one child's failure may cancel the other before it starts, so the log
        // can hold one index or both.
        if (!row.racing) {
            EXPECT_EQ(started, row.started);
        }
        EXPECT_EQ(ending.total(), 2) << "one block and one notification";
        if (row.failingChild < 0) {
            EXPECT_EQ(ending.successBlocks, 1);
            ASSERT_EQ(ending.successes.size(), 1u);
            // The whole map is compared, so an extra key would fail as well as a missing one.
            EXPECT_EQ(ending.successes[0], (UserInfo{{kUUID, compound->identifier()}, {"tenant", std::string("t1")}}));
            // Rows that succeed stop here; the checks below index into the children, and the empty
            // sequence has none.
            continue;
        }
        EXPECT_EQ(ending.failureBlocks, 1);
        ASSERT_EQ(ending.failures.size(), 1u);
        // The failure names the child that failed (for parallel ones, either of them).
        const auto uuid = stringValue(ending.failures[0], kUUID);
        ASSERT_TRUE(uuid);
        if (!row.parallel) {
            EXPECT_EQ(*uuid, children[row.failingChild]->identifier());
        }
        // Just the identifier: the tenant set above is part of a success but not of a failure.
        EXPECT_EQ(ending.failures[0].size(), 1u);
        // An ended compound has stopped observing its children's fail name.
        EXPECT_EQ(center().observerCount(kChildFail), 0u);

        // A late failure of one of its children no longer changes anything.
        compound->providerDidFail(Notification{kChildFail, {{kUUID, children[0]->identifier()}}});
        EXPECT_EQ(ending.total(), 2);
    }
}

TEST_F(DPCompoundTest, SuccessCarriesTheTenantOnlyWhenSetAndLateFailuresAreIgnored)
{
    auto compound = make<DPCompoundSequence>({Outcome::Succeed});
    const auto child = compound->providers().front();
    queue.addOperation(compound);
    ASSERT_TRUE(finish(compound));
    ASSERT_EQ(ending.successes.size(), 1u);
    EXPECT_EQ(ending.successes[0], (UserInfo{{kUUID, compound->identifier()}}));

    // Called directly instead of posted, so the compound itself has to ignore the failure, whether
    // or not it still observes the name.
    compound->providerDidFail(Notification{kChildFail, {{kUUID, child->identifier()}}});
    EXPECT_EQ(ending.total(), 2);
}

TEST_F(DPCompoundTest, FailuresOfOtherOperationsAreIgnoredAndPreExecuteMayChooseTheChildren)
{
    auto compound = configure(std::make_shared<DPCompoundParallel>());
    // The compound is created empty; the block supplies its children when the queue runs it, so it
    // must be set before the compound is added.
    compound->setPreExecute([&] {
        // Child 7 holds, which keeps the compound running while the foreign failure arrives; child
        // 8 ends by itself.
        compound->setProviders({std::make_shared<Child>(7, Outcome::Hold, log), std::make_shared<Child>(8, Outcome::Succeed, log)});
    });
    queue.addOperation(compound);
    ASSERT_TRUE(main->runUntil([&] { return log.get().size() == 2; }, 60.0));

    // Same name, but no child of this compound: ignored.
    center().post(kChildFail, {{kUUID, std::string("00000000-0000-0000-0000-000000000000")}});
    main->runPending();
    EXPECT_FALSE(compound->isFinished());
    EXPECT_EQ(ending.total(), 0);

    // Without the cancel child 7 would hold forever and the compound could not finish.
    compound->cancel();
    ASSERT_TRUE(finish(compound));
    auto started = log.get();
    std::sort(started.begin(), started.end());
    EXPECT_EQ(started, (std::vector<int>{7, 8}));
}

TEST_F(DPCompoundTest, CancelledWhileRunningItEndsOnceAfterItsChildrenWithoutBlocks)
{
    struct Row {
        std::string name;
        bool parallel;
        std::vector<Outcome> children;
        std::vector<int> started;
    };
    const std::vector<Row> rows = {
        {"sequence: the rest never starts", false, {Outcome::Hold, Outcome::Succeed}, {0}},
        {"parallel: every child is cancelled", true, {Outcome::Hold, Outcome::Hold}, {0, 1}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ending = {};
        log.started.clear();
        auto compound = row.parallel ? make<DPCompoundParallel>(row.children) : make<DPCompoundSequence>(row.children);
        const auto children = compound->providers();
        queue.addOperation(compound);
        // Cancelling earlier could catch a child before its start; for the sequence this waits for
        // child 0 alone, as child 1 has to wait its turn.
        ASSERT_TRUE(main->runUntil([&] { return log.get().size() == row.started.size(); }, 60.0));

        // As the provider's cancel-all does it, then once more directly: one end all the same.
        queue.cancelAll();
        compound->cancel();
        main->runPending();
        for (const auto& child : children) {
            // This includes the sequence's second child, which is cancelled without having
            // started.
            EXPECT_TRUE(child->isCancelled());
        }
        // The held children wind down a second later; the compound waits for them.
        EXPECT_FALSE(compound->isFinished());
        ASSERT_TRUE(finish(compound));
        for (const auto& child : children) {
            EXPECT_TRUE(child->isFinished());
        }
        auto started = log.get();
        std::sort(started.begin(), started.end());
        // Read after the compound's end, so a child started late, during the wind-down, would show
        // up here.
        EXPECT_EQ(started, row.started);
        EXPECT_EQ(ending.total(), 0);
        EXPECT_EQ(center().observerCount(kChildFail), 0u);
    }

    // Cancelled before its queue starts it: finishes at once, nothing runs.
    ending = {};
    log.started.clear();
    auto early = make<DPCompoundSequence>({Outcome::Succeed});
    early->cancel();
    queue.addOperation(early);
    ASSERT_TRUE(finish(early));
    EXPECT_TRUE(log.get().empty());
    EXPECT_EQ(ending.total(), 0);
}

}  // namespace
