// The cost of a log call on the caller's thread.
//   LogInfoCall: an info line (queued for the logger's thread), with its breadcrumb.
//   LogErrorCall: an error line, written to the file before the call returns.
//   Each reports "ratio": its time over formatting the same line into a string in the same run,
//   i.e. what the logger adds to the formatting every caller pays anyway.
//   Anonymize: X() of a typical path.
#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/Logger.h"
#include "CoreLib/Base/QVLogFormatter.h"
#include "Platform/Log.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>

#include <stdlib.h>

using namespace quorvia;

namespace {

class LogFolder {
public:
    LogFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "quorvia-bench-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
        Logger::setup(path_ / "logs", "bench");
    }
    ~LogFolder()
    {
        Logger::shutdown();
        std::filesystem::remove_all(path_);
    }

private:
    std::filesystem::path path_;
};

double formattingBaseline()
{
    constexpr int kLines = 20000;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kLines; ++i) {
        std::string line = QVLogFormatter::formatLogMessage(std::chrono::system_clock::now(), kLogFlagInfo,
                                                            kLogContextVFS, fmt::format("Opened {} for {}", i, "x"));
        benchmark::DoNotOptimize(line);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kLines;
}

using Clock = std::chrono::steady_clock;

void report(benchmark::State& state, Clock::time_point start, double baseline)
{
    if (state.iterations() == 0)
        return;
    double perCall = std::chrono::duration<double>(Clock::now() - start).count() / state.iterations();
    state.counters["ratio"] = perCall / baseline;
}

void LogInfoCall(benchmark::State& state)
{
    LogFolder folder;
    double baseline = formattingBaseline();
    int i = 0;
    auto start = Clock::now();
    for (auto _ : state)
        QV_LOG_INFO(kLogContextVFS, "Opened {} for {}", ++i, "x");
    report(state, start, baseline);
}
BENCHMARK(LogInfoCall);

void LogErrorCall(benchmark::State& state)
{
    LogFolder folder;
    double baseline = formattingBaseline();
    int i = 0;
    auto start = Clock::now();
    for (auto _ : state)
        QV_LOG_ERROR(kLogContextVFS, "Opened {} for {}", ++i, "x");
    report(state, start, baseline);
}
BENCHMARK(LogErrorCall);

void Anonymize(benchmark::State& state)
{
    for (auto _ : state) {
        std::string value = X("/home/user/Quorvia/Tenant/Collection/Folder/Report 2024.pdf");
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(Anonymize);

}  // namespace
