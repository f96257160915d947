/*
 * Declares a unit that is driven by one immutable DTOLink: it supplies the path, the request body
 * and the values for equality and hash. Two updates asking for the same target and access settings
 * therefore compare equal, whatever their linkID.
 */
#pragma once

#include "CoreLib/DataProvider/Links/DTOLink.h"
#include "CoreLib/DataProvider/Root/DPUnit.h"

namespace quorvia {

// Changes the password, expiry date or view-only flag of an existing public link.
class DPLinkUpdate : public DPUnit {
public:
    explicit DPLinkUpdate(DTOLink link);

    const DTOLink& link() const { return link_; }

    std::string path() const override { return pathWithIdentifier("link", link_.linkID); }
    nlohmann::json params() const override { return link_.asParams(); }
    void start() override;
    void retry() override { PUT(); }
    HttpSession::Success successBlock() override;
    HttpSession::Failure failureBlock() override;

    bool isEqual(const DPAbstract& other) const override;
    std::size_t hash() const override { return link_.hash(); }

private:
    const DTOLink link_;
};

}  // namespace quorvia
