// Post-and-run latency of the main queue.
//   MainQueuePostAndRun: posts on the main thread and runs them on its loop (the cost of a hop
//   made by code already on main, e.g. a deferred notification).
//   SyncOnMainRoundTrip: a worker hands a block to the main loop and waits for it (the drive's
//   path into the mirror). Its counter "ratio" compares it with a bare condition-variable
//   hand-off between the same two threads, measured in the same run.
//   QueuedSearches: N operations on a queue two wide, each waiting for every earlier one (as a
//   tenant's document searches do), run to their end; its counter "ratio" compares it with the
//   same N operations without dependencies on a queue one wide (the same order), same run.
#include "Platform/Dispatch.h"
#include "Platform/OperationQueue.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <vector>
#include <mutex>
#include <thread>

using namespace quorvia;

namespace {

// A main loop on a thread of its own, so the benchmark's thread is a worker.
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
        loop_->stop();
        thread_.join();
        mainQueue().setBackend(previous_);
        setMainThread();
    }

private:
    std::thread thread_;
    std::shared_ptr<RunLoopMainQueue> loop_;
    std::shared_ptr<MainQueueBackend> previous_;
};

// Nanoseconds per round trip of a plain mutex/condition-variable ping-pong between two threads.
double baselineRoundTripNanoseconds()
{
    constexpr int kRounds = 20000;
    std::mutex mutex;
    std::condition_variable changed;
    int turn = 0;  // even: the worker's turn to ask, odd: the other thread's turn to answer
    std::thread answerer([&] {
        for (int i = 0; i < kRounds; ++i) {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return turn % 2 == 1; });
            ++turn;
            changed.notify_all();
        }
    });
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
        std::unique_lock lock(mutex);
        ++turn;
        changed.notify_all();
        changed.wait(lock, [&] { return turn % 2 == 0; });
    }
    auto elapsed = std::chrono::steady_clock::now() - start;
    answerer.join();
    return std::chrono::duration<double, std::nano>(elapsed).count() / kRounds;
}

void MainQueuePostAndRun(benchmark::State& state)
{
    auto loop = std::make_shared<RunLoopMainQueue>();
    auto previous = mainQueue().setBackend(loop);
    const auto batch = state.range(0);
    std::int64_t ran = 0;
    for (auto _ : state) {
        for (std::int64_t i = 0; i < batch; ++i)
            mainQueue().async([&ran] { ++ran; });
        loop->runPending();
    }
    benchmark::DoNotOptimize(ran);
    state.SetItemsProcessed(state.iterations() * batch);
    mainQueue().setBackend(previous);
}
BENCHMARK(MainQueuePostAndRun)->Arg(1)->Arg(100);

void SyncOnMainRoundTrip(benchmark::State& state)
{
    const double baseline = baselineRoundTripNanoseconds();
    MainLoopThread main;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        benchmark::DoNotOptimize(syncOnMain([] { return 1; }));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const double perRound = std::chrono::duration<double, std::nano>(elapsed).count() /
                            static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["baseline_ns"] = baseline;
    state.counters["ratio"] = perRound / baseline;
}
BENCHMARK(SyncOnMainRoundTrip)->UseRealTime();

// Seconds to run `count` operations, each waiting for all earlier ones when `chained`.
double runQueued(int count, bool chained)
{
    OperationQueue queue(chained ? "searches" : "serial", chained ? 2 : 1);
    std::vector<std::shared_ptr<Operation>> earlier;
    auto start = std::chrono::steady_clock::now();
    // All queued before the first runs, as when a listing burst asks for many folders.
    queue.setSuspended(true);
    for (int index = 0; index < count; ++index) {
        auto operation = std::make_shared<BlockOperation>([] {});
        if (chained)
            for (const auto& dependency : earlier)
                if (!dependency->isFinished())
                    operation->addDependency(dependency);
        earlier.push_back(operation);
        queue.addOperation(operation);
    }
    queue.setSuspended(false);
    queue.waitUntilAllFinished();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void QueuedSearches(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    double chained = 0, plain = 0;
    for (auto _ : state) {
        chained += runQueued(count, true);
        plain += runQueued(count, false);
    }
    state.counters["ratio"] = chained / plain;
}
BENCHMARK(QueuedSearches)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
