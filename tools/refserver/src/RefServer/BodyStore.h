#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorvia::refserver {

// Receives one body piece by piece; nothing is stored until commit(). Dropping an
// uncommitted writer discards what it received.
class BodyWriter {
public:
    virtual ~BodyWriter() = default;
    virtual bool write(const char* data, std::size_t size) = 0;
    virtual std::string commit() = 0;  // the new body's key; empty on failure
};

// Reads one stored body at any offset; stays readable while it is held, even when the
// body is removed meanwhile.
class BodyReader {
public:
    virtual ~BodyReader() = default;
    virtual std::uint64_t size() const = 0;
    // Up to `length` bytes from `offset`; 0 at the end, -1 on a read error.
    virtual long long read(std::uint64_t offset, char* buffer, std::size_t length) const = 0;
};

// Where document contents live. Versions refer to bodies by key only; keys are generated
// here, never taken from a request.
class BodyStore {
public:
    virtual ~BodyStore() = default;
    virtual std::unique_ptr<BodyWriter> create() = 0;
    virtual std::shared_ptr<BodyReader> open(const std::string& key) const = 0;
    virtual void remove(const std::string& key) = 0;
    virtual void clear() = 0;

    std::string put(std::string_view data);
    std::optional<std::string> get(const std::string& key) const;  // whole body, for small ones
};

class MemoryBodyStore final : public BodyStore {
public:
    std::unique_ptr<BodyWriter> create() override;
    std::shared_ptr<BodyReader> open(const std::string& key) const override;
    void remove(const std::string& key) override;
    void clear() override;

private:
    friend class MemoryBodyWriter;
    mutable std::mutex mutex_;  // bodies are used outside the state lock
    std::map<std::string, std::shared_ptr<const std::string>> bodies_;
    unsigned long long next_ = 1;
};

// One file per body in a folder of the server's own; names are random hex.
class DiskBodyStore final : public BodyStore {
public:
    // Uses (and creates) `directory`; with `temporary`, removes it on destruction.
    DiskBodyStore(std::string directory, bool temporary);
    ~DiskBodyStore() override;
    // A new temporary folder below $TMPDIR (or /tmp).
    static std::shared_ptr<DiskBodyStore> temporary();

    std::unique_ptr<BodyWriter> create() override;
    std::shared_ptr<BodyReader> open(const std::string& key) const override;
    void remove(const std::string& key) override;
    void clear() override;
    const std::string& directory() const { return directory_; }

private:
    std::string pathOf(const std::string& key) const;  // empty for a key that is not ours

    std::string directory_;
    bool temporary_;
};

}  // namespace quorvia::refserver
