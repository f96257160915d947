#pragma once

#include <string>
#include <tuple>

namespace quorvia {

struct SemanticVersion {
    long major = 0, minor = 0, patch = 0;
    auto operator<=>(const SemanticVersion&) const = default;
    // "6.1.0-18-amd64" → 6.1.0; missing parts are 0.
    static SemanticVersion parse(const std::string& text);
};

class SystemVersion {
public:
    // The running kernel's release as a semantic version.
    static SemanticVersion systemVersion();
    // The operating system and its release as shown in the user agent ("Linux 6.1.0-18-amd64").
    static std::string operatingSystemVersionString();
    // The newer look of the views is the only look on this system.
    static bool isBigSurOrGreater() { return true; }
};

}  // namespace quorvia
