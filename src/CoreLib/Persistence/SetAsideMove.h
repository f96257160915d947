#pragma once

#include "CoreLib/Persistence/ContentKeeper.h"

namespace quorvia {

// One file's bytes moved into a kept folder so that they are never lost: within one file system
// by a rename; across file systems (or when only a copy is asked for) by a copy made only when
// there is room for it, synced with its folder before the original may go. On any failure
// everything stays where it was, with the reason in words. Blocks: never on the main thread.
namespace SetAsideMove {

ContentKeeper::SetAsideResult moveBytes(const ContentKeeper::SetAsideItem& item);

}  // namespace SetAsideMove

}  // namespace quorvia
