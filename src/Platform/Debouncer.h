#pragma once

#include <functional>
#include <memory>
#include <string>

namespace quorvia {

// One-shot runs on the main queue keyed by an identifier.
// debounce: each call moves the pending run of its key to `seconds` later, so a burst yields
//           one run after the last call (the latest block runs); a burst holds one timer.
// throttle: the first call arms a run `seconds` later; calls before it fires only replace the
//           block, so a key runs at most once per interval.
class Debouncer {
public:
    Debouncer();
    ~Debouncer();  // cancels everything pending
    Debouncer(const Debouncer&) = delete;
    Debouncer& operator=(const Debouncer&) = delete;

    // The process-wide instance for identifiers shared across classes.
    static Debouncer& shared();

    void debounce(const std::string& key, double seconds, std::function<void()> fn);
    void throttle(const std::string& key, double seconds, std::function<void()> fn);
    void cancel(const std::string& key);
    void cancelAll();
    bool isPending(const std::string& key) const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace quorvia
