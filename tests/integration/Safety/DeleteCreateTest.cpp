/*
 * Deletes a file and writes it again under the same name, several times in a row, and checks that
 * the service ends with one document holding the last bytes. One round does this while nothing
 * else is under way, the other while an upload of the same file is held up on the service.
 */
#include "integration/Pipeline/DriveChangesFixture.h"

namespace quorvia::test {
namespace {

class DeleteCreateTest : public DriveChangesTest {
protected:
    void removeAndWrite(const std::string& name, const std::string& content)
    {
        // The two steps follow without a wait, so the drive sees a new file under the name and not
        // a changed one.
        fs::remove(collection() / name);
        write(collection() / name, content);
    }
    // Whether the service has begun to take the request that the rule holds up.
    bool ruleHit(const std::string& id)
    {
        const auto faults = client.server().control("GET", "faults");
        // An unknown rule counts as not hit.
        for (const auto& rule : faults["faults"])
            if (rule.value("id", "") == id)
                return rule.value("hits", 0) > 0;
        return false;
    }
};

TEST_F(DeleteCreateTest, DeletedAndCreatedAgainUnderOneNameEndsAsOneDocumentWithTheLastBytes)
{
    const struct {
        const char* how;
        const char* name;
        bool whileUploading;
    } rounds[] = {
        {"three times within the quiet period", "again.txt", false},
        {"while its upload runs", "during.txt", true},
    };
    for (const auto& round : rounds) {
        SCOPED_TRACE(round.how);
        write(collection() / round.name, "first");
        ASSERT_TRUE(becomesOneDocument(round.name, "first"));
        settle(1.5);
        if (round.whileUploading) {
            // The delay of 4000 ms keeps the upload open while the three rounds below run. Polling
            // every 0.02 seconds notices its start early enough to leave them most of that time.
            const std::string rule = client.server().addFault(
                {{"method", "POST"}, {"path", "/api/document*"}, {"delay-ms", 4000}});
            write(collection() / round.name, "uploading");
            ASSERT_TRUE(waitUntil([&] { return ruleHit(rule); }, kEventDeadlineSeconds, 0.02));
        }
        for (int i = 1; i <= 3; ++i)
            removeAndWrite(round.name, "round " + std::to_string(i));
        EXPECT_TRUE(becomesOneDocument(round.name, "round 3", 60));
        // Waits on after the right content has arrived, since an upload still under way could yet
        // add a second document.
        settle(4);
        EXPECT_EQ(documentsNamed(round.name).size(), 1u) << state().dump();
    }
}

}  // namespace
}  // namespace quorvia::test
