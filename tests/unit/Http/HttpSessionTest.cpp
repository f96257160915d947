#include "HttpTestSupport.h"
#include "support/VirtualMainQueue.h"

#include "Platform/Http/HttpError.h"
#include "Platform/Http/HttpSession.h"

#include <gtest/gtest.h>

using namespace quorvia;
using namespace quorvia::test;
using nlohmann::json;

namespace {

struct Outcome {
    HttpTaskPtr task;
    std::optional<json> object;
    std::optional<Error> error;
    bool onCompletionQueue = false;
};

Outcome send(const std::shared_ptr<HttpSession>& session, const std::string& method, const std::string& path,
             const json& parameters = nullptr)
{
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    session->dataTask(
        method, path, parameters,
        [promise](const HttpTaskPtr& task, const json& object) {
            promise->set_value(Outcome{task, object, std::nullopt, RecordingQueue::onQueue()});
        },
        [promise](const HttpTaskPtr& task, const Error& error) {
            promise->set_value(Outcome{task, std::nullopt, error, RecordingQueue::onQueue()});
        });
    return awaitResult(future);
}

// Echoes what the request carried: method, path, query, headers of interest and body.
void echo(const httplib::Request& request, httplib::Response& response)
{
    json headers = json::object();
    for (const char* name : {"Authorization", "Accept", "Content-Type", "Expect", "X-Extra"}) {
        if (request.has_header(name)) {
            headers[name] = request.get_header_value(name);
        }
    }
    json params = json::object();
    for (const auto& [key, value] : request.params) {
        params[key] = value;
    }
    const auto query = request.target.find('?');
    response.set_content(json{{"method", request.method},
                              {"path", request.path},
                              {"query", query == std::string::npos ? "" : request.target.substr(query + 1)},
                              {"params", params},
                              {"headers", headers},
                              {"body", request.body}}
                             .dump(),
                         "application/json; charset=utf-8");
}

class HttpSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        service.server.Get("/api/.*", echo);
        service.server.Post("/api/.*", echo);
        service.server.Put("/api/.*", echo);
        service.server.Delete("/api/.*", echo);
        service.server.Get("/html", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(R"({"page":1})", "text/html");
        });
        service.server.Get("/empty", [](const httplib::Request&, httplib::Response& response) {
            response.status = 204;
        });
        service.server.Get("/broken", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("{not json", "application/json");
        });
        service.server.Get("/status/(\\d+)", [](const httplib::Request& request, httplib::Response& response) {
            response.status = std::stoi(request.matches[1]);
            response.set_header("X-Request-Id", "r-17");
            response.set_content("Unknown or expired token", "text/plain");
        });
        service.server.Get("/slow", [this](const httplib::Request&, httplib::Response& response) {
            slowArrived.set_value();
            waitUntil([this] { return releaseSlow.load(); }, kDeadlineSeconds, 0.005);
            response.set_content("{}", "application/json");
        });
        service.server.Get("/late", [](const httplib::Request&, httplib::Response& response) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the service's latency
            response.set_content(R"({"late":true})", "application/json");
        });
        service.server.Get("/page", [](const httplib::Request& request, httplib::Response& response) {
            json documents = json::array();
            for (int index = 0; index < 100; ++index)
                documents.push_back({{"id", "d-" + std::to_string(index)}, {"filename", "report " + std::to_string(index) + ".pdf"}});
            response.set_content(json{{"documents", documents}, {"asked", request.get_header_value("Accept-Encoding")}}.dump(),
                                 "application/json");
        });
        service.server.Get("/moved", [](const httplib::Request&, httplib::Response& response) {
            response.set_redirect("/api/target");
        });
        service.start();
    }

    std::shared_ptr<HttpSession> makeSession(HttpSessionConfiguration configuration = {})
    {
        if (!configuration.completionExecutor) {
            configuration.completionExecutor = queue.executor();
        }
        return HttpSession::create(service.baseURL() + "/api", std::move(configuration));
    }

    RecordingQueue queue;
    std::promise<void> slowArrived;
    std::atomic<bool> releaseSlow{false};
    // Last, so that it stops before what its handlers use goes.
    LoopbackServer<> service;
};

TEST_F(HttpSessionTest, JoinsPathsToTheBaseAddressAsADirectory)
{
    auto session = HttpSession::create("https://host.test/api/v2");
    EXPECT_EQ(session->urlForPath("tenants"), "https://host.test/api/v2/tenants");
    EXPECT_EQ(session->urlForPath("document/a%2Fb;version=3"), "https://host.test/api/v2/document/a%2Fb;version=3");
    EXPECT_EQ(HttpSession::create("https://host.test/api/")->urlForPath("tenants"), "https://host.test/api/tenants");
    EXPECT_EQ(HttpSession::create("https://host.test")->urlForPath("token"), "https://host.test/token");
    EXPECT_EQ(session->urlForPath("/oauth/"), "https://host.test/oauth/");
}

TEST_F(HttpSessionTest, ParametersGoToTheQueryForGetAndDeleteAndToTheBodyOtherwise)
{
    auto session = makeSession();
    session->setRequestSerializer(std::make_shared<HttpJSONRequestSerializer>());
    const json parameters = {{"fields", "id,name"}, {"name", "Café & Co/1"}, {"count", 2}};

    struct Row {
        std::string method;
        std::string query;
        std::string body;
    };
    const std::vector<Row> rows = {
        {"GET", "count=2&fields=id%2Cname&name=Caf%C3%A9%20%26%20Co%2F1", ""},
        {"DELETE", "count=2&fields=id%2Cname&name=Caf%C3%A9%20%26%20Co%2F1", ""},
        {"POST", "", parameters.dump()},
        {"PUT", "", parameters.dump()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.method);
        auto outcome = send(session, row.method, "things/x", parameters);
        ASSERT_TRUE(outcome.object) << outcome.error->description();
        const json& echoed = *outcome.object;
        EXPECT_EQ(echoed["method"], row.method);
        EXPECT_EQ(echoed["path"], "/api/things/x");
        EXPECT_EQ(echoed["query"], row.query);
        EXPECT_EQ(echoed["body"], row.body);
        if (!row.body.empty()) {
            EXPECT_EQ(echoed["headers"]["Content-Type"], "application/json");
            EXPECT_EQ(json::parse(echoed["body"].get<std::string>()), parameters);
        } else {
            EXPECT_FALSE(echoed["headers"].contains("Content-Type"));
        }
        EXPECT_FALSE(echoed["headers"].contains("Expect"));
    }
}

TEST_F(HttpSessionTest, FormBodiesArePercentEncodedUTF8)
{
    auto session = makeSession();  // form fields by default
    auto outcome = send(session, "POST", "token",
                        {{"grant_type", "authorization_code"}, {"code", "a b+c=d&é"}, {"redirect_uri", "https://h/oauth/"}});
    ASSERT_TRUE(outcome.object);
    const json& echoed = *outcome.object;
    EXPECT_EQ(echoed["headers"]["Content-Type"], "application/x-www-form-urlencoded");
    EXPECT_EQ(echoed["body"],
              "code=a%20b%2Bc%3Dd%26%C3%A9&grant_type=authorization_code&redirect_uri=https%3A%2F%2Fh%2Foauth%2F");
    // The server's own form parser reads the same values back.
    EXPECT_EQ(echoed["params"]["code"], "a b+c=d&é");
}

TEST_F(HttpSessionTest, AuthorizationHeadersAreSentAndReplacedForLaterRequests)
{
    auto session = makeSession();
    session->setRequestSerializer(std::make_shared<HttpJSONRequestSerializer>());
    session->requestSerializer()->setValue("application/json", "Accept");
    session->requestSerializer()->setValue("Bearer first-token", "Authorization");
    auto first = send(session, "GET", "tenants");
    ASSERT_TRUE(first.object);
    EXPECT_EQ((*first.object)["headers"]["Authorization"], "Bearer first-token");
    EXPECT_EQ((*first.object)["headers"]["Accept"], "application/json");

    session->requestSerializer()->setValue("Bearer renewed-token", "Authorization");
    auto second = send(session, "GET", "tenants");
    EXPECT_EQ((*second.object)["headers"]["Authorization"], "Bearer renewed-token");
    EXPECT_EQ(first.task->originalRequest().header("Authorization"), "Bearer first-token");

    session->requestSerializer()->setValue("Basic Y2xpZW50OnNlY3JldA==", "Authorization");
    auto basic = send(session, "POST", "token", {{"grant_type", "refresh_token"}});
    EXPECT_EQ((*basic.object)["headers"]["Authorization"], "Basic Y2xpZW50OnNlY3JldA==");

    session->requestSerializer()->setValue(std::nullopt, "Authorization");
    auto none = send(session, "GET", "tenants");
    EXPECT_FALSE((*none.object)["headers"].contains("Authorization"));

    // Descriptions never show the header's value.
    const std::string description = basic.task->originalRequest().description(true);
    EXPECT_EQ(description.find("Y2xpZW50"), std::string::npos);
    EXPECT_NE(description.find("Authorization: <redacted>"), std::string::npos);
}

TEST_F(HttpSessionTest, HtmlIsAcceptedOnlyWhenItsTypeWasAdded)
{
    auto session = makeSession();
    auto refused = send(session, "GET", "/html");
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->domain, kHttpResponseErrorDomain);
    EXPECT_EQ(refused.error->code, kHttpErrorUnacceptableContent);
    EXPECT_EQ(responseFromError(*refused.error)->statusCode, 200);

    session->responseSerializer()->addAcceptableContentType("text/html");
    auto accepted = send(session, "GET", "/html");
    ASSERT_TRUE(accepted.object);
    EXPECT_EQ((*accepted.object)["page"], 1);
}

TEST_F(HttpSessionTest, EmptyAnswersSucceedWithoutAnObjectAndMalformedJsonFails)
{
    auto session = makeSession();
    auto empty = send(session, "GET", "/empty");
    ASSERT_TRUE(empty.object);
    EXPECT_TRUE(empty.object->is_null());
    EXPECT_EQ(empty.task->response()->statusCode, 204);

    auto broken = send(session, "GET", "/broken");
    ASSERT_TRUE(broken.error);
    EXPECT_EQ(broken.error->domain, kHttpResponseErrorDomain);
    EXPECT_EQ(responseDataFromError(*broken.error), "{not json");
}

TEST_F(HttpSessionTest, AnswersComeGzipCompressedAndAreDecodedNeverInBrotli)
{
    // A service that honours brotli spends far longer on a page of documents than the page
    // takes to travel; gzip costs it little.
    auto page = send(makeSession(), "GET", "/page");
    ASSERT_TRUE(page.object);
    EXPECT_EQ((*page.object)["documents"].size(), 100u);
    EXPECT_EQ((*page.object)["documents"][99]["filename"], "report 99.pdf");
    const std::string asked = (*page.object)["asked"];
    EXPECT_NE(asked.find("gzip"), std::string::npos) << asked;
    EXPECT_EQ(asked.find("br"), std::string::npos) << asked;
    EXPECT_EQ(page.task->response()->header("Content-Encoding"), "gzip");
}

TEST_F(HttpSessionTest, RefusedStatusesCarryTheResponseAndRawBodyOutsideTheURLDomain)
{
    auto session = makeSession();
    for (int status : {400, 401, 404, 429, 500}) {
        SCOPED_TRACE(status);
        auto outcome = send(session, "GET", "/status/" + std::to_string(status));
        ASSERT_TRUE(outcome.error);
        // Not kURLErrorDomain: callers retry transport failures, not refused answers.
        EXPECT_EQ(outcome.error->domain, kHttpResponseErrorDomain);
        EXPECT_EQ(outcome.error->code, kHttpErrorUnacceptableStatusCode);
        auto response = responseFromError(*outcome.error);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->statusCode, status);
        EXPECT_EQ(response->header("x-request-id"), "r-17");
        EXPECT_EQ(responseDataFromError(*outcome.error), "Unknown or expired token");
        EXPECT_FALSE(outcome.task->error());
    }
}

TEST_F(HttpSessionTest, CallbacksRunOnTheSessionsCompletionExecutor)
{
    auto session = makeSession();
    EXPECT_TRUE(send(session, "GET", "tenants").onCompletionQueue);
    EXPECT_TRUE(send(session, "GET", "/status/500").onCompletionQueue);

    // Without an executor of its own a session gets a pool thread, never the I/O thread's caller.
    auto pooled = HttpSession::create(service.baseURL() + "/api");
    auto outcome = send(pooled, "GET", "tenants");
    EXPECT_TRUE(outcome.object);
    EXPECT_FALSE(outcome.onCompletionQueue);
}

TEST_F(HttpSessionTest, TaskFinishedObserversSeeEveryTaskWithItsBody)
{
    auto session = makeSession();
    std::mutex mutex;
    std::vector<std::pair<long, std::string>> seen;
    const auto token = HttpTask::addFinishedObserver([&](const HttpTaskPtr& task, const std::string& data) {
        std::lock_guard lock(mutex);
        seen.emplace_back(task->response() ? task->response()->statusCode : 0, data);
    });
    send(session, "GET", "/status/401");
    HttpTask::removeFinishedObserver(token);
    send(session, "GET", "/status/401");

    std::lock_guard lock(mutex);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, 401);
    EXPECT_EQ(seen[0].second, "Unknown or expired token");
}

TEST_F(HttpSessionTest, RedirectsAreFollowedOrRefusedByPolicy)
{
    auto following = makeSession();
    auto followed = send(following, "GET", "/moved");
    ASSERT_TRUE(followed.object);
    EXPECT_EQ((*followed.object)["path"], "/api/target");
    EXPECT_EQ(followed.task->currentRequest().url, service.baseURL() + "/api/target");

    HttpSessionConfiguration configuration;
    configuration.redirects = HttpRedirectPolicy::Refuse;
    auto refusing = makeSession(configuration);
    auto refused = send(refusing, "GET", "/moved");
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(responseFromError(*refused.error)->statusCode, 302);
}

TEST_F(HttpSessionTest, InvalidateCancelsRunningTasksWithMinus999AndRefusesNewOnes)
{
    auto session = makeSession();
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    auto task = session->GET(
        "/slow", nullptr, [promise](const HttpTaskPtr& t, const json& o) { promise->set_value({t, o, {}, false}); },
        [promise](const HttpTaskPtr& t, const Error& e) { promise->set_value({t, {}, e, RecordingQueue::onQueue()}); });
    auto arrivedFuture = slowArrived.get_future();
    ASSERT_EQ(arrivedFuture.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(session->tasks().size(), 1u);

    session->invalidateAndCancel();
    auto outcome = awaitResult(future);
    releaseSlow = true;
    ASSERT_TRUE(outcome.error);
    EXPECT_TRUE(outcome.error->is(kURLErrorDomain, kURLErrorCancelled));
    EXPECT_TRUE(outcome.onCompletionQueue);
    EXPECT_EQ(task->state(), HttpTaskState::Completed);
    EXPECT_TRUE(session->tasks().empty());

    auto late = send(session, "GET", "tenants");
    ASSERT_TRUE(late.error);
    EXPECT_EQ(late.error->code, kURLErrorCancelled);
}

TEST_F(HttpSessionTest, ARequestInFlightHoldsTheVirtualClock)
{
    ScopedVirtualMainQueue main;
    HttpSessionConfiguration configuration;
    configuration.completionExecutor = [](std::function<void()> work) { mainQueue().async(std::move(work)); };
    auto session = makeSession(configuration);

    bool timerFired = false;
    std::optional<bool> answeredBeforeTimer;
    mainQueue().after(5.0, [&] { timerFired = true; });
    session->GET(
        "/late", nullptr, [&](const HttpTaskPtr&, const json&) { answeredBeforeTimer = !timerFired; },
        [&](const HttpTaskPtr&, const Error& error) { ADD_FAILURE() << error.description(); });
    ASSERT_TRUE(main->runUntil([&] { return timerFired; }, 10.0));
    ASSERT_TRUE(answeredBeforeTimer);
    EXPECT_TRUE(*answeredBeforeTimer);
}

TEST_F(HttpSessionTest, TransportFailuresMapToURLErrorCodes)
{
    RawServer dropping([](int fd) {
        RawServer::readHead(fd);
        RawServer::writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"a\":");
    });
    std::atomic<bool> stop{false};
    RawServer silent([&](int fd) {
        RawServer::readHead(fd);
        waitUntil([&] { return stop.load(); }, kDeadlineSeconds, 0.005);
    });
    RawServer closing([](int fd) { RawServer::readHead(fd); });

    HttpSessionConfiguration configuration;
    configuration.completionExecutor = queue.executor();
    configuration.timeoutInterval = 0.3;

    struct Row {
        std::string name;
        std::string baseURL;
        long code;
    };
    const std::vector<Row> rows = {
        {"connection refused", "http://127.0.0.1:" + std::to_string(closedPort()), kURLErrorCannotConnectToHost},
        {"no answer in time", silent.baseURL(), kURLErrorTimedOut},
        {"dropped in the body", dropping.baseURL(), kURLErrorNetworkConnectionLost},
        {"closed without an answer", closing.baseURL(), kURLErrorNetworkConnectionLost},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto outcome = send(HttpSession::create(row.baseURL, configuration), "GET", "x");
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.error->domain, kURLErrorDomain);
        EXPECT_EQ(outcome.error->code, row.code) << outcome.error->description();
        EXPECT_FALSE(responseFromError(*outcome.error));
        EXPECT_EQ(outcome.task->error()->code, row.code);
    }
    stop = true;
}

}  // namespace
