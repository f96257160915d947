// The drive as a user runs it: `quorvia` signed in to the reference service (cloud view on) and
// mounted, beside bare passthroughs of a folder of the same data disk (bench_passthrough: the
// drive's loop (requests served in turn) and kernel timeouts, once answering ENOSYS to extended
// attributes and once forwarding getxattr/listxattr), with `curl` as the anchor of what goes
// over the wire. Every row runs its anchor in the same run, QUORVIA_BENCH_REPEATS times
// (default 3), and reports the min/median/max ratio "anchor time / drive time" (above 1: the
// drive is faster), so that the goals read as "ratio ≥ x".
//   FirstListing: lists a folder of QUORVIA_BENCH_DOCUMENTS documents (default 10,000) until all
//     show; anchor: curl fetching the same requests the service's journal recorded, in one curl
//     (one connection). Counter "requests": the requests the listing made.
//   ListLongCold / ListLongWarm: `ls -l` of that folder after the kernel's name timeout passed
//     (attributes last longer), and right after another; anchors: the passthroughs of a folder of as many files of the same
//     sizes (counters "ratio_*" against the bare one, "xattr_ratio_*" against the forwarding one).
//   Create / Delete: 1,000 files of 4 KiB written into an empty folder, then removed; anchor:
//     the bare passthrough. Every file is on the service after each (checked).
//   ReachServer: from the first create until the 1,000 files are on the service; anchor: a plain
//     uploader (curl, two uploads at a time) of the same files.
//     Counter "reach_beyond_delays_times_plain": that time less the quiet interval, over the
//     uploader's (goal ≤ 2).
//   Responsiveness (in the same row): bench_main_thread_probe asks the file-manager channel
//     for the cloud view's status every 50 ms (the main thread answers it) from before the
//     first create until the 1,000 are on the service; counters "copy_p50_ms", "copy_p99_ms",
//     "copy_worst_ms" beside "rest_p99_ms", the same call on the client at rest before the
//     rounds (goal: p99 ≤ 3 × rest, worst ≤ 250 ms).
//   AnswersBesideAFirstListing: another program's calls in a listed folder (a file created and
//     written, read back, the folder listed, a name stat'ed) while a first listing of a folder
//     never listed waits for the service, which holds that folder's reads
//     QUORVIA_BENCH_SLOW_MS (default 8,000); counters "waiting_p99_ms_*", "waiting_worst_ms_*"
//     beside "rest_p99_ms_*", "rest_worst_ms_*", the same calls with nothing waiting just before.
//   ManyWriters: 1,000 files of 4 KiB created, then removed, by one program and by four at once
//     (bench_small_files, 250 files each), every file on the service before the removal and
//     gone from it after; anchor: the same on the bare passthrough. Counters
//     "create_ratio_1_*", "delete_ratio_1_*", "create_ratio_4_*", "delete_ratio_4_*" (goal ≥ 0.5).
//   Dbench: dbench's own load (its client.txt, a file server's trace of an office's creates,
//     writes, renames, locks and removals), 3 clients for 20 s in an empty folder of the drive;
//     anchor: the same in the bare passthrough. Counter "ratio_*": the drive's throughput over
//     the passthrough's. Skipped, saying so, when dbench (Debian package "dbench") is absent.
//   Idle: wakeups per second of the whole client (voluntary context switches of every thread,
//     also of threads that end meanwhile) while mounted and nothing changes; counter
//     "wakeups_per_s".
//   LocalReads: a document whose content is local (QUORVIA_BENCH_READ_MIB, default 256) read
//     whole through the drive, the kernel's cache of it dropped first; anchor: the same bytes
//     read through the bare passthrough.
//   LargeCopy: QUORVIA_BENCH_LARGE_MIB (default 1,024) copied onto the drive with `cp`, until
//     the service answered its upload; anchor: curl uploading the same file (counters
//     "ratio_*" from the copy's release, "from_start_ratio_*" from the copy's start).
//   LargeRead: a document of that size only on the service, opened from its placeholder
//     (`quorvia --open`, the opener reads it whole) until the opener has read it; anchor: curl
//     downloading the same body to a file, then a read of that file ("less_wait_ratio_*": the
//     same with the open handler's fixed one-second wait before opening taken out).
//   SaveAfterAHungService: vim's `:wq` right after the service answers again from a hang of
//     QUORVIA_BENCH_HANG_MS (default 70,000, beyond a request's 60 s patience): seconds from the
//     service's return until the version is on the service; anchor: the same save with a service
//     that never hung, from the save. Counters "after_hang_s_*", "anchor_s_*", "times_anchor_*"
//     (goal: within 3 s).
//   NoticesToAHungServer: another program's `stat` of a new name in a listed folder while ten failure notices
//     go to a notification server that holds the name and never answers, against as many of the
//     same stats with no notice given; counters "notices_worst_ms_*", "rest_worst_ms_*",
//     "worst_times_rest_*" (goal: under 50 ms), "capability_questions" (the server's, goal 1).
//   LargeTree: a tenant's tree of QUORVIA_BENCH_TREE_DOCUMENTS documents (default 100,000) in
//     a folder per 100, listed folder by folder until every document shows; counter
//     "times_small_tree": its time over that of a tree a tenth its size in the same run (the
//     10,000 case, goal ≤ 12), "times_first_listing": over the FirstListing row's time.
//   RepairWithATwoGiBNewFile: the main thread's probe while a repair, started from its wizard,
//     copies a new file of QUORVIA_BENCH_REPAIR_MIB (default 2,048) that the service refused into
//     a kept-files folder on a tmpfs; anchor: the same probe for as long just before. Counters
//     "copy_s", "copy_p99_ms", "copy_worst_ms", "repair_*", "anchor_*", "rest_*" (goal: 100 ms).
// The large rows need 4 GiB free beside the client's home and are skipped, with the reason,
// when there is less.
#include "probe/MainThreadProbe.h"
#include "support/ChildProcess.h"
#include "support/PrivateBus.h"
#include "support/SignedInClient.h"
#include "support/Wait.h"

#include "Platform/DriveKernelCache.h"

// The repair row's desktop, where its tools are built.
#if defined(QUORVIA_SCREEN_GRAB)
#include "integration/Desktop/VirtualDesktop.h"
#endif

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

using namespace quorvia::test;
namespace fs = std::filesystem;

namespace {

constexpr const char* kTenant = "acme";
constexpr const char* kUser = "u-acme-dana";
constexpr const char* kManyFolder = "f-scale-many";
constexpr const char* kWritesFolder = "f-scale-writes";
constexpr const char* kLargeFolder = "f-scale-large";
constexpr const char* kBesideFolder = "f-scale-beside";
constexpr const char* kWritersFolder = "f-scale-writers";
constexpr const char* kDbenchFolder = "f-scale-dbench";
// The folders first listed while the service holds their reads, one per round.
std::string slowFolder(int round) { return "f-scale-slow-" + std::to_string(round); }
std::string slowName(int round) { return "Slow " + std::to_string(round); }
constexpr const char* kTreeTenant = "beta";
constexpr const char* kTreeUser = "u-beta-dana";
constexpr int kTreeFolderSize = 100;
constexpr std::uintmax_t kMiB = 1024 * 1024;
constexpr std::uintmax_t kLargeRowSpace = 4096 * kMiB;
// The open handler opens a downloaded document one second after its download has ended.
constexpr double kOpeningWait = 1.0;
constexpr int kDocumentSize = 1000;
constexpr int kSmallFiles = 1000;
constexpr int kSmallSize = 4096;
// What the client waits on purpose before new files go up: the drive's quiet interval (new files
// carry no upload delay).
constexpr double kRequiredDelays = 0.75;

int environmentNumber(const char* name, int fallback)
{
    const char* value = std::getenv(name);
    return value ? std::atoi(value) : fallback;
}

int documentCount() { return environmentNumber("QUORVIA_BENCH_DOCUMENTS", 10000); }
int repeats() { return std::max(1, environmentNumber("QUORVIA_BENCH_REPEATS", 3)); }
int treeDocuments() { return std::max(0, environmentNumber("QUORVIA_BENCH_TREE_DOCUMENTS", 100000)); }
std::uintmax_t largeBytes() { return static_cast<std::uintmax_t>(std::max(1, environmentNumber("QUORVIA_BENCH_LARGE_MIB", 1024))) * kMiB; }
std::uintmax_t readBytes() { return static_cast<std::uintmax_t>(std::max(1, environmentNumber("QUORVIA_BENCH_READ_MIB", 256))) * kMiB; }

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

template <typename Work>
double timed(Work work)
{
    double start = now();
    work();
    return now() - start;
}

// The demo seed with a collection "Scale" of the demo user: folder "Many" of `count` documents
// and the empty folder "Writes".
nlohmann::json scaleSeed(int count)
{
    auto seed = SignedInClient::demoSeed("unused");
    for (auto& tenant : seed["tenants"]) {
        if (tenant["id"] != kTenant)
            continue;
        tenant["collections"].push_back({{"id", "c-scale"}, {"name", "Scale"}, {"owner", kUser}});
        tenant["folders"].push_back(
            {{"id", kManyFolder}, {"name", "Many"}, {"collection", "c-scale"}, {"parent", "none"}, {"owner", kUser}});
        tenant["folders"].push_back(
            {{"id", kWritesFolder}, {"name", "Writes"}, {"collection", "c-scale"}, {"parent", "none"}, {"owner", kUser}});
        tenant["folders"].push_back(
            {{"id", kLargeFolder}, {"name", "Large"}, {"collection", "c-scale"}, {"parent", "none"}, {"owner", kUser}});
        tenant["folders"].push_back(
            {{"id", kBesideFolder}, {"name", "Beside"}, {"collection", "c-scale"}, {"parent", "none"}, {"owner", kUser}});
        tenant["folders"].push_back(
            {{"id", kWritersFolder}, {"name", "Writers"}, {"collection", "c-scale"}, {"parent", "none"}, {"owner", kUser}});
        tenant["folders"].push_back(
            {{"id", kDbenchFolder}, {"name", "Dbench"}, {"collection", "c-scale"}, {"parent", "none"}, {"owner", kUser}});
        for (int round = 0; round < repeats(); ++round) {
            tenant["folders"].push_back({{"id", slowFolder(round)}, {"name", slowName(round)}, {"collection", "c-scale"},
                                         {"parent", "none"}, {"owner", kUser}});
            for (int index = 0; index < 20; ++index)
                tenant["documents"].push_back({{"id", slowFolder(round) + "-d" + std::to_string(index)},
                                               {"filename", "slow-" + std::to_string(index) + ".txt"},
                                               {"owner", kUser},
                                               {"size", kDocumentSize},
                                               {"folders", {slowFolder(round)}}});
        }
        for (int index = 0; index < count; ++index)
            tenant["documents"].push_back({{"id", "d-scale-" + std::to_string(index)},
                                           {"filename", "document-" + std::to_string(index) + ".txt"},
                                           {"owner", kUser},
                                           {"size", kDocumentSize},
                                           {"folders", {kManyFolder}}});
    }
    return seed;
}

// The large trees, in a tenant of their own so that the other rows' looks at the service stay
// small: collection "Tree" of `count` documents, 100 to a folder, and "Small tree" a tenth of
// it. Names repeat from folder to folder, as in real tenants.
void addTrees(nlohmann::json& seed, int count)
{
    for (auto& tenant : seed["tenants"]) {
        if (tenant["id"] != kTreeTenant || count <= 0)
            continue;
        for (const auto& [collection, name, documents] :
             {std::tuple{std::string("c-tree"), std::string("Tree"), count},
              std::tuple{std::string("c-tree-small"), std::string("Small tree"), std::max(1, count / 10)}}) {
            tenant["collections"].push_back({{"id", collection}, {"name", name}, {"owner", kTreeUser}});
            const int folders = (documents + kTreeFolderSize - 1) / kTreeFolderSize;
            for (int folder = 0; folder < folders; ++folder) {
                const std::string id = collection + "-f" + std::to_string(folder);
                tenant["folders"].push_back({{"id", id}, {"name", "Folder " + std::to_string(folder)},
                                             {"collection", collection}, {"parent", "none"}, {"owner", kTreeUser}});
                for (int index = folder * kTreeFolderSize; index < std::min(documents, (folder + 1) * kTreeFolderSize); ++index)
                    tenant["documents"].push_back({{"id", id + "-d" + std::to_string(index)},
                                                   {"filename", "document-" + std::to_string(index % kTreeFolderSize) + ".txt"},
                                                   {"owner", kTreeUser},
                                                   {"size", kDocumentSize},
                                                   {"folders", {id}}});
            }
        }
    }
}

std::size_t entriesIn(const fs::path& folder)
{
    std::size_t count = 0;
    std::error_code error;
    for (auto it = fs::directory_iterator(folder, error); !error && it != fs::directory_iterator(); it.increment(error))
        ++count;
    return count;
}

bool appears(const fs::path& folder, const std::string& name)
{
    return waitUntil(
        [&] {
            std::error_code error;
            for (auto it = fs::directory_iterator(folder, error); !error && it != fs::directory_iterator();
                 it.increment(error))
                if (it->path().filename() == name)
                    return true;
            return false;
        },
        300, 0.05);
}

void run(const std::vector<std::string>& arguments, double seconds = 600)
{
    ChildProcess::Options options;
    options.arguments = arguments;
    options.environment = {{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}};
    auto result = ChildProcess::run(options, seconds);
    if (result.status != 0)
        throw std::runtime_error(arguments.front() + " " + arguments.back() + " ended with " + std::to_string(result.status));
}

void listLong(const fs::path& folder) { run({"/usr/bin/ls", "-l", "--color=never", folder.string()}); }

// The passthrough of `source` at `mountPoint`, running until destroyed.
class Passthrough {
public:
    Passthrough(const fs::path& source, const fs::path& mountPoint, bool forwardAttributes) : mountPoint_(mountPoint)
    {
        fs::create_directories(mountPoint);
        ChildProcess::Options options;
        options.arguments = {SignedInClient::binary("bench/bench_passthrough").string(), source.string(), mountPoint.string()};
        if (forwardAttributes)
            options.arguments.push_back("--xattr");
        output_ = mountPoint.parent_path() / (mountPoint.filename().string() + ".out");
        options.output = output_;
        process_ = std::make_unique<ChildProcess>(options);
        if (!waitUntil([&] { return readTextFile(output_).find("mounted") != std::string::npos; }, 30, 0.01))
            throw std::runtime_error("the passthrough did not mount: " + readTextFile(output_));
    }
    ~Passthrough()
    {
        run({"/usr/bin/fusermount3", "-u", mountPoint_.string()});
        process_->waitForExit(10);
    }
    const fs::path& path() const { return mountPoint_; }

private:
    fs::path mountPoint_, output_;
    std::unique_ptr<ChildProcess> process_;
};

// The running client, the service and the passthroughs, shared by every row.
class Setup {
public:
    Setup()
    {
        count_ = documentCount();
        auto seed = scaleSeed(count_);
        addTrees(seed, treeDocuments());
        client_.startService(seed);
        // An opener that reads what it is handed whole, then says so; a bus of the run's own for
        // the hand-over of `quorvia --open`.
        opener_ = client_.home().root() / "opener.sh";
        opened_ = client_.home().root() / "opened.txt";
        std::ofstream(opener_) << "#!/bin/sh\ncat \"$1\" > /dev/null\nprintf '%s\\n' \"$1\" >> \"" << opened_.string() << "\"\n";
        fs::permissions(opener_, fs::perms::owner_all);
        std::ofstream(client_.home().configHome() / "com.quorvia.Quorvia.plist", std::ios::trunc)
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
            << "\t<key>EnableCloudView</key>\n\t<true/>\n\t<key>OpenerCommand</key>\n\t<array><string>"
            << opener_.string() << "</string></array>\n</dict>\n</plist>\n";
        if (!bus_.start())
            throw std::runtime_error("no bus for the client");
        client_.launch(true, {{"DBUS_SESSION_BUS_ADDRESS", bus_.address()}});
        if (!client_.waitForMount(120))
            throw std::runtime_error("the drive did not mount: " + client_.logTail());
        token_ = client_.server().actAs(kTenant, kUser);

        disk_ = client_.home().root() / "disk";
        fs::create_directories(disk_ / "Many");
        fs::create_directories(disk_ / "Writes");
        fs::create_directories(disk_ / "Large");
        fs::create_directories(disk_ / "Writers");
        fs::create_directories(disk_ / "Dbench");
        const std::string body(kDocumentSize, 'x');
        for (int index = 0; index < count_; ++index)
            std::ofstream(disk_ / "Many" / ("document-" + std::to_string(index) + ".txt")) << body;
        bare_ = std::make_unique<Passthrough>(disk_, client_.home().root() / "bare", false);
        forwarding_ = std::make_unique<Passthrough>(disk_, client_.home().root() / "forwarding", true);
    }

    SignedInClient& client() { return client_; }
    int count() const { return count_; }
    const std::string& token() const { return token_; }
    fs::path scale() const { return client_.drive("Acme Corp/Scale"); }
    const Passthrough& bare() const { return *bare_; }
    const Passthrough& forwarding() const { return *forwarding_; }
    fs::path scratch() { return client_.home().root(); }
    fs::path disk() const { return disk_; }
    const fs::path& opened() const { return opened_; }
    const std::string& busAddress() const { return bus_.address(); }
    // Seconds of the FirstListing row's drive, 0 when it did not run.
    double firstListingSeconds = 0;

    // The documents of a folder on the service, not trashed.
    int onServer(const std::string& folder)
    {
        int count = 0;
        const auto state = client_.server().tenantState(kTenant);
        for (const auto& document : state["documents"]) {
            if (document.value("trashed", false))
                continue;
            for (const auto& place : document["folders"])
                if (place == folder)
                    ++count;
        }
        return count;
    }

private:
    PrivateBus bus_;
    SignedInClient client_;
    fs::path opener_, opened_;
    int count_ = 0;
    std::string token_;
    fs::path disk_;
    std::unique_ptr<Passthrough> bare_, forwarding_;
};

Setup& setup()
{
    static Setup instance;
    return instance;
}

void reportRatios(benchmark::State& state, const std::string& prefix, std::vector<double> ratios)
{
    std::sort(ratios.begin(), ratios.end());
    state.counters[prefix + "min"] = ratios.front();
    state.counters[prefix + "median"] = ratios[ratios.size() / 2];
    state.counters[prefix + "max"] = ratios.back();
}

// curl with the token of the demo user, reading a config of requests.
void curlConfig(const fs::path& config, bool parallel)
{
    std::vector<std::string> arguments{"/usr/bin/curl", "--silent", "--fail", "--config", config.string()};
    if (parallel)
        arguments.insert(arguments.end(), {"--parallel", "--parallel-max", "2"});
    run(arguments);
}

std::string header(const std::string& token) { return "header = \"Authorization: Bearer " + token + "\"\n"; }

// A row that fails is reported as such and the others still run; the client and the
// passthroughs are stopped at exit either way.
template <void (*Row)(benchmark::State&)>
void guarded(benchmark::State& state)
{
    try {
        Row(state);
    } catch (const std::exception& failure) {
        state.SkipWithError(failure.what());
    }
}

void FirstListing(benchmark::State& state)
{
    auto& bench = setup();
    auto& server = bench.client().server();
    const fs::path many = bench.scale() / "Many";
    double driveSeconds = 0;
    for (auto _ : state) {
        const auto since = server.control("GET", "journal?since=0")["last"].get<std::uint64_t>();
        const std::size_t expected = static_cast<std::size_t>(bench.count());
        driveSeconds = timed([&] {
            // The way down as a user opens it; each listing may ask the service for more.
            if (!appears(bench.scale().parent_path(), "Scale") || !appears(bench.scale(), "Many"))
                throw std::runtime_error("the folder did not show on the drive");
            if (!waitUntil([&] { return entriesIn(many) >= expected; }, 3600, 0.05))
                throw std::runtime_error("the folder was not listed whole");
        });
        state.SetIterationTime(driveSeconds);
        bench.firstListingSeconds = driveSeconds;
        const auto entries = server.journal(since);
        // The same requests again with curl, over one connection.
        const fs::path config = bench.scratch() / "listing.curl";
        {
            std::ofstream out(config);
            int requests = 0;
            for (const auto& entry : entries) {
                if (entry.value("method", "") != "GET" || entry.value("seq", std::uint64_t{0}) <= since)
                    continue;
                std::string path = entry.value("path", "");
                if (path.rfind("/api/", 0) != 0)
                    continue;
                std::string query = entry.value("query", "");
                out << (requests ? "next\n" : "") << "url = \"" << server.baseURL() << path.substr(5)
                    << (query.empty() ? "" : "?" + query) << "\"\noutput = \"/dev/null\"\n" << header(bench.token());
                ++requests;
            }
            state.counters["requests"] = requests;
        }
        if (state.counters["requests"] == 0)
            continue;
        std::vector<double> ratios;
        for (int run = 0; run < repeats(); ++run)
            ratios.push_back(timed([&] { curlConfig(config, false); }) / driveSeconds);
        reportRatios(state, "ratio_", ratios);
    }
}
BENCHMARK(guarded<FirstListing>)->Name("FirstListing")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// `ls -l` on the drive and on both passthroughs, each `cold` (after the kernel's timeouts) or warm.
void compareListLong(benchmark::State& state, bool cold)
{
    auto& bench = setup();
    const fs::path many = bench.scale() / "Many";
    // Run alone, the row itself goes down the way a user does (a listing fetches what it shows).
    if (!appears(bench.scale().parent_path(), "Scale") || !appears(bench.scale(), "Many"))
        throw std::runtime_error("the folder did not show on the drive");
    waitUntil([&] { return entriesIn(many) >= static_cast<std::size_t>(bench.count()); }, 3600, 0.05);
    auto once = [&](const fs::path& folder) {
        listLong(folder);  // warms the kernel's caches and the drive's
        if (cold)
            std::this_thread::sleep_for(std::chrono::milliseconds(quorvia::kDriveEntryTimeoutSeconds * 1000 + 500));
        return timed([&] { listLong(folder); });
    };
    std::vector<double> bare, forwarding, drive;
    for (auto _ : state) {
        for (int run = 0; run < repeats(); ++run) {
            double driveSeconds = once(many);
            drive.push_back(driveSeconds);
            bare.push_back(once(bench.bare().path() / "Many") / driveSeconds);
            forwarding.push_back(once(bench.forwarding().path() / "Many") / driveSeconds);
        }
        std::sort(drive.begin(), drive.end());
        state.SetIterationTime(drive[drive.size() / 2]);
    }
    reportRatios(state, "ratio_", bare);
    reportRatios(state, "xattr_ratio_", forwarding);
}

void ListLongCold(benchmark::State& state) { compareListLong(state, true); }
void ListLongWarm(benchmark::State& state) { compareListLong(state, false); }
BENCHMARK(guarded<ListLongCold>)->Name("ListLongCold")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(guarded<ListLongWarm>)->Name("ListLongWarm")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

std::string smallName(int index) { return "small-" + std::to_string(index) + ".bin"; }

void createSmallFiles(const fs::path& folder)
{
    const std::string body(kSmallSize, 's');
    for (int index = 0; index < kSmallFiles; ++index) {
        int descriptor = open((folder / smallName(index)).c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
        if (descriptor < 0 || write(descriptor, body.data(), body.size()) != static_cast<ssize_t>(body.size()))
            throw std::runtime_error("cannot write " + (folder / smallName(index)).string());
        close(descriptor);
    }
}

void deleteSmallFiles(const fs::path& folder)
{
    for (int index = 0; index < kSmallFiles; ++index)
        if (unlink((folder / smallName(index)).c_str()) != 0)
            throw std::runtime_error("cannot remove " + (folder / smallName(index)).string());
}

struct WriteRound {
    double start = 0, create = 0, remove = 0, reach = 0;
};

WriteRound writeRoundOnDrive(Setup& bench)
{
    const fs::path writes = bench.scale() / "Writes";
    if (!appears(bench.scale(), "Writes"))
        throw std::runtime_error("no folder Writes on the drive");
    WriteRound round;
    const double start = round.start = now();
    round.create = timed([&] { createSmallFiles(writes); });
    if (!waitUntil([&] { return bench.onServer(kWritesFolder) == kSmallFiles; }, 1800, 0.5))
        throw std::runtime_error("the created files did not all reach the service");
    round.reach = now() - start;
    round.remove = timed([&] { deleteSmallFiles(writes); });
    if (!waitUntil([&] { return bench.onServer(kWritesFolder) == 0; }, 1800, 0.5))
        throw std::runtime_error("the removed files stayed on the service");
    return round;
}

// The same files uploaded by curl, two at a time, then deleted through the API.
double plainUpload(Setup& bench)
{
    auto& server = bench.client().server();
    const fs::path body = bench.scratch() / "small-body.bin";
    std::ofstream(body) << std::string(kSmallSize, 's');
    const fs::path config = bench.scratch() / "uploads.curl";
    {
        std::ofstream out(config);
        for (int index = 0; index < kSmallFiles; ++index) {
            nlohmann::json metadata = {{"metadata",
                                        {{"document", {{"filename", "plain-" + smallName(index)}, {"size", kSmallSize}}},
                                         {"actions", {{"add-to-folder", kWritesFolder}}}}}};
            std::string quoted = metadata.dump();
            std::string escaped;
            for (char c : quoted)
                escaped += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
            out << (index ? "next\n" : "") << "url = \"" << server.baseURL() << "documents\"\noutput = \"/dev/null\"\n"
                << header(bench.token())
                << "form = \"metadata=" << escaped << ";type=application/json\"\n"
                << "form = \"document=@" << body.string() << ";type=application/octet-stream\"\n";
        }
    }
    double seconds = timed([&] { curlConfig(config, true); });
    if (bench.onServer(kWritesFolder) != kSmallFiles)
        throw std::runtime_error("the plain uploads did not all arrive");
    const fs::path deletions = bench.scratch() / "deletions.curl";
    {
        std::ofstream out(deletions);
        int count = 0;
        const auto state = server.tenantState(kTenant);
        for (const auto& document : state["documents"]) {
            if (document.value("trashed", false))
                continue;
            for (const auto& place : document["folders"])
                if (place == kWritesFolder)
                    out << (count++ ? "next\n" : "") << "url = \"" << server.baseURL() << "document/"
                        << document["id"].get<std::string>() << "\"\nrequest = \"DELETE\"\noutput = \"/dev/null\"\n"
                        << header(bench.token());
        }
    }
    curlConfig(deletions, true);
    if (!waitUntil([&] { return bench.onServer(kWritesFolder) == 0; }, 600, 0.5))
        throw std::runtime_error("the plain uploads were not all deleted");
    return seconds;
}

void WriteRows(benchmark::State& state)
{
    auto& bench = setup();
    const fs::path passthroughWrites = bench.bare().path() / "Writes";
    std::vector<double> create, remove, reach, beyondDelays, p50, p99, worst;
    double driveCreate = 0;
    MainThreadProbe probe(bench.busAddress(), bench.scratch() / "main-thread-waits.txt");
    // The anchor: the same call on the client at rest.
    const double restStart = now();
    std::this_thread::sleep_for(std::chrono::seconds(environmentNumber("QUORVIA_BENCH_REST_SECONDS", 30)));
    const Waits rest = probe.answered(restStart, now());
    for (auto _ : state) {
        for (int run = 0; run < repeats(); ++run) {
            auto round = writeRoundOnDrive(bench);
            const Waits busy = probe.answered(round.start, round.start + round.reach);
            std::fprintf(stderr,
                         "drive: create %.2f s, on the service after %.2f s, delete %.2f s; main thread's answers "
                         "p50 %.1f ms, p99 %.1f ms, worst %.1f ms (%zu calls; at rest p99 %.1f ms)\n",
                         round.create, round.reach, round.remove, busy.p50, busy.p99, busy.worst, busy.calls, rest.p99);
            p50.push_back(busy.p50);
            p99.push_back(busy.p99);
            worst.push_back(busy.worst);
            driveCreate += round.create;
            double passCreate = timed([&] { createSmallFiles(passthroughWrites); });
            double passRemove = timed([&] { deleteSmallFiles(passthroughWrites); });
            create.push_back(passCreate / round.create);
            remove.push_back(passRemove / round.remove);
            const double plain = plainUpload(bench);
            reach.push_back(plain / round.reach);
            beyondDelays.push_back(std::max(round.reach - kRequiredDelays, 1e-3) / plain);
            state.counters["reach_files_per_s"] = kSmallFiles / round.reach;
        }
        state.SetIterationTime(driveCreate / repeats());
    }
    reportRatios(state, "create_ratio_", create);
    reportRatios(state, "delete_ratio_", remove);
    reportRatios(state, "reach_ratio_", reach);
    reportRatios(state, "reach_beyond_delays_times_plain_", beyondDelays);
    state.counters["rest_p99_ms"] = rest.p99;
    reportRatios(state, "copy_p50_ms_", p50);
    reportRatios(state, "copy_p99_ms_", p99);
    reportRatios(state, "copy_worst_ms_", worst);
}
BENCHMARK(guarded<WriteRows>)->Name("WriteRows")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// The p99 and the worst of `samples` (milliseconds).
std::pair<double, double> p99AndWorst(std::vector<double> samples)
{
    if (samples.empty())
        return {0, 0};
    std::sort(samples.begin(), samples.end());
    const auto index = std::min(samples.size() - 1, static_cast<std::size_t>(samples.size() * 0.99));
    return {samples[index], samples.back()};
}

// One round of another program's calls in a listed folder, each timed (milliseconds).
void callsInAListedFolder(const fs::path& folder, std::vector<double>& answers)
{
    auto timedCall = [&](const char* what, const std::function<bool()>& call) {
        const double start = now();
        if (!call())
            throw std::runtime_error(std::string(what) + " in " + folder.string() + " failed: " + std::strerror(errno));
        answers.push_back((now() - start) * 1000);
    };
    const fs::path file = folder / "beside.txt";
    const std::string body(kSmallSize, 'b');
    int descriptor = -1;
    timedCall("create", [&] { return (descriptor = open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644)) >= 0; });
    timedCall("write", [&] { return write(descriptor, body.data(), body.size()) == static_cast<ssize_t>(body.size()); });
    timedCall("close", [&] { return close(descriptor) == 0; });
    std::string read(body.size(), '\0');
    timedCall("open", [&] { return (descriptor = open(file.c_str(), O_RDONLY | O_CLOEXEC)) >= 0; });
    timedCall("read", [&] { return ::read(descriptor, read.data(), read.size()) == static_cast<ssize_t>(read.size()); });
    close(descriptor);
    timedCall("list", [&] { return entriesIn(folder) > 0; });
    struct stat status {};
    timedCall("stat", [&] { return stat(file.c_str(), &status) == 0; });
}

void AnswersBesideAFirstListing(benchmark::State& state)
{
    auto& bench = setup();
    auto& server = bench.client().server();
    const fs::path beside = bench.scale() / "Beside";
    if (!appears(bench.scale(), "Beside"))
        throw std::runtime_error("no folder Beside on the drive");
    const int holdMilliseconds = environmentNumber("QUORVIA_BENCH_SLOW_MS", 8000);
    std::vector<double> restP99, restWorst, waitingP99, waitingWorst;
    for (auto _ : state) {
        for (int round = 0; round < repeats(); ++round) {
            if (!appears(bench.scale(), slowName(round)))
                throw std::runtime_error("no folder " + slowName(round) + " on the drive");
            // The same calls with nothing waiting, for as long as the listing will wait.
            std::vector<double> rest;
            const double restEnd = now() + holdMilliseconds / 1000.0;
            while (now() < restEnd)
                callsInAListedFolder(beside, rest);
            const std::string fault = server.addFault({{"method", "GET"}, {"path", "/api/*"},
                                                       {"query-contains", slowFolder(round)},
                                                       {"delay-ms", holdMilliseconds}, {"times", 0}});
            ChildProcess::Options options;
            options.arguments = {"/usr/bin/ls", "-1", (bench.scale() / slowName(round)).string()};
            options.environment = {{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}};
            ChildProcess listing(options);
            const bool held = waitUntil(
                [&] {
                    const auto rules = server.control("GET", "faults");
                    for (const auto& rule : rules["faults"])
                        if (rule.value("id", "") == fault)
                            return rule.value("hits", 0) > 0;
                    return false;
                },
                60, 0.005);
            if (!held)
                throw std::runtime_error("the first listing never reached the service");
            std::vector<double> waiting;
            while (listing.running())
                callsInAListedFolder(beside, waiting);
            server.control("DELETE", "faults/" + fault);
            if (listing.waitForExit(60) != 0)
                throw std::runtime_error("the first listing of " + slowName(round) + " failed");
            const auto [restP, restW] = p99AndWorst(rest);
            const auto [waitP, waitW] = p99AndWorst(waiting);
            std::fprintf(stderr,
                         "beside a first listing: p99 %.1f ms, worst %.1f ms (%zu calls); nothing waiting: p99 %.1f ms, "
                         "worst %.1f ms (%zu calls)\n",
                         waitP, waitW, waiting.size(), restP, restW, rest.size());
            restP99.push_back(restP);
            restWorst.push_back(restW);
            waitingP99.push_back(waitP);
            waitingWorst.push_back(waitW);
        }
        state.SetIterationTime(holdMilliseconds / 1000.0);
    }
    reportRatios(state, "rest_p99_ms_", restP99);
    reportRatios(state, "rest_worst_ms_", restWorst);
    reportRatios(state, "waiting_p99_ms_", waitingP99);
    reportRatios(state, "waiting_worst_ms_", waitingWorst);
}
BENCHMARK(guarded<AnswersBesideAFirstListing>)
    ->Name("AnswersBesideAFirstListing")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// Files copied into folders the service makes only 30 s after it is asked, against the same copy
// into folders already on the service: the worst and the 99th-percentile answer to another
// program's `stat` of a name the kernel has not cached (the drive answers it) during the copy
// (goal: the waiting copy within 1.5 times the anchor and under 100 ms). The uploads that wait
// for their folders must cost the main thread nothing per save.
// Another program's `stat` of a name the drive does not hold, never asked before (the kernel has
// nothing cached, so the drive answers): milliseconds until the answer, then another program's pace.
double timedAbsentStat(const fs::path& name)
{
    struct stat status {};
    const double start = now();
    if (stat(name.c_str(), &status) == 0 || errno != ENOENT)
        throw std::runtime_error("stat of " + name.string() + " did not answer that it is absent: " + std::strerror(errno));
    const double answered = (now() - start) * 1000;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return answered;
}

void CopyIntoFoldersNotYetThere(benchmark::State& state)
{
    auto& bench = setup();
    auto& server = bench.client().server();
    const int files = std::max(1, environmentNumber("QUORVIA_BENCH_COPY_FILES", 2000));
    const int holdMilliseconds = environmentNumber("QUORVIA_BENCH_CREATE_HOLD_MS", 30000);
    constexpr int kPerFolder = 50;
    const int folders = (files + kPerFolder - 1) / kPerFolder;
    const fs::path source = bench.scratch() / "copy-source";
    fs::remove_all(source);
    for (int index = 0; index < files; ++index) {
        const fs::path folder = source / ("Folder " + std::to_string(index / kPerFolder));
        fs::create_directories(folder);
        std::ofstream(folder / ("copy-" + std::to_string(index) + ".txt")) << std::string(kSmallSize, 'c');
    }
    if (!appears(bench.scale(), "Beside"))
        throw std::runtime_error("no folder Beside on the drive");
    const fs::path probe = bench.scale() / "Beside";
    // A name never asked before at each stat: the kernel has nothing cached, so the drive answers.
    int asked = 0;
    auto created = [&](std::uint64_t since, const char* path) {
        std::size_t count = 0;
        for (const auto& entry : server.journal(since))
            count += entry.value("method", "") == "POST" && entry.value("path", "") == path && entry.value("status", 0) == 201;
        return count;
    };
    // Copies the files into `target` (its folders made by the copy, or there already) while another
    // program's `stat` is timed; waits until every file reached the service.
    auto copyTimed = [&](const fs::path& target) {
        const auto since = server.control("GET", "journal?since=0")["last"].get<std::uint64_t>();
        ChildProcess::Options options;
        options.arguments = {"/usr/bin/cp", "-r", "-T", source.string(), target.string()};
        options.environment = {{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}};
        ChildProcess copy(options);
        std::vector<double> answers;
        while (copy.running())
            answers.push_back(timedAbsentStat(probe / ("not-there-" + std::to_string(asked++))));
        if (copy.waitForExit(600) != 0)
            throw std::runtime_error("the copy into " + target.string() + " failed");
        return std::pair{p99AndWorst(answers), since};
    };
    std::vector<double> anchorWorst, anchorP99, waitingWorst, waitingP99;
    for (auto _ : state) {
        for (int round = 0; round < repeats(); ++round) {
            // The anchor: the folders are on the service before the files come.
            const fs::path there = bench.scale() / ("Copy there " + std::to_string(round));
            const auto before = server.control("GET", "journal?since=0")["last"].get<std::uint64_t>();
            fs::create_directories(there);
            for (int folder = 0; folder < folders; ++folder)
                fs::create_directories(there / ("Folder " + std::to_string(folder)));
            if (!waitUntil([&] { return created(before, "/api/folders") >= static_cast<std::size_t>(folders + 1); }, 600, 0.2))
                throw std::runtime_error("the anchor's folders did not reach the service");
            const auto [anchor, anchorSince] = copyTimed(there);
            if (!waitUntil([&] { return created(anchorSince, "/api/documents") >= static_cast<std::size_t>(files); }, 1800, 0.5))
                throw std::runtime_error("the anchor's files did not all reach the service");

            // The same copy into folders whose creates are answered late.
            const std::string fault = server.addFault(
                {{"method", "POST"}, {"path", "/api/folders"}, {"delay-ms", holdMilliseconds}, {"times", 0}});
            const auto [waiting, waitingSince] = copyTimed(bench.scale() / ("Copy later " + std::to_string(round)));
            server.control("DELETE", "faults/" + fault);
            if (!waitUntil([&] { return created(waitingSince, "/api/documents") >= static_cast<std::size_t>(files); }, 3600, 0.5))
                throw std::runtime_error("the waiting files did not all reach the service");
            std::fprintf(stderr, "stat during a copy into folders not yet there: p99 %.1f ms, worst %.1f ms; already there: "
                                 "p99 %.1f ms, worst %.1f ms\n",
                         waiting.first, waiting.second, anchor.first, anchor.second);
            anchorP99.push_back(anchor.first);
            anchorWorst.push_back(anchor.second);
            waitingP99.push_back(waiting.first);
            waitingWorst.push_back(waiting.second);
        }
        state.SetIterationTime(holdMilliseconds / 1000.0);
    }
    reportRatios(state, "anchor_p99_ms_", anchorP99);
    reportRatios(state, "anchor_worst_ms_", anchorWorst);
    reportRatios(state, "waiting_p99_ms_", waitingP99);
    reportRatios(state, "waiting_worst_ms_", waitingWorst);
    std::vector<double> ratios;
    for (std::size_t index = 0; index < waitingWorst.size(); ++index)
        ratios.push_back(waitingWorst[index] / std::max(anchorWorst[index], 0.001));
    reportRatios(state, "worst_times_anchor_", ratios);
}
BENCHMARK(guarded<CopyIntoFoldersNotYetThere>)
    ->Name("CopyIntoFoldersNotYetThere")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// vim's `:wq` of a file on the drive right after the service answers again from a hang longer
// than a request's patience (its requests time out and wait out back-offs meanwhile): seconds from
// the service's return until the new version is on the service, beside the same save with a
// service that never hung, from the save (goal: within 3 s). Counter "times_anchor".
void SaveAfterAHungService(benchmark::State& state)
{
    auto& bench = setup();
    auto& server = bench.client().server();
    const int hangMilliseconds = environmentNumber("QUORVIA_BENCH_HANG_MS", 70000);
    const fs::path file = bench.scale() / "Beside" / "hung-save.txt";
    auto last = [&] { return server.control("GET", "journal?since=0")["last"].get<std::uint64_t>(); };
    auto versionSent = [&](std::uint64_t since) {
        for (const auto& entry : server.journal(since)) {
            const int status = entry.value("status", 0);
            if (entry.value("method", "") == "POST" && entry.value("path", "").rfind("/api/document", 0) == 0 &&
                status >= 200 && status < 300)
                return true;
        }
        return false;
    };
    // vim's own write: a test file beside it, the original renamed aside, the new one written.
    auto vimSave = [&](const std::string& content) {
        run({"/usr/bin/vim", "-u", "NONE", "-N", "-n", "-es", "-c", "%s/.*/" + content + "/", "-c", "wq", file.string()});
    };
    // Seconds from `from` until the save's version is on the service.
    auto untilSent = [&](std::uint64_t since, double from) {
        if (!waitUntil([&] { return versionSent(since); }, 600, 0.02))
            throw std::runtime_error("the saved version never reached the service: " + bench.client().logTail());
        return now() - from;
    };
    const auto created = last();
    std::ofstream(file) << "first\n";
    untilSent(created, now());
    std::vector<double> anchors, hung, ratios;
    for (auto _ : state) {
        for (int round = 0; round < repeats(); ++round) {
            auto since = last();
            vimSave("anchor " + std::to_string(round));
            const double anchor = untilSent(since, now());

            server.control("POST", "hang", {{"hang", true}});
            std::this_thread::sleep_for(std::chrono::milliseconds(hangMilliseconds));
            since = last();
            const double back = now();
            server.control("POST", "hang", {{"hang", false}});
            vimSave("after the hang " + std::to_string(round));
            const double afterHang = untilSent(since, back);
            std::fprintf(stderr, "vim :wq after a hang of %.0f s: %.2f s from the service's return; never hung: %.2f s\n",
                         hangMilliseconds / 1000.0, afterHang, anchor);
            anchors.push_back(anchor);
            hung.push_back(afterHang);
            ratios.push_back(afterHang / std::max(anchor, 0.001));
        }
        state.SetIterationTime(hung.back());
    }
    reportRatios(state, "anchor_s_", anchors);
    reportRatios(state, "after_hang_s_", hung);
    reportRatios(state, "times_anchor_", ratios);
}
BENCHMARK(guarded<SaveAfterAHungService>)
    ->Name("SaveAfterAHungService")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// Another program's `stat` of a name in a listed folder (one the kernel has not cached, so the
// drive answers) while ten failure notices are given to a notification server that holds the
// name and never answers (hung), against as many of the same stats with no
// notice given: the worst of each and their ratio (goal: under 50 ms). A notice never waits on
// the bus on the main thread.
void NoticesToAHungServer(benchmark::State& state)
{
    auto& bench = setup();
    auto& server = bench.client().server();
    if (!appears(bench.scale(), "Beside"))
        throw std::runtime_error("no folder Beside on the drive");
    const fs::path probe = bench.scale() / "Beside";
    const fs::path log = bench.scratch() / "hung-notices.jsonl";
    fs::remove(log);
    auto unanswered = [&](const std::string& member) {
        int count = 0;
        std::ifstream lines(log);
        for (std::string line; std::getline(lines, line);)
            if (auto entry = nlohmann::json::parse(line, nullptr, false); entry.is_object() && entry.value("unanswered", "") == member)
                ++count;
        return count;
    };
    ChildProcess::Options options;
    options.arguments = {SignedInClient::binary("tests/test-notification-server").string(), bench.busAddress(), log.string(),
                         "--never-answer"};
    options.output = bench.scratch() / "hung-notices.out";
    ChildProcess hung(options);
    // The client asks a server that appears for its capabilities: then it holds the name.
    if (!waitUntil([&] { return unanswered("GetCapabilities") >= 1; }, 120, 0.01))
        throw std::runtime_error("the client never asked the hung server: " + readTextFile(options.output));
    // A name never asked before each time: the kernel has nothing cached, so the drive answers.
    int asked = 0;
    auto statOnce = [&](std::vector<double>& answers) { answers.push_back(timedAbsentStat(probe / ("absent-" + std::to_string(asked++)))); };
    std::vector<double> restWorst, noticesWorst, ratios;
    for (auto _ : state) {
        for (int round = 0; round < repeats(); ++round) {
            // Every new document refused for good: one failure notice each.
            const std::string fault = server.addFault({{"method", "POST"}, {"path", "/api/documents"}, {"status", 400},
                                                       {"body", "{}"}, {"content-type", "application/json"}, {"times", 0}});
            const int before = unanswered("Notify");
            const fs::path folder = probe / ("Notices " + std::to_string(round));
            fs::create_directories(folder);
            for (int index = 0; index < 10; ++index)
                std::ofstream(folder / ("refused-" + std::to_string(index) + ".txt")) << "refused";
            std::vector<double> given;
            const double deadline = now() + 600;
            while (unanswered("Notify") < before + 10) {
                if (now() > deadline)
                    throw std::runtime_error("the ten notices never reached the hung server");
                statOnce(given);
            }
            server.control("DELETE", "faults/" + fault);
            std::vector<double> rest;
            while (rest.size() < given.size())
                statOnce(rest);
            const double givenWorst = *std::max_element(given.begin(), given.end());
            const double restWorstNow = *std::max_element(rest.begin(), rest.end());
            std::fprintf(stderr, "stat while ten notices go to a hung server: worst %.1f ms (%zu stats); none given: worst %.1f ms\n",
                         givenWorst, given.size(), restWorstNow);
            noticesWorst.push_back(givenWorst);
            restWorst.push_back(restWorstNow);
            ratios.push_back(givenWorst / std::max(restWorstNow, 0.001));
            fs::remove_all(folder);
        }
        state.SetIterationTime(noticesWorst.back() / 1000.0);
    }
    reportRatios(state, "rest_worst_ms_", restWorst);
    reportRatios(state, "notices_worst_ms_", noticesWorst);
    reportRatios(state, "worst_times_rest_", ratios);
    state.counters["capability_questions"] = unanswered("GetCapabilities");
}
BENCHMARK(guarded<NoticesToAHungServer>)
    ->Name("NoticesToAHungServer")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// `writers` programs at once, each creating (or removing) its share of the 1,000 files; seconds.
double smallFilesByPrograms(const fs::path& folder, int writers, bool create)
{
    std::vector<std::unique_ptr<ChildProcess>> programs;
    const double start = now();
    for (int writer = 0; writer < writers; ++writer) {
        ChildProcess::Options options;
        options.arguments = {SignedInClient::binary("bench/bench_small_files").string(), create ? "create" : "delete",
                             folder.string(), "w" + std::to_string(writer) + "-", std::to_string(kSmallFiles / writers),
                             std::to_string(kSmallSize)};
        programs.push_back(std::make_unique<ChildProcess>(options));
    }
    for (auto& program : programs)
        if (program->waitForExit(600) != 0)
            throw std::runtime_error(std::string("a writer could not ") + (create ? "create" : "remove") + " its files in " +
                                     folder.string());
    return now() - start;
}

void ManyWriters(benchmark::State& state)
{
    auto& bench = setup();
    const fs::path writers = bench.scale() / "Writers";
    if (!appears(bench.scale(), "Writers"))
        throw std::runtime_error("no folder Writers on the drive");
    const fs::path passthrough = bench.bare().path() / "Writers";
    double driveSeconds = 0;
    for (auto _ : state) {
        for (int programs : {1, 4}) {
            std::vector<double> create, remove;
            for (int run = 0; run < repeats(); ++run) {
                const double driveCreate = smallFilesByPrograms(writers, programs, true);
                if (!waitUntil([&] { return bench.onServer(kWritersFolder) == kSmallFiles; }, 1800, 0.5))
                    throw std::runtime_error("the created files did not all reach the service");
                const double driveRemove = smallFilesByPrograms(writers, programs, false);
                if (!waitUntil([&] { return bench.onServer(kWritersFolder) == 0; }, 1800, 0.5))
                    throw std::runtime_error("the removed files stayed on the service");
                const double passCreate = smallFilesByPrograms(passthrough, programs, true);
                const double passRemove = smallFilesByPrograms(passthrough, programs, false);
                std::fprintf(stderr, "%d program(s): drive create %.2f s, delete %.2f s; passthrough create %.2f s, delete %.2f s\n",
                             programs, driveCreate, driveRemove, passCreate, passRemove);
                create.push_back(passCreate / driveCreate);
                remove.push_back(passRemove / driveRemove);
                driveSeconds += driveCreate + driveRemove;
            }
            reportRatios(state, "create_ratio_" + std::to_string(programs) + "_", create);
            reportRatios(state, "delete_ratio_" + std::to_string(programs) + "_", remove);
        }
        state.SetIterationTime(driveSeconds);
    }
}
BENCHMARK(guarded<ManyWriters>)->Name("ManyWriters")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

constexpr const char* kDbench = "/usr/bin/dbench";
constexpr const char* kDbenchLoad = "/usr/share/dbench/client.txt";
constexpr int kDbenchClients = 3;
constexpr int kDbenchSeconds = 20;

// dbench's throughput in `folder` (MB/s), from the summary line it ends with.
double dbenchThroughput(const fs::path& folder)
{
    ChildProcess::Options options;
    options.arguments = {kDbench, "-c", kDbenchLoad, "-D", folder.string(), "-t", std::to_string(kDbenchSeconds),
                         std::to_string(kDbenchClients)};
    options.environment = {{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}};
    const auto result = ChildProcess::run(options, 600);
    const auto at = result.output.rfind("Throughput ");
    if (result.status != 0 || at == std::string::npos)
        throw std::runtime_error("dbench in " + folder.string() + " ended with " + std::to_string(result.status) + ": " +
                                 result.output.substr(result.output.size() - std::min<std::size_t>(result.output.size(), 2000)));
    return std::stod(result.output.substr(at + std::strlen("Throughput ")));
}

void Dbench(benchmark::State& state)
{
    if (!fs::exists(kDbench) || !fs::exists(kDbenchLoad)) {
        state.SkipWithError("skipped: dbench is not installed (Debian package \"dbench\")");
        return;
    }
    auto& bench = setup();
    const fs::path onDrive = bench.scale() / "Dbench";
    if (!appears(bench.scale(), "Dbench"))
        throw std::runtime_error("no folder Dbench on the drive");
    const fs::path onPassthrough = bench.bare().path() / "Dbench";
    std::vector<double> ratios;
    for (auto _ : state) {
        for (int run = 0; run < repeats(); ++run) {
            const double drive = dbenchThroughput(onDrive);
            const double passthrough = dbenchThroughput(onPassthrough);
            std::fprintf(stderr, "dbench, %d clients, %d s: drive %.2f MB/s, bare passthrough %.2f MB/s\n", kDbenchClients,
                         kDbenchSeconds, drive, passthrough);
            ratios.push_back(drive / passthrough);
        }
        state.SetIterationTime(kDbenchSeconds);
    }
    reportRatios(state, "ratio_", ratios);
}
BENCHMARK(guarded<Dbench>)->Name("Dbench")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// The voluntary context switches of each thread of `pid`, by thread id.
std::map<long, long> voluntarySwitches(pid_t pid)
{
    std::map<long, long> counts;
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                counts[std::atol(task.path().filename().c_str())] = std::atol(line.c_str() + 24);
    }
    return counts;
}

void Idle(benchmark::State& state)
{
    auto& bench = setup();
    const pid_t pid = bench.client().pid();
    const double seconds = environmentNumber("QUORVIA_BENCH_IDLE_SECONDS", 20);
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::seconds(3));  // what the rows before left settles
        // Looked at every 100 ms and kept per thread: a thread that ends (an idle worker of a
        // pool) takes its count along, and a sum of the living threads alone would drop.
        const auto start = voluntarySwitches(pid);
        auto last = start;
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            for (const auto& [thread, count] : voluntarySwitches(pid))
                last[thread] = count;
        }
        long switches = 0;
        for (const auto& [thread, count] : last) {
            const auto before = start.find(thread);
            switches += count - (before == start.end() ? 0 : before->second);
        }
        state.counters["wakeups_per_s"] = static_cast<double>(switches) / seconds;
        state.SetIterationTime(seconds);
    }
}
BENCHMARK(guarded<Idle>)->Name("Idle")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// The rows below move large bodies: they need room for the service's copy, the client's and the
// anchor's.
void requireSpace(Setup& bench)
{
    const auto free = fs::space(bench.scratch()).available;
    if (free < kLargeRowSpace)
        throw std::runtime_error("skipped: needs " + std::to_string(kLargeRowSpace / kMiB) + " MiB free beside the client's home, has " +
                                 std::to_string(free / kMiB) + " MiB");
}

// A file of `bytes`, every MiB a little different, so that nothing in between can fold it.
void writePattern(const fs::path& file, std::uintmax_t bytes)
{
    std::string block(kMiB, '\0');
    for (std::size_t index = 0; index < block.size(); ++index)
        block[index] = static_cast<char>('a' + index % 26);
    int descriptor = open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    if (descriptor < 0)
        throw std::runtime_error("cannot write " + file.string());
    for (std::uintmax_t done = 0; done < bytes; done += kMiB) {
        std::snprintf(block.data(), 32, "block %ju\n", done / kMiB);
        if (write(descriptor, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
            close(descriptor);
            throw std::runtime_error("cannot write " + file.string());
        }
    }
    close(descriptor);
}

// Reads a file whole, 1 MiB at a time; its size. `uncached`: what the kernel kept of it is
// dropped first, so that every byte comes from the file system's own answers.
std::uintmax_t readWhole(const fs::path& file, bool uncached = false)
{
    int descriptor = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        throw std::runtime_error("cannot open " + file.string());
    if (uncached)
        posix_fadvise(descriptor, 0, 0, POSIX_FADV_DONTNEED);
    std::string buffer(kMiB, '\0');
    std::uintmax_t total = 0;
    for (ssize_t count; (count = read(descriptor, buffer.data(), buffer.size())) > 0;)
        total += static_cast<std::uintmax_t>(count);
    close(descriptor);
    return total;
}

// The sequence number of the newest journal entry.
std::uint64_t journalEnd(RefServerFixture& server) { return server.control("GET", "journal?since=0")["last"].get<std::uint64_t>(); }

// Waits for an answered upload of a new document after `since`; false after `seconds`.
bool uploadAnswered(RefServerFixture& server, std::uint64_t since, double seconds)
{
    return waitUntil(
        [&] {
            for (const auto& entry : server.journal(since))
                if (entry.value("method", "") == "POST" && entry.value("path", "") == "/api/documents" &&
                    entry.value("status", 0) >= 200 && entry.value("status", 0) < 300)
                    return true;
            return false;
        },
        seconds, 0.01);
}

// curl uploading `file` as a new document `name` of the folder "Large"; its identifier.
std::string curlUpload(Setup& bench, const fs::path& file, const std::string& name)
{
    auto& server = bench.client().server();
    const fs::path config = bench.scratch() / "large-upload.curl";
    const fs::path answer = bench.scratch() / "large-upload.json";
    {
        nlohmann::json metadata = {{"metadata",
                                    {{"document", {{"filename", name}, {"size", fs::file_size(file)}}},
                                     {"actions", {{"add-to-folder", kLargeFolder}}}}}};
        std::string escaped;
        for (char c : metadata.dump())
            escaped += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
        std::ofstream out(config);
        out << "url = \"" << server.baseURL() << "documents\"\noutput = \"" << answer.string() << "\"\n" << header(bench.token())
            << "form = \"metadata=" << escaped << ";type=application/json\"\n"
            << "form = \"document=@" << file.string() << ";type=application/octet-stream\"\n";
    }
    curlConfig(config, false);
    return nlohmann::json::parse(readTextFile(answer)).at("id").get<std::string>();
}

void curlDelete(Setup& bench, const std::string& documentID)
{
    const fs::path config = bench.scratch() / "large-delete.curl";
    std::ofstream(config) << "url = \"" << bench.client().server().baseURL() << "document/" << documentID
                          << "\"\nrequest = \"DELETE\"\noutput = \"/dev/null\"\n" << header(bench.token());
    curlConfig(config, false);
}

// Documents the service holds only, for LargeRead: those LargeCopy's anchor uploaded.
std::vector<std::pair<std::string, std::string>>& remoteLargeDocuments()
{
    static std::vector<std::pair<std::string, std::string>> documents;  // name, identifier
    return documents;
}

int largeRound = 0;

void LocalReads(benchmark::State& state)
{
    auto& bench = setup();
    const fs::path onDrive = bench.scale() / "Large" / "local-read.bin";
    const fs::path onPassthrough = bench.bare().path() / "Large" / "local-read.bin";
    if (!appears(bench.scale(), "Large"))
        throw std::runtime_error("no folder Large on the drive");
    auto& server = bench.client().server();
    const auto since = journalEnd(server);
    writePattern(onDrive, readBytes());
    writePattern(bench.disk() / "Large" / "local-read.bin", readBytes());
    // Its upload is over before anything is timed.
    if (!uploadAnswered(server, since, 600))
        throw std::runtime_error("the local document did not reach the service");
    std::vector<double> ratios;
    double driveSeconds = 0;
    for (auto _ : state) {
        for (int run = 0; run < repeats(); ++run) {
            double drive = timed([&] {
                if (readWhole(onDrive, true) != readBytes())
                    throw std::runtime_error("short read on the drive");
            });
            double passthrough = timed([&] { readWhole(onPassthrough, true); });
            driveSeconds += drive;
            ratios.push_back(passthrough / drive);
        }
        state.SetIterationTime(driveSeconds / repeats());
    }
    state.counters["MiB_per_s"] = static_cast<double>(readBytes() / kMiB) * repeats() / driveSeconds;
    reportRatios(state, "ratio_", ratios);
}
BENCHMARK(guarded<LocalReads>)->Name("LocalReads")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void LargeCopy(benchmark::State& state)
{
    auto& bench = setup();
    auto& server = bench.client().server();
    const fs::path large = bench.scale() / "Large";
    if (!appears(bench.scale(), "Large"))
        throw std::runtime_error("no folder Large on the drive");
    const fs::path source = bench.scratch() / "large-source.bin";
    std::vector<double> fromRelease, fromStart;
    double driveSeconds = 0;
    for (auto _ : state) {
        for (int run = 0; run < repeats(); ++run) {
            requireSpace(bench);
            if (!fs::exists(source))
                writePattern(source, largeBytes());
            const std::string name = "copy-" + std::to_string(++largeRound) + ".bin";
            const auto since = journalEnd(server);
            const double start = now();
            ::run({"/usr/bin/cp", source.string(), (large / name).string()});
            const double released = now();
            if (!uploadAnswered(server, since, 1800))
                throw std::runtime_error("the copy did not reach the service");
            const double onServer = now();
            driveSeconds += onServer - released;
            std::fprintf(stderr, "drive: copy %.2f s, on the service %.2f s after the release\n", released - start,
                         onServer - released);
            const std::string remote = "remote-" + std::to_string(largeRound) + ".bin";
            std::string identifier;
            const double curlSeconds = timed([&] { identifier = curlUpload(bench, source, remote); });
            remoteLargeDocuments().emplace_back(remote, identifier);
            fromRelease.push_back(curlSeconds / (onServer - released));
            fromStart.push_back(curlSeconds / (onServer - start));
            if (unlink((large / name).c_str()) != 0)
                throw std::runtime_error("cannot remove " + (large / name).string());
        }
        state.SetIterationTime(driveSeconds / repeats());
    }
    reportRatios(state, "ratio_", fromRelease);
    reportRatios(state, "from_start_ratio_", fromStart);
}
BENCHMARK(guarded<LargeCopy>)->Name("LargeCopy")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void LargeRead(benchmark::State& state)
{
    auto& bench = setup();
    auto& server = bench.client().server();
    const fs::path large = bench.scale() / "Large";
    const fs::path anchorFile = bench.scratch() / "large-download.bin";
    if (!appears(bench.scale(), "Large"))
        throw std::runtime_error("no folder Large on the drive");
    std::vector<double> ratios, lessWait;
    double driveSeconds = 0;
    for (auto _ : state) {
        for (int run = 0; run < repeats(); ++run) {
            requireSpace(bench);
            if (remoteLargeDocuments().empty()) {
                const fs::path source = bench.scratch() / "large-source.bin";
                if (!fs::exists(source))
                    writePattern(source, largeBytes());
                const std::string remote = "remote-" + std::to_string(++largeRound) + ".bin";
                remoteLargeDocuments().emplace_back(remote, curlUpload(bench, source, remote));
            }
            const auto [name, identifier] = remoteLargeDocuments().back();
            remoteLargeDocuments().pop_back();
            const fs::path placeholder = large / (name + ".quorvia");
            if (!appears(large, placeholder.filename().string()))
                throw std::runtime_error("no placeholder " + placeholder.string());
            std::error_code ignored;
            fs::remove(bench.opened(), ignored);

            ChildProcess::Options options;
            options.arguments = {SignedInClient::binary("src/quorvia").string(), "--open", placeholder.string()};
            options.environment = bench.client().home().environment();
            options.environment["QUORVIA_RESOURCES_DIR"] = bench.client().resourcesDirectory().string();
            options.environment["DBUS_SESSION_BUS_ADDRESS"] = bench.busAddress();
            options.output = bench.scratch() / "open-output.txt";
            const double drive = timed([&] {
                if (ChildProcess::run(options, 60).status != 0)
                    throw std::runtime_error("quorvia --open failed: " + readTextFile(options.output));
                if (!waitUntil([&] { return fs::exists(bench.opened()); }, 1800, 0.005))
                    throw std::runtime_error("the opener never read " + name);
            });
            driveSeconds += drive;

            const fs::path config = bench.scratch() / "large-download.curl";
            std::ofstream(config) << "url = \"" << server.baseURL() << "document/" << identifier << ";version=1\"\noutput = \""
                                  << anchorFile.string() << "\"\n" << header(bench.token());
            const double anchor = timed([&] {
                curlConfig(config, false);
                readWhole(anchorFile);
            });
            fs::remove(anchorFile, ignored);
            std::fprintf(stderr, "drive: open to read %.2f s; curl and read %.2f s\n", drive, anchor);
            ratios.push_back(anchor / drive);
            lessWait.push_back(anchor / std::max(drive - kOpeningWait, 1e-3));
            curlDelete(bench, identifier);
        }
        state.SetIterationTime(driveSeconds / repeats());
    }
    reportRatios(state, "ratio_", ratios);
    reportRatios(state, "less_wait_ratio_", lessWait);
}
BENCHMARK(guarded<LargeRead>)->Name("LargeRead")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// Lists every folder of a collection until each shows all its documents; the seconds taken.
double listTree(const fs::path& collection, int documents)
{
    const int folders = (documents + kTreeFolderSize - 1) / kTreeFolderSize;
    return timed([&] {
        if (!waitUntil([&] { return entriesIn(collection) >= static_cast<std::size_t>(folders); }, 3600, 0.05))
            throw std::runtime_error("the folders of " + collection.string() + " did not all show");
        std::vector<int> missing;
        for (int folder = 0; folder < folders; ++folder)
            missing.push_back(folder);
        // Every folder not yet whole is listed again, as a user's `ls -R` repeated would.
        const bool whole = waitUntil(
            [&] {
                std::vector<int> still;
                for (int folder : missing) {
                    const int expected = std::min(kTreeFolderSize, documents - folder * kTreeFolderSize);
                    if (entriesIn(collection / ("Folder " + std::to_string(folder))) < static_cast<std::size_t>(expected))
                        still.push_back(folder);
                }
                missing.swap(still);
                return missing.empty();
            },
            7200, 0.05);
        if (!whole)
            throw std::runtime_error(std::to_string(missing.size()) + " folders of " + collection.string() + " were not listed whole");
    });
}

void LargeTree(benchmark::State& state)
{
    auto& bench = setup();
    const int documents = treeDocuments();
    if (documents <= 0)
        throw std::runtime_error("skipped: QUORVIA_BENCH_TREE_DOCUMENTS is 0");
    const fs::path tenant = bench.client().drive("Beta Studio");
    for (auto _ : state) {
        if (!appears(tenant, "Small tree") || !appears(tenant, "Tree"))
            throw std::runtime_error("the trees did not show on the drive");
        const double small = listTree(tenant / "Small tree", std::max(1, documents / 10));
        const double whole = listTree(tenant / "Tree", documents);
        std::fprintf(stderr, "drive: tree of %d listed in %.1f s, a tenth of it in %.1f s\n", documents, whole, small);
        state.SetIterationTime(whole);
        state.counters["small_tree_s"] = small;
        state.counters["times_small_tree"] = whole / small;
        if (bench.firstListingSeconds > 0)
            state.counters["times_first_listing"] = whole / bench.firstListingSeconds;
    }
}
BENCHMARK(guarded<LargeTree>)->Name("LargeTree")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);


#if defined(QUORVIA_SCREEN_GRAB)
// The kept-files folder on a file system of its own (a tmpfs of `bytes`), so that a set-aside
// copies instead of renaming; unmounted at the end.
class KeptFilesElsewhere {
public:
    KeptFilesElsewhere(const fs::path& folder, std::uintmax_t bytes) : folder_(folder)
    {
        fs::create_directories(folder);
        const std::string options = "size=" + std::to_string(bytes / kMiB) + "m,mode=0700";
        if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0)
            throw std::runtime_error("skipped: the kept-files folder needs a tmpfs mounted over it: " +
                                     std::string(std::strerror(errno)));
    }
    ~KeptFilesElsewhere() { ::umount2(folder_.c_str(), MNT_DETACH); }
    KeptFilesElsewhere(const KeptFilesElsewhere&) = delete;
    KeptFilesElsewhere& operator=(const KeptFilesElsewhere&) = delete;

private:
    fs::path folder_;
};

// The repair wizard as the person reaches it on a desktop without a status area: the popover's
// window, its settings button, the preferences' last tab, its repair button; then the wizard's
// pages up to the one whose button starts the repair, by the keys a person would press. A
// screen is saved after each step, for a failure's reader.
class RepairWizardDriver {
public:
    RepairWizardDriver(const VirtualDesktop& desktop, fs::path screens) : desktop_(desktop), screens_(std::move(screens))
    {
        fs::create_directories(screens_);
    }

    // Up to the check page with the tenant whose name starts with `tenant` chosen; the wizard's
    // window.
    std::string openAtTheCheck(const std::string& tenant)
    {
        const auto popover = desktop_.waitForWindow("Quorvia", 60);
        if (popover.empty())
            fail("no popover window");
        // The settings button: the header's right end, 16 points from the edge, 28 wide, in the
        // middle of the 52-point header. It takes no keyboard focus.
        const auto [width, height] = desktop_.size(popover);
        if (width <= 0 || !desktop_.click(popover, width - 16 - 14, 26))
            fail("the popover's settings button could not be clicked");
        const auto preferences = desktop_.waitForWindow("Preferences", 30);
        if (preferences.empty())
            fail("no preferences window after the settings button");
        step("preferences");
        // The troubleshooting tab is the last of five; its repair button follows the log's check box.
        for (const char* key : {"ctrl+Tab", "ctrl+Tab", "ctrl+Tab", "ctrl+Tab", "Tab", "Tab"})
            if (!desktop_.key(preferences, key))
                fail("could not reach the repair button");
        step("repair-button");
        if (!desktop_.key(preferences, "space"))
            fail("could not press the repair button");
        const auto wizard = desktop_.waitForWindow("Repair Metadata", 30);
        if (wizard.empty())
            fail("no repair wizard");
        step("introduction");
        // Continue has the focus; on the next page the list of tenants has it, and typing a
        // name's start chooses that tenant.
        if (!desktop_.key(wizard, "space") || !desktop_.type(wizard, tenant))
            fail("could not choose the tenant");
        step("tenant");
        // Back, then Continue.
        if (!desktop_.key(wizard, "Tab") || !desktop_.key(wizard, "Tab") || !desktop_.key(wizard, "space"))
            fail("could not leave the tenant's choice");
        step("check");
        return wizard;
    }
    // Presses the focused button of the check page: "Repair".
    void startRepair(const std::string& wizard)
    {
        if (!desktop_.key(wizard, "space"))
            fail("could not press Repair");
    }
    void step(const std::string& name)
    {
        // What a key did shows after the window's next paint.
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        desktop_.screenshot(screens_ / (std::to_string(++taken_) + "-" + name + ".png"));
    }
    [[noreturn]] void fail(const std::string& what)
    {
        step("failure");
        throw std::runtime_error(what + " (screens in " + screens_.string() + ")");
    }

private:
    const VirtualDesktop& desktop_;
    fs::path screens_;
    int taken_ = 0;
};

// A folder of the row's own, left for a failure's reader and removed after a success.
struct ScratchFolder {
    explicit ScratchFolder(fs::path folder) : path(std::move(folder)) { fs::create_directories(path); }
    ~ScratchFolder()
    {
        std::error_code ignored;
        if (!keep)
            fs::remove_all(path, ignored);
    }
    fs::path path;
    bool keep = true;
};

std::uintmax_t availableMemory()
{
    std::ifstream meminfo("/proc/meminfo");
    for (std::string key; meminfo >> key;) {
        std::uintmax_t kibibytes = 0;
        meminfo >> kibibytes;
        if (key == "MemAvailable:")
            return kibibytes * 1024;
        meminfo.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return 0;
}

// Whether the file `name` below `folder` is whole: its size and writePattern's first and last
// block marks.
bool keptWhole(const fs::path& folder, const std::string& name, std::uintmax_t bytes)
{
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (it->path().filename() != name || fs::file_size(it->path(), error) != bytes)
            continue;
        std::ifstream file(it->path(), std::ios::binary);
        auto markAt = [&](std::uintmax_t block) {
            std::string mark(32, '\0');
            file.seekg(static_cast<std::streamoff>(block * kMiB));
            file.read(mark.data(), static_cast<std::streamsize>(mark.size()));
            return mark.rfind("block " + std::to_string(block) + "\n", 0) == 0;
        };
        return markAt(0) && markAt(bytes / kMiB - 1);
    }
    return false;
}

// The kernel's cache of every file of `bytes` below `folder` dropped (written out first), so that
// a copy reads them from the disk as after a restart; how many.
int dropCachedFilesOfSize(const fs::path& folder, std::uintmax_t bytes)
{
    int dropped = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (!it->is_regular_file(error) || it->file_size(error) != bytes)
            continue;
        const int descriptor = open(it->path().c_str(), O_RDONLY | O_CLOEXEC);
        if (descriptor < 0)
            continue;
        if (fdatasync(descriptor) == 0 && posix_fadvise(descriptor, 0, 0, POSIX_FADV_DONTNEED) == 0)
            ++dropped;
        close(descriptor);
    }
    return dropped;
}

std::uintmax_t repairBytes()
{
    return static_cast<std::uintmax_t>(std::max(1, environmentNumber("QUORVIA_BENCH_REPAIR_MIB", 2048))) * kMiB;
}

// A repair started from its wizard while a new file of 2 GiB (real bytes) that the service
// refused for good waits on the drive, the kept-files folder on another file system (a tmpfs):
// before the swap the repair copies those bytes there. The main thread's probe while the copy
// runs, and over the whole repair, against the same probe for as long just before with the
// wizard open and nothing moving (goal: every answer within 100 ms). Counters "copy_s",
// "copy_p99_ms", "copy_worst_ms", "repair_p99_ms", "repair_worst_ms", "anchor_p99_ms",
// "anchor_worst_ms", "worst_times_anchor". Its own client, on a desktop of its own.
void RepairWithATwoGiBNewFile(benchmark::State& state)
{
    const std::uintmax_t bytes = repairBytes();
    const double restSeconds = std::max(1, environmentNumber("QUORVIA_BENCH_REST_SECONDS", 30));
    ScratchFolder scratchFolder(fs::temp_directory_path() / ("bench-repair-" + std::to_string(::getpid())));
    const fs::path& scratch = scratchFolder.path;
    if (fs::space(scratch).available < bytes + kLargeRowSpace / 4)
        throw std::runtime_error("skipped: needs " + std::to_string((bytes + kLargeRowSpace / 4) / kMiB) +
                                 " MiB free beside the client's home");
    if (availableMemory() < bytes + kLargeRowSpace / 4)
        throw std::runtime_error("skipped: the kept-files tmpfs needs " + std::to_string((bytes + kLargeRowSpace / 4) / kMiB) +
                                 " MiB of free memory, there is " + std::to_string(availableMemory() / kMiB));
    VirtualDesktop desktop(scratch / "desktop");
    if (const auto problem = desktop.start(); !problem.empty())
        throw std::runtime_error("skipped: no desktop for the wizard: " + problem);
    SignedInClient client;
    client.startService();
    auto& server = client.server();
    const fs::path keptFolder = client.home().home() / "Quorvia Kept Files";
    KeptFilesElsewhere kept(keptFolder, bytes + 1024 * kMiB);
    client.launch(true, desktop.environment());
    if (!client.waitForMount(120))
        throw std::runtime_error("the drive did not mount: " + client.logTail());
    const fs::path folder = client.drive("Acme Corp/Engineering");
    (void)entriesIn(client.drive("Acme Corp"));
    if (!waitUntil([&] { return fs::is_directory(folder); }, 60, 0.2))
        throw std::runtime_error("no folder Engineering on the drive");

    // The new file, refused for good by the service: it stays on this computer only.
    server.addFault({{"method", "POST"}, {"path", "/api/documents"}, {"status", 400}, {"body", "{}"},
                     {"content-type", "application/json"}, {"times", 0}});
    const auto since = journalEnd(server);
    const std::string name = "large-new.bin";
    writePattern(folder / name, bytes);
    // Every new document refused for good: the upload ends failed and the file stays unsent.
    const bool refused = waitUntil(
        [&] {
            for (const auto& entry : server.journal(since))
                if (entry.value("method", "") == "POST" && entry.value("path", "") == "/api/documents" &&
                    entry.value("status", 0) == 400)
                    return true;
            return false;
        },
        1800, 0.1);
    if (!refused)
        throw std::runtime_error("the new file's upload never reached the service: " + client.logTail());

    if (dropCachedFilesOfSize(client.home().dataHome(), bytes) != 1)
        throw std::runtime_error("the new file's bytes are not in the client's data folder");

    RepairWizardDriver driver(desktop, scratch / "screens");
    const auto wizard = driver.openAtTheCheck("Acme");
    MainThreadProbe probe(desktop.busAddress(), scratch / "probe.txt");
    for (auto _ : state) {
        // Nothing moves: the wizard waits on its check page.
        std::this_thread::sleep_for(std::chrono::duration<double>(restSeconds));
        const double pressed = now();
        driver.startRepair(wizard);
        // The copy: from its hidden part file until the file under its own name, whole.
        double copyStart = 0, copyEnd = 0, lastLook = pressed;
        const double deadline = pressed + 1800;
        while (copyEnd == 0) {
            if (now() > deadline)
                driver.fail("the new file was never kept: " + client.logTail());
            std::error_code error;
            for (fs::recursive_directory_iterator it(keptFolder, error), end; !error && it != end; it.increment(error)) {
                const auto file = it->path().filename().string();
                if (file.rfind(".set-aside-", 0) == 0 && copyStart == 0)
                    copyStart = lastLook;
                else if (file == name && fs::file_size(it->path(), error) == bytes)
                    copyEnd = now();
            }
            lastLook = now();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (copyStart == 0)
            copyStart = lastLook;
        if (!client.waitForMount(600))
            driver.fail("the drive did not come back after the repair: " + client.logTail());
        const double repairEnd = now();
        driver.step("repaired");
        if (client.logTail(std::size_t(-1)).find("repair aborted") != std::string::npos)
            driver.fail("the repair failed: " + client.logTail());
        if (!keptWhole(keptFolder, name, bytes))
            driver.fail("the kept copy of " + name + " does not hold the bytes written");
        const double copySeconds = copyEnd - copyStart;
        const auto copy = probe.answered(copyStart, copyEnd);
        const auto repair = probe.answered(pressed, repairEnd);
        const auto anchor = probe.answered(pressed - std::min(restSeconds, copySeconds), pressed);
        const auto rest = probe.answered(pressed - restSeconds, pressed);
        std::fprintf(stderr,
                     "repair with a new file of %ju MiB: copy %.1f s, probe during it p99 %.1f ms, worst %.1f ms (%zu calls); "
                     "whole repair %.1f s, p99 %.1f ms, worst %.1f ms (%zu calls); anchor (wizard open, %.1f s) p99 %.1f ms, "
                     "worst %.1f ms (%zu calls), the whole rest (%.0f s) p99 %.1f ms, worst %.1f ms; goal: within 100 ms\n",
                     bytes / kMiB, copySeconds, copy.p99, copy.worst, copy.calls, repairEnd - pressed, repair.p99,
                     repair.worst, repair.calls, std::min(restSeconds, copySeconds), anchor.p99, anchor.worst,
                     anchor.calls, restSeconds, rest.p99, rest.worst);
        state.SetIterationTime(copySeconds);
        state.counters["copy_s"] = copySeconds;
        state.counters["copy_p99_ms"] = copy.p99;
        state.counters["copy_worst_ms"] = copy.worst;
        state.counters["copy_calls"] = static_cast<double>(copy.calls);
        state.counters["repair_s"] = repairEnd - pressed;
        state.counters["repair_p99_ms"] = repair.p99;
        state.counters["repair_worst_ms"] = repair.worst;
        state.counters["anchor_p99_ms"] = anchor.p99;
        state.counters["anchor_worst_ms"] = anchor.worst;
        state.counters["rest_p99_ms"] = rest.p99;
        state.counters["rest_worst_ms"] = rest.worst;
        state.counters["worst_times_anchor"] = copy.worst / std::max(anchor.worst, 0.001);
        state.counters["goal_ms"] = 100;
    }
    if (!client.stop())
        throw std::runtime_error("the client did not quit after the repair");
    scratchFolder.keep = false;
}
BENCHMARK(guarded<RepairWithATwoGiBNewFile>)
    ->Name("RepairWithATwoGiBNewFile")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
#endif

}  // namespace
