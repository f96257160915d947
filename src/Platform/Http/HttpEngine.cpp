/*
 * Drives HTTP transfers with one curl multi handle on a single thread that never ends. start and
 * cancel only queue a command and wake that thread; its loop begins or cancels transfers, lets
 * curl work, collects finished ones and expires quiet ones. A running Transfer is owned by
 * transfers_ until completion, cancellation or expiry takes it out and hands it to finish, which
 * makes the task's closing didFinish call. Curl's callbacks run on the same thread, so the
 * transfers need no lock; only the command list has one.
 */
#include "Platform/Http/HttpEngine.h"

#include "Platform/Digest.h"

#include "Platform/Http/HttpError.h"
#include "Platform/Http/HttpTask.h"
#include "Platform/Http/MultipartFormData.h"
#include "Platform/Log.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <limits>

namespace quorvia {

namespace {

// OpenSSL's state lives as long as the engine: its clean-up at exit would free its tables under
// a transfer that the I/O thread, which never ends, still runs. Asked before main, so that no
// other use of OpenSSL starts it with the clean-up first.
[[maybe_unused]] const bool openSSLKeptToTheEnd = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

using Clock = std::chrono::steady_clock;
// Least time between two progress reports in one direction; the last expected byte and the forced
// report at the end do not wait for it.
constexpr auto kProgressInterval = std::chrono::milliseconds(50);
constexpr long kMaximumRedirects = 16;
constexpr long kTransferBufferSize = 256 * 1024;

// Curl passes header lines one by one, so the end of a block arrives as a call that holds nothing
// but the line break.
bool isHeaderBlockEnd(const char* buffer, size_t length)
{
    return (length == 2 && buffer[0] == '\r' && buffer[1] == '\n') || (length == 1 && buffer[0] == '\n');
}

}  // namespace

// State of one request, reached by curl's callbacks through their context pointer. Curl keeps raw
// pointers to the object and to its error buffer, so it lives on the heap and must not move while
// the easy handle exists.
struct HttpEngine::Transfer {
    std::shared_ptr<HttpTask> task;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    std::shared_ptr<const std::string> certificates;  // keeps the CA blob alive while curl uses it

    HttpResponse response;
    std::string body;
    // Stays -1 unless the task is a download; onWrite then collects the answer in body instead of
    // a file.
    int fd = -1;
    std::string downloadPath;
    std::unique_ptr<Digest> bodyDigest;  // of what a download writes to its file
    std::unique_ptr<MultipartFormData::Reader> reader;

    // Limits the time without any traffic, not the length of the whole transfer.
    Clock::duration idleTimeout{};
    Clock::time_point lastActivity = Clock::now();
    // Counted in onRead, which only multipart bodies pass through; a plain body is handed to curl
    // whole and reports no send progress.
    int64_t sent = 0, sentReported = 0, sendExpected = 0;
    Clock::time_point sendReportedAt{};
    // Counted only for downloads to a file; writeExpected is -1 while the length is unknown.
    int64_t written = 0, writtenReported = 0, writeExpected = -1;
    Clock::time_point writeReportedAt{};

    // Reasons for an end that curl's result code does not tell; finish looks at them before that
    // code.
    bool cancelled = false;
    bool timedOut = false;
    bool bodyStreamFailed = false;
    bool writeFailed = false;
    int writeErrno = 0;

    ~Transfer()
    {
        // The easy handle goes first because it still refers to the header list. The error buffer
        // and certificates are members and outlive this body, so they are still there during the
        // clean-up.
        if (easy) {
            curl_easy_cleanup(easy);
        }
        if (headers) {
            curl_slist_free_all(headers);
        }
        if (fd >= 0) {
            ::close(fd);
        }
    }

    void reportSent(bool force)
    {
        const auto now = Clock::now();
        // Without new bytes nothing is reported, so the forced call in finish does not repeat a
        // total. With 100 bytes reported and 300 sent, the task gets 200 as the step and 300 as
        // the total.
        if (sent > sentReported && (force || sent == sendExpected || now - sendReportedAt >= kProgressInterval)) {
            task->didSendBodyData(sent - sentReported, sent, sendExpected);
            sentReported = sent;
            sendReportedAt = now;
        }
    }

    void reportWritten(bool force)
    {
        const auto now = Clock::now();
        if (written > writtenReported &&
            (force || written == writeExpected || now - writeReportedAt >= kProgressInterval)) {
            task->didWriteData(written - writtenReported, written, writeExpected);
            writtenReported = written;
            writeReportedAt = now;
        }
    }

    // Builds the response line by line: a status line starts it afresh, further lines add headers,
    // and the empty line completes it and tells the task.
    static size_t onHeader(char* buffer, size_t size, size_t count, void* context)
    {
        auto& transfer = *static_cast<Transfer*>(context);
        const size_t length = size * count;
        transfer.lastActivity = Clock::now();
        if (length >= 5 && std::string_view(buffer, 5) == "HTTP/") {
            // A new answer begins: an interim one, a redirect that is followed, or the final one.
            transfer.response = HttpResponse{};
            if (transfer.bodyDigest)
                transfer.bodyDigest = std::make_unique<Digest>(DigestAlgorithm::MD5);
            // Copied because curl's buffer has no terminating zero, which strtol needs. In
            // "HTTP/1.1 404 Not Found" the first space is at 8, so parsing starts at 9 and stops
            // after 404.
            const std::string line(buffer, length);
            const auto space = line.find(' ');
            transfer.response.statusCode = space == std::string::npos ? 0 : std::strtol(line.c_str() + space + 1, nullptr, 10);
            return length;
        }
        if (isHeaderBlockEnd(buffer, length)) {
            char* url = nullptr;
            curl_easy_getinfo(transfer.easy, CURLINFO_EFFECTIVE_URL, &url);
            transfer.response.url = url ? url : "";
            // Interim 1xx answers are not passed on. A redirect that is followed does pass this
            // test, so a task may see more than one response before the final one.
            if (transfer.response.statusCode >= 200) {
                if (auto length = transfer.response.header("Content-Length")) {
                    transfer.writeExpected = std::strtoll(length->c_str(), nullptr, 10);
                } else {
                    transfer.writeExpected = -1;
                }
                transfer.task->didReceiveResponse(transfer.response);
            }
            return length;
        }
        for (auto& [name, value] : parseHeaderLines(std::string(buffer, length))) {
            auto existing = transfer.response.headers.find(name);
            if (existing != transfer.response.headers.end()) {
                // A repeated header becomes one value: "a" followed by "b" is kept as "a, b".
                existing->second += ", " + value;
            } else {
                transfer.response.headers.emplace(name, value);
            }
        }
        return length;
    }

    // Stores a piece of the answer. Curl takes any return value other than the length it gave as a
    // failure and ends the transfer.
    static size_t onWrite(char* buffer, size_t size, size_t count, void* context)
    {
        auto& transfer = *static_cast<Transfer*>(context);
        const size_t length = size * count;
        transfer.lastActivity = Clock::now();
        if (transfer.fd < 0) {
            transfer.body.append(buffer, length);
            return length;
        }
        size_t done = 0;
        while (done < length) {
            // The system may take less than asked: if 600 of 1000 bytes go out, the next round
            // writes the remaining 400 from offset 600.
            const ssize_t result = ::write(transfer.fd, buffer + done, length - done);
            if (result < 0 && errno == EINTR) {
                continue;
            }
            if (result <= 0) {
                transfer.writeFailed = true;
                // errno is kept now, since later calls may change it before finish builds the
                // message.
                transfer.writeErrno = errno;
                return 0;
            }
            done += static_cast<size_t>(result);
        }
        // Fed only once the whole piece is in the file, so a failed write adds nothing to the
        // digest.
        if (transfer.bodyDigest)
            transfer.bodyDigest->update(buffer, length);
        transfer.written += static_cast<int64_t>(length);
        transfer.reportWritten(false);
        return length;
    }

    // Supplies the next piece of a multipart body; a result of 0 tells curl that the body has
    // ended.
    static size_t onRead(char* buffer, size_t size, size_t count, void* context)
    {
        auto& transfer = *static_cast<Transfer*>(context);
        transfer.lastActivity = Clock::now();
        const long result = transfer.reader->read(buffer, size * count);
        if (result < 0) {
            transfer.bodyStreamFailed = true;
            return CURL_READFUNC_ABORT;
        }
        transfer.sent += result;
        transfer.reportSent(false);
        return static_cast<size_t>(result);
    }

    // Curl calls this when it has to send the body again, for instance after a redirect that keeps
    // the method. Only a return to the start is supported.
    static int onSeek(void* context, curl_off_t offset, int origin)
    {
        auto& transfer = *static_cast<Transfer*>(context);
        if (origin != SEEK_SET || offset != 0) {
            return CURL_SEEKFUNC_CANTSEEK;
        }
        transfer.reader->rewind();
        // The body is sent from its first byte again, so progress restarts at zero; an old
        // sentReported would hold back reports until the new count passed it.
        transfer.sent = 0;
        transfer.sentReported = 0;
        return CURL_SEEKFUNC_OK;
    }
};

HttpEngine& HttpEngine::shared()
{
    // Never destroyed: tasks may finish while the process exits.
    static HttpEngine* engine = [] {
        // Runs once, before the constructor creates the multi handle; initialisation of a local
        // static also makes concurrent first callers wait.
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return new HttpEngine();
    }();
    return *engine;
}

HttpEngine::HttpEngine() : multi_(curl_multi_init())
{
    // Started in the body, when multi_ and the other members that the loop uses are already built.
    std::thread([this] { run(); }).detach();
}

void HttpEngine::start(std::shared_ptr<HttpTask> task)
{
    // A command with a task means start, and its identifier is not read; one without a task means
    // cancel.
    post(Command{std::move(task), 0});
}

void HttpEngine::cancel(uint64_t taskIdentifier)
{
    post(Command{nullptr, taskIdentifier});
}

void HttpEngine::post(Command command)
{
    {
        std::lock_guard lock(commandsMutex_);
        commands_.push_back(std::move(command));
    }
    // One of the few curl calls allowed from another thread. If the loop is not polling at this
    // moment, its next poll returns at once, so a command queued just after drainCommands does not
    // wait for the timeout.
    curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

void HttpEngine::run()
{
    pthread_setname_np(pthread_self(), "http.io");
    auto* multi = static_cast<CURLM*>(multi_);
    // New transfers are added before curl works, so they move in the same round. Finished ones are
    // collected before the idle check, so a transfer that has just completed is not reported as
    // timed out.
    for (;;) {
        drainCommands();
        int running = 0;
        curl_multi_perform(multi, &running);
        readMessages();
        expireIdleTransfers();
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(waitMilliseconds()), nullptr);
    }
}

void HttpEngine::drainCommands()
{
    std::vector<Command> commands;
    {
        // The lock covers only the swap. Commands run without it, so a task callback that calls
        // start or cancel does not block on this mutex.
        std::lock_guard lock(commandsMutex_);
        commands.swap(commands_);
    }
    for (auto& command : commands) {
        if (command.start) {
            begin(std::move(command.start));
            continue;
        }
        // Commands run in the order of posting, so a cancel posted after its start finds the
        // transfer unless that has already ended or failed to begin.
        auto found = transfers_.find(command.taskIdentifier);
        if (found == transfers_.end()) {
            continue;  // already finished
        }
        found->second->cancelled = true;
        auto transfer = std::move(found->second);
        transfers_.erase(found);
        // The curl code plays no part here, because finish looks at the cancelled flag first.
        finish(*transfer, CURLE_OK);
    }
}

// Sets up the easy handle and puts it under the multi handle. Until the last line the local
// pointer owns the transfer, so an early return frees what was created so far.
void HttpEngine::begin(std::shared_ptr<HttpTask> task)
{
    const HttpRequest& request = task->originalRequest();
    const HttpTask::Options& options = task->options_;
    auto transfer = std::make_unique<Transfer>();
    transfer->task = task;
    transfer->easy = curl_easy_init();
    if (!transfer->easy) {
        QV_LOG_ERROR(kLogContextCore, "Cannot create a transfer for {}", task->description());
        task->didFinish({}, {}, makeURLError(kURLErrorUnknown, request.url));
        return;
    }

    if (task->kind() == HttpTaskKind::Download) {
        // A failure here needs no handling of its own: mkostemp then fails in the missing folder
        // and reports it.
        std::error_code ignored;
        std::filesystem::create_directories(options.downloadFolder, ignored);
        std::string path = (std::filesystem::path(options.downloadFolder) / "download-XXXXXX").string();
        // Replaces the six X in place with a unique ending, so path holds the real file name
        // afterwards.
        transfer->fd = ::mkostemp(path.data(), O_CLOEXEC);
        if (transfer->fd < 0) {
            task->didFinish({}, {}, makeURLError(kURLErrorCannotCreateFile, request.url, std::strerror(errno)));
            return;
        }
        transfer->downloadPath = path;
        transfer->bodyDigest = std::make_unique<Digest>(DigestAlgorithm::MD5);
    }

    CURL* easy = transfer->easy;
    Transfer* context = transfer.get();
    // Lets readMessages get from a finished easy handle back to its Transfer.
    curl_easy_setopt(easy, CURLOPT_PRIVATE, context);
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    // Keeps curl from using signals for its timeouts, which would disturb a process with several
    // threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->errorBuffer);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, options.followRedirects ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaximumRedirects);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kTransferBufferSize);
    curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, kTransferBufferSize);

    // Certificates are always verified; a configured CA file is trusted besides the system's.
    // A distinct CA setting also keeps curl from sharing connections between the two kinds.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options.extraCertificates) {
        // With CURL_BLOB_NOCOPY curl reads the string's own memory, so the transfer shares its
        // ownership.
        transfer->certificates = options.extraCertificates;
        curl_blob blob{const_cast<char*>(options.extraCertificates->data()), options.extraCertificates->size(),
                       CURL_BLOB_NOCOPY};
        curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
    }

    // A request's own positive interval wins over the task's option. The same figure bounds both
    // connecting and silence later: 2.5 gives 2500 ms to connect.
    const double timeout = request.timeoutInterval > 0 ? request.timeoutInterval : options.idleTimeout;
    transfer->idleTimeout = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout * 1000));

    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, context);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, context);
    if (task->kind() != HttpTaskKind::Download) {
        // Downloads keep the encoded length so that their progress matches the announced size.
        // Gzip only: offered brotli, a service may spend far longer compressing a page of
        // documents than the page takes to travel (about 150 ms a page on the reference
        // service, which compresses brotli at its highest quality; gzip takes it about 1 ms).
        curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
    }

    const bool hasBody = request.multipart || !request.body.empty();
    if (request.multipart) {
        transfer->reader = std::make_unique<MultipartFormData::Reader>(request.multipart);
        transfer->sendExpected = request.multipart->contentLength();
        // A POST without POSTFIELDS makes curl fetch the body through onRead; the size set next
        // announces its length.
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer->sendExpected));
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Transfer::onRead);
        curl_easy_setopt(easy, CURLOPT_READDATA, context);
        curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &Transfer::onSeek);
        curl_easy_setopt(easy, CURLOPT_SEEKDATA, context);
        // On a reused connection that dies without an answer the library sends the request once
        // more by itself; the service may have stored the first one already. An upload goes on
        // a connection of its own, so that only its caller decides whether to send it again.
        curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    } else if (hasBody || request.method == "POST" || request.method == "PUT") {
        // Curl does not copy POSTFIELDS; the bytes stay in the request of the task that the
        // transfer holds. The explicit size lets the body contain zero bytes and gives an empty
        // POST or PUT a length of 0.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    } else if (request.method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }
    // The options above already produce these three methods. Others replace just the method word:
    // a PUT is set up as a POST with a body, a DELETE without one as a GET.
    if (request.method != "GET" && request.method != "POST" && request.method != "HEAD") {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    for (const auto& [name, value] : request.headers) {
        // Curl's notation: "Name;" sends a header with an empty value, whereas "Name:" would
        // suppress the header.
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        transfer->headers = curl_slist_append(transfer->headers, line.c_str());
    }
    if (!request.header("Expect")) {
        transfer->headers = curl_slist_append(transfer->headers, "Expect:");  // send the body at once
    }
    // Otherwise curl labels a POST body as a URL-encoded form by itself.
    if (!request.header("Content-Type")) {
        transfer->headers = curl_slist_append(transfer->headers, "Content-Type:");
    }
    // Curl keeps the pointer and does not copy the list, so the transfer frees it only after the
    // easy handle.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->headers);

    if (curl_multi_add_handle(static_cast<CURLM*>(multi_), easy) != CURLM_OK) {
        QV_LOG_ERROR(kLogContextCore, "Cannot start a transfer for {}", task->description());
        finish(*transfer, CURLE_FAILED_INIT);
        return;
    }
    // The idle time counts from here, not from the creation of the transfer.
    transfer->lastActivity = Clock::now();
    transfers_.emplace(task->taskIdentifier(), std::move(transfer));
}

void HttpEngine::readMessages()
{
    int remaining = 0;
    while (CURLMsg* message = curl_multi_info_read(static_cast<CURLM*>(multi_), &remaining)) {
        if (message->msg != CURLMSG_DONE) {
            continue;
        }
        // Copied out first, because the message is no longer valid once finish removes the handle
        // from the multi handle.
        const CURLcode result = message->data.result;
        Transfer* context = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &context);
        // The entry is still there: cancellation and expiry remove the handle from curl in the
        // same step as the entry, on this thread.
        auto found = transfers_.find(context->task->taskIdentifier());
        auto transfer = std::move(found->second);
        transfers_.erase(found);
        finish(*transfer, result);
    }
}

// Ends transfers that saw no header, body or upload activity for their idle timeout. Identifiers
// are collected first, because erasing inside the loop would invalidate its iterator.
void HttpEngine::expireIdleTransfers()
{
    const auto now = Clock::now();
    std::vector<uint64_t> expired;
    for (const auto& [identifier, transfer] : transfers_) {
        if (now - transfer->lastActivity >= transfer->idleTimeout) {
            expired.push_back(identifier);
        }
    }
    for (uint64_t identifier : expired) {
        auto found = transfers_.find(identifier);
        auto transfer = std::move(found->second);
        transfers_.erase(found);
        transfer->timedOut = true;
        finish(*transfer, CURLE_OK);
    }
}

// Time until the loop has to act by itself: the nearer of curl's own timer and the first idle
// deadline. The starting value is the largest int, so the caller's cast cannot overflow.
long HttpEngine::waitMilliseconds()
{
    // With nothing under way the thread sleeps until a command wakes it (curl_multi_wakeup).
    long wait = std::numeric_limits<int>::max();
    long curlWait = -1;
    curl_multi_timeout(static_cast<CURLM*>(multi_), &curlWait);
    // Curl answers -1 when it has no timer set.
    if (curlWait >= 0) {
        wait = std::min(wait, curlWait);
    }
    const auto now = Clock::now();
    for (const auto& [identifier, transfer] : transfers_) {
        const auto left = transfer->lastActivity + transfer->idleTimeout - now;
        // The cast drops fractions, so one millisecond is added: with 2.7 ms left the wait is 3,
        // not 2, and the loop does not wake just before the deadline to find nothing expired.
        wait = std::min<long>(wait, std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1);
    }
    // A deadline already passed gives a negative wait, which becomes an immediate return.
    return std::max(wait, 0L);
}

// Ends a transfer that is not in transfers_ (any more): reports outstanding progress, picks the
// error, releases handle and file, then tells the task. The caller still owns the transfer and
// frees it afterwards.
void HttpEngine::finish(Transfer& transfer, int curlCode)
{
    const std::string url = transfer.task->originalRequest().url;
    transfer.reportSent(true);
    transfer.reportWritten(true);

    std::optional<Error> error;
    // The engine's own reasons come first: an aborted read or write also yields a curl code, but
    // one that says less. An HTTP status such as 404 is no error here and reaches the task as a
    // response.
    if (transfer.cancelled) {
        error = makeURLError(kURLErrorCancelled, url);
    } else if (transfer.timedOut) {
        error = makeURLError(kURLErrorTimedOut, url);
    } else if (transfer.bodyStreamFailed) {
        error = makeURLError(kURLErrorRequestBodyStreamExhausted, url);
    } else if (transfer.writeFailed) {
        error = makeURLError(kURLErrorCannotWriteToFile, url, std::strerror(transfer.writeErrno));
    } else if (curlCode != CURLE_OK) {
        long osErrno = 0;
        curl_easy_getinfo(transfer.easy, CURLINFO_OS_ERRNO, &osErrno);
        // The buffer holds the details of this failure; if curl left it empty, the general text
        // for the code is used.
        const std::string detail =
            transfer.errorBuffer[0] ? transfer.errorBuffer : curl_easy_strerror(static_cast<CURLcode>(curlCode));
        error = makeURLError(urlErrorCodeForCurl(curlCode, static_cast<int>(osErrno)), url, detail);
    } else if (transfer.response.statusCode == 0) {
        error = makeURLError(kURLErrorBadServerResponse, url);
    }

    // Has to come before the easy handle is cleaned up, which happens when the caller drops the
    // transfer.
    curl_multi_remove_handle(static_cast<CURLM*>(multi_), transfer.easy);
    if (transfer.fd >= 0) {
        ::close(transfer.fd);
        // Keeps the destructor from closing the same number again, which by then may belong to
        // another file.
        transfer.fd = -1;
    }
    std::string location = transfer.downloadPath;
    // A failed download leaves no partial file and gets an empty location; after a success the
    // file stays for the task.
    if (error && !location.empty()) {
        ::unlink(location.c_str());
        location.clear();
    }
    // Empty for failed transfers and for tasks that are not downloads.
    std::string digest = !error && transfer.bodyDigest ? transfer.bodyDigest->finishHex() : std::string();
    transfer.task->didFinish(std::move(transfer.body), std::move(location), std::move(error), std::move(digest));
}

}  // namespace quorvia
