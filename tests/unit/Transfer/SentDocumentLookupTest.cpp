#include "CoreLib/FileTransferManager/SentDocumentLookup.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quorvia::test {
namespace {

// Only a document that is certainly the one sent is taken over: same name, size and MD5,
// created by this user. Anything less certain is uploaded again.
TEST(SentDocumentLookupTest, TakesOverOnlyADocumentThatIsCertainlyTheOneSent)
{
    SentDocumentLookup::Candidate sent;
    sent.filename = "report.txt";
    sent.size = 12;
    sent.md5 = "0123456789abcdef0123456789abcdef";
    sent.ownerID = "u-me";
    sent.folderID = "f1";
    const nlohmann::json same = {{"id", "d1"},    {"filename", "report.txt"}, {"size", 12},
                                 {"owner", "u-me"}, {"hash", sent.md5},       {"version", 1}};
    auto with = [&](const char* key, nlohmann::json value) {
        auto changed = same;
        if (value.is_null())
            changed.erase(key);
        else
            changed[key] = std::move(value);
        return changed;
    };
    const struct {
        const char* what;
        nlohmann::json listed;
        std::optional<std::string> takenOver;
    } cases[] = {
        {"the very document", same, "d1"},
        {"a colleague's document", with("owner", "u-colleague"), std::nullopt},
        {"no owner given", with("owner", nullptr), std::nullopt},
        {"other bytes", with("hash", "ffffffffffffffffffffffffffffffff"), std::nullopt},
        {"no hash given", with("hash", nullptr), std::nullopt},
        {"another size", with("size", 13), std::nullopt},
        {"another name", with("filename", "Report.txt"), std::nullopt},
        {"no identifier", with("id", nullptr), std::nullopt},
        {"a size given as text", with("size", "12"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const nlohmann::json listing = {{"documents", {c.listed}}};
        const auto found = SentDocumentLookup::match(listing, sent);
        EXPECT_EQ(found ? std::optional(found->documentID) : std::nullopt, c.takenOver);
    }

    // Among several, the matching one; its version comes along.
    auto later = with("id", "d2");
    later["version"] = 3;
    const nlohmann::json listing = {{"documents", {with("owner", "u-colleague"), later}}};
    const auto found = SentDocumentLookup::match(listing, sent);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->documentID, "d2");
    EXPECT_EQ(found->version, 3);

    // Without the local file's digest or the user's identifier nothing is certain.
    auto unknown = sent;
    unknown.md5.clear();
    EXPECT_FALSE(SentDocumentLookup::match({{"documents", {same}}}, unknown));
    unknown = sent;
    unknown.ownerID.clear();
    EXPECT_FALSE(SentDocumentLookup::match({{"documents", {same}}}, unknown));
    EXPECT_FALSE(SentDocumentLookup::match(nlohmann::json::array(), sent));
}

}  // namespace
}  // namespace quorvia::test
