#include "integration/Pipeline/DriveChangesFixture.h"

#include <map>

namespace quorvia::test {
namespace {

using CrashRecoveryTest = DriveChangesTest;

// Killed while the service holds uploads uncommitted (so none of them has been answered), the
// client sends every file after a restart: all on the service byte for byte, none twice.
TEST_F(CrashRecoveryTest, UploadsCutOffByAKillAreAllSentAfterTheRestart)
{
    constexpr int kFiles = 50;
    client.server().control("POST", "hold-uploads", {{"hold", true}});
    std::map<std::string, std::string> contents;
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "file-" + std::to_string(i) + ".bin";
        std::string content;
        for (int line = 0; line <= i * 7; ++line)
            content += name + " line " + std::to_string(line) + (i % 2 ? "\r\n" : "\n");
        content.push_back(static_cast<char>(i));
        contents[name] = content;
        write(collection() / name, content);
    }
    auto waiting = [&] { return client.server().control("GET", "hold-uploads")["waiting"].get<std::size_t>(); };
    ASSERT_TRUE(waitUntil([&] { return waiting() >= 1; }, 30, 0.05)) << client.logTail();
    client.kill();

    client.server().control("POST", "hold-uploads", {{"hold", false}, {"discard", true}});
    ASSERT_TRUE(state()["documents"].empty()) << "nothing was committed unanswered";
    const std::uint64_t before = journalEnd();
    client.launch(false);
    // The dead drive answers nothing until the new client has mounted it again.
    std::error_code error;
    ASSERT_TRUE(waitUntil([&] { return client.running() && fs::is_directory(collection(), error); }, 60, 0.1))
        << client.logTail();

    for (const auto& [name, content] : contents)
        ASSERT_TRUE(becomesOneDocument(name, content, 120)) << name;
    settle();
    EXPECT_EQ(state()["documents"].size(), contents.size());
    std::map<std::string, int> committed;
    for (const auto& upload : uploadsSince(before))
        if (upload.value("status", 0) == 201)
            ++committed[upload["body"]["metadata"]["document"]["filename"]];
    for (const auto& [name, count] : committed)
        EXPECT_EQ(count, 1) << name << " uploaded more than once";
}

}  // namespace
}  // namespace quorvia::test
