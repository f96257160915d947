#pragma once

#include "CoreLib/App/SessionRecorder.h"

#include <string>
#include <string_view>
#include <vector>

namespace quorvia::test {

// The events the recorder holds that start with the prefix, in the order they were recorded.
inline std::vector<std::string> recordedStartingWith(const SessionRecorder& recorder, std::string_view prefix)
{
    std::vector<std::string> found;
    for (const auto& event : recorder.events())
        if (event.starts_with(prefix))
            found.push_back(event);
    return found;
}

}  // namespace quorvia::test
