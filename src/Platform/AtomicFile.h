#pragma once

#include "Platform/Error.h"

#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace quorvia {

// Writes through a temporary file in the same folder, flushed to disk and renamed over `path`:
// a reader (or a crash) sees the old contents or the new, never a mix.
bool writeFileAtomically(const std::string& path, std::string_view contents, Error* error = nullptr,
                         mode_t mode = 0600);
std::optional<std::string> readWholeFile(const std::string& path, Error* error = nullptr);

// An error in the POSIX domain for `code` (an errno value), naming what failed.
Error posixError(int code, const std::string& what);

}  // namespace quorvia
