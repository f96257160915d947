/*
 * Sends real HTTP requests to local servers and checks when a request is retried, when it ends and
 * who is told of its end. TestUnit counts its success and failure blocks, Serving answers with the
 * status named in the path, and the fixture counts the reports made for each operation's
 * identifier. Back-offs pass on a virtual clock, so waits of seconds or minutes can be run
 * through. Some tests replace process-wide hooks, such as the report, a task observer or the
 * shared registry, and these have to be put back because they refer to the test's own objects. The
 * last tests check path encoding, identifiers and the back-off table without a server.
 */
#include "CoreLib/App/ScriptedServices.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/DataProvider/Collection/DPCollection.h"
#include "CoreLib/DataProvider/Root/AttemptWait.h"
#include "CoreLib/DataProvider/Root/DPCompound.h"
#include "CoreLib/DataProvider/Root/DPUnit.h"
#include "CoreLib/DataProvider/Root/QVHTTPSessionManager.h"
#include "Platform/Http/HttpError.h"
#include "Platform/NotificationCenter.h"
#include "Platform/OperationQueue.h"
#include "support/SelfSignedCertificate.h"
#include "support/VirtualMainQueue.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <thread>

using namespace quorvia;
using namespace quorvia::test;

namespace {

// A GET of `path` that counts how it ended and retries with GET.
class TestUnit : public DPUnit {
public:
    explicit TestUnit(std::string path) : path_(std::move(path)) {}
    std::string path() const override { return path_; }
    // A further attempt is the same request again, so path() is asked anew; a subclass can change
    // the answer it gets between attempts.
    void retry() override { GET(); }
    HttpSession::Success successBlock() override
    {
        // Calling done() is the block's duty: without it the operation would keep running after
        // its answer.
        return [this](const HttpTaskPtr&, const nlohmann::json&) {
            ++successes;
            done();
        };
    }
    HttpSession::Failure failureBlock() override
    {
        return [this](const HttpTaskPtr&, const Error& error) {
            lastError = error;
            ++failures;
            done();
        };
    }

    std::atomic<int> successes{0};
    std::atomic<int> failures{0};
    std::optional<Error> lastError;

private:
    std::string path_;
};

// Runs a plain or a TLS server on its own thread for as long as the object lives; the
// constructor's arguments go to the server, which is how the TLS one gets its certificate and key.
template <typename Server>
struct Serving {
    template <typename... Arguments>
    explicit Serving(Arguments&&... arguments) : server(std::forward<Arguments>(arguments)...)
    {
        // One request for each connection, so no idle connection is left open when the server is
        // stopped.
        server.set_keep_alive_max_count(1);
        server.Get("/status/(\\d+)", [](const httplib::Request& request, httplib::Response& response) {
            response.status = std::stoi(request.matches[1]);
            // Statuses below 300 carry an empty JSON object, which the success block's JSON
            // parameter needs; the others carry text that is not JSON.
            response.set_content(response.status < 300 ? "{}" : "refused", "application/json");
        });
        // Binding happens before the thread starts, so the port is known by the time the
        // constructor returns.
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        // Waits until the server is running, so that neither a request nor stop() can come before
        // it listens.
        while (!server.is_running()) {
            std::this_thread::yield();
        }
    }
    ~Serving()
    {
        // stop() makes listen_after_bind() return; joining first would wait forever.
        server.stop();
        thread.join();
    }
    Server server;
    int port = 0;
    std::thread thread;
};

// Finds a port that refuses connections: binding with port 0 lets the system pick a free one,
// getsockname() reads which, and the socket is closed without ever listening.
int closedPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    // The port is stored in network byte order and is turned back for use in a URL.
    return ntohs(address.sin_port);
}

// Counts the reports by operation identifier, under a lock because the hook and the test may run
// on different threads.
class DPUnitTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        DPUnit::setCommandQueueReport([this](const std::string& identifier) {
            std::lock_guard lock(mutex);
            ++reports[identifier];
        });
    }
    // The hook captures the fixture, so it has to be cleared before the fixture goes.
    void TearDown() override { DPUnit::setCommandQueueReport(nullptr); }

    int reportsFor(const DPAbstract& operation)
    {
        std::lock_guard lock(mutex);
        // Indexing adds a zero for an unknown identifier, so an operation never reported reads as
        // 0.
        return reports[operation.identifier()];
    }

    ScopedVirtualMainQueue main;
    std::mutex mutex;
    std::map<std::string, int> reports;
};

// Crosses each kind of failure with the retry flags. A retried request keeps its failure to itself
// and makes no report; one that is not retried runs its failure block once and is reported once.
TEST_F(DPUnitTest, RetryMatrixOfFailuresAndFlags)
{
    Serving<httplib::Server> plain;
    SelfSignedCertificate certificate;
    Serving<httplib::SSLServer> tls(certificate.certificate.c_str(), certificate.key.c_str());
    const std::string plainURL = "http://127.0.0.1:" + std::to_string(plain.port) + "/";

    struct Failure {
        std::string name;
        std::string baseURL;
        std::string path;
        // Holds only with both flags set; with either one off, every row is expected to end at its
        // first failure.
        bool retriedWithBothFlags;
    };
    const std::vector<Failure> failures = {
        {"network error", "http://127.0.0.1:" + std::to_string(closedPort()) + "/", "x", true},
        {"401", plainURL, "status/401", true},
        {"400", plainURL, "status/400", false},
        {"404", plainURL, "status/404", false},
        {"500", plainURL, "status/500", false},
        {"TLS", "https://127.0.0.1:" + std::to_string(tls.port) + "/", "status/200", true},
    };
    struct Flags {
        bool network;
        bool unauthorized;
    };
    OperationQueue queue("TenantManager-test", 2);
    for (const auto& failure : failures) {
        for (const Flags flags : {Flags{true, true}, Flags{false, true}, Flags{true, false}}) {
            SCOPED_TRACE(failure.name + " network:" + std::to_string(flags.network) +
                         " unauthorized:" + std::to_string(flags.unauthorized));
            auto session = QVHTTPSessionManager::create(failure.baseURL);
            auto operation = std::make_shared<TestUnit>(failure.path);
            operation->setRetryOnNetworkError(flags.network);
            operation->setRetryOnUnauthorized(flags.unauthorized);
            operation->setClient(session);
            queue.addOperation(operation);

            // Either flag switched off stops the retry, whatever the failure was: a 401 with the
            // network flag off and the unauthorized flag on is expected to end after one attempt.
            const bool retried = failure.retriedWithBothFlags && flags.network && flags.unauthorized;
            if (retried) {
                const double startedAt = mainQueue().now();
                // The second failure can come only after a second attempt, so reaching 2 proves
                // that the back-off has passed.
                ASSERT_TRUE(main->runUntil([&] { return operation->failuresCount() >= 2; }, 60.0));
                EXPECT_GE(mainQueue().now() - startedAt, 5.0);  // the back-off, in virtual time
                // Two attempts have failed by now, yet the failure block has not run and nothing
                // was reported: both wait for the final outcome.
                EXPECT_EQ(operation->failures, 0);
                EXPECT_EQ(reportsFor(*operation), 0);
                // A cancelled operation waiting for its retry ends, without report.
                operation->cancel();
                ASSERT_TRUE(main->runUntil([&] { return operation->isFinished(); }, 3600.0));
                main->runPending();
                EXPECT_EQ(reportsFor(*operation), 0);
                EXPECT_EQ(operation->failures, 0);
            } else {
                // The report may arrive after the operation is finished, so the wait covers both.
                ASSERT_TRUE(main->runUntil([&] { return operation->isFinished() && reportsFor(*operation) == 1; }, 60.0));
                EXPECT_EQ(operation->failuresCount(), 1u);
                EXPECT_EQ(operation->failures, 1);
                EXPECT_EQ(reportsFor(*operation), 1);
            }
            EXPECT_EQ(operation->successes, 0);
        }
    }
}

TEST_F(DPUnitTest, SuccessAfterCancellationReportsButSkipsTheSuccessBlock)
{
    Serving<httplib::Server> plain;
    auto session = QVHTTPSessionManager::create("http://127.0.0.1:" + std::to_string(plain.port) + "/");
    OperationQueue queue("TenantManager-test", 2);

    // The plain case first: an answer of 200 without a cancel runs the success block and is
    // reported.
    auto succeeding = std::make_shared<TestUnit>("status/200");
    succeeding->setClient(session);
    queue.addOperation(succeeding);
    ASSERT_TRUE(main->runUntil([&] { return succeeding->isFinished() && reportsFor(*succeeding) == 1; }, 60.0));
    EXPECT_EQ(succeeding->successes, 1);

    // Cancelled between the request and its answer: the report is still made.
    auto cancelled = std::make_shared<TestUnit>("status/200");
    cancelled->setClient(session);
    bool cancelledBeforeAnswer = false;
    // The observer is called with the finished task before the operation's own blocks, so the
    // cancel falls between the answer's arrival and its handling.
    const auto observer = HttpTask::addFinishedObserver([&, target = cancelled.get()](const HttpTaskPtr&, const std::string&) {
        if (!target->isCancelled()) {
            target->cancel();
            cancelledBeforeAnswer = true;
        }
    });
    queue.addOperation(cancelled);
    ASSERT_TRUE(main->runUntil([&] { return cancelled->isFinished() && reportsFor(*cancelled) == 1; }, 60.0));
    // The observer captures locals by reference and would outlive them if it stayed registered.
    HttpTask::removeFinishedObserver(observer);
    EXPECT_TRUE(cancelledBeforeAnswer);
    // The answer was a 200, but a cancelled operation does not hand it on.
    EXPECT_EQ(cancelled->successes, 0);

    // Cancelled before it starts: finished at once, no request, no report.
    auto early = std::make_shared<TestUnit>("status/200");
    early->setClient(session);
    early->cancel();
    queue.addOperation(early);
    ASSERT_TRUE(main->runUntil([&] { return early->isFinished(); }, 60.0));
    main->runPending();
    EXPECT_EQ(reportsFor(*early), 0);
    EXPECT_EQ(early->failuresCount(), 0u);
}

// A cancel ends the wait for the next attempt at once, whether it came before the wait began
// (with the failed answer) or during it: a tear-down is not held for the length of a back-off.
// No time passes on the clock.
TEST_F(DPUnitTest, ACancelEndsTheWaitForTheNextAttemptAtOnce)
{
    const std::string refused = "http://127.0.0.1:" + std::to_string(closedPort()) + "/";
    OperationQueue queue("TenantManager-test", 2);
    for (const bool beforeTheWait : {true, false}) {
        SCOPED_TRACE(beforeTheWait ? "cancelled before the wait began" : "cancelled while waiting");
        auto session = QVHTTPSessionManager::create(refused);
        auto operation = std::make_shared<TestUnit>("x");
        operation->setClient(session);
        const double startedAt = mainQueue().now();
        // The count of waits is shared by the whole process, so the test compares with its value
        // from before.
        const auto waits = AttemptWait::waiting();
        // Called with the failed answer, before the operation's own blocks.
        const auto observer = HttpTask::addFinishedObserver([&, target = operation.get()](const HttpTaskPtr&, const std::string&) {
            if (beforeTheWait)
                target->cancel();
        });
        queue.addOperation(operation);
        if (!beforeTheWait) {
            // Once the count has risen, the operation is known to be waiting for its next attempt
            // and the cancel falls inside that wait.
            ASSERT_TRUE(main->runUntil([&] { return AttemptWait::waiting() > waits; }, 60.0));
            operation->cancel();
        }
        EXPECT_TRUE(main->runUntil([&] { return operation->isFinished(); }, 60.0));
        HttpTask::removeFinishedObserver(observer);

        // The first back-off is 5 seconds; an unmoved clock shows that the cancel ended the wait,
        // not its timer.
        EXPECT_EQ(mainQueue().now(), startedAt);
        // The ended wait is no longer counted either, so nothing stays pending for this operation.
        EXPECT_EQ(AttemptWait::waiting(), waits);
        EXPECT_EQ(operation->failuresCount(), 1u);
        EXPECT_EQ(operation->failures, 0);
        EXPECT_EQ(reportsFor(*operation), 0);
    }
}

// The drive service of a registry, keeping what its command queue is told.
class ReportingVFS : public ScriptedVFS {
public:
    ReportingVFS() : ScriptedVFS(nullptr) {}
    void didFinishProviderWithIdentifier(const std::string& identifier) override { finished.push_back(identifier); }
    std::vector<std::string> finished;
};

// With no report hook, the identifier of an ended request goes to the registry's drive service,
// after a success and after a failure alike.
TEST_F(DPUnitTest, WithoutAReportSetTheEndGoesToTheDrivesCommandQueue)
{
    // Removes the hook that SetUp() installed, which would otherwise take the reports.
    DPUnit::setCommandQueueReport(nullptr);
    auto vfs = std::make_shared<ReportingVFS>();
    auto factories = scriptedServiceFactories(nullptr);
    // The factory hands out the instance the test holds, so the test can read what that service
    // was told.
    factories.vfs = [vfs] { return vfs; };
    const auto previous = ServiceRegistry::sharedPointer();
    ServiceRegistry::setShared(std::make_shared<ServiceRegistry>(factories));

    Serving<httplib::Server> plain;
    auto session = QVHTTPSessionManager::create("http://127.0.0.1:" + std::to_string(plain.port) + "/");
    OperationQueue queue("TenantManager-test", 2);
    auto succeeding = std::make_shared<TestUnit>("status/200");
    auto failing = std::make_shared<TestUnit>("status/500");
    for (const auto& operation : {succeeding, failing}) {
        operation->setClient(session);
        queue.addOperation(operation);
    }
    EXPECT_TRUE(main->runUntil([&] { return vfs->finished.size() == 2; }, 60.0));
    // Two requests may run side by side and end in either order, so both lists are sorted before
    // they are compared.
    std::sort(vfs->finished.begin(), vfs->finished.end());
    std::vector<std::string> expected{succeeding->identifier(), failing->identifier()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(vfs->finished, expected);
    ServiceRegistry::setShared(previous);
}

// Holds a slot of its queue until the test finishes it.
class SlotHolder : public Operation {
public:
    // Returns without calling done(), so the operation goes on executing and keeps its slot until
    // finish().
    void main() override {}
    void finish() { done(); }
};

// A request of a compound (a move's steps, the root containers' reads) waiting for its next
// attempt gives the tenant's slot back as a lone request does: the tenant's other requests go
// on, and the compound goes on only once a slot is free again.
TEST_F(DPUnitTest, ACompoundsRequestWaitingForItsNextAttemptHoldsNoTenantSlot)
{
    Serving<httplib::Server> plain;
    auto session = QVHTTPSessionManager::create("http://127.0.0.1:" + std::to_string(plain.port) + "/");
    OperationQueue tenant("TenantManager-test", 2);
    // Takes one of the tenant's two slots for the whole test, which leaves a single slot for
    // everything else.
    auto busy = std::make_shared<SlotHolder>();
    tenant.addOperation(busy);

    // The service answers 503 until the test lets the step through.
    class Step : public TestUnit {
    public:
        Step() : TestUnit("") {}
        // Asked again for each attempt: the first goes to status/503, and once the flag is set the
        // next goes to status/200.
        std::string path() const override { return answered ? "status/200" : "status/503"; }
        std::atomic<bool> answered{false};
    };
    auto step = std::make_shared<Step>();
    auto compound = std::make_shared<DPCompoundSequence>(DPCompound::Providers{step});
    compound->setClient(session);
    // Set on the compound but meant for its step: a 503 then leads to another attempt instead of
    // the step's failure block.
    compound->setRetriesTransientAnswers(true);
    tenant.addOperation(compound);
    ASSERT_TRUE(main->runUntil([&] { return step->failuresCount() >= 1; }, 60.0));

    // With one slot held by busy, this request can run only if the waiting compound has given up
    // the other.
    auto other = std::make_shared<TestUnit>("status/200");
    other->setClient(session);
    tenant.addOperation(other);
    ASSERT_TRUE(main->runUntil([&] { return other->isFinished(); }, 60.0)) << "the waiting step held the tenant's slot";
    EXPECT_EQ(other->successes, 1);
    EXPECT_FALSE(compound->isFinished());
    EXPECT_EQ(step->successes, 0);

    // Takes the slot the compound gave back, so both are held when the step's back-off runs out.
    auto later = std::make_shared<SlotHolder>();
    tenant.addOperation(later);
    ASSERT_TRUE(main->runUntil([&] { return later->isExecuting(); }, 60.0));
    step->answered = true;
    // The condition is never true, so the whole 600 seconds pass. The back-off after one failure
    // is 5 seconds, so the missing slot is what holds the attempt back.
    main->runUntil([] { return false; }, 600.0);
    EXPECT_EQ(step->successes, 0) << "no attempt while both of the tenant's slots are held";
    // Frees one slot; the compound takes it again, and the step's next attempt gets its 200.
    later->finish();
    ASSERT_TRUE(main->runUntil([&] { return compound->isFinished(); }, 60.0));
    EXPECT_EQ(step->successes, 1);
    EXPECT_EQ(step->failures, 0);
    busy->finish();
}

// An identifier must not change the shape of the path: in "../tenants" the slash becomes %2F, so
// the result stays one segment under "folder", and a literal percent sign becomes %25.
TEST(DPUnit, ServerIdentifiersBecomeOnePathSegment)
{
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"7f3a-01", "folder/7f3a-01"},
        {"../tenants", "folder/..%2Ftenants"},
        {"a b?c=1#d", "folder/a%20b%3Fc%3D1%23d"},
        {"x;version=2", "folder/x%3Bversion%3D2"},
        {"100%", "folder/100%25"},
    };
    for (const auto& [identifier, path] : rows) {
        EXPECT_EQ(DPUnit::pathWithIdentifier("folder", identifier), path) << identifier;
    }
    // The client's own suffix stays readable after the encoded identifier.
    EXPECT_EQ(DPUnit::pathWithIdentifier("document", "d 1") + ";version=3", "document/d%201;version=3");
    // Reads of one record encode theirs too.
    EXPECT_EQ(DPCollection("../tenants?x").path(), "collection/..%2Ftenants%3Fx");
}

// The identifier is the same at every call and differs between operations; reports and failure
// notifications are matched by it.
TEST(DPAbstract, IdentifierIsALowerCaseUUIDFixedForTheOperationsLife)
{
    DPUnit first;
    DPUnit second;
    const std::string identifier = first.identifier();
    EXPECT_TRUE(std::regex_match(identifier, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")));
    EXPECT_EQ(first.identifier(), identifier);
    EXPECT_NE(second.identifier(), identifier);
    EXPECT_FALSE(first.isEqual(second));
    EXPECT_TRUE(first.isEqual(first));
}

// The back-off grows to minutes, never an hour: a change waiting for the service goes soon after it can.
TEST(DPAbstract, RetryTimeoutFollowsTheBackOffTable)
{
    // Seconds to wait by number of failures: 5 up to the third, 6 after the fourth, then growing
    // until 300 is reached at the twelfth and kept from there on.
    const std::map<std::uint64_t, std::uint64_t> expected = {
        {0, 5},    {1, 5},    {2, 5},    {3, 5},     {4, 6},     {5, 11},    {6, 17},    {7, 29},   {8, 46},
        {9, 76},   {10, 122}, {11, 199}, {12, 300},  {13, 300},  {16, 300},  {17, 300},  {40, 300}};
    DPUnit operation;
    std::uint64_t count = 0;
    for (const auto& [failures, seconds] : expected) {
        // The map is walked in ascending order, so one operation can serve all rows by counting
        // up: from 13 to 16 failures takes three increments.
        while (count < failures) {
            count = operation.incrementFailuresCount();
        }
        EXPECT_EQ(operation.calculateRetryTimeout(), seconds) << "failures " << failures;
    }
}

}  // namespace
