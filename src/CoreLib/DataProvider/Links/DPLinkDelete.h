#pragma once

#include "CoreLib/DataProvider/Root/DPUnit.h"

namespace quorvia {

// Deletes a public link; a link the server no longer knows counts as deleted.
class DPLinkDelete : public DPUnit {
public:
    explicit DPLinkDelete(std::string linkID);

    const std::string& linkID() const { return linkID_; }

    std::string path() const override { return pathWithIdentifier("link", linkID_); }
    void start() override;
    void retry() override { DELETE(); }
    HttpSession::Success successBlock() override;
    HttpSession::Failure failureBlock() override;

    bool isEqual(const DPAbstract& other) const override;
    std::size_t hash() const override { return std::hash<std::string>()(linkID_); }

private:
    void handleSuccessfulLinkDeletion();

    const std::string linkID_;
};

}  // namespace quorvia
