#pragma once

#include "CoreLib/SyncSelection/BrowserNode.h"

namespace quorvia {

class DBTenant;

// A tenant: its children are its root containers, fetched from the server when first opened.
class BrowserNodeTenant : public BrowserNode {
public:
    static std::shared_ptr<BrowserNodeTenant> create(const DBTenant& tenant, const Ptr& parent);

    void fetchChildren() override;
    void saveDesiredState() override;
    void sync() override { syncByRule(); }
    // The tenant's record in the general store; none when it is gone.
    std::shared_ptr<DBTenant> tenant() const;
    // A tenant has no container in its store.
    std::shared_ptr<DBIFolder> dbNode() const override { return nullptr; }

protected:
    BrowserNodeTenant();
    void synchronise() override;
    void unsynchronise() override;
    std::string className() const override { return "BrowserNodeTenant"; }

private:
    void didRetrieveRootIFoldersSuccess(const Notification& notification);
    void didRetrieveRootIFoldersFailure();
};

// Names compared as the tree sorts them.
bool browserNameLess(const std::string& a, const std::string& b);

}  // namespace quorvia
