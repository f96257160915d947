/*
 * Moves file content through the server over HTTP and checks what comes back: versions, previews,
 * held uploads, injected faults and update packages. The content is generated, not stored:
 * upload() streams pattern bytes and works out their MD5 separately, download() digests what
 * arrives, and the tests compare digests instead of bytes. Tests of ContentTest share a seed with
 * collection c1, folder f1 and document d1, and some expected counts depend on it. The last test
 * runs the server as a child process that it has to start, measure and stop itself.
 */
#include <csignal>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ServiceTest.h"
#include "support/Wait.h"

namespace quorvia::test {
namespace {

// Bytes that follow from their offset (a table repeated with a prime period), so that any
// size can be produced and checked without holding it.
constexpr std::size_t kPeriod = 65521;
const std::vector<char>& patternTable() {
    static const std::vector<char> table = [] {
        // Two periods, so that a full period can be read from any start without wrapping. The
        // worst start is 65520: 65521 bytes from there end at index 131040, within the 131042
        // held.
        std::vector<char> bytes(2 * kPeriod);
        // The index is reduced before it is multiplied, which makes the second half an exact copy
        // of the first: byte 65521 equals byte 0.
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(((i % kPeriod) * 2654435761ull) >> 13);
        return bytes;
    }();
    return table;
}
// Up to `length` pattern bytes from `offset` (at most one period).
const char* patternAt(std::uint64_t offset) { return patternTable().data() + offset % kPeriod; }

class Md5 {
public:
    Md5() : context_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(context_, EVP_md5(), nullptr); }
    ~Md5() { EVP_MD_CTX_free(context_); }
    void update(const char* data, std::size_t size) { EVP_DigestUpdate(context_, data, size); }
    // Ends the digest, so it is called once, after the last update(); OpenSSL takes no more data
    // into a finished context until it is initialised again.
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(context_, digest, &length);
        std::string text;
        // Two hex digits and the terminating zero. The width in the format keeps leading zeros, so
        // byte 10 gives "0a" and an MD5 comes out as 32 characters.
        char pair[3];
        for (unsigned int i = 0; i < length; ++i) {
            std::snprintf(pair, sizeof pair, "%02x", digest[i]);
            text += pair;
        }
        return text;
    }

private:
    EVP_MD_CTX* context_;
};

// What a transfer came to. Status 0 means that no complete answer was received: upload() then
// leaves the other fields at their defaults too, while download() still gives the count and digest
// of what had arrived.
struct Streamed {
    int status = 0;
    std::uint64_t bytes = 0;
    std::string md5;
    std::string body;  // the answer of an upload
};

constexpr const char* kBoundary = "----quorvia-test-boundary-7f3a";

// The client's multipart upload: "metadata" then "document", the content streamed.
Streamed upload(int port, const std::string& token, const std::string& target, const Json& metadata,
                std::uint64_t size, const std::string& partName = "document") {
    std::string head = std::string("--") + kBoundary +
                       "\r\nContent-Disposition: form-data; name=\"metadata\"\r\nContent-Type: application/json\r\n\r\n" +
                       metadata.dump() + "\r\n--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + partName +
                       "\"; filename=\"f0a1\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    std::string tail = std::string("\r\n--") + kBoundary + "--\r\n";
    std::uint64_t total = head.size() + size + tail.size();
    Md5 md5;
    httplib::Client client("127.0.0.1", port);
    client.set_write_timeout(60);
    client.set_read_timeout(120);
    httplib::Headers headers = {{"Authorization", "Bearer " + token}, {"Accept", "application/json"}};
    auto result = client.Post(
        ("/api/" + target).c_str(), headers, total,
        [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            // httplib calls this repeatedly with the number of body bytes already sent, and each
            // call writes one piece. With a head of 300 bytes and a size of 10, offsets 300 to 309
            // are content and 310 starts the tail; with size 0 the middle range is empty.
            if (offset < head.size()) return sink.write(head.data() + offset, head.size() - offset);
            if (offset < head.size() + size) {
                std::uint64_t at = offset - head.size();
                // At most one period per call, since patternAt() has no more to give; the other
                // two limits keep the piece within the request and within the content.
                std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>({length, kPeriod, size - at}));
                return sink.write(patternAt(at), count);
            }
            std::size_t at = static_cast<std::size_t>(offset - head.size() - size);
            return sink.write(tail.data() + at, tail.size() - at);
        },
        (std::string("multipart/form-data; boundary=") + kBoundary).c_str());
    Streamed streamed;
    if (!result) return streamed;
    streamed.status = result->status;
    streamed.body = result->body;
    // The digest is taken from the pattern again, so it does not depend on how the transfer was
    // cut. For 1048576 bytes the loop makes 16 steps of 65521 and a last one of 240; for size 0 it
    // makes none and leaves the digest of empty input.
    for (std::uint64_t at = 0; at < size;) {
        std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(kPeriod, size - at));
        md5.update(patternAt(at), count);
        at += count;
    }
    streamed.md5 = md5.hex();
    streamed.bytes = size;
    return streamed;
}

Streamed download(int port, const std::string& token, const std::string& target) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(120);
    Md5 md5;
    Streamed streamed;
    auto result = client.Get(("/api/" + target).c_str(), {{"Authorization", "Bearer " + token}, {"Accept", "*/*"}},
                             [&](const char* data, std::size_t length) {
                                 // Nothing of the body is kept, so even a gibibyte needs little
                                 // memory here. The body of an error answer is counted as well, so
                                 // check the status before relying on bytes or md5.
                                 md5.update(data, length);
                                 streamed.bytes += length;
                                 return true;
                             });
    if (result) streamed.status = result->status;
    streamed.md5 = md5.hex();
    return streamed;
}

// Metadata for a new document in folder f1, which the seed must contain. The size is only what the
// client declares; a caller can make it differ from the bytes sent, as UploadShapesAreChecked does
// with 11 against 10.
Json newDocument(const std::string& filename, std::uint64_t size) {
    return {{"metadata", {{"document", {{"filename", filename}, {"size", size}}}, {"actions", {{"add-to-folder", "f1"}}}}}};
}

// Width and height from a PNG's header.
std::pair<int, int> pngSize(const std::string& png) {
    // A PNG starts with an 8-byte signature, bytes 1 to 3 of which are "PNG", then the first
    // chunk's length and type, 4 bytes each. Width therefore lies at 16 and height at 20, and 24
    // bytes are needed. Anything else gives {0, 0}.
    if (png.size() < 24 || png.compare(1, 3, "PNG") != 0) return {0, 0};
    auto number = [&](std::size_t at) {
        // Most significant byte first: 00 00 01 E0 is 256 + 224 = 480. The casts matter because a
        // plain char may be signed; E0 would then count as -32 and spoil the upper bytes.
        return (static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16) |
               (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
    };
    return {number(16), number(20)};
}

class ContentTest : public ServiceTest {
protected:
    // The ids refer to one another and are used literally by the tests: newDocument() files into
    // f1, and previews and download faults use d1. One more document here would shift the total
    // expected in UploadShapesAreChecked.
    Json seed() override {
        Json seed = RefServerFixture::standardSeed();
        seed["tenants"][0]["collections"] = {{{"id", "c1"}, {"name", "Projects"}}};
        seed["tenants"][0]["folders"] = {{{"id", "f1"}, {"name", "Plans"}, {"collection", "c1"}}};
        seed["tenants"][0]["documents"] = {{{"id", "d1"}, {"filename", "notes.txt"}, {"content", "some notes"}, {"folders", {"f1"}}}};
        return seed;
    }
};

TEST_F(ContentTest, UploadThenDownloadReturnsTheSameBytes) {
    for (std::uint64_t size : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{1} << 20}) {
        std::string name = "file" + std::to_string(size) + ".bin";
        Streamed sent = upload(server.port(), token(), "documents", newDocument(name, size), size);
        ASSERT_EQ(sent.status, 201) << size << ": " << sent.body;
        std::string id = Json::parse(sent.body)["id"];

        Json document = api().getWith("document/" + id, {{"includes", "id,filename,size,version,hash"}}, token()).json();
        EXPECT_EQ(document["size"], size);
        EXPECT_EQ(document["version"], 1);
        EXPECT_EQ(document["hash"], sent.md5) << "the repair compares this digest";
        Streamed received = download(server.port(), token(), "document/" + id + ";version=1");
        EXPECT_EQ(received.status, 200);
        EXPECT_EQ(received.bytes, size);
        EXPECT_EQ(received.md5, sent.md5) << size;

        // A new version; the first stays readable.
        Json versionMetadata = {{"metadata", {{"document", {{"filename", name}, {"size", size + 7}}}}}};
        // No action is given because the document already exists; a new document without one is
        // refused with 400. Seven more bytes give the second version a digest of its own, even
        // when the first was empty.
        Streamed second = upload(server.port(), token(), "document/" + id, versionMetadata, size + 7);
        ASSERT_EQ(second.status, 200) << second.body;
        EXPECT_EQ(Json::parse(second.body), Json({{"version", 2}}));
        EXPECT_EQ(download(server.port(), token(), "document/" + id + ";version=2").md5, second.md5);
        EXPECT_EQ(download(server.port(), token(), "document/" + id + ";version=1").md5, sent.md5);
        EXPECT_EQ(download(server.port(), token(), "document/" + id + ";version=3").status, 404);
    }
    // The timeline tells of them as of any change.
    Json entries = api().postJson("timeline", {{"action", "scroll"}, {"params", {{"rows", 100}}}}, token()).json()["entries"];
    std::vector<std::string> types;
    for (const auto& entry : entries) types.push_back(entry["type"]);
    // One document and one further version per size make three of each. The seeded d1 also lies in
    // f1 but is not expected to have an entry.
    EXPECT_EQ(std::count(types.begin(), types.end(), "document-added-to-folder"), 3);
    EXPECT_EQ(std::count(types.begin(), types.end(), "document-new-version-uploaded"), 3);
}

// While the hold is on, a received upload is neither committed nor answered; turning it off
// commits it, or with "discard" refuses it and keeps nothing.
TEST_F(ContentTest, HeldUploadsWaitUncommittedUntilReleasedOrDiscarded) {
    auto documentCount = [&] { return server.tenantState("t1")["documents"].size(); };
    auto waiting = [&] { return server.control("GET", "hold-uploads")["waiting"].get<std::size_t>(); };
    std::string t = token();
    struct Case {
        bool discard;
        int status;
        std::size_t kept;
    };
    // Each pass holds two uploads and ends them the other way: refused ones get 503 and leave the
    // count as it was, released ones get 201 and add two.
    for (const Case& c : {Case{true, 503, 0}, Case{false, 201, 2}}) {
        const std::size_t before = documentCount();
        server.control("POST", "hold-uploads", {{"hold", true}});
        EXPECT_EQ(server.control("GET", "hold-uploads")["hold"], true);
        std::vector<std::future<Streamed>> uploads;
        for (int i = 0; i < 2; ++i) {
            const std::string name = "held" + std::to_string(i) + (c.discard ? "-dropped" : "-kept") + ".bin";
            // The name is captured by value because it ends with the loop body while the thread
            // may still be running. The token can be captured by reference: it outlives the
            // futures, and a future from std::async waits for its thread when destroyed.
            uploads.push_back(std::async(std::launch::async, [&, name] {
                return upload(server.port(), t, "documents", newDocument(name, 4096), 4096);
            }));
        }
        // Waits for at least two and then asks for exactly two, so that a surplus ends the wait at
        // once and shows up as a wrong count, not as a timeout.
        ASSERT_TRUE(waitUntil([&] { return waiting() >= 2; }, kEventDeadlineSeconds, 0.005));
        ASSERT_EQ(waiting(), 2u);
        for (auto& pending : uploads)
            EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "no answer yet";
        EXPECT_EQ(documentCount(), before) << "nothing committed while held";

        server.control("POST", "hold-uploads", {{"hold", false}, {"discard", c.discard}});
        for (auto& pending : uploads) EXPECT_EQ(pending.get().status, c.status);
        EXPECT_EQ(waiting(), 0u);
        EXPECT_EQ(documentCount(), before + c.kept);
    }
    EXPECT_THROW(server.control("POST", "hold-uploads", {{"hold", "yes"}}), std::runtime_error);
}

TEST_F(ContentTest, UploadShapesAreChecked) {
    Json ok = newDocument("a.txt", 10);
    struct Row {
        const char* name;
        std::string target;
        Json metadata;
        std::uint64_t size;
        std::string part;
        int status;
    };
    // One departure per row from a valid upload, with the only valid row last. Malformed requests
    // are expected to give 400, places the upload cannot go to 404. Together with the seeded d1,
    // the last row accounts for the two documents counted at the end.
    std::vector<Row> rows = {
        {"size differs from the bytes", "documents", newDocument("a.txt", 11), 10, "document", 400},
        {"second part misnamed", "documents", ok, 10, "file", 400},
        {"no filename", "documents", {{"metadata", {{"document", {{"size", 10}}}, {"actions", {{"add-to-folder", "f1"}}}}}}, 10, "document", 400},
        {"no action for a new document", "documents", {{"metadata", {{"document", {{"filename", "a"}, {"size", 10}}}}}}, 10, "document", 400},
        {"collection element null", "documents",
         {{"metadata", {{"document", {{"filename", "a"}, {"size", 10}}}, {"actions", {{"add-to-collection", {nullptr}}}}}}}, 10, "document", 400},
        {"unknown folder", "documents",
         {{"metadata", {{"document", {{"filename", "a"}, {"size", 10}}}, {"actions", {{"add-to-folder", "nope"}}}}}}, 10, "document", 404},
        {"version of an unknown document", "document/nope", ok, 10, "document", 404},
        {"somewhere else", "collections", ok, 10, "document", 404},
        {"into a collection", "documents",
         {{"metadata", {{"document", {{"filename", "a"}, {"size", 10}}}, {"actions", {{"add-to-collection", {"c1"}}}}}}}, 10, "document", 201},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(upload(server.port(), token(), row.target, row.metadata, row.size, row.part).status, row.status) << row.name;
    }
    Streamed anonymous = upload(server.port(), "nonsense", "documents", ok, 10);
    EXPECT_EQ(anonymous.status, 401);
    EXPECT_EQ(anonymous.body, "Unknown or expired token");
    EXPECT_EQ(server.tenantState("t1")["documents"].size(), 2u) << "only the good upload stored a document";
}

TEST_F(ContentTest, PreviewsArePngImages) {
    auto preview = [&](const std::string& id, const std::string& size) {
        httplib::Client client("127.0.0.1", server.port());
        return client.Get(("/api/document/" + id + ";preview=" + size + ";pages=1").c_str(),
                          {{"Authorization", "Bearer " + token()}, {"Accept", "image/png, image/jpeg"}});
    };
    auto page = preview("d1", "480x480");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->get_header_value("Content-Type"), "image/png");
    auto [pageWidth, pageHeight] = pngSize(page->body);
    EXPECT_GT(pageWidth, 0);
    EXPECT_LE(pageWidth, 480);
    EXPECT_LE(pageHeight, 480);

    // That page as an image document: its preview is the image itself, scaled to fit.
    std::string id = server.control("POST", "documents", {{"tenant", "t1"}, {"filename", "page.png"}, {"folder", "f1"}})["id"];
    // The form is put together by hand because upload() can send nothing but pattern bytes, and
    // the server needs a real image to scale.
    httplib::Client raw("127.0.0.1", server.port());
    std::string form = std::string("--") + kBoundary +
                       "\r\nContent-Disposition: form-data; name=\"metadata\"\r\nContent-Type: application/json\r\n\r\n" +
                       Json{{"metadata", {{"document", {{"filename", "page.png"}, {"size", page->body.size()}}}}}}.dump() +
                       "\r\n--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"document\"; filename=\"x\"\r\n\r\n" +
                       page->body + "\r\n--" + kBoundary + "--\r\n";
    auto stored = raw.Post(("/api/document/" + id).c_str(), {{"Authorization", "Bearer " + token()}}, form,
                           (std::string("multipart/form-data; boundary=") + kBoundary).c_str());
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->status, 200) << stored->body;
    auto same = preview(id, "480x480");
    EXPECT_EQ(pngSize(same->body), std::make_pair(pageWidth, pageHeight)) << "never enlarged";
    auto small = preview(id, "100x100");
    // The page is taller than wide, so its height meets the limit first: 360x480, for example,
    // would become 75x100.
    EXPECT_EQ(pngSize(small->body).second, 100);
    EXPECT_LT(pngSize(small->body).first, 100);

    EXPECT_EQ(preview("d1", "huge")->status, 400);
    EXPECT_EQ(preview("nope", "480x480")->status, 404);
}

TEST_F(ContentTest, FaultsOnContentRoutesAreJournalled) {
    std::string t = token();
    struct Row {
        const char* name;
        Json rule;
        std::string target;  // empty: an upload
        int status;
        std::string retryAfter;
    };
    std::vector<Row> rows = {
        {"429 with Retry-After", {{"status", 429}, {"headers", {{"Retry-After", "2"}}}}, "", 429, "2"},
        {"429 without Retry-After", {{"status", 429}}, "", 429, ""},
        {"500 on a download", {{"status", 500}}, "document/d1;version=1", 500, ""},
        {"expired token text", {{"status", 401}, {"body", "Unknown or expired token"}}, "document/d1;version=1", 401, ""},
    };
    for (const auto& row : rows) {
        // Read again in each pass, because the request that ends the loop body is journalled as
        // well and would otherwise be counted in the next one. The journal must already hold an
        // entry for back() to be valid.
        std::uint64_t before = server.journal().back()["seq"];
        Json rule = row.rule;
        rule["path"] = row.target.empty() ? "/api/documents" : "/api/document/*";
        server.addFault(rule);
        int status = row.target.empty() ? upload(server.port(), t, "documents", newDocument("x.bin", 100), 100).status
                                        : download(server.port(), t, row.target).status;
        EXPECT_EQ(status, row.status) << row.name;
        Json entries = server.journal(before);
        ASSERT_EQ(entries.size(), 1u) << row.name;
        EXPECT_EQ(entries[0]["status"], row.status) << row.name;
        EXPECT_EQ(entries[0]["path"], row.target.empty() ? "/api/documents" : "/api/" + row.target) << row.name;
        EXPECT_TRUE(entries[0].contains("fault")) << row.name;
        // The connection was left usable: the same client goes on.
        EXPECT_EQ(api().get("collections", t).status, 200) << row.name;
    }

    // A dropped connection on an upload, and one cut off in the middle of a download body.
    std::uint64_t before = server.journal().back()["seq"];
    server.addFault({{"path", "/api/documents"}, {"drop", true}});
    EXPECT_EQ(upload(server.port(), t, "documents", newDocument("x.bin", 100000), 100000).status, 0);
    // Goes to the path that was just dropped and has to succeed, so it relies on the rule being
    // used up by one request.
    std::string big = Json::parse(upload(server.port(), t, "documents", newDocument("big.bin", 1 << 20), 1 << 20).body)["id"];
    server.addFault({{"path", "/api/document/" + big + ";version=1"}, {"drop-after-bytes", 300000}});
    Streamed cut = download(server.port(), t, "document/" + big + ";version=1");
    EXPECT_EQ(cut.status, 0) << "the client sees a broken transfer";
    EXPECT_LE(cut.bytes, 300000u);
    server.addFault({{"path", "/api/document/" + big + ";version=1"}, {"chunk-delay-ms", 20}});
    EXPECT_EQ(download(server.port(), t, "document/" + big + ";version=1").bytes, 1u << 20) << "slow, but whole";

    Json entries = server.journal(before);
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0]["path"], "/api/documents");
    EXPECT_EQ(entries[0]["dropped"], true);
    EXPECT_EQ(entries[2]["dropped-after-bytes"], 300000);
    // The status had gone out before the body was cut, so the journal has 200 where the client
    // reports 0.
    EXPECT_EQ(entries[2]["status"], 200);
    EXPECT_EQ(entries[3]["chunk-delay-ms"], 20);
}

TEST_F(ContentTest, UpdateInformationNamesItsPackage) {
    auto fetch = [&](const std::string& url) {
        // Keeps only the path and asks the test server for it. The search starts after the 7
        // characters of the scheme, so in the address used at the end it finds the slash at index
        // 8, and the host "x" is never looked up.
        std::string path = url.substr(url.find('/', std::string("http://").size()));
        httplib::Client client("127.0.0.1", server.port());
        return client.Get(path.c_str());
    };
    auto sha512 = [](const std::string& data) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha512(), nullptr);
        std::string text;
        char pair[3];
        for (unsigned int i = 0; i < length; ++i) {
            std::snprintf(pair, sizeof pair, "%02x", digest[i]);
            text += pair;
        }
        return text;
    };
    // The second pass publishes a newer release whose package does not match its digest. The
    // package size and the digest's length are still right, so only hashing the package tells the
    // two apart.
    for (bool corrupt : {false, true}) {
        Json published = server.control("POST", "update", {{"version", corrupt ? "1.5.0" : "1.4.0"}, {"package-size", 300000},
                                                            {"release_notes", {{"en", "Faster"}, {"de", "Schneller"}}},
                                                            {"corrupt", corrupt}});
        auto information = fetch(published["url"]);
        ASSERT_TRUE(information);
        ASSERT_EQ(information->status, 200);
        Json document = Json::parse(information->body);
        EXPECT_EQ(document["version"], corrupt ? "1.5.0" : "1.4.0");
        EXPECT_EQ(document["release_notes"]["de"], "Schneller");
        EXPECT_EQ(document["sha512"].get<std::string>().size(), 128u);
        auto package = fetch(document["link"]);
        ASSERT_TRUE(package);
        EXPECT_EQ(package->body.size(), 300000u);
        EXPECT_EQ(sha512(package->body) == document["sha512"], !corrupt);
    }
    // Depends on the order of the loop: 1.5.0 was published last, so the file of 1.4.0 must be
    // gone.
    auto old = fetch("http://x/updates/packages/quorvia_1.4.0_amd64.deb");
    EXPECT_EQ(old->status, 404) << "a newer release replaces the package";
}

// The server runs as its own process here, so that its memory can be read on its own.
TEST(RefServerLargeContent, OneGibibyteStreamsBothWays) {
    std::string directory = ::testing::TempDir();
    std::string seedPath = directory + "/refserver-large-seed.json";
    Json seed = RefServerFixture::standardSeed();
    seed["tenants"][0]["collections"] = {{{"id", "c1"}, {"name", "Projects"}}};
    seed["tenants"][0]["folders"] = {{{"id", "f1"}, {"name", "Plans"}, {"collection", "c1"}}};
    std::ofstream(seedPath) << seed.dump();
    int output[2];
    ASSERT_EQ(pipe(output), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(output[1], STDOUT_FILENO);
        close(output[0]);
        std::string binary = std::string(QUORVIA_BINARY_DIR) + "/tools/refserver/quorvia-refserver";
        execl(binary.c_str(), binary.c_str(), "--port", "0", "--seed", seedPath.c_str(), static_cast<char*>(nullptr));
        // Reached only if execl() fails. _exit() skips the exit handlers and stream buffers copied
        // from the test process, which exit() would run and flush a second time.
        _exit(127);
    }
    // With the parent's copy of the write end closed, fgets() sees end of file if the child dies
    // before printing its port; otherwise it would wait for ever.
    close(output[1]);
    FILE* stream = fdopen(output[0], "r");
    char line[32] = {};
    ASSERT_NE(fgets(line, sizeof line, stream), nullptr);
    int port = std::atoi(line);
    ASSERT_GT(port, 0);
    // VmHWM is the kernel's high-water mark of resident memory, in KiB. The result is -1 if the
    // key is not found, and the check for a value above 0 keeps that from passing as a small peak.
    auto peakMemoryKiB = [child] {
        std::ifstream status("/proc/" + std::to_string(child) + "/status");
        std::string key;
        long value = 0;
        while (status >> key) {
            if (key == "VmHWM:") {
                status >> value;
                return value;
            }
        }
        return -1L;
    };

    httplib::Client control("127.0.0.1", port);
    std::string token = Json::parse(control.Post("/_control/act-as", Json{{"tenant", "t1"}, {"user", "u1"}}.dump(),
                                                 "application/json")->body)["access_token"];
    const std::uint64_t size = std::uint64_t{1} << 30;
    Streamed sent = upload(port, token, "documents", newDocument("big.bin", size), size);
    ASSERT_EQ(sent.status, 201) << sent.body;
    std::string id = Json::parse(sent.body)["id"];
    Streamed received = download(port, token, "document/" + id + ";version=1");
    EXPECT_EQ(received.status, 200);
    EXPECT_EQ(received.bytes, size);
    EXPECT_EQ(received.md5, sent.md5);
    // Read after both transfers, so that the mark covers them, and before the signal, since an
    // ended process has no memory figures left. The limit is 204800 KiB, against 1048576 KiB of
    // content.
    long peak = peakMemoryKiB();
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, 200 * 1024) << "the server's peak memory in KiB; a gibibyte must not be held";

    kill(child, SIGTERM);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    fclose(stream);
}

}  // namespace
}  // namespace quorvia::test
