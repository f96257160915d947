#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace quorvia {

// A content filter of a document search: it knows whether it restricts anything and how to write
// itself into the "params"."filter" member of a search body.
class FilterAbstract {
public:
    virtual ~FilterAbstract() = default;

    // True when the filter restricts nothing and writes nothing.
    virtual bool isEmpty() const = 0;
    // Writes into body["params"]["filter"] when both exist as objects; otherwise writes nothing.
    virtual void fillInSearchRequest(nlohmann::json& body) const = 0;

protected:
    // The "filter" object of a prepared body, or null when the body lacks it.
    static nlohmann::json* filterObject(nlohmann::json& body);
};

}  // namespace quorvia
