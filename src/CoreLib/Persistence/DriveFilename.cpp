/*
 * Turns names given by the service into names that fit one path component on the drive. The byte
 * budget comes from maxLength, which leaves room for the cloud extension, and shortened spends it
 * on the extension and identifier suffix first and on the stem last.
 */
#include "CoreLib/Persistence/DriveFilename.h"

#include "CoreLib/Base/PathUtil.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Base/StringUtil.h"
#include "CoreLib/Base/Theme.h"
#include "CoreLib/Base/ThemeDefault.h"

#include <cstring>

namespace quorvia {

namespace {

constexpr std::size_t kNameMax = 255;
// An extension longer than this is taken as part of the name when shortening.
constexpr std::size_t kLongestKeptExtension = 32;

// The longest prefix of at most `bytes` bytes that ends on a character boundary.
std::string_view utf8Prefix(std::string_view text, std::size_t bytes)
{
    // Besides saving work, this return keeps text[end] below within the text.
    if (text.size() <= bytes)
        return text;
    std::size_t end = bytes;
    // text[end] is the first byte dropped; while it is a UTF-8 continuation byte the cut would
    // split a character. For "aé" (3 bytes) cut at 2, end steps back to 1 and "a" is left.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

}  // namespace

std::size_t DriveFilename::maxLength()
{
    auto theme = ServiceRegistry::shared().theme();
    std::string extension = theme ? theme->cloudExtension() : std::string(kCloudExtension);
    // One byte more than the extension is held back: a 7-byte extension leaves 247.
    return kNameMax - 1 - extension.size();
}

std::string DriveFilename::decomposed(std::string_view name)
{
    std::string safe(name);
    for (char& c : safe)
        if (c == '\0')
            c = '_';
    return StringUtil::normalize(safe);
}

bool DriveFilename::isUnusable(std::string_view name) { return name.empty() || name == "." || name == ".."; }

std::string DriveFilename::withIdentifier(std::string_view name, std::string_view identifier)
{
    // An identifier of five bytes or fewer is used whole. "Report.pdf" with "abc12345" becomes
    // "Report (id 12345).pdf".
    std::string_view lastFive = identifier.size() > 5 ? identifier.substr(identifier.size() - 5) : identifier;
    std::string extension = PathUtil::pathExtension(name);
    if (extension.empty())
        return std::string(name) + " (id " + std::string(lastFive) + ")";
    return PathUtil::stringByDeletingPathExtension(name) + " (id " + std::string(lastFive) + ")." + extension;
}

std::string DriveFilename::shortened(std::string_view name)
{
    const std::size_t limit = maxLength();
    if (name.size() <= limit)
        return std::string(name);
    std::string extension = PathUtil::pathExtension(name);
    std::string stem = extension.empty() ? std::string(name) : PathUtil::stringByDeletingPathExtension(name);
    std::string suffix;
    // Only a suffix at the very end of the stem counts, and rfind picks the last one, so "Plan (id
    // 1) (id 2)" keeps " (id 2)" and may lose " (id 1)" to the cut.
    if (!stem.empty() && stem.back() == ')') {
        auto at = stem.rfind(" (id ");
        if (at != std::string::npos) {
            suffix = stem.substr(at);
            stem.resize(at);
        }
    }
    std::string tail = suffix + (extension.empty() ? "" : "." + extension);
    // The size test also keeps the unsigned subtraction below from wrapping and leaves the stem at
    // least one byte.
    if (extension.size() > kLongestKeptExtension || tail.size() >= limit) {
        // The tail alone would not leave room for a name: cut the whole text instead.
        return std::string(utf8Prefix(name, limit));
    }
    // With a limit of 247 and the 15-byte tail " (id 12345).pdf", the stem gets at most 232 bytes.
    return std::string(utf8Prefix(stem, limit - tail.size())) + tail;
}

}  // namespace quorvia
