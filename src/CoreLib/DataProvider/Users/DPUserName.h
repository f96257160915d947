#pragma once

#include "CoreLib/DataProvider/Root/DPUnit.h"

#include <functional>
#include <optional>
#include <string>

namespace quorvia {

// Asks the service for one user of the tenant and gives the name it shows for that user: the
// first and last name, or the e-mail address when it has no name. Read only, never retried: a
// person named by nobody is "someone else".
class DPUserName : public DPUnit {
public:
    // Main thread: the name, or nothing when the service named nobody or could not be asked.
    using Completion = std::function<void(std::optional<std::string>)>;

    explicit DPUserName(std::string userID);

    const std::string& userID() const { return userID_; }
    void setCompletion(Completion completion) { completion_ = std::move(completion); }

    // The name a user object of the service gives ("first-name", "last-name", "email").
    static std::optional<std::string> nameOf(const nlohmann::json& user);

    std::string path() const override { return pathWithIdentifier("user", userID_); }
    void retry() override { GET(); }

    HttpSession::Success successBlock() override;
    HttpSession::Failure failureBlock() override;

protected:
    std::string details() const override { return "userID: " + userID_; }

private:
    void finish(std::optional<std::string> name);

    const std::string userID_;
    Completion completion_;
};

}  // namespace quorvia
