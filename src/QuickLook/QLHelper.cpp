/*
 * Finds the preview data that the drive attaches to a file as extended attributes. The image bytes
 * are taken from one attribute; if that value is too large for the attribute interface, a second
 * attribute names a file, which is read only if it resolves to a place inside the previews folder.
 * That folder is worked out from the environment, with the user database as a fallback for the
 * home directory. Failures to get image data are logged here, and the caller just sees an empty
 * result.
 */
#include "QuickLook/QLHelper.h"

#include "QuickLook/ExtendedAttributes.h"
#include "QuickLook/SystemLog.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace quorvia::quicklook {

namespace {

// The client's identifier names its data directory.
constexpr const char* kClientIdentifier = "com.quorvia.Quorvia";
constexpr const char* kPreviewsFolder = "previews";
constexpr const char* kAttributeDocumentID = "user.documentID";
constexpr const char* kAttributePreviewPath = "user.previewPath";
constexpr const char* kAttributePreviewData = "user.previewData";
// Preview images are small renderings; a larger file is not one of them.
constexpr off_t kMaximumPreviewFileSize = 32 * 1024 * 1024;

std::optional<std::filesystem::path> absoluteEnvironmentPath(const char* name)
{
    const char* value = std::getenv(name);
    // An empty variable fails this test too, and a relative path is treated as if the variable
    // were unset.
    if (!value || value[0] != '/')
        return std::nullopt;
    return std::filesystem::path(value);
}

std::filesystem::path homeDirectory()
{
    if (auto home = absoluteEnvironmentPath("HOME"))
        return *home;
    // Without a usable HOME, the user database is asked, and the root folder is the last resort.
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir)
        return entry->pw_dir;
    return "/";
}

std::optional<std::string> nonEmptyText(const char* name, const std::string& path)
{
    // No error is collected, so a missing attribute, a failed read and an empty value all look the
    // same to the caller.
    auto value = extendedAttribute(name, path, LinkTraversal::NoFollow, nullptr);
    if (!value || value->empty())
        return std::nullopt;
    return value;
}

std::string systemText(int code)
{
    return std::strerror(code);
}

// The bytes of the file that "previewPath" names, or the reason it is refused.
std::optional<std::string> previewFileContents(const std::string& path, std::string* reason)
{
    auto previewPath = QLHelper::previewPathForPath(path);
    if (!previewPath) {
        *reason = "No previewPath for " + path;
        return std::nullopt;
    }
    std::error_code error;
    // The named file is compared with links resolved, so the folder must be resolved as well, or a
    // link in its own path would make the prefix test fail. This needs the folder to exist.
    auto previews = std::filesystem::canonical(QLHelper::previewsDirectory(), error);
    if (error) {
        *reason = "Previews folder unavailable: " + error.message();
        return std::nullopt;
    }
    // A relative path skips realpath and gives null, so it is refused below together with paths
    // that do not resolve. The buffer comes from malloc, hence std::free. Calling front() is fine
    // because previewPathForPath returns no empty text.
    std::unique_ptr<char, decltype(&std::free)> resolved(
        previewPath->front() == '/' ? ::realpath(previewPath->c_str(), nullptr) : nullptr, &std::free);
    if (!resolved) {
        *reason = "previewPath " + *previewPath + " cannot be resolved: " +
                  (previewPath->front() == '/' ? systemText(errno) : std::string("not absolute"));
        return std::nullopt;
    }
    std::string file = resolved.get();
    // The added slash keeps out siblings that merely share the prefix, such as previews-old next
    // to previews.
    if (!file.starts_with(previews.string() + "/")) {
        *reason = "previewPath " + *previewPath + " is outside the previews folder";
        return std::nullopt;
    }
    // O_NOFOLLOW makes the open fail if the last part of the resolved path has become a link
    // since. O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the check for a
    // regular file then refuses it.
    int descriptor = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0) {
        *reason = "Cannot open " + file + ": " + systemText(errno);
        return std::nullopt;
    }
    struct stat status {};
    std::string contents;
    // Checked on the open descriptor, so the type and size belong to the very file that is read. A
    // size of exactly 33554432 bytes still passes.
    bool usable = ::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) &&
                  status.st_size <= kMaximumPreviewFileSize;
    if (usable) {
        contents.resize(static_cast<size_t>(status.st_size));
        size_t done = 0;
        while (done < contents.size()) {
            ssize_t count = ::read(descriptor, contents.data() + done, contents.size() - done);
            if (count < 0 && errno == EINTR)
                continue;
            // A count of 0 means the file became shorter after its size was taken; the text is
            // then cut to what was read. Bytes added after that moment are not read.
            if (count <= 0)
                break;
            done += static_cast<size_t>(count);
        }
        contents.resize(done);
    }
    ::close(descriptor);
    if (!usable) {
        *reason = file + " is not a preview file of at most " + std::to_string(kMaximumPreviewFileSize) + " bytes";
        return std::nullopt;
    }
    return contents;
}

}  // namespace

std::string errorDescription(long code)
{
    // Has the same opening form as AttributeError::description, so both kinds of failure look
    // alike in the log.
    return std::string("Error Domain=") + kQVErrorDomain + " Code=" + std::to_string(code);
}

std::optional<std::string> QLHelper::documentIDForPath(const std::string& path)
{
    return nonEmptyText(kAttributeDocumentID, path);
}

std::optional<std::string> QLHelper::previewPathForPath(const std::string& path)
{
    return nonEmptyText(kAttributePreviewPath, path);
}

std::optional<std::string> QLHelper::imageDataForPath(const std::string& path)
{
    AttributeError error;
    // An empty attribute counts as data here; it is the decoding in PreviewViewController that
    // turns it down.
    auto data = extendedAttribute(kAttributePreviewData, path, LinkTraversal::NoFollow, &error);
    if (data)
        return data;
    // Values above 64 KiB cannot cross the attribute interface; the drive names the file instead.
    if (error.code == E2BIG) {
        std::string reason;
        if (auto contents = previewFileContents(path, &reason))
            return contents;
        systemLog("Error reading image preview data: " + reason);
        return std::nullopt;
    }
    systemLog("Error reading image preview data: " + error.description());
    return std::nullopt;
}

std::filesystem::path QLHelper::previewsDirectory()
{
    // With XDG_DATA_HOME unset and HOME at /home/u, this gives
    // /home/u/.local/share/com.quorvia.Quorvia/previews. The folder is only named here, not
    // created.
    auto dataHome = absoluteEnvironmentPath("XDG_DATA_HOME").value_or(homeDirectory() / ".local" / "share");
    return dataHome / kClientIdentifier / kPreviewsFolder;
}

}  // namespace quorvia::quicklook
