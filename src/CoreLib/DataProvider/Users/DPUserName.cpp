/*
 * Asks for one user and makes a display name of the answer. Both outcomes meet in finish(), which
 * hands the name, or nothing after a failure, to the completion on the main queue and then ends
 * the request.
 */
#include "CoreLib/DataProvider/Users/DPUserName.h"

#include "CoreLib/DataProvider/Root/JsonFields.h"
#include "Platform/MainQueue.h"

namespace quorvia {

namespace {

// Blank text must return early, because substr() throws when it starts at npos.
std::string trimmed(std::string text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

DPUserName::DPUserName(std::string userID) : userID_(std::move(userID))
{
    setRetryOnNetworkError(false);
}

std::optional<std::string> DPUserName::nameOf(const nlohmann::json& user)
{
    if (!user.is_object())
        return std::nullopt;
    // The outer trim removes the joining space when a part is missing: "Ada" and "" give "Ada "
    // and then "Ada". With both missing only the space is left, the name becomes empty and the
    // e-mail address is used.
    const std::string name = trimmed(trimmed(JsonFields::string(user, "first-name").value_or("")) + " " +
                                     trimmed(JsonFields::string(user, "last-name").value_or("")));
    if (!name.empty())
        return name;
    const std::string email = trimmed(JsonFields::string(user, "email").value_or(""));
    return email.empty() ? std::nullopt : std::optional(email);
}

HttpSession::Success DPUserName::successBlock()
{
    auto self = std::static_pointer_cast<DPUserName>(shared_from_this());
    return [self](const HttpTaskPtr&, const nlohmann::json& user) { self->finish(nameOf(user)); };
}

HttpSession::Failure DPUserName::failureBlock()
{
    auto self = std::static_pointer_cast<DPUserName>(shared_from_this());
    return [self](const HttpTaskPtr&, const Error&) { self->finish(std::nullopt); };
}

void DPUserName::finish(std::optional<std::string> name)
{
    auto self = std::static_pointer_cast<DPUserName>(shared_from_this());
    mainQueue().async([self, name = std::move(name)] {
        if (self->completion_)
            self->completion_(name);
        self->done();
    });
}

}  // namespace quorvia
