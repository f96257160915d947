#pragma once

#include "CoreLib/SyncSelection/BrowserNode.h"

namespace quorvia {

class DBCollection;
class DBIFolder;

// A container of a tenant: a collection or a folder.
class BrowserNodeIFolder : public BrowserNode {
public:
    bool shared() const { return shared_; }
    void setShared(bool shared) { shared_ = shared; }

protected:
    // Observes the folder fetch's success and queues the fetch of this container's sub-folders.
    void fetchFolders(bool ofCollection);
    void didRetrieveFolders(const Notification& notification, bool ofCollection);
    std::string className() const override { return "BrowserNodeIFolder"; }

private:
    bool shared_ = false;
};

class BrowserNodeCollection : public BrowserNodeIFolder {
public:
    static std::shared_ptr<BrowserNodeCollection> create(const DBCollection& collection, const Ptr& parent);

    std::string icon() const override;
    void fetchChildren() override { fetchFolders(true); }
    void sync() override { syncByRule(); }

protected:
    BrowserNodeCollection() { setIsLeaf(false); }
    void synchronise() override;
    void unsynchronise() override;
    std::string className() const override { return "BrowserNodeCollection"; }
};

class BrowserNodeFolder : public BrowserNodeIFolder {
public:
    // A top-level folder shows only checked or unchecked at first; a sub-folder its mirror state.
    enum class Level { Root, Sub };
    static std::shared_ptr<BrowserNodeFolder> create(const DBIFolder& folder, const Ptr& parent, Level level);

    std::string icon() const override;
    void fetchChildren() override { fetchFolders(false); }
    void sync() override { syncByRule(); }

protected:
    BrowserNodeFolder() = default;
    void synchronise() override;
    void unsynchronise() override;
    std::string className() const override { return "BrowserNodeFolder"; }
};

}  // namespace quorvia
