/*
 * Keeps document bodies under generated keys, either in memory or as one file each. A writer from
 * create() collects the bytes, and commit() makes them visible under a key that open(), get() and
 * remove() accept. Readers own what they read from, a shared string or an open descriptor, so
 * removing a body does not disturb a read in progress.
 */
#include "RefServer/BodyStore.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

#include "RefServer/Crypto.h"

namespace quorvia::refserver {
namespace {

class StringReader final : public BodyReader {
public:
    explicit StringReader(std::shared_ptr<const std::string> body) : body_(std::move(body)) {}
    std::uint64_t size() const override { return body_->size(); }
    long long read(std::uint64_t offset, char* buffer, std::size_t length) const override {
        // This check must precede the subtraction below, which would wrap around for an offset
        // beyond the end.
        if (offset >= body_->size()) return 0;
        std::size_t count = std::min<std::size_t>(length, body_->size() - offset);
        std::memcpy(buffer, body_->data() + offset, count);
        return static_cast<long long>(count);
    }

private:
    std::shared_ptr<const std::string> body_;
};

// Owns the descriptor and closes it. pread() takes its own offset and leaves the file position
// alone, so reads through one reader do not affect each other. An unlinked file stays readable
// while the descriptor is open.
class FileReader final : public BodyReader {
public:
    FileReader(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    ~FileReader() override { ::close(fd_); }
    std::uint64_t size() const override { return size_; }
    long long read(std::uint64_t offset, char* buffer, std::size_t length) const override {
        ssize_t count = ::pread(fd_, buffer, length, static_cast<off_t>(offset));
        return count < 0 ? -1 : static_cast<long long>(count);
    }

private:
    int fd_;
    std::uint64_t size_;
};

// Writes to a partial file and renames it on commit, so the final name does not appear with half a
// body. Without a successful commit the destructor deletes the partial file.
class FileWriter final : public BodyWriter {
public:
    FileWriter(std::string partial, std::string final, std::string key)
        : partial_(std::move(partial)), final_(std::move(final)), key_(std::move(key)) {
        // O_EXCL refuses a file that already exists. A failed open leaves fd_ negative, which
        // makes write() and commit() report failure.
        fd_ = ::open(partial_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    }
    ~FileWriter() override {
        if (fd_ >= 0) ::close(fd_);
        if (!committed_) ::unlink(partial_.c_str());
    }
    bool write(const char* data, std::size_t size) override {
        // write() may take fewer bytes than asked: of 10 bytes it may store 6, and the next round
        // then sends the remaining 4.
        while (fd_ >= 0 && size > 0) {
            ssize_t written = ::write(fd_, data, size);
            if (written < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            data += written;
            size -= static_cast<std::size_t>(written);
        }
        return fd_ >= 0;
    }
    std::string commit() override {
        // close() can report a late write error, so it is checked before the rename. fd_ is reset
        // either way to keep the destructor from closing it twice.
        if (fd_ < 0 || ::close(fd_) != 0) {
            fd_ = -1;
            return {};
        }
        fd_ = -1;
        if (::rename(partial_.c_str(), final_.c_str()) != 0) return {};
        committed_ = true;
        return key_;
    }

private:
    std::string partial_, final_, key_;
    int fd_ = -1;
    bool committed_ = false;
};

}  // namespace

// Gathers the body privately and takes the store's lock just for the commit. It refers to the
// store, which must outlive it. It stands outside the unnamed namespace so that the friend
// declaration in the header names this class.
class MemoryBodyWriter final : public BodyWriter {
public:
    explicit MemoryBodyWriter(MemoryBodyStore& store) : store_(store) {}
    bool write(const char* data, std::size_t size) override {
        body_.append(data, size);
        return true;
    }
    std::string commit() override {
        std::lock_guard lock(store_.mutex_);
        // The counter is not reset by clear(), so "m1" is not handed out again for a different
        // body.
        std::string key = "m" + std::to_string(store_.next_++);
        store_.bodies_[key] = std::make_shared<const std::string>(std::move(body_));
        return key;
    }

private:
    MemoryBodyStore& store_;
    std::string body_;
};

std::string BodyStore::put(std::string_view data) {
    auto writer = create();
    if (!writer->write(data.data(), data.size())) return {};
    return writer->commit();
}

// Reads until the size taken at the start is reached, as one read may return less. An error or an
// early end gives nullopt, not a shortened body; an empty body gives an empty string.
std::optional<std::string> BodyStore::get(const std::string& key) const {
    auto reader = open(key);
    if (!reader) return std::nullopt;
    std::string body(reader->size(), '\0');
    std::uint64_t done = 0;
    while (done < body.size()) {
        long long count = reader->read(done, body.data() + done, body.size() - done);
        if (count <= 0) return std::nullopt;
        done += static_cast<std::uint64_t>(count);
    }
    return body;
}

std::unique_ptr<BodyWriter> MemoryBodyStore::create() { return std::make_unique<MemoryBodyWriter>(*this); }

std::shared_ptr<BodyReader> MemoryBodyStore::open(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto found = bodies_.find(key);
    if (found == bodies_.end()) return nullptr;
    return std::make_shared<StringReader>(found->second);
}

void MemoryBodyStore::remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    bodies_.erase(key);
}

void MemoryBodyStore::clear() {
    std::lock_guard lock(mutex_);
    bodies_.clear();
}

DiskBodyStore::DiskBodyStore(std::string directory, bool temporary)
    : directory_(std::move(directory)), temporary_(temporary) {
    std::filesystem::create_directories(directory_);
    std::filesystem::permissions(directory_, std::filesystem::perms::owner_all);
}

DiskBodyStore::~DiskBodyStore() {
    if (temporary_) {
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }
}

std::shared_ptr<DiskBodyStore> DiskBodyStore::temporary() {
    const char* base = std::getenv("TMPDIR");
    // mkdtemp() replaces the six X in place, so it needs this writable string, which afterwards
    // holds the real folder name.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/quorvia-refserver-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a folder for document bodies");
    return std::make_shared<DiskBodyStore>(pattern, true);
}

// Accepts "b" plus 32 lowercase hex digits, the form create() makes from 16 random bytes. Slashes
// and dots are refused, so a key cannot lead out of the folder.
std::string DiskBodyStore::pathOf(const std::string& key) const {
    if (key.size() != 33 || key[0] != 'b' || key.find_first_not_of("0123456789abcdef", 1) != std::string::npos) return {};
    return directory_ + "/" + key;
}

std::unique_ptr<BodyWriter> DiskBodyStore::create() {
    std::string key = "b" + crypto::randomHex(16);
    std::string path = pathOf(key);
    return std::make_unique<FileWriter>(path + ".partial", path, key);
}

std::shared_ptr<BodyReader> DiskBodyStore::open(const std::string& key) const {
    std::string path = pathOf(key);
    if (path.empty()) return nullptr;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    // Seeking to the end yields the size; the moved position does not matter because FileReader
    // uses pread().
    off_t size = ::lseek(fd, 0, SEEK_END);
    if (size < 0) {
        ::close(fd);
        return nullptr;
    }
    return std::make_shared<FileReader>(fd, static_cast<std::uint64_t>(size));
}

void DiskBodyStore::remove(const std::string& key) {
    std::string path = pathOf(key);
    if (!path.empty()) ::unlink(path.c_str());
}

void DiskBodyStore::clear() {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(directory_, ignored)) {
        // Files whose names are not keys are kept, including the ".partial" files of uploads still
        // being written.
        if (!pathOf(entry.path().filename().string()).empty()) std::filesystem::remove(entry.path(), ignored);
    }
}

}  // namespace quorvia::refserver
