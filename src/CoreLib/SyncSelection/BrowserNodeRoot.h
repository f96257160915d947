#pragma once

#include "CoreLib/SyncSelection/BrowserNode.h"

namespace quorvia {

// The top of the tree: its children are the valid tenants, the default one first, then by name.
class BrowserNodeRoot : public BrowserNode {
public:
    static std::shared_ptr<BrowserNodeRoot> create();

    std::vector<Ptr> children() override;
    void saveDesiredState() override;
    void sync() override;

protected:
    BrowserNodeRoot();
    std::string className() const override { return "BrowserNodeRoot"; }

private:
    bool tenantsBuilt_ = false;
};

}  // namespace quorvia
