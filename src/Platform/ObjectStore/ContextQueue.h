#pragma once

#include <functional>
#include <memory>
#include <string>

namespace quorvia {

// The queue a context runs on: the main queue for a main-queue context, a serial queue of
// its own for a private-queue context. `sync` runs the block inline when already on it.
class ContextQueue {
public:
    virtual ~ContextQueue() = default;
    virtual void async(std::function<void()> block) = 0;
    virtual void sync(const std::function<void()>& block) = 0;
    virtual bool isCurrent() const = 0;
};

// Runs every block at once on the calling thread: for tools and single-threaded tests.
class ImmediateContextQueue : public ContextQueue {
public:
    void async(std::function<void()> block) override { block(); }
    void sync(const std::function<void()>& block) override { block(); }
    bool isCurrent() const override { return true; }
};

}  // namespace quorvia

namespace quorvia {

class SerialQueue;

// The main queue: blocks run on the main thread; a sync from the main thread runs inline.
class MainContextQueue : public ContextQueue {
public:
    void async(std::function<void()> block) override;
    void sync(const std::function<void()>& block) override;
    bool isCurrent() const override;
};

// A serial queue of the context's own.
class SerialContextQueue : public ContextQueue {
public:
    explicit SerialContextQueue(std::string name);
    ~SerialContextQueue() override;
    void async(std::function<void()> block) override;
    void sync(const std::function<void()>& block) override;
    bool isCurrent() const override;

private:
    std::unique_ptr<SerialQueue> queue_;
};

}  // namespace quorvia
