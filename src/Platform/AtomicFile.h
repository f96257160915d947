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

// A journal's file: lines appended one by one (made private if new), and replaced whole as
// entries leave it; emptied, the file goes.
bool appendToFile(const std::string& path, std::string_view bytes, Error* error = nullptr);
bool replaceOrRemoveFile(const std::string& path, std::string_view contents, Error* error = nullptr);

// An error in the POSIX domain for `code` (an errno value), naming what failed.
Error posixError(int code, const std::string& what);

}  // namespace quorvia
