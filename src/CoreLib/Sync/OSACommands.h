#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace quorvia {

// The scripting commands: offline choices and the cloud-view switch driven from outside (the
// `quorvia --command` front hands them to the running instance over the session bus). Each
// runs on the main thread and answers 0, whatever happened.
class OSACommand {
public:
    virtual ~OSACommand() = default;

    const std::string& directParameter() const { return directParameter_; }
    void setDirectParameter(std::string parameter) { directParameter_ = std::move(parameter); }

    virtual int performDefaultImplementation() = 0;

    // "tenant.item": the first piece names the tenant, the last the item; without a "." the
    // whole text is both.
    static std::pair<std::string, std::string> splitParameter(const std::string& parameter);

    // The command a `--command` name stands for ("sync-all", "unsync-all", "sync-container",
    // "sync-document", "cloud-view-on", "cloud-view-off"); none for another name.
    static std::unique_ptr<OSACommand> named(const std::string& name);
    // Whether the named command takes the "tenant.item" parameter.
    static bool takesParameter(const std::string& name);

private:
    std::string directParameter_;
};

// Every valid tenant kept offline as a whole.
class OSASyncAll : public OSACommand {
public:
    int performDefaultImplementation() override;
};

// Every valid tenant withdrawn, containers chosen one by one included.
class OSAUnsyncAll : public OSACommand {
public:
    int performDefaultImplementation() override;
};

// One collection or folder kept offline; fetched first when the store does not have it.
class OSASyncContainer : public OSACommand {
public:
    int performDefaultImplementation() override;
    // Told once whether the container was found (in the store or by the fetch) and synced;
    // the command's own answer stays 0.
    void setFinished(std::function<void(bool synced)> finished) { finished_ = std::move(finished); }

private:
    void finish(bool synced);

    std::function<void(bool)> finished_;
};

// One document kept offline, in every folder it is filed in.
class OSASyncDocument : public OSACommand {
public:
    int performDefaultImplementation() override;
};

class OSACloudViewEnable : public OSACommand {
public:
    int performDefaultImplementation() override;
};

class OSACloudViewDisable : public OSACommand {
public:
    int performDefaultImplementation() override;
};

}  // namespace quorvia
