#pragma once

#include <optional>
#include <set>
#include <string>

#include "RefServer/Model.h"

namespace quorvia::refserver {

// The keys a request asked for ("fields"/"includes"); no list means the full representation.
class FieldSelection {
public:
    FieldSelection() = default;
    static FieldSelection fromList(const std::string& commaSeparated);
    static FieldSelection fromArray(const Json& names);
    bool wants(const std::string& key) const { return !keys_ || key == "id" || keys_->count(key) > 0; }

private:
    std::optional<std::set<std::string>> keys_;
};

Json collectionJson(const Tenant& tenant, const Collection& collection, const FieldSelection& fields);
Json folderJson(const Tenant& tenant, const Folder& folder, const FieldSelection& fields);
Json documentJson(const Tenant& tenant, const Document& document, const FieldSelection& fields);
Json linkJson(const Link& link, const std::string& webOrigin);

// Ancestor folder ids, outermost first.
std::vector<std::string> folderPath(const Tenant& tenant, const Folder& folder);

}  // namespace quorvia::refserver
