#include "CoreLib/FileTransferManager/SentDocumentLookup.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdlib.h>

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

// The file was saved again after an attempt whose answer never came: the service's document
// holds the bytes that attempt sent, known by their size and digest noted before they left.
TEST(SentDocumentLookupTest, TakesOverADocumentHoldingBytesAnEarlierAttemptSent)
{
    std::string pattern = (std::filesystem::temp_directory_path() / "sent-digests-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    const std::filesystem::path folder = pattern;
    const std::string first = "11111111111111111111111111111111", second = "22222222222222222222222222222222";
    SentDocumentLookup::noteSent(folder, 40, first);
    SentDocumentLookup::noteSent(folder, 40, first);
    SentDocumentLookup::noteSent(folder, 7, second);
    // A line a kill cut short names nothing.
    std::ofstream(folder / ".new-document-sent-digests", std::ios::app) << "9 3333";
    const std::vector<std::pair<std::int64_t, std::string>> noted = {{40, first}, {7, second}};
    EXPECT_EQ(SentDocumentLookup::sentIn(folder), noted);

    SentDocumentLookup::Candidate candidate;
    candidate.filename = "report.txt";
    candidate.size = 12;
    candidate.md5 = "0123456789abcdef0123456789abcdef";
    candidate.ownerID = "u-me";
    candidate.folderID = "f1";
    candidate.sent = SentDocumentLookup::sentIn(folder);
    auto listed = [&](std::int64_t size, const std::string& md5) {
        return nlohmann::json{{"documents",
                               {{{"id", "d1"}, {"filename", "report.txt"}, {"size", size}, {"owner", "u-me"}, {"hash", md5}, {"version", 1}}}}};
    };
    const auto found = SentDocumentLookup::match(listed(7, second), candidate);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->md5, second) << "the bytes the service holds, which the newer ones go up over";
    EXPECT_FALSE(SentDocumentLookup::match(listed(40, second), candidate)) << "a sent digest with another size";
    EXPECT_FALSE(SentDocumentLookup::match(listed(9, "33333333333333333333333333333333"), candidate));

    SentDocumentLookup::removeMarks(folder);
    EXPECT_TRUE(SentDocumentLookup::sentIn(folder).empty());
    std::filesystem::remove_all(folder);
}

// The file was moved or renamed after an attempt whose answer never came: the service's document
// is where that attempt sent it, under the name it had then, noted before the bytes left.
TEST(SentDocumentLookupTest, NotesWhereEachAttemptSentTheDocument)
{
    std::string pattern = (std::filesystem::temp_directory_path() / "sent-places-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    const std::filesystem::path folder = pattern;
    using Place = SentDocumentLookup::Place;
    const Place top{"", "c1", "report draft.txt"}, moved{"f2", "", "report draft.txt"}, renamed{"f2", "", "report.txt"};
    for (const auto& place : {top, moved, top, renamed})
        SentDocumentLookup::noteSentTo(folder, place);
    // Nothing that could not be read back whole is noted.
    SentDocumentLookup::noteSentTo(folder, {"f3", "", "two\nlines.txt"});
    SentDocumentLookup::noteSentTo(folder, {"f 3", "", "spaced identifier.txt"});
    SentDocumentLookup::noteSentTo(folder, {"", "", "nowhere.txt"});
    // A line a kill cut short (no newline) names nothing: its name may be cut.
    std::ofstream(folder / ".new-document-sent-places", std::ios::app) << "folder f4 cut sh";
    EXPECT_EQ(SentDocumentLookup::sentToIn(folder), (std::vector<Place>{top, moved, renamed}));

    SentDocumentLookup::removeMarks(folder);
    EXPECT_TRUE(SentDocumentLookup::sentToIn(folder).empty());
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace quorvia::test
