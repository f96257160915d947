/*
 * Turns names supplied by a server into usable file names, creates and hashes package files, and
 * deletes old ones. A name is taken from the response header, then the final address, then a fixed
 * stem, and is reduced to one path component before it reaches the disk. Naming and clean-up share
 * the same split into stem and extension: copies are numbered between the two, so a search by stem
 * finds them again. Changing that split therefore changes which files the clean-up deletes. No
 * state is kept between calls.
 */
#include "CoreLib/Update/InstallerFiles.h"

#include "CoreLib/Base/Anonymizer.h"
#include "Platform/Digest.h"
#include "Platform/Log.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvia {

namespace {

constexpr const char* kFallbackStem = "quorvia-update";
// The usual limit for one file name on Linux file systems, counted in bytes and not in characters.
constexpr size_t kMaximumNameBytes = 255;

std::string lowercase(std::string_view text)
{
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

// Decodes in one pass and copies malformed escapes unchanged: "a%20b" becomes "a b", "100%" stays
// as it is, and "%252F" becomes "%2F", not a slash.
std::string percentDecoded(std::string_view text)
{
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    std::string result;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int high = hex(text[i + 1]), low = hex(text[i + 2]);
            if (high >= 0 && low >= 0) {
                result.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        result.push_back(text[i]);
    }
    return result;
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// The path of an address without query and fragment.
std::string urlPath(std::string_view url)
{
    auto scheme = url.find("://");
    std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
    auto slash = rest.find('/');
    if (slash == std::string_view::npos)
        return {};
    rest = rest.substr(slash);
    // Query and fragment are cut before decoding, so an encoded "%3F" in the path stays part of
    // the name.
    rest = rest.substr(0, rest.find_first_of("?#"));
    return percentDecoded(rest);
}

// Backslashes separate as well, so a Windows-style path is also reduced to its last part. A path
// ending in a separator gives an empty string.
std::string lastComponent(std::string_view path)
{
    auto slash = path.find_last_of("/\\");
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

// Returns an empty string when nothing usable is left, which callers take as a sign to try the
// next source.
std::string InstallerFiles::safeComponent(std::string_view name)
{
    std::string component = lastComponent(name);
    std::string cleaned;
    for (unsigned char c : component) {
        if (c < 0x20 || c == 0x7f)
            continue;
        cleaned.push_back(static_cast<char>(c));
    }
    // Leading dots and spaces go, so the result is neither hidden nor a reference to a parent:
    // "../../.profile" is first cut to ".profile" and then becomes "profile".
    size_t start = cleaned.find_first_not_of(". ");
    if (start == std::string::npos)
        return {};
    cleaned = cleaned.substr(start);
    while (!cleaned.empty() && cleaned.back() == ' ')
        cleaned.pop_back();
    if (cleaned.size() > kMaximumNameBytes) {
        auto [stem, extension] = splitExtension(cleaned);
        // Shortens the stem so that the extension survives. For a 300-byte name ending in ".deb"
        // this keeps 255 - 4 = 251 bytes of stem, 255 in total.
        size_t keep = kMaximumNameBytes - (extension.empty() ? 0 : extension.size() + 1);
        cleaned = stem.substr(0, keep) + (extension.empty() ? "" : "." + extension);
    }
    if (cleaned == "." || cleaned == "..")
        return {};
    return cleaned;
}

std::string InstallerFiles::contentDispositionFilename(std::string_view header)
{
    std::string plain, extended;
    size_t position = 0;
    while (position < header.size()) {
        size_t end = position;
        bool quoted = false;
        // A semicolon ends a parameter only outside quotes, and a backslash inside quotes skips
        // the next character, so an escaped quote does not end the quoted part.
        while (end < header.size() && (quoted || header[end] != ';')) {
            if (header[end] == '"')
                quoted = !quoted;
            else if (header[end] == '\\' && quoted)
                ++end;
            ++end;
        }
        std::string_view parameter = trimmed(header.substr(position, end - position));
        position = end + 1;
        auto equals = parameter.find('=');
        if (equals == std::string_view::npos)
            continue;
        std::string key = lowercase(trimmed(parameter.substr(0, equals)));
        std::string_view value = trimmed(parameter.substr(equals + 1));
        if (key == "filename*") {
            // charset'language'percent-encoded
            auto second = value.find('\'', value.find('\'') + 1);
            if (value.find('\'') != std::string_view::npos && second != std::string_view::npos)
                extended = percentDecoded(value.substr(second + 1));
        } else if (key == "filename") {
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                std::string unquoted;
                for (size_t i = 1; i + 1 < value.size(); ++i) {
                    // Drops the backslash of an escaped pair. One directly before the closing
                    // quote has nothing to escape and is kept.
                    if (value[i] == '\\' && i + 2 < value.size())
                        ++i;
                    unquoted.push_back(value[i]);
                }
                plain = unquoted;
            } else {
                plain = std::string(value);
            }
        }
    }
    // The extended form wins wherever it stands in the header; the plain one serves when it is
    // absent or decodes to nothing.
    return extended.empty() ? plain : extended;
}

// Returns the extension without its dot and in its original case. "app-1.2.tar.gz" gives "app-1.2"
// and "tar.gz", where the last dot alone would give "gz". A name whose only dot comes first, such
// as ".deb", is all stem.
std::pair<std::string, std::string> InstallerFiles::splitExtension(std::string_view name)
{
    std::string lower = lowercase(name);
    for (const char* compound : {".tar.gz", ".tar.xz"}) {
        if (lower.size() > std::strlen(compound) && lower.ends_with(compound)) {
            size_t cut = name.size() - std::strlen(compound);
            return {std::string(name.substr(0, cut)), std::string(name.substr(cut + 1))};
        }
    }
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return {std::string(name), {}};
    return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

// Puts the counter before the whole extension, so the copy keeps its type and its stem as a
// prefix: "app.tar.gz" with 2 becomes "app (2).tar.gz".
std::string InstallerFiles::numberedName(std::string_view name, unsigned long counter)
{
    auto [stem, extension] = splitExtension(name);
    if (extension.empty())
        return fmt::format("{} ({})", stem, counter);
    return fmt::format("{} ({}).{}", stem, counter, extension);
}

bool InstallerFiles::isInstallerExtension(std::string_view extension)
{
    std::string lower = lowercase(extension);
    return lower == "deb" || lower == "tar.gz" || lower == "tar.xz";
}

bool InstallerFiles::isDebianPackage(std::string_view name)
{
    return lowercase(splitExtension(name).second) == "deb";
}

// Depends on its arguments alone. The download relies on this when it computes the name once for
// storing and again for the clean-up record.
std::string InstallerFiles::suggestedFilename(const std::string& contentDisposition, const std::string& finalURL,
                                              const std::string& link)
{
    if (auto name = safeComponent(contentDispositionFilename(contentDisposition)); !name.empty())
        return name;
    if (auto name = safeComponent(lastComponent(urlPath(finalURL))); !name.empty())
        return name;
    auto extension = splitExtension(lastComponent(urlPath(link))).second;
    // The link contributes just its extension, and only if cleaning leaves it unchanged. The "x."
    // in front keeps the leading-dot rule from affecting the test. A link to "b.deb" gives
    // "quorvia-update.deb".
    if (extension.empty() || safeComponent("x." + extension) != "x." + extension)
        return kFallbackStem;
    return std::string(kFallbackStem) + "." + extension;
}

// On success the caller owns the returned descriptor and has to close it.
std::optional<std::pair<std::filesystem::path, int>> InstallerFiles::createUnique(const std::filesystem::path& folder,
                                                                                  const std::string& name, Error* error)
{
    for (unsigned long counter = 1; counter < 10000; ++counter) {
        std::string candidate = counter == 1 ? name : numberedName(name, counter);
        auto path = folder / candidate;
        // O_EXCL makes the check for an existing name and the creation one step, so two creators
        // cannot get the same file.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0)
            return std::pair{path, fd};
        // Only a taken name is worth another number. Other errors, such as a missing folder, would
        // repeat for each candidate.
        if (errno != EEXIST) {
            if (error)
                *error = Error{kPOSIXErrorDomain, errno, std::strerror(errno), {}};
            return std::nullopt;
        }
    }
    if (error)
        *error = Error{kPOSIXErrorDomain, EEXIST, std::strerror(EEXIST), {}};
    return std::nullopt;
}

std::optional<std::string> InstallerFiles::sha512OfFile(const std::filesystem::path& path, Error* error)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat status {};
    // The check uses the open descriptor, so it concerns the very file that is read below. A
    // directory can be opened for reading but is rejected here with EINVAL.
    if (fd < 0 || ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        int code = fd < 0 ? errno : EINVAL;
        if (fd >= 0)
            ::close(fd);
        if (error)
            *error = Error{kPOSIXErrorDomain, code, std::strerror(code), {}};
        return std::nullopt;
    }
    Digest digest(DigestAlgorithm::SHA512);
    char buffer[64 * 1024];
    while (true) {
        ssize_t count = ::read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal is repeated; it says nothing about the file.
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            int code = errno;
            ::close(fd);
            if (error)
                *error = Error{kPOSIXErrorDomain, code, std::strerror(code), {}};
            return std::nullopt;
        }
        if (count == 0)
            break;
        digest.update(buffer, static_cast<size_t>(count));
    }
    ::close(fd);
    return digest.finishHex();
}

void InstallerFiles::deleteTemporaryInstallers(const std::filesystem::path& folder, const std::string& storedName)
{
    std::string prefix = splitExtension(storedName).first;
    // Every name starts with an empty prefix, so going on would delete all installers in the
    // folder.
    if (prefix.empty())
        return;
    int directory = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // On success the listing takes over the descriptor, and closedir closes it. It stays ours only
    // when fdopendir fails.
    DIR* listing = directory >= 0 ? ::fdopendir(directory) : nullptr;
    if (!listing) {
        if (directory >= 0)
            ::close(directory);
        QV_LOG_ERROR(kLogContextCore, "Error fetching temporary directory content: {}", std::strerror(errno));
        return;
    }
    while (dirent* entry = ::readdir(listing)) {
        std::string name = entry->d_name;
        if (name == "." || name == ".." || !name.starts_with(prefix))
            continue;
        // The extension need not equal the stored one: for "app.deb" both "app (2).deb" and
        // "app.tar.xz" go, while "app.txt" stays.
        if (!isInstallerExtension(splitExtension(name).second))
            continue;
        struct stat status {};
        // Only regular files of our own; a link is never followed, a folder never entered.
        if (::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(status.st_mode))
            continue;
        // Deletes relative to the open folder, so the entry is removed from the folder being
        // listed even if its path changes meanwhile. A failure is logged and the remaining entries
        // are still processed.
        if (::unlinkat(directory, name.c_str(), 0) != 0) {
            QV_LOG_ERROR(kLogContextCore, "Error deleting PKG installer: {}", std::strerror(errno));
            continue;
        }
        QV_LOG_INFO(kLogContextCore, "Deleted PKG installer: {}", X((folder / name).string()));
    }
    ::closedir(listing);
}

}  // namespace quorvia
