#pragma once

namespace quorvia {

// The application's version as shown to users and sent in logs.
const char* applicationVersion();

}  // namespace quorvia
