// Small GET requests through one tenant's data provider against the reference service.
//   ProviderGets: 10k "collections" reads queued on the provider (at most 2 running), each a
//   request operation with its hop to the main queue and its command-queue report.
//   SessionGets: the same 10k reads sent straight through an HTTP session, 2 at a time: the
//   baseline. Counters: requests per second, process CPU microseconds per request, and for
//   ProviderGets "ratio", its time per request over the baseline's measured in the same run.
#include "CoreLib/DataProvider/Root/DPUnit.h"
#include "CoreLib/DataProvider/Root/DataProvider.h"
#include "Platform/Dispatch.h"
#include "Platform/Log.h"
#include "support/RefServerFixture.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

using namespace quorvia;

namespace {

constexpr int kRequests = 10000;

double processCPUSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The main loop on a thread of its own, as in the application.
class MainLoopThread {
public:
    MainLoopThread()
    {
        std::promise<std::shared_ptr<RunLoopMainQueue>> made;
        auto future = made.get_future();
        thread_ = std::thread([&made] {
            auto loop = std::make_shared<RunLoopMainQueue>();
            made.set_value(loop);
            loop->run();
        });
        loop_ = future.get();
        previous_ = mainQueue().setBackend(loop_);
    }
    ~MainLoopThread()
    {
        mainQueue().setBackend(previous_);
        loop_->stop();
        thread_.join();
    }

private:
    std::thread thread_;
    std::shared_ptr<RunLoopMainQueue> loop_;
    std::shared_ptr<MainQueueBackend> previous_;
};

struct Service {
    test::RefServerFixture fixture;
    std::string token;
    Service()
    {
        fixture.start();
        token = fixture.actAs("t1", "u1");
    }
    std::shared_ptr<QVHTTPSessionManager> session() const
    {
        auto session = QVHTTPSessionManager::create(fixture.baseURL());
        session->setRequestSerializer(std::make_shared<HttpJSONRequestSerializer>());
        session->requestSerializer()->setValue("application/json", "Accept");
        session->requestSerializer()->setValue("Bearer " + token, "Authorization");
        session->setTenantID("t1");
        return session;
    }
};

// The queue's own log lines (one "Ongoing providers" line lists every queued operation) are
// not what is measured here.
void discardLogLine(LogLevel, int, const char*, int, const std::string&) {}

Service& service()
{
    setLogSink(discardLogLine);
    static Service instance;
    return instance;
}

// Counts finished requests and wakes the benchmark when all are in.
struct Countdown {
    std::mutex mutex;
    std::condition_variable finished;
    int remaining = kRequests;
    std::atomic<int> failures{0};
    void one()
    {
        std::lock_guard lock(mutex);
        if (--remaining == 0) finished.notify_all();
    }
    void wait()
    {
        std::unique_lock lock(mutex);
        finished.wait(lock, [this] { return remaining == 0; });
    }
};

class CollectionsRead : public DPUnit {
public:
    explicit CollectionsRead(Countdown& countdown) : countdown_(countdown) {}
    std::string path() const override { return "collections"; }
    nlohmann::json params() const override { return {{"fields", "id"}}; }
    void retry() override { GET(); }
    HttpSession::Success successBlock() override
    {
        return [this](const HttpTaskPtr&, const nlohmann::json&) {
            done();
            countdown_.one();
        };
    }
    HttpSession::Failure failureBlock() override
    {
        return [this](const HttpTaskPtr&, const Error&) {
            ++countdown_.failures;
            done();
            countdown_.one();
        };
    }

private:
    Countdown& countdown_;
};

double baselineSecondsPerRequest = 0;

void SessionGets(benchmark::State& state)
{
    auto session = service().session();
    for (auto _ : state) {
        Countdown countdown;
        std::atomic<int> issued{0};
        const double cpuStart = processCPUSeconds();
        const auto start = std::chrono::steady_clock::now();
        std::function<void()> next = [&] {
            if (issued.fetch_add(1) >= kRequests) return;
            session->GET(
                "collections", {{"fields", "id"}},
                [&](const HttpTaskPtr&, const nlohmann::json&) {
                    countdown.one();
                    next();
                },
                [&](const HttpTaskPtr&, const Error&) {
                    ++countdown.failures;
                    countdown.one();
                    next();
                });
        };
        next();
        next();
        countdown.wait();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        baselineSecondsPerRequest = seconds / kRequests;
        state.counters["requests_per_s"] = kRequests / seconds;
        state.counters["cpu_us_per_request"] = (processCPUSeconds() - cpuStart) * 1e6 / kRequests;
        state.counters["failures"] = countdown.failures.load();
    }
}

void ProviderGets(benchmark::State& state)
{
    MainLoopThread main;
    auto session = service().session();
    DPUnit::setCommandQueueReport([](const std::string&) {});
    for (auto _ : state) {
        DataProvider provider("t1", {[session](const std::string&) { return session; }, {}, {}});
        Countdown countdown;
        const double cpuStart = processCPUSeconds();
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kRequests; ++i) {
            provider.executeProvider(std::make_shared<CollectionsRead>(countdown));
        }
        countdown.wait();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.counters["requests_per_s"] = kRequests / seconds;
        state.counters["cpu_us_per_request"] = (processCPUSeconds() - cpuStart) * 1e6 / kRequests;
        state.counters["failures"] = countdown.failures.load();
        if (baselineSecondsPerRequest > 0) {
            state.counters["ratio"] = (seconds / kRequests) / baselineSecondsPerRequest;
        }
    }
    DPUnit::setCommandQueueReport(nullptr);
}

}  // namespace

BENCHMARK(SessionGets)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ProviderGets)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
