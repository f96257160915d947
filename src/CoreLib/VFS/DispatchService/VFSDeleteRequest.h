#pragma once

#include <memory>
#include <string>
#include <vector>

namespace quorvia {

class VFSDeleteDispatchService;
class VFSDeleteFolderRequest;

// A removal on the drive waiting to become a change: filled in by its creator, collected into
// trees by the delete dispatch, and processed only as a root. Main thread.
class VFSDeleteRequest : public std::enable_shared_from_this<VFSDeleteRequest> {
public:
    virtual ~VFSDeleteRequest() = default;
    virtual const char* className() const { return "VFSDeleteRequest"; }

    std::string tenantID;
    std::weak_ptr<VFSDeleteFolderRequest> parent;
    std::string entityID;
    std::string name;
    std::string parentID;

    // Same object, or same exact class and `entityID`.
    bool isEqual(const VFSDeleteRequest* other) const;
    std::size_t hash() const;
    virtual void process(VFSDeleteDispatchService& service);
    virtual bool hasRequestWithEntityID(const std::string& id) const { return entityID == id; }
    virtual bool hasRequestForDocumentID(const std::string&) const { return false; }
    std::string description() const;

    virtual VFSDeleteFolderRequest* asFolderRequest() { return nullptr; }
};

using VFSDeleteRequestPtr = std::shared_ptr<VFSDeleteRequest>;
// Unordered, without two equal members.
using VFSDeleteRequestSet = std::vector<VFSDeleteRequestPtr>;
// Adds unless an equal member is there; whether it was added.
bool addRequest(VFSDeleteRequestSet& set, VFSDeleteRequestPtr request);
void removeRequest(VFSDeleteRequestSet& set, const VFSDeleteRequest& request);

class VFSDeleteFileRequest : public VFSDeleteRequest {
public:
    const char* className() const override { return "VFSDeleteFileRequest"; }
    std::string collectionID;
    std::string documentID;
    std::string path;

    void process(VFSDeleteDispatchService& service) override;
    bool hasRequestForDocumentID(const std::string& id) const override { return documentID == id; }
};

class VFSDeleteFolderRequest : public VFSDeleteRequest {
public:
    const char* className() const override { return "VFSDeleteFolderRequest"; }

    const VFSDeleteRequestSet& children() const { return children_; }
    void addChild(const VFSDeleteRequestPtr& child);
    void setChildren(VFSDeleteRequestSet children);
    void removeChild(const VFSDeleteRequest& child);
    VFSDeleteRequestSet childrenRecursive() const;

    void process(VFSDeleteDispatchService& service) override;
    bool hasRequestWithEntityID(const std::string& id) const override;
    bool hasRequestForDocumentID(const std::string& id) const override;
    VFSDeleteFolderRequest* asFolderRequest() override { return this; }

private:
    VFSDeleteRequestSet children_;
};

class VFSDeleteCollectionRequest : public VFSDeleteFolderRequest {
public:
    const char* className() const override { return "VFSDeleteCollectionRequest"; }
    void process(VFSDeleteDispatchService& service) override;
};

class VFSDeleteTenantRequest : public VFSDeleteFolderRequest {
public:
    const char* className() const override { return "VFSDeleteTenantRequest"; }
    void process(VFSDeleteDispatchService& service) override;
};

}  // namespace quorvia
