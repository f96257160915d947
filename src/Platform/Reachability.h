#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvia {

// Whether the service host can be reached. Changes are reported to one listener, on the
// monitor's own thread; callers hop to where they need to be.
class Reachability {
public:
    using Listener = std::function<void(bool reachable)>;

    virtual ~Reachability() = default;
    virtual bool reachable() const = 0;
    virtual void start(Listener listener) = 0;
    virtual void stop() = 0;
    // Asks the host now and gives the answer to `answered`, on the monitor's thread. A probe that
    // gets no answer within `timeoutSeconds` (shorter than the monitor's own) tells only the
    // asker: a slow answer is not yet a lost host. An answer is everyone's.
    virtual void probeNow(double timeoutSeconds, Listener answered) = 0;
};

// Watches the kernel's route and address changes over netlink and, a moment after they settle,
// asks the host a small request over TCP; also when asked (probeSoon, probeNow), and every few
// seconds while the host is not known to be reachable. A host that answered is not probed on a timer: a
// resting client would wake for it, and a failed request asks for a probe.
class NetworkReachability : public Reachability {
public:
    struct Timing {
        double debounceSeconds = 0.5;
        // Between probes while the host is not known to be reachable.
        double recheckSeconds = 10.0;
        // For the connection and the answer together: a loaded service may be slow to answer.
        double connectTimeoutSeconds = 10.0;
    };

    NetworkReachability(std::string host, std::string port);
    NetworkReachability(std::string host, std::string port, Timing timing);
    ~NetworkReachability() override;

    bool reachable() const override { return reachable_.load(); }
    void start(Listener listener) override;
    void stop() override;
    // Asks for a probe at once.
    void probeSoon();
    void probeNow(double timeoutSeconds, Listener answered) override;

    // One attempt: true when the host accepted a connection and answered a small request on it
    // (any answer: a hung service's kernel still accepts connections).
    // A readable `cancelFd` ends the attempt early (false).
    static bool probe(const std::string& host, const std::string& port, double timeoutSeconds, int cancelFd = -1);

private:
    void run();
    void update(bool reachable);

    const std::string host_;
    const std::string port_;
    const Timing timing_;
    std::atomic<bool> reachable_{false};
    std::mutex mutex_;  // guards listener_, stopRequested_, probeRequested_, asks_, askTimeout_
    std::condition_variable wakeup_;
    Listener listener_;
    bool stopRequested_ = false;
    bool probeRequested_ = false;
    // probeNow's askers waiting for the next probe, and the shortest limit one of them set.
    std::vector<Listener> asks_;
    double askTimeout_ = 0;
    bool known_ = false;  // monitor thread only: whether a first answer was given
    int wakeFd_ = -1;
    int stopFd_ = -1;  // written once, by stop()
    std::thread thread_;
};

// A monitor whose answer the test sets; each change is reported at once on the caller's thread.
class ScriptedReachability : public Reachability {
public:
    explicit ScriptedReachability(bool reachable = true) : reachable_(reachable) {}
    bool reachable() const override { return reachable_.load(); }
    void start(Listener listener) override;
    void stop() override;
    // Answers at once with the scripted state, on the caller's thread.
    void probeNow(double timeoutSeconds, Listener answered) override;
    void setReachable(bool reachable);

private:
    std::atomic<bool> reachable_;
    std::mutex mutex_;
    Listener listener_;
};

}  // namespace quorvia
