/*
 * Seeds a tenant with folders and documents whose names differ as bytes but map onto one drive
 * name, then checks through the mounted drive that each still has its own usable entry. Setup
 * replaces the tenant's records before the service starts, launches the client and waits until the
 * collection shows up in the tenant's folder. The test then polls the collection's listing and
 * looks up every listed name again.
 */
#include "integration/Pipeline/DriveChangesFixture.h"

#include <set>

namespace quorvia::test {
namespace {

// Server names that map onto one drive name: each item still gets an entry of its own.
class DriveNamesTest : public DriveChangesTest {
protected:
    void SetUp() override
    {
        auto seed = DriveChangesTest::seed();
        auto& tenant = seed["tenants"][0];
        tenant["collections"] = {{{"id", "cn"}, {"name", "Names"}, {"owner", "u-acme-bob"}, {"users", {"u-acme-dana"}}}};
        const std::string longName(300, 'L');
        const std::pair<const char*, std::string> folders[] = {
            {"f-nfc", "Caf\xC3\xA9"},           // é as one code point
            {"f-nfd", "Cafe\xCC\x81"},          // e and a combining accent
            {"f-long-a", longName + " a"},      // both shortened to the same 255 bytes
            {"f-long-b", longName + " b"},
        };
        tenant["folders"] = nlohmann::json::array();
        for (const auto& [id, name] : folders)
            tenant["folders"].push_back({{"id", id}, {"name", name}, {"collection", "cn"}, {"parent", "none"},
                                         {"owner", "u-acme-dana"}});
        // Same clash for files: the first name takes 12 bytes, the second 14, since each accented
        // letter is one byte longer when decomposed.
        tenant["documents"] = {
            {{"id", "d-nfc"}, {"filename", "r\xC3\xA9sum\xC3\xA9.txt"}, {"owner", "u-acme-dana"}, {"content", "one"}, {"collections", {"cn"}}},
            {{"id", "d-nfd"}, {"filename", "re\xCC\x81sume\xCC\x81.txt"}, {"owner", "u-acme-dana"}, {"content", "two"}, {"collections", {"cn"}}},
        };
        client.startService(seed);
        client.launch();
        ASSERT_TRUE(client.waitForMount()) << client.logTail();
        // Listing the tenant's folder fetches its collections.
        ASSERT_TRUE(waitUntil([&] { return namesIn(names().parent_path()).contains("Names"); }, kEventDeadlineSeconds, 0.1))
            << listing(client.mountPath()) << client.logTail(80);
    }

    fs::path names() const { return client.mountPath() / "Acme Corp" / "Names"; }
    // A folder that cannot be opened gives an empty set, so polling callers simply try again.
    // Identical names collapse into one, so a repeated name cannot raise the count.
    static std::set<std::string> namesIn(const fs::path& folder)
    {
        std::set<std::string> found;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(folder, error))
            found.insert(entry.path().filename().string());
        return found;
    }
};

TEST_F(DriveNamesTest, NamesThatMapToOneDriveNameGiveDistinctReachableEntries)
{
    std::set<std::string> entries;
    ASSERT_TRUE(waitUntil(
        [&] {
            entries = namesIn(names());
            // At least, not exactly, six (four folders and two documents): a surplus entry ends
            // the wait too and fails the exact count below.
            return entries.size() >= 6;
        }, kEventDeadlineSeconds, 0.2))
        << "in Names: " << nlohmann::json(entries).dump();
    EXPECT_EQ(entries.size(), 6u);
    int folders = 0;
    for (const auto& name : entries) {
        SCOPED_TRACE(name);
        EXPECT_LE(name.size(), 255u);
        std::error_code error;
        // Looking the entry up by its listed name shows that the name leads back to something, not
        // merely that it is listed.
        const auto status = fs::status(names() / name, error);
        EXPECT_FALSE(error) << error.message();
        if (fs::is_directory(status)) {
            ++folders;
            fs::directory_iterator listed(names() / name, error);
            EXPECT_FALSE(error) << error.message();
        }
    }
    EXPECT_EQ(folders, 4);
}

}  // namespace
}  // namespace quorvia::test
