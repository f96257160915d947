/*
 * Plays a seeded random sequence of file work on mounted drives, colleague changes, service faults
 * and client restarts, then checks that no written bytes were lost and none were made up. Writes
 * are entered in written_ under their MD5; replaced() marks an entry as rightly gone, and what is
 * unmarked at the end is still owed. The calls go in order: start() seeds the service and mounts
 * the drives, play() draws the steps, settle() ends what is still disturbed and waits for rest,
 * breaches() compares ledger, service and drives, finish() stops the clients. A step that cannot
 * be taken returns an empty line and does not count. Failures seen on the way collect in seen_,
 * remarks that are no failure in notes_.
 */
#include "integration/Workload/DriveScenario.h"

#include "integration/EndToEnd/EndToEndTest.h"
#include "support/ChildProcess.h"
#include "support/Wait.h"

#include "Platform/Digest.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

namespace quorvia::test {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTenant = "acme";
constexpr const char* kPerson = "u-acme-dana";
constexpr const char* kColleague = "u-acme-bob";
// A placeholder bears the real file's name plus this suffix, so "a.txt.quorvia" stands for
// "a.txt". Files are sorted by name alone here, so the suffix has to match what the client puts on
// its drive.
constexpr const char* kPlaceholderSuffix = ".quorvia";
// Looked for anywhere in a name, not just at its end, as the rest of the mark and the extension
// follow it. A name that holds it counts as a conflict copy, which the person's steps leave alone.
constexpr const char* kConflictMark = " (server version ";

// Ends the test process, with the sequence so far, when a step has not ended in time: a drive
// call that never returns would otherwise hang the run without saying what led to it.
class StepWatch {
public:
    // The thread starts in the body, once all members exist, since it uses the mutex, the flag and
    // the description at once. wait_for() with a predicate returns false just when the time is up
    // and done_ is still false, so a spurious wake-up does not end the run.
    StepWatch(const std::function<std::string()>& describe, double seconds) : describe_(describe)
    {
        watcher_ = std::thread([this, seconds] {
            std::unique_lock lock(mutex_);
            if (!left_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return done_; })) {
                std::cerr << "HANG: a step did not end within " << seconds << " s\n" << describe_() << std::endl;
                std::abort();
            }
        });
    }
    // Leaving the scope in time calls the watch off. The flag is set under the mutex, so the
    // watcher cannot check it, miss the change and then sleep through the notification. The join
    // must come before the members go, as the thread still uses them.
    ~StepWatch()
    {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        left_.notify_all();
        watcher_.join();
    }

private:
    std::function<std::string()> describe_;
    std::mutex mutex_;
    std::condition_variable left_;
    bool done_ = false;
    std::thread watcher_;
};

// Eight of the 32 hex digits are enough to follow one content through the printed sequence.
// Comparisons in the ledger use the full hash.
std::string shortHash(const std::string& hash) { return hash.substr(0, 8); }

bool isPlaceholderName(const std::string& name)
{
    // The name must be longer than the suffix: a file called just ".quorvia" stands for no
    // document, and cutting the suffix off would leave an empty name.
    return name.size() > std::string(kPlaceholderSuffix).size() && name.ends_with(kPlaceholderSuffix);
}

std::string parentOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    // "Alpha/Inner/draft.txt" gives "Alpha/Inner" and "notes.txt" gives the empty string, which
    // stands for the collection's own folder throughout this code.
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The opposite of parentOf(). The empty folder must not yield "/name": that is an absolute path,
// and root / "/name" would drop the root and point outside the drive.
std::string join(const std::string& folder, const std::string& name) { return folder.empty() ? name : folder + "/" + name; }

std::string errorText(int number) { return std::error_code(number, std::generic_category()).message(); }

// Reads the whole file through `descriptor` from its start.
std::optional<std::string> readAll(int descriptor)
{
    std::string content;
    char buffer[65536];
    // The offset is kept here and passed to pread(), so the descriptor's own position neither
    // matters nor moves. The overwrite and append steps can therefore read first and write through
    // the same descriptor.
    off_t at = 0;
    for (;;) {
        const ssize_t got = ::pread(descriptor, buffer, sizeof buffer, at);
        // A failed read gives nullopt, while an empty file gives an empty string. Callers rely on
        // the difference: an unreadable file is reported, an empty one is content like any other.
        if (got < 0)
            return std::nullopt;
        if (got == 0)
            return content;
        content.append(buffer, static_cast<std::size_t>(got));
        at += got;
    }
}

// Writes all the bytes starting at offset `at`, going on after short writes: if 4096 of 10000
// bytes are taken, the next call starts at at + 4096. On false, some of the bytes may already be
// in the file, which is why the overwrite step reads the file again after a failure.
bool writeAll(int descriptor, const std::string& bytes, off_t at)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t put = ::pwrite(descriptor, bytes.data() + done, bytes.size() - done, at + static_cast<off_t>(done));
        // Zero counts as a failure too, since a write that makes no progress would repeat forever.
        if (put <= 0)
            return false;
        done += static_cast<std::size_t>(put);
    }
    return true;
}

}  // namespace

// One computer of the person's, with its own home, session bus and client process. The bus is
// declared before the client, so it is destroyed after it and the client never outlives the bus it
// was started with.
struct DriveScenario::Device {
    std::string name;
    PrivateBus bus;
    SignedInClient client;
    // True from a successful mount until the scenario stops or kills the client. A client that was
    // launched but did not mount stays false, so steps pass it over and nextStep() may start it
    // again.
    bool up = false;
    std::string lastPath;  // the file this device's person saved or renamed last
    bool ownDisk = false;      // its data directory is a small disk of its own
    bool diskFilled = false;   // a filler leaves it nearly full
    bool signInLost = false;   // its next start signs in anew
};

namespace {

// A device's data disk while the mix fills it now and then: room for the drive's content, and
// left nearly full (less than a copy's reserve) by a filler.
constexpr std::size_t kDataDiskBytes = 192u << 20;
// Both sizes are MiB shifted into bytes: 192 << 20 is 201326592 and 24 << 20 is 25165824.
// fillDisk() writes until this much is left, whatever the client has stored by then.
constexpr std::size_t kLeftWhenFilled = 24u << 20;

// Counts the blocks open to ordinary users, not those kept for root. The cast comes before the
// multiplication so that it is done in 64 bits. On failure it returns 0, which fillDisk() takes as
// nothing left to fill.
std::uint64_t freeBytesOf(const fs::path& folder)
{
    struct statvfs status {};
    if (::statvfs(folder.c_str(), &status) != 0)
        return 0;
    return static_cast<std::uint64_t>(status.f_bavail) * status.f_frsize;
}

}  // namespace

// The numbers are weights, not counts: a kind is drawn with the chance weight / total, so a
// colleague's new version (3) comes three times as often as a trash (1). Kinds not set here keep
// the default that Mix gives them.
DriveScenario::Mix DriveScenario::Mix::everything()
{
    Mix mix;
    mix.pin = 2;
    mix.unpin = 1;
    mix.openPlaceholder = 2;
    mix.colleagueCreate = 2;
    mix.colleagueVersion = 3;
    mix.colleagueRename = 2;
    mix.colleagueMove = 2;
    mix.colleagueTrash = 1;
    mix.colleagueErase = 1;
    mix.colleagueEraseCollection = 1;
    mix.colleagueRemoveFromCollection = 1;
    mix.colleagueUnshareCollection = 1;
    mix.colleagueOptOut = 1;
    mix.signOutNotChosen = 1;
    mix.busy = 2;
    mix.dropped = 2;
    mix.lostAnswer = 1;
    mix.heldUploads = 2;
    mix.outage = 1;
    mix.finalRefusal = 1;
    mix.lostSignIn = 1;
    mix.kill = 2;
    mix.quit = 1;
    mix.nearlyFullDisk = 1;
    return mix;
}

// Sets weights for service faults, outages and client ends, and names no colleague step. That
// suits singlePersonBreaches(), which expects the drive and the service to match exactly. Kinds
// not set here keep the default of Mix.
DriveScenario::Mix DriveScenario::Mix::singlePerson()
{
    Mix mix;
    mix.busy = 2;
    mix.dropped = 2;
    mix.lostAnswer = 1;
    mix.heldUploads = 1;
    mix.outage = 1;
    mix.kill = 2;
    mix.quit = 1;
    return mix;
}

// Takes a preset's name or a list of weights. "create=3,kill=1" makes the total 4, so three draws
// in four create a file and one kills a client. Any other name gives the fallback.
DriveScenario::Mix DriveScenario::Mix::named(const std::string& name, const Mix& fallback)
{
    if (name.find('=') != std::string::npos) {
        // "kind=weight,…": only those kinds, to narrow a failing sequence down.
        static const std::map<std::string, int Mix::*> kinds = {
            {"create", &Mix::create}, {"overwrite", &Mix::overwrite}, {"append", &Mix::append},
            {"rename", &Mix::rename}, {"move", &Mix::move}, {"remove", &Mix::remove},
            {"newFolder", &Mix::newFolder}, {"pin", &Mix::pin}, {"unpin", &Mix::unpin},
            {"openPlaceholder", &Mix::openPlaceholder}, {"pause", &Mix::pause},
            {"colleagueCreate", &Mix::colleagueCreate}, {"colleagueVersion", &Mix::colleagueVersion},
            {"colleagueRename", &Mix::colleagueRename}, {"colleagueMove", &Mix::colleagueMove},
            {"colleagueTrash", &Mix::colleagueTrash}, {"colleagueErase", &Mix::colleagueErase},
            {"colleagueEraseCollection", &Mix::colleagueEraseCollection},
            {"colleagueRemoveFromCollection", &Mix::colleagueRemoveFromCollection},
            {"colleagueUnshareCollection", &Mix::colleagueUnshareCollection}, {"colleagueOptOut", &Mix::colleagueOptOut},
            {"signOutNotChosen", &Mix::signOutNotChosen},
            {"busy", &Mix::busy}, {"dropped", &Mix::dropped}, {"lostAnswer", &Mix::lostAnswer},
            {"heldUploads", &Mix::heldUploads}, {"outage", &Mix::outage}, {"finalRefusal", &Mix::finalRefusal},
            {"lostSignIn", &Mix::lostSignIn}, {"kill", &Mix::kill}, {"quit", &Mix::quit},
            {"nearlyFullDisk", &Mix::nearlyFullDisk}, {"largeOneIn", &Mix::largeOneIn}};
        Mix mix;
        // All weights start at zero so that just the listed kinds are played. largeOneIn is left
        // out because it is a rate for content sizes, not a weight, and keeps its default unless
        // the list names it.
        for (const auto& [kind, member] : kinds)
            if (kind != "largeOneIn")
                mix.*member = 0;
        std::stringstream list(name);
        for (std::string item; std::getline(list, item, ',');) {
            const auto equals = item.find('=');
            auto found = kinds.find(item.substr(0, equals));
            // An item without "=" or with an unknown kind is passed over without a word, and
            // atoi() turns a weight without digits into 0. If nothing usable remains the total is
            // 0 and play() returns at once.
            if (equals != std::string::npos && found != kinds.end())
                mix.*(found->second) = std::atoi(item.c_str() + equals + 1);
        }
        return mix;
    }
    if (name == "everything")
        return everything();
    if (name == "single")
        return singlePerson();
    return fallback;
}

// Makes one or two devices: 0 asked for gives 1, 5 gives 2. At least one must exist, because
// server() reaches the service through the first. The same seed repeats the same random numbers,
// though what a number picks also depends on what the drives and the service show at that moment.
DriveScenario::DriveScenario(Options options) : options_(options), random_(options.seed)
{
    for (int i = 0; i < std::max(1, std::min(options_.devices, 2)); ++i) {
        auto device = std::make_unique<Device>();
        device->name = i == 0 ? "A" : "B";
        // Every document is listed, those without content as placeholders; opening one hands the
        // real file to a program that does nothing with it.
        std::ofstream(device->client.home().configHome() / "com.quorvia.Quorvia.plist", std::ios::trunc)
            << R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>EnableCloudView</key>
	<true/>
	<key>OpenerCommand</key>
	<array><string>/bin/true</string></array>
</dict>
</plist>
)";
        // The small disk is mounted before the client first starts, as a mount over a folder in
        // use would hide what is already in it. Mounting needs the right to do so; where it fails,
        // ownDisk stays false and fillDisk() takes no step.
        if (options_.mix.nearlyFullDisk > 0) {
            fs::create_directories(device->client.home().dataHome());
            const std::string disk = fmt::format("size={},mode=0700", kDataDiskBytes);
            device->ownDisk = ::mount("tmpfs", device->client.home().dataHome().c_str(), "tmpfs", 0, disk.c_str()) == 0;
        }
        devices_.push_back(std::move(device));
    }
}

DriveScenario::~DriveScenario()
{
    // A run can end in the middle of an outage, with the service stopped. It is resumed before the
    // clients and the service are taken down.
    if (outage_)
        server().resume();
    for (auto& device : devices_) {
        if (!device->ownDisk)
            continue;
        // The client has its data on this disk, so it must end before the disk is detached. A kill
        // is enough, as nothing on the disk is used again.
        if (device->client.running())
            device->client.kill();
        // The log lives on the device's own disk, gone with it: a home kept for reading keeps it.
        if (std::getenv("QUORVIA_TEST_KEEP_HOME")) {
            // A failed copy of the logs is ignored: a destructor must not throw, and the disk
            // still has to be unmounted.
            std::error_code ignored;
            fs::copy(device->client.home().logsDirectory(), device->client.home().home() / "client logs",
                     fs::copy_options::recursive | fs::copy_options::overwrite_existing, ignored);
        }
        ::umount2(device->client.home().dataHome().c_str(), MNT_DETACH);
    }
    // The second device's client goes first: the service it uses belongs to the first.
    for (auto it = devices_.rbegin(); it != devices_.rend(); ++it)
        it->reset();
}

// The first device's client owns the service and the second only uses it. The constructor makes at
// least one device, so front() is valid.
RefServerFixture& DriveScenario::server() { return devices_.front()->client.server(); }

// The client and the commands sent to it get the same bus address, which differs per device.
// Without it, a command meant for device B could not be told from one for A.
std::map<std::string, std::string> DriveScenario::environmentOf(const Device& device) const
{
    return {{"DBUS_SESSION_BUS_ADDRESS", device.bus.address()}};
}

// The path is made of names, not ids. When the collection is erased, its successor is named "Work"
// as well, so this path stays right while work_ changes.
fs::path DriveScenario::collectionFolder(const Device& device) const
{
    return device.client.mountPath() / "Acme Corp" / "Work";
}

::testing::AssertionResult DriveScenario::start()
{
    // The demo tenant "Acme Corp" alone, with a collection of the person's, shared with the
    // colleague: two folders, one below the first, and a few documents of the colleague's.
    auto& first = devices_.front()->client;
    // The ready-made seed is cut down to one tenant with empty record lists, so that the ledger
    // can know all the content there is. Bytes left over from the demo data would later be
    // reported as made up.
    auto seed = SignedInClient::demoSeed(first.password());
    nlohmann::json tenant;
    for (const auto& candidate : seed["tenants"])
        if (candidate["id"] == kTenant)
            tenant = candidate;
    for (const char* records : {"collections", "folders", "documents", "timeline", "links"})
        tenant[records] = nlohmann::json::array();
    tenant["collections"].push_back({{"id", work_}, {"name", "Work"}, {"owner", kPerson}, {"users", {kColleague}}});
    tenant["folders"].push_back({{"id", "fwa"}, {"name", "Alpha"}, {"collection", work_}, {"parent", "none"}});
    tenant["folders"].push_back({{"id", "fwb"}, {"name", "Beta"}, {"collection", work_}, {"parent", "none"}});
    tenant["folders"].push_back({{"id", "fwc"}, {"name", "Inner"}, {"collection", work_}, {"parent", "fwa"}});
    const std::pair<const char*, const char*> documents[] = {{"fwa", "notes.txt"}, {"fwb", "list.txt"}, {"fwc", "draft.txt"}};
    int number = 0;
    for (const auto& [folder, name] : documents) {
        const std::string content = fmt::format("seeded document {} of the colleague's\n", ++number);
        tenant["documents"].push_back({{"id", fmt::format("dw{}", number)}, {"filename", name}, {"owner", kColleague},
                                       {"content", content}, {"folders", {folder}}});
        // Seeded contents enter the ledger as written at step 0. Without this, the first read of
        // such a file would count as bytes nobody wrote, and losing one would go unnoticed.
        written_[md5Hex(content)] = {"seed", 0, join(folder, name), content.size(), {}};
    }
    seed["tenants"] = nlohmann::json::array({tenant});
    // The other tenants are gone from the seed, so an account's default must point at the one that
    // remains.
    for (auto& account : seed["accounts"])
        account["default-tenant"] = kTenant;
    // The service comes first: its port is needed for the API client, and the colleague's token is
    // issued by it.
    first.startService(seed);
    api_ = std::make_unique<ServiceClient>(server().port());
    colleagueToken_ = server().actAs(kTenant, kColleague);

    for (auto& device : devices_) {
        // The second device has to be pointed at the first one's service before its client is
        // launched.
        if (device.get() != devices_.front().get())
            device->client.useServiceOf(first);
        if (!device->bus.start())
            return ::testing::AssertionFailure() << "no session bus for device " << device->name;
        // The first launch signs in. restart() passes false here unless the sign-in was lost, so a
        // normal restart goes on with what the client stored.
        device->client.launch(true, environmentOf(*device));
        if (!device->client.waitForMount())
            return ::testing::AssertionFailure() << "device " << device->name << " did not mount its drive";
        device->up = true;
    }
    // The wait is a second loop, after all devices are launched. A mounted drive does not yet show
    // the collection, as the mount and the listing are waited for separately.
    for (auto& device : devices_) {
        if (!waitUntil([&] { return fs::is_directory(collectionFolder(*device)); }, 60, 0.1))
            return ::testing::AssertionFailure() << "device " << device->name << " does not show the collection\n"
                                                 << device->client.logTail();
    }
    // A single device stays as it is, without keeping the collection offline. workBack() makes the
    // same distinction when the collection returns.
    if (devices_.size() < 2)
        return ::testing::AssertionSuccess();
    // A person with two computers keeps their work offline on both: the same files, saved on
    // either, are what cross.
    for (auto& device : devices_) {
        if (const int status = command(*device, {"--command", "keep-offline", collectionFolder(*device).string()}); status != 0)
            return ::testing::AssertionFailure() << "device " << device->name << " could not keep the collection offline ("
                                                 << status << ")\n" << device->client.logTail();
        // This is the most deeply nested seeded file. A regular file under its plain name, without
        // the placeholder suffix, shows that its content has been downloaded and not just listed.
        if (!waitUntil([&] { return fs::is_regular_file(collectionFolder(*device) / "Alpha" / "Inner" / "draft.txt"); }, 60, 0.2))
            return ::testing::AssertionFailure() << "device " << device->name << " did not download the collection\n"
                                                 << device->client.logTail();
    }
    return ::testing::AssertionSuccess();
}

// Returns 0 to count - 1, each as likely as the next. The count must be at least 1, because 0 - 1
// wraps to the largest number; callers test for an empty list first. Each call uses up the
// generator, so an added or moved draw changes the rest of a seed's sequence.
std::size_t DriveScenario::pick(std::size_t count) { return std::uniform_int_distribution<std::size_t>(0, count - 1)(random_); }

// One counter serves all prefixes, so no name is handed out twice in a run: with created_ at 7,
// "fA" and ".txt" give "fA7.txt", and the next name has 8 whatever its prefix. Creates and renames
// thus do not collide with a name given earlier.
std::string DriveScenario::newName(const std::string& prefix, const std::string& extension)
{
    return prefix + std::to_string(created_++) + extension;
}

std::string DriveScenario::newContent(const std::string& who)
{
    // Each content starts with a line of its own, so that no two writes have the same bytes.
    std::string content = fmt::format("seed {} write {} by {}\n", options_.seed, contents_++, who);
    // With largeOneIn at 10, one content in ten is large. At 0 none is, and the draw is skipped.
    const bool large = options_.mix.largeOneIn > 0 && pick(static_cast<std::size_t>(options_.mix.largeOneIn)) == 0;
    // A large body has 1048576 to 2097151 bytes and a small one 0 to 24575, each on top of the
    // first line. Even a body of size 0 therefore gives a file that is not empty and has a hash of
    // its own.
    const std::size_t size = large ? 1024 * 1024 + pick(1024 * 1024) : pick(24 * 1024);
    content.reserve(content.size() + size);
    // Every 64th character is a line break, the first at i = 63, so the body reads as text with
    // lines of 63 letters.
    for (std::size_t i = 0; i < size; ++i)
        content.push_back(i % 64 == 63 ? '\n' : static_cast<char>('a' + pick(26)));
    return content;
}

// Enters a content as owed: the empty last field means that nothing has replaced it. It must be
// given the whole file as it will read after the write, since only a whole file's hash can be
// found again on a drive or on the service.
void DriveScenario::wrote(const std::string& content, const std::string& who, const std::string& path)
{
    written_[md5Hex(content)] = {who, stepNumber_, path, content.size(), {}};
}

// Checks what a person reads from the drive. A mix of two versions or a file cut short has a hash
// that is not in the ledger, and is kept in seen_ because a later write may cover the trace before
// breaches() looks.
void DriveScenario::saw(const std::string& content, const std::string& where)
{
    const auto hash = md5Hex(content);
    if (!written_.contains(hash))
        seen_.push_back(fmt::format("made up: step {} read {} bytes ({}) at {} that nobody wrote whole", stepNumber_,
                                    content.size(), shortHash(hash), where));
}

// Releases a content from being owed. The first reason stays, so a version overwritten at step 5
// and trashed at step 9 is still said to be replaced at 5. An unknown or empty hash is ignored,
// which lets callers pass on what the service's records hold.
void DriveScenario::replaced(const std::string& hash, const std::string& by)
{
    auto found = written_.find(hash);
    if (found != written_.end() && found->second.replacedBy.empty())
        found->second.replacedBy = by;
}

nlohmann::json DriveScenario::state() { return server().tenantState(kTenant); }

// Picks the documents that are not in the trash and are visible in the current "Work". The owner
// plays no part: files uploaded by the person are fair game for the colleague as well.
std::vector<nlohmann::json> DriveScenario::colleagueDocuments(const nlohmann::json& records) const
{
    std::vector<nlohmann::json> found;
    for (const auto& document : records["documents"]) {
        if (document.value("trashed", false))
            continue;
        const auto& visible = document["collections"]["visible"];
        if (std::find(visible.begin(), visible.end(), work_) != visible.end())
            found.push_back(document);
    }
    return found;
}

// Returns ids, those of nested folders included, since a folder names its collection directly and
// not just through its parent.
std::vector<std::string> DriveScenario::workFolders(const nlohmann::json& records) const
{
    std::vector<std::string> found;
    for (const auto& folder : records["folders"])
        if (folder.value("collection", "") == work_)
            found.push_back(folder["id"]);
    return found;
}

std::vector<DriveScenario::Entry> DriveScenario::listing(const Device& device) const
{
    std::vector<Entry> entries;
    // A device that is down has no drive to read. The empty listing makes the steps that need a
    // file return without doing anything.
    if (!device.up)
        return entries;
    const fs::path root = collectionFolder(device);
    std::error_code error;
    // An error ends the walk and what was found so far is returned. The drive changes while it is
    // read, so a listing is a moment's view, and steps built on it must cope with a file that has
    // gone.
    for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        Entry entry;
        entry.relative = fs::relative(it->path(), root).string();
        // The kind has its own error variable: an entry that vanishes between being listed and
        // being asked about must not end the whole walk, which stops when `error` is set.
        std::error_code kindError;
        entry.folder = it->is_directory(kindError);
        entry.placeholder = !entry.folder && isPlaceholderName(name);
        entry.conflictCopy = name.find(kConflictMark) != std::string::npos;
        if (name.starts_with("."))
            continue;
        entries.push_back(entry);
    }
    return entries;
}

bool DriveScenario::anyDeviceUp() const
{
    return std::any_of(devices_.begin(), devices_.end(), [](const auto& device) { return device->up; });
}

// Draws among the devices that are up, and returns null when there is none. With one device up the
// draw is still made, so the generator moves on either way.
DriveScenario::Device* DriveScenario::someDeviceUp()
{
    std::vector<Device*> up;
    for (auto& device : devices_)
        if (device->up)
            up.push_back(device.get());
    return up.empty() ? nullptr : up[pick(up.size())];
}

// Lets a kill land between requests and not straight after the previous step. With the journal at
// 40 and a count of 5 it waits for number 45. Running out of time is fine and not reported. During
// an outage the service cannot be asked, so it returns at once.
void DriveScenario::waitForRequests(int count, double seconds)
{
    if (outage_ || count <= 0)
        return;
    // Asked with a number past any entry: the answer holds the last number alone.
    auto last = [&] { return server().control("GET", "journal?since=999999999999999999")["last"].get<std::uint64_t>(); };
    const auto start = last();
    waitUntil([&] { return last() >= start + static_cast<std::uint64_t>(count); }, seconds, 0.02);
}

// Does one thing a person would do in the collection, through ordinary file calls on the mounted
// drive, and keeps the ledger in step. It returns the line for the sequence, also when the drive
// refused, and an empty one when the drive holds nothing to do it with.
std::string DriveScenario::userStep(Device& device, const std::string& kind)
{
    const auto entries = listing(device);
    std::vector<const Entry*> files, folders, placeholders;
    for (const auto& entry : entries) {
        if (entry.folder)
            folders.push_back(&entry);
        else if (entry.placeholder)
            placeholders.push_back(&entry);
        else if (!entry.conflictCopy)
            files.push_back(&entry);
    }
    // The empty path is the collection's own folder. It keeps this list from ever being empty, so
    // a new file has a place even when there are no folders.
    std::vector<std::string> places = {""};
    for (const auto* folder : folders)
        places.push_back(folder->relative);
    const fs::path root = collectionFolder(device);
    const std::string who = device.name;
    const std::string tag = "device " + who + ": ";
    // With two devices, half the time the file the other device's person touched last, when it
    // shows here: what crosses on one file is what two devices get wrong.
    auto someFile = [&]() -> std::string {
        for (const auto& other : devices_) {
            // The coin is tossed last, and just when another device has a last path at all. With
            // one device no number is drawn here, and the choice falls straight through to a
            // random file.
            if (other.get() == &device || other->lastPath.empty() || pick(2) != 0)
                continue;
            for (const auto* file : files)
                if (file->relative == other->lastPath)
                    return file->relative;
        }
        // Needs at least one file. Each caller has made sure of that before it gets here.
        return files[pick(files.size())]->relative;
    };

    if (kind == "create") {
        const std::string path = join(places[pick(places.size())], newName("f" + who, ".txt"));
        const std::string content = newContent(who);
        // O_EXCL makes an existing file an error, so a create can never become an unnoticed
        // overwrite of bytes still owed. O_CLOEXEC keeps the descriptor out of child processes,
        // where it would hold the file open on the drive.
        const int descriptor = ::open((root / path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (descriptor < 0)
            return tag + "create " + path + " refused: " + errorText(errno);
        wrote(content, who, path);
        device.lastPath = path;
        const bool put = writeAll(descriptor, content, 0);
        // The result of close() is checked like that of a write, since a file system may report
        // that a save failed only then.
        const int closed = ::close(descriptor);
        return tag + fmt::format("create {} with {} bytes ({}){}", path, content.size(), shortHash(md5Hex(content)),
                                 put && closed == 0 ? "" : " (the write or close failed)");
    }
    if (kind == "overwrite" || kind == "append") {
        if (files.empty())
            return {};
        const std::string path = someFile();
        device.lastPath = path;
        // Reading and writing go through one descriptor, so the bytes marked as replaced are those
        // of the file that is then changed, even if its name comes to stand for another file in
        // between.
        const int descriptor = ::open((root / path).c_str(), O_RDWR | O_CLOEXEC);
        if (descriptor < 0)
            return tag + kind + " " + path + " refused at open: " + errorText(errno);
        const auto before = readAll(descriptor);
        if (!before) {
            ::close(descriptor);
            return tag + kind + " " + path + " could not read the file";
        }
        saw(*before, who + ":" + path);
        const std::string added = newContent(who);
        // The ledger needs the hash of the whole file. Appending 40 bytes to 100 writes 40 at
        // offset 100, but what is entered is the content of 140 bytes.
        const std::string after = kind == "append" ? *before + added : added;
        wrote(after, who, path);
        bool put = true;
        if (kind == "append") {
            put = writeAll(descriptor, added, static_cast<off_t>(before->size()));
        } else {
            // The file is emptied first, or a shorter new text would leave the tail of the old one
            // behind and make a mix that nobody wrote. If the truncation fails, nothing is
            // written.
            put = ::ftruncate(descriptor, 0) == 0 && writeAll(descriptor, after, 0);
        }
        const int closed = ::close(descriptor);
        std::string line = tag + fmt::format("{} {}: read {} bytes ({}), closed {} bytes ({})", kind, path, before->size(),
                                             shortHash(md5Hex(*before)), after.size(), shortHash(md5Hex(after)));
        // The old content is released only after the close succeeded. Until then it is what the
        // person has, and losing it would be a loss.
        if (put && closed == 0) {
            replaced(md5Hex(*before), fmt::format("step {} ({} on {})", stepNumber_, kind, who));
        } else {
            // The drive refused the save: what the person has now is what the file holds.
            line += " (the write or close failed: " + errorText(errno) + ")";
            // A refused save promised nothing, so its content is taken out of the ledger again.
            // Left there, it would be reported as lost.
            written_.erase(md5Hex(after));
            std::ifstream stream(root / path, std::ios::binary);
            const std::string now((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
            // The failed save may still have changed the file. If so, the old bytes are gone by
            // the person's own act and what the file holds now is entered in their place. If the
            // file is unchanged, the old content stays owed. try_emplace() leaves an entry that
            // already exists, with its writer and step, as it is.
            if (md5Hex(now) != md5Hex(*before)) {
                replaced(md5Hex(*before), fmt::format("step {} (a failed {} on {})", stepNumber_, kind, who));
                written_.try_emplace(md5Hex(now), Written{who, stepNumber_, path, now.size(), {}});
            }
        }
        return line;
    }
    if (kind == "rename" || kind == "move") {
        // One time in three a folder is taken, if there is one; otherwise a file.
        const bool folder = pick(3) == 0 && !folders.empty();
        if (!folder && files.empty())
            return {};
        const std::string from = folder ? folders[pick(folders.size())]->relative : someFile();
        std::string target = parentOf(from);
        if (kind == "move") {
            std::vector<std::string> targets;
            for (const auto& place : places)
                if (place != parentOf(from) && place != from && !place.starts_with(from + "/"))
                    targets.push_back(place);
            if (targets.empty())
                return {};
            target = targets[pick(targets.size())];
        }
        // A move gives a new name as well, so it never meets a file of the same name in the target
        // folder.
        const std::string to = join(target, folder ? newName("m" + who, "") : newName("r" + who, ".txt"));
        std::error_code error;
        fs::rename(root / from, root / to, error);
        // A moved folder does not update the last paths below it. Such a path then matches no
        // file, and someFile() falls back to a random one.
        if (!folder && !error)
            device.lastPath = to;
        return tag + fmt::format("{} {} {} to {}{}", kind, folder ? "folder" : "file", from, to,
                                 error ? " refused: " + error.message() : "");
    }
    if (kind == "remove") {
        // Placeholders are deleted one time in three, or when there are no real files. The check
        // that follows then ensures that one of the two lists has something to pick from.
        const bool placeholder = !placeholders.empty() && (files.empty() || pick(3) == 0);
        if (!placeholder && files.empty())
            return {};
        const std::string path =
            placeholder ? placeholders[pick(placeholders.size())]->relative : someFile();
        // The document the file stands for: deleting it deletes every version of it the service
        // holds when the delete arrives. What never reached the service stays owed.
        char id[256];
        // The document's id has to be read before the file is removed, as it goes with it. No
        // attribute, or one longer than the buffer, leaves the id empty, and the delete then
        // releases just the bytes read here.
        const ssize_t size = ::getxattr((root / path).c_str(), "user.documentID", id, sizeof id);
        const std::string documentID = size > 0 ? std::string(id, static_cast<std::size_t>(size)) : std::string();
        std::optional<std::string> before;
        // The content is read before the delete, since its hash decides which entry is released. A
        // placeholder has no content of its own to read. If a real file cannot be read, it is not
        // deleted, as nobody could then say what was given up.
        if (!placeholder) {
            const int descriptor = ::open((root / path).c_str(), O_RDONLY | O_CLOEXEC);
            if (descriptor < 0)
                return tag + "delete " + path + " refused at open: " + errorText(errno);
            before = readAll(descriptor);
            ::close(descriptor);
            if (!before)
                return tag + "delete " + path + " could not read the file";
            saw(*before, who + ":" + path);
        }
        std::error_code error;
        fs::remove(root / path, error);
        if (error)
            return tag + "delete " + path + " refused: " + error.message();
        const std::string by = fmt::format("step {} (delete on {})", stepNumber_, who);
        // The ledger changes only after the delete went through; a refused one leaves the bytes
        // owed. The document's other versions are released later, in breaches(), once the service
        // shows the document in its trash.
        if (before)
            replaced(md5Hex(*before), by);
        if (!documentID.empty())
            deletedDocuments_.emplace(documentID, by);
        return tag + fmt::format("delete {}{}{}", placeholder ? "placeholder " : "", path,
                                 before ? fmt::format(" holding {} bytes ({})", before->size(), shortHash(md5Hex(*before)))
                                        : std::string()) +
               (documentID.empty() ? "" : " of document " + documentID);
    }
    if (kind == "newFolder") {
        const std::string path = join(places[pick(places.size())], newName("d" + who, ""));
        std::error_code error;
        fs::create_directory(root / path, error);
        return tag + "new folder " + path + (error ? " refused: " + error.message() : "");
    }
    if (kind == "pin" || kind == "unpin" || kind == "openPlaceholder") {
        std::string path;
        if (kind == "openPlaceholder") {
            if (placeholders.empty())
                return {};
            path = placeholders[pick(placeholders.size())]->relative;
        } else {
            // Folders are what gets kept offline or released, the collection's own included, while
            // opening needs a placeholder.
            path = places[pick(places.size())];
        }
        const int status = kind == "openPlaceholder"
                               ? command(device, {"--open", (root / path).string()})
                               : command(device, {"--command", kind == "pin" ? "keep-offline" : "release", (root / path).string()});
        const std::string what = kind == "pin" ? "keep offline" : kind == "unpin" ? "release from offline use" : "open placeholder";
        return tag + what + " " + (path.empty() ? "Work" : path) +
               (status == 0 ? "" : " (ended with " + std::to_string(status) + ")");
    }
    return {};
}

// Runs the client's program a second time, as the person's file manager would, with the device's
// home and bus so that it concerns this device. Returns the exit status, 0 for success. It has 60
// seconds, well below the 300 a step may take.
int DriveScenario::command(Device& device, const std::vector<std::string>& arguments)
{
    ChildProcess::Options options;
    options.arguments = {SignedInClient::binary("src/quorvia").string()};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    options.environment = device.client.home().environment();
    options.environment["QUORVIA_RESOURCES_DIR"] = device.client.resourcesDirectory().string();
    for (const auto& [key, value] : environmentOf(device))
        options.environment[key] = value;
    options.errors = device.client.home().root() / "command-errors.txt";
    return ChildProcess::run(std::move(options), 60).status;
}

// Makes one change as the colleague, directly on the service. The listing taken first serves to
// choose a target only: the devices go on uploading meanwhile, so what a change really replaced is
// read from the service afterwards.
std::string DriveScenario::colleagueStep(const std::string& kind)
{
    if (outage_)
        return {};
    const auto before = state();
    const auto documents = colleagueDocuments(before);
    const auto folders = workFolders(before);
    const std::string tag = "colleague: ";
    auto documentNamed = [&](const nlohmann::json& document) {
        return document["id"].get<std::string>() + " \"" + document.value("filename", "") + "\"";
    };
    // Reads the records again and returns the document as it is now, or null when it is no longer
    // there, which callers test before using it.
    auto after = [&](const std::string& id) -> nlohmann::json {
        const auto records = state();
        for (const auto& document : records["documents"])
            if (document["id"] == id)
                return document;
        return nullptr;
    };

    // Comes before the test for documents, as a new document needs just a folder. It is thus
    // possible even after all documents have been trashed or erased.
    if (kind == "colleagueCreate") {
        if (folders.empty())
            return {};
        const std::string folder = folders[pick(folders.size())];
        const std::string name = newName("c", ".txt");
        const std::string content = newContent("colleague");
        // Written once the service took it: a folder erased meanwhile refuses it.
        const auto answer = server().control(
            "POST", "documents",
            {{"tenant", kTenant}, {"user", kColleague}, {"filename", name}, {"content", content}, {"folder", folder}});
        wrote(content, "colleague", folder + "/" + name);
        return tag + fmt::format("new document {} \"{}\" in folder {} with {} bytes ({})", answer.value("id", "?"), name,
                                 folder, content.size(), shortHash(md5Hex(content)));
    }
    if (documents.empty())
        return {};
    const auto& document = documents[pick(documents.size())];
    const std::string id = document["id"];
    if (kind == "colleagueVersion") {
        const std::string content = newContent("colleague");
        // Written once the service took it: a document deleted from a device meanwhile refuses it.
        server().control("POST", "event",
                         {{"tenant", kTenant}, {"user", kColleague}, {"type", "document-new-version-uploaded"},
                          {"document-id", id}, {"content", content}});
        wrote(content, "colleague", document.value("filename", ""));
        // The colleague replaced the version that was current then: the one before theirs, which
        // an upload from a device may already have followed.
        const auto now = after(id);
        const auto versions = now.is_null() ? nlohmann::json::array() : now["versions"];
        // Contents are unique, so the colleague's version can be found by its hash. If the listing
        // showed version 1 and a device uploaded version 2 meanwhile, the colleague's is the
        // third, and it is version 2 that is released here, not 1. The loop starts at 1 because
        // the first version replaced nothing.
        for (std::size_t i = 1; i < versions.size(); ++i)
            if (versions[i].value("hash", "") == md5Hex(content))
                replaced(versions[i - 1].value("hash", ""), fmt::format("step {} (colleague's version)", stepNumber_));
        return tag + fmt::format("new version of {} with {} bytes ({})", documentNamed(document), content.size(),
                                 shortHash(md5Hex(content)));
    }
    if (kind == "colleagueRename") {
        const std::string name = newName("n", ".txt");
        // A rename changes no bytes, so the ledger stays as it is. The status goes into the line
        // whatever it is, since the document may have gone in the meantime.
        const auto reply = api_->postJson("document/" + id, {{"action", "rename"}, {"params", {{"filename", name}}}},
                                          colleagueToken_);
        return tag + fmt::format("rename {} to \"{}\": {}", documentNamed(document), name, reply.status);
    }
    if (kind == "colleagueMove") {
        const auto& in = document["folders"];
        // A move needs a folder to leave and another to enter. The targets leave out all folders
        // the document is already in, so that it really changes place.
        if (in.empty() || folders.size() < 2)
            return {};
        const std::string source = in[pick(in.size())];
        std::vector<std::string> targets;
        for (const auto& folder : folders)
            if (std::find(in.begin(), in.end(), folder) == in.end())
                targets.push_back(folder);
        if (targets.empty())
            return {};
        const std::string target = targets[pick(targets.size())];
        server().control("POST", "event",
                         {{"tenant", kTenant}, {"user", kColleague}, {"type", "document-moved-to-folder"},
                          {"document-id", id}, {"source-folder", source}, {"target-folder", target}});
        return tag + fmt::format("move {} from folder {} to {}", documentNamed(document), source, target);
    }
    if (kind == "colleagueTrash") {
        const auto reply = api_->del("document/" + id, colleagueToken_);
        // What went to the trash is the version current then; a trashed document takes no other.
        const auto now = after(id);
        // The content is released only if the document is in the trash now. A refused request
        // leaves the bytes owed, and the line says so.
        const bool trashed = !now.is_null() && now.value("trashed", false);
        if (trashed)
            replaced(now.value("hash", ""), fmt::format("step {} (colleague's trash)", stepNumber_));
        return tag + fmt::format("trash {}: {}{}", documentNamed(document), reply.status, trashed ? "" : " (not trashed)");
    }
    if (kind == "colleagueErase") {
        // A folder the colleague made or a subfolder, erased for good with its documents.
        std::vector<std::string> leaves;
        for (const auto& folder : before["folders"]) {
            if (folder.value("collection", "") != work_)
                continue;
            const std::string fid = folder["id"];
            bool hasChildren = false;
            // A folder that is some other folder's parent is passed over, so an erase takes one
            // folder's documents and no subtree. With the seeded folders, Beta and Inner can be
            // erased but Alpha cannot while Inner is in it.
            for (const auto& other : before["folders"])
                if (other.value("parent", "") == fid)
                    hasChildren = true;
            if (!hasChildren)
                leaves.push_back(fid);
        }
        if (leaves.empty())
            return {};
        const std::string folder = leaves[pick(leaves.size())];
        // What the erase took is what the folder held when it arrived, which an upload from a
        // device may have changed since the listing above: the service's journal names it.
        const auto since = server().control("GET", "journal?since=999999999999999999")["last"].get<std::uint64_t>();
        const auto reply = api_->postJson("folder/" + folder, {{"action", "erase"}, {"params", {{"only-owned-documents", false}}}},
                                          colleagueToken_);
        int erased = 0;
        const auto journal = server().control("GET", fmt::format("journal?since={}", since));
        for (const auto& entry : journal["entries"]) {
            // The journal since the noted number also holds the devices' own requests. The slash
            // before "folder" and the full id at the end pick out this one request.
            if (entry.value("method", "") != "POST" || !entry.value("path", "").ends_with("/folder/" + folder))
                continue;
            for (const auto& gone : entry.value("erased", nlohmann::json::array())) {
                ++erased;
                replaced(gone.value("md5", ""), fmt::format("step {} (colleague's erase)", stepNumber_));
            }
        }
        return tag + fmt::format("erase folder {}: {}, {} documents erased", folder, reply.status, erased);
    }
    return {};
}

// What the colleague or the service takes away from the person, each followed by what gives it
// back, so that the sequence goes on in a "Work" of the person's.
std::string DriveScenario::takenAwayStep(const std::string& kind)
{
    // These steps wait for the collection to vanish from the drives and return. With no device up
    // that would be true at once and would show nothing, and in an outage the service could not be
    // told.
    if (outage_ || !anyDeviceUp())
        return {};
    const std::string tag = "colleague: ";
    auto event = [&](nlohmann::json body) {
        body["tenant"] = kTenant;
        body["user"] = kColleague;
        server().control("POST", "event", body);
    };
    if (kind == "colleagueRemoveFromCollection") {
        const auto documents = colleagueDocuments(state());
        if (documents.empty())
            return {};
        const auto& document = documents[pick(documents.size())];
        const std::string id = document["id"];
        // It stays on the service, outside "Work": its bytes are no one's loss.
        const auto reply = api_->postJson("collection/" + work_,
                                          {{"action", "remove-documents"}, {"params", {{"documents", {id}}}}}, colleagueToken_);
        return tag + fmt::format("remove {} \"{}\" from the collection: {}", id, document.value("filename", ""), reply.status);
    }
    if (kind == "colleagueEraseCollection") {
        const auto since = server().control("GET", "journal?since=999999999999999999")["last"].get<std::uint64_t>();
        const auto reply = api_->postJson("collection/" + work_, {{"action", "erase"}, {"params", {{"only-owned-documents", false}}}},
                                          colleagueToken_);
        int erased = 0;
        const auto journal = server().control("GET", fmt::format("journal?since={}", since));
        for (const auto& entry : journal["entries"]) {
            if (entry.value("method", "") != "POST" || !entry.value("path", "").ends_with("/collection/" + work_))
                continue;
            for (const auto& gone : entry.value("erased", nlohmann::json::array())) {
                ++erased;
                replaced(gone.value("md5", ""), fmt::format("step {} (colleague's erase of the collection)", stepNumber_));
            }
        }
        const std::string line = tag + fmt::format("erase the collection {}: {}, {} documents erased", work_, reply.status, erased);
        if (reply.status != 200)
            return line;
        // The old folder must be gone from the drives before a new collection is made. Both have
        // the same path, so otherwise workBack() could take the old one for the new.
        const bool gone = waitForWork(false, 60);
        const auto made = api_->postJson("collections", {{"name", "Work"}}, colleagueToken_);
        // From here on all steps work in the new collection. The id has to change before the share
        // event below, which must name the new one.
        work_ = made.json().value("id", work_);
        event({{"type", "collection-shared"}, {"collection", work_}, {"users", {kPerson}}});
        return line + (gone ? "" : " (still shown after 60 s)") + "; a new collection " + work_ + ": " + workBack();
    }
    if (kind == "colleagueUnshareCollection") {
        // The seed makes the person the owner, so the colleague takes the collection over before
        // ending the person's share in it. The colleague stays the owner afterwards, and a repeat
        // of this step works from there.
        event({{"type", "collection-ownership-changed"}, {"collection", work_}, {"owner", kColleague}});
        event({{"type", "collection-unshared"}, {"collection", work_}, {"unshared-user", kPerson}});
        const bool gone = waitForWork(false, 60);
        event({{"type", "collection-shared"}, {"collection", work_}, {"users", {kPerson}}});
        return tag + "take over the collection and unshare it from the person" + (gone ? "" : " (still shown after 60 s)") +
               ", then share it again: " + workBack();
    }
    if (kind == "colleagueOptOut") {
        event({{"type", "collection-opted-out"}, {"collection", work_}});
        const bool gone = waitForWork(false, 60);
        event({{"type", "collection-opted-in"}, {"collection", work_}});
        return tag + "opt the collection out" + (gone ? "" : " (still shown after 60 s)") + ", then in again: " + workBack();
    }
    if (kind == "signOutNotChosen") {
        // Every device of the person's is signed out by the service; then they sign in again.
        server().control("POST", "user", {{"tenant", kTenant}, {"user", kPerson}, {"blocked", true}});
        std::vector<Device*> signedOut;
        for (auto& device : devices_)
            if (device->up)
                signedOut.push_back(device.get());
        bool allOut = true;
        for (auto* device : signedOut)
            allOut = waitUntil([&] { return !fs::exists(device->client.home().appData() / kTenant); }, 90, 0.2) && allOut;
        server().control("POST", "user", {{"tenant", kTenant}, {"user", kPerson}, {"blocked", false}});
        for (auto* device : signedOut) {
            // Failing to quit is just a note here, while a drive that does not come back after the
            // new sign-in is a failure.
            if (auto stopped = device->client.stop(60); !stopped)
                notes_.push_back(fmt::format("step {}: device {} did not quit after its sign-out: {}", stepNumber_, device->name,
                                             stopped.message()));
            device->up = false;
            device->client.launch(true, environmentOf(*device));
            if (!device->client.waitForMount(90)) {
                seen_.push_back(fmt::format("device {} did not mount its drive after signing in again at step {}", device->name,
                                            stepNumber_));
                continue;
            }
            device->up = true;
        }
        return std::string("service: the person is blocked") + (allOut ? "" : " (a device kept its data for 90 s)") +
               ", every device signed out, then the person signs in again: " + workBack();
    }
    return {};
}

// Waits until the collection is shown, or not shown, on all devices that are up. Devices that are
// down are left out, as they would hold up the wait for `shown` until its end.
bool DriveScenario::waitForWork(bool shown, double seconds)
{
    return waitUntil(
        [&] {
            for (const auto& device : devices_)
                if (device->up && fs::is_directory(collectionFolder(*device)) != shown)
                    return false;
            return true;
        },
        seconds, 0.2);
}

// Ends each step that took the collection away. A collection that stays away is a failure, as all
// that follows needs it. A refused request to keep it offline is a note, since the content can
// then still be reached through placeholders.
std::string DriveScenario::workBack()
{
    if (!waitForWork(true, 90)) {
        seen_.push_back(fmt::format("the collection did not come back to every device at step {}", stepNumber_));
        return "not back";
    }
    if (devices_.size() < 2)
        return "back";
    for (auto& device : devices_)
        if (device->up)
            if (const int status = command(*device, {"--command", "keep-offline", collectionFolder(*device).string()}); status != 0)
                notes_.push_back(fmt::format("step {}: device {} could not keep the collection offline again ({})", stepNumber_,
                                             device->name, status));
    return "back, kept offline again";
}

// Disturbs the service itself. An outage comes first, as it needs no answer from the service; the
// other kinds set a rule in the running service and are skipped while it is down. Rules that are
// not used up stay until settle() clears them.
std::string DriveScenario::serviceStep(const std::string& kind)
{
    const std::string tag = "service: ";
    if (kind == "outage") {
        if (outage_)
            return {};
        server().stop();
        outage_ = true;
        return tag + "outage begins";
    }
    if (outage_)
        return {};
    if (kind == "busy") {
        const int times = 1 + static_cast<int>(pick(3));
        server().addFault({{"path", "/api/*"}, {"status", 503}, {"body", "busy"}, {"content-type", "text/plain"}, {"times", times}});
        return tag + fmt::format("503 for the next {} requests", times);
    }
    if (kind == "dropped") {
        const int times = 1 + static_cast<int>(pick(2));
        server().addFault({{"path", "/api/*"}, {"drop", true}, {"times", times}});
        return tag + fmt::format("drops the next {} connections", times);
    }
    if (kind == "lostAnswer") {
        // The client cannot tell this from a request that never arrived, though the document is
        // stored. A plain repeat could store it a second time, which singlePersonBreaches() looks
        // for.
        server().addFault({{"method", "POST"}, {"path", "/api/document*"}, {"drop-after-commit", true}, {"times", 1}});
        return tag + "commits the next POST of a document and drops its answer";
    }
    if (kind == "heldUploads") {
        // One hold at a time: releaseUploads() lifts it as a whole, so a second would add nothing
        // but a line to the sequence.
        if (held_)
            return {};
        server().control("POST", "hold-uploads", {{"hold", true}});
        held_ = true;
        return tag + "holds uploads";
    }
    if (kind == "finalRefusal") {
        // Only uploads: searches and renames carry an action in their JSON body, which an upload's
        // streamed body never shows to the rule.
        static constexpr int kStatuses[] = {423, 413, 403};
        // Three statuses of the 4xx range, which tell the client that the request itself is
        // refused. The busy step uses 503, which invites another try.
        const int status = kStatuses[pick(3)];
        server().addFault({{"method", "POST"}, {"path", "/api/document*"}, {"body-contains", "\"action\""}, {"delay-ms", 1},
                           {"times", 0}});
        server().addFault({{"method", "POST"}, {"path", "/api/document*"}, {"status", status}, {"body", "{}"},
                           {"times", 1}});
        return tag + fmt::format("refuses the next upload for good with {}", status);
    }
    return {};
}

std::string DriveScenario::restart(Device& device)
{
    // Reads the flag and clears it in one go, so a lost sign-in leads to one new sign-in and later
    // restarts use what is stored again.
    const bool signIn = std::exchange(device.signInLost, false);
    device.client.launch(signIn, environmentOf(device));
    // On failure `up` stays false, so nextStep() can draw another restart for this device, but the
    // failure is already kept for breaches().
    if (!device.client.waitForMount(90)) {
        seen_.push_back(fmt::format("device {} did not mount its drive again at step {}", device.name, stepNumber_));
        return "device " + device.name + ": started again, but its drive did not mount";
    }
    device.up = true;
    return "device " + device.name + (signIn ? ": started again, signed in anew" : ": started again");
}

std::string DriveScenario::loseSignIn()
{
    if (signedOut_)
        return {};
    server().control("POST", "expire-tokens", {{"tenant", kTenant}, {"refresh", true}});
    // The colleague signs in again at once: the person's sign-in is the one lost.
    colleagueToken_ = server().actAs(kTenant, kColleague);
    signedOut_ = true;
    // Devices that are down are marked as well. Their stored tokens are refused too, so their next
    // start has to sign in even if it comes long after this step.
    for (auto& device : devices_)
        device->signInLost = true;
    return "service: the sign-in is lost (every token refused)";
}

std::string DriveScenario::signInAgain()
{
    // Each device that is up is stopped and started with a sign-in. One that is down is passed
    // over and keeps its signInLost mark, which restart() acts on whenever it comes back.
    signedOut_ = false;
    std::string line = "the person signs in again:";
    for (auto& device : devices_) {
        if (!device->up)
            continue;
        const auto stopped = device->client.stop(60);
        device->up = false;
        if (!stopped) {
            seen_.push_back(fmt::format("device {} did not quit cleanly to sign in again at step {}: {}", device->name,
                                        stepNumber_, stopped.message()));
            // A client that did not quit must be gone before the next one starts on the same home
            // and mount point.
            kill(*device);
        }
        line += " " + restart(*device) + ";";
    }
    return line;
}

std::string DriveScenario::fillDisk(Device& device)
{
    if (!device.ownDisk || device.diskFilled)
        return {};
    const fs::path filler = device.client.home().dataHome() / "filler";
    const std::uint64_t free = freeBytesOf(device.client.home().dataHome());
    // With less than the target left there is nothing to fill, and the subtraction below would
    // wrap, as the numbers are unsigned.
    if (free <= kLeftWhenFilled)
        return {};
    {
        std::ofstream fill(filler, std::ios::binary | std::ios::trunc);
        const std::string block(1 << 20, 'F');
        // Writes blocks of 1 MiB and a shorter last one. With 150 MiB free it writes 126 MiB and
        // leaves 24. The loop's condition keeps the subtraction above zero, and a failed write
        // ends it early. The stream closes with its scope, so the free space reported below counts
        // all that was written.
        for (std::uint64_t put = 0; put + kLeftWhenFilled < free && fill; put += block.size())
            fill.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), free - kLeftWhenFilled - put)));
    }
    device.diskFilled = true;
    return fmt::format("device {}: its data disk nearly full ({} MiB left)", device.name,
                       freeBytesOf(device.client.home().dataHome()) >> 20);
}

std::string DriveScenario::freeDisk(Device& device)
{
    std::error_code ignored;
    fs::remove(device.client.home().dataHome() / "filler", ignored);
    device.diskFilled = false;
    return fmt::format("device {}: its data disk has room again", device.name);
}

// Ends the client without giving it a chance to save, and returns when the process is gone or 30
// more seconds have passed. The next start needs the mount point and the home, so it should not
// meet the old process.
void DriveScenario::kill(Device& device)
{
    device.client.kill();
    device.up = false;
    if (!device.client.running())
        return;
    // A thread of the killed client waits on its own drive, whose server is gone: the process
    // ends only once the drive's connection is aborted, as the next start does.
    notes_.push_back(fmt::format("step {}: device {}'s killed client did not end until its drive's connection was aborted",
                                 stepNumber_, device.name));
    ::umount2(device.client.mountPath().c_str(), MNT_FORCE | MNT_DETACH);
    waitUntil([&] { return !device.client.running(); }, 30, 0.05);
}

std::string DriveScenario::deviceStep(const std::string& kind)
{
    Device* device = someDeviceUp();
    if (!device)
        return {};
    if (kind == "kill") {
        // At a moment of the device's own: after a few more requests reach the service.
        const int requests = static_cast<int>(pick(12));
        waitForRequests(requests, 3);
        kill(*device);
        return "device " + device->name + fmt::format(": killed (SIGKILL) after about {} more requests", requests);
    }
    if (kind == "nearlyFullDisk")
        return fillDisk(*device);
    // Unlike a kill this lets the client end in order, within 60 seconds. Not managing that is a
    // failure of the run, and the kill that follows just makes room for the next start.
    if (kind == "quit") {
        const auto stopped = device->client.stop(60);
        device->up = false;
        if (!stopped) {
            seen_.push_back(fmt::format("device {} did not quit cleanly at step {}: {}", device->name, stepNumber_,
                                        stopped.message()));
            kill(*device);
        }
        return "device " + device->name + ": quit (SIGTERM)" + (stopped ? "" : std::string(" failed: ") + stopped.message());
    }
    return {};
}

std::string DriveScenario::endOutage()
{
    server().resume();
    outage_ = false;
    return "service: outage ends";
}

std::string DriveScenario::releaseUploads(bool discard)
{
    // Discarding answers the waiting uploads with an error and so makes the client send them
    // again; otherwise they finish as if they had been slow.
    server().control("POST", "hold-uploads", {{"hold", false}, {"discard", discard}});
    held_ = false;
    return discard ? "service: answers the held uploads 503 and drops them" : "service: lets the held uploads go on";
}

// Sends a kind to the method that plays it, after sorting out what makes no sense now. An empty
// line means not taken. Work on files goes on during an outage, which is the point of one: what is
// saved then has to arrive later.
std::string DriveScenario::step(const std::string& kind)
{
    static const std::set<std::string> user = {"create", "overwrite", "append", "rename", "move", "remove",
                                               "newFolder", "pin", "unpin", "openPlaceholder"};
    if (kind == "pause") {
        // From 0.1 to 0.9 seconds, as pick(9) gives 0 to 8.
        const double seconds = 0.1 + static_cast<double>(pick(9)) / 10;
        // The person's own pace: a moment in which uploads, polls and retries run between steps.
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        return fmt::format("pause of {:.1f} s", seconds);
    }
    if (user.contains(kind)) {
        Device* device = someDeviceUp();
        if (!device)
            return {};
        // These three run a second process that asks for content or a setting which the stopped
        // service could not provide.
        if (outage_ && (kind == "pin" || kind == "unpin" || kind == "openPlaceholder"))
            return {};
        return userStep(*device, kind);
    }
    static const std::set<std::string> takenAway = {"colleagueEraseCollection", "colleagueRemoveFromCollection",
                                                    "colleagueUnshareCollection", "colleagueOptOut", "signOutNotChosen"};
    // Must stand before the test for the prefix below: four of these five kinds also begin with
    // "colleague", and colleagueStep() does not know them.
    if (takenAway.contains(kind)) {
        // A sign-out the service orders while every token is refused would never be heard.
        if (kind == "signOutNotChosen" && signedOut_)
            return {};
        return takenAwayStep(kind);
    }
    if (kind.starts_with("colleague"))
        return colleagueStep(kind);
    if (kind == "kill" || kind == "quit" || kind == "nearlyFullDisk")
        return deviceStep(kind);
    if (kind == "lostSignIn")
        return outage_ ? std::string() : loseSignIn();
    return serviceStep(kind);
}

// Takes one step. Endings are drawn before the weights are asked, in a fixed order. A number is
// drawn only when there is something to end: with nothing held, down or full, just the weighted
// draw is made. An outage ends at one draw in three and so lasts a few steps on average.
std::string DriveScenario::nextStep(const std::vector<std::pair<std::string, int>>& weights, int total)
{
    // What a step started goes on for a while, then ends by itself.
    if (held_ && !outage_ && pick(4) == 0)
        return releaseUploads(pick(3) == 0);
    if (outage_ && pick(3) == 0)
        return endOutage();
    if (signedOut_ && !outage_ && pick(4) == 0)
        return signInAgain();
    for (auto& device : devices_)
        if (device->diskFilled && pick(4) == 0)
            return freeDisk(*device);
    auto down = std::find_if(devices_.begin(), devices_.end(), [](const auto& device) { return !device->up; });
    if (down != devices_.end() && pick(2) == 0)
        return restart(**down);
    int chosen = static_cast<int>(pick(static_cast<std::size_t>(total)));
    for (const auto& [kind, weight] : weights) {
        // Walks the weights as lengths on a line. With create 3 and overwrite 2, a drawn 4 is not
        // below 3, becomes 1, and falls to overwrite. A weight of 0 can never be hit.
        if (chosen < weight) {
            try {
                // Caught here as well as in play(), because here the kind is known and can be
                // named in the line. The step counts as taken.
                return step(kind);
            } catch (const std::exception& error) {
                return kind + " not taken: " + error.what();
            }
        }
        chosen -= weight;
    }
    return {};
}

void DriveScenario::play()
{
    const auto& mix = options_.mix;
    const std::vector<std::pair<std::string, int>> weights = {
        {"create", mix.create},
        {"overwrite", mix.overwrite},
        {"append", mix.append},
        {"rename", mix.rename},
        {"move", mix.move},
        {"remove", mix.remove},
        {"newFolder", mix.newFolder},
        {"pin", mix.pin},
        {"unpin", mix.unpin},
        {"openPlaceholder", mix.openPlaceholder},
        {"pause", mix.pause},
        {"colleagueCreate", mix.colleagueCreate},
        {"colleagueVersion", mix.colleagueVersion},
        {"colleagueRename", mix.colleagueRename},
        {"colleagueMove", mix.colleagueMove},
        {"colleagueTrash", mix.colleagueTrash},
        {"colleagueErase", mix.colleagueErase},
        {"colleagueEraseCollection", mix.colleagueEraseCollection},
        {"colleagueRemoveFromCollection", mix.colleagueRemoveFromCollection},
        {"colleagueUnshareCollection", mix.colleagueUnshareCollection},
        {"colleagueOptOut", mix.colleagueOptOut},
        {"signOutNotChosen", mix.signOutNotChosen},
        {"busy", mix.busy},
        {"dropped", mix.dropped},
        {"lostAnswer", mix.lostAnswer},
        {"heldUploads", mix.heldUploads},
        {"outage", mix.outage},
        {"finalRefusal", mix.finalRefusal},
        {"lostSignIn", mix.lostSignIn},
        {"kill", mix.kill},
        {"quit", mix.quit},
        {"nearlyFullDisk", mix.nearlyFullDisk},
    };
    int total = 0;
    for (const auto& [kind, weight] : weights)
        total += weight;
    // Without any weight there is nothing to draw from, and pick(0) must not be called.
    if (total == 0)
        return;
    auto describe = [this] { return report(); };
    // Steps that could not be taken are repeated with a new draw, so a bound on the attempts is
    // needed: 50 steps allow 1000. A mix that can do nothing, such as renames in an empty
    // collection, would otherwise run forever.
    for (int attempt = 0; stepNumber_ < options_.steps && attempt < 20 * options_.steps; ++attempt) {
        std::string line;
        // Raised before the step, because the ledger and the failures note this number while the
        // step runs. It is taken back below when nothing was done, so numbers match the printed
        // lines without gaps.
        ++stepNumber_;
        {
            // A fresh watch for each attempt, ended with this block. The limit leaves room for the
            // longest waits within a step, such as 90 seconds for a mount.
            StepWatch watch(describe, 300);
            try {
                line = nextStep(weights, total);
            } catch (const std::exception& error) {
                // The service refused a colleague's change or a control call: nothing happened.
                line = std::string("not taken: ") + error.what();
            }
        }
        if (line.empty()) {
            --stepNumber_;
            continue;
        }
        sequence_.push_back(fmt::format("{:3}  {}", stepNumber_, line));
        // Live, so that a run that hangs shows where.
        std::cout << "seed " << options_.seed << " " << sequence_.back() << std::endl;
    }
}

::testing::AssertionResult DriveScenario::settle(double seconds)
{
    // One watch covers the whole of settling. It allows 120 seconds beyond the wait for quiet, for
    // the restarts that come before it.
    StepWatch watch([this] { return report(); }, seconds + 120);
    // The order counts. The service must run before it can be told to release uploads or clear
    // faults. Disks get room and the sign-in is renewed before the last devices start, so that
    // they start into a healthy state.
    if (outage_)
        sequence_.push_back("     settle: " + endOutage());
    if (held_)
        sequence_.push_back("     settle: " + releaseUploads(false));
    server().clearFaults();
    sequence_.push_back("     settle: faults cleared");
    for (auto& device : devices_)
        if (device->diskFilled)
            sequence_.push_back("     settle: " + freeDisk(*device));
    if (signedOut_)
        sequence_.push_back("     settle: " + signInAgain());
    for (auto& device : devices_)
        if (!device->up)
            sequence_.push_back("     settle: " + restart(*device));

    // Quiet: the service's records and every drive's listing unchanged for a while (longer than
    // a timeline poll and a retry after a busy answer).
    auto snapshot = [&] {
        // The snapshot leaves out what the drives' files hold and takes names and sizes instead:
        // reading contents twice a second would itself keep the drives busy. A change of content
        // shows in the hash on the service.
        std::ostringstream text;
        const auto records = state();
        for (const auto& document : records["documents"])
            text << document["id"] << document.value("hash", "") << document.value("filename", "")
                 << document.value("trashed", false) << document["versions"].size() << document["folders"] << "\n";
        for (const auto& device : devices_) {
            text << device->name << ":";
            std::error_code error;
            for (auto it = fs::recursive_directory_iterator(collectionFolder(*device), error);
                 !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
                std::error_code sizeError;
                text << it->path().string() << " " << (it->is_regular_file(sizeError) ? it->file_size(sizeError) : 0) << "\n";
            }
        }
        return text.str();
    };
    constexpr double kQuiet = 15;
    std::string last = snapshot();
    std::uint64_t changes = 0;
    // The quiet time is measured on a number, so each change of the snapshot raises a counter. 15
    // seconds without a rise count as rest, looked at every half second.
    const bool quiet = waitUntilQuiet(
        [&] {
            if (auto now = snapshot(); now != last) {
                last = std::move(now);
                ++changes;
            }
            return changes;
        },
        kQuiet, seconds, 0.5);
    if (!quiet)
        return ::testing::AssertionFailure() << "the service and the drives did not come to rest within " << seconds << " s";
    return ::testing::AssertionSuccess();
}

// Judges the run by the ledger: bytes still owed must live somewhere, and bytes found anywhere
// must have been written by someone. It is meant for after settle(), since an upload still under
// way would look like a loss or like one document too few. It begins with what was seen during the
// run.
std::vector<std::string> DriveScenario::breaches()
{
    std::vector<std::string> found = seen_;
    const auto records = state();
    for (const auto& document : records["documents"]) {
        auto deleted = deletedDocuments_.find(document["id"].get<std::string>());
        // A delete on a device releases all versions of the document, but only if the service
        // really put it in the trash. If the delete never arrived, its versions stay subject to
        // the check.
        if (deleted != deletedDocuments_.end() && document.value("trashed", false))
            for (const auto& version : document["versions"])
                replaced(version.value("hash", ""), deleted->second);
    }
    // Where bytes live on: the current version of a live document, or a file on a drive.
    std::map<std::string, std::string> live;  // MD5 -> where
    for (const auto& document : records["documents"])
        if (!document.value("trashed", false))
            live.emplace(document.value("hash", ""), "the service's document " + document["id"].get<std::string>());
    for (const auto& device : devices_) {
        const fs::path root = collectionFolder(*device);
        for (const auto& entry : listing(*device)) {
            if (entry.folder || entry.placeholder)
                continue;
            const int descriptor = ::open((root / entry.relative).c_str(), O_RDONLY | O_CLOEXEC);
            const auto read = descriptor < 0 ? std::nullopt : readAll(descriptor);
            // Saved before close(), which may set errno itself.
            const int problem = errno;
            if (descriptor >= 0)
                ::close(descriptor);
            if (!read) {
                // Not a loss by itself: the bytes it should hold must then be found elsewhere.
                notes_.push_back("device " + device->name + " cannot read its file " + entry.relative + ": " +
                                 errorText(problem));
                continue;
            }
            const std::string& content = *read;
            const auto hash = md5Hex(content);
            live.emplace(hash, "device " + device->name + "'s " + entry.relative);
            // Looks at all files shown, conflict copies included. Their content has to be one that
            // was written whole, just like that of any other file.
            if (!written_.contains(hash))
                found.push_back(fmt::format("made up: device {}'s file {} holds {} bytes ({}) that nobody wrote whole",
                                            device->name, entry.relative, content.size(), shortHash(hash)));
        }
    }
    // Bytes set aside when what held them was taken away: plain files the person finds beside the drive.
    for (const auto& device : devices_) {
        std::error_code error;
        for (fs::recursive_directory_iterator it(device->client.home().home() / "Quorvia Kept Files", error), end;
             !error && it != end; it.increment(error)) {
            std::error_code kindError;
            if (!it->is_regular_file(kindError))
                continue;
            const std::string content = contentOf(it->path());
            const auto hash = md5Hex(content);
            live.emplace(hash, "device " + device->name + "'s kept file " + it->path().filename().string());
            if (!written_.contains(hash))
                found.push_back(fmt::format("made up: device {}'s kept file {} holds {} bytes ({}) that nobody wrote whole",
                                            device->name, it->path().string(), content.size(), shortHash(hash)));
        }
    }
    // What is neither replaced nor found in any of the places above is lost. This has to come
    // after all three places have been gathered, or content kept aside would be reported by
    // mistake.
    for (const auto& [hash, item] : written_) {
        if (!item.replacedBy.empty() || live.contains(hash))
            continue;
        // Adds where the bytes are on the service, if they are: as an old version or in the trash.
        // That tells an upload that was wrongly superseded from one that never arrived.
        std::string trace;
        for (const auto& document : records["documents"])
            for (const auto& version : document["versions"])
                if (version.value("hash", "") == hash)
                    trace = fmt::format(" (version {} of document {}{})", version.value("version", 0),
                                        document["id"].get<std::string>(),
                                        document.value("trashed", false) ? ", in the trash" : "");
        found.push_back(fmt::format("lost: {} bytes ({}) written by {} at step {} as {}: not current on the service, on no "
                                    "drive{}",
                                    item.size, shortHash(hash), item.who, item.step, item.path,
                                    trace.empty() ? ", on the service in no version" : trace));
    }
    // Checks the whole history, trashed documents too. An upload of half a file shows here even
    // when a later, right version has already covered it on the drives.
    for (const auto& document : records["documents"])
        for (const auto& version : document["versions"])
            if (!written_.contains(version.value("hash", "")))
                found.push_back(fmt::format("made up: version {} of document {} \"{}\" holds {} bytes ({}) that nobody "
                                            "wrote whole",
                                            version.value("version", 0), document["id"].get<std::string>(),
                                            version.value("filename", ""), version.value("size", 0),
                                            shortHash(version.value("hash", ""))));
    return found;
}

// A stricter check for one device with nobody else at work: the drive and the service must then
// hold the same tree. Conflict copies and doubled documents are failures here, while breaches()
// does not object to them. It compares the first device alone.
std::vector<std::string> DriveScenario::singlePersonBreaches()
{
    std::vector<std::string> found;
    const auto& device = *devices_.front();
    const auto server = subtree(serverTree(this->server(), kTenant), "Work");
    const auto drive = driveTree(collectionFolder(device));
    for (const auto& [path, item] : drive) {
        const std::string name = fs::path(path).filename().string();
        if (name.find(kConflictMark) != std::string::npos) {
            found.push_back("conflict copy on the drive: " + path);
            continue;
        }
        if (!item.folder && isPlaceholderName(name)) {
            // "Alpha/a.txt.quorvia" becomes "Alpha/a.txt", the path under which the service must
            // hold the document. A placeholder has no content to compare.
            const std::string real = path.substr(0, path.size() - std::string(kPlaceholderSuffix).size());
            if (!server.contains(real))
                found.push_back("a placeholder without its document on the service: " + path);
            continue;
        }
        auto other = server.find(path);
        if (other == server.end())
            found.push_back("only on the drive: " + path);
        else if (!(other->second == item))
            found.push_back(fmt::format("not current on the service: {} (drive {} {}, service {} {})", path, item.size,
                                        shortHash(item.hash), other->second.size, shortHash(other->second.hash)));
    }
    // The other direction: what the service holds must be on the drive, as the file or as its
    // placeholder.
    for (const auto& [path, item] : server)
        if (!drive.contains(path) && !drive.contains(path + kPlaceholderSuffix))
            found.push_back("only on the service: " + path);
    for (const auto& place : duplicatedDocuments(this->server(), kTenant))
        found.push_back("more than one document for one file: " + place);
    return found;
}

// Stops the clients that are up, then looks at the logs. In this order the lines written while
// quitting are checked too. Devices that are down have their logs checked as well. No step can
// follow, as no drive is mounted afterwards.
std::vector<std::string> DriveScenario::finish()
{
    std::vector<std::string> found;
    for (auto& device : devices_) {
        if (device->up) {
            if (auto stopped = device->client.stop(60); !stopped)
                found.push_back("device " + device->name + " did not quit cleanly: " + stopped.message());
            device->up = false;
        }
        if (auto clean = device->client.logsAreFreeOfSecrets(); !clean)
            found.push_back("device " + device->name + ": " + clean.message());
    }
    return found;
}

// Uses just what the scenario has kept in memory and asks neither the service nor a drive. The
// watch calls it when one of these may be hanging, so it must not wait for them.
std::string DriveScenario::report() const
{
    std::ostringstream text;
    text << "seed " << options_.seed << ", " << devices_.size() << " device(s), " << sequence_.size()
         << " steps; the sequence:\n";
    for (const auto& line : sequence_)
        text << line << "\n";
    for (const auto& note : notes_)
        text << "note: " << note << "\n";
    return text.str();
}

// The full path stands with each excerpt, so that the whole log can be opened when the home is
// kept.
std::string DriveScenario::logTails(std::size_t lines) const
{
    std::string text;
    for (const auto& device : devices_)
        text += "device " + device->name + "'s log (" + (device->client.home().logsDirectory() / "quorvia.log").string() +
                "), last lines:\n" + device->client.logTail(lines);
    return text;
}

}  // namespace quorvia::test
