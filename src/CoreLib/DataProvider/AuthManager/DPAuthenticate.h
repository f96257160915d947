#pragma once

#include "CoreLib/DataProvider/Root/DPUnit.h"

#include <memory>
#include <string>

namespace quorvia {

class AuthManager;

// The authorization-code grant of the sign-in: the code becomes the user-level tokens and the
// bearer header of the sign-in's API session. Transport failures are retried with the back-off;
// a refused code is final at once, since a code is good for one use only.
class DPAuthenticate : public DPUnit {
public:
    DPAuthenticate(std::weak_ptr<AuthManager> manager, std::string code);

    void start() override;
    std::string path() const override { return "token"; }
    nlohmann::json params() const override;
    HttpSession::Success successBlock() override;
    HttpSession::Failure failureBlock() override;

private:
    std::shared_ptr<DPAuthenticate> self();

    const std::weak_ptr<AuthManager> manager_;
    const std::string code_;
};

}  // namespace quorvia
