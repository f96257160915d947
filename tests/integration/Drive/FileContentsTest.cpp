#include "MirrorDriveFixture.h"

#include "CoreLib/Persistence/DBLock.h"
#include "CoreLib/Persistence/MirrorTypes.h"

#include <fcntl.h>

namespace quorvia::test {
namespace {

using FileContents = MirrorDriveFixture;

TEST_F(FileContents, CreateWriteCloseMakesAFileRecordDataAndOneReleaseCommand)
{
    auto result = shell("printf 'new content' > " + at("/Acme/Projects/Specs/new.txt"));
    ASSERT_EQ(result.status, 0) << result.output;
    ASSERT_TRUE(runUntil([&] { return !releaseCommands().empty(); }, 10)) << "the release follows close";
    runUntil([] { return false; }, 0.3);
    ASSERT_EQ(releaseCommands().size(), 1u);
    EXPECT_EQ(releaseCommands()[0]->path(), "/Acme/Projects/Specs/new.txt");
    EXPECT_EQ(releaseCommands()[0]->tenantID(), "t1");

    std::shared_ptr<DBFile> record;
    for (const auto& file : tenantDao->file().findAll())
        if (file->filename() == "new.txt")
            record = file;
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->document());
    auto dataFile = std::filesystem::path(downloads) / record->entityID() / "1" / record->entityID();
    std::ifstream stream(dataFile);
    std::string content((std::istreambuf_iterator<char>(stream)), {});
    EXPECT_EQ(content, "new content");

    EXPECT_EQ(shell("cat " + at("/Acme/Projects/Specs/new.txt")).output, "new content");
    EXPECT_EQ(shell("stat -c %s " + at("/Acme/Projects/Specs/new.txt")).output, "11\n");
}

TEST_F(FileContents, EmptyingAnExistingDocumentIsAWrite)
{
    auto result = shell(": > " + at("/Acme/Projects/Specs/a.txt"));
    ASSERT_EQ(result.status, 0) << result.output;
    ASSERT_TRUE(runUntil([&] { return !releaseCommands().empty(); }, 10));
    runUntil([] { return false; }, 0.3);
    EXPECT_EQ(releaseCommands().size(), 1u);
    EXPECT_EQ(std::filesystem::file_size(std::filesystem::path(downloads) / "d1" / "1" / "d1"), 0u);
    EXPECT_EQ(shell("stat -c %s " + at("/Acme/Projects/Specs/a.txt")).output, "0\n");
}

TEST_F(FileContents, TruncationByPathToAnotherSizeIsUploaded)
{
    auto result = shell("truncate -s 2 " + at("/Acme/Projects/Specs/a.txt"));
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(releaseCommands().size(), 1u);
    EXPECT_EQ(shell("cat " + at("/Acme/Projects/Specs/a.txt")).output, "he");
}

TEST_F(FileContents, ReadingWithoutWritingQueuesNothing)
{
    EXPECT_EQ(shell("cat " + at("/Acme/Projects/Specs/a.txt")).output, "hello");
    runUntil([] { return false; }, 0.3);
    EXPECT_TRUE(vfs->commandQueue().vfsCommands().empty());
}

TEST_F(FileContents, NewEmptyFileQueuesOneReleaseCommand)
{
    // An empty new file must reach the server too; touching it again is no new version.
    auto result = shell("touch " + at("/Acme/Projects/Specs/empty.txt") + " && touch " + at("/Acme/Projects/Specs/empty.txt"));
    ASSERT_EQ(result.status, 0) << result.output;
    ASSERT_TRUE(runUntil([&] { return !releaseCommands().empty(); }, 10));
    runUntil([] { return false; }, 0.3);
    ASSERT_EQ(releaseCommands().size(), 1u);
    EXPECT_EQ(releaseCommands()[0]->path(), "/Acme/Projects/Specs/empty.txt");
}

TEST_F(FileContents, DocumentLockedByAnotherUserOpensOnlyForReading)
{
    auto lock = tenantDao->lock().insertNew();
    lock->setEntityID(kLockCreateNewVersion);
    tenantDao->document().findByID("d1")->addLocksObject(lock);
    tenantDao->save();

    EXPECT_EQ(shell("cat " + at("/Acme/Projects/Specs/a.txt")).output, "hello");
    for (int flags : {O_WRONLY, O_RDWR, O_RDONLY | O_APPEND}) {
        auto error = offMain([path = at("/Acme/Projects/Specs/a.txt"), flags] {
            int descriptor = ::open(path.c_str(), flags);
            if (descriptor < 0)
                return errno;
            ::close(descriptor);
            return 0;
        });
        EXPECT_EQ(error, EACCES) << "flags " << flags;
    }
    runUntil([] { return false; }, 0.3);
    EXPECT_TRUE(vfs->commandQueue().vfsCommands().empty());
    EXPECT_EQ(shell("cat " + at("/Acme/Projects/Specs/a.txt")).output, "hello");
}

TEST_F(FileContents, DocumentWithoutLocalContentOrWithAnUnsafeIdentifierDoesNotOpen)
{
    // A server identifier that is no plain name never leads outside the content cache.
    auto document = tenantDao->document().insertNew();
    document->setEntityID("..");
    document->setVersion(1);
    document->setDiskVersion(1);
    auto file = tenantDao->file().insertNew();
    file->setEntityID("file-odd");
    file->setFilename("odd.txt");
    file->setDocument(document);
    file->setParent(projects);
    tenantDao->save();
    // Where "downloads/../1/.." would resolve, were the identifier used as a folder name.
    std::filesystem::create_directories(std::filesystem::path(downloads) / ".." / "1");

    for (const char* path : {"/Acme/Projects/Specs/b.pdf", "/Acme/Projects/odd.txt"}) {
        auto error = offMain([path = at(path)] {
            int descriptor = ::open(path.c_str(), O_RDONLY);
            if (descriptor >= 0) {
                ::close(descriptor);
                return 0;
            }
            return errno;
        });
        EXPECT_EQ(error, EACCES) << path;
    }
}

}  // namespace
}  // namespace quorvia::test
