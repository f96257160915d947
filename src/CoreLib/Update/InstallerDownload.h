#pragma once

#include "Platform/Error.h"
#include "Platform/Http/HttpTask.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quorvia {

class HttpSession;
class ServiceRegistry;

// One download of an installer package into the updates folder, its verification against the
// published SHA-512 and its hand-over to the desktop. The package is stored under a name of
// one safe component, created exclusively (0600) and never through a link; it is hashed again
// right before the hand-over, which passes its path by argv only. The client never runs,
// unpacks or elevates a package. Main thread.
class InstallerDownload : public std::enable_shared_from_this<InstallerDownload> {
public:
    enum class Outcome { Verified, Failed, Corrupted, Cancelled };

    struct Environment {
        ServiceRegistry* registry = nullptr;
        // Hands a verified package to the desktop: a Debian package to the opener of its type,
        // a tarball revealed in the file manager. Empty: through the registry's workspace and
        // file-manager services.
        std::function<void(const std::filesystem::path& package)> handOver;
        // Reports on the main queue.
        std::function<void(std::int64_t received, std::int64_t total)> progress;
        std::function<void(Outcome outcome, const Error& error)> finished;
    };

    static std::shared_ptr<InstallerDownload> create(std::string downloadLink, std::string expectedSha,
                                                     Environment environment);
    ~InstallerDownload();

    void startDownload();
    // The user aborted: the transfer ends and `finished` reports Cancelled.
    void cancel();

    bool downloading() const { return downloading_; }
    bool canceledOnPurpose() const { return canceledOnPurpose_; }
    bool downloadFailed() const { return downloadFailed_; }
    const std::filesystem::path& downloadFileURL() const { return downloadFileURL_; }
    const std::string& downloadLink() const { return downloadLink_; }
    const std::string& expectedSha() const { return expectedSha_; }

    // Hashes the stored package again and hands it over when it still matches; the answer
    // (on the main queue) tells whether it was handed over.
    void handOverVerifiedPackage(std::function<void(bool handedOver)> then);

    // The default hand-over (see Environment::handOver).
    static void handOverThroughRegistry(ServiceRegistry& registry, const std::filesystem::path& package);

private:
    InstallerDownload(std::string downloadLink, std::string expectedSha, Environment environment);
    ServiceRegistry& registry() const;
    void didFinishDownloading(const HttpTaskPtr& task, const std::string& location);
    void didComplete(const HttpTaskPtr& task, const std::optional<Error>& error);
    void finish(Outcome outcome, const Error& error);

    const std::string downloadLink_;
    const std::string expectedSha_;
    Environment environment_;
    std::shared_ptr<HttpSession> session_;
    HttpTaskPtr downloadTask_;
    bool downloading_ = false;
    bool canceledOnPurpose_ = false;
    bool downloadFailed_ = false;
    bool finished_ = false;
    std::filesystem::path downloadFileURL_;
    std::optional<Error> storeError_;  // the package could not be stored
};

}  // namespace quorvia
