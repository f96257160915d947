// Cost of the whole drive over the mirror: every listing and attribute call hops to the main
// thread and resolves its path through the path index, reads go to the cached data file.
//   ListLong: lists a folder of 10k documents and reads the attributes of each (what `ls -l`
//     does); baseline: the same on the content cache folder of the data directory, which holds
//     one entry per document.
//   SequentialRead: reads a cached 1 GiB document (QUORVIA_BENCH_READ_MIB to change) in 1 MiB
//     chunks; baseline: its data file in the data directory.
// Each reports the counter "ratio": its time against the baseline measured in the same run.
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Persistence/ContentKeeper.h"
#include "CoreLib/Persistence/DAOGeneral.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBCollection.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DBFolder.h"
#include "CoreLib/Persistence/ManagedObjectStore.h"
#include "CoreLib/Persistence/RecordFolders.h"
#include "CoreLib/VFS/VFS.h"
#include "Platform/Dispatch.h"
#include "Platform/NotificationCenter.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Platform/RunLoopMainQueue.h"
#include "Platform/UserDefaults.h"

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <vector>

using namespace quorvia;

namespace {

constexpr int kDocumentCount = 10000;

off_t readSize()
{
    const char* mebibytes = std::getenv("QUORVIA_BENCH_READ_MIB");
    return static_cast<off_t>(mebibytes ? std::atol(mebibytes) : 1024) * 1024 * 1024;
}

// A mirror with tenant "Acme", collection "Projects" kept offline, its folder "Many" of 10k
// cached documents and the cached document "large.bin", mounted in a temporary folder. The
// benchmark's thread is the main thread: it serves the drive's hops while a worker thread
// does the measured work.
class MirrorDrive {
public:
    MirrorDrive()
    {
        setMainThread();
        previousBackend_ = mainQueue().setBackend(loop_);
        char folderTemplate[] = "/tmp/quorvia-bench-mirror-XXXXXX";
        if (!mkdtemp(folderTemplate))
            throw std::runtime_error("no temporary folder");
        root_ = folderTemplate;
        mountPath_ = root_ + "/Quorvia";
        // The content cache is the data directory's, as the records compute it.
        setenv("XDG_DATA_HOME", (root_ + "/xdg-data").c_str(), 1);
        UserDefaults::setStandard(std::make_shared<UserDefaults>(root_ + "/defaults.plist"));
        downloads_ = ServiceRegistry::shared().context()->downloadDirectoryURL().value_or("").string();
        if (downloads_.empty())
            throw std::runtime_error("no content cache");
        populate();

        DriveEnvironment environment;
        environment.generalDao = [this] { return general_; };
        environment.tenantDao = [this](const std::string& id) { return id == "t1" ? tenantDao_ : nullptr; };
        environment.retrieveTenants = [] {};
        environment.isLogoutInProcess = [] { return true; };
        environment.reindexInProgress = [] { return false; };
        environment.terminate = [] {};
        environment.cloudViewEnabled = [] { return false; };
        vfs_ = std::make_shared<VFS>(environment);
        bool mounted = false;
        NotificationCenter::defaultCenter().addObserver(this, kVFSMountCompletedNotification,
                                                        [&mounted](const Notification&) { mounted = true; });
        std::filesystem::create_directories(mountPath_);
        vfs_->mount(mountPath_);
        bool ready = loop_->runUntil([&] { return mounted; }, 15);
        NotificationCenter::defaultCenter().removeObserver(this);
        if (!ready)
            throw std::runtime_error("the drive did not mount");
    }

    ~MirrorDrive()
    {
        vfs_->unmount();
        loop_->runUntil([this] { return !vfs_->mounted() && !vfs_->fuse(); }, 15);
        loop_->runUntil([] { return false; }, 0.6);
        vfs_.reset();
        mainQueue().setBackend(previousBackend_);
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    // Runs `work` on a worker thread while this thread serves the drive.
    template <typename Work>
    double secondsOffMain(Work work)
    {
        auto future = std::async(std::launch::async, [work] {
            auto start = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(work());
            double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            mainQueue().async([] {});  // wakes the loop to see the result
            return seconds;
        });
        while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            loop_->runUntil([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 1);
        return future.get();
    }

    std::string drivePath(const std::string& path) const { return mountPath_ + path; }
    const std::string& downloads() const { return downloads_; }
    std::string largeDataFile() const { return downloads_ + "/large/1/large"; }

private:
    void populate()
    {
        generalStore_ = ManagedObjectStore::openGeneral(root_ + "/data", true, RecordFolders::of(ServiceRegistry::shared().context()));
        general_ = std::make_shared<DAOGeneral>(generalStore_);
        tenantStore_ = ManagedObjectStore::openTenant(root_ + "/data/t1", true, RecordFolders::of(ServiceRegistry::shared().context()));
        ContentKeeper::of(ServiceRegistry::shared()).watchDeletions(*tenantStore_);
        tenantStore_->mainQueueManagedObjectContext()->setTenantID("t1");
        tenantDao_ = std::make_shared<DAOTenant>("t1", tenantStore_->mainQueueManagedObjectContext(),
                                                 tenantStore_->persistentStoreManagedObjectContext());
        auto tenant = general_->tenant().insertNew();
        tenant->setEntityID("t1");
        tenant->setName("Acme");
        tenant->setFilename("Acme");
        tenant->setValid(true);
        general_->save();

        auto& dao = *tenantDao_;
        auto projects = dao.collection().insertNew();
        projects->setEntityID("c1");
        projects->setName("Projects");
        projects->setFilename("Projects");
        projects->setRoot(true);
        projects->setDesiredSyncStatus(DesiredSyncStatusSynced);
        auto many = dao.folder().insertNew();
        many->setEntityID("f1");
        many->setName("Many");
        many->setFilename("Many");
        many->setParent(projects);
        for (int index = 0; index < kDocumentCount; ++index)
            addCachedDocument("d" + std::to_string(index), "document-" + std::to_string(index) + ".pdf", many, 1);
        addCachedDocument("large", "large.bin", projects, readSize());
        dao.save();
    }

    // Sparse data files: the runs measure the drive, not the disk.
    void addCachedDocument(const std::string& id, const std::string& name, const std::shared_ptr<DBIFolder>& parent,
                           off_t size)
    {
        auto& dao = *tenantDao_;
        auto document = dao.document().insertNew();
        document->setEntityID(id);
        document->setVersion(1);
        document->setDiskVersion(1);
        document->setSize(size);
        auto file = dao.file().insertNew();
        file->setEntityID("file-" + id);
        file->setFilename(name);
        file->setDocument(document);
        file->setParent(parent);
        auto folder = std::filesystem::path(downloads_) / id / "1";
        std::filesystem::create_directories(folder);
        int descriptor = open((folder / id).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        if (descriptor < 0 || ftruncate(descriptor, size) != 0)
            throw std::runtime_error("no data file");
        close(descriptor);
    }

    std::shared_ptr<RunLoopMainQueue> loop_ = std::make_shared<RunLoopMainQueue>(RunLoopMainQueue::Clock::Real);
    std::shared_ptr<MainQueueBackend> previousBackend_;
    std::string root_, mountPath_, downloads_;
    std::shared_ptr<ManagedObjectStore> generalStore_, tenantStore_;
    std::shared_ptr<DAOGeneral> general_;
    std::shared_ptr<DAOTenant> tenantDao_;
    std::shared_ptr<VFS> vfs_;
};

MirrorDrive& drive()
{
    static MirrorDrive instance;
    return instance;
}

int64_t listLong(const std::string& folder)
{
    DIR* directory = opendir(folder.c_str());
    if (!directory)
        throw std::runtime_error("cannot list " + folder);
    int64_t total = 0;
    while (dirent* entry = readdir(directory)) {
        struct stat status {};
        if (lstat((folder + "/" + entry->d_name).c_str(), &status) == 0)
            total += status.st_size + 1;
    }
    closedir(directory);
    return total;
}

int64_t readSequentially(const std::string& path)
{
    std::vector<char> buffer(1 << 20);
    int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        throw std::runtime_error("cannot open " + path);
    int64_t total = 0;
    for (ssize_t count; (count = read(descriptor, buffer.data(), buffer.size())) > 0;)
        total += count;
    close(descriptor);
    return total;
}

// Times `work` on the drive each iteration; the baseline is the best of three runs on the
// data directory.
template <typename Work>
void compareWithDataDirectory(benchmark::State& state, const std::string& drivePath, const std::string& dataPath,
                              Work work)
{
    auto& mirror = drive();
    double baseline = 1e9;
    for (int run = 0; run < 3; ++run)
        baseline = std::min(baseline, mirror.secondsOffMain([&] { return work(dataPath); }));
    double driveTotal = 0;
    for (auto _ : state) {
        double seconds = mirror.secondsOffMain([&] { return work(drivePath); });
        state.SetIterationTime(seconds);
        driveTotal += seconds;
    }
    state.counters["ratio"] = driveTotal / static_cast<double>(state.iterations()) / baseline;
}

void ListLong(benchmark::State& state)
{
    auto& mirror = drive();
    compareWithDataDirectory(state, mirror.drivePath("/Acme/Projects/Many"), mirror.downloads(), listLong);
}
BENCHMARK(ListLong)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void SequentialRead(benchmark::State& state)
{
    auto& mirror = drive();
    compareWithDataDirectory(state, mirror.drivePath("/Acme/Projects/large.bin"), mirror.largeDataFile(),
                             readSequentially);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * readSize());
}
BENCHMARK(SequentialRead)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
