/*
 * Runs timeline fetches against a reference server and checks them from three sides: the requests
 * in the server's journal, the notifications posted, and the cursor stored on the tenant's record.
 * A tenant not yet initialized is searched for its newest entry, and later fetches scroll forward
 * from a given id. Entries are planted through the server's control calls, which do not show up
 * among the journalled timeline requests. A fetch only reports a batch and leaves moving the
 * stored cursor to the handlers, so several tests check that the cursor stays where it was.
 */
#include "CoreLib/Base/Constants.h"
#include "CoreLib/DataProvider/Root/JsonFields.h"
#include "CoreLib/DataProvider/Timeline/DPTimeline.h"
#include "integration/Reads/ReadsFixture.h"

using namespace quorvia;
using namespace quorvia::test;

namespace {

class TimelineFetchTest : public ReadsFixture {
public:
    // The base SetUp has to come first, since the timeline used here belongs to the fixture. The
    // entries that append() plants are of type document-created, one of the two set here.
    void SetUp() override
    {
        ReadsFixture::SetUp();
        timeline->setTypes({"collection-created", "document-created"});
    }

    // Appends entries to the tenant's timeline; their ids, oldest first.
    std::vector<std::string> append(int count)
    {
        // Entries are posted one by one and the ids taken from the answers, so the order of the
        // list is the order of creation.
        std::vector<std::string> ids;
        for (int i = 0; i < count; ++i) {
            nlohmann::json entry = {{"type", "document-created"}, {"details", {{"document", "d" + std::to_string(i)}}}};
            ids.push_back(server.control("POST", "timeline", {{"tenant", kTenant}, {"entry", entry}})["id"].get<std::string>());
        }
        return ids;
    }

    // Empty both when the tenant has no record and when its record has no cursor, so an empty
    // result does not tell the two apart.
    std::optional<std::string> storedCursor()
    {
        auto record = general->tenant().findByID(kTenant);
        return record ? record->lastTimelineID() : std::nullopt;
    }

    // Also checks the count sent with the batch against the list itself. A missing count becomes
    // -1, which no list size equals, so leaving it out fails the test, while a missing list reads
    // as an empty one.
    static std::vector<std::string> reportedIDs(const UserInfo& info)
    {
        std::vector<std::string> ids;
        auto entries = nlohmann::json::parse(stringValue(info, kUserInfoTimeline).value_or("[]"));
        EXPECT_EQ(integerValue(info, kUserInfoTimelineCount).value_or(-1), static_cast<std::int64_t>(entries.size()));
        for (const auto& entry : entries)
            ids.push_back(entry.value("id", ""));
        return ids;
    }

    // The journal is cumulative within a test, so a second fetch is found behind the first, at
    // bodies[1]. A request without a body is kept as null, which keeps the count of requests
    // right.
    std::vector<nlohmann::json> requestBodies()
    {
        std::vector<nlohmann::json> bodies;
        for (const auto& entry : journalFor("timeline"))
            bodies.push_back(entry.value("body", nlohmann::json()));
        return bodies;
    }
};

// With nothing found there is no entry to scroll from, so the first fetch ends after its single
// search. It still posts a report with an empty batch and marks the timeline initialized.
TEST_F(TimelineFetchTest, EmptyTenantSearchesOnceThenScrollsFromBeforeTheFirstEntry)
{
    NotificationLog reports(kTimelineSuccessNotification);
    ASSERT_TRUE(run(provider->retrieveTimelineFrom(std::nullopt)));

    auto bodies = requestBodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0]["action"], "search");
    EXPECT_EQ(bodies[0]["params"]["rows"], 1);
    EXPECT_EQ(bodies[0]["params"]["offset"], 0);
    ASSERT_EQ(reports.posted.size(), 1u);
    EXPECT_TRUE(reportedIDs(reports.posted[0]).empty());
    EXPECT_EQ(stringValue(reports.posted[0], "tenantID"), kTenant);
    EXPECT_TRUE(timeline->initialized());
    // Stored even without an entry, so that a restart scrolls from here instead of searching.
    EXPECT_TRUE(storedCursor());

    // No cursor is passed this time either, so the change from search to scroll comes from the
    // state the first fetch left behind, not from the argument.
    ASSERT_TRUE(run(provider->retrieveTimelineFrom(std::nullopt)));
    bodies = requestBodies();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[1]["action"], "scroll");
    EXPECT_FALSE(bodies[1]["params"].contains("previous-id"));
}

// The search only finds the starting point: of three old entries the last becomes previous-id, the
// scroll behind it finds nothing, and the report is empty. Only the two entries appended
// afterwards reach a report.
TEST_F(TimelineFetchTest, FirstSearchThenScrollNeverReportsTheSearchedEntry)
{
    auto history = append(3);
    NotificationLog reports(kTimelineSuccessNotification);
    ASSERT_TRUE(run(provider->retrieveTimelineFrom(std::nullopt)));

    auto bodies = requestBodies();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[0]["action"], "search");
    EXPECT_EQ(bodies[1]["action"], "scroll");
    EXPECT_EQ(bodies[1]["params"]["previous-id"], history.back());
    ASSERT_EQ(reports.posted.size(), 1u);
    EXPECT_TRUE(reportedIDs(reports.posted[0]).empty());
    EXPECT_EQ(storedCursor(), history.back());

    auto later = append(2);
    ASSERT_TRUE(run(provider->retrieveTimelineFrom(storedCursor())));
    ASSERT_EQ(reports.posted.size(), 2u);
    EXPECT_EQ(reportedIDs(reports.posted[1]), later);
    // The batch carries its last entry; the cursor moves there only once the handlers are done.
    EXPECT_EQ(stringValue(reports.posted[1], kUserInfoTimelineLast), later.back());
    EXPECT_EQ(storedCursor(), history.back());
}

// A full page is followed by the next from its last entry, and everything arrives in one report.
// Without a cursor (a tenant whose first search found nothing) the pages move on the same way.
TEST_F(TimelineFetchTest, FullPageThenTheRestInOneReport)
{
    struct Case {
        const char* name;
        bool withCursor;
    };
    for (const Case& c : {Case{"from the stored cursor", true}, Case{"without cursor", false}}) {
        SCOPED_TRACE(c.name);
        // The reset also empties the journal; otherwise the second round would count four requests
        // instead of two.
        resetServer(RefServerFixture::standardSeed());
        // Without this the fetch would open with a search, and bodies[0] would not be the first
        // page.
        timeline->setInitialized(true);
        std::optional<std::string> cursor;
        if (c.withCursor)
            cursor = append(1).front();
        // A page holds 100 entries: the first request brings entries 0 to 99, the second asks from
        // entries[99] and gets the remaining 30. The cursor entry was appended earlier and must
        // not be reported.
        auto entries = append(130);
        NotificationLog reports(kTimelineSuccessNotification);

        ASSERT_TRUE(run(provider->retrieveTimelineFrom(cursor)));

        auto bodies = requestBodies();
        ASSERT_EQ(bodies.size(), 2u);
        // A missing previous-id reads as an empty string here, so one comparison serves both
        // cases.
        EXPECT_EQ(bodies[0]["params"].value("previous-id", ""), cursor.value_or(""));
        EXPECT_EQ(bodies[1]["params"]["previous-id"], entries[99]);
        ASSERT_EQ(reports.posted.size(), 1u);
        EXPECT_EQ(reportedIDs(reports.posted[0]), entries);
        EXPECT_EQ(stringValue(reports.posted[0], kUserInfoTimelineLast), entries.back());
        EXPECT_FALSE(storedCursor()) << "the handlers, not the fetch, move the cursor";
    }
}

TEST_F(TimelineFetchTest, BadRequestFinishesThenReportsFailure)
{
    timeline->setInitialized(true);
    auto cursor = append(1).front();
    // The cursor is stored beforehand so that the check at the end can show that a failure leaves
    // it unchanged.
    general->tenant().findByID(kTenant)->setLastTimelineID(cursor);
    general->save();
    server.addFault({{"method", "POST"}, {"path", "/api/timeline"}, {"status", 400}, {"times", 1}});
    NotificationLog reports(kTimelineSuccessNotification);
    // Declared before the observer, whose handler captures it by reference and asks it, at the
    // moment of the failure, whether it has already finished.
    std::shared_ptr<DPAbstract> fetch;
    std::vector<bool> finishedWhenFailed;
    NotificationCenter::defaultCenter().addObserver(this, kTimelineFailNotification, [&](const Notification& note) {
        finishedWhenFailed.push_back(fetch && fetch->isFinished());
        EXPECT_EQ(stringValue(note.userInfo, "tenantID"), kTenant);
    });
    fetch = provider->retrieveTimelineFrom(cursor);
    ASSERT_TRUE(run(fetch));
    // Delivers what is still waiting on the main queue while the observer is registered.
    mainQueue->runPending();
    NotificationCenter::defaultCenter().removeObserver(this);

    // One element means one failure notification, and true means the operation had finished before
    // it was posted.
    EXPECT_EQ(finishedWhenFailed, std::vector<bool>{true});
    EXPECT_TRUE(reports.posted.empty());
    EXPECT_EQ(storedCursor(), cursor);
    EXPECT_EQ(requestBodies().size(), 1u);
}

// The fault hits one request only, so the repeat gets through. Both requests are journalled, and
// the caller sees a single successful report.
TEST_F(TimelineFetchTest, ServerErrorRepeatsAfterTwoThirdsOfASecond)
{
    timeline->setInitialized(true);
    auto cursor = append(1).front();
    auto entries = append(2);
    server.addFault({{"method", "POST"}, {"path", "/api/timeline"}, {"status", 503}, {"times", 1}});
    NotificationLog reports(kTimelineSuccessNotification);
    const double started = mainQueue->now();

    ASSERT_TRUE(run(provider->retrieveTimelineFrom(cursor)));

    const double elapsed = mainQueue->now() - started;
    EXPECT_GE(elapsed, DPTimeline::kRepeatDelay);
    EXPECT_LT(elapsed, 5.0);  // not the back-off of network failures
    EXPECT_EQ(requestBodies().size(), 2u);
    ASSERT_EQ(reports.posted.size(), 1u);
    EXPECT_EQ(reportedIDs(reports.posted[0]), entries);
}

TEST_F(TimelineFetchTest, UnobservedTenantIsSilent)
{
    NotificationLog reports(kTimelineSuccessNotification);
    NotificationLog failures(kTimelineFailNotification);

    timeline->setObserved(false);
    ASSERT_TRUE(run(provider->retrieveTimelineFrom(std::nullopt)));
    // The fetch completes normally but never asks the server.
    EXPECT_TRUE(requestBodies().empty());

    // Stops being observed while the operation waits to repeat a failed request.
    timeline->setObserved(true);
    timeline->setInitialized(true);
    server.addFault({{"method", "POST"}, {"path", "/api/timeline"}, {"status", 503}, {"times", 0}});
    auto fetch = provider->retrieveTimelineFrom(std::nullopt);
    // The first half sent nothing, so a journal of one entry means the failing request has been
    // made and the repeat is still to come.
    ASSERT_TRUE(mainQueue->runUntil([&] { return journalFor("timeline").size() == 1; }, 10));
    timeline->setObserved(false);
    ASSERT_TRUE(run(fetch));
    EXPECT_TRUE(reports.posted.empty());
    EXPECT_TRUE(failures.posted.empty());
}

}  // namespace
