#include "integration/Timeline/TimelineDriveTest.h"

namespace quorvia::test {
namespace {

// The person's two tenants, "Acme Corp" and "Beta Studio", on one drive. An upload waiting in
// one of them (for its answer, or for a new sign-in) keeps no change made elsewhere from
// reaching the drive within one poll: in the other tenant, and in its own for other documents.
class TimelinesBesideUploadsTest : public TimelineDriveTest {
protected:
    static constexpr const char* kEve = "u-beta-eve";

    void SetUp() override
    {
        TimelineDriveTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(waitUntil([&] { return !namesIn(beta("Projects")).empty(); }, kEventDeadlineSeconds, 0.2)) << client.logTail(80);
    }
    void TearDown() override
    {
        client.server().control("POST", "hold-uploads", {{"hold", false}});
        TimelineDriveTest::TearDown();
    }

    fs::path beta(const std::string& relative = {}) const
    {
        return relative.empty() ? tenantFolder("Beta Studio") : tenantFolder("Beta Studio") / relative;
    }

    // A colleague's new document, made on the service now, shows in `folder` within one poll.
    ::testing::AssertionResult arrivesWithinOnePoll(const std::string& tenant, const std::string& user,
                                                    const std::string& collection, const fs::path& folder,
                                                    const std::string& name)
    {
        client.server().control("POST", "documents", {{"tenant", tenant}, {"user", user}, {"filename", name},
                                                      {"content", "made by a colleague"}, {"collections", {collection}}});
        // Shown as a placeholder: its content is not kept on this computer.
        if (waitUntil([&] { return namesIn(folder).contains(name + ".quorvia"); }, kOnePoll, 0.2))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << name << " did not show in " << folder << " within " << kOnePoll << " s\n"
                                             << client.logTail(60);
    }

    int heldUploads() { return client.server().control("GET", "hold-uploads").value("waiting", 0); }
    static std::size_t occurrences(const std::string& text, const std::string& part)
    {
        std::size_t count = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
            ++count;
        return count;
    }
};

TEST_F(TimelinesBesideUploadsTest, AnUploadHeldForItsAnswerHoldsBackNoOtherChange)
{
    client.server().control("POST", "hold-uploads", {{"hold", true}});
    writeContent(acme("My Documents/held.txt"), "sent, its answer held");
    ASSERT_TRUE(waitUntil([&] { return heldUploads() == 1; }, kEventDeadlineSeconds, 0.1)) << client.logTail(60);

    EXPECT_TRUE(arrivesWithinOnePoll("beta", kEve, "c233", beta("Projects"), "from Eve.txt"));
    EXPECT_TRUE(arrivesWithinOnePoll(kTenant, kBob, "c191", acme("My Documents"), "from Bob.txt"));
    EXPECT_EQ(heldUploads(), 1) << "both arrived while the upload was still held";

    client.server().control("POST", "hold-uploads", {{"hold", false}});
    EXPECT_TRUE(waitUntil(
        [&] {
            std::size_t count = 0;
            const auto state = client.server().tenantState(kTenant);
            for (const auto& document : state["documents"])
                count += document.value("filename", "") == "held.txt" ? 1 : 0;
            return count == 1;
        },
        60, 0.2));
    EXPECT_EQ(contentOf(acme("My Documents/held.txt")), "sent, its answer held");
}

// Uploads parked on Acme's lost sign-in, as many as uploads go at once, hold no slot: Beta's
// changes arrive on the drive in their usual time, and what is written in Beta goes up.
TEST_F(TimelinesBesideUploadsTest, UploadsParkedOnALostSignInHoldBackNoOtherTenant)
{
    constexpr int kParked = 5;
    client.server().control("POST", "expire-tokens", {{"tenant", kTenant}, {"refresh", true}});
    // Beta's token cannot be swapped for Acme's either: Acme's sign-in is lost until the person
    // signs in again.
    client.server().addFault({{"method", "POST"}, {"path", "/auth/token"}, {"body-contains", "swap_token"}, {"status", 401},
                              {"body", R"({"error":"invalid_grant"})"}, {"content-type", "application/json"}, {"times", 0}});
    for (int i = 1; i <= kParked; ++i)
        writeContent(acme("My Documents/signed out " + std::to_string(i) + ".txt"), "waits for a new sign-in");
    // Each parks: the ones parked before it hold none of the tenant's two slots.
    EXPECT_TRUE(waitUntil([&] { return occurrences(client.logTail(4000), "waits for a token refresh") >= kParked; }, 60,
                          0.2))
        << client.logTail(80);

    EXPECT_TRUE(arrivesWithinOnePoll("beta", kEve, "c233", beta("Projects"), "while Acme is signed out.txt"));
    writeContent(beta("Projects/written in Beta.txt"), "goes up beside the parked ones");
    EXPECT_TRUE(waitUntil(
        [&] {
            const auto state = client.server().tenantState("beta");
            for (const auto& document : state["documents"])
                if (document.value("filename", "") == "written in Beta.txt")
                    return document.value("hash", "") == md5Hex("goes up beside the parked ones");
            return false;
        }, kEventDeadlineSeconds, 0.2))
        << client.logTail(60);
    for (int i = 1; i <= kParked; ++i)
        EXPECT_EQ(contentOf(acme("My Documents/signed out " + std::to_string(i) + ".txt")), "waits for a new sign-in");
}

}  // namespace
}  // namespace quorvia::test
