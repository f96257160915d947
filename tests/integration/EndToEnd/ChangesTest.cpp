#include "integration/EndToEnd/EndToEndTest.h"

#include <random>

namespace quorvia::test {
namespace {

// A user's changes on the drive, in a collection the user makes there ("Work" in "Acme Corp"),
// followed by the service.
class ChangesTest : public EndToEndTest {
protected:
    void SetUp() override
    {
        EndToEndTest::SetUp();
        work = tenantFolder("Acme Corp") / "Work";
        std::error_code error;
        ASSERT_TRUE(fs::create_directory(work, error)) << error.message();
    }

    static std::string bytes(std::size_t count, unsigned seed)
    {
        std::mt19937 generator(seed);
        std::string out(count, '\0');
        for (auto& byte : out)
            byte = static_cast<char>(generator());
        return out;
    }

    ::testing::AssertionResult serviceFollows(double seconds = 90)
    {
        return treesBecomeEqual("acme", "Acme Corp", "Work", seconds);
    }

    fs::path work;
};

TEST_F(ChangesTest, WrittenFilesReadBackAndReachTheService)
{
    struct Written {
        std::string name;
        std::string content;
    };
    const std::vector<Written> files = {
        {"empty.txt", ""},
        {"note.txt", "hello"},
        {"Caf\xC3\xA9 menu.md", "# precomposed name\n"},
        {"large.bin", bytes(3 * 1024 * 1024 + 17, 7)},
    };
    for (const auto& file : files)
        writeContent(work / file.name, file.content);
    for (const auto& file : files)
        EXPECT_EQ(contentOf(work / file.name), file.content) << file.name;

    // Rewritten, emptied and appended to while the first versions may still be on their way.
    writeContent(work / "note.txt", "hello again");
    writeContent(work / "large.bin", "");
    {
        std::ofstream append(work / "empty.txt", std::ios::binary | std::ios::app);
        append << "no longer empty";
    }
    EXPECT_EQ(contentOf(work / "note.txt"), "hello again");
    EXPECT_EQ(contentOf(work / "large.bin"), "");
    EXPECT_EQ(contentOf(work / "empty.txt"), "no longer empty");

    EXPECT_TRUE(serviceFollows());
    EXPECT_TRUE(duplicatedDocuments(client.server(), "acme").empty());
}

TEST_F(ChangesTest, RenamesMovesAndDeletesReachTheService)
{
    fs::create_directories(work / "Drafts" / "Old");
    fs::create_directory(work / "Final");
    writeContent(work / "Drafts" / "plan.txt", "plan");
    writeContent(work / "Drafts" / "notes.txt", "notes");
    writeContent(work / "Drafts" / "Old" / "v1.txt", "first");
    writeContent(work / "scratch.txt", "scratch");
    ASSERT_TRUE(serviceFollows());

    fs::rename(work / "Drafts" / "plan.txt", work / "Drafts" / "plan v2.txt");  // rename in place
    fs::rename(work / "Drafts" / "notes.txt", work / "Final" / "notes.txt");    // move between folders
    fs::rename(work / "Drafts" / "Old", work / "Final" / "Archive");            // folder moved and renamed
    fs::rename(work / "Drafts", work / "Plans");                                // folder renamed
    fs::remove(work / "scratch.txt");
    fs::remove(work / "Final" / "Archive" / "v1.txt");

    EXPECT_EQ(namesIn(work), (std::set<std::string>{"Final", "Plans"}));
    EXPECT_EQ(namesIn(work / "Final"), (std::set<std::string>{"Archive", "notes.txt"}));
    EXPECT_EQ(contentOf(work / "Plans" / "plan v2.txt"), "plan");
    EXPECT_TRUE(serviceFollows());
    EXPECT_TRUE(duplicatedDocuments(client.server(), "acme").empty());
}

TEST_F(ChangesTest, CopiedTreeArrivesOnceOnTheService)
{
    const fs::path source = client.home().root() / "tree";
    for (int folder = 0; folder < 4; ++folder) {
        const fs::path place = source / ("part " + std::to_string(folder)) / (folder % 2 ? "inner" : "");
        fs::create_directories(place);
        for (int file = 0; file < 6; ++file)
            writeContent(place / ("file " + std::to_string(file) + ".txt"),
                         bytes(100 + 997 * file, static_cast<unsigned>(folder * 10 + file)));
    }
    fs::copy(source, work / "Tree", fs::copy_options::recursive);

    EXPECT_EQ(driveTree(work / "Tree"), driveTree(source));
    EXPECT_TRUE(serviceFollows());
    EXPECT_TRUE(duplicatedDocuments(client.server(), "acme").empty());
}

// The service holds uploads before reading their bodies; the client dies meanwhile. Bodies this
// large cannot sit whole in the connection's buffers, so none of them is committed; the restarted
// client must upload each exactly once.
TEST_F(ChangesTest, KilledWhileUploadsAreHeldRestartedLosesNothingAndDuplicatesNothing)
{
    ASSERT_TRUE(serviceFollows());  // the collection exists on the service
    client.server().addFault({{"method", "POST"}, {"path", "/api/documents"}, {"delay-ms", 20000}, {"times", 0}});
    std::map<std::string, std::string> written;
    for (int i = 0; i < 3; ++i)
        written["big " + std::to_string(i) + ".bin"] = bytes(16 * 1024 * 1024, 100 + i);
    for (const auto& [name, content] : written)
        writeContent(work / name, content);
    // The service's threads are busy holding: the client's log tells when its uploads started.
    ASSERT_TRUE(waitUntil([&] { return client.logTail(400).find("Started upload for big") != std::string::npos; }, 90, 0.05))
        << client.logTail();

    client.kill();
    client.server().clearFaults();
    client.launch(false);
    ASSERT_TRUE(client.waitForMount());

    EXPECT_TRUE(serviceFollows(180));
    EXPECT_TRUE(duplicatedDocuments(client.server(), "acme").empty());
    for (const auto& [name, content] : written)
        EXPECT_EQ(md5Hex(contentOf(work / name)), md5Hex(content)) << name;
}

}  // namespace
}  // namespace quorvia::test
