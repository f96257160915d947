#pragma once

#include <string>

#include "RefServer/BodyStore.h"

namespace quorvia::refserver {

// A PNG no larger than `width` x `height`: the image itself, scaled, for documents that are
// images; otherwise a page naming the file's type. Empty when no image could be made.
std::string previewPNG(const BodyReader& body, const std::string& filename, int width, int height);

}  // namespace quorvia::refserver
