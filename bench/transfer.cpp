// Document downloads and uploads through the transfer manager against the reference service
// over loopback, compared with the service's own limit measured in the same run (raw HTTP
// requests that stream the same sizes, as in the service's benchmark).
//   ServiceDownload/ServiceUpload: the baseline, bytes per second.
//   ClientDownload/ClientUpload: the client's transfers; "ratio" is their throughput over the
//   baseline's (1.0: as fast as the service can serve).
//   ClientPeakMemory: one 1 GiB upload then download; "peak_rss_growth_MiB" is how far the
//   process's resident high-water mark rose above its resident set before the transfers.
#include "CoreLib/App/ScriptedServices.h"
#include "CoreLib/Base/Configuration.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/FileTransferManager/FileTransferManager.h"
#include "CoreLib/Persistence/DAOGeneral.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DBFolder.h"
#include "CoreLib/Persistence/DBTenant.h"
#include "CoreLib/Persistence/GeneralStore.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "Platform/Dispatch.h"
#include "Platform/Log.h"
#include "Platform/NotificationCenter.h"
#include "Platform/SecretStore.h"
#include "support/RefServerFixture.h"
#include "support/TestRegistry.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

using namespace quorvia;

namespace {

// Sizes are exact binary multiples held in 64 bits: kSize is 256 * 1,048,576 = 268,435,456 bytes.
// rawDownload compares the received count with this number byte for byte.
constexpr std::int64_t kMiB = 1024 * 1024;
constexpr std::int64_t kSize = 256 * kMiB;
constexpr std::int64_t kLarge = 1024 * kMiB;
// The request header names the boundary as it stands here. In the body each part's delimiter puts
// two more dashes in front, and the closing one adds two at the end, so rawUpload builds all of
// them from this constant.
constexpr const char* kBoundary = "----quorvia-bench-boundary";

// Finds the first line that starts with `field` and parses the number after it. std::stoll skips
// the padding and stops at the unit, so "VmRSS:   2048 kB" gives 2048 * 1024 = 2,097,152 bytes.
// Pass the field with its colon, since the text right after the prefix must parse as a number.
// Returns -1 when no line matches.
std::int64_t statusField(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(field))
            return std::stoll(line.substr(std::string(field).size())) * 1024;
    return -1;
}

// Takes every log line and does nothing, which keeps formatting to a terminal or file out of the
// measured times.
void discardLogLine(LogLevel, int, const char*, int, const std::string&) {}

// The reference service and a signed-in client (real stores in memory, the transfer manager),
// the bench thread being the client's main thread.
struct Bench {
    std::filesystem::path root;
    test::RefServerFixture server;
    std::shared_ptr<RunLoopMainQueue> loop;
    std::shared_ptr<ServiceRegistry> registry;
    std::shared_ptr<TenantManager> manager;
    std::shared_ptr<DAOTenant> dao;
    std::shared_ptr<DBFolder> folder;
    std::shared_ptr<FileTransferManager> transfers;
    // Access token for user u1 in tenant t1. The client's tenant record and the raw baseline
    // requests both carry it, so the two sides act as the same user.
    std::string token;
    // Counts finished transfers, downloads and uploads alike, and never goes back. run() compares
    // it with an earlier reading, which means one transfer at a time.
    int finished = 0;
    // Set by a finish notification that carries an error, and cleared only at the start of run().
    bool failed = false;
    int counter = 0;

    Bench()
    {
        setLogSink(discardLogLine);
        // The random number keeps the folders of separate runs apart. HOME and the XDG variables
        // are pointed below this folder before the registry and its stores exist, so paths derived
        // from them land here and not in the user's own home.
        root = std::filesystem::temp_directory_path() / ("quorvia-bench-transfer-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(root);
        ::setenv("HOME", root.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        SecretStore::setShared(SecretStore::inMemory());
        loop = std::make_shared<RunLoopMainQueue>();
        // Has to come before the registry is built, so that work sent to the main queue goes to
        // the loop that run() drives on this thread.
        mainQueue().setBackend(loop);

        auto seed = test::RefServerFixture::standardSeed();
        // The IDs c1, f1 and u1 must match the local records created further down and the folder
        // named in rawUpload. Otherwise client and service would talk about different objects.
        seed["tenants"][0]["collections"] = {{{"id", "c1"}, {"name", "Bench"}, {"owner", "u1"}}};
        seed["tenants"][0]["folders"] = {{{"id", "f1"}, {"name", "Bench"}, {"collection", "c1"}, {"owner", "u1"}}};
        const std::string port = std::to_string(server.start(seed));
        token = server.actAs("t1", "u1");

        test::installTestRegistry(registry, [](ServiceRegistry& services) {
            // Starts from the mirror factories and replaces just the transfer manager with the
            // real one, the part being measured.
            auto factories = test::mirrorServiceFactories(services, nullptr);
            factories.fileTransferManager = [&services] { return std::make_shared<FileTransferManager>(services); };
            return factories;
        }, test::RegistryStores::inMemory);
        auto configuration = std::make_shared<Configuration>();
        // The port is known only once the server has started, so the configuration is built after
        // that and points the client at the same loopback service the baseline uses.
        configuration->setConfigValues(ConfigValues{{"protocol", "http"}, {"host", "127.0.0.1"}, {"port", port}, {"serviceurl", "/api"}});
        registry->setConfiguration(configuration);
        registry->context()->setMountPath((root / "mnt").string());
        auto tenant = GeneralStore::daoOf(*registry)->tenant().insertNew();
        tenant->setEntityID("t1");
        tenant->setName("Acme");
        tenant->setFilename("Acme");
        tenant->setValid(true);
        tenant->setUserID("u1");
        tenant->setTokenAccess(token);
        // The tenant record is complete and saved before addTenant is asked for the same ID.
        GeneralStore::daoOf(*registry)->save();
        manager = std::dynamic_pointer_cast<TenantManager>(registry->addTenant("t1"));
        dao = manager->dao();
        auto collection = dao->collection().insertNew();
        collection->setEntityID("c1");
        collection->setFilename("Bench");
        collection->setRoot(true);
        folder = dao->folder().insertNew();
        folder->setEntityID("f1");
        folder->setFilename("Bench");
        folder->setParent(collection);
        dao->save();
        transfers = std::dynamic_pointer_cast<FileTransferManager>(registry->fileTransferManager());
        // One handler serves both notifications. It bumps the counter on success and on failure,
        // so a failed transfer also ends the wait in run() instead of running into its limit.
        for (const char* name : {kFtmDocumentDownloadFinishedNotification, kFtmDocumentUploadFinishedNotification}) {
            registry->notificationCenter().addObserver(this, name, [this](const Notification& notification) {
                ++finished;
                failed = failed || notification.userInfo.count(kUserInfoError);
            });
        }
    }

    ~Bench()
    {
        // The observer captures this object, so it goes first. The transfer manager is then torn
        // down while the service still runs, and the folder is deleted last, once nothing is left
        // to write into it.
        registry->notificationCenter().removeObserver(this);
        transfers->tearDown();
        server.stop();
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    // Sets the length without writing any data, so the content reads as zeros and even a 1 GiB
    // file is made quickly. An existing file is cut to nothing first.
    static void makeFile(const std::string& path, std::int64_t size)
    {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::ftruncate(fd, size);
        ::close(fd);
    }

    // A new local file of `size` bytes in the folder, ready to upload.
    std::shared_ptr<DBFile> newFile(std::int64_t size)
    {
        auto file = dao->file().insertNew();
        // The counter goes up here and is reused unchanged in the next line, so the first file has
        // the ID bench-1 and the name bench-1.bin. A fresh ID per call makes each upload a new
        // document.
        file->setEntityID("bench-" + std::to_string(++counter));
        file->setFilename("bench-" + std::to_string(counter) + ".bin");
        file->setParent(folder);
        dao->save();
        makeFile(file->dataFileURL()->string(), size);
        return file;
    }

    // Starts one transfer and drives the main loop until its finish notification arrives. The
    // counter is read before start(), so a transfer that finishes inside start() is counted too:
    // with 3 finished before, the wait ends at 4. Returns false on an error and when the limit
    // passes without a notification.
    bool run(const std::function<void()>& start)
    {
        const int before = finished;
        failed = false;
        start();
        loop->runUntil([&] { return finished > before; }, 1200);
        return finished > before && !failed;
    }

    // Uploads through the client; returns its document.
    std::shared_ptr<DBDocument> upload(std::int64_t size)
    {
        auto file = newFile(size);
        if (!run([&] { transfers->upload(file); }))
            return nullptr;
        return file->document();
    }

    // Deletes the local data and clears the recorded disk version, then saves, so each call starts
    // without a local copy and the same document can be fetched again and again.
    bool download(const std::shared_ptr<DBDocument>& document)
    {
        std::error_code ignored;
        std::filesystem::remove_all(*document->dataDirectoryURL(), ignored);
        document->setDiskVersion(std::nullopt);
        dao->save();
        return run([&] { transfers->download(document); });
    }

    // The baseline: the same request streamed by a plain HTTP client.
    bool rawUpload(std::int64_t size)
    {
        nlohmann::json metadata = {{"metadata", {{"document", {{"filename", "raw.bin"}, {"size", size}}}, {"actions", {{"add-to-folder", "f1"}}}}}};
        std::string head = std::string("--") + kBoundary +
                           "\r\nContent-Disposition: form-data; name=\"metadata\"\r\nContent-Type: application/json\r\n\r\n" +
                           metadata.dump() + "\r\n--" + kBoundary +
                           "\r\nContent-Disposition: form-data; name=\"document\"; filename=\"b\"\r\n\r\n";
        std::string tail = std::string("\r\n--") + kBoundary + "--\r\n";
        // One zero-filled 1 MiB block is shared by all requests, so the baseline spends no time or
        // memory on preparing content.
        static const std::string block(1 << 20, '\0');
        httplib::Client client("127.0.0.1", server.port());
        const auto total = head.size() + static_cast<std::size_t>(size);
        // The declared length is the exact sum of head, content and tail. The provider is called
        // with a growing offset until that many bytes are sent, and the offset alone decides which
        // of the three pieces comes next.
        auto result = client.Post(
            "/api/documents", {{"Authorization", "Bearer " + token}}, total + tail.size(),
            [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                if (offset < head.size())
                    return sink.write(head.data() + offset, head.size() - offset);
                // Never sends past the content: with 300 bytes of it left, 300 are written,
                // however much was asked for. The next call then has offset == total and starts
                // the tail at its first byte.
                if (offset < total)
                    return sink.write(block.data(), std::min({length, block.size(), total - offset}));
                return sink.write(tail.data() + (offset - total), tail.size() - (offset - total));
            },
            (std::string("multipart/form-data; boundary=") + kBoundary).c_str());
        // A transport failure gives an empty result, so that is tested before the status is read.
        return result && result->status == 201;
    }

    // Counts the bytes and drops them, so no disk writing enters the baseline. The exact
    // comparison with `size` turns a shortened body into a failure.
    bool rawDownload(const std::string& documentID, std::int64_t size)
    {
        httplib::Client client("127.0.0.1", server.port());
        std::int64_t received = 0;
        auto result = client.Get(("/api/document/" + documentID + ";version=1").c_str(), {{"Authorization", "Bearer " + token}},
                                 [&](const char*, std::size_t length) {
                                     received += static_cast<std::int64_t>(length);
                                     return true;
                                 });
        return result && received == size;
    }
};

// Built on first use and kept until the process exits, so the benchmarks share one service and one
// signed-in client.
Bench& bench()
{
    static Bench instance;
    return instance;
}

// Uploads one document on the first call and hands out the same one afterwards. Since bench()
// finishes constructing first, this pointer is released before the Bench is destroyed.
std::shared_ptr<DBDocument>& downloadSubject()
{
    static std::shared_ptr<DBDocument> document = bench().upload(kSize);
    return document;
}

// Written by the service benchmarks and read by the client ones, in bytes per second. Zero means
// the baseline has not run, and the client benchmarks then leave out their ratio.
double baselineDownload = 0;
double baselineUpload = 0;

void ServiceDownload(benchmark::State& state)
{
    // Fetched before the clock starts, so the first upload and the set-up of the client are not
    // counted.
    auto document = downloadSubject();
    auto started = std::chrono::steady_clock::now();
    for (auto _ : state)
        if (!bench().rawDownload(document->entityID(), kSize))
            state.SkipWithError("download failed");
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Four iterations of 256 MiB in 2 seconds give 1,073,741,824 / 2 = 536,870,912 bytes per
    // second.
    baselineDownload = static_cast<double>(state.iterations() * kSize) / elapsed;
    state.SetBytesProcessed(state.iterations() * kSize);
}

void ClientDownload(benchmark::State& state)
{
    auto document = downloadSubject();
    auto started = std::chrono::steady_clock::now();
    for (auto _ : state)
        if (!bench().download(document))
            state.SkipWithError("download failed");
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    state.SetBytesProcessed(state.iterations() * kSize);
    // Client bytes per second over the baseline's: if the service needed 2 seconds and the client
    // 4 for the same bytes, the ratio is 0.5. The check also prevents a division by zero when a
    // filter leaves out the baseline.
    if (baselineDownload > 0)
        state.counters["ratio"] = static_cast<double>(state.iterations() * kSize) / elapsed / baselineDownload;
}

void ServiceUpload(benchmark::State& state)
{
    auto started = std::chrono::steady_clock::now();
    for (auto _ : state)
        if (!bench().rawUpload(kSize))
            state.SkipWithError("upload failed");
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Kept apart from the download baseline, since the two directions can have different limits.
    baselineUpload = static_cast<double>(state.iterations() * kSize) / elapsed;
    state.SetBytesProcessed(state.iterations() * kSize);
}

void ClientUpload(benchmark::State& state)
{
    auto started = std::chrono::steady_clock::now();
    // Each iteration creates a new local file and record, and that small cost is part of the
    // client's time.
    for (auto _ : state)
        if (!bench().upload(kSize))
            state.SkipWithError("upload failed");
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    state.SetBytesProcessed(state.iterations() * kSize);
    if (baselineUpload > 0)
        state.counters["ratio"] = static_cast<double>(state.iterations() * kSize) / elapsed / baselineUpload;
}

void ClientPeakMemory(benchmark::State& state)
{
    // Sets up the client before the loop, so its own memory is already in the resident set when
    // the first reading is taken.
    Bench& b = bench();
    for (auto _ : state) {
        const std::int64_t before = statusField("VmRSS:");
        // Resets the high-water mark to the current resident set.
        std::ofstream("/proc/self/clear_refs") << "5";
        auto document = b.upload(kLarge);
        if (!document || !b.download(document))
            state.SkipWithError("1 GiB transfer failed");
        // The difference is in bytes and is divided down to MiB: a resident set of 100 MiB before
        // and a high-water mark of 148 MiB give 48.
        state.counters["peak_rss_growth_MiB"] = static_cast<double>(statusField("VmHWM:") - before) / kMiB;
        std::error_code ignored;
        std::filesystem::remove_all(*document->dataDirectoryURL(), ignored);
    }
    // Twice the size, because each iteration moves the 1 GiB up and then down again.
    state.SetBytesProcessed(state.iterations() * 2 * kLarge);
}

// The order matters: each service benchmark is registered ahead of its client counterpart, which
// needs the baseline it stores. Real time is used because a transfer is mostly waiting and work on
// other threads, which this thread's CPU time would miss.
BENCHMARK(ServiceDownload)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ClientDownload)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ServiceUpload)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ClientUpload)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ClientPeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
