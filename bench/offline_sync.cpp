// A whole tenant kept offline: the real `quorvia` (cloud view off) against the reference service
// is told `sync-all` and fetches QUORVIA_BENCH_SYNC_DOCUMENTS (10,000) small documents filed in
// QUORVIA_BENCH_SYNC_FOLDERS (100) folders. Reports the wall time beside the anchor, a plain
// fetch of the same bodies from the same service by curl, five at a time, in the same run
// ("ratio" = anchor / sync; the goal is at least 0.8), and the client's RSS growth (peak and
// after) scaled to 100,000 documents against the goal of 60 MB. Beside it the responsiveness row:
// bench_main_thread_probe's call, answered on the main thread, every 50 ms during the sync
// ("sync_p50_ms", "sync_p99_ms", "sync_worst_ms") and on the client at rest before it
// ("rest_p99_ms"; goal: p99 ≤ 3 × rest, worst ≤ 250 ms).
#include "probe/MainThreadProbe.h"
#include "support/PrivateBus.h"
#include "support/SignedInClient.h"
#include "support/Wait.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

using namespace quorvia::test;

namespace {

namespace fs = std::filesystem;

int setting(const char* name, int fallback)
{
    const char* value = std::getenv(name);
    return value ? std::max(1, std::atoi(value)) : fallback;
}

// A field of /proc/PID/status in kB.
double statusKilobytes(pid_t pid, const std::string& field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(field + ":"))
            return std::atof(line.c_str() + field.size() + 1);
    return 0;
}

std::size_t filesBelow(const fs::path& folder)
{
    std::size_t count = 0;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error))
        count += it->is_regular_file(error) ? 1 : 0;
    return count;
}

void WholeTenantSync(benchmark::State& state)
{
    const int documents = setting("QUORVIA_BENCH_SYNC_DOCUMENTS", 10000);
    const int kFolders = setting("QUORVIA_BENCH_SYNC_FOLDERS", 100);
    SignedInClient client;
    PrivateBus bus;
    if (!bus.start()) {
        state.SkipWithError("no session bus");
        return;
    }
    std::ofstream(client.home().configHome() / "com.quorvia.Quorvia.plist", std::ios::trunc)
        << R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>EnableCloudView</key>
	<false/>
</dict>
</plist>
)";
    auto seed = SignedInClient::demoSeed(client.password());
    auto& tenants = seed["tenants"];
    tenants.erase(tenants.begin() + 1, tenants.end());
    auto& acme = tenants[0];
    acme["collections"].push_back({{"id", "cbench"}, {"name", "Bench"}, {"owner", "u-acme-dana"}});
    for (int folder = 0; folder < kFolders; ++folder)
        acme["folders"].push_back({{"id", fmt::format("fb{}", folder)}, {"name", fmt::format("Folder {}", folder)}, {"collection", "cbench"}, {"parent", "none"}});
    for (int i = 0; i < documents; ++i)
        acme["documents"].push_back({{"id", fmt::format("db{}", i)},
                                     {"filename", fmt::format("small {}.txt", i)},
                                     {"owner", "u-acme-dana"},
                                     {"content", fmt::format("small document {} {}", i, std::string(i % 200, 'b'))},
                                     {"folders", {fmt::format("fb{}", i % kFolders)}}});
    client.startService(seed);

    // The anchor: every body of the tenant fetched by curl, five at a time.
    const auto tenantState = client.server().tenantState("acme");
    const fs::path config = client.home().root() / "anchor-urls.txt";
    std::size_t bodies = 0;
    {
        std::ofstream urls(config, std::ios::trunc);
        for (const auto& document : tenantState["documents"]) {
            if (document.value("trashed", false))
                continue;
            // baseURL() already ends with the API prefix.
            urls << "url = \"" << client.server().baseURL() << "document/" << document["id"].get<std::string>()
                 << ";version=" << document.value("version", 1) << "\"\noutput = \"/dev/null\"\n";
            ++bodies;
        }
    }
    const auto token = client.server().actAs("acme", "u-acme-dana");
    ChildProcess::Options curl;
    curl.arguments = {"curl", "--silent", "--fail", "--parallel", "--parallel-max", "5", "--parallel-immediate",
                      "-H", "Authorization: Bearer " + token, "-K", config.string()};
    const auto anchorStart = std::chrono::steady_clock::now();
    const auto anchorRun = ChildProcess::run(curl, 600);
    const double anchorSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - anchorStart).count();
    if (anchorRun.status != 0) {
        state.SkipWithError("the plain fetch failed");
        return;
    }

    const std::map<std::string, std::string> environment{{"DBUS_SESSION_BUS_ADDRESS", bus.address()}};
    client.launch(true, environment);
    if (auto mounted = client.waitForMount(); !mounted) {
        std::fprintf(stderr, "%s\n", mounted.message());
        state.SkipWithError("the drive did not mount");
        return;
    }
    // Settled: the tenant's first timeline request has been answered.
    waitUntil(
        [&] {
            for (const auto& entry : client.server().journal(0))
                if (entry.value("path", "").ends_with("/timeline"))
                    return true;
            return false;
        },
        30, 0.2);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const pid_t pid = client.pid();
    const double rssBefore = statusKilobytes(pid, "VmRSS");
    const double anonBefore = statusKilobytes(pid, "RssAnon");
    const double fileBefore = statusKilobytes(pid, "RssFile") + statusKilobytes(pid, "RssShmem");
    const fs::path downloads = client.home().appData() / "downloads";

    MainThreadProbe probe(bus.address(), client.home().root() / "main-thread-waits.txt");
    auto steadyNow = [] { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); };
    const double restStart = steadyNow();
    std::this_thread::sleep_for(std::chrono::seconds(setting("QUORVIA_BENCH_REST_SECONDS", 30)));
    const Waits rest = probe.answered(restStart, steadyNow());
    Waits busy;

    double syncSeconds = 0;
    for (auto _ : state) {
        ChildProcess::Options command;
        command.arguments = {SignedInClient::binary("src/quorvia").string(), "--command", "sync-all"};
        command.environment = client.home().environment();
        command.environment["QUORVIA_RESOURCES_DIR"] = client.resourcesDirectory().string();
        command.environment["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
        const auto start = std::chrono::steady_clock::now();
        if (ChildProcess::run(command, 60).status != 0) {
            state.SkipWithError("the command was not delivered");
            return;
        }
        // A large tree is counted less often: the count itself walks every downloaded file.
        const double poll = documents > 20000 ? 2.0 : 0.1;
        if (!waitUntil([&] { return filesBelow(downloads) >= bodies; }, 1200.0 * std::max(1, documents / 10000), poll)) {
            state.SkipWithError("the sync did not bring every document");
            client.stop();
            return;
        }
        syncSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        busy = probe.answered(std::chrono::duration<double>(start.time_since_epoch()).count(), steadyNow());
    }
    std::fprintf(stderr, "main thread's answers during the sync: p50 %.1f ms, p99 %.1f ms, worst %.1f ms (%zu calls; at rest p99 %.1f ms)\n",
                 busy.p50, busy.p99, busy.worst, busy.calls, rest.p99);
    state.counters["rest_p99_ms"] = rest.p99;
    state.counters["sync_p50_ms"] = busy.p50;
    state.counters["sync_p99_ms"] = busy.p99;
    state.counters["sync_worst_ms"] = busy.worst;
    const double peak = statusKilobytes(pid, "VmHWM");
    const double after = statusKilobytes(pid, "VmRSS");
    // Where the growth is: heap and stacks, or mapped files (the store's shared memory).
    state.counters["rss_anon_growth_MB"] = (statusKilobytes(pid, "RssAnon") - anonBefore) / 1024;
    state.counters["rss_file_growth_MB"] = (statusKilobytes(pid, "RssFile") + statusKilobytes(pid, "RssShmem") - fileBefore) / 1024;
    const double scale = 100000.0 / static_cast<double>(bodies);
    state.counters["documents"] = static_cast<double>(bodies);
    state.counters["sync_s"] = syncSeconds;
    state.counters["anchor_s"] = anchorSeconds;
    state.counters["ratio"] = syncSeconds > 0 ? anchorSeconds / syncSeconds : 0;
    state.counters["rss_peak_growth_MB"] = (peak - rssBefore) / 1024;
    state.counters["rss_after_growth_MB"] = (after - rssBefore) / 1024;
    state.counters["rss_peak_per_100k_MB"] = (peak - rssBefore) / 1024 * scale;
    state.counters["rss_after_per_100k_MB"] = (after - rssBefore) / 1024 * scale;
    client.stop();
}
BENCHMARK(WholeTenantSync)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
