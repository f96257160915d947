#pragma once

#include "CoreLib/DataProvider/Root/DPAbstract.h"

#include <functional>
#include <optional>

namespace quorvia {

class ServiceRegistry;

// Signs the user out locally; nothing goes to the server. Closes the windows, has the registry
// tear every service down, deletes the local data and the secrets, unmounts the drive and, once
// the drive reports the unmount, posts `kLogoutSuccessNotification`. Runs to its end even when
// cancelled: the registry's tear-down cancels the queue that runs it.
class DPLogout : public DPAbstract {
public:
    explicit DPLogout(ServiceRegistry& registry);
    ~DPLogout() override;

    void start() override;
    // Any two logouts are equal: only one is queued at a time.
    bool isEqual(const DPAbstract& other) const override;
    std::size_t hash() const override;
    static bool isLogout(const Operation& operation);

    // Closes the windows kept by the application (preferences, link, repair); none by default.
    void setWindowCloser(std::function<void()> closer) { windowCloser_ = std::move(closer); }
    // Deletes the data directory's contents; the secret store is emptied in any case.
    void setLocalDataRemoval(std::function<void()> removal) { localDataRemoval_ = std::move(removal); }

    std::optional<double> unmountStarted() const { return unmountStarted_; }

private:
    void destroyed();
    void didUnmount();

    ServiceRegistry& registry_;
    std::function<void()> windowCloser_;
    std::function<void()> localDataRemoval_;
    std::optional<double> unmountStarted_;  // main thread only, on the main queue's clock
};

}  // namespace quorvia
