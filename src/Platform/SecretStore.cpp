/*
 * Keeps secret strings by reference behind one interface, backed by the desktop keyring, a JSON
 * file or process memory. openDefault probes the keyring and otherwise picks the file, wrapped so
 * that the choice is logged at first use. The file store answers reads from a parsed copy as long
 * as the file on disk is the same one, and a write replaces the whole file and drops that copy.
 * One process-wide store sits behind sharedMutex, apart from the locks inside the stores; it is
 * filled by setShared or, failing that, by a memory store on first use.
 */
#include "Platform/SecretStore.h"

#include "Platform/Log.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fmt/format.h>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <sstream>

namespace quorvia {

namespace {

// Secrets last as long as this object. Setting a reference again replaces its secret, and removing
// an unknown one still reports success.
class MemorySecretStore : public SecretStore {
public:
    std::optional<std::string> secret(const std::string& reference) override
    {
        std::lock_guard lock(mutex_);
        auto it = secrets_.find(reference);
        return it == secrets_.end() ? std::nullopt : std::optional(it->second);
    }
    bool setSecret(const std::string& reference, const std::string& secret) override
    {
        std::lock_guard lock(mutex_);
        secrets_[reference] = secret;
        return true;
    }
    bool removeSecret(const std::string& reference) override
    {
        std::lock_guard lock(mutex_);
        secrets_.erase(reference);
        return true;
    }
    void removeAll() override
    {
        std::lock_guard lock(mutex_);
        secrets_.clear();
    }
    const char* backendName() const override { return "memory"; }

private:
    std::mutex mutex_;
    std::map<std::string, std::string> secrets_;  // guarded by mutex_
};

// A JSON object of reference → secret, rewritten whole through a 0600 temporary file that
// replaces the old one, so a crash leaves either the old or the new file. Every request's login
// header reads the access token here: the parsed file is kept and read again only when the file
// is another (its inode, size or times differ), so a change made by this process or any other is
// seen at the next read.
class FileSecretStore : public SecretStore {
public:
    explicit FileSecretStore(std::string path) : path_(std::move(path)) {}

    std::optional<std::string> secret(const std::string& reference) override
    {
        std::lock_guard lock(mutex_);
        // The reference points into kept_, so it holds only under mutex_ and until the next load()
        // or store(); the secret is copied out before the lock goes.
        const auto& all = load();
        auto it = all.find(reference);
        // A value that is not a string counts as absent, since get would throw on it.
        if (it == all.end() || !it->is_string())
            return std::nullopt;
        return it->get<std::string>();
    }
    bool setSecret(const std::string& reference, const std::string& secret) override
    {
        std::lock_guard lock(mutex_);
        // Plain auto makes a copy on purpose: store() drops kept_ while still writing this object,
        // and a failed write must not leave the new secret in the cache.
        auto all = load();
        all[reference] = secret;
        return store(all);
    }
    bool removeSecret(const std::string& reference) override
    {
        std::lock_guard lock(mutex_);
        auto all = load();
        // Nothing to remove is a success and leaves the file untouched.
        if (!all.contains(reference))
            return true;
        all.erase(reference);
        return store(all);
    }
    void removeAll() override
    {
        std::lock_guard lock(mutex_);
        // The file is deleted rather than emptied, because read() takes a missing file as an empty
        // object.
        std::remove(path_.c_str());
        kept_.reset();
    }
    const char* backendName() const override { return "file"; }

private:
    // What tells one version of the file from another; `present` false when there is none.
    struct Identity {
        // A rename brings in another inode, while size and times reveal edits made in place. Two
        // missing files compare equal, so the empty result for an absent file is kept as well.
        bool present = false;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        struct timespec modified = {};
        struct timespec changed = {};
        bool operator==(const Identity& other) const
        {
            // timespec has no comparison of its own. Nanoseconds are included so that two changes
            // within one second can still be told apart.
            return present == other.present && device == other.device && inode == other.inode && size == other.size &&
                   modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
                   changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
        }
    };
    struct Kept {
        Identity identity;
        nlohmann::json all;
    };

    Identity identity() const
    {
        struct stat info {};
        // Any stat failure, not just a missing file, gives the identity with `present` false.
        if (::stat(path_.c_str(), &info) != 0)
            return {};
        return {true, info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
    }

    const nlohmann::json& load()
    {
        // Taken before the file is read. If another process replaces the file in between, the
        // older identity is stored with the newer content, and the next call sees a difference and
        // reads again. The other order could keep old content under the new identity.
        const auto now = identity();
        if (kept_ && kept_->identity == now)
            return kept_->all;
        kept_ = Kept{now, read()};
        return kept_->all;
    }

    nlohmann::json read() const
    {
        std::ifstream in(path_);
        if (!in)
            return nlohmann::json::object();
        // Exceptions are turned off, so broken text gives a discarded value, which fails the
        // object test below like a valid array or number would.
        auto parsed = nlohmann::json::parse(in, nullptr, false);
        if (!parsed.is_object()) {
            QV_LOG_ERROR(kLogContextPersistence, "The secrets file is unreadable; it is ignored");
            return nlohmann::json::object();
        }
        return parsed;
    }

    // Returns true only once the new file has taken the old one's place. Callers hold mutex_,
    // which also keeps two threads off the same temporary file.
    bool store(const nlohmann::json& all)
    {
        // The next read parses the file written here (or left alone) once.
        kept_.reset();
        std::string temporary = path_ + ".tmp";
        // The temporary file lies beside the target so that rename stays within one file system.
        // Leftovers of an earlier run are truncated; the mode given here applies only to a newly
        // created file, so fchmod sets it for an existing one too.
        int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            QV_LOG_ERROR(kLogContextPersistence, "Cannot write the secrets file: errno {}", errno);
            return false;
        }
        ::fchmod(fd, 0600);
        auto text = all.dump();
        // A short write counts as a failure. The data is synced before the rename, so the final
        // name does not come to point at content that has not reached the disk.
        bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
        // close stands first so that the descriptor is released even when writing failed.
        ok = (::close(fd) == 0) && ok;
        // After a failed write the rename is skipped, and the old secrets file stays as it was.
        if (!ok || std::rename(temporary.c_str(), path_.c_str()) != 0) {
            QV_LOG_ERROR(kLogContextPersistence, "Cannot write the secrets file: errno {}", errno);
            std::remove(temporary.c_str());
            return false;
        }
        return true;
    }

    std::string path_;
    std::mutex mutex_;  // orders the read-modify-write cycles of this process; guards kept_
    std::optional<Kept> kept_;
};

// Static because every libsecret call here needs the same description. Items are matched on the
// one attribute "reference"; the entry with a null name ends the list.
const SecretSchema* schema()
{
    static const SecretSchema s = {
        "quorvia.Secret",
        SECRET_SCHEMA_NONE,
        {{"reference", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

// Copies the message before freeing the error, and leaves the caller's pointer null.
std::string takeError(GError*& error)
{
    std::string message = error && error->message ? error->message : "unknown error";
    g_clear_error(&error);
    return message;
}

// Calls block until the service answers, as they pass no cancellable. The attribute lists are
// variadic and must end with nullptr.
class ServiceSecretStore : public SecretStore {
public:
    std::optional<std::string> secret(const std::string& reference) override
    {
        GError* error = nullptr;
        gchar* value = secret_password_lookup_sync(schema(), nullptr, &error, "reference", reference.c_str(), nullptr);
        if (error) {
            QV_LOG_ERROR(kLogContextPersistence, "Secret Service lookup failed: {}", takeError(error));
            return std::nullopt;
        }
        // Null without an error means that no item matches the reference.
        if (!value)
            return std::nullopt;
        // Copied first, because the buffer belongs to libsecret and must go back through its own
        // free function.
        std::string out(value);
        secret_password_free(value);
        return out;
    }
    bool setSecret(const std::string& reference, const std::string& secret) override
    {
        GError* error = nullptr;
        bool ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "Quorvia", secret.c_str(), nullptr, &error,
                                             "reference", reference.c_str(), nullptr);
        if (error)
            QV_LOG_ERROR(kLogContextPersistence, "Secret Service store failed: {}", takeError(error));
        return ok;
    }
    bool removeSecret(const std::string& reference) override
    {
        GError* error = nullptr;
        secret_password_clear_sync(schema(), nullptr, &error, "reference", reference.c_str(), nullptr);
        // The error decides, not the return value: clearing also returns false when nothing
        // matched, which counts as success here as in the other stores.
        if (error) {
            QV_LOG_ERROR(kLogContextPersistence, "Secret Service removal failed: {}", takeError(error));
            return false;
        }
        return true;
    }
    void removeAll() override
    {
        GError* error = nullptr;
        // With no attribute given, the schema alone selects, so the removal is not limited to one
        // reference.
        secret_password_clear_sync(schema(), nullptr, &error, nullptr);
        if (error)
            QV_LOG_ERROR(kLogContextPersistence, "Secret Service removal failed: {}", takeError(error));
    }
    const char* backendName() const override { return "secret-service"; }

    // A keyring answers when the service runs and its default collection exists unlocked.
    static bool available()
    {
        GError* error = nullptr;
        SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
        if (!service) {
            g_clear_error(&error);
            return false;
        }
        SecretCollection* collection =
            secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
        // A missing or locked default collection makes the keyring unusable, which sends
        // openDefault to the file.
        bool usable = collection && !secret_collection_get_locked(collection);
        g_clear_error(&error);
        if (collection)
            g_object_unref(collection);
        g_object_unref(service);
        return usable;
    }
};

std::mutex sharedMutex;
std::shared_ptr<SecretStore> sharedStore;  // guarded by sharedMutex

}  // namespace

// The file store chosen because no keyring answers. It says so in the log once, when a secret is
// first read or written: the store is opened before the log file exists, and the note belongs
// in the log, not on the terminal of every run.
class FallbackSecretStore : public SecretStore {
public:
    explicit FallbackSecretStore(std::string path) : inner_(std::move(path)) {}
    std::optional<std::string> secret(const std::string& reference) override
    {
        note();
        return inner_.secret(reference);
    }
    bool setSecret(const std::string& reference, const std::string& secret) override
    {
        note();
        return inner_.setSecret(reference, secret);
    }
    bool removeSecret(const std::string& reference) override
    {
        note();
        return inner_.removeSecret(reference);
    }
    // Leaves the once-flag unspent, so a later read or write still logs the note.
    void removeAll() override { inner_.removeAll(); }
    const char* backendName() const override { return inner_.backendName(); }

private:
    void note()
    {
        // When several threads make the first access together, one logs and the others wait for
        // it.
        std::call_once(noted_, [] {
            QV_LOG_INFO(kLogContextPersistence,
                        "No keyring answers; secrets are kept in a private file of the data directory");
        });
    }

    FileSecretStore inner_;
    std::once_flag noted_;
};

std::shared_ptr<SecretStore> SecretStore::openDefault(const std::string& dataDirectory)
{
    // Decided once per call: a keyring unlocked later does not change a store already handed out.
    if (ServiceSecretStore::available())
        return std::make_shared<ServiceSecretStore>();
    return std::make_shared<FallbackSecretStore>(dataDirectory + "/secrets.json");
}

std::shared_ptr<SecretStore> SecretStore::fileBacked(const std::string& path) { return std::make_shared<FileSecretStore>(path); }

std::shared_ptr<SecretStore> SecretStore::inMemory() { return std::make_shared<MemorySecretStore>(); }

std::shared_ptr<SecretStore> SecretStore::shared()
{
    std::lock_guard lock(sharedMutex);
    // The memory store is installed, not just returned, so later callers share its secrets and the
    // warning is not repeated. Its contents do not move to a store installed afterwards.
    if (!sharedStore) {
        QV_LOG_WARN(kLogContextPersistence, "No secret store installed; secrets are kept in memory only");
        sharedStore = inMemory();
    }
    return sharedStore;
}

void SecretStore::setShared(std::shared_ptr<SecretStore> store)
{
    std::lock_guard lock(sharedMutex);
    // Callers already holding the old store keep it alive. Passing null makes the next shared()
    // fall back to memory again.
    sharedStore = std::move(store);
}

std::string SecretStore::newReference(const std::string& kind)
{
    unsigned char bytes[16];
    RAND_bytes(bytes, sizeof bytes);
    std::string hex;
    // Two digits per byte, zero-padded, so 0x0a becomes "0a" and the length is fixed: kind "token"
    // gives "token-" and 32 digits.
    for (auto b : bytes)
        hex += fmt::format("{:02x}", b);
    return kind + "-" + hex;
}

}  // namespace quorvia
