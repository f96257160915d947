#pragma once

#include "CoreLib/DataProvider/Root/UnsentInventory.h"

#include <cstddef>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quorvia {

// What a removal on the service's word does, decided from what the records and the inventory
// say and nothing else: no store, disk or drive is asked here, so a table of rows shows every
// decision. The carrier (`RemovalCarrier`) gathers the input and does the actions in order.
class RemovalPlan {
public:
    static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    // A parent that stays: it is not among what leaves.
    static constexpr std::size_t kStays = kNone - 1;

    // One node of what leaves, with everything below it, in the request's order.
    struct Node {
        // The node above it in the table; `kStays` when that one stays, `kNone` when it has none.
        std::size_t parent = kNone;
        bool root = false;  // named by the request as leaving (not only below one, or out of view)
        bool file = false;
        bool deleted = false;
        bool markedForDeletion = false;
        bool visible = true;
        // Files only.
        std::string document;          // its document's identifier; empty for a file made on the drive
        bool inFlight = false;         // another removal is setting its bytes aside now
        bool ownDeleteWaits = false;   // the person's own delete of its document is under way
        bool shownElsewhere = false;   // a shown placement of its document stays on the drive
        std::size_t livePlacements = 0;
        // What the inventory lists for it (none: the service has every byte), and whether any of
        // those bytes are on the disk.
        std::optional<UnsentInventory::Where> unsent;
        bool bytesOnDisk = false;

        bool live() const { return !deleted && !markedForDeletion; }
    };
    struct Input {
        std::vector<Node> nodes;
        bool makeAgainAround = false;  // the caller makes the containers again around what stays
        bool mounted = false;
        bool failureTold = false;  // a try again: the person was told of the failure already
    };

    struct Action {
        enum class Kind {
            LeaveToOtherRemoval,  // another removal sets its bytes aside: it stays as it is meanwhile
            StayAsNewDocument,    // made on the drive: stays where it is and goes up as a new document
            KeepAsNewDocument,    // the document's bytes stay here as a new document (else set aside)
            SetAside,             // the person's bytes go to the kept-files folder
            TellKept,             // one notice of what was kept, set aside or left in place
            TryAgainNoted,        // bytes were kept: what failed before may go now
            NoteForRetry,         // what could not be set aside, noted with the roots it left with
            WatchForRoom,         // tried again when room may be back
            TellNotKept,
            MakeAgainAround,  // the caller's containers are made again around these; nothing else goes
            RemoveFromMirror,
            RemoveThroughDrive,  // `also` below it are marked with it
        };
        Action(Kind kind, std::vector<std::size_t> nodes = {}, std::vector<std::size_t> also = {},
               bool documentGoes = false, bool orSetAside = false)
            : kind(kind), nodes(std::move(nodes)), also(std::move(also)), documentGoes(documentGoes), orSetAside(orSetAside)
        {
        }
        Kind kind;
        std::vector<std::size_t> nodes;
        std::vector<std::size_t> also;
        // KeepAsNewDocument: no placement of the document is left, so its record goes too; and
        // whether it is set aside when it cannot stay.
        bool documentGoes = false;
        bool orSetAside = false;

        bool operator==(const Action&) const = default;
    };

    // Before any byte moves: what stays, what becomes a new document, what is set aside.
    static std::vector<Action> first(const Input& input);

    // What the first actions came to.
    struct Outcome {
        std::set<std::size_t> keptInPlace;  // left to another removal, or staying as new documents
        std::set<std::size_t> keptAsNew;    // of those, the ones staying as new documents
        std::vector<std::size_t> notKept;   // set aside and not kept: they stay whole
        bool keptAny = false;               // bytes reached the kept-files folder
    };
    // Once the bytes moved: the words, the notes, and what leaves the mirror and the drive.
    static std::vector<Action> then(const Input& input, const Outcome& outcome);

private:
    static std::optional<Action> firstFor(const Input& input, std::size_t index, std::set<std::string>& asked);
    static std::vector<Action> whatFailed(const Input& input, const Outcome& outcome);
    static std::vector<Action> whatLeaves(const Input& input, const std::set<std::size_t>& keptInPlace,
                                          const std::set<std::size_t>& above);
};

}  // namespace quorvia
