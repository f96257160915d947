#pragma once

#include "integration/RefServer/ServiceClient.h"
#include "support/PrivateBus.h"
#include "support/SignedInClient.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace quorvia::test {

// A seeded random sequence of what people do to the documents of one collection ("Work" in
// "Acme Corp"): the person on one or two devices (real clients signed in to one account, each
// with its own home, drive and session bus; with two, both keep the collection offline, and a
// step on one device often takes the file the other touched last), a colleague through the
// service, the service's faults, a lost sign-in, a nearly full data disk, kills and quits. The choices follow the seed; their timing is the machine's. Once the
// sequence has settled, a checker that knows only what the people did (never the client's
// records) names every breach:
// - lost: a content someone wrote whole, and that nobody replaced or deleted knowingly, is
//   neither the current version of a live document nor a file on a drive (a file or a conflict
//   copy) or in a device's kept-files folder (where bytes the service had not got go when the
//   collection holding them is taken away or the person is signed out);
// - made up: a version on the service, or a file on a drive, holds bytes nobody wrote whole.
// "Knowingly" is what the person saw: an overwrite, an append or a delete on a drive replaces the
// bytes read from that file just before (through the same open file), and a delete of a file or
// placeholder also every version its document holds once the delete has arrived (the person's
// delete wins over what the other device sent before it); a colleague's new version, trash or
// erase replaces the document's current version at that moment. So a delete (the colleague's, or
// the other device's) of a document whose newer bytes the person had not yet sent leaves those
// bytes owed: on a drive, or sent again as a new document.
class DriveScenario {
public:
    // How often each kind of step is chosen (0: never). Releases of held uploads, ends of an
    // outage and restarts of a stopped device come by themselves while their cause lasts.
    struct Mix {
        // The person, on a drive.
        int create = 6, overwrite = 6, append = 3, rename = 2, move = 2, remove = 2, newFolder = 1;
        int pin = 0, unpin = 0, openPlaceholder = 0, pause = 3;
        // The colleague, through the service.
        int colleagueCreate = 0, colleagueVersion = 0, colleagueRename = 0, colleagueMove = 0, colleagueTrash = 0,
            colleagueErase = 0;
        // The colleague takes the collection, or a document of it, away from the person: erases the
        // collection (and makes a new "Work" for the person), removes a document from it, unshares
        // it or opts it out (and gives it back); the service signs the person out (and they sign in
        // again).
        int colleagueEraseCollection = 0, colleagueRemoveFromCollection = 0, colleagueUnshareCollection = 0,
            colleagueOptOut = 0, signOutNotChosen = 0;
        // The service.
        int busy = 0, dropped = 0, lostAnswer = 0, heldUploads = 0, outage = 0, finalRefusal = 0;
        // The account's sign-in lost: every token refused until the person signs in again on each
        // device.
        int lostSignIn = 0;
        // The devices. A nearly full disk leaves a device's data directory (a small disk of its
        // own while the mix plays it) less room than a copy of any file needs.
        int kill = 0, quit = 0, nearlyFullDisk = 0;
        // Large files (a megabyte or two), one in this many new contents; 0: none.
        int largeOneIn = 10;

        // Everything above: what the long runs play.
        static Mix everything();
        // The person alone on one device, as for the single-person workload.
        static Mix singlePerson();
        // By name ("everything", "single", or "kind=weight,…" naming the only kinds played, as the
        // members above are named); the fallback for an unknown or empty name.
        static Mix named(const std::string& name, const Mix& fallback);
    };

    struct Options {
        unsigned seed = 1;
        int steps = 40;
        int devices = 2;  // 1 or 2
        Mix mix;
    };

    explicit DriveScenario(Options options);
    ~DriveScenario();
    DriveScenario(const DriveScenario&) = delete;
    DriveScenario& operator=(const DriveScenario&) = delete;

    // The service with the collection, and every device signed in with its drive showing it.
    ::testing::AssertionResult start();
    // Plays the sequence. Steps a device or the service cannot take at the moment are chosen
    // again.
    void play();
    // Ends the faults, the outage and the holds, starts stopped devices again, and waits until
    // neither the service nor a drive has changed for a while.
    ::testing::AssertionResult settle(double seconds = 300);
    // The checker's findings, one line each; empty when the sequence kept everything.
    std::vector<std::string> breaches();
    // The single person's outcome as well: no conflict copy on the drive, one document per file,
    // and every file's bytes current on the service.
    std::vector<std::string> singlePersonBreaches();
    // Quits every device (each must end cleanly) and scans their logs for secrets.
    std::vector<std::string> finish();
    // The seed, the mix and the whole sequence, for a failure's message.
    std::string report() const;
    // The last lines of every device's log.
    std::string logTails(std::size_t lines = 40) const;

    unsigned seed() const { return options_.seed; }
    RefServerFixture& server();

private:
    struct Device;
    struct Written {
        std::string who;
        int step = 0;
        std::string path;
        std::size_t size = 0;
        std::string replacedBy;  // empty while owed
    };
    struct Entry {
        std::string relative;  // below the collection's folder, as the drive names it
        bool folder = false;
        bool placeholder = false;
        bool conflictCopy = false;
    };

    // One step of the chosen kind; the sequence's line, empty when it could not be taken.
    std::string step(const std::string& kind);
    std::string nextStep(const std::vector<std::pair<std::string, int>>& weights, int total);
    std::string userStep(Device& device, const std::string& kind);
    std::string colleagueStep(const std::string& kind);
    std::string takenAwayStep(const std::string& kind);
    // Waits until every device up shows the collection's folder (`shown`) or not; whether it did.
    bool waitForWork(bool shown, double seconds);
    // The collection is back on every device up; with two devices, kept offline again.
    std::string workBack();
    std::string serviceStep(const std::string& kind);
    std::string deviceStep(const std::string& kind);
    std::string restart(Device& device);
    void kill(Device& device);
    std::string endOutage();
    std::string loseSignIn();
    // The person signs in again on every device: those running are started again with a new
    // sign-in, those stopped are at their next start.
    std::string signInAgain();
    std::string fillDisk(Device& device);
    std::string freeDisk(Device& device);
    std::string releaseUploads(bool discard);

    std::vector<Entry> listing(const Device& device) const;
    std::filesystem::path collectionFolder(const Device& device) const;
    nlohmann::json state();
    std::vector<nlohmann::json> colleagueDocuments(const nlohmann::json& records) const;
    std::vector<std::string> workFolders(const nlohmann::json& records) const;
    bool anyDeviceUp() const;
    Device* someDeviceUp();

    std::string newContent(const std::string& who);
    std::string newName(const std::string& prefix, const std::string& extension);
    void wrote(const std::string& content, const std::string& who, const std::string& path);
    // The bytes a step read from a drive: nobody wrote them whole is a breach at once.
    void saw(const std::string& content, const std::string& where);
    void replaced(const std::string& hash, const std::string& by);
    std::size_t pick(std::size_t count);
    void waitForRequests(int count, double seconds);
    std::map<std::string, std::string> environmentOf(const Device& device) const;
    // Runs the client's program against the device's running client; its exit status.
    int command(Device& device, const std::vector<std::string>& arguments);

    Options options_;
    std::mt19937 random_;
    std::vector<std::unique_ptr<Device>> devices_;
    std::unique_ptr<ServiceClient> api_;
    std::string colleagueToken_;
    std::map<std::string, Written> written_;  // MD5 -> who wrote it whole, and what replaced it
    std::vector<std::string> sequence_;
    std::vector<std::string> seen_;   // breaches found while playing
    std::vector<std::string> notes_;  // what the checker met that is no breach by itself
    std::map<std::string, std::string> deletedDocuments_;  // the person deleted: id -> which step
    int stepNumber_ = 0;
    int created_ = 0;
    int contents_ = 0;  // numbers every new content, taken or not
    bool outage_ = false;
    bool held_ = false;
    std::string work_ = "cwork";  // the collection "Work": a new one after the colleague erased it
    bool signedOut_ = false;
};

}  // namespace quorvia::test
