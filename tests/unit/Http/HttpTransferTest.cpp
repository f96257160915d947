/*
 * Runs download and upload tasks against loopback servers and checks the bytes, the progress
 * reports, the errors and the files left behind. The fixture gives the session a RecordingQueue as
 * completion executor, so callbacks fill Progress and Completed on that queue's thread while the
 * test thread blocks on a future. A test that uses the fixture's service registers its handlers,
 * starts the service and only then makes a new session, because the port is unknown before that.
 */
#include "HttpTestSupport.h"

#include "Platform/Digest.h"
#include "Platform/Http/HttpError.h"
#include "Platform/Http/HttpSession.h"
#include "Platform/Http/MultipartFormData.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace quorvia;
using namespace quorvia::test;
namespace fs = std::filesystem;

namespace {

// The letters step by 7 modulo 26, giving a, h, o, v, c and so on, and repeat after 26 bytes. Lost
// or shifted bytes therefore show up in a comparison unless the shift is a multiple of 26, and no
// line break or hyphen occurs that could look like a multipart boundary.
std::string patternedContent(size_t size)
{
    std::string content(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        content[i] = static_cast<char>('a' + (i * 7) % 26);
    }
    return content;
}

// Stream buffer iterators copy the bytes as they are, without skipping white space. A file that
// cannot be opened gives an empty string, not an error.
std::string readFile(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Filled on the queue's thread and read by the test's thread, so the test takes the mutex before
// it looks at the fields.
struct Progress {
    std::mutex mutex;
    std::vector<std::pair<int64_t, int64_t>> reports;  // total so far, expected
    int64_t deltas = 0;
    bool monotonic = true;
    bool onQueue = true;

    void add(int64_t delta, int64_t total, int64_t expected)
    {
        std::lock_guard lock(mutex);
        // Equal totals in a row are accepted; only a total below the previous one counts as going
        // backwards.
        if (!reports.empty() && total < reports.back().first) monotonic = false;
        reports.emplace_back(total, expected);
        deltas += delta;
        // One report from outside the queue leaves this false for good, whatever follows.
        onQueue = onQueue && RecordingQueue::onQueue();
    }
};

// What the completion callback saw, copied so that the test can read it on its own thread. The
// flag has to be taken inside the callback, since RecordingQueue::onQueue() answers for the
// calling thread.
struct Completed {
    std::string responseData;
    std::optional<Error> error;
    bool onQueue = false;
};

// Members are destroyed in reverse order, so the fixture drops its session before the queue. That
// order matters because the executor in the session's configuration holds a plain pointer to the
// queue.
class HttpTransferTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id and the test name keep test processes that run side by side out of each
        // other's folder. Whatever an earlier process with the same id left there is removed next.
        folder = fs::temp_directory_path() / ("http-transfer-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder);
        fs::create_directories(folder);
        HttpSessionConfiguration configuration;
        configuration.completionExecutor = queue.executor();
        configuration.timeoutInterval = 5;
        // The service has not started, so this URL still carries port 0. The session serves as it
        // is for requests with absolute URLs to other servers, and its configuration is reused
        // once the real port is known.
        session = HttpSession::create(service.baseURL(), configuration);
    }
    void TearDown() override { fs::remove_all(folder); }

    // The progress object is captured by reference and must outlive the transfer, which holds as
    // long as the test waits for completion. The promise is shared instead, and takes a single
    // value: a second completion would throw.
    HttpTransferCallbacks callbacks(Progress& progress, std::shared_ptr<std::promise<Completed>> done)
    {
        HttpTransferCallbacks result;
        result.didWriteData = [&progress](const HttpTaskPtr&, int64_t d, int64_t t, int64_t e) { progress.add(d, t, e); };
        result.didSendBodyData = [&progress](const HttpTaskPtr&, int64_t d, int64_t t, int64_t e) { progress.add(d, t, e); };
        result.didComplete = [done](const HttpTaskPtr&, const std::string& data, const std::optional<Error>& error) {
            done->set_value(Completed{data, error, RecordingQueue::onQueue()});
        };
        return result;
    }

    // Resolves the path against the session current at the time of the call, so it has to be
    // called after the session was replaced by one with the real port.
    HttpRequest get(const std::string& path)
    {
        HttpRequest request;
        request.url = session->urlForPath(path);
        return request;
    }

    LoopbackServer<> service;
    RecordingQueue queue;
    fs::path folder;
    std::shared_ptr<HttpSession> session;
};

TEST_F(HttpTransferTest, DownloadWritesATemporaryFileInTheFolderWithProgress)
{
    // 3145745 bytes, an odd size, so the last piece cannot fill a buffer whose size is a power of
    // two.
    const std::string content = patternedContent(3 * 1024 * 1024 + 17);
    // The handler's own copy: the race checker sees no order between the server's threads and
    // the test's end through the server library.
    service.server.Get("/content", [content](const httplib::Request&, httplib::Response& response) {
        response.set_content(content, "application/octet-stream");
    });
    service.server.Get("/missing", [](const httplib::Request&, httplib::Response& response) {
        response.status = 404;
        response.set_content("no such version", "text/plain");
    });
    service.start();
    // Same queue and timeout as before, now with the port that start() bound.
    session = HttpSession::create(service.baseURL(), session->configuration());

    Progress progress;
    auto done = std::make_shared<std::promise<Completed>>();
    auto future = done->get_future();
    std::string kept;
    long statusWhenFinished = 0;
    std::string digestWhenFinished;
    auto transfer = callbacks(progress, done);
    // Captures locals by reference. That works because the test waits for completion before it
    // reads them, and the future orders these writes before those reads.
    transfer.didFinishDownloading = [&](const HttpTaskPtr& task, const std::string& location) {
        // Taken from the bytes as they were written, already there when the body is handed on.
        digestWhenFinished = task->bodyMD5();
        EXPECT_EQ(fs::path(location).parent_path(), folder);
        EXPECT_EQ((fs::status(location).permissions() & fs::perms::others_all), fs::perms::none);
        statusWhenFinished = task->response()->statusCode;
        kept = (folder / "kept").string();
        // Moving the file is how the callback keeps it. The target lies in the same folder, so the
        // rename stays within one file system.
        fs::rename(location, kept);
    };
    auto task = session->downloadTask(get("content"), folder.string(), transfer);
    EXPECT_EQ(task->state(), HttpTaskState::Suspended);
    task->resume();
    auto completed = awaitResult(future);

    EXPECT_FALSE(completed.error);
    EXPECT_TRUE(completed.onQueue);
    EXPECT_EQ(statusWhenFinished, 200);
    EXPECT_EQ(readFile(kept), content);
    EXPECT_EQ(digestWhenFinished, md5Hex(content));
    {
        std::lock_guard lock(progress.mutex);
        ASSERT_FALSE(progress.reports.empty());
        EXPECT_TRUE(progress.monotonic);
        EXPECT_TRUE(progress.onQueue);
        const std::pair<int64_t, int64_t> last(content.size(), content.size());
        EXPECT_EQ(progress.reports.back(), last);
        // The steps have to add up to the size as well, which catches a piece reported twice or
        // left out even when the last total is right.
        EXPECT_EQ(progress.deltas, static_cast<int64_t>(content.size()));
    }

    // A refused answer still arrives as a file, and one not moved away is removed afterwards.
    Progress ignored;
    auto missingDone = std::make_shared<std::promise<Completed>>();
    auto missingFuture = missingDone->get_future();
    auto missing = callbacks(ignored, missingDone);
    std::string body;
    // The body is read inside the callback because the file is gone once the transfer is over.
    missing.didFinishDownloading = [&](const HttpTaskPtr&, const std::string& location) { body = readFile(location); };
    session->downloadTask(get("missing"), folder.string(), missing)->resume();
    auto missingCompleted = awaitResult(missingFuture);
    // A 404 is a complete answer as far as the transfer goes, so it gives no error; the status is
    // left for the caller to judge.
    EXPECT_FALSE(missingCompleted.error);
    EXPECT_EQ(body, "no such version");
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);  // only "kept"
}

// Both servers announce 1000 bytes and send the 7 of "partial". One then closes the connection,
// the other holds it open until the flag is set, so the first download fails by itself and the
// second ends only through cancel().
TEST_F(HttpTransferTest, FailedOrCancelledDownloadsLeaveNoFile)
{
    RawServer dropping([](int fd) {
        RawServer::readHead(fd);
        RawServer::writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npartial");
    });
    // Declared before the server whose handler reads it, so it is destroyed after that server has
    // joined its threads.
    std::atomic<bool> stop{false};
    RawServer stalling([&](int fd) {
        RawServer::readHead(fd);
        RawServer::writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npartial");
        waitUntil([&] { return stop.load(); }, kDeadlineSeconds, 0.005);
    });

    struct Row {
        std::string name;
        std::string url;
        bool cancel;
        long code;
    };
    for (const Row& row : {Row{"dropped", dropping.baseURL() + "/c", false, kURLErrorNetworkConnectionLost},
                           Row{"cancelled", stalling.baseURL() + "/c", true, kURLErrorCancelled}}) {
        SCOPED_TRACE(row.name);
        Progress progress;
        auto done = std::make_shared<std::promise<Completed>>();
        auto future = done->get_future();
        auto firstBytes = std::make_shared<std::promise<void>>();
        auto firstBytesFuture = firstBytes->get_future();
        auto transfer = callbacks(progress, done);
        // Replaces the progress callback set by callbacks(). It may run more than once, and
        // setting a promise again throws, so the exception is swallowed and only the first call
        // counts.
        transfer.didWriteData = [firstBytes](const HttpTaskPtr&, int64_t, int64_t total, int64_t) {
            if (total > 0) {
                try { firstBytes->set_value(); } catch (const std::future_error&) {}
            }
        };
        bool finished = false;
        transfer.didFinishDownloading = [&](const HttpTaskPtr&, const std::string&) { finished = true; };
        HttpRequest request;
        request.url = row.url;
        auto task = session->downloadTask(request, folder.string(), transfer);
        task->resume();
        if (row.cancel) {
            // Cancelling only after bytes have arrived makes sure that a download already under
            // way is interrupted, not one that never began.
            ASSERT_EQ(firstBytesFuture.wait_for(kDeadline), std::future_status::ready);
            task->cancel();
        }
        auto completed = awaitResult(future);
        ASSERT_TRUE(completed.error);
        EXPECT_EQ(completed.error->code, row.code);
        EXPECT_FALSE(finished);
        EXPECT_TRUE(fs::is_empty(folder));
    }
    // Releases the stalling handler before its server is destroyed; the destructor joins that
    // thread and would otherwise wait out the handler's deadline.
    stop = true;
}

TEST_F(HttpTransferTest, UploadStreamsAMultipartFormWithoutExpectAndReportsProgress)
{
    struct Received {
        std::string expect, contentType, contentLength;
        std::vector<httplib::MultipartFormData> parts;
    };
    std::promise<Received> received;
    service.server.Post("/documents", [&](const httplib::Request& request, httplib::Response& response) {
        Received r;
        r.expect = request.get_header_value("Expect");
        r.contentType = request.get_header_value("Content-Type");
        r.contentLength = request.get_header_value("Content-Length");
        // The library keeps the parts in a map keyed by name, so their order here is not the order
        // sent. The checks below tell them apart by name.
        for (const auto& [name, part] : request.files) {
            r.parts.push_back(part);
        }
        received.set_value(r);
        response.status = 201;
        response.set_content(R"({"id":"d-42"})", "application/json");
    });
    // Raised to 64 MiB so that the form of a little over 2 MiB stays well below what the server
    // accepts.
    service.server.set_payload_max_length(64 * 1024 * 1024);
    service.start();
    session = HttpSession::create(service.baseURL(), session->configuration());

    // 2 * 1024 * 1024 + 5 is 2097157, the size stated in the metadata part.
    const std::string content = patternedContent(2 * 1024 * 1024 + 5);
    const auto file = folder / "f-1";
    // The temporary stream is closed at the end of this statement, so the whole content is in the
    // file before the form looks at it.
    std::ofstream(file, std::ios::binary) << content;

    auto form = std::make_shared<MultipartFormData>();
    form->appendPart({{"Content-Disposition", "form-data; name=\"metadata\""}, {"Content-Type", "application/json"}},
                     R"({"metadata":{"document":{"filename":"Plan.pdf","size":2097157}}})");
    ASSERT_FALSE(form->appendFilePart("document", file.string(), "f-1", ""));
    auto request = session->requestSerializer()->multipartRequest("POST", session->urlForPath("documents"), form);

    Progress progress;
    auto done = std::make_shared<std::promise<Completed>>();
    auto future = done->get_future();
    auto task = session->uploadTask(request, callbacks(progress, done));
    task->resume();
    auto completed = awaitResult(future);
    // Taking the future after the handler has set the value is fine, since the shared state keeps
    // it.
    auto receivedFuture = received.get_future();
    const Received r = awaitResult(receivedFuture);

    EXPECT_FALSE(completed.error);
    EXPECT_EQ(completed.responseData, R"({"id":"d-42"})");
    EXPECT_EQ(task->response()->statusCode, 201);
    EXPECT_TRUE(r.expect.empty());
    EXPECT_EQ(r.contentType, "multipart/form-data; boundary=" + form->boundary());
    EXPECT_EQ(r.contentLength, std::to_string(form->contentLength()));
    ASSERT_EQ(r.parts.size(), 2u);
    for (const auto& part : r.parts) {
        if (part.name == "metadata") {
            EXPECT_EQ(part.content_type, "application/json");
            EXPECT_EQ(nlohmann::json::parse(part.content)["metadata"]["document"]["filename"], "Plan.pdf");
        } else {
            EXPECT_EQ(part.name, "document");
            EXPECT_EQ(part.filename, "f-1");
            EXPECT_EQ(part.content_type, "application/octet-stream");
            EXPECT_EQ(part.content, content);
        }
    }
    std::lock_guard lock(progress.mutex);
    ASSERT_FALSE(progress.reports.empty());
    EXPECT_TRUE(progress.monotonic);
    EXPECT_TRUE(progress.onQueue);
    // The expected total is the length of the whole form, with boundaries and part headers, so it
    // is larger than the file.
    EXPECT_EQ(progress.reports.back(), std::make_pair(form->contentLength(), form->contentLength()));
}

TEST_F(HttpTransferTest, UploadOfAFileThatShrankFailsInsteadOfSendingAShortBody)
{
    service.server.Post("/documents", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("{}", "application/json");
    });
    service.start();
    session = HttpSession::create(service.baseURL(), session->configuration());

    const auto file = folder / "shrinking";
    std::ofstream(file, std::ios::binary) << patternedContent(100000);
    auto form = std::make_shared<MultipartFormData>();
    ASSERT_FALSE(form->appendFilePart("document", file.string(), "shrinking"));
    // The part was added while the file had 100000 bytes, and only 10 are left when the upload
    // reads it. The upload has to report the missing 99990 and not pass the short body off as
    // complete.
    fs::resize_file(file, 10);

    Progress progress;
    auto done = std::make_shared<std::promise<Completed>>();
    auto future = done->get_future();
    session->uploadTask(session->requestSerializer()->multipartRequest("POST", session->urlForPath("documents"), form),
                        callbacks(progress, done))
        ->resume();
    auto completed = awaitResult(future);
    ASSERT_TRUE(completed.error);
    EXPECT_TRUE(completed.error->is(kURLErrorDomain, kURLErrorRequestBodyStreamExhausted));

    // A file that does not exist is reported when the part is added, before a request is made.
    EXPECT_TRUE(form->appendFilePart("missing", (folder / "absent").string(), "absent").has_value());
}

}  // namespace
