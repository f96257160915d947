#include "DriveFixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <latch>

namespace quorvia::test {
namespace {

const auto kStopDeadline =
    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(kEventDeadlineSeconds));

// Reads below "/downloads/" wait in the drive, as a placeholder's read waits for its download,
// until the waits are abandoned (as an unmount abandons them).
class DownloadingDelegate : public MemoryDelegate {
public:
    int64_t readFileAtPath(const UserFileSystemCall& call, const std::string& path, UserFileSystemHandle userData,
                           char* buffer, uint64_t size, int64_t offset, Error* error) override
    {
        if (path.starts_with("/downloads/")) {
            if (!call.stepAside()) {
                *error = errorWithPOSIXCode(EAGAIN);
                return -1;
            }
            std::unique_lock lock(waitMutex_);
            ++waiting_;
            waitChanged_.notify_all();
            waitChanged_.wait(lock, [&] { return abandoned_; });
            --waiting_;
        }
        return MemoryDelegate::readFileAtPath(call, path, userData, buffer, size, offset, error);
    }

    bool waitForDownloads(int count)
    {
        std::unique_lock lock(waitMutex_);
        return waitChanged_.wait_for(lock, std::chrono::duration<double>(kEventDeadlineSeconds),
                                     [&] { return waiting_ >= count; });
    }
    void abandonWaits()
    {
        {
            std::lock_guard lock(waitMutex_);
            abandoned_ = true;
        }
        waitChanged_.notify_all();
    }
    void waitAgain()
    {
        std::lock_guard lock(waitMutex_);
        abandoned_ = false;
    }

private:
    std::mutex waitMutex_;
    std::condition_variable waitChanged_;
    int waiting_ = 0;
    bool abandoned_ = false;
};

int threadsOfThisProcess()
{
    int count = 0;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (dirent* entry = ::readdir(tasks))
            count += entry->d_name[0] != '.';
        ::closedir(tasks);
    }
    return count;
}

// What a busy drive has under way when it is stopped: downloads waiting in the drive, uploads
// writing into it and invalidations asked of it, each by threads of its own.
class Traffic {
public:
    static constexpr int kDownloads = 5;
    static constexpr int kUploaders = 2;

    Traffic(UserFileSystem& drive, DownloadingDelegate& delegate, const std::string& mountPath, int round)
    {
        delegate.waitAgain();
        delegate.addFolder("/downloads");
        delegate.addFolder("/uploads");
        for (int index = 0; index < kDownloads; ++index) {
            const std::string name = "/downloads/file-" + std::to_string(round) + "-" + std::to_string(index);
            delegate.addFile(name, "content");
            threads_.emplace_back([path = mountPath + name] {
                const int descriptor = ::open(path.c_str(), O_RDONLY);
                if (descriptor < 0)
                    return;
                char buffer[16];
                [[maybe_unused]] auto read = ::read(descriptor, buffer, sizeof buffer);
                ::close(descriptor);
            });
        }
        for (int uploader = 0; uploader < kUploaders; ++uploader) {
            threads_.emplace_back([this, uploader, folder = mountPath + "/uploads/"] {
                const std::string block(4096, 'u');
                for (int index = 0; !ended_; ++index) {
                    const std::string path = folder + std::to_string(uploader) + "-" + std::to_string(index);
                    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                    if (descriptor < 0)
                        return;  // the drive is gone: the folder holds no "uploads" any more
                    const bool written = ::write(descriptor, block.data(), block.size()) == static_cast<ssize_t>(block.size());
                    ::close(descriptor);
                    if (!written)
                        return;
                    ++uploads_;
                }
            });
        }
        threads_.emplace_back([this, &drive] {
            while (!ended_) {
                drive.invalidatePaths({"/uploads", "/downloads"});
                drive.forgetMissingNames();
                ++invalidations_;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the pace of mirror changes
            }
        });
    }
    ~Traffic() { end(); }

    bool underWay(DownloadingDelegate& delegate)
    {
        return delegate.waitForDownloads(kDownloads) &&
               waitUntil([&] { return uploads_ >= 4 && invalidations_ >= 4; }, kEventDeadlineSeconds);
    }
    // Waits for every thread: after a stop their calls fail at once.
    void end()
    {
        ended_ = true;
        for (auto& thread : threads_)
            if (thread.joinable())
                thread.join();
    }

private:
    std::atomic<bool> ended_{false};
    std::atomic<int> uploads_{0};
    std::atomic<int> invalidations_{0};
    std::vector<std::thread> threads_;
};

class StopWhileBusy : public DriveFixture {
protected:
    void SetUp() override
    {
        downloading = std::make_shared<DownloadingDelegate>();
        DriveFixture::SetUp();
    }

    std::shared_ptr<MemoryDelegate> makeDelegate() override { return downloading; }

    std::shared_ptr<DownloadingDelegate> downloading;
};

// The drive is stopped again and again while downloads wait in it, uploads write into it and
// invalidations are asked of it: each stop ends the mount, runs the did-unmount handler once and
// returns only when no thread of the drive runs any more, so that nothing of it outlives the drop.
TEST_F(StopWhileBusy, FiftyStopsEndEveryThreadOfTheDrive)
{
    ASSERT_TRUE(drive->stop(kStopDeadline));
    drive.reset();
    const int threadsWithoutDrive = threadsOfThisProcess();
    constexpr int kStops = 50;
    for (int round = 0; round < kStops; ++round) {
        SCOPED_TRACE("stop " + std::to_string(round + 1));
        HangGuard guard("a stop of a busy drive", 2 * kEventDeadlineSeconds);
        const int unmountsBefore = didUnmount.count();
        ASSERT_TRUE(mountDrive());
        Traffic traffic(*drive, *downloading, mountPath, round);
        ASSERT_TRUE(traffic.underWay(*downloading));

        // The stop starts while the downloads still wait; they are let go as it waits for them.
        auto stopped = std::async(std::launch::async, [&] { return drive->stop(kStopDeadline); });
        downloading->abandonWaits();
        ASSERT_TRUE(stopped.get());
        EXPECT_EQ(didUnmount.count(), unmountsBefore + 1) << "the handler has run, once, before the stop returns";
        EXPECT_FALSE(drive->mounted());
        EXPECT_FALSE(isMountPoint(mountPath));
        traffic.end();
        drive.reset();
        EXPECT_EQ(downloading.use_count(), 2) << "the drive's state went with the object";
    }
    EXPECT_TRUE(waitUntil([&] { return threadsOfThisProcess() == threadsWithoutDrive; }, kEventDeadlineSeconds))
        << threadsOfThisProcess() << " threads, " << threadsWithoutDrive << " before the first mount";
}

// The drive is stopped while twice as many programs list a folder whose listing waits as it
// keeps threads for: each program is answered once (those still waiting their turn for a thread
// by the drive's end), the stop ends every thread of the drive, and its state goes with it.
TEST_F(StopWhileBusy, CallsWaitingTheirTurnForAThreadAreAnsweredAtTheStop)
{
    HangGuard guard("a stop while calls wait their turn", 2 * kEventDeadlineSeconds);
    downloading->addFolder("/held");
    {
        std::lock_guard lock(downloading->mutex);
        downloading->heldListing = "/held";
    }
    // However the test ends, the held calls are let go before the programs are waited for.
    struct LetGo {
        MemoryDelegate& delegate;
        ~LetGo() { delegate.releaseHeld(); }
    };
    constexpr int kPrograms = 64;
    std::vector<std::future<void>> programs;
    LetGo letGo{*downloading};
    for (int index = 0; index < kPrograms; ++index)
        programs.push_back(std::async(std::launch::async, [path = at("/held")] {
            if (DIR* folder = ::opendir(path.c_str()))
                ::closedir(folder);
        }));
    ASSERT_TRUE(downloading->waitForCallsBeyondTheThreads(kPrograms, kStopDeadline));

    const int unmountsBefore = didUnmount.count();
    auto stopped = std::async(std::launch::async, [&] { return drive->stop(kStopDeadline); });
    // The held calls end once the drive is gone, some of them after the loop has ended.
    EXPECT_TRUE(waitUntil([&] { return !isMountPoint(mountPath); }, kEventDeadlineSeconds));
    downloading->releaseHeld();
    EXPECT_TRUE(stopped.get());
    EXPECT_EQ(didUnmount.count(), unmountsBefore + 1);
    for (auto& program : programs)
        EXPECT_EQ(program.wait_for(kStopDeadline), std::future_status::ready) << "a program was never answered";
    drive.reset();
    EXPECT_EQ(downloading.use_count(), 2) << "the drive's state went with the object";
}

// Two threads stop the same busy drive at once: one unmount, one did-unmount, both stops true.
TEST_F(StopWhileBusy, TwoThreadsStopTheDriveAtOnce)
{
    const int unmountsBefore = didUnmount.count();
    Traffic traffic(*drive, *downloading, mountPath, 0);
    ASSERT_TRUE(traffic.underWay(*downloading));

    std::latch start(2);
    auto stopOnce = [&] {
        start.arrive_and_wait();
        return drive->stop(kStopDeadline);
    };
    auto first = std::async(std::launch::async, stopOnce);
    auto second = std::async(std::launch::async, stopOnce);
    downloading->abandonWaits();
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    EXPECT_EQ(didUnmount.count(), unmountsBefore + 1);
    EXPECT_FALSE(isMountPoint(mountPath));
    traffic.end();
    drive.reset();
    EXPECT_EQ(downloading.use_count(), 2);
}

// A stop of a drive that is gone already undoes nothing: not a later drive's mount at the same
// folder, nor one that was never made.
TEST_F(StopWhileBusy, AStoppedDriveStopsAgainWithoutTouchingTheNextMount)
{
    auto earlier = std::move(drive);
    ASSERT_TRUE(earlier->stop(kStopDeadline));
    ASSERT_TRUE(mountDrive());
    EXPECT_TRUE(earlier->stop(kStopDeadline));
    EXPECT_TRUE(isMountPoint(mountPath));
    EXPECT_TRUE(drive->mounted());
    struct stat status {};
    EXPECT_EQ(::stat(mountPath.c_str(), &status), 0);

    UserFileSystem neverMounted(downloading);
    EXPECT_TRUE(neverMounted.stop(kStopDeadline));
}

// A drive unmounted from outside is stopped too: its threads are joined by the stop.
TEST_F(StopWhileBusy, ADriveUnmountedFromOutsideIsJoinedByTheStop)
{
    pid_t helper = spawnProgram({"fusermount3", "-u", mountPath});
    ASSERT_GT(helper, 0);
    EXPECT_EQ(waitForExit(helper), 0);
    EXPECT_TRUE(drive->stop(kStopDeadline));
    EXPECT_EQ(didUnmount.count(), 1);
    drive.reset();
    EXPECT_EQ(downloading.use_count(), 2);
}

// The did-unmount handler runs on the drive's own thread: a stop asked there does not wait for
// the loop it runs in.
TEST_F(StopWhileBusy, AStopFromTheDrivesOwnThreadDoesNotWaitForItself)
{
    ASSERT_TRUE(drive->stop(kStopDeadline));
    std::promise<bool> answer;
    drive = std::make_unique<UserFileSystem>(downloading);
    drive->setDidUnmountHandler([&] { answer.set_value(drive->stop(kStopDeadline)); });
    ASSERT_TRUE(drive->mount(mountPath));
    HangGuard guard("a stop on the drive's own thread", 2 * kEventDeadlineSeconds);
    ASSERT_TRUE(UserFileSystem::forceUnmount(mountPath));
    EXPECT_FALSE(answer.get_future().get());
    EXPECT_TRUE(drive->stop(kStopDeadline));
}

}  // namespace
}  // namespace quorvia::test
