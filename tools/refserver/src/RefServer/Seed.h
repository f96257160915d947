#pragma once

#include <stdexcept>

#include "RefServer/ServiceState.h"

namespace quorvia::refserver {

struct SeedError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Replaces the whole state with the seed's records; null gives an empty service.
// A seed that contradicts itself is refused with SeedError and leaves the state empty.
void loadSeed(ServiceState& state, const Json& seed);

}  // namespace quorvia::refserver
