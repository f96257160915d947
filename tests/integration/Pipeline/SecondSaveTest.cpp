#include "integration/Pipeline/DriveChangesFixture.h"

#include <iostream>
#include <map>
#include <set>

namespace quorvia::test {
namespace {

// Where the file stands when its first save goes up and the service holds that upload.
struct SecondSave {
    const char* name;
    bool existingDocument;  // the first save is a new version of a document, not a new document
    bool restart;           // the client is killed while the first upload is held, and started again
};

std::ostream& operator<<(std::ostream& out, const SecondSave& row) { return out << row.name; }

// A user saves a file, and saves it again while the service still holds the upload of the first
// save: once the service lets go, it holds the second save's bytes in the one document, the
// drive shows them, and nothing is in conflict.
class SecondSaveTest : public DriveChangesTest, public ::testing::WithParamInterface<SecondSave> {
protected:
    void holdUploads(bool on, bool discard = false)
    {
        client.server().control("POST", "hold-uploads", {{"hold", on}, {"discard", discard}});
    }
    std::size_t heldUploads() { return client.server().control("GET", "hold-uploads")["waiting"].get<std::size_t>(); }
    ::testing::AssertionResult anUploadIsHeld()
    {
        if (waitUntil([&] { return heldUploads() >= 1; }, 60, 0.05))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "no upload reached the service\n" << client.logTail(80);
    }
    std::set<std::string> namesInCollection() const
    {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(collection()))
            names.insert(entry.path().filename().string());
        return names;
    }
    std::size_t documentsOnTheService()
    {
        std::size_t count = 0;
        const auto records = state();
        for (const auto& document : records["documents"])
            if (!document.value("trashed", false))
                ++count;
        return count;
    }
};

TEST_P(SecondSaveTest, TheNewestBytesReachTheServiceOnceTheRunningUploadEnds)
{
    const auto& row = GetParam();
    std::cout << "[ case ] " << row.name << std::endl;
    const std::string name = "notes.txt";
    const fs::path file = collection() / name;
    const std::string first = "the first save\n";
    std::string second;
    for (int line = 0; line < 400; ++line)
        second += "the second save, line " + std::to_string(line) + "\n";
    const std::uint64_t start = journalEnd();

    if (row.existingDocument) {
        write(file, "already on the service\n");
        ASSERT_TRUE(becomesOneDocument(name, "already on the service\n"));
    }
    holdUploads(true);
    write(file, first);
    ASSERT_TRUE(anUploadIsHeld());
    if (row.restart) {
        client.kill();
        // Never committed: the killed client heard no answer.
        holdUploads(false, true);
        holdUploads(true);
        client.launch(false);
        std::error_code error;
        ASSERT_TRUE(waitUntil([&] { return client.running() && fs::is_directory(collection(), error); }, 60, 0.1))
            << client.logTail();
        ASSERT_EQ(read(file), first);
        ASSERT_TRUE(anUploadIsHeld());
    }

    // Saved again while the service holds the first save's upload, until the queue has taken
    // the second save: started it, or set it to wait for the first.
    auto taken = [&] {
        const std::string log = client.logTail(std::size_t(-1));
        return occurrences(log, "Executing command <VCFileUpload") + occurrences(log, "Upload waits for the one");
    };
    const std::size_t before = taken();
    write(file, second);
    ASSERT_TRUE(waitUntil([&] { return taken() > before; }, kEventDeadlineSeconds, 0.02)) << client.logTail();
    holdUploads(false);

    ASSERT_TRUE(becomesOneDocument(name, second, 60));
    settle();
    EXPECT_TRUE(becomesOneDocument(name, second, 0)) << "and nothing replaced it after";
    EXPECT_EQ(documentsOnTheService(), 1u);
    EXPECT_EQ(read(file), second);
    EXPECT_EQ(namesInCollection(), std::set<std::string>{name});
    std::size_t created = 0;
    for (const auto& upload : uploadsSince(start))
        if (upload.value("status", 0) == 201)
            ++created;
    EXPECT_EQ(created, 1u) << "the file went up as a new document more than once";
}

INSTANTIATE_TEST_SUITE_P(Saves, SecondSaveTest,
                         ::testing::Values(SecondSave{"NewFile", false, false},
                                           SecondSave{"NewVersionOfADocument", true, false},
                                           SecondSave{"NewFileAfterARestart", false, true}),
                         [](const ::testing::TestParamInfo<SecondSave>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvia::test
