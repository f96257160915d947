/*
 * Checks what programs see when they list, stat, create and remove entries on the mounted drive.
 * The tests run shell commands or make system calls off the main thread, and compare the answers
 * with the records and cached content of the base fixture. Some change a record or a path index
 * directly and expect the mount to follow. The last test makes its call on the main thread on
 * purpose, to see it refused.
 */
#include "MirrorDriveFixture.h"

#include "CoreLib/Base/Context.h"

#include <sstream>

namespace quorvia::test {
namespace {

using DriveTree = MirrorDriveFixture;

TEST_F(DriveTree, ListingsShowTheMirrorWithSizesAndDates)
{
    auto rootListing = shell("ls -l " + at("/"));
    EXPECT_EQ(rootListing.status, 0) << rootListing.output;
    EXPECT_NE(rootListing.output.find("Acme"), std::string::npos) << rootListing.output;
    // A lower bound, because one ls may lead to more than one fetch.
    EXPECT_GE(tenantFetches, 1) << "every listing of the root asks for the tenants again";

    auto tenantListing = shell("ls -l " + at("/Acme"));
    EXPECT_NE(tenantListing.output.find("Projects"), std::string::npos) << tenantListing.output;
    EXPECT_EQ(tenantListing.output.find("Archive"), std::string::npos) << "a collection not kept offline is not shown";

    auto collection = shell("ls -l --time-style=+%Y " + at("/Acme/Projects"));
    EXPECT_NE(collection.output.find("Specs"), std::string::npos) << collection.output;
    // The spaces on both sides keep an 8 inside a longer number from matching.
    EXPECT_NE(collection.output.find(" 8 "), std::string::npos) << "notes.md shows its size: " << collection.output;

    auto folder = shell("ls -l --time-style=+%Y " + at("/Acme/Projects/Specs"));
    // With only the year as time, size and year stand side by side: "hello" has 5 bytes, so the
    // line holds "5 2" and the rest of a year.
    EXPECT_NE(folder.output.find("5 2"), std::string::npos) << "a.txt, cached: size of its data file: " << folder.output;
    EXPECT_NE(folder.output.find("1234 2023"), std::string::npos)
        << "b.pdf, not cached: recorded size and version date: " << folder.output;

    // The format prints type, mode, size and modification time. Time comes last, so the newline in
    // the second check ties the number to the end of its line.
    auto stats = shell("stat -c '%F %a %s %Y' " + at("/Acme") + " " + at("/Acme/Projects/Specs"));
    EXPECT_NE(stats.output.find("directory 700 "), std::string::npos) << stats.output;
    EXPECT_NE(stats.output.find(" 1700000300\n"), std::string::npos) << "Specs keeps its modification date: " << stats.output;
}

// `df` on the drive reports the disk its written files land on (the data directory's): a copy
// that disk takes is taken, and one it cannot is refused before it starts.
TEST_F(DriveTree, FreeAndTotalSpaceAreThoseOfTheDiskHoldingTheDataDirectory)
{
    const auto data = ServiceRegistry::shared().context()->dataDirectoryURL();
    ASSERT_TRUE(data);
    // Reads both values in bytes from the last line, which skips the header. If df prints no
    // number, size does not rise above zero and the assertion on disk ends the test.
    auto bytes = [&](const std::string& path) {
        auto said = shell("df -B1 --output=size,avail '" + path + "' | tail -n 1");
        std::istringstream words(said.output);
        long long size = -1, available = -1;
        words >> size >> available;
        return std::make_pair(size, available);
    };
    const auto disk = bytes(data->string());
    const auto drive = bytes(at("/"));
    ASSERT_GT(disk.first, 0);
    // The total does not move while the test runs, so only 4096 bytes of difference are allowed;
    // free space gets 512 MiB.
    EXPECT_NEAR(static_cast<double>(drive.first), static_cast<double>(disk.first), 4096.0);
    // Others write to that disk meanwhile.
    EXPECT_NEAR(static_cast<double>(drive.second), static_cast<double>(disk.second), 512.0 * 1024 * 1024);
}

// The kernel keeps attributes for minutes; every change the drive learns of reaches it at once.
TEST_F(DriveTree, ACachedListingShowsEveryChangeAtOnceDespiteTheLongKernelTimeouts)
{
    const std::string specs = "/Acme/Projects/Specs";
    auto listing = [&] { return shell("ls -l " + at(specs)).output; };
    ASSERT_NE(listing().find(" 1234 "), std::string::npos) << "the kernel now holds every attribute of the folder";

    // Saves the new size without resetting anything, so each case below tests its own way of
    // telling the drive.
    auto setSize = [&](int64_t size) {
        tenantDao->document().findByID("d2")->setSize(size);
        tenantDao->save();
    };
    struct Case {
        const char* what;
        std::function<void()> change;
        std::string shows;
    };
    // The cases run in order on one mount. Each expects a different size, so a value left by an
    // earlier case cannot satisfy a later one.
    const std::vector<Case> cases{
        {"the mirror changed a document and reset its folder, as the timeline does",
         [&] {
             setSize(4321);
             vfs->resetIndexForPrefix(specs);
         },
         " 4321 "},
        {"the mirror changed a document and reset the whole index",
         [&] {
             setSize(5555);
             vfs->resetPathIndex();
         },
         " 5555 "},
        {"the mirror changed a document and reset its path",
         [&] {
             setSize(6666);
             vfs->resetIndexForPath(specs + "/b.pdf");
         },
         " 6666 "},
        {"the drive wrote a file",
         [&] {
             // Appends 7 bytes to the 5 of "hello", which gives the expected 12. The temporary
             // stream closes at the end of its statement, before the lambda returns.
             offMain([path = at(specs + "/a.txt")] {
                 std::ofstream(path, std::ios::app) << ", world";
                 return 0;
             });
         },
         " 12 "},
    };
    for (const auto& row : cases) {
        // Fills the kernel's cache with the old state again; otherwise the new value could show
        // simply because nothing was cached.
        listing();
        row.change();
        // The kernel is told on a worker thread: it shows the change within moments, far
        // within the attribute timeout.
        std::string after;
        // At most 200 tries with pauses of 0.05 seconds, about 10 seconds plus the time of the
        // listings; the loop ends at the first match.
        for (int attempt = 0; attempt < 200; ++attempt) {
            after = listing();
            if (after.find(row.shows) != std::string::npos)
                break;
            runUntil([] { return false; }, 0.05);
        }
        EXPECT_NE(after.find(row.shows), std::string::npos) << row.what << ":\n" << after;
    }
}

TEST_F(DriveTree, MissingHiddenAndRefusedPaths)
{
    struct Case {
        std::string path;
        int error;
    };
    // Archive exists in the mirror but is not kept offline, and it gets the same error as a name
    // that was never there. A path below a missing folder does too.
    for (const auto& row : std::vector<Case>{{"/Nobody", ENOENT},
                                             {"/Acme/Archive", ENOENT},
                                             {"/Acme/Projects/missing.txt", ENOENT},
                                             {"/Acme/Projects/Specs/none/deeper", ENOENT},
                                             {"/.Trashes", ENOENT}}) {
        EXPECT_EQ(statError(row.path), row.error) << row.path;
    }
}

TEST_F(DriveTree, CatReadsTheCachedContent)
{
    auto result = shell("cat " + at("/Acme/Projects/Specs/a.txt"));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "hello");
}

TEST_F(DriveTree, CollectionLevelCreateAndRemove)
{
    auto made = shell("mkdir " + at("/Acme/Plans"));
    EXPECT_EQ(made.status, 0) << made.output;
    // The exact count guards the index in the next line and shows that mkdir queued nothing else.
    ASSERT_EQ(vfs->commandQueue().vfsCommands().size(), 1u);
    EXPECT_TRUE(std::dynamic_pointer_cast<VCCollectionCreate>(vfs->commandQueue().vfsCommands()[0]));
    // The folder is visible while its create command is still waiting in the queue.
    EXPECT_EQ(statError("/Acme/Plans"), 0);

    auto again = shell("mkdir " + at("/Acme/Projects"));
    EXPECT_NE(again.status, 0) << "the name of a visible collection is taken";

    // Calls rmdir directly because the test needs the errno, which a shell status would not give.
    auto notEmpty = offMain([path = at("/Acme/Projects")] { return ::rmdir(path.c_str()) == 0 ? 0 : errno; });
    EXPECT_EQ(notEmpty, ENOTEMPTY) << "a collection that still shows children is not erased";
    EXPECT_EQ(statError("/Acme/Projects"), 0);

    auto emptied = offMain([path = at("/Acme/Plans")] { return ::rmdir(path.c_str()) == 0 ? 0 : errno; });
    EXPECT_EQ(emptied, 0);
    EXPECT_EQ(statError("/Acme/Plans"), ENOENT);
    // Only the removal of Plans left a request; the refused one for Projects added none.
    EXPECT_EQ(vfs->dispatchService().rootRequests().size(), 1u);

    auto tenant = offMain([path = at("/Acme")] { return ::rmdir(path.c_str()) == 0 ? 0 : errno; });
    EXPECT_EQ(tenant, EPERM) << "a tenant folder is never removed";
}

TEST_F(DriveTree, DecomposedAndPrecomposedNamesMeet)
{
    auto folder = tenantDao->folder().insertNew();
    folder->setEntityID("f9");
    folder->setFilename("Cafe\xCC\x81");  // stored decomposed, as the mirror keeps names
    folder->setParent(projects);
    tenantDao->save();
    // Asks with the single character U+00E9, while the stored name is "e" followed by U+0301. The
    // bytes differ, so the lookup succeeds only if both forms are treated as equal.
    EXPECT_EQ(statError("/Acme/Projects/Caf\xC3\xA9"), 0);
}

TEST_F(DriveTree, MainThreadTouchingTheDriveGetsEDEADLKInsteadOfHanging)
{
    // A watchdog ends the process if the guard fails, instead of hanging the suite.
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
        // Waits up to 30 seconds for done. _Exit ends the process without running destructors or
        // joining threads, so it works even while the main thread is stuck.
        if (!waitUntil([&] { return done.load(); }, 30, 0.1)) {
            fprintf(stderr, "main thread hung on the drive\n");
            std::_Exit(3);
        }
    });
    struct stat status {};
    int result = ::stat(at("/Acme/Projects").c_str(), &status);
    // Saved at once, because the next stat may overwrite errno.
    int error = errno;
    EXPECT_EQ(::stat(at("").c_str(), &status), 0) << "the mount folder itself answers without a hop";
    // Must be set before the join, or the watchdog would run to its deadline and end the process.
    // Up to the join only EXPECT is used: an ASSERT would return with the thread still joinable,
    // and its destructor would terminate the program.
    done = true;
    watchdog.join();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, EDEADLK);
}

}  // namespace
}  // namespace quorvia::test
