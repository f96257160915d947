#include "CoreLib/VFS/VFSNameChanges.h"
#include "support/VirtualMainQueue.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvia::test {
namespace {

ObjectID sentRecord(std::int64_t key) { return {"store", "DBFile", key}; }

// A rename the client sends of its own counts as a waiting rename of its record until it ends,
// like the person's: what waits for the record's renames to end waits for it too.
TEST(NameChangesSentTest, ARenameTheClientSendsWaitsInTheIndexUntilItEnds)
{
    ScopedVirtualMainQueue mainQueue;
    VFSNameChanges changes;
    changes.queueStarted();
    EXPECT_FALSE(changes.waiting("t1", sentRecord(1), true));

    changes.renameSent("t1", sentRecord(1));
    changes.renameSent("t1", sentRecord(1));
    EXPECT_TRUE(changes.waiting("t1", sentRecord(1), true));
    EXPECT_TRUE(changes.waiting("t1", sentRecord(1), false));
    EXPECT_FALSE(changes.waiting("t2", sentRecord(1), true)) << "another tenant's record of that key";
    bool ended = false;
    changes.whenRenameEnds("t1", sentRecord(1), [&] { ended = true; });

    changes.renameSentEnded("t1", sentRecord(1));
    mainQueue->runUntil([&] { return ended; }, 1);
    EXPECT_FALSE(ended) << "one of the two still runs";
    EXPECT_TRUE(changes.waiting("t1", sentRecord(1), true));

    changes.renameSentEnded("t1", sentRecord(1));
    EXPECT_TRUE(mainQueue->runUntil([&] { return ended; }, 1));
    EXPECT_FALSE(changes.waiting("t1", sentRecord(1), true));
}

// The names uploads carried over a newer one are kept per tenant, answered only for the versions
// between the one the upload was let go on and its own, and a full record drops its oldest note
// alone.
TEST(NameChangesSentTest, NamesSentOverAreKeptPerTenantAndTheOldestGoFirst)
{
    VFSNameChanges changes;
    changes.noteNameSentOver("t1", "d1", {3, 6, "old name.txt"});
    changes.noteNameSentOver("t2", "d1", {1, 2, "another tenant's.txt"});
    struct Row {
        const char* tenant;
        std::int64_t version;
        const char* name;  // nullptr: none
    };
    for (const auto& [tenant, version, name] : {Row{"t1", 3, nullptr}, Row{"t1", 4, "old name.txt"}, Row{"t1", 5, "old name.txt"},
                                                Row{"t1", 6, nullptr}, Row{"t2", 4, nullptr}, Row{"t3", 4, nullptr}}) {
        SCOPED_TRACE(std::string(tenant) + " version " + std::to_string(version));
        const auto found = changes.nameSentOver(tenant, "d1", version);
        EXPECT_EQ(found.has_value(), name != nullptr);
        if (found && name) {
            EXPECT_EQ(found->name, name);
        }
    }
    for (int i = 0; i < 300; ++i)
        changes.noteNameSentOver("t1", "other-" + std::to_string(i), {1, 3, "x"});
    EXPECT_FALSE(changes.nameSentOver("t1", "d1", 4)) << "the oldest notes went";
    EXPECT_TRUE(changes.nameSentOver("t1", "other-299", 2)) << "the newest stay";
    EXPECT_TRUE(changes.nameSentOver("t1", "other-100", 2));
}

}  // namespace
}  // namespace quorvia::test
