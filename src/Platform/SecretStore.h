#pragma once

#include <memory>
#include <optional>
#include <string>

namespace quorvia {

// Where tokens and link passwords live, outside the mirror's store files: the desktop's
// Secret Service (over D-Bus, through libsecret) when a keyring answers, otherwise a file
// readable by the user only (0600) in the data directory. Records keep a reference.
// Thread-safe.
class SecretStore {
public:
    virtual ~SecretStore() = default;

    virtual std::optional<std::string> secret(const std::string& reference) = 0;
    virtual bool setSecret(const std::string& reference, const std::string& secret) = 0;
    virtual bool removeSecret(const std::string& reference) = 0;
    // Every secret of this application (the logout).
    virtual void removeAll() = 0;
    virtual const char* backendName() const = 0;

    // The Secret Service when its default keyring is there and unlocked, else the file
    // "secrets.json" in `dataDirectory`.
    static std::shared_ptr<SecretStore> openDefault(const std::string& dataDirectory);
    static std::shared_ptr<SecretStore> fileBacked(const std::string& path);
    static std::shared_ptr<SecretStore> inMemory();

    // The store the records use. Until one is installed, secrets are kept in memory only
    // (and a warning is logged once).
    static std::shared_ptr<SecretStore> shared();
    static void setShared(std::shared_ptr<SecretStore> store);

    // A fresh random reference naming one secret.
    static std::string newReference(const std::string& kind);
};

}  // namespace quorvia
