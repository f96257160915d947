/*
 * Covers the notification centre and the typed values its posts carry. Observers are registered
 * under an owner's address and a name; a post on the main thread calls them before it returns,
 * while one from another thread waits for the main loop, which the tests run by hand on a virtual
 * queue. That gap lets a test look at the state between post and delivery, or destroy the centre
 * in it. The rest checks removal, also during delivery and from an owner's destructor.
 */
#include "Platform/Dispatch.h"
#include "Platform/NotificationCenter.h"
#include "support/VirtualMainQueue.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace quorvia;

namespace {

QV_NOTIFICATION_NAME(kTestDidHappenNotification);

class Notifications : public ::testing::Test {
protected:
    test::ScopedVirtualMainQueue main;
    NotificationCenter center;
    // Only the addresses matter: they tell the centre whose registration is meant, and the values
    // are not read.
    int ownerA = 0, ownerB = 0;
};

}  // namespace

TEST_F(Notifications, ANameIsItsOwnValue)
{
    EXPECT_STREQ(kTestDidHappenNotification, "kTestDidHappenNotification");
}

TEST_F(Notifications, PostOnMainRunsObserversBeforeReturningInOrder)
{
    std::vector<std::string> calls;
    center.addObserver(&ownerA, kTestDidHappenNotification, [&](const Notification& n) {
        calls.push_back("A " + stringValue(n.userInfo, "uuid").value_or("?"));
    });
    center.addObserver(&ownerB, kTestDidHappenNotification, [&](const Notification&) { calls.push_back("B"); });
    // The same owner under another name; it must stay silent when only the first name is posted.
    center.addObserver(&ownerB, "other", [&](const Notification&) { calls.push_back("other"); });

    center.post(kTestDidHappenNotification, {{"uuid", "abc"}});
    EXPECT_EQ(calls, (std::vector<std::string>{"A abc", "B"}));
}

TEST_F(Notifications, PostFromAnotherThreadIsDeliveredOnMain)
{
    std::atomic<int> deliveries{0};
    std::atomic<bool> onMainThread{false};
    center.addObserver(&ownerA, kTestDidHappenNotification, [&](const Notification&) {
        onMainThread = isMainThread();
        ++deliveries;
    });
    SerialQueue queue("Poster");
    // The sync waits for the post call, not for the delivery, so the count is still 0 until the
    // main loop runs.
    queue.sync([&] { center.post(kTestDidHappenNotification); });
    EXPECT_EQ(deliveries.load(), 0);
    EXPECT_TRUE(main->runUntil([&] { return deliveries.load() == 1; }, 1.0));
    EXPECT_TRUE(onMainThread.load());
}

TEST_F(Notifications, RemovedObserversAreNotCalledAndAddingAgainReplaces)
{
    int a = 0, b = 0;
    center.addObserver(&ownerA, kTestDidHappenNotification, [&](const Notification&) { ++a; });
    // Same owner and same name, so this takes the place of the line above instead of adding a
    // second call.
    center.addObserver(&ownerA, kTestDidHappenNotification, [&](const Notification&) { ++a; });
    center.addObserver(&ownerA, "other", [&](const Notification&) { ++a; });
    center.addObserver(&ownerB, kTestDidHappenNotification, [&](const Notification&) { ++b; });
    center.post(kTestDidHappenNotification);
    EXPECT_EQ(a, 1) << "an owner is called once per name";
    EXPECT_EQ(b, 1);

    center.removeObserver(&ownerA, kTestDidHappenNotification);
    center.post(kTestDidHappenNotification);
    // The owner's registration under this name is still there and brings a to 2; the post before
    // it reached only ownerB.
    center.post("other");
    EXPECT_EQ(a, 2) << "only the named registration went";
    EXPECT_EQ(b, 2);

    // Without a name, removal covers what the owner registered under every name.
    center.removeObserver(&ownerA);
    center.removeObserver(&ownerB);
    center.post(kTestDidHappenNotification);
    center.post("other");
    EXPECT_EQ(a, 2);
    EXPECT_EQ(b, 2);
    EXPECT_EQ(center.observerCount(kTestDidHappenNotification), 0u);
}

TEST_F(Notifications, AnObserverRemovedDuringDeliveryIsNotCalled)
{
    int b = 0;
    // Observers run in the order they were added, so this one removes ownerB after the post has
    // begun but before ownerB's turn. A delivery that went through a list fixed at the start,
    // without checking again, would still call it.
    center.addObserver(&ownerA, kTestDidHappenNotification, [&](const Notification&) { center.removeObserver(&ownerB); });
    center.addObserver(&ownerB, kTestDidHappenNotification, [&](const Notification&) { ++b; });
    center.post(kTestDidHappenNotification);
    EXPECT_EQ(b, 0);
}

TEST(Value, TypedReadsConvertNumbersOnly)
{
    // One entry for each kind of value, with lists and maps nested in one another for the reads
    // and the copy below.
    UserInfo info{{"text", "x"},  {"count", std::int64_t{3}}, {"ratio", 2.5}, {"flag", true},
                  {"list", ValueList{"a", std::int64_t{1}}},
                  {"map", ValueMap{{"inner", ValueList{ValueMap{{"deep", true}}}}}},
                  {"error", Error{kQVErrorDomain, -1, "failed", {}}},
                  {"id", ObjectID{"store", "DBNode", 9}}};

    EXPECT_EQ(stringValue(info, "text"), "x");
    // Numbers and flags convert among themselves: 2.5 reads as the integer 2 and 3 as true. Text
    // and numbers do not convert either way, and a mismatch gives no value, just as a missing key
    // does.
    EXPECT_EQ(stringValue(info, "count"), std::nullopt);
    EXPECT_EQ(integerValue(info, "count"), 3);
    EXPECT_EQ(integerValue(info, "ratio"), 2);
    EXPECT_EQ(integerValue(info, "flag"), 1);
    EXPECT_EQ(doubleValue(info, "count"), 3.0);
    EXPECT_EQ(boolValue(info, "count"), true);
    EXPECT_EQ(boolValue(info, "text"), std::nullopt);
    EXPECT_EQ(integerValue(info, "missing"), std::nullopt);
    ASSERT_NE(listValue(info, "list"), nullptr);
    EXPECT_EQ(listValue(info, "list")->size(), 2u);
    EXPECT_EQ(errorValue(info, "error")->code, -1);
    EXPECT_EQ(objectIDValue(info, "id")->primaryKey, 9);

    // Copies are deep: changing one leaves the other.
    UserInfo copy = info;
    // The copy's list grows to three items while the original keeps two.
    std::get<ValueList>(copy["list"]).push_back(false);
    EXPECT_EQ(listValue(info, "list")->size(), 2u);
    EXPECT_NE(copy, info);
    // Goes down one level at a time: the map's inner list, then the map that is its first item,
    // then the flag in it.
    const auto* inner = listValue(*mapValue(info, "map")->find("inner"));
    EXPECT_EQ(boolValue(*mapValue((*inner)[0])->find("deep")), true);
    EXPECT_EQ(describe(Value{ValueList{"a", std::int64_t{1}}}), "(\"a\", 1)");
}

TEST_F(Notifications, APostOnItsWayToADestroyedCenterIsDropped)
{
    auto shortLived = std::make_unique<NotificationCenter>();
    int calls = 0;
    shortLived->addObserver(&ownerA, kTestDidHappenNotification, [&](const Notification&) { ++calls; });
    SerialQueue queue("Poster");
    queue.sync([&] { shortLived->post(kTestDidHappenNotification); });
    // The post has been made but not delivered, as the main loop has not run. The centre must go
    // before runPending, which would otherwise deliver it.
    shortLived.reset();
    main->runPending();
    EXPECT_EQ(calls, 0);
}

#include "support/Wait.h"

namespace {

// Leaves the centre when it ends, as the services that observe it do.
struct ObserverOwner {
    explicit ObserverOwner(NotificationCenter& center) : center(center) {}
    ~ObserverOwner() { center.removeObserver(this); }
    NotificationCenter& center;
};

}  // namespace

TEST_F(Notifications, AnObserverHoldingTheLastReferenceToItsOwnerCanBeRemovedOrReplaced)
{
    // The owner lives only in its observer: removing or replacing the observer ends the owner,
    // whose destructor comes back to the centre.
    const std::function<void(int)> steps[] = {
        [&](int) { center.removeObserver(&ownerA); },
        [&](int) { center.removeObserver(&ownerA, kTestDidHappenNotification); },
        [&](int) { center.addObserver(&ownerA, kTestDidHappenNotification, [](const Notification&) {}); },
    };
    for (int step = 0; step < 3; ++step) {
        auto owner = std::make_shared<ObserverOwner>(center);
        // A weak reference does not keep the owner alive, so it can tell when the owner has ended.
        std::weak_ptr<ObserverOwner> alive = owner;
        center.addObserver(&ownerA, kTestDidHappenNotification, [owner](const Notification&) {});
        // From here the copy captured by the observer is the last one, so letting go of the
        // observer destroys the owner.
        owner.reset();
        // The owner's destructor calls removeObserver while the centre is still inside the step.
        // If the centre held a plain lock at that moment, the call would wait for itself; the
        // guard is there for such a hang.
        test::HangGuard guard("letting go of an observer that holds its owner, step " + std::to_string(step), 10);
        steps[step](step);
        EXPECT_TRUE(alive.expired()) << "step " << step;
        // The third step leaves its replacement registered; this clears it.
        center.removeObserver(&ownerA);
    }
}
