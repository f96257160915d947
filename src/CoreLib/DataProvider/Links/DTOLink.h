#pragma once

#include "Platform/ObjectStore/AttributeValue.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace quorvia {

// The public link the link window wants: exactly one target (document, folder or collection),
// its access control, and the node the window shows.
struct DTOLink {
    std::string linkID;
    std::string tenantID;
    std::string document;
    std::string collection;
    std::string folder;
    std::optional<Date> expiryDate;
    std::optional<std::string> password;
    bool viewOnly = false;
    std::string entityID;

    // The folder, else the collection; nothing when neither is set.
    std::optional<std::string> container() const;
    // The body of a link creation or change.
    nlohmann::json asParams() const;

    // Same target and access control; the identifiers of the link, tenant and shown node aside.
    bool isEqualToLink(const DTOLink& other) const;
    bool operator==(const DTOLink& other) const { return isEqualToLink(other); }
    std::size_t hash() const;
};

}  // namespace quorvia
