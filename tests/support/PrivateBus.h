#pragma once

#include "support/ChildProcess.h"

#include <filesystem>
#include <memory>
#include <string>

namespace quorvia::test {

// A D-Bus daemon of the test's own, so that test peers can own well-known names without meeting
// other tests on the session bus.
class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    // A bus of this user only, or one that any user of the machine may join (to show that the
    // client itself turns other users away).
    bool start(bool admitEveryUser = false);
    // Before `start`: a service the bus starts when a call names `name`, as a desktop's bus does;
    // `program` finds the bus in DBUS_STARTER_ADDRESS.
    void addActivatable(const std::string& name, const std::filesystem::path& program);
    const std::string& address() const { return address_; }

private:
    std::filesystem::path folder_;
    bool activatable_ = false;
    std::unique_ptr<ChildProcess> daemon_;
    std::string address_;
};

}  // namespace quorvia::test
