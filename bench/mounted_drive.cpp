// The drive as a user runs it: `quorvia` signed in to the reference service (cloud view on) and
// mounted, beside bare passthroughs of a folder of the same data disk (bench_passthrough: the
// drive's single-threaded loop and 1 s kernel timeouts, once answering ENOSYS to extended
// attributes and once forwarding getxattr/listxattr), with `curl` as the anchor of what goes
// over the wire. Every row runs its anchor in the same run, QUORVIA_BENCH_REPEATS times
// (default 3), and reports the min/median/max ratio "anchor time / drive time" (above 1: the
// drive is faster), so that the goals read as "ratio ≥ x".
//   FirstListing: lists a folder of QUORVIA_BENCH_DOCUMENTS documents (default 10,000) until all
//     show; anchor: curl fetching the same requests the service's journal recorded, in one curl
//     (one connection). Counter "requests": the requests the listing made.
//   ListLongCold / ListLongWarm: `ls -l` of that folder after the kernel's timeouts passed, and
//     right after another; anchors: the passthroughs of a folder of as many files of the same
//     sizes (counters "ratio_*" against the bare one, "xattr_ratio_*" against the forwarding one).
//   Create / Delete: 1,000 files of 4 KiB written into an empty folder, then removed; anchor:
//     the bare passthrough. Every file is on the service after each (checked).
//   ReachServer: from the first create until the 1,000 files are on the service; anchor: a plain
//     uploader (curl, two uploads at a time) of the same files.
//   Idle: wakeups per second of the whole client (voluntary context switches of every thread)
//     while mounted and nothing changes; counter "wakeups_per_s".
#include "support/ChildProcess.h"
#include "support/SignedInClient.h"
#include "support/Wait.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace quorvia::test;
namespace fs = std::filesystem;

namespace {

constexpr const char* kTenant = "acme";
constexpr const char* kUser = "u-acme-dana";
constexpr const char* kManyFolder = "f-scale-many";
constexpr const char* kWritesFolder = "f-scale-writes";
constexpr int kDocumentSize = 1000;
constexpr int kSmallFiles = 1000;
constexpr int kSmallSize = 4096;

int environmentNumber(const char* name, int fallback)
{
    const char* value = std::getenv(name);
    return value ? std::atoi(value) : fallback;
}

int documentCount() { return environmentNumber("QUORVIA_BENCH_DOCUMENTS", 10000); }
int repeats() { return std::max(1, environmentNumber("QUORVIA_BENCH_REPEATS", 3)); }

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
        for (int index = 0; index < count; ++index)
            tenant["documents"].push_back({{"id", "d-scale-" + std::to_string(index)},
                                           {"filename", "document-" + std::to_string(index) + ".txt"},
                                           {"owner", kUser},
                                           {"size", kDocumentSize},
                                           {"folders", {kManyFolder}}});
    }
    return seed;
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
        client_.startService(scaleSeed(count_));
        client_.launch();
        if (!client_.waitForMount(120))
            throw std::runtime_error("the drive did not mount: " + client_.logTail());
        token_ = client_.server().actAs(kTenant, kUser);

        disk_ = client_.home().root() / "disk";
        fs::create_directories(disk_ / "Many");
        fs::create_directories(disk_ / "Writes");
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
    SignedInClient client_;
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
    waitUntil([&] { return entriesIn(many) >= static_cast<std::size_t>(bench.count()); }, 3600, 0.05);
    auto once = [&](const fs::path& folder) {
        listLong(folder);  // warms the kernel's caches and the drive's
        if (cold)
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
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
    double create = 0, remove = 0, reach = 0;
};

WriteRound writeRoundOnDrive(Setup& bench)
{
    const fs::path writes = bench.scale() / "Writes";
    if (!appears(bench.scale(), "Writes"))
        throw std::runtime_error("no folder Writes on the drive");
    WriteRound round;
    double start = now();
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
    std::vector<double> create, remove, reach;
    double driveCreate = 0;
    for (auto _ : state) {
        for (int run = 0; run < repeats(); ++run) {
            auto round = writeRoundOnDrive(bench);
            std::fprintf(stderr, "drive: create %.2f s, on the service after %.2f s, delete %.2f s\n", round.create,
                         round.reach, round.remove);
            driveCreate += round.create;
            double passCreate = timed([&] { createSmallFiles(passthroughWrites); });
            double passRemove = timed([&] { deleteSmallFiles(passthroughWrites); });
            create.push_back(passCreate / round.create);
            remove.push_back(passRemove / round.remove);
            reach.push_back(plainUpload(bench) / round.reach);
            state.counters["reach_files_per_s"] = kSmallFiles / round.reach;
        }
        state.SetIterationTime(driveCreate / repeats());
    }
    reportRatios(state, "create_ratio_", create);
    reportRatios(state, "delete_ratio_", remove);
    reportRatios(state, "reach_ratio_", reach);
}
BENCHMARK(guarded<WriteRows>)->Name("WriteRows")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

long voluntarySwitches(pid_t pid)
{
    long total = 0;
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                total += std::atol(line.c_str() + 24);
    }
    return total;
}

void Idle(benchmark::State& state)
{
    auto& bench = setup();
    const pid_t pid = bench.client().pid();
    const double seconds = environmentNumber("QUORVIA_BENCH_IDLE_SECONDS", 20);
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::seconds(3));  // what the rows before left settles
        long before = voluntarySwitches(pid);
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        long after = voluntarySwitches(pid);
        state.counters["wakeups_per_s"] = static_cast<double>(after - before) / seconds;
        state.SetIterationTime(seconds);
    }
}
BENCHMARK(guarded<Idle>)->Name("Idle")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
