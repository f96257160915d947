/*
 * Reads a version text into numbers and labels, writes it back in full form and orders versions.
 * Parsing cuts the labels off the end first, so that only dotted numbers are left to read; "v1.2"
 * is written back as "1.2.0".
 */
#include "CoreLib/Base/SemanticVersion.h"

#include <charconv>

namespace quorvia {

namespace {

// Accepts a text only if it is digits throughout: empty text, a sign, trailing characters and a
// value beyond 64 bits all give nothing.
std::optional<std::uint64_t> number(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

}  // namespace

std::optional<SemanticVersion> SemanticVersion::parse(std::string_view text)
{
    std::string compact;
    for (char c : text) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
            compact.push_back(c);
    }
    std::string_view rest = compact;
    if (rest.starts_with('v') || rest.starts_with('V'))
        rest.remove_prefix(1);
    if (rest.starts_with('='))
        rest.remove_prefix(1);

    SemanticVersion version;
    // The build part is cut first because it may itself contain a dash: "1.2.3+a-b" has build
    // "a-b" and no pre-release label.
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        version.build = std::string(rest.substr(plus + 1));
        rest = rest.substr(0, plus);
    }
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        version.preRelease = std::string(rest.substr(dash + 1));
        rest = rest.substr(0, dash);
    }

    std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
    // For "1.2" the first pass stores 1 and leaves "2", the second stores 2 and leaves nothing,
    // and the third breaks with patch still 0.
    for (int index = 0; index < 3; ++index) {
        if (rest.empty()) {
            if (index == 0)
                return std::nullopt;
            break;  // a missing minor or patch counts as 0
        }
        auto dot = rest.find('.');
        // Without a dot, `substr` runs to the end of the text. In "1..2" the second component is
        // empty, so `number` refuses it.
        auto value = number(rest.substr(0, dot));
        if (!value)
            return std::nullopt;
        *fields[index] = *value;
        rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
        if (dot != std::string_view::npos && rest.empty())
            return std::nullopt;  // "1." names no component
    }
    if (!rest.empty())
        return std::nullopt;  // a fourth component
    return version;
}

std::string SemanticVersion::description() const
{
    std::string text = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!preRelease.empty())
        text += "-" + preRelease;
    if (!build.empty())
        text += "+" + build;
    return text;
}

std::strong_ordering SemanticVersion::operator<=>(const SemanticVersion& other) const
{
    if (auto order = major <=> other.major; order != 0)
        return order;
    if (auto order = minor <=> other.minor; order != 0)
        return order;
    if (auto order = patch <=> other.patch; order != 0)
        return order;
    // Reached only when the three numbers tie: 1.0.0 ranks above 1.0.0-beta.
    if (preRelease.empty() != other.preRelease.empty())
        return preRelease.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    // Character by character, "rc.10" ranks below "rc.2". Comparing the result with 0 turns its
    // sign into an ordering.
    return preRelease.compare(other.preRelease) <=> 0;
}

}  // namespace quorvia
