// Download and upload throughput of the reference service over loopback: the ceiling the
// client's own transfers can be compared with (bytes per second in the report).
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <httplib.h>

#include "support/RefServerFixture.h"

namespace {

using Json = nlohmann::json;
// The bare form goes in the Content-Type header; in the body each delimiter adds two leading
// hyphens, and the closing one two trailing hyphens as well.
constexpr const char* kBoundary = "----quorvia-bench-boundary";

struct Service {
    quorvia::test::RefServerFixture server;
    std::string token;

    // The seed must hold folder f1 before the start, because metadata() files new documents there;
    // the token can only be asked of a running server.
    Service() {
        Json seed = quorvia::test::RefServerFixture::standardSeed();
        seed["tenants"][0]["collections"] = {{{"id", "c1"}, {"name", "Bench"}}};
        seed["tenants"][0]["folders"] = {{{"id", "f1"}, {"name", "Bench"}, {"collection", "c1"}}};
        server.start(seed);
        token = server.actAs("t1", "u1");
    }

    // Streams `size` bytes as the client's multipart upload; returns the status.
    int upload(const std::string& target, const Json& metadata, std::size_t size) {
        std::string head = std::string("--") + kBoundary +
                           "\r\nContent-Disposition: form-data; name=\"metadata\"\r\nContent-Type: application/json\r\n\r\n" +
                           metadata.dump() + "\r\n--" + kBoundary +
                           "\r\nContent-Disposition: form-data; name=\"document\"; filename=\"b\"\r\n\r\n";
        std::string tail = std::string("\r\n--") + kBoundary + "--\r\n";
        // One shared 1 MiB block is sent repeatedly, so a 64 MiB upload never needs its whole body
        // in memory.
        static const std::string block(1 << 20, 'q');
        httplib::Client client("127.0.0.1", server.port());
        auto result = client.Post(
            ("/api/" + target).c_str(), {{"Authorization", "Bearer " + token}}, head.size() + size + tail.size(),
            [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                // The offset picks the region: head, then filler, then tail. With a 300-byte head
                // and size 1000, offsets 0 to 299 are head, 300 to 1299 filler, and the tail
                // starts at 1300.
                if (offset < head.size()) return sink.write(head.data() + offset, head.size() - offset);
                if (offset < head.size() + size) {
                    // The last bound stops the filler exactly where the tail begins; the total
                    // length was announced beforehand, so the parts must add up to it.
                    return sink.write(block.data(), std::min({length, block.size(), head.size() + size - offset}));
                }
                std::size_t at = offset - head.size() - size;
                return sink.write(tail.data() + at, tail.size() - at);
            },
            (std::string("multipart/form-data; boundary=") + kBoundary).c_str());
        // 0 means no response arrived, which no HTTP status can be confused with.
        return result ? result->status : 0;
    }
};

Service& service() {
    // Built on first use and shared by both benchmarks, so uploaded documents accumulate in one
    // server over the run.
    static Service instance;
    return instance;
}

Json metadata(std::size_t size, bool created) {
    Json meta = {{"metadata", {{"document", {{"filename", "bench.bin"}, {"size", size}}}}}};
    if (created) meta["metadata"]["actions"] = {{"add-to-folder", "f1"}};
    return meta;
}

void BM_Download(benchmark::State& state) {
    auto size = static_cast<std::size_t>(state.range(0));
    Service& bench = service();
    // Uploaded outside the timed loop. The library may call this function several times while
    // choosing an iteration count, and each call adds a document.
    bench.upload("documents", metadata(size, true), size);
    // Takes the last document listed as the one just uploaded.
    std::string id = bench.server.tenantState("t1")["documents"].back()["id"];
    httplib::Client client("127.0.0.1", bench.server.port());
    std::string target = "/api/document/" + id + ";version=1";
    for (auto _ : state) {
        std::size_t received = 0;
        // The receiver counts and discards the bytes, so no body is stored; returning true keeps
        // the transfer going.
        auto result = client.Get(target.c_str(), {{"Authorization", "Bearer " + bench.token}},
                                 [&](const char*, std::size_t length) {
                                     received += length;
                                     return true;
                                 });
        if (!result || received != size) state.SkipWithError("download failed");
    }
    // Total over all iterations: 10 downloads of 1 MiB count as 10,485,760 bytes. UseRealTime
    // divides that by wall time, since waiting on the socket costs this thread little CPU.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_Download)->Arg(1 << 20)->Arg(64 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Upload(benchmark::State& state) {
    auto size = static_cast<std::size_t>(state.range(0));
    Service& bench = service();
    for (auto _ : state) {
        // The measured time includes building the metadata and a new client for each upload.
        if (bench.upload("documents", metadata(size, true), size) != 201) state.SkipWithError("upload failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_Upload)->Arg(1 << 20)->Arg(64 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
