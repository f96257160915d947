/*
 * Fetches one installer package, stores it in the updates folder, compares its SHA-512 with the
 * published value and reports a single outcome. Control runs from the start of the transfer
 * through storing the file to completion, where the digest is computed on a background queue and
 * judged back on the main queue. The storing step leaves either a path or an error in the object,
 * and completion reads them, so storing has to come first. The later hand-over hashes the file
 * once more and refuses it after any failure. Callbacks and queued work hold weak references, so
 * dropping the object abandons the download.
 */
#include "CoreLib/Update/InstallerDownload.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/Configuration.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Update/InstallerFiles.h"
#include "Platform/GlobalQueue.h"
#include "Platform/Http/HttpSession.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/UserDefaults.h"

#include <cstdio>
#include <cstring>

#include <unistd.h>

namespace quorvia {

std::shared_ptr<InstallerDownload> InstallerDownload::create(std::string downloadLink, std::string expectedSha,
                                                             Environment environment)
{
    return std::shared_ptr<InstallerDownload>(
        new InstallerDownload(std::move(downloadLink), std::move(expectedSha), std::move(environment)));
}

InstallerDownload::InstallerDownload(std::string downloadLink, std::string expectedSha, Environment environment)
    : downloadLink_(std::move(downloadLink)), expectedSha_(std::move(expectedSha)), environment_(std::move(environment))
{
}

// Cancels only while the transfer is still running. The callbacks lock a weak pointer that has
// expired by now, so a cancellation from here reports no outcome.
InstallerDownload::~InstallerDownload()
{
    if (downloadTask_ && downloading_)
        downloadTask_->cancel();
}

ServiceRegistry& InstallerDownload::registry() const
{
    return environment_.registry ? *environment_.registry : ServiceRegistry::shared();
}

void InstallerDownload::startDownload()
{
    downloading_ = true;
    HttpSessionConfiguration configuration;
    configuration.additionalCAFile = registry().configuration()->trustedCAFile();
    // Posts the session's completion work to the main queue, which is why the state flags can be
    // plain bools without a lock.
    configuration.completionExecutor = [](std::function<void()> work) { mainQueue().async(std::move(work)); };
    session_ = HttpSession::create({}, configuration);

    // This object owns the session and the task. A strong capture in their callbacks could form a
    // cycle and keep all of them alive.
    std::weak_ptr<InstallerDownload> weak = weak_from_this();
    HttpTransferCallbacks callbacks;
    callbacks.didWriteData = [weak](const HttpTaskPtr&, std::int64_t, std::int64_t written, std::int64_t expected) {
        auto self = weak.lock();
        if (self && self->environment_.progress)
            self->environment_.progress(written, expected);
    };
    callbacks.didFinishDownloading = [weak](const HttpTaskPtr& task, const std::string& location) {
        if (auto self = weak.lock())
            self->didFinishDownloading(task, location);
    };
    callbacks.didComplete = [weak](const HttpTaskPtr& task, const std::string&, const std::optional<Error>& error) {
        if (auto self = weak.lock())
            self->didComplete(task, error);
    };
    HttpRequest request;
    request.url = downloadLink_;
    downloadTask_ = session_->downloadTask(std::move(request), registry().context()->updatesDirectoryURL().string(),
                                           std::move(callbacks));
    downloadTask_->resume();
}

void InstallerDownload::cancel()
{
    // Set before the task is cancelled, so that the completion which follows labels its error
    // Cancelled and not Failed.
    canceledOnPurpose_ = true;
    if (downloadTask_)
        downloadTask_->cancel();
}

namespace {

std::string suggestedFilenameOf(const HttpResponse& response, const std::string& link)
{
    return InstallerFiles::suggestedFilename(response.header("Content-Disposition").value_or(""), response.url, link);
}

}  // namespace

// Has no way to report by itself: problems go into storeError_ and success into downloadFileURL_,
// and didComplete turns them into an outcome.
void InstallerDownload::didFinishDownloading(const HttpTaskPtr& task, const std::string& location)
{
    auto response = task->response();
    // An HTTP error still delivers a body, which must not be stored as a package. A 404 ends here
    // with its status in the message; a missing response counts as status 0.
    if (!response || response->statusCode < 200 || response->statusCode >= 300) {
        long status = response ? response->statusCode : 0;
        storeError_ = Error{kQVErrorDomain, kQVErrorInvalidState,
                            fmt::format("The server answered {} {}.", status, localizedStringForStatusCode(status)), {}};
        return;
    }
    // The name comes from the server: reduced to one component and created exclusively in our
    // own folder, so it can neither leave the folder nor replace or follow anything there.
    auto folder = registry().context()->updatesDirectoryURL();
    Error error;
    // Creates an empty placeholder that reserves the name. Its descriptor is not needed for
    // writing, because the rename below puts the downloaded file in its place.
    auto created = InstallerFiles::createUnique(folder, suggestedFilenameOf(*response, downloadLink_), &error);
    if (!created) {
        storeError_ = error;
        return;
    }
    ::close(created->second);
    if (std::rename(location.c_str(), created->first.c_str()) != 0) {
        // Removes the placeholder, which would otherwise remain as an empty file with an
        // installer's name. The error is captured first because unlink may change errno.
        storeError_ = Error{kPOSIXErrorDomain, errno, std::strerror(errno), {}};
        ::unlink(created->first.c_str());
        return;
    }
    downloadFileURL_ = created->first;
}

void InstallerDownload::didComplete(const HttpTaskPtr& task, const std::optional<Error>& error)
{
    // The name is recorded before the outcome is known, so a package that later turns out
    // corrupted can be cleaned up too. Without a response the old entry is removed, so it cannot
    // point at an earlier download.
    auto defaults = registry().userDefaults();
    // The stem without a counter, so that the clean-up at the next launch finds every copy.
    if (auto response = task->response())
        defaults->setString(kSettingsInstallerFilename, suggestedFilenameOf(*response, downloadLink_));
    else
        defaults->removeObjectForKey(kSettingsInstallerFilename);
    defaults->synchronize();
    downloading_ = false;

    // A transfer error takes precedence over a storing error, since it is the earlier cause.
    std::optional<Error> failure = error ? error : storeError_;
    if (failure) {
        downloadFailed_ = true;
        QV_LOG_ERROR(kLogContextUI, "Error downloading package installer: {}.", failure->description());
        finish(canceledOnPurpose_ ? Outcome::Cancelled : Outcome::Failed, *failure);
        return;
    }
    std::weak_ptr<InstallerDownload> weak = weak_from_this();
    // Hashing reads the whole file, so it runs off the main queue. The path is copied because the
    // object may be gone by then; a file that cannot be read gives no digest and ends as
    // Corrupted.
    globalQueue().async([weak, path = downloadFileURL_] {
        auto digest = InstallerFiles::sha512OfFile(path);
        mainQueue().async([weak, digest] {
            auto self = weak.lock();
            if (!self)
                return;
            // Exactly as published: lower-case hexadecimal, character for character.
            if (digest && *digest == self->expectedSha_) {
                self->finish(Outcome::Verified, {});
                return;
            }
            self->downloadFailed_ = true;
            QV_LOG_ERROR(kLogContextUI, "Calculated SHA512 is not equal to expected.");
            self->finish(Outcome::Corrupted, {});
        });
    });
}

// The single exit for every outcome. The flag makes `finished` run at most once, and the session
// is released before the callback, which may start something new.
void InstallerDownload::finish(Outcome outcome, const Error& error)
{
    if (finished_)
        return;
    finished_ = true;
    session_.reset();
    if (environment_.finished)
        environment_.finished(outcome, error);
}

void InstallerDownload::handOverVerifiedPackage(std::function<void(bool handedOver)> then)
{
    // Answers false at once, without queueing, when there is nothing to hand over: after a
    // failure, during the transfer or before a file was stored.
    if (downloadFailed_ || downloading_ || downloadFileURL_.empty()) {
        if (then)
            then(false);
        return;
    }
    std::weak_ptr<InstallerDownload> weak = weak_from_this();
    globalQueue().async([weak, path = downloadFileURL_, then] {
        // Time may pass between the first check and the user's decision, so the earlier result is
        // not reused and the file is read again.
        auto digest = InstallerFiles::sha512OfFile(path);
        mainQueue().async([weak, path, digest, then] {
            auto self = weak.lock();
            bool handedOver = false;
            if (self && digest && *digest == self->expectedSha_) {
                if (self->environment_.handOver)
                    self->environment_.handOver(path);
                else
                    handOverThroughRegistry(self->registry(), path);
                // True means that the hand-over was invoked with a matching digest, not that the
                // desktop opened the package. If the object is gone, `then` still runs and gets
                // false.
                handedOver = true;
            } else if (self) {
                // Makes the refusal permanent: later calls stop at the check at the top without
                // hashing again.
                self->downloadFailed_ = true;
                QV_LOG_ERROR(kLogContextUI, "The package changed after its verification; not installing {}.",
                             X(path.string()));
            }
            if (then)
                then(handedOver);
        });
    });
}

void InstallerDownload::handOverThroughRegistry(ServiceRegistry& registry, const std::filesystem::path& package)
{
    // A Debian package is opened itself; anything else, such as a tarball, only has its containing
    // folder opened.
    if (InstallerFiles::isDebianPackage(package.filename().string())) {
        if (auto workspace = registry.workspace())
            workspace->openFile(package.string());
        return;
    }
    if (auto finder = registry.finder())
        finder->openFolder(package.parent_path().string());
}

}  // namespace quorvia
