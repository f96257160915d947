// The change timeline of a signed-in client (the real `quorvia` against the reference service,
// drive mounted, cloud view on):
//   ChangeToDrive: another user creates a folder; the time until the drive lists it. Reports
//     the median against the poll interval ("ratio"), measured over QUORVIA_BENCH_CHANGES (10)
//     changes.
//   Idle/N: N observed tenants (1 or 2) left alone for QUORVIA_BENCH_IDLE_SECONDS (60): timeline
//     requests per minute (also per tenant, beside the one per poll interval expected), the client's CPU seconds per minute and wakeups (context switches of
//     all its threads) per second; beside the same measures of a process that only mounts the
//     drive layer with an in-memory delegate over the same time ("cpu_ratio", "wakeup_ratio").
//   RenamesElsewhere: another user renames QUORVIA_BENCH_RENAMES (1000) documents shown on the
//     drive in one batch; the time until the drive shows every new name, beside the time the
//     same number of renames takes through the mount by a local process in the same run
//     ("ratio").
#include "integration/Fuse/MemoryDelegate.h"
#include "integration/RefServer/ServiceClient.h"
#include "support/SignedInClient.h"
#include "support/Wait.h"

#include "CoreLib/Timeline/THScheduler.h"
#include "Platform/UserFileSystem.h"

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

using namespace quorvia;
using namespace quorvia::test;

namespace {

namespace fs = std::filesystem;

constexpr const char* kAnchorVariable = "QUORVIA_BENCH_DRIVE_ALONE";

int setting(const char* name, int fallback)
{
    const char* value = std::getenv(name);
    return value ? std::max(1, std::atoi(value)) : fallback;
}

// The anchor: this executable started again with kAnchorVariable naming a folder mounts the
// drive layer there and idles until it is told to stop (before main, so that nothing else of
// the benchmark runs in it).
const bool anchorProcess = [] {
    const char* folder = std::getenv(kAnchorVariable);
    if (!folder)
        return false;
    auto delegate = std::make_shared<MemoryDelegate>();
    UserFileSystem drive(delegate);
    if (!drive.mount(folder))
        std::_Exit(2);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    int signal = 0;
    sigwait(&stop, &signal);
    UserFileSystem::forceUnmount(folder);
    drive.waitUntilUnmounted(std::chrono::seconds(10));
    std::_Exit(0);
}();

struct Usage {
    double cpuSeconds = 0;
    long long contextSwitches = 0;
};

// CPU time and context switches of every thread of a process so far.
Usage usageOf(pid_t pid)
{
    Usage usage;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14)
            utime = std::stoll(field);
        if (index == 15) {
            stime = std::stoll(field);
            break;
        }
    }
    usage.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line))
            if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
                usage.contextSwitches += std::stoll(line.substr(line.find(':') + 1));
    }
    return usage;
}

// The anchor process over one idle window.
Usage anchorUsage(double seconds)
{
    char folderTemplate[] = "/tmp/quorvia-bench-anchor-XXXXXX";
    if (!mkdtemp(folderTemplate))
        return {};
    const pid_t child = fork();
    if (child == 0) {
        setenv(kAnchorVariable, folderTemplate, 1);
        execl("/proc/self/exe", "bench_timeline", static_cast<char*>(nullptr));
        std::_Exit(127);
    }
    // Settled once mounted.
    waitUntil([&] { return UserFileSystem::isStaleMount(folderTemplate) || fs::exists(std::string(folderTemplate) + "/."); }, 5, 0.1);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const Usage before = usageOf(child);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const Usage after = usageOf(child);
    kill(child, SIGTERM);
    int status = 0;
    waitpid(child, &status, 0);
    rmdir(folderTemplate);
    return {after.cpuSeconds - before.cpuSeconds, after.contextSwitches - before.contextSwitches};
}

std::size_t timelineRequests(RefServerFixture& server, std::uint64_t since)
{
    std::size_t count = 0;
    for (const auto& entry : server.journal(since))
        if (entry.value("path", "").ends_with("/timeline"))
            ++count;
    return count;
}

std::uint64_t journalEnd(RefServerFixture& server) { return server.control("GET", "journal")["last"].get<std::uint64_t>(); }

void ChangeToDrive(benchmark::State& state)
{
    SignedInClient client;
    client.startService();
    client.launch();
    if (!client.waitForMount()) {
        state.SkipWithError("the drive did not mount");
        return;
    }
    const auto bob = client.server().actAs("acme", "u-acme-bob");
    const auto folder = client.mountPath() / "Acme Corp" / "My Documents";
    // Folders are fetched when first listed: until then the drive knows nothing of the folder
    // the changes land in. The first search must also be answered, or the changes would come
    // before the cursor and never be applied.
    const auto listed = [](const fs::path& path) {
        std::error_code error;
        for (auto it = fs::directory_iterator(path, error); !error && it != fs::directory_iterator(); it.increment(error))
            if (it->path().filename() == "My Documents")
                return true;
        return false;
    };
    if (!waitUntil([&] { return listed(folder.parent_path()) && fs::is_directory(folder) && !fs::is_empty(folder); }, 30, 0.2) ||
        !waitUntil([&] { return timelineRequests(client.server(), 0) >= 1; }, 30, 0.2)) {
        state.SkipWithError("the drive did not list the folder the changes land in");
        client.stop();
        return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ServiceClient api(client.server().port());
    std::vector<double> delays;
    int made = 0;
    for (auto _ : state) {
        for (int i = 0; i < setting("QUORVIA_BENCH_CHANGES", 10); ++i) {
            const std::string name = "change " + std::to_string(made++);
            const auto start = std::chrono::steady_clock::now();
            api.postJson("folders", {{"name", name}, {"collection", "c191"}, {"parent", "none"}}, bob);
            if (!waitUntil([&] { return fs::is_directory(folder / name); }, 60, 0.02)) {
                state.SkipWithError("a change did not reach the drive");
                return;
            }
            delays.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
    }
    std::sort(delays.begin(), delays.end());
    const double median = delays.empty() ? 0 : delays[delays.size() / 2];
    state.counters["median_s"] = median;
    state.counters["ratio"] = median / THScheduler::kTimelineQueryInterval;
    client.stop();
}
BENCHMARK(ChangeToDrive)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void Idle(benchmark::State& state)
{
    const int tenants = static_cast<int>(state.range(0));
    const double seconds = setting("QUORVIA_BENCH_IDLE_SECONDS", 60);
    SignedInClient client;
    auto seed = SignedInClient::demoSeed(client.password());
    if (tenants == 1) {
        auto& list = seed["tenants"];
        list.erase(list.begin() + 1, list.end());
    }
    client.startService(seed);
    client.launch();
    if (!client.waitForMount()) {
        state.SkipWithError("the drive did not mount");
        return;
    }
    // Past the first searches and the listings the start makes.
    std::this_thread::sleep_for(std::chrono::seconds(15));
    for (auto _ : state) {
        const auto since = journalEnd(client.server());
        const Usage before = usageOf(client.pid());
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const Usage after = usageOf(client.pid());
        // Counted before the anchor's window: the client keeps polling while the anchor runs.
        const std::size_t requests = timelineRequests(client.server(), since);
        const Usage anchor = anchorUsage(seconds);
        const double cpu = after.cpuSeconds - before.cpuSeconds;
        const double wakeups = static_cast<double>(after.contextSwitches - before.contextSwitches) / seconds;
        const double anchorWakeups = static_cast<double>(anchor.contextSwitches) / seconds;
        state.counters["timeline_posts_per_min"] = static_cast<double>(requests) * 60.0 / seconds;
        state.counters["timeline_posts_per_min_per_tenant"] = static_cast<double>(requests) * 60.0 / seconds / tenants;
        state.counters["expected_posts_per_min_per_tenant"] = 60.0 / THScheduler::kTimelineQueryInterval;
        state.counters["cpu_s_per_min"] = cpu * 60.0 / seconds;
        state.counters["wakeups_per_s"] = wakeups;
        state.counters["anchor_cpu_s_per_min"] = anchor.cpuSeconds * 60.0 / seconds;
        state.counters["anchor_wakeups_per_s"] = anchorWakeups;
        state.counters["cpu_ratio"] = anchor.cpuSeconds > 0 ? cpu / anchor.cpuSeconds : cpu;
        state.counters["wakeup_ratio"] = anchorWakeups > 0 ? wakeups / anchorWakeups : wakeups;
    }
    client.stop();
}
BENCHMARK(Idle)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void RenamesElsewhere(benchmark::State& state)
{
    const int count = setting("QUORVIA_BENCH_RENAMES", 1000);
    SignedInClient client;
    auto seed = SignedInClient::demoSeed(client.password());
    auto& acme = seed["tenants"][0];
    acme["collections"].push_back({{"id", "cbench"}, {"name", "Renames"}, {"owner", "u-acme-dana"}});
    acme["folders"].push_back({{"id", "fremote"}, {"name", "Remote"}, {"collection", "cbench"}, {"parent", "none"}});
    acme["folders"].push_back({{"id", "flocal"}, {"name", "Local"}, {"collection", "cbench"}, {"parent", "none"}});
    for (int i = 0; i < count; ++i)
        for (const char* place : {"remote", "local"})
            acme["documents"].push_back({{"id", std::string("d") + place + std::to_string(i)},
                                         {"filename", "file " + std::to_string(i) + ".txt"},
                                         {"owner", "u-acme-bob"},
                                         {"content", "x"},
                                         {"folders", {std::string("f") + place}}});
    client.startService(seed);
    client.launch();
    if (!client.waitForMount()) {
        state.SkipWithError("the drive did not mount");
        return;
    }
    const auto remote = client.mountPath() / "Acme Corp" / "Renames" / "Remote";
    const auto local = client.mountPath() / "Acme Corp" / "Renames" / "Local";
    const auto countIn = [](const fs::path& path, const std::string& prefix) {
        std::size_t found = 0;
        std::error_code error;
        for (auto it = fs::directory_iterator(path, error); !error && it != fs::directory_iterator(); it.increment(error))
            found += it->path().filename().string().starts_with(prefix) ? 1 : 0;
        return found;
    };
    const auto total = static_cast<std::size_t>(count);
    // Folders are fetched when first listed, from the top down.
    const auto listedDown = [&] {
        countIn(client.mountPath() / "Acme Corp", "");
        countIn(client.mountPath() / "Acme Corp" / "Renames", "");
        return countIn(remote, "file ") == total && countIn(local, "file ") == total;
    };
    if (!waitUntil(listedDown, 120, 0.5) ||
        !waitUntil([&] { return timelineRequests(client.server(), 0) >= 1; }, 30, 0.2)) {
        state.SkipWithError("the drive did not list the documents");
        client.stop();
        return;
    }
    const auto bob = client.server().actAs("acme", "u-acme-bob");
    ServiceClient api(client.server().port());
    for (auto _ : state) {
        // The anchor: the same renames made through the mount.
        const auto localStart = std::chrono::steady_clock::now();
        for (int i = 0; i < count; ++i) {
            const auto from = local / ("file " + std::to_string(i) + ".txt.quorvia");
            const auto to = local / ("local " + std::to_string(i) + ".txt.quorvia");
            std::error_code error;
            fs::rename(from, to, error);
        }
        const double localSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - localStart).count();

        client.server().control("POST", "timeline-hold", {{"tenant", "acme"}, {"hold", true}});
        for (int i = 0; i < count; ++i)
            api.postJson("document/dremote" + std::to_string(i),
                         {{"action", "rename"}, {"params", {{"filename", "remote " + std::to_string(i) + ".txt"}}}}, bob);
        const auto start = std::chrono::steady_clock::now();
        client.server().control("POST", "timeline-hold", {{"tenant", "acme"}, {"hold", false}});
        if (!waitUntil([&] { return countIn(remote, "remote ") == total; }, 600, 0.05)) {
            state.SkipWithError("the renames did not all reach the drive");
            break;
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.counters["timeline_s"] = seconds;
        state.counters["local_s"] = localSeconds;
        state.counters["ratio"] = localSeconds > 0 ? seconds / localSeconds : seconds;
    }
    client.stop();
}
BENCHMARK(RenamesElsewhere)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
