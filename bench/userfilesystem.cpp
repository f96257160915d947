// Cost of the FUSE layer on its own: a pass-through delegate serves a backing folder, so the
// difference to the backing folder is the kernel round trip and the loop thread.
//   ListLong: lists a folder of 10k files and reads the attributes of each (what `ls -l` does).
//   SequentialRead: reads a 1 GiB file (QUORVIA_BENCH_READ_MIB to change) in 1 MiB chunks.
// Each reports the counter "ratio": its time against the same work on the backing folder,
// measured in the same run.
#include "Platform/UserFileSystem.h"

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <vector>

using namespace quorvia;

namespace {

// Shared by the folder set-up and nothing else; the listing counts what it finds.
constexpr int kFileCount = 10000;

// Answers every call from the backing folder with one system call, as the drive's data-file
// path does.
class PassthroughDelegate : public UserFileSystemDelegate {
public:
    // Paths are appended to this folder as they come, so they must start with a slash:
    // "/tmp/x/data" and "/many" give "/tmp/x/data/many".
    explicit PassthroughDelegate(std::string backing) : backing_(std::move(backing)) {}

    // The drive is read-only for these benchmarks. This call and the others that would change a
    // file or folder fail and leave the backing folder untouched.
    bool moveItemAtPath(const UserFileSystemCall&, const std::string&, const std::string&, ReplaceMode,
                        Error* error) override
    {
        return refuse(error);
    }
    bool removeDirectoryAtPath(const UserFileSystemCall&, const std::string&,
                               Error* error) override { return refuse(error); }
    bool removeItemAtPath(const UserFileSystemCall&, const std::string&,
                          Error* error) override { return refuse(error); }
    bool createDirectoryAtPath(const UserFileSystemCall&, const std::string&, const FileAttributes&,
                               Error* error) override
    {
        return refuse(error);
    }
    bool createFileAtPath(const UserFileSystemCall&, const std::string&, const FileAttributes&, int,
                          UserFileSystemHandle*,
                          Error* error) override
    {
        return refuse(error);
    }
    bool openFileAtPath(const UserFileSystemCall&, const std::string& path, int mode, UserFileSystemHandle* userData,
                        Error* error) override
    {
        // The open mode is translated by UserFileSystem itself. The resulting descriptor is stored
        // directly as the handle, so later reads need no lookup; releaseFileAtPath closes it.
        int descriptor = open((backing_ + path).c_str(), UserFileSystem::dataFileOpenFlags(mode));
        if (descriptor < 0)
            return refuse(error, errno);
        *userData = static_cast<UserFileSystemHandle>(descriptor);
        return true;
    }
    void releaseFileAtPath(const UserFileSystemCall&, const std::string&, UserFileSystemHandle userData) override
    {
        close(static_cast<int>(userData));
    }
    // Reads at the given offset with pread, which leaves the descriptor's own position alone, so
    // reads on one handle don't depend on their order. Returns the number of bytes, which may be
    // fewer than asked for, 0 at the end of the file, and -1 with the error set on failure.
    int64_t readFileAtPath(const UserFileSystemCall&, const std::string&, UserFileSystemHandle userData, char* buffer,
                           uint64_t size,
                           int64_t offset, Error* error) override
    {
        ssize_t count = pread(static_cast<int>(userData), buffer, size, offset);
        if (count < 0)
            refuse(error, errno);
        return count;
    }
    int64_t writeFileAtPath(const UserFileSystemCall&, const std::string&, UserFileSystemHandle, const char*, uint64_t,
                            int64_t,
                            Error* error) override
    {
        // Only the error is wanted here. The false that refuse() returns would convert to 0, which
        // reads as "nothing written" and not as a failure, hence the explicit -1.
        refuse(error);
        return -1;
    }
    bool preallocateFileAtPath(const UserFileSystemCall&, const std::string&, UserFileSystemHandle, int, int64_t,
                               int64_t, Error*) override
    {
        return false;
    }
    // Returns bare names without "." and "..". An empty vector means an empty folder, while
    // nullopt with the error set means it could not be opened.
    std::optional<std::vector<std::string>> contentsOfDirectoryAtPath(const UserFileSystemCall&,
                                                                      const std::string& path, Error* error) override
    {
        DIR* folder = opendir((backing_ + path).c_str());
        if (!folder) {
            refuse(error, errno);
            return std::nullopt;
        }
        std::vector<std::string> names;
        while (dirent* entry = readdir(folder)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(std::move(name));
        }
        closedir(folder);
        return names;
    }
    std::optional<FileSystemAttributes> attributesOfFileSystemForPath(const UserFileSystemCall&, const std::string&,
                                                                      Error*) override
    {
        // A fixed answer of 10 * 1024 * 1024 * 1024 bytes, or 10 GiB, for both values, with no
        // system call behind it.
        return FileSystemAttributes{10737418240, 10737418240};
    }
    std::optional<FileAttributes> attributesOfItemAtPath(const UserFileSystemCall&, const std::string& path,
                                                         const UserFileSystemHandle*,
                                                         Error* error) override
    {
        struct stat status {};
        // lstat describes the entry itself and does not follow a symbolic link. Whatever is not a
        // directory is reported as a regular file, which is enough for the plain files and folders
        // made here.
        if (lstat((backing_ + path).c_str(), &status) != 0) {
            refuse(error, errno);
            return std::nullopt;
        }
        FileAttributes attributes;
        attributes.type = S_ISDIR(status.st_mode) ? FileType::Directory : FileType::Regular;
        attributes.size = status.st_size;
        // Whole seconds only: the nanosecond part of the time is dropped.
        attributes.modificationDate = FileAttributes::Date(std::chrono::seconds(status.st_mtim.tv_sec));
        return attributes;
    }
    bool setAttributes(const UserFileSystemCall&, const FileAttributes&, const std::string&,
                       const UserFileSystemHandle*, Error* error) override
    {
        return refuse(error);
    }
    std::optional<std::vector<std::string>> extendedAttributesOfItemAtPath(const UserFileSystemCall&,
                                                                           const std::string&, Error*) override
    {
        // An empty list is a successful answer: the item has no extended attributes.
        return std::vector<std::string>{};
    }
    std::optional<std::string> valueOfExtendedAttribute(const UserFileSystemCall&, const std::string&,
                                                        const std::string&, int64_t,
                                                        Error*) override
    {
        return std::nullopt;
    }
    bool setExtendedAttribute(const UserFileSystemCall&, const std::string&, const std::string&, const std::string&,
                              int64_t, int,
                              Error*) override
    {
        return false;
    }
    bool removeExtendedAttribute(const UserFileSystemCall&, const std::string&, const std::string&,
                                 Error*) override { return false; }

private:
    // Fills in the error and returns false, so a bool method can refuse in one statement. Without
    // a code it reports EPERM; after a failed system call the caller passes errno. `error` is
    // written unconditionally and must not be null.
    static bool refuse(Error* error, int code = EPERM)
    {
        *error = errorWithPOSIXCode(code);
        return false;
    }
    std::string backing_;
};

// A backing folder with the listing folder and the large file, and the drive over it; made
// once for the run and unmounted at exit.
class MountedBacking {
public:
    // Builds the backing folder first, then mounts the drive over it and returns only once the
    // mount is reported. A failure in a checked step throws, so no benchmark runs on a half-made
    // drive.
    MountedBacking()
    {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char folderTemplate[] = "/tmp/quorvia-bench-drive-XXXXXX";
        if (!mkdtemp(folderTemplate))
            throw std::runtime_error("no temporary folder");
        root_ = folderTemplate;
        backing_ = root_ + "/data";
        // The mount point lies beside the backing folder and not inside it, so the drive never
        // shows itself.
        mountPath_ = root_ + "/Drive";
        std::filesystem::create_directories(backing_ + "/many");
        std::filesystem::create_directories(mountPath_);
        // Creates empty files, document-0.pdf to document-9999.pdf, since the listing needs only
        // names and attributes.
        for (int index = 0; index < kFileCount; ++index)
            close(open((backing_ + "/many/document-" + std::to_string(index) + ".pdf").c_str(), O_CREAT | O_WRONLY,
                       0600));
        // Sparse: the read measures the drive, not the disk.
        int large = open((backing_ + "/large.bin").c_str(), O_CREAT | O_WRONLY, 0600);
        if (ftruncate(large, readSize()) != 0)
            throw std::runtime_error("no large file");
        close(large);

        drive_ = std::make_unique<UserFileSystem>(std::make_shared<PassthroughDelegate>(backing_));
        // Installed before mount() is called, so the report cannot arrive unheard. The flag is set
        // under the mutex because the handler may run on another thread than the one waiting.
        drive_->setDidMountHandler([this](const std::string&) {
            std::lock_guard lock(mutex_);
            mounted_ = true;
            changed_.notify_all();
        });
        if (!drive_->mount(mountPath_))
            throw std::runtime_error("no mount");
        std::unique_lock lock(mutex_);
        // The predicate covers a report that came before the wait began: the flag is already true
        // and the wait returns at once. It also ignores spurious wake-ups.
        if (!changed_.wait_for(lock, std::chrono::seconds(10), [this] { return mounted_; }))
            throw std::runtime_error("no did-mount");
    }
    ~MountedBacking()
    {
        // Unmounts and waits before deleting, because the mount point lies below the root and
        // remove_all would otherwise walk into the live drive.
        UserFileSystem::forceUnmount(mountPath_);
        drive_->waitUntilUnmounted(std::chrono::seconds(10));
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    // Length of the large file in bytes, taken from the environment in MiB: unset gives 1024 *
    // 1024 * 1024 = 1,073,741,824, and "64" gives 67,108,864. The cast comes before the
    // multiplications, so they are done in off_t. File creation and the throughput figure both
    // call this and so agree, as long as the variable doesn't change during the run.
    static off_t readSize()
    {
        const char* mebibytes = std::getenv("QUORVIA_BENCH_READ_MIB");
        return static_cast<off_t>(mebibytes ? std::atol(mebibytes) : 1024) * 1024 * 1024;
    }

    const std::string& backing() const { return backing_; }
    const std::string& mountPath() const { return mountPath_; }

private:
    std::string root_, backing_, mountPath_;
    std::unique_ptr<UserFileSystem> drive_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool mounted_ = false;
};

// Mounts on first use; both benchmarks then share the one drive, which is unmounted when the
// process exits.
MountedBacking& mounted()
{
    static MountedBacking instance;
    return instance;
}

// Asks for the attributes of each entry in turn, so on the drive the cost grows with the number of
// files.
int64_t listLong(const std::string& folder)
{
    DIR* directory = opendir(folder.c_str());
    int64_t total = 0;
    while (dirent* entry = readdir(directory)) {
        struct stat status {};
        // The extra 1 counts the entry itself. The files are empty, so their sizes alone would add
        // nothing to the sum.
        if (lstat((folder + "/" + entry->d_name).c_str(), &status) == 0)
            total += status.st_size + 1;
    }
    closedir(directory);
    return total;
}

// Asks for 1 MiB at a time (1 << 20 = 1,048,576 bytes) into one reused buffer. The loop ends when
// read returns 0 at the end of the file, or a negative value on an error, and the result is the
// number of bytes read up to then.
int64_t readSequentially(const std::string& path)
{
    std::vector<char> buffer(1 << 20);
    int descriptor = open(path.c_str(), O_RDONLY);
    int64_t total = 0;
    for (ssize_t count; (count = read(descriptor, buffer.data(), buffer.size())) > 0;)
        total += count;
    close(descriptor);
    return total;
}

// Times one call on the monotonic clock. `work` must return a value: handing it to DoNotOptimize
// keeps the compiler from dropping the work as unused.
template <typename Work>
double secondsOf(Work work)
{
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(work());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Times `work` on the drive each iteration; the baseline is the best of three runs on the
// backing folder.
template <typename Work>
void compareWithBacking(benchmark::State& state, const std::string& drivePath, const std::string& backingPath,
                        Work work)
{
    // Starts far above any real run, so the first measurement replaces it. Taking the smallest of
    // three discards slow runs, such as a first one that finds nothing cached. These runs come
    // before the state loop and are not part of the reported time.
    double baseline = 1e9;
    for (int run = 0; run < 3; ++run)
        baseline = std::min(baseline, secondsOf([&] { return work(backingPath); }));
    double driveTotal = 0;
    for (auto _ : state) {
        double seconds = secondsOf([&] { return work(drivePath); });
        // Reports just the measured work as the iteration's time, which is why both registrations
        // use UseManualTime.
        state.SetIterationTime(seconds);
        driveTotal += seconds;
    }
    // Mean drive time over the best backing time: 0.5 seconds in 5 iterations is 0.1 each, and
    // with a baseline of 0.02 the ratio is 5. Higher means a more costly drive.
    state.counters["ratio"] = driveTotal / static_cast<double>(state.iterations()) / baseline;
}

void ListLong(benchmark::State& state)
{
    // Called before any timing starts, so creating the files and mounting are not measured.
    auto& drive = mounted();
    compareWithBacking(state, drive.mountPath() + "/many", drive.backing() + "/many", listLong);
}
BENCHMARK(ListLong)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void SequentialRead(benchmark::State& state)
{
    auto& drive = mounted();
    // The same function reads the same file by two routes, through the mount point and directly,
    // so the ratio shows what the drive adds.
    compareWithBacking(state, drive.mountPath() + "/large.bin", drive.backing() + "/large.bin", readSequentially);
    // Bytes over all iterations on the drive; the direct baseline reads are not included.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * MountedBacking::readSize());
}
// Fewer iterations than the listing, since each one reads the whole large file.
BENCHMARK(SequentialRead)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
