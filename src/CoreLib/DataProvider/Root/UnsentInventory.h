#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvia {

class DBFile;
class ServiceRegistry;

// What on this computer the service has not got, and where its bytes sit. The log-out question
// counts and names from it, every sign-out sets aside from it, and the removal of the data
// directory spares whatever it still lists: no path keeps a list of its own.
class UnsentInventory {
public:
    // Where the bytes sit, as the records tell.
    enum class Where {
        Running,         // a file of a workspace on the drive: the person reaches it there
        Held,            // a file of a workspace held off the drive after a refusal
        NoStore,         // content no running store names (a workspace not loaded, torn down, expired)
        NotYetKept,      // what a sign-out could not set aside, waiting in the data directory
        FailedSetAside,  // a removal on the service's word whose set-aside failed, noted to be tried again
    };
    // One file of the bytes: where it is, and where it goes below a kept folder, by which name.
    struct Piece {
        std::filesystem::path from;
        std::filesystem::path below;
        std::string name;
    };
    struct Item {
        Where where = Where::Running;
        std::string tenantID;
        // On the drive ("/<workspace>/<path>"); empty where no record names it.
        std::string place;
        // For a record, the person's version; for content no store names, every file of every
        // version folder (both sides of a conflict among them).
        std::vector<Piece> pieces;
        // What goes once every piece is kept: the content folder, or the waiting file itself.
        std::filesystem::path content;
        // The record naming it, where one does (main thread).
        std::shared_ptr<DBFile> file;
        bool onTheDrive() const { return where == Where::Running; }
    };

    // Everything, asking the running stores (held ones too), the downloads folder, the folder of
    // what waits and the notes of failed set-asides. Main thread.
    static std::vector<Item> list(ServiceRegistry& registry);
    // The same answer for one record of `tenantID`'s running store, asked once per file by a
    // removal: its item when it holds bytes the service has not got (without pieces when none of
    // them are on the disk), `FailedSetAside` when a failed set-aside noted it. Main thread.
    using Lookup = std::function<std::optional<Item>(const std::shared_ptr<DBFile>& file)>;
    static Lookup lookUpIn(ServiceRegistry& registry, const std::string& tenantID);
    // What the data directory tells without a store: what waits and marked content. For a
    // removal of the data directory after the stores are gone. Any thread.
    static std::vector<Item> listOnDisk(const std::filesystem::path& dataDirectory);

    enum class SignOut { Chosen, Forced };
    // What a sign-out sets aside: a forced one everything; a chosen one what the person could
    // not reach on the drive (the question named the rest, and the person confirmed its removal).
    static std::vector<Item> toSetAside(const std::vector<Item>& items, SignOut signOut);
    // What a removal of the data directory spares so that `items` stay.
    static std::vector<std::filesystem::path> spared(const std::vector<Item>& items);

    // The folder below a kept folder that mirrors where `file` was on the drive.
    static std::filesystem::path keptBelow(const DBFile& file, const std::string& tenantID);
    // The workspace's folder of a kept path: its name on the drive, by the drive's rule.
    static std::string tenantFolderName(const std::string& tenantID);
};

}  // namespace quorvia
