#pragma once

#include "CoreLib/Filter/FilterAbstract.h"

#include <string>

namespace quorvia {

// Searches one folder, and with `deep` the folders below it.
class FilterFolder : public FilterAbstract {
public:
    FilterFolder() = default;
    FilterFolder(std::string folderID, bool deep) : folderID(std::move(folderID)), deep(deep) {}

    bool isEmpty() const override { return folderID.empty(); }
    void fillInSearchRequest(nlohmann::json& body) const override;
    std::string description() const;

    // `deep` takes no part: a deep and a flat search of the same folder are one search.
    bool operator==(const FilterFolder& other) const { return folderID == other.folderID; }
    std::size_t hash() const;

    std::string folderID;
    bool deep = false;
};

}  // namespace quorvia
