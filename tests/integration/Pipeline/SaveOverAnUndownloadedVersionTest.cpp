#include "integration/Pipeline/DriveChangesFixture.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace quorvia::test {
namespace {

// A program saves by writing a temporary and renaming it over a document whose newer version
// (a colleague's) is recorded while its bytes are not on this computer: the download was
// refused for good, and none runs. The rename either makes the saved bytes the document, or is
// refused with the temporary intact; the saved bytes are never lost.
class SaveOverAnUndownloadedVersionTest : public DriveChangesTest {};

TEST_F(SaveOverAnUndownloadedVersionTest, TheSavedBytesBecomeTheDocumentOrTheRenameIsRefused)
{
    write(collection() / "Report.txt", "first words");
    ASSERT_TRUE(becomesOneDocument("Report.txt", "first words"));
    settle(1.5);
    const std::string id = documentsNamed("Report.txt").at(0)["id"];

    client.server().addFault(
        {{"method", "GET"}, {"path", "/api/document/" + id + ";version=*"}, {"status", 404}, {"times", 0}});
    const auto since = journalEnd();
    client.server().control("POST", "event",
                            {{"tenant", kTenant},
                             {"type", "document-new-version-uploaded"},
                             {"document-id", id},
                             {"content", "the colleague's words"}});
    // The client took the new version in and asked for its bytes, in vain.
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const auto& entry : client.server().journal(since))
                if (entry.value("method", "") == "GET" && entry.value("status", 0) == 404 &&
                    entry.value("path", "").find(";version=2") != std::string::npos)
                    return true;
            return false;
        },
        60, 0.1))
        << client.logTail();
    settle(1.5);

    const std::string saved = "my saved words";
    const fs::path temporary = collection() / ".Report.txt.tmp-save";
    write(temporary, saved);
    const int renamed = std::rename(temporary.c_str(), (collection() / "Report.txt").c_str());
    if (renamed != 0) {
        EXPECT_EQ(read(temporary), saved) << "a refused rename keeps the temporary whole";
        return;
    }
    EXPECT_FALSE(fs::exists(temporary));
    EXPECT_EQ(read(collection() / "Report.txt"), saved) << client.logTail();
    // The saved bytes go up as the document's version, or, since the colleague's version came
    // after the one they were saved over, the document shows the conflict the client makes of
    // that; either way they stay the document here, and nothing empty is sent for them.
    const std::string savedHash = md5Hex(saved);
    EXPECT_TRUE(waitUntil(
        [&] {
            for (const auto& document : documentsNamed("Report.txt"))
                if (document.value("hash", "") == savedHash)
                    return true;
            return client.logTail(400).find("Document Report.txt is in conflict") != std::string::npos;
        },
        60, 0.2))
        << state().dump() << client.logTail();
    settle(2);
    EXPECT_EQ(read(collection() / "Report.txt"), saved);
    for (const auto& upload : uploadsSince(since))
        EXPECT_NE(upload.value("upload-size", -1), 0) << upload.dump();
}

}  // namespace
}  // namespace quorvia::test
