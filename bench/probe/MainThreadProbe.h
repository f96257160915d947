#pragma once

// The responsiveness rows: bench_main_thread_probe running beside the client, and what its calls
// waited within a span of the run.
#include "support/ChildProcess.h"
#include "support/SignedInClient.h"
#include "support/Wait.h"

#include <algorithm>
#include <cstdio>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvia::test {

struct Waits {
    std::size_t calls = 0;
    double p50 = 0, p99 = 0, worst = 0;  // milliseconds
};

class MainThreadProbe {
public:
    MainThreadProbe(const std::string& busAddress, const std::filesystem::path& output) : output_(output)
    {
        ChildProcess::Options options;
        options.arguments = {SignedInClient::binary("bench/bench_main_thread_probe").string(), busAddress, output.string()};
        options.output = output.string() + ".log";
        process_ = std::make_unique<ChildProcess>(options);
        if (!waitUntil([&] { return answered(0, 1e18).calls > 0; }, 60, 0.05))
            throw std::runtime_error("the main thread's probe got no answer: " + readTextFile(options.output));
    }
    ~MainThreadProbe()
    {
        process_->signal(SIGTERM);
        process_->waitForExit(15);
    }

    // The calls made between `from` and `to` (steady-clock seconds) and answered; a call that got
    // no answer within the probe's timeout counts as waiting its whole time, a refused one not at all.
    Waits answered(double from, double to) const
    {
        std::vector<double> waits;
        std::ifstream in(output_);
        for (std::string line; std::getline(in, line);) {
            std::istringstream fields(line);
            double at = 0, milliseconds = 0;
            int ok = 0;
            if (!(fields >> at >> milliseconds >> ok) || at < from || at > to || (!ok && milliseconds < kNoAnswer))
                continue;
            waits.push_back(milliseconds);
        }
        Waits result;
        result.calls = waits.size();
        if (waits.empty())
            return result;
        std::sort(waits.begin(), waits.end());
        auto at = [&](double share) { return waits[std::min(waits.size() - 1, static_cast<std::size_t>(share * waits.size()))]; };
        result.p50 = at(0.5);
        result.p99 = at(0.99);
        result.worst = waits.back();
        return result;
    }

private:
    static constexpr double kNoAnswer = 9999;
    std::filesystem::path output_;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace quorvia::test
