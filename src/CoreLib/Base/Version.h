#pragma once

namespace quorvia {

// The application's version as shown to users and sent in logs.
const char* applicationVersion();
// The build number shown in parentheses after the version.
const char* applicationBuild();
// The executable's name, the first word of the user agent.
const char* applicationExecutableName();

}  // namespace quorvia
