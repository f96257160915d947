#include "unit/Finder/FinderFixture.h"

#include <set>

namespace quorvia::test {
namespace {

using ChannelTest = FinderFixture;

const ValueMap& pathsOf(const UserInfo& info) { return *mapValue(info, "paths"); }

// Badges queued before the first setup leave at its first tick; a tick sends every queued path
// once, with the latest entry of each; a tick with nothing queued sends nothing.
TEST_F(ChannelTest, BadgesLeaveOncePerTickWithTheLatestEntryOfEachPath)
{
    auto engineering = collection("c1", "Engineering");
    auto specs = folder("f1", "Specs", engineering);
    dao->save();

    engineering->setDesiredSyncStatus(DesiredSyncStatusUnsynced);
    channel->updateNode(engineering);
    mainQueue->advance(1);
    EXPECT_TRUE(transport->posted.empty()) << "nothing leaves before the channel is set up";

    channel->setup();
    engineering->setDesiredSyncStatus(DesiredSyncStatusSynced);
    channel->updateNode(engineering);
    channel->updateNode(specs);
    channel->updateTenant(acmeRecord(), CurrentSyncStatusSyncing);
    mainQueue->advance(kFinderSyncUpdateInterval + 0.01);

    auto sent = transport->take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, kMessageURLStatusUpdated);
    const auto& paths = pathsOf(sent[0].second);
    ASSERT_EQ(paths.size(), 3u);
    EXPECT_EQ(*paths.find(engineering->fullPath()),
              Value(ValueList{std::int64_t{NodeTypeCollection}, std::int64_t{engineering->finderSyncStatus()},
                              std::int64_t{DesiredSyncStatusSynced}, std::string()}))
        << "the later of two changes in one tick";
    EXPECT_EQ(*paths.find(drivePath("/Acme")),
              Value(ValueList{std::int64_t{NodeTypeTenant}, std::int64_t{CurrentSyncStatusSyncing},
                              std::int64_t{acmeRecord()->syncStatus()}, std::string()}));
    EXPECT_NE(paths.find(specs->fullPath()), nullptr);

    mainQueue->advance(1);
    EXPECT_TRUE(transport->posted.empty()) << "an empty queue sends nothing";
}

// While the drive shows conflicts, a container with a conflicted file below it shows the
// conflict, in its queued badge and in the answer to a status request alike.
TEST_F(ChannelTest, AContainerShowsAConflictBelowItWhileTheDriveShowsConflicts)
{
    auto engineering = collection("c1", "Engineering");
    auto specs = folder("f1", "Specs", engineering);
    dao->save();
    auto conflicts = std::dynamic_pointer_cast<ScriptedConflictManager>(TenantManager::forTenant(kAcme)->conflictManager());
    ASSERT_TRUE(conflicts);
    conflicts->setConflictBelow("f1");
    for (bool shown : {false, true}) {
        SCOPED_TRACE(shown);
        drive->setShowsConflicts(shown);
        channel->updateNode(specs);
        const auto* badge = listValue(channel->queuedUpdates().at(specs->fullPath()));
        ASSERT_TRUE(badge);
        const int expected = shown ? CurrentSyncStatusConflict : specs->currentSyncStatus();
        EXPECT_EQ(integerValue((*badge)[1]), expected);
        EXPECT_EQ(AppCommChannel::shownStatus(*specs), expected);
        EXPECT_EQ(AppCommChannel::shownStatus(*engineering), engineering->currentSyncStatus()) << "nothing below it";
    }
}

// A busy tick's badges leave in several messages, each path once, all before the next tick.
TEST_F(ChannelTest, ATickOfManyBadgesSendsEachPathOnceInShares)
{
    auto engineering = collection("c1", "Engineering");
    std::set<std::string> queued;
    for (int i = 0; i < 450; ++i) {
        auto child = folder("f" + std::to_string(i), "Folder " + std::to_string(i), engineering);
        queued.insert(child->fullPath());
    }
    dao->save();
    channel->setup();
    for (int round = 0; round < 2; ++round)
        for (const auto& child : engineering->folders())
            channel->updateNode(child);
    mainQueue->advance(kFinderSyncUpdateInterval + 0.01);

    auto sent = transport->take();
    ASSERT_GT(sent.size(), 1u);
    std::multiset<std::string> paths;
    for (const auto& [message, info] : sent) {
        EXPECT_EQ(message, kMessageURLStatusUpdated);
        EXPECT_LE(pathsOf(info).size(), 200u);
        for (const auto& [path, entry] : pathsOf(info))
            paths.insert(path);
    }
    EXPECT_EQ(paths, std::multiset<std::string>(queued.begin(), queued.end()));
}

// A tick that comes while an earlier tick's shares still wait for their turns (a busy main
// thread): a path's newer badge is the last one the listeners hear.
TEST_F(ChannelTest, ANewerBadgeNeverLeavesBeforeAnOlderStillWaiting)
{
    auto engineering = collection("c1", "Engineering");
    for (int i = 0; i < 450; ++i)
        folder("f" + std::to_string(i), "Folder " + std::to_string(i), engineering);
    dao->save();
    channel->setup();
    for (const auto& child : engineering->folders())
        channel->updateNode(child);
    channel->tick();  // its first share leaves, the rest wait for their turns
    ASSERT_EQ(transport->posted.size(), 1u);
    std::shared_ptr<DBNode> changed;
    for (const auto& child : engineering->folders())
        if (!pathsOf(transport->posted[0].second).find(child->fullPath()) && (!changed || child->fullPath() > changed->fullPath()))
            changed = child;
    ASSERT_TRUE(changed);
    const auto newer = changed->desiredSyncStatus() == DesiredSyncStatusSynced ? DesiredSyncStatusUnsynced : DesiredSyncStatusSynced;
    changed->setDesiredSyncStatus(newer);
    channel->updateNode(changed);
    channel->tick();
    mainQueue->advance(kFinderSyncUpdateInterval + 0.01);

    std::optional<Value> heard;
    for (const auto& [message, info] : transport->take())
        if (const Value* found = pathsOf(info).find(changed->fullPath()))
            heard = *found;
    ASSERT_TRUE(heard);
    EXPECT_EQ(*heard, Value(ValueList{std::int64_t{NodeTypeFolder}, std::int64_t{changed->finderSyncStatus()},
                                      std::int64_t{newer}, std::string()}));
}

TEST_F(ChannelTest, TenReloadsATenthOfASecondApartSendOneMessageHalfASecondAfterTheLast)
{
    channel->setup();
    for (int i = 0; i < 10; ++i) {
        channel->reloadData();
        mainQueue->advance(0.1);
    }
    EXPECT_TRUE(transport->posted.empty());
    mainQueue->advance(0.35);
    EXPECT_TRUE(transport->posted.empty()) << "0.45 s after the last call";
    mainQueue->advance(0.1);
    auto sent = transport->take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, kMessageReloadData);
    EXPECT_TRUE(sent[0].second.empty());
}

// Mounting again sets the channel up again: each name is listened to once and one timer runs.
TEST_F(ChannelTest, ASecondSetupKeepsOneRegistrationPerNameAndOneTimer)
{
    channel->setup();
    channel->setup();
    EXPECT_EQ(transport->receivers.size(), 7u);
    for (const auto& [name, receivers] : transport->receivers)
        EXPECT_EQ(receivers.size(), 1u) << name;

    transport->deliver(kMessageRequestCloudViewStatus, "{}");
    EXPECT_EQ(transport->take().size(), 1u) << "handled once";

    auto collectionRecord = collection("c1", "Engineering");
    dao->save();
    channel->updateNode(collectionRecord);
    mainQueue->advance(kFinderSyncUpdateInterval * 0.6);
    channel->updateNode(collectionRecord);
    mainQueue->advance(kFinderSyncUpdateInterval * 0.6);
    EXPECT_EQ(transport->take().size(), 1u) << "one timer flushes";
}

// With nothing queued the flush timer does not wake the main thread. An update after a quiet
// interval leaves at the end of its turn, as with a timer that never rested and ticked then, and
// arms nothing; one within an interval of a send waits out the interval, so sends stay that far
// apart.
TEST_F(ChannelTest, TheFlushTimerRestsWhileNothingIsQueued)
{
    auto collectionRecord = collection("c1", "Engineering");
    dao->save();
    mainQueue->advance(1);
    const std::size_t timersBefore = mainQueue->timerCount();
    channel->setup();
    mainQueue->advance(1);
    EXPECT_EQ(mainQueue->timerCount(), timersBefore) << "an idle channel leaves no timer";
    for (int round = 0; round < 2; ++round) {
        channel->updateNode(collectionRecord);
        channel->updateNode(collectionRecord);
        EXPECT_EQ(mainQueue->timerCount(), timersBefore) << round << ": no timer for it";
        mainQueue->runPending();
        EXPECT_EQ(transport->take().size(), 1u) << round << ": both in one send at the end of the turn";
        mainQueue->advance(1);
        EXPECT_TRUE(transport->take().empty()) << round;
        EXPECT_EQ(mainQueue->timerCount(), timersBefore) << round;
    }

    channel->updateNode(collectionRecord);
    mainQueue->runPending();
    ASSERT_EQ(transport->take().size(), 1u);
    mainQueue->advance(kFinderSyncUpdateInterval / 2);
    channel->updateNode(collectionRecord);
    mainQueue->advance(kFinderSyncUpdateInterval - 0.05);
    EXPECT_TRUE(transport->take().empty()) << "an interval after the update, not after the send";
    mainQueue->advance(0.1);
    EXPECT_EQ(transport->take().size(), 1u);
    mainQueue->advance(1);
    EXPECT_EQ(mainQueue->timerCount(), timersBefore) << "it rests from the send on";
}

// The timeline queues every tenant's badge again each round: a badge the listeners heard last
// leaves no message, a changed one leaves alone, and a listener that comes (or a new mount)
// hears every tenant's badge at the next round. Node badges are sent whenever queued.
TEST_F(ChannelTest, ATenantBadgeAlreadyHeardIsSentAgainOnlyToANewListener)
{
    auto collectionRecord = collection("c1", "Engineering");
    dao->save();
    channel->setup();
    auto acme = acmeRecord();
    auto beta = general->tenant().findByID(kBeta);
    const int acmeBadge = acme->finderSyncStatus();
    // One round of the timeline: both tenants' badges queued, one second for the send.
    auto round = [&](int acmeStatus) {
        channel->updateTenant(acme, acmeStatus);
        channel->updateTenant(beta, beta->finderSyncStatus());
        mainQueue->advance(1);
        std::set<std::string> sent;
        for (const auto& [name, data] : transport->take())
            for (const auto& [path, entry] : pathsOf(data))
                sent.insert(path);
        return sent;
    };
    const std::set<std::string> both{drivePath("/Acme"), drivePath("/Beta")};
    EXPECT_EQ(round(acmeBadge), both);
    EXPECT_TRUE(round(acmeBadge).empty()) << "heard already";
    EXPECT_EQ(round(CurrentSyncStatusSyncing), std::set<std::string>{drivePath("/Acme")}) << "the changed one";
    channel->updateTenant(acme, acmeBadge);
    EXPECT_EQ(round(CurrentSyncStatusSyncing), std::set<std::string>{}) << "a change undone within the tick";

    ASSERT_TRUE(transport->listenerJoins);
    transport->listenerJoins();
    EXPECT_EQ(round(CurrentSyncStatusSyncing), both) << "a listener that came hears them all";
    EXPECT_TRUE(round(CurrentSyncStatusSyncing).empty());
    channel->setup();
    EXPECT_EQ(round(CurrentSyncStatusSyncing), both) << "after a mount";

    for (int i = 0; i < 2; ++i) {
        channel->updateNode(collectionRecord);
        mainQueue->advance(1);
        EXPECT_EQ(transport->take().size(), 1u) << i << ": a node's badge, the same each time";
    }
}

// Text that is not a JSON dictionary is logged with the error and reaches no handler; an
// unknown name and a nameless node are warned about.
TEST_F(ChannelTest, MalformedMessagesAndUnknownNamesAreLoggedAndDropped)
{
    channel->setup();
    const std::optional<std::string> malformed[] = {std::nullopt, "not json", "[\"a\"]", "\"text\"", "{\"path\": "};
    for (const auto& text : malformed) {
        SCOPED_TRACE(text.value_or("(none)"));
        auto from = mark();
        transport->deliver(kMessageRequestMountPath, text);
        EXPECT_EQ(linesSince(from, "Error reading JSON"), 1u);
        EXPECT_TRUE(transport->take().empty()) << "no handler ran";
    }

    auto from = mark();
    channel->messageReceived("kMessageSomethingElse", "{}");
    EXPECT_EQ(linesSince(from, "Unsupported incoming message: kMessageSomethingElse"), 1u);

    from = mark();
    auto nameless = dao->folder().insertNew();
    channel->updateNode(nameless);
    EXPECT_EQ(linesSince(from, "Encountered invalid (sort of nil) node. Returning."), 1u);
    EXPECT_TRUE(channel->queuedUpdates().empty());
}

TEST_F(ChannelTest, InvalidateSendsTheFolderAndWarnsWithoutOne)
{
    auto from = mark();
    channel->invalidateContainer("");
    EXPECT_EQ(linesSince(from, "AppCommChannel: invalidateContainer invoked with NULL path."), 1u);
    EXPECT_TRUE(transport->posted.empty());

    channel->invalidateContainer(drivePath("/Acme/Engineering"));
    auto sent = transport->take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, kMessageInvalidateContainer);
    EXPECT_EQ(*findValue(sent[0].second, "paths"), Value(ValueList{drivePath("/Acme/Engineering")}));
}

}  // namespace
}  // namespace quorvia::test
