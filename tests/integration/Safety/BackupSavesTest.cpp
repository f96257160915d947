/*
 * Saves over an uploaded document in the ways of programs that keep the previous file as a backup,
 * and checks that the service sees one new version of the same document. Each round uploads a
 * first version, waits for things to settle, notes the document's ID, its version, the document
 * names and the journal's end, and then runs the save as a separate process. The notes must be
 * taken between the two writes, since the later checks are differences from them.
 */
#include "integration/Pipeline/DriveChangesFixture.h"

#include <sys/xattr.h>

#include <set>

namespace quorvia::test {
namespace {

class BackupSavesTest : public DriveChangesTest {
protected:
    static std::string documentID(const fs::path& file)
    {
        char value[256];
        // The value comes without a terminator, so its length is taken from the result. A missing
        // attribute, an error or an empty value all give an empty string, which matches no real
        // ID.
        const ssize_t size = ::getxattr(file.c_str(), "user.documentID", value, sizeof value);
        return size > 0 ? std::string(value, static_cast<std::size_t>(size)) : std::string();
    }
    std::set<std::string> documentNames()
    {
        std::set<std::string> names;
        const auto records = state();  // held: the loop reads into it
        for (const auto& document : records["documents"])
            if (!document.value("trashed", false))
                names.insert(document.value("filename", ""));
        return names;
    }
};

TEST_F(BackupSavesTest, ASaveThatKeepsABackupIsOneNewVersionAndTheBackupStaysLocal)
{
    const fs::path source = client.home().root() / "incoming.txt";
    const std::string folder = collection().string();
    // In each save the file that carried the document's ID moves to the backup name and a new file
    // takes the old name, so the ID has to follow the name and not the file. The numbered backup
    // ends in ".~1~" because it is the first for that file.
    const struct {
        const char* how;
        const char* name;
        const char* backup;  // the name the program gives the previous file
        std::vector<std::string> command;
    } saves[] = {
        {"cp --backup=simple", "one.txt", "one.txt~", {"cp", "--backup=simple", source.string(), folder + "/one.txt"}},
        {"cp --backup=numbered", "two.txt", "two.txt.~1~",
         {"cp", "--backup=numbered", source.string(), folder + "/two.txt"}},
        {"rename to a backup name, then write", "three.txt", "three.txt~",
         {"python3", "-c",
          "import os,sys; f=sys.argv[1]; os.rename(f, f+'~'); open(f,'w').write(open(sys.argv[2]).read())",
          folder + "/three.txt", source.string()}},
    };
    for (const auto& save : saves) {
        SCOPED_TRACE(save.how);
        const std::string first = std::string("first version of ") + save.name;
        write(collection() / save.name, first);
        ASSERT_TRUE(becomesOneDocument(save.name, first));
        settle(1.5);
        const auto before = documentsNamed(save.name).at(0);
        // The document can be on the service before its ID is on the local file, so the save waits
        // for the attribute as well.
        ASSERT_TRUE(waitUntil([&] { return documentID(collection() / save.name) == before["id"]; }, kEventDeadlineSeconds, 0.1));
        const auto names = documentNames();
        // Uploads before this point belong to the first version and are left out of the count.
        const std::uint64_t since = journalEnd();

        const std::string content = std::string("saved by ") + save.how;
        write(source, content);
        ASSERT_EQ(run(save.command), 0);

        ASSERT_TRUE(becomesOneDocument(save.name, content));
        settle(1.5);
        const auto after = documentsNamed(save.name);
        ASSERT_EQ(after.size(), 1u);
        EXPECT_EQ(after[0]["id"], before["id"]) << "the document keeps its identity";
        // A second upload of the same save, or one of the half-written file, would raise the
        // version by more than one.
        EXPECT_EQ(after[0]["version"], before["version"].get<int>() + 1);
        EXPECT_EQ(uploadsSince(since).size(), 1u) << nlohmann::json(uploadsSince(since)).dump();
        EXPECT_EQ(documentID(collection() / save.name), before["id"]);
        // The comparison covers the names of earlier rounds too, so a backup uploaded late would
        // still show up.
        EXPECT_EQ(documentNames(), names) << "the backup never becomes a document";
        EXPECT_EQ(read(collection() / save.backup), first) << "the backup stays as it was, under its own name";
    }
}

}  // namespace
}  // namespace quorvia::test
