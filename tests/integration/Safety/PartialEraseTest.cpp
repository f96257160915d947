#include "integration/Pipeline/DriveChangesFixture.h"

#include <set>

namespace quorvia::test {
namespace {

class PartialEraseTest : public DriveChangesTest {
protected:
    static constexpr const char* kColleague = "u-acme-bob";

    // The drive's entries below `folder`, relative to it, placeholders under the document's name.
    static std::set<std::string> shownBelow(const fs::path& folder)
    {
        std::set<std::string> shown;
        std::error_code error;
        for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
             it.increment(error)) {
            std::string name = fs::relative(it->path(), folder).string();
            const std::string placeholder = ".quorvia";
            if (name.ends_with(placeholder))
                name.resize(name.size() - placeholder.size());
            shown.insert(name);
        }
        return shown;
    }
    void handToColleague(const std::string& filename)
    {
        const auto documents = documentsNamed(filename);
        ASSERT_EQ(documents.size(), 1u) << filename;
        client.server().control("POST", "event",
                                {{"tenant", kTenant},
                                 {"type", "document-ownership-changed"},
                                 {"document-id", documents[0]["id"]},
                                 {"owner", kColleague}});
    }
};

// A folder, or the whole collection, erased on the drive holds documents of a colleague, which
// the service keeps with the folders leading to them. Once the answer came, the drive shows
// exactly what the service kept.
TEST_F(PartialEraseTest, AfterAnEraseTheServiceCarriedOutInPartTheDriveShowsWhatItKept)
{
    const struct {
        const char* how;
        const char* erased;  // below "Work"; empty: "Work" itself
        const char* prefix;  // of the file names, unique in the tenant
    } rounds[] = {
        {"the collection", "", "c-"},
        {"a folder", "Shared", "f-"},
    };
    for (const auto& round : rounds) {
        SCOPED_TRACE(round.how);
        const std::string p = round.prefix;
        const fs::path top = *round.erased ? collection() / round.erased : collection();
        ASSERT_TRUE(fs::create_directories(top / (p + "Sub")));
        ASSERT_TRUE(fs::create_directories(top / (p + "Empty")));
        const struct {
            std::string path;
            bool colleagues;
        } files[] = {
            {p + "mine.txt", false},
            {p + "theirs.txt", true},
            {p + "Sub/" + p + "inner-theirs.txt", true},
            {p + "Sub/" + p + "inner-mine.txt", false},
            {p + "Empty/" + p + "gone.txt", false},
        };
        for (const auto& file : files)
            write(top / file.path, "content of " + file.path);
        for (const auto& file : files)
            ASSERT_TRUE(becomesOneDocument(fs::path(file.path).filename().string(), "content of " + file.path));
        for (const auto& file : files)
            if (file.colleagues)
                handToColleague(fs::path(file.path).filename().string());
        settle(2);

        ASSERT_EQ(run({"rm", "-rf", top.string()}), 0);
        // The service answered the erase: only the colleague's documents are left of it.
        ASSERT_TRUE(waitUntil(
            [&] {
                for (const auto& file : files)
                    if (!file.colleagues && !documentsNamed(fs::path(file.path).filename().string()).empty())
                        return false;
                return true;
            }, kEventDeadlineSeconds, 0.1))
            << state().dump() << client.logTail();
        auto serviceKeptAll = [&] {
            if (*round.erased ? folderNamed(round.erased).is_null() : collectionID().empty())
                return false;
            for (const auto& file : files)
                if (file.colleagues && documentsNamed(fs::path(file.path).filename().string()).size() != 1)
                    return false;
            return true;
        };
        ASSERT_TRUE(serviceKeptAll()) << state().dump();

        const std::set<std::string> kept = {p + "theirs.txt", p + "Sub", p + "Sub/" + p + "inner-theirs.txt"};
        std::set<std::string> shown;
        EXPECT_TRUE(waitUntil([&] { return (shown = shownBelow(top)) == kept; }, kEventDeadlineSeconds, 0.2))
            << testing::PrintToString(shown) << "\n" << client.logTail();
        settle(2);
        EXPECT_EQ(shownBelow(top), kept);
        // Nothing the service kept was deleted afterwards by the drive.
        EXPECT_TRUE(serviceKeptAll()) << state().dump();
    }
}

}  // namespace
}  // namespace quorvia::test
