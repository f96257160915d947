/*
 * Mounts, unmounts and remounts real drives and checks that handlers, drive state and mount table
 * agree. The first tests take the fixture's mounted drive and end it by force or from outside,
 * some while a shell keeps its working folder there. StaleMount produces a dead mount by running
 * this same test binary as a child, waiting for its mount to appear and then killing it. The
 * disabled StaleMountHelper test is what that child runs.
 */
#include "DriveFixture.h"

#include "CoreLib/VFS/MountPathResolver.h"

#include <dirent.h>

#include <cstdlib>
#include <fstream>

namespace quorvia::test {
namespace {

using MountLifeCycle = DriveFixture;

// Carries the mount path to the child process; without it the helper test skips itself.
constexpr const char* kStaleMountVariable = "QUORVIA_TEST_STALE_MOUNT_PATH";

bool listable(const std::string& path)
{
    // A dead mount fails here already, so opening is enough and no entry needs to be read.
    DIR* folder = opendir(path.c_str());
    if (!folder)
        return false;
    closedir(folder);
    return true;
}

bool fuseControlFilesMounted()
{
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    // The spaces around the path make it match a whole field of the table, not part of a longer
    // path. An unreadable table counts as not mounted.
    while (std::getline(table, line))
        if (line.find(" /sys/fs/fuse/connections ") != std::string::npos)
            return true;
    return false;
}

// A shell and its child keep their working folder on the drive, as a user's terminal would.
pid_t startBusyShell(const std::string& folder)
{
    // Waiting on a background sleep keeps the shell alive beside its child, so two processes hold
    // the folder.
    return spawnProgram({"sh", "-c", "sleep 600 & wait"}, folder);
}

TEST_F(MountLifeCycle, ForcedUnmountEndsABusyDriveAndTheProcessMountsAgain)
{
    delegate->addFolder("/Tenant");
    pid_t shell = startBusyShell(at("/Tenant"));
    ASSERT_GT(shell, 0);

    EXPECT_TRUE(UserFileSystem::forceUnmount(mountPath));
    EXPECT_TRUE(didUnmount.waitFor(1)) << "the loop must end although the shell works inside the drive";
    EXPECT_TRUE(drive->waitUntilUnmounted(10s));
    EXPECT_FALSE(drive->mounted());
    EXPECT_FALSE(isMountPoint(mountPath));

    // The shell is still running here on purpose: the new mount must succeed while the old one
    // still has a user.
    ASSERT_TRUE(mountDrive()) << "a second mount in the same process";
    struct stat status {};
    EXPECT_EQ(stat(at("/Tenant").c_str(), &status), 0);
    stopGroup(shell);
}

TEST_F(MountLifeCycle, UnmountFromOutsideGivesDidUnmount)
{
    pid_t helper = spawnProgram({"fusermount3", "-u", mountPath});
    ASSERT_GT(helper, 0);
    EXPECT_EQ(waitForExit(helper), 0);
    EXPECT_TRUE(didUnmount.waitFor(1));
    EXPECT_TRUE(drive->waitUntilUnmounted(10s));
    EXPECT_FALSE(drive->mounted());
    // Still 1 from the first mount: the unmount must not raise the mount handler again.
    EXPECT_EQ(didMount.count(), 1);
}

TEST_F(MountLifeCycle, HelperUnmountDetachesABusyDrive)
{
    pid_t shell = startBusyShell(mountPath);
    ASSERT_GT(shell, 0);

    EXPECT_TRUE(UserFileSystem::forceUnmount(mountPath, UserFileSystem::UnmountMethod::HelperOnly));
    EXPECT_FALSE(isMountPoint(mountPath));
    // The order of the checks depends on the system. With the control files the loop must end
    // before the shell is stopped; without them, waiting first would only run into the deadline.
    if (fuseControlFilesMounted()) {
        EXPECT_TRUE(didUnmount.waitFor(1)) << "the aborted connection ends the loop while the shell still runs";
        stopGroup(shell);
    } else {
        // Without the control files only the end of the last user frees the connection.
        stopGroup(shell);
        EXPECT_TRUE(didUnmount.waitFor(1));
    }
    EXPECT_TRUE(drive->waitUntilUnmounted(10s));
}

TEST_F(MountLifeCycle, InvalidationAfterTheUnmountIsDropped)
{
    ASSERT_TRUE(UserFileSystem::forceUnmount(mountPath));
    ASSERT_TRUE(drive->waitUntilUnmounted(10s));
    // The loop has ended by now, so the call has no kernel connection to reach; it must return and
    // leave the drive unmounted.
    drive->invalidatePath("/anything");
    EXPECT_FALSE(drive->mounted());
}

TEST(MountFailure, GivesNoDidMount)
{
    auto delegate = std::make_shared<MemoryDelegate>();
    UserFileSystem drive(delegate);
    bool didMount = false;
    drive.setDidMountHandler([&](const std::string&) { didMount = true; });
    // The parent folder does not exist either, so the mount fails before anything could raise the
    // handler.
    EXPECT_FALSE(drive.mount("/nonexistent-folder-for-the-drive/Drive"));
    EXPECT_FALSE(drive.mounted());
    EXPECT_FALSE(didMount);
    EXPECT_FALSE(UserFileSystem::forceUnmount("/nonexistent-folder-for-the-drive/Drive"));
}

// A folder with a drive whose process was killed: every access answers ENOTCONN.
class StaleMount : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A writable array, because mkdtemp replaces the X characters in place.
        char folderTemplate[] = "/tmp/quorvia-stale-XXXXXX";
        ASSERT_NE(mkdtemp(folderTemplate), nullptr);
        root = folderTemplate;
        mountPath = root + "/Drive";
        ASSERT_EQ(mkdir(mountPath.c_str(), 0700), 0);
        // The filter picks the helper test, and the second flag is needed because gtest skips
        // DISABLED_ tests otherwise.
        pid_t helper =
            spawnProgram({"/proc/self/exe", "--gtest_filter=StaleMountHelper.DISABLED_MountAndWaitToBeKilled",
                          "--gtest_also_run_disabled_tests"},
                         {}, {std::string(kStaleMountVariable) + "=" + mountPath});
        ASSERT_GT(helper, 0);
        // The child must have mounted before it is killed, or no dead mount would be left behind.
        ASSERT_TRUE(waitUntil([&] { return isMountPoint(mountPath); }, kEventDeadlineSeconds, 0.01));
        stopGroup(helper);
        ASSERT_TRUE(UserFileSystem::isStaleMount(mountPath));
    }
    void TearDown() override
    {
        // Detached before the removal, which could not get through a dead mount. The result is
        // ignored, as a test may have detached it already.
        UserFileSystem::detachStaleMount(mountPath);
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    std::string root;
    std::string mountPath;
};

TEST_F(StaleMount, IsDetachedAndTheFolderMountedAgain)
{
    EXPECT_TRUE(UserFileSystem::detachStaleMount(mountPath));
    EXPECT_FALSE(UserFileSystem::isStaleMount(mountPath));
    EXPECT_FALSE(isMountPoint(mountPath));
    // The second call finds no dead mount, so it must answer false and touch nothing.
    EXPECT_FALSE(UserFileSystem::detachStaleMount(mountPath)) << "a plain folder is left alone";

    UserFileSystem drive(std::make_shared<MemoryDelegate>());
    EventCounter mounted;
    drive.setDidMountHandler([&](const std::string&) { mounted.raise(); });
    ASSERT_TRUE(drive.mount(mountPath));
    EXPECT_TRUE(mounted.waitFor(1));
    EXPECT_TRUE(listable(mountPath));
    EXPECT_TRUE(UserFileSystem::forceUnmount(mountPath));
    EXPECT_TRUE(drive.waitUntilUnmounted(10s));
}

TEST_F(StaleMount, MountPathCheckDetachesItWithoutAnAlert)
{
    std::optional<std::string> settled;
    bool alerted = false;
    MountPathResolver::Seams seams;
    // Both alerts and the failure set the same flag, so one check covers every unwanted outcome.
    seams.showCollisionAlert = [&](const std::string&, MountPathResolver::NameHandler) { alerted = true; };
    seams.showInputAlert = [&](MountPathResolver::NameHandler) { alerted = true; };
    seams.succeeded = [&](const std::string& path) { settled = path; };
    seams.failed = [&] { alerted = true; };
    MountPathResolver resolver(root, root + "/data", seams);

    resolver.checkCollisionForMountPath(mountPath);
    EXPECT_FALSE(alerted);
    // An unset `settled` never equals the path, so this also proves that the success handler ran.
    EXPECT_EQ(settled, mountPath);
    EXPECT_FALSE(isMountPoint(mountPath));
    EXPECT_TRUE(listable(mountPath));
}

// Runs in a child process of the stale-mount test: mounts and waits to be killed.
TEST(StaleMountHelper, DISABLED_MountAndWaitToBeKilled)
{
    const char* mountPath = std::getenv(kStaleMountVariable);
    if (!mountPath)
        GTEST_SKIP() << "only run by the stale-mount test";
    UserFileSystem drive(std::make_shared<MemoryDelegate>());
    ASSERT_TRUE(drive.mount(mountPath));
    // The limit ends the child by itself if the parent never gets to kill it.
    drive.waitUntilUnmounted(120s);
}

}  // namespace
}  // namespace quorvia::test
