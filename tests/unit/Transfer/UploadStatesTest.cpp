/*
 * Checks the table that drives an upload, first by walking whole uploads through it and then by
 * looking at its shape. The walks ask for the next state from a state and an event, and compare
 * each answer with the expected one. The shape tests read the raw rows and the list of waits, so
 * they also cover rows that no walk uses. No upload runs here: the table is asked directly and
 * keeps no position, so the tests carry the current state themselves.
 */
#include "CoreLib/FileTransferManager/UploadStates.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace quorvia {
namespace {

using S = UploadState;
using E = UploadEvent;

// The state that must follow when the event meets whatever state the previous step left; the
// starting state is not part of it.
struct Step {
    E event;
    S to;
};

// A walk begins in Starting and its last step must lead to Finished, or the check after the steps
// fails.
struct Journey {
    const char* name;
    std::vector<Step> steps;
};

// Uploads as they go, each a walk along the table from the start to the end.
TEST(UploadStatesTest, UploadsWalkTheTableFromStartToEnd)
{
    // In these walks Sending is entered just from AskingVersion on Clear. A resend after a lost
    // sign-in, a failed attempt or a lookup that found nothing therefore asks for the version
    // again first. A container made late leads back to Starting, not straight to TakingBytes.
    // Different waits may share a working state: AwaitingLostAnswer and AwaitingLookup both go to
    // LookingUp on AskAgain.
    const Journey journeys[] = {
        {"a new version",
         {{E::ContainerKnown, S::TakingBytes}, {E::BytesTaken, S::AskingVersion}, {E::Clear, S::Sending},
          {E::Answered, S::Recording}, {E::Recorded, S::Finished}}},
        {"a folder made after the file",
         {{E::ContainerMissing, S::AwaitingContainer}, {E::ContainerMade, S::Starting}, {E::ContainerKnown, S::TakingBytes},
          {E::BytesTaken, S::AskingVersion}, {E::Clear, S::Sending}, {E::Answered, S::Recording}, {E::Recorded, S::Finished}}},
        {"a folder whose create is refused",
         {{E::ContainerMissing, S::AwaitingContainer}, {E::Refused, S::Finished}}},
        {"a save open, then bytes changing",
         {{E::ContainerKnown, S::TakingBytes}, {E::SaveOpen, S::AwaitingSave}, {E::SaveClosed, S::TakingBytes},
          {E::BytesChanging, S::AwaitingSteadyBytes}, {E::BytesSettled, S::TakingBytes}, {E::BytesTaken, S::AskingVersion},
          {E::Clear, S::Sending}, {E::Answered, S::Recording}, {E::Recorded, S::Finished}}},
        {"an unreadable file",
         {{E::ContainerKnown, S::TakingBytes}, {E::Unreadable, S::Finished}}},
        {"a lost answer, lookups that could not ask, then found",
         {{E::ContainerKnown, S::TakingBytes}, {E::BytesTaken, S::AskingVersion}, {E::Clear, S::Sending},
          {E::AnswerLost, S::AwaitingLostAnswer}, {E::AskAgain, S::LookingUp}, {E::CouldNotAsk, S::AwaitingLookup},
          {E::AskAgain, S::LookingUp}, {E::CouldNotAsk, S::AwaitingLookup}, {E::AskAgain, S::LookingUp},
          {E::Found, S::Finished}}},
        {"a lost answer, not there, sent again",
         {{E::ContainerKnown, S::TakingBytes}, {E::MaybeSent, S::LookingUp}, {E::NotThere, S::AskingVersion},
          {E::Clear, S::Sending}, {E::Answered, S::Recording}, {E::Recorded, S::Finished}}},
        {"a failed attempt and a version question that could not ask",
         {{E::ContainerKnown, S::TakingBytes}, {E::BytesTaken, S::AskingVersion}, {E::CouldNotAsk, S::AwaitingVersion},
          {E::AskAgain, S::AskingVersion}, {E::Clear, S::Sending}, {E::AttemptFailed, S::AwaitingAttempt},
          {E::AttemptDue, S::AskingVersion}, {E::AlreadyThere, S::Recording}, {E::Recorded, S::Finished}}},
        {"a lost sign-in",
         {{E::ContainerKnown, S::TakingBytes}, {E::BytesTaken, S::AskingVersion}, {E::Clear, S::Sending},
          {E::TokenRefused, S::AwaitingSignIn}, {E::SignedIn, S::AskingVersion}, {E::Clear, S::Sending},
          {E::Answered, S::Recording}, {E::Recorded, S::Finished}}},
        {"a folder deleted on the service",
         {{E::ContainerKnown, S::TakingBytes}, {E::BytesTaken, S::AskingVersion}, {E::Clear, S::Sending},
          {E::Gone, S::Recovering}, {E::FolderGone, S::AwaitingFolderMadeAgain}, {E::FolderMadeAgain, S::Recovering},
          {E::Resend, S::AskingVersion}, {E::Clear, S::Sending}, {E::Answered, S::Recording},
          {E::ContentNotMoved, S::AwaitingRecord}, {E::RecordAgain, S::Recording}, {E::Recorded, S::Finished}}},
        {"sent from the file, which changed meanwhile",
         {{E::ContainerKnown, S::TakingBytes}, {E::BytesTaken, S::AskingVersion}, {E::Clear, S::Sending},
          {E::Answered, S::Recording}, {E::SentFromFile, S::Verifying}, {E::ChangedMeanwhile, S::TakingBytes},
          {E::BytesTaken, S::AskingVersion}, {E::Clear, S::Sending}, {E::Answered, S::Recording},
          {E::SentFromFile, S::Verifying}, {E::Unchanged, S::Finished}}},
        {"a workspace that refuses the person for a while",
         {{E::ContainerKnown, S::TakingBytes}, {E::BytesTaken, S::AskingVersion}, {E::Clear, S::Sending},
          {E::AccessRefused, S::AwaitingAccess}, {E::SignedIn, S::AskingVersion}, {E::Clear, S::Sending},
          {E::Answered, S::Recording}, {E::Recorded, S::Finished}}},
        {"a folder gone whose question could not be asked at first",
         {{E::ContainerKnown, S::TakingBytes}, {E::BytesTaken, S::AskingVersion}, {E::Clear, S::Sending},
          {E::Gone, S::Recovering}, {E::FolderNotAsked, S::AwaitingFolderAnswer}, {E::AskAgain, S::Recovering},
          {E::FolderGone, S::AwaitingFolderMadeAgain}, {E::FolderMadeAgain, S::Recovering},
          {E::ContainerMissing, S::AwaitingContainer}, {E::ContainerMade, S::Starting}, {E::ContainerKnown, S::TakingBytes},
          {E::MaybeSent, S::LookingUp}, {E::NotThere, S::AskingVersion}, {E::Clear, S::Sending},
          {E::Answered, S::Recording}, {E::Recorded, S::Finished}}},
        {"a conflict", {{E::ContainerKnown, S::TakingBytes}, {E::BytesTaken, S::AskingVersion}, {E::Conflict, S::Finished}}},
    };
    for (const auto& journey : journeys) {
        SCOPED_TRACE(journey.name);
        S state = S::Starting;
        for (const auto& [event, to] : journey.steps) {
            // Named before the lookup, so a missing row is reported with the state and event that
            // have no answer.
            SCOPED_TRACE(std::string(UploadStates::nameOf(state)) + " on " + std::string(UploadStates::nameOf(event)));
            const auto next = UploadStates::next(state, event);
            // An event the table does not take in this state gives an empty optional, which must
            // not be dereferenced below, so the test stops here.
            ASSERT_TRUE(next.has_value());
            EXPECT_EQ(*next, to) << UploadStates::nameOf(*next);
            // Goes on from the expected state, not the answered one, so one wrong row gives one
            // failure instead of upsetting the steps after it.
            state = to;
        }
        // Since the state follows the expected steps, this catches a journey written without its
        // end.
        EXPECT_EQ(state, S::Finished);
    }
}

// Slots are left only on the way into a wait and taken again only on the way out: a waiting
// state is entered from a working one and left on its wake for a working one, and says why
// it waits and for what.
TEST(UploadStatesTest, EveryWaitIsEnteredFromWorkAndEndsOnItsWake)
{
    // Collected from the descriptions here and compared with the rows further down, so a wait
    // missing on either side shows up.
    std::set<S> waiting;
    for (const auto& wait : UploadStates::waits()) {
        SCOPED_TRACE(UploadStates::nameOf(wait.state));
        EXPECT_FALSE(wait.reason.empty());
        EXPECT_FALSE(UploadStates::nameOf(wait.wake).empty());
        // The insert reports false for a state that is already in the set, which means two
        // descriptions of one wait.
        EXPECT_TRUE(waiting.insert(wait.state).second) << "described once";
    }
    std::set<S> woken;
    for (const auto& row : UploadStates::transitions()) {
        SCOPED_TRACE(std::string(UploadStates::nameOf(row.from)) + " on " + std::string(UploadStates::nameOf(row.event)));
        // Two waits in a row would leave no working state between them in which slots could be
        // taken again.
        EXPECT_FALSE(UploadStates::isWaiting(row.from) && UploadStates::isWaiting(row.to)) << "no wait follows a wait";
        if (UploadStates::isWaiting(row.from)) {
            // A second row leaving the same wait fails here. The endings that any unfinished state
            // accepts, such as Refused in AwaitingContainer, therefore cannot stand as extra rows
            // for a wait; next has to answer them apart from this list.
            EXPECT_TRUE(woken.insert(row.from).second) << "one wake per wait";
        }
    }
    // A described wait that no row leaves would hold an upload for good; it would be in waiting
    // but not in woken.
    EXPECT_EQ(woken, waiting) << "every wait has a wake";
    EXPECT_FALSE(UploadStates::isWaiting(S::Sending));
    EXPECT_FALSE(UploadStates::isWaiting(S::Finished));
}

// The upload can end from any state (gone, refused, cancelled), never goes on once ended, and
// every state lies on a way from the start to the end.
TEST(UploadStatesTest, EveryStateLiesBetweenStartAndEnd)
{
    // Counts the states by the last enumerator, so Finished must stay last and the values must run
    // from zero without gaps. A state added after Finished would escape both checks that use this
    // number.
    constexpr int kStates = static_cast<int>(S::Finished) + 1;
    for (int index = 0; index < kStates; ++index) {
        const auto state = static_cast<S>(index);
        SCOPED_TRACE(UploadStates::nameOf(state));
        // Each of these events ends an upload from wherever it stands. In Finished they give no
        // next state, so a late cancel cannot finish an upload twice.
        for (const auto event : {E::FileGone, E::Refused, E::Cancelled})
            EXPECT_EQ(UploadStates::next(state, event), state == S::Finished ? std::nullopt : std::optional(S::Finished));
    }
    // Grows the set of reachable states until a full pass over the rows adds nothing. One pass is
    // not enough, because a row may come before the one that reaches its starting state. The loop
    // ends since states are only added and their number is limited.
    std::set<S> reached{S::Starting};
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& row : UploadStates::transitions())
            if (reached.count(row.from) && reached.insert(row.to).second)
                grew = true;
    }
    // Equal sizes are enough, because the set holds no state twice.
    EXPECT_EQ(reached.size(), static_cast<std::size_t>(kStates)) << "every state is reached from the start";
    for (const auto& row : UploadStates::transitions())
        EXPECT_NE(row.from, S::Finished);
}

}  // namespace
}  // namespace quorvia
