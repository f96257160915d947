#pragma once

#include "Platform/ObjectID.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quorvia {

class CommandDataProvider;
class DBNode;
class PlistDictionary;
class SyncStatusManager;
class TenantManager;
class VFSCommandQueue;

// A change of the drive on its way to the server. It names its node by tenant, server
// identifier and record identifier, counts the node as in transfer while queued, archives
// itself, and its kind turns it into one server operation. Main thread only.
class VFSCommand {
public:
    virtual ~VFSCommand() = default;

    // The class name, as log lines and the archive record it.
    virtual const char* className() const = 0;

    const std::string& tenantID() const { return tenantID_; }
    void setTenantID(std::string tenantID) { tenantID_ = std::move(tenantID); }
    const std::optional<std::string>& entityID() const { return entityID_; }
    void setEntityID(std::optional<std::string> entityID) { entityID_ = std::move(entityID); }
    const std::optional<ObjectID>& entityMID() const { return entityMID_; }
    void setEntityMID(std::optional<ObjectID> entityMID) { entityMID_ = std::move(entityMID); }
    const std::optional<std::string>& dataProviderIdentifier() const { return dataProviderIdentifier_; }
    void setDataProviderIdentifier(std::optional<std::string> identifier) { dataProviderIdentifier_ = std::move(identifier); }
    // Seconds on the main queue's clock.
    const std::optional<double>& addedToQueueDate() const { return addedToQueueDate_; }
    void setAddedToQueueDate(std::optional<double> date) { addedToQueueDate_ = date; }

    // The command's record: by `entityMID`, else by `entityID`; nothing when gone.
    std::shared_ptr<DBNode> node() const;

    // Starts the command's one server operation and keeps its identifier, or, with nothing to
    // send, removes itself from the queue. The base is abstract.
    virtual void run(VFSCommandQueue& queue);
    // Counts the node as in transfer and stamps the time.
    virtual void willAddToQueue();
    // Ends the count of `willAddToQueue`.
    virtual void didFinish();

    // Same object, or same exact class and `isEqualToCommand`.
    bool isEqual(const VFSCommand* other) const;
    virtual bool isEqualToCommand(const VFSCommand& other) const;
    virtual std::uint64_t hash() const;
    virtual std::string description() const;

    // Keyed coding: the base keys, then the kind's.
    virtual void encode(PlistDictionary& coder) const;
    virtual void decode(const PlistDictionary& coder);

    // Whether its count is shared with every equal command (so dropping a duplicate pops
    // nothing).
    virtual bool sharesStatusCount() const { return false; }
    // A move over an existing item, which only the recognisers and analysers consume.
    virtual bool isMoveOverMarker() const { return false; }
    // A rename, or a move that is not a marker: made again after a change back (F to G, G to F,
    // F to G) it is the person's latest change, not a duplicate of the first.
    virtual bool changesNameOrPlace() const { return false; }
    // Starts where `earlier`, a change of the same kind of the same node, started: where the
    // service still has the node.
    virtual void startFrom(const VFSCommand&) {}
    // Whether it leaves the node as it found it.
    virtual bool changesNothing() const { return false; }

protected:
    // The base description with ", " and `added` before its closing ">".
    std::string descriptionAdding(const std::string& added) const;
    std::shared_ptr<TenantManager> tenantManager() const;
    std::shared_ptr<SyncStatusManager> statusManager() const;
    // The tenant's server client, as the queue reaches it; nothing for an unknown tenant.
    std::shared_ptr<CommandDataProvider> dataProvider(VFSCommandQueue& queue) const;
    // Keeps the identifier of the operation, when there is one.
    void keep(const std::optional<std::string>& operationID);

private:
    std::string tenantID_;
    std::optional<std::string> entityID_;
    std::optional<ObjectID> entityMID_;
    std::optional<std::string> dataProviderIdentifier_;
    std::optional<double> addedToQueueDate_;
};

using VFSCommandPtr = std::shared_ptr<VFSCommand>;

// Whether both change the name or the place of one node, in the same way (both renames or both
// moves).
bool sameKindOfChange(const VFSCommand& one, const VFSCommand& other);

// Makes `later` start where `earlier`, a move of the same kind of the same node, started: its
// source place and path.
template <typename Move, typename Place>
void startMoveFrom(Move& later, const VFSCommand& earlier, Place Move::*source, std::string Move::*sourcePath)
{
    if (!sameKindOfChange(later, earlier))
        return;
    const auto& move = static_cast<const Move&>(earlier);
    later.*source = move.*source;
    later.*sourcePath = move.*sourcePath;
}

// Helpers of the kinds' equality, hash and coding.
namespace CommandFields {
std::uint64_t hashOf(const std::optional<std::string>& value);
std::uint64_t hashOf(const std::optional<ObjectID>& value);
std::uint64_t hashOf(const std::string& value);
// Writes a record identifier in its URI form; nothing when absent.
void encodeMID(PlistDictionary& coder, const char* key, const std::optional<ObjectID>& mid);
// Resolves a URI through the tenant's store; nothing for an unknown tenant or record.
std::optional<ObjectID> decodeMID(const PlistDictionary& coder, const char* key, const std::string& tenantID);
void encodeString(PlistDictionary& coder, const char* key, const std::optional<std::string>& value);
std::optional<std::string> decodeString(const PlistDictionary& coder, const char* key);
void encodeBool(PlistDictionary& coder, const char* key, bool value);
bool decodeBool(const PlistDictionary& coder, const char* key);
}  // namespace CommandFields

}  // namespace quorvia
