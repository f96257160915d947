/*
 * Exercises the mounted drive with ordinary system calls and checks both sides: the result the
 * kernel hands back, and the calls the delegate recorded on the way. Tests seed the delegate's
 * tree first, then act through paths under the mount. The drive's calls are answered on other
 * threads, so direct access to the delegate's fields takes its mutex, and effects that arrive
 * after a system call has returned are polled for with a deadline. The flag test at the end needs
 * no mount.
 */
#include "DriveFixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

namespace quorvia::test {
namespace {

using DriveOperations = DriveFixture;

// Keeps the dot entries and sorts by byte value, because readdir promises no order. A folder that
// cannot be opened gives an empty list, which differs from an empty folder's "." and "..".
std::vector<std::string> listFolder(const std::string& path)
{
    std::vector<std::string> names;
    DIR* folder = opendir(path.c_str());
    if (!folder)
        return names;
    while (dirent* entry = readdir(folder))
        names.emplace_back(entry->d_name);
    closedir(folder);
    std::sort(names.begin(), names.end());
    return names;
}

// A file that cannot be opened also reads as an empty string.
std::string readWhole(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

// Wrap the system call directly in the argument: errno is read right after it, before another call
// can change it. Any result of zero or more counts as success.
int errnoOf(int result)
{
    return result < 0 ? errno : 0;
}

TEST_F(DriveOperations, ListingShowsDotEntriesAndSkipsNamesTheKernelCannotList)
{
    delegate->addFolder("/Tenant");
    delegate->addFile("/notes.txt", "hello");
    {
        std::lock_guard lock(delegate->mutex);
        // The edge lies at 255 bytes: 256 is dropped and 255 is listed. The explicit length 8
        // keeps the null byte inside the name, where a plain literal would end at "nul".
        delegate->extraNames["/"] = {"", ".", "..", std::string(256, 'n'), std::string("nul\0byte", 8),
                                     std::string(255, 'k')};
    }

    // Each dot entry shows once although the delegate also offers both. Byte order puts the
    // capital T before k and n.
    EXPECT_EQ(listFolder(mountPath),
              (std::vector<std::string>{".", "..", "Tenant", std::string(255, 'k'), "notes.txt"}));
    EXPECT_EQ(reportedMountPath, mountPath);
}

TEST_F(DriveOperations, AttributesMapOntoStat)
{
    delegate->addFolder("/Tenant");
    delegate->addFile("/Tenant/report.pdf", std::string(1000, 'x'));

    struct stat folder {};
    ASSERT_EQ(stat(at("/Tenant").c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode, S_IFDIR | 0700u);
    EXPECT_EQ(folder.st_nlink, 2u);

    struct stat file {};
    ASSERT_EQ(stat(at("/Tenant/report.pdf").c_str(), &file), 0);
    EXPECT_EQ(file.st_mode, S_IFREG | 0600u);
    EXPECT_EQ(file.st_nlink, 1u);
    EXPECT_EQ(file.st_size, 1000);
    // Counted in units of 512 bytes, rounded up: 1000 bytes take 2.
    EXPECT_EQ(file.st_blocks, 2);
    EXPECT_EQ(file.st_uid, getuid());
    EXPECT_EQ(file.st_gid, getgid());
    EXPECT_EQ(file.st_mtim.tv_sec, 1'700'000'000);
    EXPECT_EQ(file.st_ctim.tv_sec, 1'700'000'000);

    struct stat missing {};
    EXPECT_EQ(errnoOf(stat(at("/Tenant/missing").c_str(), &missing)), ENOENT);

    struct statvfs volume {};
    ASSERT_EQ(statvfs(at("/Tenant").c_str(), &volume), 0);
    EXPECT_EQ(volume.f_frsize, 4096u);
    // 2621440 blocks of 4096 bytes make 10 GiB, all of it reported as available.
    EXPECT_EQ(volume.f_blocks, 2621440u);
    EXPECT_EQ(volume.f_bavail, 2621440u);
}

// Each closed handle leads to one release, so reading /doc.txt and creating /new.txt account for
// the two awaited further down.
TEST_F(DriveOperations, ReadsWritesAndReleasesThroughTheDelegate)
{
    delegate->addFile("/doc.txt", "server bytes");
    EXPECT_EQ(readWhole(at("/doc.txt")), "server bytes");

    {
        // The inner scope closes the stream, which pushes its buffered text to the drive before
        // the content is compared.
        std::ofstream created(at("/new.txt"), std::ios::binary);
        created << "typed on the drive";
    }
    {
        std::lock_guard lock(delegate->mutex);
        EXPECT_EQ(delegate->nodes["/new.txt"].content, "typed on the drive");
    }
    auto creates = delegate->callsNamed("create");
    ASSERT_EQ(creates.size(), 1u);
    // The mask can only be read by setting it, so it is set to 0 and put straight back. With a
    // mask of 022 the expected permissions are 0644.
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(creates[0].attributes.posixPermissions, 0666u & ~mask);
    // The kernel sends the release after close has returned.
    EXPECT_TRUE(waitUntil([&] { return delegate->callsNamed("release").size() == 2; }, kEventDeadlineSeconds, 0.01));

    // Emptying an existing file reaches the delegate as an open that keeps O_TRUNC.
    int descriptor = open(at("/doc.txt").c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(descriptor, 0);
    close(descriptor);
    // Copied before the next `readWhole`, whose own open would otherwise be the last one recorded.
    auto opens = delegate->callsNamed("open");
    ASSERT_FALSE(opens.empty());
    EXPECT_EQ(opens.back().flags, O_WRONLY | O_TRUNC);
    EXPECT_EQ(readWhole(at("/doc.txt")), "");
}

TEST_F(DriveOperations, FlushesReachTheDelegateAndReportItsFailure)
{
    // Unanswered, the kernel would take every later flush as done: a lost write would look saved.
    delegate->addFile("/doc.txt", "bytes");
    delegate->addFile("/failing.txt", "bytes");
    // Pairs each flush call with a file that accepts it and one whose flush the delegate fails, so
    // both the arrival of the call and the way back of its error are checked.
    const struct {
        const char* path;
        int (*flush)(int);
        const char* operation;
        int error;
    } cases[] = {
        {"/doc.txt", ::fsync, "fsync", 0},
        {"/doc.txt", ::fdatasync, "fdatasync", 0},
        {"/failing.txt", ::fsync, "fsync", EIO},
        {"/failing.txt", ::fdatasync, "fdatasync", EIO},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(std::string(each.path) + " " + each.operation);
        int descriptor = open(at(each.path).c_str(), O_WRONLY);
        ASSERT_GE(descriptor, 0);
        // Operations recur across the rows, so each round compares with its own starting count:
        // the third row finds one fsync recorded already and expects two.
        const auto before = delegate->callsNamed(each.operation).size();
        EXPECT_EQ(errnoOf(each.flush(descriptor)), each.error);
        close(descriptor);
        auto calls = delegate->callsNamed(each.operation);
        ASSERT_EQ(calls.size(), before + 1);
        EXPECT_EQ(calls.back().path, each.path);
    }
}

// Five changes lead to three setAttributes calls: the truncation by path, the modification date,
// and the truncation through the handle. Setting only the access time succeeds without reaching
// the delegate, and the refused fallocate is recorded under its own name.
TEST_F(DriveOperations, AttributeChangesBecomeSetAttributes)
{
    delegate->addFile("/doc.txt", "0123456789");

    ASSERT_EQ(truncate(at("/doc.txt").c_str(), 4), 0);
    // The first entry is the access time and the second the modification time; UTIME_OMIT leaves
    // its entry unchanged.
    timespec times[2] = {{0, UTIME_OMIT}, {1'600'000'000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, at("/doc.txt").c_str(), times, 0), 0);
    timespec onlyAccess[2] = {{1'600'000'000, 0}, {0, UTIME_OMIT}};
    ASSERT_EQ(utimensat(AT_FDCWD, at("/doc.txt").c_str(), onlyAccess, 0), 0);
    int descriptor = open(at("/doc.txt").c_str(), O_RDWR);
    ASSERT_GE(descriptor, 0);
    EXPECT_EQ(ftruncate(descriptor, 2), 0);
    EXPECT_EQ(errnoOf(fallocate(descriptor, 0, 0, 100)), EOPNOTSUPP);
    close(descriptor);

    auto changes = delegate->callsNamed("setAttributes");
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[0].attributes.size, 4);
    EXPECT_EQ(changes[1].attributes.modificationDate, FileAttributes::Date(std::chrono::seconds(1'600'000'000)));
    // A change of date must carry no size, or the delegate could not tell it from a truncation.
    EXPECT_FALSE(changes[1].attributes.size);
    EXPECT_EQ(changes[2].attributes.size, 2);
    EXPECT_EQ(changes[2].flags, 1) << "a truncation through a handle carries it";
    EXPECT_EQ(delegate->callsNamed("preallocate").size(), 1u);
}

// The delegate turns down the first calls without naming an error, and the drive picks one to suit
// the operation: EEXIST for mkdir, EACCES for open, EBADF for write. The rmdir row covers a
// refusal that brings its own code, which must come through as given.
TEST_F(DriveOperations, RefusalsWithoutACodeGetTheOperationsOwnCode)
{
    delegate->addFile("/locked.txt", "x");
    delegate->addFile("/echo.txt", "");
    delegate->addFolder("/archived");

    struct Case {
        const char* what;
        std::function<int()> call;
        int expected;
    };
    std::vector<Case> cases{
        {"mkdir refused", [&] { return errnoOf(mkdir(at("/refused").c_str(), 0755)); }, EEXIST},
        {"open refused", [&] { return errnoOf(open(at("/locked.txt").c_str(), O_RDONLY)); }, EACCES},
        {"rmdir with a code", [&] { return errnoOf(rmdir(at("/archived").c_str())); }, EACCES},
        {"write refused",
         [&] {
             int descriptor = open(at("/echo.txt").c_str(), O_WRONLY);
             // The error is taken before close, which may overwrite errno.
             int result = errnoOf(static_cast<int>(write(descriptor, "abc", 3)));
             close(descriptor);
             return result;
         },
         EBADF},
        {"setxattr on a folder", [&] { return errnoOf(setxattr(at("/archived").c_str(), "user.tag", "v", 1, 0)); },
         ENOTSUP},
        {"removexattr on a folder", [&] { return errnoOf(removexattr(at("/archived").c_str(), "user.tag")); },
         ENODATA},
        // The drive holds no links of either kind.
        {"symlink", [&] { return errnoOf(symlink("target", at("/link").c_str())); }, EPERM},
        {"link", [&] { return errnoOf(link(at("/locked.txt").c_str(), at("/hard").c_str())); }, EPERM},
    };
    // The calls run here in table order, not where the table is built; the text names the row that
    // failed.
    for (const auto& testCase : cases)
        EXPECT_EQ(testCase.call(), testCase.expected) << testCase.what;
}

TEST_F(DriveOperations, RenameFlags)
{
    delegate->addFile("/a.txt", "a");
    delegate->addFile("/b.txt", "b");
    {
        std::lock_guard lock(delegate->mutex);
        // Known to the delegate but not shown by the drive. Were it visible, the kernel would
        // refuse the no-replace rename by itself and the delegate's own refusal would go untested.
        delegate->hiddenPaths.insert("/pending-delete.txt");
    }

    EXPECT_EQ(errnoOf(renameat2(AT_FDCWD, at("/a.txt").c_str(), AT_FDCWD, at("/b.txt").c_str(), RENAME_EXCHANGE)),
              EINVAL);
    EXPECT_EQ(errnoOf(renameat2(AT_FDCWD, at("/a.txt").c_str(), AT_FDCWD, at("/pending-delete.txt").c_str(),
                                RENAME_NOREPLACE)),
              EEXIST);
    EXPECT_EQ(errnoOf(renameat2(AT_FDCWD, at("/a.txt").c_str(), AT_FDCWD, at("/c.txt").c_str(), RENAME_NOREPLACE)),
              0);
    // A plain rename replaces its target, so /b.txt ends with the content that began in /a.txt and
    // travelled through /c.txt.
    EXPECT_EQ(errnoOf(rename(at("/c.txt").c_str(), at("/b.txt").c_str())), 0);

    auto moves = delegate->callsNamed("move");
    // In order these are the refused rename onto the hidden name, /a.txt to /c.txt, and /c.txt to
    // /b.txt. The refused one counts because it was asked of the delegate.
    ASSERT_EQ(moves.size(), 3u) << "the exchange never reaches the delegate";
    EXPECT_EQ(moves[0].flags, 1);
    EXPECT_EQ(moves[2].flags, 0);
    EXPECT_EQ(readWhole(at("/b.txt")), "a");
}

TEST_F(DriveOperations, ExtendedAttributeSizesAndUserNamespace)
{
    delegate->addFile("/doc.txt", "x");
    {
        std::lock_guard lock(delegate->mutex);
        // 71680 bytes, above the 65536 that Linux allows for one attribute value, so even a query
        // for its size must fail.
        delegate->computedPreviewData["/doc.txt"] = std::string(70 * 1024, 'p');
    }
    std::string path = at("/doc.txt");
    ASSERT_EQ(setxattr(path.c_str(), "user.tag", "blue", 4, 0), 0);
    // Storing under a computed name succeeds, and the name is listed later, but reads go on giving
    // the computed value instead of "mine".
    ASSERT_EQ(setxattr(path.c_str(), "user.documentID", "mine", 4, 0), 0);

    // Size queries, a short buffer and a value larger than any reader may take.
    EXPECT_EQ(getxattr(path.c_str(), "user.tag", nullptr, 0), 4);
    char small[2];
    // Two bytes cannot hold the four of "blue"; the call must fail and not return a shortened
    // value.
    EXPECT_EQ(errnoOf(static_cast<int>(getxattr(path.c_str(), "user.tag", small, sizeof small))), ERANGE);
    char value[64] = {};
    ASSERT_EQ(getxattr(path.c_str(), "user.tag", value, sizeof value), 4);
    EXPECT_EQ(std::string(value, 4), "blue");
    EXPECT_EQ(errnoOf(static_cast<int>(getxattr(path.c_str(), "user.previewData", nullptr, 0))), E2BIG);
    EXPECT_EQ(errnoOf(static_cast<int>(getxattr(path.c_str(), "user.missing", nullptr, 0))), ENODATA);

    // A computed name answers bare and as "user.<name>", ahead of a client's value.
    std::string expected = "doc/doc.txt";
    ASSERT_EQ(getxattr(path.c_str(), "user.documentID", value, sizeof value), static_cast<ssize_t>(expected.size()));
    EXPECT_EQ(std::string(value, expected.size()), expected);
    ASSERT_EQ(getxattr(path.c_str(), "documentID", value, sizeof value), static_cast<ssize_t>(expected.size()));

    // Only client names are listed.
    char names[256];
    ssize_t length = listxattr(path.c_str(), names, sizeof names);
    ASSERT_GT(length, 0);
    // Each name ends in a null byte: 15 + 1 and 8 + 1 make 25. The explicit length is needed to
    // compare past the first null.
    EXPECT_EQ(std::string(names, static_cast<size_t>(length)), std::string("user.documentID\0user.tag\0", 25));
    EXPECT_EQ(errnoOf(static_cast<int>(listxattr(path.c_str(), names, 3))), ERANGE);

    ASSERT_EQ(removexattr(path.c_str(), "user.tag"), 0);
    EXPECT_EQ(errnoOf(static_cast<int>(getxattr(path.c_str(), "user.tag", nullptr, 0))), ENODATA);
}

// The delegate answers names under /hop by way of the main thread. When that same thread is the
// one blocked in stat, nobody is left to run the queue, so the drive must answer EDEADLK at once.
TEST_F(DriveOperations, MainThreadCallThatWouldHopAnswersDeadlockInsteadOfHanging)
{
    delegate->addFolder("/hop");
    delegate->addFile("/hop/item", "x");

    // Under a watchdog rather than a timing: a hang fails the test instead of stalling it.
    std::atomic<bool> answered{false};
    std::thread watchdog([&] {
        if (!waitUntil([&] { return answered.load(); }, 30, 0.01)) {
            ADD_FAILURE() << "the main thread's call hung";
            // A thread stuck in a system call cannot be made to return from here, so ending the
            // process is the only way out.
            std::abort();
        }
    });
    struct stat status {};
    int result = errnoOf(stat(at("/hop/item").c_str(), &status));
    // Set before the join, as the watchdog leaves its loop early only on this flag.
    answered = true;
    watchdog.join();
    EXPECT_EQ(result, EDEADLK);

    // From another thread the same look-up hops to the main thread and succeeds.
    std::atomic<int> otherResult{-1};
    std::thread other([&] {
        struct stat otherStatus {};
        otherResult = errnoOf(stat(at("/hop/item").c_str(), &otherStatus));
    });
    // The queue must be served before the join: the other thread's stat waits for work that only
    // this loop carries out.
    mainQueue.runUntil([&] { return otherResult.load() != -1; });
    other.join();
    EXPECT_EQ(otherResult.load(), 0);
}

TEST_F(DriveOperations, CallerIsKnownByProcessAndExecutable)
{
    delegate->addFile("/whoami", "");
    // Each caller asks about a file of its own, so attributes the kernel kept from the first call
    // cannot answer the second in the delegate's place.
    delegate->addFile("/whoami-child", "");
    struct stat status {};
    ASSERT_EQ(stat(at("/whoami").c_str(), &status), 0);
    // A separate program gives the call another pid and another executable name than the test's.
    pid_t child = spawnProgram({"stat", "-c", "%s", at("/whoami-child")});
    ASSERT_GT(child, 0);
    EXPECT_EQ(waitForExit(child), 0);

    auto calls = delegate->callsNamed("whoami");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(calls[0].callerIsThisProcess);
    EXPECT_FALSE(calls[1].callerIsThisProcess);
    EXPECT_EQ(calls[1].callerExecutable, "stat");
}

TEST_F(DriveOperations, InvalidatedAttributesAreAskedForAgain)
{
    delegate->addFile("/doc.txt", "short");
    struct stat status {};
    ASSERT_EQ(stat(at("/doc.txt").c_str(), &status), 0);
    ASSERT_EQ(status.st_size, 5);
    // Changes the tree behind the kernel's back: the size goes from 5 to 15, but the kernel may go
    // on answering 5 until the path is invalidated.
    delegate->addFile("/doc.txt", "much longer now");
    drive->invalidatePath("/doc.txt");
    EXPECT_TRUE(waitUntil([&] { return stat(at("/doc.txt").c_str(), &status) == 0 && status.st_size == 15; }, kEventDeadlineSeconds, 0.01));
}

// A call that waits in the delegate holds only its own thread: other programs' calls, also in
// the same folder, are answered meanwhile.
TEST_F(DriveOperations, ACallThatWaitsHoldsUpNoOtherCall)
{
    delegate->addFolder("/held");
    delegate->addFile("/doc.txt", "beside");
    std::thread waiting([&] {
        struct stat status {};
        EXPECT_NE(stat(at("/held/never.txt").c_str(), &status), 0);
    });
    {
        // Waits until the call has really arrived in the delegate; otherwise the calls below might
        // run before anything was held and prove nothing.
        std::unique_lock lock(delegate->mutex);
        ASSERT_TRUE(delegate->heldChanged.wait_for(lock, 10s, [&] { return delegate->heldCalls == 1; }));
    }
    struct stat status {};
    EXPECT_EQ(stat(at("/doc.txt").c_str(), &status), 0);
    EXPECT_EQ(stat(at("/held").c_str(), &status), 0);
    std::ifstream file(at("/doc.txt"));
    std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "beside");
    {
        std::lock_guard lock(delegate->mutex);
        EXPECT_EQ(delegate->heldCalls, 1) << "the waiting call was still waiting";
        // Set under the mutex and followed by the notification, so the held call can end; without
        // it the join below would wait on.
        delegate->heldReleased = true;
    }
    delegate->heldChanged.notify_all();
    waiting.join();
}

// Calls that do not wait are served in the order the kernel sent them: a writer's release comes
// before the removal it asks for next, so the release still names the file it closes (after the
// removal it would carry no path, and the file's writes would be kept for no name).
TEST_F(DriveOperations, AWritersReleaseIsServedBeforeTheRemovalItAsksForNext)
{
    // One round could come out in the right order by chance; repeating it gives a wrong order many
    // openings to show.
    constexpr int kRounds = 100;
    for (int round = 0; round < kRounds; ++round) {
        const std::string path = "/written-" + std::to_string(round) + ".txt";
        {
            // The stream closes at the end of this scope, so the unlink follows at once on a close
            // whose release may still be under way.
            std::ofstream file(at(path));
            file << "round " << round;
        }
        ASSERT_EQ(unlink(at(path).c_str()), 0) << path;
    }
    // All releases must be in before the record is judged, since the last may arrive after its
    // unlink call has returned.
    ASSERT_TRUE(waitUntil([&] { return delegate->callsNamed("release").size() >= kRounds; }, kEventDeadlineSeconds));
    std::lock_guard lock(delegate->mutex);
    std::set<std::string> released;
    // Walks the calls in the order they were recorded, so a path is in `released` only if its
    // release came earlier. A release that lost its path would fail here too, as its file's name
    // would never enter the set.
    for (const auto& call : delegate->calls) {
        EXPECT_NE(call.operation, "move") << call.path << " was hidden instead of removed";
        if (call.operation == "release")
            released.insert(call.path);
        if (call.operation == "unlink") {
            EXPECT_TRUE(released.contains(call.path)) << call.path << " was removed before its release";
        }
    }
}

// A name found missing is kept by the kernel, so probes of it (lock files, a desktop's settings
// file) are not asked again, until its folder, the name itself, or everything is invalidated.
TEST_F(DriveOperations, MissingNamesAreKeptUntilTheirFolderIsInvalidated)
{
    delegate->addFolder("/folder");
    // Tells how often the delegate was asked about a path; a path never asked about counts as 0.
    auto requests = [&](const std::string& path) {
        std::lock_guard lock(delegate->mutex);
        return delegate->attributeRequests[path];
    };
    struct Case {
        const char* name;
        const char* path;
        std::function<void()> invalidate;
    };
    // Each row uses a name of its own, so no answer kept for an earlier row can affect it.
    const Case cases[] = {
        {"its folder", "/folder/late.txt", [&] { drive->invalidatePath("/folder"); }},
        {"the name itself", "/folder/named.txt", [&] { drive->invalidatePath("/folder/named.txt"); }},
        {"a folder at the root", "/late-at-root.txt", [&] { drive->invalidatePath("/"); }},
        {"everything", "/folder/any.txt", [&] { drive->forgetMissingNames(); }},
    };
    for (const auto& each : cases) {
        struct stat status {};
        ASSERT_NE(stat(at(each.path).c_str(), &status), 0) << each.name;
        EXPECT_EQ(errno, ENOENT) << each.name;
        // The second probe must be answered by the kernel alone, which is why the count below is
        // still 1 after two calls.
        EXPECT_NE(stat(at(each.path).c_str(), &status), 0) << each.name;
        EXPECT_EQ(requests(each.path), 1) << each.name << ": the kernel kept the missing name";
        // The file now exists, but the kernel has not been told; the invalidation on the next line
        // is what brings it into view.
        delegate->addFile(each.path, "arrived");
        each.invalidate();
        EXPECT_TRUE(waitUntil([&] { return stat(at(each.path).c_str(), &status) == 0; }, kEventDeadlineSeconds, 0.01))
            << each.name << ": the name shows once invalidated";
    }
}

// The name arrives, and its folder's invalidation runs, while the lookup that missed it is on its
// way back: the kernel must not keep that stale answer.
TEST_F(DriveOperations, ANameArrivingWhileItsLookupAnswersIsNotKeptMissing)
{
    delegate->addFolder("/folder");
    // The polling below may miss the name again and run the hook again. The exchange lets only the
    // first miss add the file and invalidate, so later look-ups get no help.
    std::atomic<bool> once = false;
    // The hook is used from the threads that answer the drive, so it is set and cleared under the
    // mutex, which is released in between to let the look-ups run.
    std::unique_lock hooking(delegate->mutex);
    delegate->afterMissing = [&](const std::string& path) {
        if (path != "/folder/raced.txt" || once.exchange(true))
            return;
        delegate->addFile(path, "arrived");
        drive->invalidatePath("/folder");
        // Gives the invalidation its turn before the answer goes, the order that lost the name.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    };
    hooking.unlock();
    struct stat status {};
    EXPECT_NE(stat(at("/folder/raced.txt").c_str(), &status), 0) << "the first answer was the old one";
    EXPECT_TRUE(waitUntil([&] { return stat(at("/folder/raced.txt").c_str(), &status) == 0; }, kEventDeadlineSeconds, 0.01))
        << "the name shows without waiting for the kernel to forget it";
    hooking.lock();
    // The hook refers to this function's locals, so it must be gone before they are, as the drive
    // stays mounted until tear-down.
    delegate->afterMissing = nullptr;
}

TEST(DataFileFlags, KeepAccessAndStatusFlagsOnly)
{
    struct Case {
        int requested;
        int expected;
    };
    // Added to every result: the descriptor is not passed on to programs started by exec, and a
    // symbolic link in the file's place is refused instead of followed.
    const int always = O_CLOEXEC | O_NOFOLLOW;
    // The access mode, O_APPEND and O_SYNC pass through. Flags that create, empty or demand a new
    // file are dropped, as are O_NOCTTY and O_DIRECT, so opening a data file this way never
    // truncates it.
    std::vector<Case> cases{
        {O_RDONLY, O_RDONLY | always},
        {O_WRONLY | O_TRUNC, O_WRONLY | always},
        {O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOCTTY, O_RDWR | O_APPEND | always},
        {O_WRONLY | O_DIRECT | O_SYNC, O_WRONLY | O_SYNC | always},
    };
    for (const auto& testCase : cases)
        EXPECT_EQ(UserFileSystem::dataFileOpenFlags(testCase.requested), testCase.expected) << testCase.requested;
    // Creating swaps O_EXCL for O_TRUNC, so a data file already there is emptied and reused
    // instead of making the call fail.
    EXPECT_EQ(UserFileSystem::dataFileCreateFlags(O_WRONLY | O_CREAT | O_EXCL),
              O_WRONLY | O_CREAT | O_TRUNC | always);
}

}  // namespace
}  // namespace quorvia::test
