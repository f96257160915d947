/*
 * Tests the edits to the file manager's bookmarks file, and the ending and restarting of the sync
 * extension, against real files and real child processes. The bookmark tests stage a file, a link
 * or a folder at the bookmarks path, add or remove the drive, and compare the resulting text byte
 * for byte. The extension tests pass in a function that lists process ids, so the code under test
 * acts on processes the test chose. Delays on the main queue are advanced by hand, while child
 * processes need real waiting.
 */
#include "unit/Finder/FinderFixture.h"

#include "CoreLib/Finder/FinderFavoritesSidebar.h"
#include "CoreLib/Finder/FinderSyncExtension.h"
#include "Platform/AtomicFile.h"
#include "Platform/UserDefaults.h"
#include "support/ChildProcess.h"
#include "support/Wait.h"

#include <atomic>
#include <csignal>
#include <fstream>

namespace quorvia::test {
namespace {

class BookmarksTest : public FinderFixture {
public:
    std::string bookmarks() const { return readWholeFile(FinderFavoritesSidebar::bookmarksFile().string()).value_or("<none>"); }
    void writeBookmarks(const std::string& text) const
    {
        std::filesystem::create_directories(FinderFavoritesSidebar::bookmarksFile().parent_path());
        std::ofstream(FinderFavoritesSidebar::bookmarksFile(), std::ios::binary) << text;
    }
    std::string drive() const { return mountPath().string() + "/Quorvia Drive"; }
    // The line as an add writes it: the URI alone, with no label after it.
    std::string driveLine() const { return FinderFavoritesSidebar::fileURI(drive()) + "\n"; }
};

// Lines other than the drive's stay byte for byte; the drive is added last, once, unless an
// entry of its name points elsewhere; removal takes the first entry of the drive only.
TEST_F(BookmarksTest, EditsTouchOnlyTheDrivesLine)
{
    // Holds what a careless rewrite would change: an escaped accent, double spaces, a carriage
    // return, an empty line and another scheme. The last entry only begins with the drive's name,
    // so comparing by prefix would wrongly block the add.
    const std::string others = "file:///home/ann/Documents\nfile:///home/ann/M%C3%BAsica Music  (mine)\r\n"
                               "sftp://server/srv/share Server\n\nfile:///home/ann/Quorvia%20Drive2\n";
    const struct {
        const char* name;
        std::optional<std::string> before;  // none: no file
        bool add;
        std::string after;
    } rows[] = {
        {"missing file is created", std::nullopt, true, driveLine()},
        {"added last after other entries", others, true, others + driveLine()},
        {"a last line without a break", "file:///a", true, "file:///a\n" + driveLine()},
        {"already there", others + driveLine(), true, others + driveLine()},
        {"same label elsewhere blocks", "file:///srv/other Quorvia Drive\n", true, "file:///srv/other Quorvia Drive\n"},
        {"same folder name elsewhere blocks", "file:///srv/Quorvia%20Drive\n", true, "file:///srv/Quorvia%20Drive\n"},
        {"removal keeps the others", "file:///x\n" + driveLine() + others, false, "file:///x\n" + others},
        {"two entries: the first goes", driveLine() + "file:///y\n" + FinderFavoritesSidebar::fileURI(drive()) + " Drive\n", false,
         "file:///y\n" + FinderFavoritesSidebar::fileURI(drive()) + " Drive\n"},
        {"a trailing slash matches", "file:///x\n" + FinderFavoritesSidebar::fileURI(drive()) + "/\n", false, "file:///x\n"},
        {"nothing to remove", others, false, others},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts without a file, and a row with no text before leaves it that way.
        std::filesystem::remove(FinderFavoritesSidebar::bookmarksFile());
        if (row.before)
            writeBookmarks(*row.before);
        if (row.add)
            FinderFavoritesSidebar::addDriveToFinderFavorites(drive());
        else
            FinderFavoritesSidebar::removeDriveFromFinderFavoritesForMountPath(drive());
        EXPECT_EQ(bookmarks(), row.after);
    }
}

// Only a missing bookmarks file reads as empty: one that cannot be read is left as it is, and a
// bookmarks file that is a link is edited where it points, the link staying a link.
TEST_F(BookmarksTest, AnUnreadableFileIsLeftAloneAndALinkIsFollowed)
{
    const auto file = FinderFavoritesSidebar::bookmarksFile();
    // A sibling of the bookmarks file's folder, so that the relative target
    // "../dotfiles/bookmarks" leads here: a link's relative target is resolved from the folder
    // holding the link.
    const auto dotfiles = file.parent_path().parent_path() / "dotfiles";
    const std::string others = "file:///home/ann/Documents\nsftp://server/srv Server\n";
    struct Row {
        const char* name;
        std::function<void()> stage;
        bool add;
        std::filesystem::path written;  // where the text ends up; the bookmarks path itself stays a link when it was one
        std::string after;
    };
    auto writeText = [](const std::filesystem::path& path, const std::string& text) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    };
    // The target need not exist, which allows both the link to a file not made yet and the link
    // that points to itself.
    auto linkTo = [&](const std::filesystem::path& target) {
        std::filesystem::create_directories(file.parent_path());
        std::filesystem::create_symlink(target, file);
    };
    const Row rows[] = {
        {"a folder in its place", [&] { std::filesystem::create_directories(file / "inside"); }, true, file, "<none>"},
        {"a loop of links", [&] { linkTo(file); }, true, file, "<none>"},
        {"a link to a file elsewhere",
         [&] {
             writeText(dotfiles / "bookmarks", others);
             linkTo("../dotfiles/bookmarks");
         },
         true, dotfiles / "bookmarks", others + driveLine()},
        {"a link to a file not made yet", [&] { linkTo(dotfiles / "bookmarks"); }, true, dotfiles / "bookmarks", driveLine()},
        {"removal through a link",
         [&] {
             writeText(dotfiles / "bookmarks", "file:///x\n" + driveLine() + others);
             linkTo(dotfiles / "bookmarks");
         },
         false, dotfiles / "bookmarks", "file:///x\n" + others},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::error_code ignored;
        // Removing a link leaves its target, so the target's folder is cleared separately, or one
        // row's text would leak into the next.
        std::filesystem::remove_all(file, ignored);
        std::filesystem::remove_all(dotfiles, ignored);
        row.stage();
        // Taken after staging and before the edit: replacing the link with a plain file would
        // leave the right text but change this answer.
        const bool wasLink = std::filesystem::is_symlink(file);
        if (row.add)
            FinderFavoritesSidebar::addDriveToFinderFavorites(drive());
        else
            FinderFavoritesSidebar::removeDriveFromFinderFavoritesForMountPath(drive());
        EXPECT_EQ(std::filesystem::is_symlink(file), wasLink);
        EXPECT_EQ(readWholeFile(row.written.string()).value_or("<none>"), row.after);
    }
    std::error_code ignored;
    std::filesystem::remove_all(file, ignored);
    EXPECT_TRUE(std::filesystem::is_directory(file.parent_path()));
}

// Mounts and unmounts in quick succession, through the channel's one queue: at the end the other
// lines are all there and the drive once.
TEST_F(BookmarksTest, ManyEditsInARowLoseNoLine)
{
    std::string others;
    for (int i = 0; i < 20; ++i)
        others += "file:///home/ann/folder" + std::to_string(i) + " Folder " + std::to_string(i) + "\n";
    writeBookmarks(others);
    std::atomic<int> edits{0};
    AppCommChannel::Environment environment;
    // Both callbacks count after their edit is done, so reaching the full count means the last
    // write is on disk. They hold references to this test's locals, which the wait below keeps in
    // place until all have run.
    environment.bookmarkDrive = [&](const std::string& path) {
        FinderFavoritesSidebar::addDriveToFinderFavorites(path);
        ++edits;
    };
    environment.removeBookmark = [&](const std::string& path) {
        FinderFavoritesSidebar::removeDriveFromFinderFavoritesForMountPath(path);
        ++edits;
    };
    auto mounts = std::make_shared<AppCommChannel>(environment);
    for (int i = 0; i < 25; ++i) {
        mounts->driveMounted(drive());
        if (i % 2)
            mounts->driveUnmounted(drive());
    }
    // A mount accounts for two edits and an unmount for one. Unmounts follow the odd rounds 1 to
    // 23, which makes 12, so 25 * 2 + 12 = 62 edits. Round 24 is even and ends mounted, which is
    // why the drive's line is expected at the end.
    ASSERT_TRUE(waitUntil([&] { return edits == 25 * 2 + 12; }, 30, 0.005));
    EXPECT_EQ(bookmarks(), others + driveLine());
}

class ExtensionTest : public FinderFixture {
public:
    void SetUp() override
    {
        FinderFixture::SetUp();
        // Kept under the test's own root, so settings made here stay out of other tests; the base
        // set-up has to come first to provide root and registry.
        defaults = std::make_shared<UserDefaults>((root / "defaults.plist").string());
        registry->setUserDefaults(defaults);
    }
    // Sleeps far longer than the test waits, so an exit seen within the wait comes from the signal
    // and not from the command ending.
    std::unique_ptr<ChildProcess> sleeper()
    {
        ChildProcess::Options options;
        options.arguments = {"sleep", "60"};
        return std::make_unique<ChildProcess>(options);
    }
    std::shared_ptr<UserDefaults> defaults;
};

// Only the processes named as the extension's are ended.
TEST_F(ExtensionTest, TerminateEndsTheExtensionAndNothingElse)
{
    auto extension = sleeper();
    // Runs the same command as the other child, so only its process id tells them apart.
    auto bystander = sleeper();
    ASSERT_TRUE(extension->started() && bystander->started());
    auto from = mark();
    FinderSyncExtension::terminate([&] { return std::vector<pid_t>{extension->pid()}; });
    // A death by signal is reported as 128 plus the signal number, here 128 + 9 = 137.
    EXPECT_EQ(extension->waitForExit(10), std::optional<int>(128 + SIGKILL));
    EXPECT_TRUE(bystander->running());
    EXPECT_EQ(linesSince(from, "Attempting to terminate FSE."), 1u);
    EXPECT_EQ(linesSince(from, "Executing FSE-kill command: kill -s 9 " + std::to_string(extension->pid())), 1u);
    // Given its own process id, the call has to return: SIGKILL cannot be caught, so merely
    // reaching the next line is the proof.
    FinderSyncExtension::terminate([] { return std::vector<pid_t>{::getpid()}; });
    SUCCEED() << "the client never ends itself";
}

// The restart runs the configured command by argv half a second later, with no extension
// running; without the setting mounting leaves everything alone.
TEST_F(ExtensionTest, RestartRunsTheConfiguredCommandHalfASecondLater)
{
    // A shell would split this name at the semicolon and spaces and drop the quotes; the file
    // appears under exactly this name only if the path arrives as one argument.
    const auto marker = root / "restarted; echo \"x\"";
    defaults->setObject(kSettingsFileManagerRestartCommand, PlistArray{std::string("touch"), marker.string()});

    FinderSyncExtension::restartIfNeeded([] { return std::vector<pid_t>{}; });
    mainQueue->advance(1);
    // Advancing the queue starts the command at most; the file is made by another process, so its
    // absence is watched for a while in real time.
    EXPECT_FALSE(waitUntil([&] { return std::filesystem::exists(marker); }, 0.3)) << "the setting is off";

    defaults->setBool(kSettingsRelaunchFinderOnLaunch, true);
    FinderSyncExtension::restartIfNeeded([] { return std::vector<pid_t>{}; });
    // 0.4 s is short of the half second; the further 0.2 s brings it to 0.6 s, past it.
    mainQueue->advance(0.4);
    EXPECT_FALSE(waitUntil([&] { return std::filesystem::exists(marker); }, 0.3));
    mainQueue->advance(0.2);
    EXPECT_TRUE(waitUntil([&] { return std::filesystem::exists(marker); }, 10)) << "one argument, no shell";
}

}  // namespace
}  // namespace quorvia::test
