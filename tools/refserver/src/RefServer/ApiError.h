#pragma once

#include <stdexcept>
#include <string>

namespace quorvia::refserver {

// A refused request: the status and the body the client receives. Error bodies are JSON
// {"data":{"explanation":…}} except the 401 texts, which are bare.
struct ApiError : std::runtime_error {
    ApiError(int httpStatus, std::string explanation)
        : std::runtime_error(explanation), status(httpStatus), text(std::move(explanation)) {}
    int status;
    std::string text;
    bool bareText = false;
};

inline ApiError notFound(const std::string& what) { return ApiError(404, what + " not found"); }
inline ApiError badRequest(const std::string& why) { return ApiError(400, why); }

inline constexpr const char* kFolderExistsExplanation = "A folder with the same name already exists";

}  // namespace quorvia::refserver
