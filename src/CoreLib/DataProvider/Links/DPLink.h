#pragma once

#include "CoreLib/DataProvider/Root/DPUnit.h"

namespace quorvia {

class DBLink;

// Reads a public link into the mirror. A link the server no longer knows (404) is removed from
// the mirror, and the window still hears of success.
class DPLink : public DPUnit {
public:
    explicit DPLink(std::string linkID);

    // Main thread: the link JSON into the tenant's DBLink with its "id", without saving.
    static std::shared_ptr<DBLink> mapLink(const nlohmann::json& link, const std::string& tenantID);

    const std::string& linkID() const { return linkID_; }
    std::string path() const override { return pathWithIdentifier("link", linkID_); }
    void retry() override { GET(); }
    HttpSession::Success successBlock() override;
    HttpSession::Failure failureBlock() override;

    bool isEqual(const DPAbstract& other) const override;
    std::size_t hash() const override { return std::hash<std::string>()(linkID_); }

private:
    const std::string linkID_;
};

}  // namespace quorvia
