/*
 * Checks how a wanted mount folder is either accepted and made private or answered with a request
 * for another name. The fixture gives the resolver callbacks that record what it does: alerts go
 * into a list, the handler awaiting a name into pending, and the outcome into settled or quit. A
 * test starts with checkCollisionForMountPath, plays the person through answer, and then compares
 * those fields with the real folders under a temporary home.
 */
#include "CoreLib/VFS/MountPathResolver.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace quorvia {
namespace {

namespace fs = std::filesystem;

// A home folder in a temporary place and scripted alerts that the test answers.
class MountPathResolverTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char folderTemplate[] = "/tmp/quorvia-home-XXXXXX";
        ASSERT_NE(mkdtemp(folderTemplate), nullptr);
        home = folderTemplate;
        MountPathResolver::Seams seams;
        seams.showCollisionAlert = [this](const std::string& folderName, MountPathResolver::NameHandler handler) {
            alerts.push_back("collision:" + folderName);
            pending = std::move(handler);
        };
        seams.showInputAlert = [this](MountPathResolver::NameHandler handler) {
            alerts.push_back("input");
            pending = std::move(handler);
        };
        seams.succeeded = [this](const std::string& path) { settled = path; };
        seams.failed = [this] { quit = true; };
        resolver = std::make_unique<MountPathResolver>(home, home + "/.local/share/quorvia", seams);
    }
    void TearDown() override { fs::remove_all(home); }

    // Plays the person's reply to the open alert, where nullopt stands for cancelling. It needs an
    // alert that has not been answered yet.
    void answer(std::optional<std::string> typedName)
    {
        ASSERT_TRUE(pending);
        // The handler is taken out and pending cleared before the call, because the handler may
        // raise the next alert while it runs and store a new handler there. Clearing afterwards
        // would throw that one away.
        auto handler = std::move(pending);
        pending = nullptr;
        handler(std::move(typedName));
    }

    std::string home;
    std::unique_ptr<MountPathResolver> resolver;
    std::vector<std::string> alerts;
    MountPathResolver::NameHandler pending;
    std::optional<std::string> settled;
    bool quit = false;
};

// True for a real, empty folder with mode exactly 0700. lstat does not follow links, so a link to
// such a folder fails, and the emptiness check runs only once the path is known to be a folder.
bool isPrivateFolder(const std::string& path)
{
    struct stat status {};
    return lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && (status.st_mode & 07777) == 0700 &&
           fs::is_empty(path);
}

TEST_F(MountPathResolverTest, AbsentOrEmptyFolderIsUsedWithoutAnAlert)
{
    // The first round leaves the path absent. The second makes an empty folder with mode 0755, so
    // finding 0700 afterwards shows that an existing folder does not keep its wider permissions.
    for (bool existsEmpty : {false, true}) {
        std::string path = home + (existsEmpty ? "/Empty" : "/Quorvia");
        if (existsEmpty) {
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        }
        settled.reset();
        resolver->checkCollisionForMountPath(path);
        EXPECT_EQ(settled, path);
        EXPECT_TRUE(isPrivateFolder(path)) << "made again before mounting, private";
    }
    EXPECT_TRUE(alerts.empty());
}

TEST_F(MountPathResolverTest, OccupiedPathsAskForAnotherNameAndAreLeftUntouched)
{
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
    };
    std::vector<Case> cases{
        {"WithFile", [](const std::string& path) {
             fs::create_directory(path);
             std::ofstream(path + "/keep.txt") << "mine";
         }},
        {"PlainFile", [](const std::string& path) { std::ofstream(path) << "mine"; }},
        {"LinkToEmpty", [this](const std::string& path) {
             // The target is empty, so a check that followed the link would take this path for a
             // free folder.
             fs::create_directory(home + "/target");
             fs::create_directory_symlink(home + "/target", path);
         }},
    };
    for (const auto& testCase : cases) {
        std::string path = home + "/" + testCase.name;
        testCase.make(path);
        // symlink_status reports the link itself, so a link replaced by a folder would show as a
        // changed type.
        auto before = fs::symlink_status(path).type();
        alerts.clear();
        resolver->checkCollisionForMountPath(path);
        EXPECT_EQ(alerts, std::vector<std::string>{std::string("collision:") + testCase.name});
        EXPECT_FALSE(settled);
        EXPECT_EQ(fs::symlink_status(path).type(), before) << testCase.name;
        pending = nullptr;
    }
    EXPECT_EQ(std::ifstream(home + "/WithFile/keep.txt").get(), 'm');
}

TEST_F(MountPathResolverTest, FoldersOverlappingTheDataDirectoryAreRefused)
{
    // These are the data directory itself, a folder inside it, and two folders above it, one
    // spelled with a dot component. None exists on disk, so the alert can't come from finding
    // something there.
    for (std::string path : {home + "/.local/share/quorvia", home + "/.local/share/quorvia/drive/",
                             home + "/.local/./share", home + "/.local"}) {
        alerts.clear();
        resolver->checkCollisionForMountPath(path);
        EXPECT_EQ(alerts.size(), 1u) << path;
        EXPECT_FALSE(fs::exists(path)) << path;
        pending = nullptr;
    }
    // This name begins with the same characters as .local but is a sibling of it, so overlap has
    // to be judged by whole path components.
    resolver->checkCollisionForMountPath(home + "/.localised");
    EXPECT_EQ(settled, home + "/.localised");
}

TEST_F(MountPathResolverTest, TypedNamesAreCheckedInTheHomeFolderUntilValidOrCancelled)
{
    std::string occupied = home + "/Quorvia";
    fs::create_directory(occupied);
    std::ofstream(occupied + "/keep.txt") << "x";

    resolver->checkCollisionForMountPath(occupied);
    // Three answers meet three alerts: the collision alert gets a name that climbs out of the home
    // folder, the first input alert gets only blanks, and the second gets a usable name, which
    // settles.
    answer("../escape");
    answer("   ");
    answer("Work Drive");
    EXPECT_EQ(alerts, (std::vector<std::string>{"collision:Quorvia", "input", "input"}));
    EXPECT_EQ(settled, home + "/Work Drive");
    EXPECT_TRUE(isPrivateFolder(home + "/Work Drive"));
    EXPECT_FALSE(fs::exists(fs::path(home).parent_path() / "escape"));
    EXPECT_FALSE(quit);
}

TEST_F(MountPathResolverTest, CancelInEitherAlertQuits)
{
    fs::create_directory(home + "/Quorvia");
    std::ofstream(home + "/Quorvia/keep.txt") << "x";

    resolver->checkCollisionForMountPath(home + "/Quorvia");
    answer(std::nullopt);
    EXPECT_TRUE(quit);

    // The first half set the flag, so it is cleared to let the second half prove its own cancel.
    // There the refused name a:b brings up the input alert, and that one is cancelled.
    quit = false;
    resolver->checkCollisionForMountPath(home + "/Quorvia");
    answer("a:b");
    answer(std::nullopt);
    EXPECT_TRUE(quit);
    EXPECT_FALSE(settled);
}

}  // namespace
}  // namespace quorvia
