#pragma once

namespace quorvia {

// A tenant's state of the metadata repair (`ReindexContext`); the tenant manager only holds it.
class ReindexContextService {
public:
    virtual ~ReindexContextService() = default;
};

}  // namespace quorvia
