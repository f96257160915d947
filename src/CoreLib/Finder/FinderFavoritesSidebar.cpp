/*
 * Edits the GTK bookmarks file as plain text so that the mounted drive appears in the file
 * manager's sidebar or leaves it. Adding and removing take the same path: find the file, follow
 * its links, read it whole, change the text in memory and write it back. Adding looks for an entry
 * by display name, removing by decoded folder path, so labels matter only to the first. Nothing is
 * remembered between calls.
 */
#include "CoreLib/Finder/FinderFavoritesSidebar.h"

#include "CoreLib/Base/Anonymizer.h"
#include "Platform/AtomicFile.h"
#include "Platform/Log.h"

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

namespace quorvia {

namespace {

struct Bookmark {
    std::string uri;
    std::optional<std::string> label;
};

Bookmark parse(const std::string& line)
{
    auto space = line.find(' ');
    if (space == std::string::npos)
        return {line, std::nullopt};
    return {line.substr(0, space), line.substr(space + 1)};
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Copies a malformed or cut-off escape as it stands, so "100%" comes back unchanged. "%20" becomes
// 2 * 16 + 0 = 32, a space.
std::string percentDecoded(const std::string& text)
{
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 && hexDigit(text[i + 2]) >= 0) {
            decoded.push_back(static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2])));
            i += 2;
        } else {
            decoded.push_back(text[i]);
        }
    }
    return decoded;
}

// The decoded path of a local bookmark; none for another scheme.
std::optional<std::string> localPath(const std::string& uri)
{
    constexpr std::string_view scheme = "file://";
    if (!uri.starts_with(scheme))
        return std::nullopt;
    std::string rest = uri.substr(scheme.size());
    // "file://host/path": only the path names the folder.
    auto slash = rest.find('/');
    if (slash == std::string::npos)
        return std::nullopt;
    return percentDecoded(rest.substr(slash));
}

// Trailing slashes go first, or "/home/u/Drive/" would give an empty name instead of "Drive". The
// root alone gives an empty string.
std::string lastComponent(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// An empty label, left by a line that ends in its first space, counts as none. With another scheme
// there is no local path, so the decoded URI supplies the last component.
std::string displayName(const Bookmark& bookmark)
{
    if (bookmark.label && !bookmark.label->empty())
        return *bookmark.label;
    auto path = localPath(bookmark.uri);
    return lastComponent(path ? *path : percentDecoded(bookmark.uri));
}

// The file's lines without their breaks, and whether the text ended with one.
std::vector<std::string> linesOf(const std::string& text)
{
    // Blank lines stay in the list, so line i has exactly i breaks before it, which the removal
    // needs to find its place in the text. A final break adds no extra line.
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Where the bookmarks are written: a bookmarks file that is a link (dotfiles kept elsewhere) is
// edited where it points, so that the link stays a link. None for a loop of links.
std::optional<std::filesystem::path> resolvedThroughLinks(std::filesystem::path file)
{
    constexpr int kMostLinks = 40;  // as the kernel's own limit on a path
    for (int followed = 0; followed < kMostLinks; ++followed) {
        // A missing file is not a link and is returned as it is, so that adding can create it.
        std::error_code error;
        if (!std::filesystem::is_symlink(file, error))
            return file;
        auto target = std::filesystem::read_symlink(file, error);
        if (error)
            return std::nullopt;
        // A relative target counts from the folder holding the link, not from the working
        // directory.
        file = target.is_absolute() ? target : file.parent_path() / target;
    }
    return std::nullopt;
}

// The bookmarks text, empty for a missing file; none when the file is there but cannot be read,
// which leaves it alone rather than rewriting it with the drive's line only.
std::optional<std::string> readBookmarks(const std::filesystem::path& file)
{
    Error error;
    if (auto text = readWholeFile(file.string(), &error))
        return text;
    if (error.code == ENOENT)
        return std::string();
    QV_LOG_WARN(kLogContextFinder, "FinderFavoritesSidebar: the bookmarks cannot be read, left as they are: {}",
                error.message);
    return std::nullopt;
}

}  // namespace

std::filesystem::path FinderFavoritesSidebar::bookmarksFile()
{
    std::filesystem::path config;
    // A relative XDG_CONFIG_HOME is ignored, as the XDG base directory rules ask.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/')
        config = xdg;
    else if (const char* home = std::getenv("HOME"))
        config = std::filesystem::path(home) / ".config";
    return config / "gtk-3.0" / "bookmarks";
}

std::string FinderFavoritesSidebar::fileURI(const std::string& path)
{
    std::string uri = "file://";
    // Unsigned bytes stay in the range std::isalnum accepts and print as two digits: "é" in UTF-8
    // becomes "%C3%A9". The percent sign is encoded too, so percentDecoded gives the path back.
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~')
            uri.push_back(static_cast<char>(c));
        else
            uri += fmt::format("%{:02X}", c);
    }
    return uri;
}

bool FinderFavoritesSidebar::isMountUrl(const std::string& mountPath, const std::string& bookmarks)
{
    // Names are compared, not folders: for /home/u/Drive, a bookmark of /media/Drive already
    // counts as present.
    const std::string name = lastComponent(mountPath);
    for (const auto& line : linesOf(bookmarks))
        if (!line.empty() && displayName(parse(line)) == name)
            return true;
    return false;
}

void FinderFavoritesSidebar::addDriveToFinderFavorites(const std::string& mountPath)
{
    QV_LOG_INFO(kLogContextFinder, "Attempting to add mount disk to Finder Favorites sidebar: {}", X(mountPath));
    const auto file = resolvedThroughLinks(bookmarksFile());
    if (!file) {
        QV_LOG_WARN(kLogContextFinder, "FinderFavoritesSidebar: the bookmarks file is a loop of links, left as it is.");
        return;
    }
    auto read = readBookmarks(*file);
    if (!read)
        return;
    std::string text = std::move(*read);
    if (isMountUrl(mountPath, text)) {
        QV_LOG_INFO(kLogContextFinder, "FinderFavoritesSidebar: item already added");
        return;
    }
    QV_LOG_INFO(kLogContextFinder, "Adding mount disk to Finder Favorites sidebar.");
    // Without this break the new URI would run on from an unfinished last line and spoil both
    // entries.
    if (!text.empty() && text.back() != '\n')
        text.push_back('\n');
    text += fileURI(mountPath) + "\n";
    std::error_code ignored;
    // The error is dropped here because a folder that is still missing makes the write below fail,
    // and that is logged.
    std::filesystem::create_directories(file->parent_path(), ignored);
    Error error;
    if (!writeFileAtomically(file->string(), text, &error, 0644))
        QV_LOG_WARN(kLogContextFinder, "FinderFavoritesSidebar: No favorite items found. {}", error.message);
}

void FinderFavoritesSidebar::removeDriveFromFinderFavoritesForMountPath(const std::string& mountPath)
{
    QV_LOG_INFO(kLogContextFinder, "Removing Finder sidebar path: {}", X(mountPath));
    const auto file = resolvedThroughLinks(bookmarksFile());
    auto text = file ? readBookmarks(*file) : std::nullopt;
    if (!text)
        return;
    const std::string target = mountPath + "/";
    auto lines = linesOf(*text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        auto path = localPath(parse(lines[i]).uri);
        if (!path)
            continue;
        std::string candidate = path->ends_with('/') ? *path : *path + "/";
        if (!candidate.ends_with(target))
            continue;
        QV_LOG_WARN(kLogContextFinder, "Removing Finder favorite item: {}", X(*path));
        // Only that line goes; the rest of the text stays as it was.
        std::size_t start = 0;
        // Passing i breaks lands on the start of line i; the search finds each one, as every
        // earlier line ended with a break.
        for (std::size_t k = 0; k < i; ++k)
            start = text->find('\n', start) + 1;
        auto end = text->find('\n', start);
        // The line's own break goes with it: taking "b" out of "a\nb\nc" erases 2 characters from
        // offset 2 and leaves "a\nc". A last line without a break is erased to the end.
        text->erase(start, end == std::string::npos ? std::string::npos : end - start + 1);
        Error error;
        if (!writeFileAtomically(file->string(), *text, &error, 0644))
            QV_LOG_ERROR(kLogContextFinder, "Exception in removeDriveFromFinderFavoritesForMountPath: {}",
                         error.message);
        return;
    }
}

}  // namespace quorvia
