#include "CoreLib/DataProvider/Root/DataProvider.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace quorvia;

namespace {

using quorvia::test::waitUntil;

// An operation that runs until the test finishes it; equal to another of its class with the
// same target, and waiting for queued operations whose target it names as its prerequisite.
class HeldOperation : public DPAbstract {
public:
    explicit HeldOperation(std::string target, std::string prerequisite = {}, bool timeline = false)
        : target_(std::move(target)), prerequisite_(std::move(prerequisite)), timeline_(timeline)
    {
    }
    void start() override
    {
        if (!started()) {
            done();
        }
    }
    bool isTimelineFetch() const override { return timeline_; }
    bool isEqual(const DPAbstract& other) const override
    {
        auto held = dynamic_cast<const HeldOperation*>(&other);
        return held && !target_.empty() && held->target_ == target_;
    }
    std::size_t hash() const override { return target_.empty() ? DPAbstract::hash() : std::hash<std::string>()(target_); }
    std::vector<std::shared_ptr<Operation>> findDependencies(const QueuedOperations& queued) override
    {
        std::vector<std::shared_ptr<Operation>> result;
        for (const auto& operation : queued.all()) {
            auto held = std::dynamic_pointer_cast<HeldOperation>(operation);
            if (held && !prerequisite_.empty() && held->target_ == prerequisite_) {
                result.push_back(operation);
            }
        }
        return result;
    }

private:
    std::string target_;
    std::string prerequisite_;
    bool timeline_;
};

// An operation that stands for the kinds the queue queries look for.
class KindOperation : public HeldOperation {
public:
    struct Kind {
        bool erase = false;
        bool deleteAction = false;
        std::optional<ObjectID> upload;
    };
    explicit KindOperation(Kind kind) : HeldOperation(""), kind_(std::move(kind)) {}
    bool isErase() const override { return kind_.erase; }
    bool isDeleteAction() const override { return kind_.deleteAction; }
    std::optional<ObjectID> uploadFileMID() const override { return kind_.upload; }

private:
    Kind kind_;
};

struct Fixture {
    DataProvider::Environment::TimelineState timeline;
    std::string tenantName = "Acme";
    std::shared_ptr<QVHTTPSessionManager> session = QVHTTPSessionManager::create("http://127.0.0.1:9/");
    DataProvider provider{"t1", DataProvider::Environment{
                                    [this](const std::string&) { return session; },
                                    [this](const std::string&) { return tenantName; },
                                    [this](const std::string&) { return timeline; },
                                }};
};

TEST(DataProvider, EqualRequestsShareOneQueuedOperationUntilItFinishes)
{
    Fixture fixture;
    auto first = fixture.provider.executeProvider(std::make_shared<HeldOperation>("folder-1"));
    auto second = fixture.provider.executeProvider(std::make_shared<HeldOperation>("folder-1"));
    auto other = fixture.provider.executeProvider(std::make_shared<HeldOperation>("folder-2"));
    EXPECT_EQ(second, first);
    EXPECT_NE(other, first);
    EXPECT_EQ(first->tenantID(), "t1");
    EXPECT_EQ(first->client(), fixture.session);
    EXPECT_EQ(fixture.provider.restActions().name(), "TenantManager-Acme");
    fixture.tenantName = "Acme Renamed";
    EXPECT_EQ(fixture.provider.restActions().name(), "TenantManager-Acme") << "fixed when first made";
    EXPECT_EQ(fixture.provider.getRestActions().size(), 2u);

    // A cancelled one is not joined: the new request is queued beside it.
    other->cancel();
    auto replaced = fixture.provider.executeProvider(std::make_shared<HeldOperation>("folder-2"));
    EXPECT_NE(replaced, other);
    EXPECT_EQ(fixture.provider.executeProvider(std::make_shared<HeldOperation>("folder-2")), replaced);

    // Operations that keep identity are never merged.
    auto plainA = fixture.provider.executeProvider(std::make_shared<HeldOperation>(""));
    auto plainB = fixture.provider.executeProvider(std::make_shared<HeldOperation>(""));
    EXPECT_NE(plainA, plainB);

    ASSERT_TRUE(waitUntil([&] { return first->isExecuting(); }));
    first->done();
    ASSERT_TRUE(waitUntil([&] { return first->isFinished(); }));
    auto again = fixture.provider.executeProvider(std::make_shared<HeldOperation>("folder-1"));
    EXPECT_NE(again, first);
    for (auto& operation : fixture.provider.getRestActions()) {
        operation->cancel();
        std::static_pointer_cast<DPAbstract>(operation)->done();
    }
}

TEST(DataProvider, DependenciesHoldTheNewOperationUntilTheyFinish)
{
    struct Row {
        std::string name;
        bool initialized;
        bool observed;
        bool timelineQueued;
        bool newIsTimeline;
        bool waitsForTimeline;
    };
    const std::vector<Row> rows = {
        {"observed, not initialised", false, true, true, false, true},
        {"the timeline fetch itself", false, true, true, true, false},
        {"initialised", true, true, true, false, false},
        {"not observed", false, false, true, false, false},
        {"no fetch queued", false, true, false, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Fixture fixture;
        fixture.timeline = {row.initialized, row.observed};
        std::shared_ptr<DPAbstract> fetch;
        if (row.timelineQueued) {
            fetch = fixture.provider.executeProvider(std::make_shared<HeldOperation>("", "", true));
        }
        auto created = fixture.provider.executeProvider(std::make_shared<HeldOperation>("new_folder"));
        auto child = fixture.provider.executeProvider(std::make_shared<HeldOperation>("child", "new_folder"));
        auto added = fixture.provider.executeProvider(std::make_shared<HeldOperation>("", "", row.newIsTimeline));

        // Every other request of an observed, uninitialised tenant waits for the queued fetch.
        const bool othersWait = !row.initialized && row.observed && row.timelineQueued;
        const auto dependencies = added->dependencies();
        EXPECT_EQ(!dependencies.empty() && dependencies.front() == fetch, row.waitsForTimeline);
        ASSERT_EQ(child->dependencies().size(), othersWait ? 2u : 1u);
        EXPECT_EQ(child->dependencies().front(), created);

        if (!othersWait) {
            ASSERT_TRUE(waitUntil([&] { return created->isExecuting(); }));
            EXPECT_FALSE(child->isExecuting());
            created->done();
            ASSERT_TRUE(waitUntil([&] { return child->isExecuting(); }));
        } else {
            EXPECT_FALSE(created->isExecuting());
        }
        fixture.provider.cancelAllProviders();
        for (auto& operation : fixture.provider.getRestActions()) {
            std::static_pointer_cast<DPAbstract>(operation)->done();
        }
    }
}

TEST(DataProvider, NothingIsQueuedAfterCancelAllProviders)
{
    Fixture fixture;
    auto running = fixture.provider.executeProvider(std::make_shared<HeldOperation>("a"));
    fixture.provider.cancelAllProviders();
    EXPECT_TRUE(running->isCancelled());
    EXPECT_TRUE(fixture.session->isInvalidated());
    EXPECT_EQ(fixture.provider.executeProvider(std::make_shared<HeldOperation>("b")), nullptr);
    running->done();
    ASSERT_TRUE(waitUntil([&] { return fixture.provider.getRestActions().empty(); }));
}

TEST(DataProvider, QueueQueriesFindAndCancelUploadsAndDeletions)
{
    Fixture fixture;
    auto& provider = fixture.provider;
    const ObjectID fileA{"store", "DBFile", 1};
    const ObjectID fileB{"store", "DBFile", 2};
    const ObjectID fileC{"store", "DBFile", 3};
    auto documentDelete = provider.executeProvider(std::make_shared<KindOperation>(KindOperation::Kind{false, true, {}}));
    auto uploadA1 = provider.executeProvider(std::make_shared<KindOperation>(KindOperation::Kind{false, false, fileA}));
    auto uploadA2 = provider.executeProvider(std::make_shared<KindOperation>(KindOperation::Kind{false, false, fileA}));
    auto uploadB = provider.executeProvider(std::make_shared<KindOperation>(KindOperation::Kind{false, false, fileB}));

    EXPECT_FALSE(provider.hasOngoingDeleteAction()) << "document deletions do not count";
    EXPECT_TRUE(provider.uploadInProgressForFile(fileA));
    EXPECT_FALSE(provider.uploadInProgressForFile(fileC));
    EXPECT_FALSE(provider.cancelUploadsFor(fileC));
    EXPECT_TRUE(provider.cancelUploadsFor(fileA));
    EXPECT_TRUE(uploadA1->isCancelled());
    EXPECT_TRUE(uploadA2->isCancelled());
    EXPECT_FALSE(uploadB->isCancelled());

    auto folderErase = provider.executeProvider(std::make_shared<KindOperation>(KindOperation::Kind{true, true, {}}));
    EXPECT_TRUE(provider.hasOngoingDeleteAction());
    provider.cancelAllDeleteProviders();
    EXPECT_TRUE(documentDelete->isCancelled());
    EXPECT_TRUE(folderErase->isCancelled());
    EXPECT_FALSE(uploadB->isCancelled());

    provider.cancelAllProviders();
    for (auto& operation : provider.getRestActions()) {
        std::static_pointer_cast<DPAbstract>(operation)->done();
    }
    ASSERT_TRUE(waitUntil([&] { return provider.getRestActions().empty(); }));
    EXPECT_FALSE(provider.hasOngoingDeleteAction());
    // Finished uploads are no longer found. The queue finishes cancelled operations on its own
    // thread, which leaves its list before the index hears of the end.
    EXPECT_TRUE(waitUntil([&] { return !provider.uploadInProgressForFile(fileB); }));
    EXPECT_TRUE(waitUntil([&] { return !provider.uploadInProgressForFile(fileA); }));
    EXPECT_FALSE(provider.cancelUploadsFor(fileA));
}

}  // namespace
