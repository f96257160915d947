/*
 * Runs the real client on its mounted drive while the reference service refuses or drops chosen
 * requests, and checks that other files still get through and that the client's log and desktop
 * notices give the reason. One test calls the row methods in table order on one fixture, so the
 * rows share a client, a service, a drive and a private bus with its own notification server. A
 * row stages faults, writes files on the drive, then polls the service's documents, its request
 * journal, the client's log and the notices file until a deadline. Faults are cleared between
 * rows, but files, log text and notices stay, so a row needs file names of its own and a journal
 * position taken within it.
 */
#include "integration/Timeline/TimelineDriveTest.h"
#include "support/ChildProcess.h"
#include "support/PrivateBus.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <map>
#include <thread>

namespace quorvia::test {
namespace {

using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so setting the machine's date during a row cannot change a timing.
double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A file or document that fails or waits holds nothing else back, and the person is told why.
// The real client on its drive, the reference service failing on cue, Bob changing things as a
// colleague, and a notification service of the test's own. Each row prints what it staged.
class FailingFilesTest : public TimelineDriveTest {
protected:
    // The folder's id, not its name: seed() files the hundred documents under it, and the
    // sync-container command names it as tenant.id.
    static constexpr const char* kFolderOfHundred = "fh";

    // The bus and the notification server start before the base fixture's SetUp, so bus.address()
    // already has its value when clientEnvironment() is asked for it. A failed ASSERT here returns
    // before notificationServer is made.
    void SetUp() override
    {
        ASSERT_TRUE(bus.start());
        notices = client.home().root() / "notices.jsonl";
        ChildProcess::Options options;
        options.arguments = {QUORVIA_NOTIFICATION_SERVER, bus.address(), notices.string()};
        options.output = client.home().root() / "notification-server.txt";
        // Both streams of the notification server go to one file; the notices themselves go to the
        // separate path given as its last argument.
        options.errors = options.output;
        notificationServer = std::make_unique<ChildProcess>(std::move(options));
        TimelineDriveTest::SetUp();
    }
    // Ends things in the reverse order of SetUp. GoogleTest runs TearDown even after a fatal
    // failure in SetUp, so notificationServer may still be null here.
    void TearDown() override
    {
        TimelineDriveTest::TearDown();
        if (notificationServer && notificationServer->running()) {
            notificationServer->signal(SIGTERM);
            notificationServer->waitForExit(10);
        }
    }
    std::map<std::string, std::string> clientEnvironment() const override { return {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}}; }

    nlohmann::json seed() override
    {
        auto seed = TimelineDriveTest::seed();
        auto& acme = seed["tenants"][0];
        acme["folders"].push_back({{"id", kFolderOfHundred}, {"name", "Hundred"}, {"collection", "c191"}, {"parent", "none"}});
        for (int i = 0; i < 100; ++i) {
            // The last five the service cannot serve: newest, and first by identifier in the
            // container's listing (newest first), so that they are the first to take the five
            // download slots.
            const std::string name = hundredName(i);
            // The ids h0 to h99 and the text "content of <name>" are relied on by
            // syncOfHundredWithFiveFailing(), which builds fault paths from the ids and compares
            // the downloaded files with that text.
            acme["documents"].push_back({{"id", "h" + std::to_string(i)}, {"filename", name}, {"owner", kBob},
                                         {"content", "content of " + name}, {"folders", {kFolderOfHundred}}});
        }
        return seed;
    }

    fs::path mine(const std::string& name) const { return acme("My Documents") / name; }
    // True for 95 to 99, the five documents the sync row makes fail.
    static bool failsOfHundred(int i) { return i >= 95; }
    // Gives "item 0.r3" to "item 94.r3" and "failing 95.r3f" to "failing 99.r3f". The differing
    // first word lets the sync row find notices about the failing ones by the start of their text.
    static std::string hundredName(int i)
    {
        return failsOfHundred(i) ? "failing " + std::to_string(i) + ".r3f" : "item " + std::to_string(i) + ".r3";
    }

    // Returns every untrashed document of that name, so a caller can tell a duplicate from a
    // single one.
    std::vector<nlohmann::json> documentsNamed(const std::string& name, const std::string& tenant = kTenant)
    {
        std::vector<nlohmann::json> found;
        const auto state = client.server().tenantState(tenant);
        for (const auto& document : state["documents"])
            if (document.value("filename", "") == name && !document.value("trashed", false))
                found.push_back(document);
        return found;
    }
    // True only when exactly one untrashed document has the name and its hash is that of
    // `content`. A second document of the same name makes this false even if both hold the right
    // bytes, so an upload carried out twice does not pass.
    bool onService(const std::string& name, const std::string& content, const std::string& tenant = kTenant)
    {
        const auto found = documentsNamed(name, tenant);
        return found.size() == 1 && found[0].value("hash", "") == md5Hex(content);
    }
    // Writes a new file into "My Documents" and waits until the service holds it; its id.
    std::string created(const std::string& name, const std::string& content)
    {
        // The outcome of the wait is read from `id`: it stays empty if the file did not arrive
        // within 60 s, and callers must check for that before building a fault path from it.
        writeContent(mine(name), content);
        std::string id;
        waitUntil(
            [&] {
                if (onService(name, content))
                    id = documentsNamed(name)[0].value("id", "");
                return !id.empty();
            },
            60, 0.2);
        if (id.empty())
            std::cout << "         " << name << " is not on the service: " << nlohmann::json(documentsNamed(name)).dump()
                      << ", expected " << md5Hex(content) << std::endl;
        return id;
    }
    // The requests to `path` (empty: any) since `since`, with the given status (0: any).
    std::vector<nlohmann::json> requestsTo(std::uint64_t since, const std::string& method, const std::string& path, int status = 0)
    {
        // Paths are compared whole, so a path with a suffix after the id is not found by the plain
        // document path; the sync row passes an empty path for that reason.
        std::vector<nlohmann::json> found;
        for (const auto& entry : client.server().journal(since))
            if (entry.value("method", "") == method && (path.empty() || entry.value("path", "") == path) &&
                (status == 0 || entry.value("status", 0) == status))
                found.push_back(entry);
        return found;
    }
    // Answers matching requests with `status` until the rule is taken away, by the returned id
    // through removeFault() or by clearFaults(). The faults meant for a single request are added
    // directly, with times 1 instead of 0.
    std::string failAlways(const std::string& method, const std::string& path, int status, nlohmann::json headers = nullptr)
    {
        nlohmann::json rule = {{"method", method}, {"path", path}, {"status", status}, {"body", "{}"},
                               {"content-type", "application/json"}, {"times", 0}};
        if (!headers.is_null())
            rule["headers"] = headers;
        return client.server().addFault(rule);
    }
    void removeFault(const std::string& id) { client.server().control("DELETE", "faults/" + id); }
    std::string clientLog() { return readTextFile(client.home().logsDirectory() / "quorvia.log"); }
    // Searches the whole log, including what earlier rows left there, so the text should name a
    // file that only the calling row uses.
    bool logSays(const std::string& text) { return clientLog().find(text) != std::string::npos; }
    // The notices shown whose text holds `part` (and `alsoPart`).
    int noticesSaying(const std::string& part, const std::string& alsoPart = "") const
    {
        // Counts over the whole notices file, not since a point in time. A file that does not
        // exist yet gives 0.
        int count = 0;
        std::ifstream log(notices);
        for (std::string line; std::getline(log, line);) {
            // Parsing without exceptions turns a line that is not valid JSON, such as one still
            // being written, into a discarded value, which the next check skips; a later poll
            // reads it whole.
            const auto notice = nlohmann::json::parse(line, nullptr, false);
            if (!notice.is_object())
                continue;
            // Body and summary are joined so that the text may stand in either. An empty
            // `alsoPart` is found in any string and so adds no condition.
            const std::string text = notice.value("body", "") + " " + notice.value("summary", "");
            if (text.find(part) != std::string::npos && text.find(alsoPart) != std::string::npos)
                ++count;
        }
        return count;
    }
    // A colleague's rename of a document of Dana's reaches the drive within two polls.
    ::testing::AssertionResult colleagueRenameArrives(const std::string& id, const std::string& newName)
    {
        // Sent straight to the service as Bob, past the client, so the drive can learn of the new
        // name only from the service.
        const auto reply = api->postJson("document/" + id, {{"action", "rename"}, {"params", {{"filename", newName}}}}, bob);
        if (reply.status != 200)
            return ::testing::AssertionFailure() << "the rename was refused: " << reply.body;
        // Timed from the service's acceptance of the rename, so the time the request itself took
        // is not counted.
        const auto start = Clock::now();
        if (!waitUntil([&] { return fs::exists(mine(newName)); }, 2 * kOnePoll, 0.1))
            return ::testing::AssertionFailure() << newName << " is not on the drive after two polls";
        std::cout << "         the colleague's rename reached the drive after " << secondsSince(start) << " s" << std::endl;
        return ::testing::AssertionSuccess();
    }
    // Runs a second process of the client's binary with --command, on the same home, resources and
    // bus as the running client. The caller gets its exit status and output.
    ChildProcess::Result command(const std::string& name, const std::string& argument)
    {
        ChildProcess::Options options;
        options.arguments = {SignedInClient::binary("src/quorvia").string(), "--command", name, argument};
        options.environment = client.home().environment();
        options.environment["QUORVIA_RESOURCES_DIR"] = client.resourcesDirectory().string();
        options.environment["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
        return ChildProcess::run(std::move(options), 60);
    }
    static void row(const std::string& name, const std::string& staged)
    {
        std::cout << "[ row ] " << name << "\n         staged: " << staged << std::endl;
    }

public:
    // The rows, in the order the table runs them.
    void storageFullOnTwo();
    void oneDocumentAlways500();
    void syncOfHundredWithFiveFailing();
    void programWritingWithoutPause();
    void gatewayErrorAfterCommit();
    void retryAfterAndNetworkReturn();
    void colleagueRenameWhileUploadWaits();

protected:
    // Declared before notificationServer, so it is destroyed after it and the bus outlasts the
    // process connected to it.
    PrivateBus bus;
    // One JSON object a line, written by the notification server and read by noticesSaying().
    fs::path notices;
    std::unique_ptr<ChildProcess> notificationServer;
};

// Both files are first uploaded without faults, because the refusals are set on the path of an
// existing document. The five new files are posted to /api/documents instead and are not touched
// by them.
void FailingFilesTest::storageFullOnTwo()
{
    row("507 on two documents while five others are saved and a colleague changes a third",
        "full one.r1a and full two.r1b answered 507 on every upload; five new files saved; Bob renames third.r1c");
    const std::string first = created("full one.r1a", "one"), second = created("full two.r1b", "two"),
                      third = created("third.r1c", "third");
    ASSERT_FALSE(first.empty() || second.empty() || third.empty()) << client.logTail(80);
    const auto faultOne = failAlways("POST", "/api/document/" + first, 507);
    const auto faultTwo = failAlways("POST", "/api/document/" + second, 507);
    const auto since = journalEnd();
    writeContent(mine("full one.r1a"), "one, longer");
    writeContent(mine("full two.r1b"), "two, longer");
    // Two refusals each show that both uploads have already been tried again, so the saves and the
    // rename that follow happen while the two are held back.
    ASSERT_TRUE(waitUntil([&] { return requestsTo(since, "POST", "/api/document/" + first, 507).size() >= 2 &&
                                       requestsTo(since, "POST", "/api/document/" + second, 507).size() >= 2; },
                          60, 0.2))
        << client.logTail(80);
    for (int i = 1; i <= 5; ++i)
        writeContent(mine("other " + std::to_string(i) + ".r1o"), "other " + std::to_string(i));
    EXPECT_TRUE(colleagueRenameArrives(third, "third renamed.r1c"));
    EXPECT_TRUE(waitUntil([&] {
        for (int i = 1; i <= 5; ++i)
            if (!onService("other " + std::to_string(i) + ".r1o", "other " + std::to_string(i)))
                return false;
        return true;
    }, 60, 0.2)) << "the five saves did not all reach the service\n" << client.logTail(80);
    EXPECT_TRUE(waitUntil([&] { return logSays("Transfer of full one.r1a: waiting: the service has no space left") &&
                                       logSays("Transfer of full two.r1b: waiting: the service has no space left"); }, kEventDeadlineSeconds, 0.2));
    EXPECT_TRUE(waitUntil([&] { return noticesSaying("no space is left on the service") >= 1; }, kEventDeadlineSeconds, 0.2));
    // One notice has to cover both files: a notice for each would make this count 2. The next
    // check then looks for both names in that one text.
    EXPECT_EQ(noticesSaying("no space is left on the service"), 1) << "told once, not at every attempt";
    EXPECT_EQ(noticesSaying("The uploads of full one.r1a and full two.r1b are waiting: no space is left on the service"), 1)
        << "the notice names every file the full service holds back";
    EXPECT_EQ(contentOf(mine("full one.r1a")), "one, longer") << "the unsent bytes stay";
    std::cout << "         rows: waiting: the service has no space left; notices: "
              << noticesSaying("no space is left on the service") << std::endl;

    // The service has room again: each goes up once.
    const auto room = journalEnd();
    // `room` was taken before the faults go, so no accepted upload can fall outside the counts
    // below. A second 200 for either document would mean that the same bytes were sent again.
    removeFault(faultOne);
    removeFault(faultTwo);
    EXPECT_TRUE(waitUntil([&] { return onService("full one.r1a", "one, longer") && onService("full two.r1b", "two, longer"); },
                          2 * 300, 0.5))
        << client.logTail(80);
    EXPECT_EQ(requestsTo(room, "POST", "/api/document/" + first, 200).size(), 1u);
    EXPECT_EQ(requestsTo(room, "POST", "/api/document/" + second, 200).size(), 1u);
}

// Unlike a full service, this is an error of one document, so the row also saves into a second
// tenant to show that neither its own tenant nor another is held up.
void FailingFilesTest::oneDocumentAlways500()
{
    row("one document always answered 500",
        "always.r2a answered 500 on every upload; other.r2o saved in Acme, other.r2b in Beta; Bob renames one of Dana's");
    const std::string failing = created("always.r2a", "first"), renamed = created("renamed by bob.r2c", "bob's");
    ASSERT_FALSE(failing.empty() || renamed.empty());
    const auto fault = failAlways("POST", "/api/document/" + failing, 500);
    const auto since = journalEnd();
    writeContent(mine("always.r2a"), "second");
    ASSERT_TRUE(waitUntil([&] { return requestsTo(since, "POST", "/api/document/" + failing, 500).size() >= 2; }, 60, 0.2));
    writeContent(mine("other.r2o"), "acme's other");
    const auto beta = tenantFolder("Beta Studio") / "Projects" / "other.r2b";
    writeContent(beta, "beta's other");
    // The drive shows the tenant as "Beta Studio", while the service's state is asked for by its
    // id, "beta".
    EXPECT_TRUE(waitUntil([&] { return onService("other.r2o", "acme's other") && onService("other.r2b", "beta's other", "beta"); },
                          60, 0.2))
        << client.logTail(80);
    EXPECT_TRUE(colleagueRenameArrives(renamed, "renamed by bob 2.r2c"));
    EXPECT_TRUE(waitUntil([&] { return logSays("Transfer of always.r2a: retrying: the service met an error since "); }, kEventDeadlineSeconds, 0.2));
    EXPECT_EQ(contentOf(mine("always.r2a")), "second");
    // Told once it has lasted a minute, with its reason, and once only.
    const std::string told = "The upload of always.r2a is waiting: the service met an error since";
    // The deadline is well past the minute after which the notice is due, which leaves time for
    // the attempts and for a slow machine.
    EXPECT_TRUE(waitUntil([&] { return noticesSaying(told) >= 1; }, 180, 0.5)) << "the lasting 500 was never told";
    const auto toldAt = journalEnd();
    // Waits up to 90 s for one more refusal after the notice, so that the count below also covers
    // an attempt that could have told the person again.
    waitUntil([&] { return !requestsTo(toldAt, "POST", "/api/document/" + failing, 500).empty(); }, 90, 0.5);
    EXPECT_EQ(noticesSaying(told), 1) << "told once, not at every attempt";
    std::cout << "         row: retrying: the service met an error since …; notices: " << noticesSaying(told) << std::endl;
    removeFault(fault);
    EXPECT_TRUE(waitUntil([&] { return onService("always.r2a", "second"); }, 2 * 300, 0.5)) << "nothing of it is lost";
}

void FailingFilesTest::syncOfHundredWithFiveFailing()
{
    row("a sync of 100 documents, five of which always answer 500",
        "Hundred (100 of Bob's documents) chosen for offline use; five of them (failing *.r3f, first in the listing, "
        "as many as the download slots) answered 500 on every download");
    // The part after the semicolon limits the fault to paths of the form that the journal scan
    // below counts as downloads; plain requests for the same documents are still answered.
    for (int i = 0; i < 100; ++i)
        if (failsOfHundred(i))
            failAlways("GET", "/api/document/h" + std::to_string(i) + ";*", 500);
    ASSERT_TRUE(waitUntil([&] { return namesIn(acme("My Documents")).contains("Hundred"); }, kEventDeadlineSeconds, 0.2));
    const auto since = journalEnd();
    // The command's exit does not mean that the files are there; localCount() below waits for
    // them.
    ASSERT_EQ(command("sync-container", std::string(kTenant) + "." + kFolderOfHundred).status, 0);
    const auto folder = acme("My Documents/Hundred");
    // Counts a file only when its bytes are right, so a name that is merely listed does not count.
    // The most it can reach is 100 - 5 = 95.
    auto localCount = [&] {
        int count = 0;
        for (int i = 0; i < 100; ++i)
            if (!failsOfHundred(i) && contentOf(folder / hundredName(i)) == "content of " + hundredName(i))
                ++count;
        return count;
    };
    EXPECT_TRUE(waitUntil([&] { return localCount() == 95; }, 180, 0.5)) << localCount() << " of 95\n" << client.logTail(80);

    // Had a waiting download kept its slot, nothing else could be answered once each of the five
    // had been refused: they would hold all five slots.
    std::map<std::string, std::uint64_t> firstRefusal;
    std::vector<std::uint64_t> served;
    for (const auto& entry : client.server().journal(since)) {
        const std::string path = entry.value("path", "");
        if (entry.value("method", "") != "GET" || !path.starts_with("/api/document/h") || path.find(';') == std::string::npos)
            continue;
        // Cuts the id out from between the prefix and the semicolon: in "/api/document/h95;x" the
        // prefix is 14 characters and the semicolon is at 17, so substr(14, 3) gives "h95".
        const std::string id = path.substr(std::string("/api/document/").size(), path.find(';') - std::string("/api/document/").size());
        // try_emplace leaves an entry that exists alone, so the retries of a document do not move
        // its first refusal.
        if (entry.value("status", 0) == 500)
            firstRefusal.try_emplace(id, entry.value("seq", std::uint64_t{0}));
        else if (entry.value("status", 0) == 200)
            served.push_back(entry.value("seq", std::uint64_t{0}));
    }
    // The largest of the first refusals is the point by which each of them had been refused once.
    // With first refusals at 10, 11, 12, 13 and 40 it is 40; of downloads served at 20 and 41 only
    // the second counts as served after.
    std::uint64_t allRefused = 0;
    for (const auto& [id, seq] : firstRefusal)
        allRefused = std::max(allRefused, seq);
    const auto servedAfter = std::count_if(served.begin(), served.end(), [&](std::uint64_t seq) { return seq > allRefused; });
    std::cout << "         refused: " << firstRefusal.size() << " of 5; downloads served after all five were refused once: "
              << servedAfter << " of " << served.size() << std::endl;
    // With fewer than five refused, the point taken above would come too early and the count of
    // later downloads would prove nothing about the slots.
    EXPECT_EQ(firstRefusal.size(), 5u);
    EXPECT_GE(servedAfter, 10) << "the five waiting downloads held the download slots";

    // Each of the five says why it waits; the condition is told once, when it has lasted.
    for (int i = 95; i < 100; ++i)
        EXPECT_TRUE(waitUntil([&] { return logSays("Transfer of " + hundredName(i) + ": retrying: the service met an error since "); }, 60, 0.5))
            << hundredName(i);
    // Split in two because the names listed between the parts depend on which downloads the notice
    // covers. The final count uses the first part alone, so a further notice giving another reason
    // would be counted as well.
    const std::string told = "The download of failing ", reason = " is waiting: the service met an error since ";
    EXPECT_TRUE(waitUntil([&] { return noticesSaying(told, reason) >= 1; }, 180, 0.5)) << "the lasting 500 was never told";
    const auto toldAt = journalEnd();
    // Any GET answered 500 will do here, since the five failing downloads share one notice.
    waitUntil([&] { return !requestsTo(toldAt, "GET", "", 500).empty(); }, 90, 0.5);
    EXPECT_EQ(noticesSaying(told), 1) << "told once for the five, not at every attempt";
    std::cout << "         local: " << localCount() << " of 95; the five show: retrying: the service met an error since …; "
              << "notices: " << noticesSaying(told) << std::endl;
    client.server().clearFaults();
}

void FailingFilesTest::programWritingWithoutPause()
{
    row("a program appending a line every 100 ms for a minute while another file is saved",
        "log.r4l appended (open, append, close) every 100 ms for 60 s; saved.r4s written 10 s in");
    // `writing` tells this thread when the writer is done; `written` collects what the file should
    // hold at the end.
    std::atomic<bool> writing{true};
    std::string written;
    std::mutex mutex;
    const auto log = mine("log.r4l");
    std::thread writer([&] {
        const auto start = Clock::now();
        for (int line = 0; secondsSince(start) < 60; ++line) {
            const std::string text = "line " + std::to_string(line) + "\n";
            // Opened and closed anew for each line, so the client sees a long run of short writes
            // with a close after each, not one file held open.
            const int descriptor = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (descriptor >= 0) {
                // Only a line written whole is added to `written`, so a failed open or write does
                // not spoil the comparison at the end.
                if (::write(descriptor, text.data(), text.size()) == static_cast<ssize_t>(text.size())) {
                    std::lock_guard lock(mutex);
                    written += text;
                }
                ::close(descriptor);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        writing = false;
    });
    // With 10 of the 60 s gone, about 50 s of appending remain in which the other file can go up.
    // Until writer.join() this function must not return early, for instance through an ASSERT:
    // destroying a thread that is still joinable ends the whole process.
    std::this_thread::sleep_for(std::chrono::seconds(10));
    writeContent(mine("saved.r4s"), "saved while the log grows");
    bool savedWhileWriting = false, logWentUpWhileWriting = false;
    // Both flags stay true once set, so it is enough that a look during the writing found the file
    // on the service.
    while (writing) {
        savedWhileWriting = savedWhileWriting || onService("saved.r4s", "saved while the log grows");
        // Any version of the log counts here, since its content changes faster than it could be
        // compared; the exact bytes are checked after the writer has stopped.
        logWentUpWhileWriting = logWentUpWhileWriting || !documentsNamed("log.r4l").empty();
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    writer.join();
    std::cout << "         saved.r4s on the service while the log was written: " << savedWhileWriting
              << "; a version of the log went up while written: " << logWentUpWhileWriting << std::endl;
    EXPECT_TRUE(savedWhileWriting) << "the other file waited for the writer to stop\n" << client.logTail(80);
    EXPECT_TRUE(logWentUpWhileWriting) << "the log went up only once it was quiet";
    // Reads `written` without the lock, which is sound only because the writer has been joined.
    EXPECT_TRUE(waitUntil([&] { return onService("log.r4l", written); }, 120, 0.5)) << "the log's exact bytes once quiet";
}

void FailingFilesTest::gatewayErrorAfterCommit()
{
    row("502 after the service committed a new document",
        "the next POST documents carried out, then answered 502; committed.r5a saved");
    // The document is stored although the client is told 502, and only this one request is
    // affected. A client that simply posted again would leave two documents of the same name.
    client.server().addFault({{"method", "POST"}, {"path", "/api/documents"}, {"status", 502}, {"after-commit", true},
                              {"body", "bad gateway"}, {"times", 1}});
    writeContent(mine("committed.r5a"), "once only");
    // This line in the log shows that the client found its own document instead of creating
    // another, so the count below is taken after that decision.
    EXPECT_TRUE(waitUntil([&] { return logSays("The service already holds committed.r5a as "); }, 90, 0.2))
        << client.logTail(80);
    EXPECT_EQ(documentsNamed("committed.r5a").size(), 1u) << "one document on the service";
    EXPECT_TRUE(onService("committed.r5a", "once only"));
}

void FailingFilesTest::retryAfterAndNetworkReturn()
{
    row("Retry-After as seconds and as an HTTP date; the network coming back",
        "later.r6a answered 503 with Retry-After \" 7 \", then 503 with a date 8 s ahead; the service stopped while "
        "offline.r6n is saved, then started again");
    const std::string id = created("later.r6a", "v1");
    ASSERT_FALSE(id.empty());
    const std::string path = "/api/document/" + id;
    // Refuses the next upload once with the given headers and returns the seconds from that 503 to
    // the 200 that follows. It returns 0 when there was not exactly one of each, which fails the
    // lower bounds checked below.
    auto gapAfterFault = [&](const nlohmann::json& headers, const std::string& content) {
        client.server().addFault({{"method", "POST"}, {"path", path}, {"status", 503}, {"headers", headers}, {"times", 1}});
        const auto since = journalEnd();
        writeContent(mine("later.r6a"), content);
        // Timed by the service's own clock: a busy machine delays the test's looks, not its answers.
        if (!waitUntil([&] { return requestsTo(since, "POST", path, 200).size() == 1; }, 120, 0.2))
            return 0.0;
        const auto refused = requestsTo(since, "POST", path, 503), sent = requestsTo(since, "POST", path, 200);
        if (refused.size() != 1)
            return 0.0;
        return sent[0].value("at", 0.0) - refused[0].value("at", 0.0);
    };
    // The spaces around the 7 are part of the test: the value has to be understood with them.
    const double secondsGap = gapAfterFault({{"Retry-After", " 7 "}}, "v2");
    std::time_t at = std::time(nullptr) + 8;
    std::tm parts{};
    ::gmtime_r(&at, &parts);
    // HTTP dates are in GMT, hence gmtime_r rather than local time; the day and month names from
    // strftime are English in the C locale.
    char date[64];
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    const double dateGap = gapAfterFault({{"Retry-After", date}}, "v3");
    std::cout << "         next attempt " << secondsGap << " s after \" 7 \", " << dateGap << " s after " << date << std::endl;
    // Allows half a second less than the 7 s asked for.
    EXPECT_GE(secondsGap, 6.5);
    // std::time drops the fraction of a second, so the date lies between 7 and 8 s ahead, and the
    // time the save takes to reach the service comes off that too. A bound of 5.5 leaves at least
    // 1.5 s for it.
    EXPECT_GE(dateGap, 5.5);
    EXPECT_TRUE(onService("later.r6a", "v3")) << client.logTail(120);

    // Attempts get no answer and the waits between them grow; the network goes and comes back
    // while the upload waits: it goes without waiting the rest of its wait.
    client.server().addFault({{"method", "POST"}, {"path", "/api/documents"}, {"drop", true}, {"times", 0}});
    // A new file, so its upload is posted to /api/documents, where the fault drops it.
    writeContent(mine("offline.r6n"), "made offline");
    const std::string waits = "The upload of offline.r6n waits ";
    double lastWait = 0;
    Clock::time_point waitStarted{};
    std::size_t seen = 0;
    // Notes a wait begun since the last look, as begun at `now`.
    auto lookAtWaits = [&](Clock::time_point now) {
        // Finds the last announced wait and reads the number right after the text, so "waits 32 s"
        // would give 32. If several began since the last look, only the latest is kept, as that is
        // the one now running.
        const std::string text = clientLog();
        std::size_t count = 0, last = std::string::npos;
        for (std::size_t at = text.find(waits); at != std::string::npos; at = text.find(waits, at + 1)) {
            ++count;
            last = at;
        }
        if (count > seen) {
            seen = count;
            waitStarted = now;
            lastWait = std::stod(text.substr(last + waits.size()));
        }
    };
    // A wait of at least 29 s leaves enough of it to tell an early start from one that sat it out.
    // Looking every 0.05 s keeps the noted start close to the real one.
    ASSERT_TRUE(waitUntil([&] {
        lookAtWaits(Clock::now());
        return lastWait >= 29;
    }, 180, 0.05)) << client.logTail(60);
    const auto unreachableBefore = [&] {
        std::size_t count = 0;
        const std::string text = clientLog();
        for (std::size_t at = text.find("The service cannot be reached."); at != std::string::npos;
             at = text.find("The service cannot be reached.", at + 1))
            ++count;
        return count;
    };
    // Earlier rows or attempts may have logged the same sentence, so only a count above this one
    // shows that the client noticed this outage.
    const std::size_t before = unreachableBefore();
    // Cleared before the stop, so that the first upload after the service returns is not dropped.
    client.server().clearFaults();
    const auto stopped = Clock::now();
    client.server().stop();
    ASSERT_TRUE(waitUntil([&] { return unreachableBefore() > before; }, kEventDeadlineSeconds, 0.1)) << client.logTail(40);
    // An attempt made while the service was away began a longer wait, at the earliest then.
    lookAtWaits(stopped);
    client.server().resume();
    const auto back = Clock::now();
    // The deadline is far longer than the wait itself, so a client that sits out its wait still
    // arrives here and fails on the comparison below, with both times printed.
    ASSERT_TRUE(waitUntil([&] { return onService("offline.r6n", "made offline"); }, 2 * 300, 0.2)) << client.logTail(60);
    const double took = secondsSince(back);
    // What was left of the wait when the service returned: a wait of 32 s begun 5 s earlier has 27
    // s to run. Taking the earliest possible start makes this smaller, so the check can only
    // become stricter.
    const double dueIn = lastWait - std::chrono::duration<double>(back - waitStarted).count();
    std::cout << "         a wait of " << lastWait << " s had " << dueIn << " s to run when the service came back; up "
              << took << " s later" << std::endl;
    EXPECT_LT(took, dueIn) << "it waited out its wait instead of going when the network came back";
}

void FailingFilesTest::colleagueRenameWhileUploadWaits()
{
    row("an upload waiting between attempts while a colleague renames another document",
        "waiting.r7a answered 503 on every upload; Bob renames renamed.r7c");
    const std::string waiting = created("waiting.r7a", "w1"), other = created("renamed.r7c", "r");
    ASSERT_FALSE(waiting.empty() || other.empty());
    const auto fault = failAlways("POST", "/api/document/" + waiting, 503);
    const auto since = journalEnd();
    writeContent(mine("waiting.r7a"), "w2");
    // After a second refusal the upload is in its cycle of attempts and waits, which is the state
    // the rename has to get past.
    ASSERT_TRUE(waitUntil([&] { return requestsTo(since, "POST", "/api/document/" + waiting, 503).size() >= 2; }, 60, 0.2));
    EXPECT_TRUE(colleagueRenameArrives(other, "renamed by bob.r7c"));
    removeFault(fault);
    // The file is not written again, so the upload has to succeed from the client's own retry.
    EXPECT_TRUE(waitUntil([&] { return onService("waiting.r7a", "w2"); }, 2 * 300, 0.5));
}

// A single test, so that the client and the drive are set up once for all rows. A fatal failure
// inside a row returns from that row's method only, and the loop goes on with the next.
TEST_F(FailingFilesTest, NoFileHoldsAnotherBackAndThePersonIsToldWhy)
{
    // The rows write into both tenants' folders without further checks, so both have to be on the
    // drive first.
    ASSERT_TRUE(waitUntil([&] { return fs::is_directory(acme("My Documents")); }, kEventDeadlineSeconds, 0.2));
    ASSERT_TRUE(waitUntil([&] { return fs::is_directory(tenantFolder("Beta Studio") / "Projects"); }, kEventDeadlineSeconds, 0.2));
    // A row runs only if it is listed here; its name is also what the environment variable selects
    // by.
    const std::pair<const char*, void (FailingFilesTest::*)()> rows[] = {
        {"storage full", &FailingFilesTest::storageFullOnTwo},
        {"always 500", &FailingFilesTest::oneDocumentAlways500},
        {"sync of 100", &FailingFilesTest::syncOfHundredWithFiveFailing},
        {"program writing", &FailingFilesTest::programWritingWithoutPause},
        {"502 after commit", &FailingFilesTest::gatewayErrorAfterCommit},
        {"Retry-After and network", &FailingFilesTest::retryAfterAndNetworkReturn},
        {"rename while waiting", &FailingFilesTest::colleagueRenameWhileUploadWaits},
    };
    // QUORVIA_FAILING_FILES_ROWS="name,name" runs only those rows.
    const std::string only = std::getenv("QUORVIA_FAILING_FILES_ROWS") ? std::getenv("QUORVIA_FAILING_FILES_ROWS") : "";
    for (const auto& [name, run] : rows) {
        // The value is not split at commas: a row runs if its whole name occurs anywhere in it,
        // and an unset or empty variable runs them all.
        if (!only.empty() && only.find(name) == std::string::npos)
            continue;
        SCOPED_TRACE(name);
        const auto start = Clock::now();
        (this->*run)();
        std::cout << "         (" << secondsSince(start) << " s)" << std::endl;
        // Also covers a row that returned early with its faults still set, which would otherwise
        // fail requests of the next one.
        client.server().clearFaults();
    }
}

}  // namespace
}  // namespace quorvia::test
