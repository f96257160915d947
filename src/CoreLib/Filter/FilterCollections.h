#pragma once

#include "CoreLib/Filter/FilterAbstract.h"

#include <string>
#include <vector>

namespace quorvia {

// Searches the given collections; `deep` (include the folders below them) stays on the client.
class FilterCollections : public FilterAbstract {
public:
    FilterCollections() = default;
    explicit FilterCollections(std::vector<std::string> collectionIDs, bool deep = false)
        : collectionIDs(std::move(collectionIDs)), deep(deep) {}

    bool isEmpty() const override { return collectionIDs.empty(); }
    void fillInSearchRequest(nlohmann::json& body) const override;
    std::string description() const;

    // `deep` takes no part: a deep and a flat search of the same collections are one search.
    bool operator==(const FilterCollections& other) const { return collectionIDs == other.collectionIDs; }
    std::size_t hash() const;

    std::vector<std::string> collectionIDs;
    bool deep = false;
};

}  // namespace quorvia
