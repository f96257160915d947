#pragma once

#include "Platform/Error.h"

#include <string>

namespace quorvia {

inline constexpr const char* kObjectStoreErrorDomain = "ObjectStoreErrorDomain";

enum class ObjectStoreErrorCode : long {
    CannotOpen = 1,
    IncompatibleVersion = 2,
    SQLiteFailure = 3,
    ObjectNotFound = 133000,  // the record was deleted or never saved
    WrongStore = 133001,      // the identifier names another store or entity
};

inline Error objectStoreError(ObjectStoreErrorCode code, std::string message)
{
    return Error{kObjectStoreErrorDomain, static_cast<long>(code), std::move(message), {}};
}

}  // namespace quorvia
