#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace quorvia {

class HttpTask;

// The one libcurl multi handle of the process, driven by its own I/O thread ("http.io"). Every
// easy handle is made, run and ended on that thread; other threads only queue commands and wake
// it. Connections are reused across every session whose transport settings match.
class HttpEngine {
public:
    static HttpEngine& shared();

    void start(std::shared_ptr<HttpTask> task);
    void cancel(uint64_t taskIdentifier);

    HttpEngine(const HttpEngine&) = delete;
    HttpEngine& operator=(const HttpEngine&) = delete;

private:
    struct Transfer;
    struct Command {
        std::shared_ptr<HttpTask> start;  // or, when empty, cancel `taskIdentifier`
        uint64_t taskIdentifier = 0;
    };

    HttpEngine();
    void run();
    void post(Command command);
    void drainCommands();
    void begin(std::shared_ptr<HttpTask> task);
    void readMessages();
    void expireIdleTransfers();
    long waitMilliseconds();
    void finish(Transfer& transfer, int curlCode);

    void* multi_ = nullptr;  // CURLM*, used on the I/O thread only (wake-ups excepted)

    std::mutex commandsMutex_;  // guards commands_
    std::vector<Command> commands_;

    std::unordered_map<uint64_t, std::unique_ptr<Transfer>> transfers_;  // I/O thread only
};

}  // namespace quorvia
