#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvia {

// A release number read leniently: spaces are dropped, a leading "v" and then "=" are
// ignored, a missing minor or patch counts as 0, a pre-release label follows "-" and build
// metadata "+". Precedence compares major, minor and patch as numbers; on a tie a version
// without a label ranks above one with a label, and two labels compare as plain strings.
// Build metadata is ignored.
struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string preRelease;
    std::string build;

    // Nothing when the first three components are not numbers.
    static std::optional<SemanticVersion> parse(std::string_view text);

    std::string description() const;

    std::strong_ordering operator<=>(const SemanticVersion& other) const;
    bool operator==(const SemanticVersion& other) const { return (*this <=> other) == 0; }
};

}  // namespace quorvia
