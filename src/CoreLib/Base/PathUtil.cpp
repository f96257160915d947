/*
 * Takes paths apart and rebuilds them as plain text, without asking the file system. Nearly
 * everything rests on pathComponents, so repeated and trailing slashes make no difference to
 * comparisons. The forms without a mount path or cloud extension fetch it from the shared registry
 * at each call and pass it to the full forms.
 */
#include "CoreLib/Base/PathUtil.h"

#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Base/StringUtil.h"
#include "CoreLib/Base/Theme.h"
#include "CoreLib/Base/ThemeDefault.h"


namespace quorvia {

namespace {

// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx: a two-byte
// letter counts once.
size_t characterCount(std::string_view text)
{
    size_t count = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) != 0x80)
            ++count;
    }
    return count;
}

// Starting at or past the end gives "/", which is how a mount folder or an emptied path comes out.
std::string joinAbsolute(const std::vector<std::string>& components, size_t from)
{
    std::string result;
    for (size_t i = from; i < components.size(); ++i) {
        result += '/';
        result += components[i];
    }
    return result.empty() ? "/" : result;
}

std::string themeCloudExtension()
{
    auto theme = ServiceRegistry::shared().theme();
    return theme ? theme->cloudExtension() : kCloudExtension;
}

}  // namespace

std::optional<std::string> PathUtil::normalizedSystemPath(std::string_view path)
{
    return normalizedSystemPath(path, ServiceRegistry::shared().context()->mountPath());
}

bool PathUtil::hasCloudExtension(std::string_view path)
{
    return hasCloudExtension(path, themeCloudExtension());
}

std::string PathUtil::stringByAppendingCloudExtension(std::string_view path)
{
    return stringByAppendingCloudExtension(path, themeCloudExtension());
}

std::string PathUtil::stringByDeletingCloudExtension(std::string_view path)
{
    return stringByDeletingCloudExtension(path, themeCloudExtension());
}

std::vector<std::string> PathUtil::pathComponents(std::string_view path)
{
    std::vector<std::string> components;
    // The root is added by hand, because the loop drops the empty piece before the first slash.
    // "/a//b/" gives "/", "a", "b".
    if (!path.empty() && path.front() == '/')
        components.emplace_back("/");
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        size_t end = slash == std::string_view::npos ? path.size() : slash;
        if (end > start)
            components.emplace_back(path.substr(start, end - start));
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
    return components;
}

std::string PathUtil::lastPathComponent(std::string_view path)
{
    auto components = pathComponents(path);
    return components.empty() ? std::string() : components.back();
}

std::string PathUtil::pathExtension(std::string_view path)
{
    std::string last = lastPathComponent(path);
    auto dot = last.rfind('.');
    // No extension for ".profile", whose only dot comes first. "a." gets past this test but also
    // yields an empty one.
    if (dot == std::string::npos || dot == 0 || last == "/")
        return {};
    return last.substr(dot + 1);
}

std::string PathUtil::stringByDeletingLastPathComponent(std::string_view path)
{
    auto components = pathComponents(path);
    // A lone name leaves nothing, while "/" stays "/" as it has no parent.
    if (components.size() <= 1)
        return components.size() == 1 && components[0] == "/" ? "/" : "";
    components.pop_back();
    // Starts at 1 because joinAbsolute writes the leading slash itself; with the root component
    // included, the path would begin with several.
    if (components.front() == "/")
        return joinAbsolute(components, 1);
    std::string result = components.front();
    for (size_t i = 1; i < components.size(); ++i)
        result += "/" + components[i];
    return result;
}

std::string PathUtil::stringByDeletingPathExtension(std::string_view path)
{
    std::string extension = pathExtension(path);
    std::string trimmedPath(path);
    // The cut below counts from the end, so trailing slashes must go first: "a/b.txt/" becomes
    // "a/b". The size test keeps a lone "/".
    while (trimmedPath.size() > 1 && trimmedPath.back() == '/')
        trimmedPath.pop_back();
    if (extension.empty())
        return trimmedPath;
    return trimmedPath.substr(0, trimmedPath.size() - extension.size() - 1);
}

std::optional<std::string> PathUtil::normalizedSystemPath(std::string_view path, std::string_view mountPath)
{
    auto components = pathComponents(path);
    auto mountComponents = pathComponents(mountPath);
    // An empty mount path would match every path, so it matches none.
    if (mountComponents.empty() || components.size() < mountComponents.size())
        return std::nullopt;
    // Whole components are compared, so "/mnt/drive2" is not taken to be inside "/mnt/drive", as a
    // plain prefix test would have it.
    for (size_t i = 0; i < mountComponents.size(); ++i) {
        if (components[i] != mountComponents[i])
            return std::nullopt;
    }
    return joinAbsolute(components, mountComponents.size());
}

std::optional<std::string> PathUtil::firstPathComponent(std::string_view path)
{
    auto components = pathComponents(path);
    // In an absolute path the root is component 0, so "/a/b" gives "a" and "/" gives nothing.
    if (components.size() < 2)
        return std::nullopt;
    return components[1];
}

std::optional<std::string> PathUtil::stringByDeletingFirstPathComponent(std::string_view path)
{
    if (!firstPathComponent(path))
        return std::nullopt;
    auto components = pathComponents(path);
    // The result always starts with a slash: "/a/b" becomes "/b", and "/a" becomes "/".
    size_t from = components.front() == "/" ? 2 : 1;
    return joinAbsolute(components, from);
}

bool PathUtil::isNewID(std::string_view identifier)
{
    return identifier.starts_with(kNew);
}

bool PathUtil::hasCloudExtension(std::string_view path, std::string_view cloudExtension)
{
    // The extension is compared without its dot and with case respected.
    return pathExtension(path) == cloudExtension;
}

std::string PathUtil::stringByAppendingCloudExtension(std::string_view path, std::string_view cloudExtension)
{
    // Keeps a second call from adding the extension twice; such a path is returned untouched,
    // trailing slashes included.
    if (hasCloudExtension(path, cloudExtension))
        return std::string(path);
    std::string result(path);
    // Otherwise the extension would land after the slash as a name of its own, not on the last
    // component.
    while (result.size() > 1 && result.back() == '/')
        result.pop_back();
    return result + "." + std::string(cloudExtension);
}

std::string PathUtil::stringByDeletingCloudExtension(std::string_view path, std::string_view cloudExtension)
{
    if (!hasCloudExtension(path, cloudExtension))
        return std::string(path);
    return stringByDeletingPathExtension(path);
}

bool PathUtil::hasAtomicWritePattern(std::string_view path)
{
    // 18 = "sb-" + 8 word characters + "-" + 6 word characters.
    constexpr size_t kPatternLength = 18;
    // Both the item and its parent folder are tested, so a file directly inside a folder named
    // this way matches too.
    std::string own = pathExtension(path);
    std::string parent;
    if (pathComponents(path).size() >= 2)
        parent = pathExtension(stringByDeletingLastPathComponent(path));
    // A cheap length test that spares most paths the regular expressions.
    if (characterCount(own) != kPatternLength && characterCount(parent) != kPatternLength)
        return false;
    return StringUtil::matches(own, kAtomicWriteFilenameRegex) ||
           StringUtil::matches(parent, kAtomicWriteFilenameRegex);
}

bool PathUtil::isSafePathComponent(std::string_view component)
{
    // A NUL would end the name early in system calls that take C strings.
    return !component.empty() && component != "." && component != ".." &&
           component.find('/') == std::string_view::npos && component.find('\0') == std::string_view::npos;
}

}  // namespace quorvia
