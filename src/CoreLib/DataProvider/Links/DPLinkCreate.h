#pragma once

#include "CoreLib/DataProvider/Links/DTOLink.h"
#include "CoreLib/DataProvider/Root/DPUnit.h"

namespace quorvia {

class DBLink;

// Creates the public link the link window asks for and records it in the mirror.
class DPLinkCreate : public DPUnit {
public:
    explicit DPLinkCreate(DTOLink link);

    const DTOLink& link() const { return link_; }
    // Main thread: points the record at the document, else at the folder or collection.
    static void setTarget(DBLink& record, const DTOLink& link, const std::string& tenantID);

    std::string path() const override { return "links"; }
    nlohmann::json params() const override { return link_.asParams(); }
    void start() override;
    HttpSession::Success successBlock() override;
    HttpSession::Failure failureBlock() override;

    bool isEqual(const DPAbstract& other) const override;
    std::size_t hash() const override { return link_.hash(); }

private:
    const DTOLink link_;
};

}  // namespace quorvia
