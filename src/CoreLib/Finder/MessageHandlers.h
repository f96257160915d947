#pragma once

#include "Platform/Value.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvia {

class AppCommChannel;
class DBNode;

// Answers one kind of message of the file manager's extension. Handlers hold no state and run
// on the main thread; replies go out through the channel that owns them.
class MessageHandler {
public:
    explicit MessageHandler(AppCommChannel& channel) : channel_(channel) {}
    virtual ~MessageHandler() = default;
    virtual void handle(const ValueMap& /*payload*/) {}

    // The drive path below the mount folder ("/" for the drive itself); none outside the drive.
    static std::optional<std::string> normalized(const std::string& path);
    static std::shared_ptr<DBNode> nodeAt(const std::string& relativePath);
    static std::optional<std::string> tenantIDAt(const std::string& relativePath);
    // A string value of the payload; a value of another type reads as missing.
    static std::optional<std::string> text(const ValueMap& payload, const std::string& key);
    // "paths" as strings; an entry that is not a string makes the whole value read as missing.
    static std::vector<std::string> paths(const ValueMap& payload);

protected:
    AppCommChannel& channel() const { return channel_; }

private:
    AppCommChannel& channel_;
};

class AMHRequestMountPath : public MessageHandler {
public:
    using MessageHandler::MessageHandler;
    void handle(const ValueMap& payload) override;
};

class AMHRequestCloudViewStatus : public MessageHandler {
public:
    using MessageHandler::MessageHandler;
    void handle(const ValueMap& payload) override;
};

class AMHRequestStatusForURL : public MessageHandler {
public:
    using MessageHandler::MessageHandler;
    void handle(const ValueMap& payload) override;
    void processTenantPath(const std::string& path, const std::string& tenantID);
};

class AMHSyncNode : public MessageHandler {
public:
    using MessageHandler::MessageHandler;
    void handle(const ValueMap& payload) override;
};

class AMHUnsyncNode : public MessageHandler {
public:
    using MessageHandler::MessageHandler;
    void handle(const ValueMap& payload) override;
};

class AMHResolveConflict : public MessageHandler {
public:
    using MessageHandler::MessageHandler;
    void handle(const ValueMap& payload) override;
};

class AMHLink : public MessageHandler {
public:
    using MessageHandler::MessageHandler;
    void handle(const ValueMap& payload) override;
    void showLinkViewFor(const std::shared_ptr<DBNode>& node);
};

}  // namespace quorvia
