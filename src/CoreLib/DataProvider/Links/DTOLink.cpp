/*
 * Turns a wanted link into its request body and compares such wishes by value. asParams(),
 * isEqualToLink() and hash() work on the same six fields: three targets and three access settings.
 */
#include "CoreLib/DataProvider/Links/DTOLink.h"

#include "CoreLib/DataProvider/Links/LinkDateText.h"

namespace quorvia {

namespace {

// The has_value() comparison keeps a missing password apart from an empty one, which value_or()
// alone would make equal.
bool passwordsEqual(const std::optional<std::string>& a, const std::optional<std::string>& b)
{
    return a.value_or(std::string()) == b.value_or(std::string()) && a.has_value() == b.has_value();
}

}  // namespace

std::optional<std::string> DTOLink::container() const
{
    if (!folder.empty())
        return folder;
    if (!collection.empty())
        return collection;
    return std::nullopt;
}

nlohmann::json DTOLink::asParams() const
{
    nlohmann::json params = nlohmann::json::object();
    if (!document.empty())
        params["document-id"] = document;
    else if (!collection.empty())
        params["collection"] = collection;
    else if (!folder.empty())
        params["folder"] = folder;
    nlohmann::json access = nlohmann::json::object();
    if (expiryDate)
        access["expiry-date"] = linkDateText(expiryDate->seconds);
    // An empty password is left out like a missing one. With document "d1", password "" and no
    // expiry, the body is {"document-id": "d1", "access-control": {"view-only": false}}.
    if (password && !password->empty())
        access["password"] = *password;
    access["view-only"] = viewOnly;
    params["access-control"] = access;
    return params;
}

bool DTOLink::isEqualToLink(const DTOLink& other) const
{
    return document == other.document && collection == other.collection && folder == other.folder &&
           passwordsEqual(password, other.password) && expiryDate == other.expiryDate && viewOnly == other.viewOnly;
}

// Must cover no field that isEqualToLink() ignores, or equal links could hash differently.
// Multiplying by 31 makes the position count, so the same identifier as document or as folder
// gives different sums.
std::size_t DTOLink::hash() const
{
    auto text = [](const std::string& value) { return value.empty() ? std::size_t{0} : std::hash<std::string>()(value); };
    std::size_t h = text(document);
    h = h * 31 + text(collection);
    h = h * 31 + text(folder);
    h = h * 31 + (expiryDate ? std::hash<double>()(expiryDate->seconds) : 0);
    h = h * 31 + (password ? std::hash<std::string>()(*password) : 0);
    h = h * 31 + (viewOnly ? 1 : 0);
    return h;
}

}  // namespace quorvia
