#pragma once

#include "Platform/ObjectID.h"

#include <optional>

namespace quorvia {

// Where uploads put the documents they created, kept until the next move of the same file asks.
// An upload builds each attempt from the file's place at that moment, so a move made on the
// drive before the upload went out is already done on the server. Main thread only.
namespace NewDocumentPlacements {

void record(const ObjectID& fileMID, const ObjectID& containerMID);
// The container the file's new document went into, once; nothing when none was recorded.
std::optional<ObjectID> take(const ObjectID& fileMID);

}  // namespace NewDocumentPlacements

}  // namespace quorvia
