#pragma once

#include "CoreLib/Base/Services/WorkspaceService.h"

namespace quorvia {

class ServiceRegistry;

// The desktop refresh of the drive. A folder is refreshed by making the kernel forget what it
// cached of it and touching it through the drive (the drive keeps the date in the mirror), so
// file managers watching it look again. The touching never runs on the main thread: the drive
// answers every call by doing mirror work there, and would wait for itself.
class Workspace : public WorkspaceService {
public:
    Workspace();
    explicit Workspace(ServiceRegistry& registry);

    void refreshRootPath() override;
    void refreshPaths(const std::vector<std::string>& paths, std::function<void()> then = nullptr) override;
    void refreshTenantPath(const std::string& tenantID, std::function<void()> then = nullptr) override;
    // Runs the opener of the "OpenerCommand" setting ("xdg-open" unless set) by argv, in a
    // session of its own, without waiting for it.
    void openFile(const std::string& path) override;
    std::vector<std::string> openerCommand() const;

private:
    ServiceRegistry& registry_;
};

}  // namespace quorvia
