#pragma once

#include <string>

namespace quorvia {

// A random (version 4) UUID in lower case: 8-4-4-4-12 hexadecimal digits.
std::string makeUuid();

}  // namespace quorvia
