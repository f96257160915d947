#pragma once

#include <cstdint>
#include <string>

namespace quorvia {

// The versions this client's own uploads and renames made, in the order their answers were
// recorded. An answer about a document asked before such a version was recorded may tell of the
// version it replaced: taken, it would turn the record back and fetch the older bytes over the
// user's, or point the file at a content folder the rename moved away. Any thread; kept in memory only, as the answers it judges are.
class OwnVersions {
public:
    using Mark = std::uint64_t;

    // Taken as a request leaves: the versions recorded later are newer than what it asked.
    static Mark mark();
    static void recorded(const std::string& tenantID, const std::string& documentID, std::int64_t version);
    // Whether a version above `listed` of that document was recorded after `asked`.
    static bool newerSince(const std::string& tenantID, const std::string& documentID, Mark asked, std::int64_t listed);
};

}  // namespace quorvia
