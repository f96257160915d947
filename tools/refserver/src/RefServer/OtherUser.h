#pragma once

#include <cstdint>
#include <random>
#include <string>

#include "RefServer/ServiceState.h"

namespace quorvia::refserver {

// The tenant's first user without an account (someone who never signs in the client), else
// its first user; empty for a tenant without users. Changes made "elsewhere" act as them.
std::string colleagueOf(const Tenant& tenant);

// Someone else working in the service: each act() creates, renames, moves or deletes one
// document or folder through TenantOperations, so that it leaves the same timeline entries
// as a REST call would. Given the same seed and the same starting state, the same acts
// follow (the choices depend on nothing else). Not thread-safe: the caller holds the state
// lock.
class OtherUser {
public:
    // `tenant` empty: a tenant picked at random for every act; `user` empty: colleagueOf().
    explicit OtherUser(std::uint64_t seed, std::string tenant = {}, std::string user = {});

    // Performs one change and describes it ({"tenant", "action", "id", …}; "refused" with the
    // reason when the service said no, e.g. a folder name already taken). Null when there is no tenant or user to act in or as.
    Json act(ServiceState& state);

private:
    enum class Action { CreateDocument, RenameDocument, MoveDocument, DeleteDocument,
                        CreateFolder, RenameFolder, MoveFolder, DeleteFolder };

    Action pickAction();
    std::size_t pick(std::size_t count) { return static_cast<std::size_t>(random_() % count); }
    // False when the tenant offers nothing to do it to; `done` describes what was done.
    bool perform(Action action, ServiceState& state, Tenant& tenant, const std::string& actor, Json& done);
    std::string newFilename(const std::string& extension);
    std::string newFolderName();

    std::mt19937_64 random_;  // its sequence is fixed by the standard, unlike the distributions
    std::uint64_t counter_ = 0;
    std::string tenant_;
    std::string user_;
};

}  // namespace quorvia::refserver
