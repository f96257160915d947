/*
 * Creates, writes, truncates and opens files through the mount, then checks the content cache, the
 * records and the command queue. Closing a changed file should queue one release command, and it
 * may arrive after the shell has returned, so tests wait for the first and then pause to catch a
 * second. The later fixture puts the cache on a 1 MiB tmpfs to make writes fail for lack of space.
 * That tmpfs has to go after the drive is unmounted and before the base teardown runs.
 */
#include "MirrorDriveFixture.h"

#include "CoreLib/Persistence/DBLock.h"
#include "CoreLib/Persistence/MirrorTypes.h"

#include <fcntl.h>
#include <sys/mount.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace quorvia::test {
namespace {

using FileContents = MirrorDriveFixture;

TEST_F(FileContents, CreateWriteCloseMakesAFileRecordDataAndOneReleaseCommand)
{
    auto result = shell("printf 'new content' > " + at("/Acme/Projects/Specs/new.txt"));
    ASSERT_EQ(result.status, 0) << result.output;
    ASSERT_TRUE(runUntil([&] { return !releaseCommands().empty(); }, kEventDeadlineSeconds)) << "the release follows close";
    // The condition is never true, so this waits the full 0.3 seconds; a second release for the
    // same write would appear in that time and break the count below.
    runUntil([] { return false; }, 0.3);
    ASSERT_EQ(releaseCommands().size(), 1u);
    EXPECT_EQ(releaseCommands()[0]->path(), "/Acme/Projects/Specs/new.txt");
    EXPECT_EQ(releaseCommands()[0]->tenantID(), "t1");

    std::shared_ptr<DBFile> record;
    // The identifier of the new record is not known beforehand, so the record is found by its file
    // name.
    for (const auto& file : tenantDao->file().findAll())
        if (file->filename() == "new.txt")
            record = file;
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->document());
    // Without a document, the cached content lies under the file record's own identifier.
    auto dataFile = std::filesystem::path(downloads) / record->entityID() / "1" / record->entityID();
    std::ifstream stream(dataFile);
    std::string content((std::istreambuf_iterator<char>(stream)), {});
    EXPECT_EQ(content, "new content");

    EXPECT_EQ(shell("cat " + at("/Acme/Projects/Specs/new.txt")).output, "new content");
    // "new content" has 11 bytes, and stat adds the newline.
    EXPECT_EQ(shell("stat -c %s " + at("/Acme/Projects/Specs/new.txt")).output, "11\n");
}

TEST_F(FileContents, ANewFileIsInTheStoreWhenItsCloseReturns)
{
    // The create posts the save of its record; written or not, the first close answers only
    // after that save is made.
    for (const std::string name : {"written.txt", "touched.txt"}) {
        const auto path = at("/Acme/Projects/Specs/" + name);
        // Both commands create the file and close it, but only printf writes to it, so the two
        // ways to a first close are covered.
        auto result = shell(name == "written.txt" ? "printf 'x' > " + path : "touch " + path);
        ASSERT_EQ(result.status, 0) << result.output;
        std::shared_ptr<DBFile> record;
        for (const auto& file : tenantDao->file().findAll())
            if (file->filename() == name)
                record = file;
        ASSERT_TRUE(record) << name;
        // Checked straight after the shell returns, without runUntil, because a wait would also
        // accept a save made later than the close.
        EXPECT_FALSE(record->isInserted()) << name << " is not saved yet";
    }
}

TEST_F(FileContents, EmptyingAnExistingDocumentIsAWrite)
{
    // The colon command writes nothing; the redirection alone empties the file as it opens it. The
    // change from 5 bytes to 0 must count as a write.
    auto result = shell(": > " + at("/Acme/Projects/Specs/a.txt"));
    ASSERT_EQ(result.status, 0) << result.output;
    ASSERT_TRUE(runUntil([&] { return !releaseCommands().empty(); }, kEventDeadlineSeconds));
    runUntil([] { return false; }, 0.3);
    EXPECT_EQ(releaseCommands().size(), 1u);
    // The cached file of d1 is emptied under its old path, not replaced by one elsewhere.
    EXPECT_EQ(std::filesystem::file_size(std::filesystem::path(downloads) / "d1" / "1" / "d1"), 0u);
    EXPECT_EQ(shell("stat -c %s " + at("/Acme/Projects/Specs/a.txt")).output, "0\n");
}

TEST_F(FileContents, TruncationByPathToAnotherSizeIsUploaded)
{
    auto result = shell("truncate -s 2 " + at("/Acme/Projects/Specs/a.txt"));
    ASSERT_EQ(result.status, 0) << result.output;
    // There is no wait before this check: the command has to be in the queue when the shell call
    // returns.
    EXPECT_EQ(releaseCommands().size(), 1u);
    EXPECT_EQ(shell("cat " + at("/Acme/Projects/Specs/a.txt")).output, "he");
}

TEST_F(FileContents, ReadingWithoutWritingQueuesNothing)
{
    EXPECT_EQ(shell("cat " + at("/Acme/Projects/Specs/a.txt")).output, "hello");
    // An empty queue proves little straight after the close, so a late command is given time to
    // appear.
    runUntil([] { return false; }, 0.3);
    EXPECT_TRUE(vfs->commandQueue().vfsCommands().empty());
}

TEST_F(FileContents, NewEmptyFileQueuesOneReleaseCommand)
{
    // An empty new file must reach the server too; touching it again is no new version.
    auto result = shell("touch " + at("/Acme/Projects/Specs/empty.txt") + " && touch " + at("/Acme/Projects/Specs/empty.txt"));
    ASSERT_EQ(result.status, 0) << result.output;
    ASSERT_TRUE(runUntil([&] { return !releaseCommands().empty(); }, kEventDeadlineSeconds));
    runUntil([] { return false; }, 0.3);
    // Two touches mean two closes, yet the count stays at one.
    ASSERT_EQ(releaseCommands().size(), 1u);
    EXPECT_EQ(releaseCommands()[0]->path(), "/Acme/Projects/Specs/empty.txt");
}

TEST_F(FileContents, DocumentLockedByAnotherUserOpensOnlyForReading)
{
    auto lock = tenantDao->lock().insertNew();
    // The kind of lock is carried by its entity identifier, so this constant is what makes the
    // document refuse writers.
    lock->setEntityID(kLockCreateNewVersion);
    tenantDao->document().findByID("d1")->addLocksObject(lock);
    tenantDao->save();

    EXPECT_EQ(shell("cat " + at("/Acme/Projects/Specs/a.txt")).output, "hello");
    // Each of these asks for write access, so the refusal has to come from open itself, before a
    // byte is written.
    for (int flags : {O_WRONLY, O_RDWR, O_WRONLY | O_APPEND}) {
        auto error = offMain([path = at("/Acme/Projects/Specs/a.txt"), flags] {
            int descriptor = ::open(path.c_str(), flags);
            if (descriptor < 0)
                return errno;
            ::close(descriptor);
            return 0;
        });
        EXPECT_EQ(error, EACCES) << "flags " << flags;
    }
    // Status flags beside O_RDONLY still only read.
    for (int flags : {O_RDONLY | O_NONBLOCK, O_RDONLY | O_NOATIME, O_RDONLY | O_APPEND}) {
        // O_RDONLY is 0 on Linux, so these values consist of status bits alone. The access mode
        // has to be masked out of the flags: comparing the whole value with O_RDONLY would refuse
        // all three.
        auto error = offMain([path = at("/Acme/Projects/Specs/a.txt"), flags] {
            int descriptor = ::open(path.c_str(), flags);
            if (descriptor < 0)
                return errno;
            ::close(descriptor);
            return 0;
        });
        EXPECT_EQ(error, 0) << "flags " << flags;
    }
    runUntil([] { return false; }, 0.3);
    EXPECT_TRUE(vfs->commandQueue().vfsCommands().empty());
    EXPECT_EQ(shell("cat " + at("/Acme/Projects/Specs/a.txt")).output, "hello");
}

// The content cache on a small file system of its own, so that writes run out of space.
class FullContentCache : public MirrorDriveFixture {
protected:
    void SetUp() override
    {
        MirrorDriveFixture::SetUp();
        if (HasFatalFailure())
            return;
        // Mounted after the base SetUp, over the downloads folder it prepared, so content cached
        // there before is hidden. Mounting needs the privilege to do so; without it the test fails
        // here.
        ASSERT_EQ(::mount("tmpfs", downloads.c_str(), "tmpfs", 0, "size=1m,mode=0700"), 0) << std::strerror(errno);
        // Reached only if the mount succeeded, because ASSERT returns on failure. TearDown
        // therefore never detaches a mount that was not made.
        mountedCache = true;
        vfs->environment().notifyUser = [this](const std::string& text) {
            // The notice may come from a thread other than the one that runs the test, so the list
            // is changed under the lock.
            std::lock_guard lock(noticesMutex);
            notices.push_back(text);
        };
    }
    void TearDown() override
    {
        // The drive goes first, since it works on files inside the tmpfs. The wait ends only when
        // the drive is unmounted and its fuse object is gone too.
        if (vfs->mounted()) {
            logoutInProcess = true;
            vfs->unmount();
            EXPECT_TRUE(runUntil([&] { return !vfs->mounted() && !vfs->fuse(); }, kEventDeadlineSeconds));
        }
        // MNT_DETACH takes the mount out of the tree even if a file in it is still open, so a
        // leftover descriptor cannot block the teardown.
        if (mountedCache)
            ::umount2(downloads.c_str(), MNT_DETACH);
        MirrorDriveFixture::TearDown();
    }
    std::vector<std::string> noticesShown()
    {
        std::lock_guard lock(noticesMutex);
        // Returns a copy made under the lock, so the caller can compare it while new notices
        // arrive.
        return notices;
    }

    bool mountedCache = false;
    std::mutex noticesMutex;
    std::vector<std::string> notices;  // guarded by noticesMutex
};

TEST_F(FullContentCache, AFailedWriteIsNeverUploadedUntilTheFileIsWrittenAgain)
{
    const std::string path = at("/Acme/Projects/Specs/large.bin");
    // 4194304 bytes are 4 MiB, four times what the tmpfs holds, so the write must fail partway.
    auto result = shell("(head -c 4194304 /dev/zero > " + path + ")");
    EXPECT_NE(result.status, 0) << "the copy learns that the disk is full";
    EXPECT_NE(result.output.find("No space left"), std::string::npos) << result.output;
    // Closed again without a complete content: neither a document nor an empty one.
    ASSERT_EQ(shell("touch " + path).status, 0);
    runUntil([] { return false; }, 0.5);
    EXPECT_TRUE(releaseCommands().empty()) << "partial content is no version";
    // The list is compared as a whole: one failed copy gives one notice, and the later touch adds
    // none.
    EXPECT_EQ(noticesShown(), std::vector<std::string>{"There was an error writing large.bin."});

    // Written again in full: the mark is gone and the file is released as usual.
    ASSERT_EQ(shell("printf 'small' > " + path).status, 0);
    ASSERT_TRUE(runUntil([&] { return !releaseCommands().empty(); }, kEventDeadlineSeconds));
    EXPECT_EQ(shell("cat " + path).output, "small");
    EXPECT_EQ(noticesShown().size(), 1u);
}

TEST_F(FileContents, FailedTruncationReportsItsError)
{
    // The content behind the file is gone from the cache: a truncation cannot succeed.
    std::filesystem::remove(std::filesystem::path(downloads) / "d1" / "1" / "d1");
    // Python turns the errno ENOENT into FileNotFoundError, so the output shows which error the
    // drive returned and not just that it failed.
    auto result = shell("python3 -c 'import os,sys; os.truncate(sys.argv[1], 2)' " + at("/Acme/Projects/Specs/a.txt"));
    EXPECT_NE(result.status, 0);
    EXPECT_NE(result.output.find("FileNotFoundError"), std::string::npos) << result.output;
    runUntil([] { return false; }, 0.3);
    EXPECT_TRUE(releaseCommands().empty());
}

TEST_F(FileContents, ModificationTimeIsCurrentAfterWritesThatDoNotTruncate)
{
    const std::string path = at("/Acme/Projects/Specs/a.txt");
    // Sets a time in 2001, far enough back that an unchanged value cannot pass for a current one.
    ASSERT_EQ(shell("touch -d @978307200 " + path).status, 0);
    EXPECT_EQ(shell("stat -c %Y " + path).output, "978307200\n");
    // Taken before the write, so the new modification time should not be earlier than this.
    const auto start = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
    // Overwrites one byte in place, as databases and editors of large files do.
    auto result = shell("python3 -c 'import sys; f=open(sys.argv[1],\"r+b\"); f.write(b\"J\"); f.close()' " + path);
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(shell("cat " + path).output, "Jello");
    // One second of slack, because file times can come from a coarser clock: with start at 100, a
    // stamp of 99 still passes.
    EXPECT_GE(std::stoll(shell("stat -c %Y " + path).output), start - 1);
}

TEST_F(FileContents, DocumentWithoutLocalContentOrWithAnUnsafeIdentifierDoesNotOpen)
{
    // A server identifier that is no plain name never leads outside the content cache.
    auto document = tenantDao->document().insertNew();
    // As a folder name, ".." would lead out of the downloads folder. The file record below gives
    // the document an ordinary name, so the path itself can be found.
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

    // The folder made above lets the escaping path resolve, so a missing folder cannot be what
    // stops odd.txt from opening. b.pdf is refused for the other reason, having no cached content.
    // Both names exist on the drive, hence EACCES and not ENOENT.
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
