#include "integration/Pipeline/DriveChangesFixture.h"

namespace quorvia::test {
namespace {

class OfflineOrderTest : public DriveChangesTest {
protected:
    // The service's folders of that name anywhere in the tenant.
    std::vector<nlohmann::json> foldersNamed(const std::string& name)
    {
        std::vector<nlohmann::json> found;
        const auto records = state();
        for (const auto& folder : records["folders"])
            if (folder.value("name", "") == name)
                found.push_back(folder);
        return found;
    }
};

// While the service is down, a new folder is made and a new file moved into it; the client is
// started again before the service comes back. The folder is created first and the file lands
// in it, each once, whether the queue had taken the file's upload before the move or not, and
// also when the client was killed before the file's upload was queued (the folder's was).
TEST_F(OfflineOrderTest, ANewFileMovedIntoANewFolderLandsInItAfterARestart)
{
    const struct {
        const char* how;
        const char* folder;
        const char* file;
        bool queuedBeforeTheMove;
        bool killed;  // at once after the move, before the queue took the file's upload
    } rounds[] = {
        {"moved at once", "Inbox", "note.txt", false, false},
        {"moved after its upload was queued", "Outbox", "letter.txt", true, false},
        {"killed before the queue took the file", "Drop", "card.txt", false, true},
    };
    for (const auto& round : rounds) {
        SCOPED_TRACE(round.how);
        const std::string content = std::string("offline ") + round.file;
        client.server().stop();
        std::size_t taken = analyses();
        ASSERT_TRUE(fs::create_directory(collection() / round.folder));
        if (round.killed) {
            ASSERT_TRUE(queueTakesChangesAfter(taken));
            taken = analyses();
        }
        write(collection() / round.file, content);
        if (round.queuedBeforeTheMove) {
            ASSERT_TRUE(queueTakesChangesAfter(taken));
            taken = analyses();
        }
        fs::rename(collection() / round.file, collection() / round.folder / round.file);
        if (round.killed) {
            client.kill();
        } else {
            ASSERT_TRUE(queueTakesChangesAfter(taken));
            ASSERT_TRUE(client.stop());
        }
        client.launch(false);
        ASSERT_TRUE(client.waitForMount()) << client.logTail();
        client.server().resume();

        nlohmann::json folder;
        ASSERT_TRUE(waitUntil(
            [&] {
                const auto folders = foldersNamed(round.folder);
                folder = folders.size() == 1 ? folders[0] : nullptr;
                return !folder.is_null() && !documentsNamed(round.file).empty();
            },
            60, 0.2))
            << state().dump() << client.logTail();
        settle(4);
        ASSERT_EQ(foldersNamed(round.folder).size(), 1u) << state().dump();
        const auto documents = documentsNamed(round.file);
        ASSERT_EQ(documents.size(), 1u) << state().dump();
        EXPECT_EQ(documents[0]["folders"], nlohmann::json::array({folder["id"]})) << state().dump();
        EXPECT_EQ(documents[0].value("hash", ""), md5Hex(content));
        EXPECT_EQ(folder.value("collection", ""), collectionID());
        EXPECT_FALSE(fs::exists(collection() / round.file));
        std::ifstream shown(collection() / round.folder / round.file, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(shown), std::istreambuf_iterator<char>()), content);
    }
}

// While the service is down, new files are made and, once their uploads were queued, moved into a
// new folder: the folder's create is queued behind them. The uploads wait for the folder out of
// the tenant's slots, so its create gets one: the folder is made and every file lands in it.
TEST_F(OfflineOrderTest, NewFilesMovedIntoANewFolderBehindTheirUploadsAllLandInIt)
{
    const std::vector<std::string> files = {"one.txt", "two.txt", "three.txt", "four.txt"};
    client.server().stop();
    for (const auto& file : files)
        write(collection() / file, "offline " + file);
    // Their uploads queued and tried before the folder exists.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ASSERT_TRUE(fs::create_directory(collection() / "Batch"));
    for (const auto& file : files)
        fs::rename(collection() / file, collection() / "Batch" / file);
    client.server().resume();

    ASSERT_TRUE(waitUntil(
        [&] {
            if (foldersNamed("Batch").size() != 1)
                return false;
            for (const auto& file : files)
                if (documentsNamed(file).empty())
                    return false;
            return true;
        },
        120, 0.2))
        << state().dump() << client.logTail(80);
    settle(4);
    const auto folder = foldersNamed("Batch");
    ASSERT_EQ(folder.size(), 1u) << state().dump();
    for (const auto& file : files) {
        SCOPED_TRACE(file);
        const auto documents = documentsNamed(file);
        ASSERT_EQ(documents.size(), 1u) << state().dump();
        EXPECT_EQ(documents[0]["folders"], nlohmann::json::array({folder[0]["id"]})) << state().dump();
        EXPECT_EQ(documents[0].value("hash", ""), md5Hex("offline " + file));
    }
}

}  // namespace
}  // namespace quorvia::test
