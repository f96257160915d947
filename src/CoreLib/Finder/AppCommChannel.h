#pragma once

#include "CoreLib/Base/Services/FinderService.h"
#include "CoreLib/Finder/FinderTransport.h"
#include "Platform/Value.h"

#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvia {

class Debouncer;
class MessageHandler;
class RepeatingTimer;

// The application's side of the conversation with the file manager's extension: badges of the
// mirror collected per drive path and sent once per tick, debounced reloads, folder
// invalidations, and the extension's requests handed to their handlers. One per process, started
// by `setup` after every mount, never stopped. Main thread, except where said.
class AppCommChannel : public FinderService, public std::enable_shared_from_this<AppCommChannel> {
public:
    struct Environment {
        std::shared_ptr<FinderTransport> transport;
        // Opens the link window of a node, or brings its open one forward.
        std::function<void(const std::string& tenantID, const std::string& entityID)> showLinkView;
        // Extension control and the drive's bookmark; empty ones do nothing.
        std::function<void()> restartExtensionIfNeeded;
        std::function<void()> restartExtension;
        std::function<void()> terminateExtension;
        // Off the main thread, in this order: a stale bookmark of the path goes, the drive's is added.
        std::function<void(const std::string& mountPath)> bookmarkDrive;
        std::function<void(const std::string& mountPath)> removeBookmark;
    };

    explicit AppCommChannel(Environment environment);
    ~AppCommChannel() override;
    AppCommChannel(const AppCommChannel&) = delete;
    AppCommChannel& operator=(const AppCommChannel&) = delete;

    // Starts receiving (each name once, however often called) and (re)starts the one flush timer.
    void setup();

    void send(const std::string& message, const UserInfo& data) override;
    void updateNode(const std::shared_ptr<DBNode>& node) override;
    void updateTenant(const std::shared_ptr<DBTenant>& tenant, int status) override;
    // Sends every queued badge in one message; nothing when none is queued.
    void tick();
    void reloadData() override;
    void invalidateContainer(const std::string& path) override;
    // Any thread.
    void openFolder(const std::string& path) override;
    void terminateExtension() override;
    void restartExtension() override;
    void driveMounted(const std::string& mountPath) override;
    void driveUnmounted(const std::string& mountPath) override;

    // The status the extension shows for an item: while the drive shows conflicts, a container
    // with a conflicted file below it shows the conflict.
    static int shownStatus(const DBNode& node);

    // An incoming message: its JSON text, handed as a dictionary to the handler of its name.
    void messageReceived(const std::string& name, const std::optional<std::string>& text);

    // Built on first use: one handler per incoming name.
    const std::map<std::string, std::unique_ptr<MessageHandler>>& messageHandlers();
    const std::map<std::string, Value>& queuedUpdates() const { return queuedUpdates_; }
    const Environment& environment() const { return environment_; }

private:
    // For an update just queued: a send at the end of this turn when the last one is an interval
    // old, else the resting flush timer started.
    void wakeTimer();
    // Sends the first unsent share, and the next ones a turn each.
    void sendBadges();

    Environment environment_;
    std::map<std::string, std::unique_ptr<MessageHandler>> messageHandlers_;
    std::map<std::string, Value> queuedUpdates_;
    std::unique_ptr<RepeatingTimer> timer_;
    // Main queue clock of the last send; whether a send at the end of the turn is posted.
    double lastSend_ = -std::numeric_limits<double>::infinity();
    bool flushPosted_ = false;
    // Badges of ticks not sent yet, a message each, in order; whether the next send is posted.
    std::deque<UserInfo> unsentBadges_;
    bool badgesPosted_ = false;
    std::set<std::string> listening_;
    bool watchingListeners_ = false;
    // The tenant folders' badges as last sent, by path: the timeline queues every tenant's
    // badge again every few seconds, and one the listeners already heard needs no message.
    std::map<std::string, Value> heardTenants_;
    std::unique_ptr<Debouncer> debouncer_;
};

}  // namespace quorvia
