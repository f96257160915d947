#include "CoreLib/DataProvider/Root/ServiceFailure.h"
#include "Platform/Http/HttpError.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <vector>

namespace quorvia {
namespace {

Error refused(long status, const std::string& body)
{
    HttpResponse response;
    response.statusCode = status;
    response.url = "http://127.0.0.1/api/document/d1";
    return makeResponseError(kHttpErrorUnacceptableStatusCode, "unacceptable status", response, body);
}

// The log names the status and what the service said; a person reads a short reason in words,
// with the service's explanation beside it when it gave one, and never a bare status code.
TEST(ServiceFailureTest, LogCauseNoticeAndWaitReasonFollowTheAnswer)
{
    struct Row {
        const char* name;
        Error error;
        std::string cause;   // for the log
        std::string reason;  // for a desktop notice
        std::string wait;    // for a row and notice of a condition that waits (empty: not asked)
    };
    const std::vector<Row> rows = {
        {"explained refusal", refused(403, R"({"data":{"explanation":"Uploads are closed in this collection"}})"),
         "HTTP 403, the service says: \"Uploads are closed in this collection\"",
         "the service does not allow it (\"Uploads are closed in this collection\")", ""},
        {"refusal without a word", refused(403, "{}"), "HTTP 403", "the service does not allow it", ""},
        {"sign-in gone", refused(401, "Unauthorized"), "HTTP 401, the service says: \"Unauthorized\"",
         "the sign-in is no longer valid", ""},
        {"locked", refused(423, R"({"data":{"explanation":"locked by dana"}})"),
         "HTTP 423, the service says: \"locked by dana\"", "it is locked by another user (\"locked by dana\")", ""},
        {"no space on the service", refused(507, R"({"data":{"explanation":"the body could not be stored"}})"),
         "HTTP 507, the service says: \"the body could not be stored\"",
         "no space is left on the service (\"the body could not be stored\")",
         "the service has no space left (\"the body could not be stored\")"},
        {"short text answer", refused(400, "bad request\n"), "HTTP 400, the service says: \"bad request\"",
         "the service could not take the request (\"bad request\")", ""},
        {"page of markup", refused(502, "<html><body>Bad gateway</body></html>"), "HTTP 502",
         "a gateway in front of the service failed", "a gateway in front of the service failed"},
        {"unavailable, explained", refused(503, R"({"data":{"explanation":"Back at noon"}})"),
         "HTTP 503, the service says: \"Back at noon\"", "the service is unavailable (\"Back at noon\")",
         "the service is unavailable (\"Back at noon\")"},
        {"failing, no word", refused(500, ""), "HTTP 500", "the service met an error", "the service met an error"},
        {"asked to wait", refused(429, ""), "HTTP 429", "the service asked to wait", "the service asked to wait"},
        {"unreachable", makeURLError(kURLErrorCannotConnectToHost, "http://127.0.0.1:1/api"),
         "the service could not be reached: Could not connect to the server.", "the service could not be reached",
         "the service could not be reached"},
        {"no answer in time", makeURLError(kURLErrorTimedOut, "http://127.0.0.1:1/api"),
         "the service did not answer in time: The request timed out.", "the service did not answer in time",
         "the service did not answer in time"},
        {"no space here", Error{kPOSIXErrorDomain, ENOSPC, "No space left on device", {}},
         "Error Domain=NSPOSIXErrorDomain Code=28 \"No space left on device\"", "no space is left on this computer", ""},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(ServiceFailure::cause(row.error), row.cause) << row.name;
        EXPECT_EQ(ServiceFailure::noticeReason(row.error), row.reason) << row.name;
        if (!row.wait.empty()) {
            EXPECT_EQ(ServiceFailure::waitReason(row.error), row.wait) << row.name;
        }
    }
    EXPECT_EQ(ServiceFailure::withReason("The document \"a.pdf\" could not be renamed.", rows[3].error),
              "The document \"a.pdf\" could not be renamed: it is locked by another user (\"locked by dana\").");
    EXPECT_EQ(ServiceFailure::withReason("Stays.", Error{"other", 1, "", {}}), "Stays.");
    EXPECT_EQ(ServiceFailure::namesInWords({"a.txt"}), "a.txt");
    EXPECT_EQ(ServiceFailure::namesInWords({"a.txt", "b.txt"}), "a.txt and b.txt");
    EXPECT_EQ(ServiceFailure::namesInWords({"a.txt", "b.txt", "c.txt"}), "a.txt, b.txt and c.txt");
}

// "Not now" answers go again; every other refusal is final.
TEST(ServiceFailureTest, OnlyAnswersThatSayNotNowAreTransient)
{
    for (long status : {408L, 429L, 500L, 502L, 503L, 504L, 599L})
        EXPECT_TRUE(ServiceFailure::isTransientStatus(status)) << status;
    for (long status : {0L, 200L, 400L, 401L, 403L, 404L, 409L, 413L, 423L, 600L})
        EXPECT_FALSE(ServiceFailure::isTransientStatus(status)) << status;
}

// Retry-After in both of its forms: seconds as the service writes them, and an HTTP date.
TEST(ServiceFailureTest, RetryAfterIsReadInBothForms)
{
    const double now = 1445412480;  // Wed, 21 Oct 2015 07:28:00 GMT
    const std::optional<double> none;
    const std::pair<const char*, std::optional<double>> rows[] = {
        {"30", 30.0},
        {" 30 ", 30.0},
        {"0", 0.0},
        {"0000000120", 120.0},
        {"9999999999", ServiceFailure::kLongestRetryAfter},
        {"99999999999999999999", ServiceFailure::kLongestRetryAfter},
        {"Wed, 21 Oct 2015 07:30:00 GMT", 120.0},
        {" Wed, 21 Oct 2015 07:28:45 GMT", 45.0},
        {"Wednesday, 21-Oct-15 07:29:00 GMT", 60.0},
        {"Wed Oct 21 07:28:10 2015", 10.0},
        {"Tue, 20 Oct 2015 07:28:00 GMT", 0.0},  // already past
        {"Fri, 21 Oct 2016 07:28:00 GMT", ServiceFailure::kLongestRetryAfter},
        {"", none},
        {"  ", none},
        {"-5", none},
        {"1.5", none},
        {"soon", none},
    };
    for (const auto& [header, seconds] : rows)
        EXPECT_EQ(ServiceFailure::retryAfterSeconds(std::string(header), now), seconds) << "\"" << header << "\"";
    EXPECT_EQ(ServiceFailure::retryAfterSeconds(std::nullopt, now), none);
}

// A condition is told once: at once when it does not pass by itself, otherwise once it has lasted
// a minute; it lasts while anything waits for it, and once passed it is told again when it comes
// back. Steps in order, on one clock; each tenant has its own conditions.
TEST(ServiceFailureTest, AConditionIsToldOnceWhenItLastsUntilNothingWaitsForIt)
{
    struct Step {
        const char* what;
        const char* tenant;
        const char* waiter;
        const char* reason;  // nullptr: the waiter went on
        bool lastsAtOnce;
        double now;
        std::optional<double> toldSince;
    };
    const char* full = "the service has no space left";
    const char* failing = "the service is unavailable";
    const char* away = "the service could not be reached";
    const std::vector<Step> steps = {
        {"507: told at once", "t1", "u1", full, true, 1000, 1000},
        {"507, a second upload: not again", "t1", "u2", full, true, 1005, std::nullopt},
        {"503 begins", "t1", "r1", failing, false, 1000, std::nullopt},
        {"503 after 59 s", "t1", "r1", failing, false, 1059, std::nullopt},
        {"503 in another tenant: its own", "t2", "r9", failing, false, 1030, std::nullopt},
        {"503 after a minute: told, since its start", "t1", "r2", failing, false, 1060, 1000},
        {"503 later: not again", "t1", "r1", failing, false, 1200, std::nullopt},
        {"one waiter goes on, the other still waits", "t1", "r2", nullptr, false, 1210, std::nullopt},
        {"so the 503 is still the one told", "t1", "r1", failing, false, 1400, std::nullopt},
        {"the last waiter now waits for the network", "t1", "r1", away, false, 1410, std::nullopt},
        {"503 again: it had passed, a new one begins", "t1", "r3", failing, false, 1420, std::nullopt},
        {"and is told once it lasts", "t1", "r3", failing, false, 1480, 1420},
        {"both 507 uploads go up", "t1", "u1", nullptr, false, 1500, std::nullopt},
        {"", "t1", "u2", nullptr, false, 1500, std::nullopt},
        {"507 again: told again", "t1", "u3", full, true, 1600, 1600},
        {"the other tenant's after a minute", "t2", "r9", failing, false, 1090, 1030},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        if (!step.reason) {
            ServiceFailure::wentOn(step.tenant, step.waiter);
            continue;
        }
        EXPECT_EQ(ServiceFailure::waitsFor(step.tenant, step.reason, step.waiter, step.lastsAtOnce, step.now), step.toldSince);
    }
    for (const auto& [tenant, waiter] : std::vector<std::pair<const char*, const char*>>{{"t1", "r1"}, {"t1", "r3"}, {"t1", "u3"}, {"t2", "r9"}})
        ServiceFailure::wentOn(tenant, waiter);
    EXPECT_EQ(ServiceFailure::reasonSince(failing, 0).substr(0, 32), "the service is unavailable since");
}

// A notice of a condition names what waits for it at that moment: each item once, and no item
// that went on or now waits for something else.
TEST(ServiceFailureTest, TheItemsWaitingForAConditionAreThoseNamedInItsNotice)
{
    const char* full = "the service has no space left";
    const char* away = "the service could not be reached";
    ServiceFailure::waitsFor("t3", full, "u1", true, 10, "b.txt");
    ServiceFailure::waitsFor("t3", full, "u2", true, 11, "a.txt");
    ServiceFailure::waitsFor("t3", full, "u3", true, 12, "a.txt");
    ServiceFailure::waitsFor("t3", full, "c1", true, 12);
    ServiceFailure::waitsFor("t4", full, "u9", true, 12, "other tenant.txt");
    EXPECT_EQ(ServiceFailure::itemsWaitingFor("t3", full), (std::vector<std::string>{"a.txt", "b.txt"}));
    ServiceFailure::wentOn("t3", "u2");
    ServiceFailure::wentOn("t3", "u3");
    EXPECT_EQ(ServiceFailure::itemsWaitingFor("t3", full), (std::vector<std::string>{"b.txt"}));
    ServiceFailure::waitsFor("t3", away, "u1", false, 13, "b.txt");
    EXPECT_EQ(ServiceFailure::itemsWaitingFor("t3", full), std::vector<std::string>{});
    EXPECT_EQ(ServiceFailure::itemsWaitingFor("t3", away), (std::vector<std::string>{"b.txt"}));
    for (const auto& [tenant, waiter] : std::vector<std::pair<const char*, const char*>>{{"t3", "u1"}, {"t3", "c1"}, {"t4", "u9"}})
        ServiceFailure::wentOn(tenant, waiter);
}

TEST(ServiceFailureTest, NoticesNameTheDocumentWithoutThePlaceholderExtension)
{
    EXPECT_EQ(ServiceFailure::displayName("report.pdf.quorvia"), "report.pdf");
    EXPECT_EQ(ServiceFailure::displayName("report.pdf"), "report.pdf");
    EXPECT_EQ(ServiceFailure::displayName("quorvia"), "quorvia");
}

}  // namespace
}  // namespace quorvia
