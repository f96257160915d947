#include "RecordsFixture.h"

#include "CoreLib/DataProvider/Collection/DPCollections.h"
#include "Platform/NotificationCenter.h"
#include "support/Wait.h"

#include <atomic>

namespace quorvia::test {
namespace {

class CollectionsAnswer : public RecordsFixture {};

// A collections answer that comes while the tenant is there but is stored after it signed out
// (its store's context runs the work later) is dropped as a failure: the mirror is not written
// and the process goes on.
TEST_F(CollectionsAnswer, ACollectionsAnswerForATenantGoneMeanwhileIsDroppedAsAFailure)
{
    auto request = std::make_shared<DPCollections>();
    request->setTenantID("tenant-1a2b3");
    std::atomic<bool> failed{false};
    NotificationCenter::defaultCenter().addObserver(this, request->notificationNameFail(),
                                                    [&](const Notification&) { failed = true; });
    request->successBlock()(nullptr, {{"collections", nlohmann::json::array({{{"id", "col-9"}, {"name", "Late"}}})}});
    registry->removeTenant("tenant-1a2b3");
    EXPECT_TRUE(mainQueue->runUntil([&] { return failed.load(); }, kEventDeadlineSeconds));
    NotificationCenter::defaultCenter().removeObserver(this);
    EXPECT_FALSE(dao->collection().findByID("col-9"));
}

}  // namespace
}  // namespace quorvia::test
