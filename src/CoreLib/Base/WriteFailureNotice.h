#pragma once

#include <string>

namespace quorvia {

// Tells the user that the client's own data could not be written (a full disk, a locked
// database): once, until a write of the same kind succeeds again. Any thread.
class WriteFailureNotice {
public:
    enum class Kind { Store, CommandArchive, Count };

    static void failed(Kind kind, const std::string& reason);
    static void succeeded(Kind kind);
};

}  // namespace quorvia
