#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvia {

class DBDocument;
class ServiceRegistry;

// A document whose local bytes meet another version on the service: the service's version is
// recorded as the remote side, shown in a conflict copy beside every file of the document and
// fetched into the conflict data file; the local bytes stay where they are until the user
// commits or reverts. Main thread.
class VersionConflict {
public:
    // Records the remote side, saves, badges the files and registers their conflict copies;
    // gives the copies' paths for the file manager.
    static std::vector<std::string> mark(const std::shared_ptr<DBDocument>& document, std::int64_t remoteVersion,
                                         const std::string& remoteFilename, ServiceRegistry& registry);

    // Moves local bytes numbered like the remote version (a file written again numbers its
    // unsent bytes one above the downloaded version) to the next free number, so that the
    // remote version's download cannot land on them. False when they could not be moved.
    static bool keepLocalBytesApart(DBDocument& document, std::int64_t remoteVersion);

    // How long a conflict found by an upload waits for the timeline to name who made its version.
    static constexpr double kAuthorWaitSeconds = 60;

    // Records who made the remote side (the service's user identifier; empty when unknown) and
    // tells the person of the conflict: once the service has said the name it gives that user,
    // from the mirror or by asking it, so that the notice and the transfer row name that name,
    // also after a restart.
    static void tell(const std::shared_ptr<DBDocument>& document, std::int64_t remoteVersion, const std::string& creator,
                     ServiceRegistry& registry);

    // The timeline met version `version` of the document, made by `creator` (empty: not said).
    // A conflict an upload found waits for this, so that its first notice names who made the
    // other side: told here when the entry is of that version, or when the timeline passed it
    // without a name (unless someone else's newer version is about to replace the remote side);
    // after kAuthorWaitSeconds without it, told without a name. True when it told.
    static bool timelineMet(const std::shared_ptr<DBDocument>& document, std::int64_t version, const std::string& creator,
                            ServiceRegistry& registry);

    // What the local bytes built on before a version of the person's own landed.
    struct Before {
        std::int64_t version = 0;
        std::optional<std::string> hash;  // the content the bytes were let go on; none: not known
        std::vector<std::string> sent;    // digests this client had sent as new versions
    };
    // A version of the person's own (bytes with the digest `digest`, sent by this client) landed
    // on the service as `version`, met by the timeline, by an upload that finds its bytes already
    // there or by an upload's commit. No version leaves the drive in silence under it: the remote
    // side of an open conflict stays the conflict's other side (its copy, its author), the local
    // bytes now building on the person's own version, so that keeping them sends nothing and
    // taking the other side sends it again; without a conflict, the highest version below it,
    // down to `before`'s, that the person never had becomes the remote side of a conflict
    // (versions of the person's own may lie between). Never had: its bytes are not
    // `before`'s, not sent by this client and not the base's; with nothing known to compare
    // with, no conflict is raised on a guess. A fetch of that version the service answers "not
    // now" is asked again, spaced as the upload's waits and bounded; a 404 is final. Answers on
    // the main thread through `then`, once, when it is settled (also when the document went or
    // got a conflict meanwhile); the caller saves.
    static void ownVersionLanded(const std::shared_ptr<DBDocument>& document, std::int64_t version, const std::string& digest,
                                 const Before& before, ServiceRegistry& registry, std::function<void()> then);

    // Marks the conflict, refreshes the file manager at the copies and fetches the remote
    // version into the conflict data file, unless the local bytes could not be kept apart.
    static void recordAndFetch(const std::shared_ptr<DBDocument>& document, std::int64_t remoteVersion,
                               const std::string& remoteFilename, ServiceRegistry& registry);

private:
    // Tells of a conflict an upload found once the timeline names its author (see timelineMet).
    static void awaitAuthor(const std::shared_ptr<DBDocument>& document, std::int64_t remoteVersion,
                            ServiceRegistry& registry);
};

}  // namespace quorvia
