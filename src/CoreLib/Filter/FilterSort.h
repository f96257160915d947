#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace quorvia {

inline constexpr const char* kQVSortByScore = "score";
inline constexpr const char* kQVSortByFilename = "filename";
inline constexpr const char* kQVSortByUploadDate = "upload-date";
inline constexpr const char* kQVSortByVersionDate = "version-date";
inline constexpr const char* kQVSortOrderAscending = "asc";
inline constexpr const char* kQVSortOrderDescending = "desc";

enum class SortDirection { Ascending, Descending };

// The order of a search's answer; every search of the system sorts by version date, newest first.
class FilterSort {
public:
    FilterSort() = default;
    FilterSort(std::string field, SortDirection direction)
        : field(std::move(field)),
          order(direction == SortDirection::Ascending ? kQVSortOrderAscending : kQVSortOrderDescending) {}

    // Sets body["params"]["sort"], replacing an earlier one, when body["params"] is an object.
    void fillIn(nlohmann::json& body) const;
    std::string description() const;

    bool operator==(const FilterSort& other) const = default;
    std::size_t hash() const;

    std::string field = kQVSortByVersionDate;
    std::string order = kQVSortOrderDescending;
};

}  // namespace quorvia
