/*
 * Makes up an installer package for a published version and serves it together with the document
 * that describes it. publishUpdate checks the request, generates and hashes the bytes, commits
 * them to the body store and only then replaces the update record in the state.
 * UpdateRoutes::handle reads that record to answer up to three paths: the link id, an optional
 * redirect and the package itself.
 */
#include "RefServer/UpdateRoutes.h"

#include <vector>

#include "RefServer/ApiError.h"
#include "RefServer/ContentRoutes.h"
#include "RefServer/Crypto.h"
#include "RefServer/HttpUtil.h"

namespace quorvia::refserver {
namespace {

constexpr std::int64_t kMaxPackage = 4ll * 1024 * 1024 * 1024;
constexpr const char* kDefaultLinkID = "0b7c6a52-8d1e-4f3a-9b2c-5e6d7f8a9b0c";

// Accepted names hold no slash and no "..", so each fits into a URL as one path segment:
// "2.1-beta" passes, "a/b" and "1..2" do not.
bool plainName(const std::string& text) {
    return !text.empty() && text.size() <= 128 &&
           text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._") == std::string::npos &&
           text.find("..") == std::string::npos;
}

}  // namespace

// Takes no lock itself, while handle reads the same record under stateMutex, so a caller must hold
// that mutex once requests are being answered.
void publishUpdate(ServiceState& state, const Json& request) {
    if (!request.is_object() || !request.contains("version") || !request["version"].is_string()) {
        throw badRequest("\"version\" is required");
    }
    UpdatePublication update;
    update.version = request["version"].get<std::string>();
    update.linkID = request.value("link-id", std::string(kDefaultLinkID));
    if (!plainName(update.linkID) || !plainName(update.version)) throw badRequest("link ids and versions are plain names");
    update.releaseNotes = request.value("release_notes", Json{{"en", "Quorvia " + update.version}});
    if (!update.releaseNotes.is_object()) throw badRequest("\"release_notes\" maps languages to texts");
    update.packageSize = request.value("package-size", std::int64_t{256 * 1024});
    if (update.packageSize < 0 || update.packageSize > kMaxPackage) throw badRequest("\"package-size\" is out of range");
    update.corrupt = request.value("corrupt", false);
    update.packageName = request.value("package-name", "quorvia_" + update.version + "_amd64.deb");
    // The default name is checked too. It adds 18 characters to the version, so a version longer
    // than 110 needs an explicit "package-name".
    if (!plainName(update.packageName)) throw badRequest("\"package-name\" is a plain name");
    update.contentDisposition = request.value("content-disposition", std::string());
    // handle sends this text as a header value, where a CR or LF would end the line.
    if (update.contentDisposition.find_first_of("\r\n") != std::string::npos) {
        throw badRequest("\"content-disposition\" is one header line");
    }
    update.redirect = request.value("redirect", false);

    // Made-up content: a header, then bytes that follow from the version.
    auto writer = state.bodies().create();
    crypto::Digest digest(crypto::Digest::Kind::SHA512);
    std::string header = "QUORVIA-INSTALLER " + update.version + "\n";
    std::uint64_t seed = 0x9e3779b97f4a7c15ull;
    // Folds the version into the seed character by character, so the same version and size give
    // the same bytes. The unsigned arithmetic wraps on overflow.
    for (char c : update.version) seed = (seed ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
    std::vector<char> buffer(64 * 1024);
    for (std::int64_t done = 0; done < update.packageSize;) {
        // The last chunk may be short: a size of 100000 is written as 65536 and then 34464 bytes.
        // A size of 0 skips the loop and commits an empty body.
        std::size_t count = static_cast<std::size_t>(std::min<std::int64_t>(buffer.size(), update.packageSize - done));
        for (std::size_t i = 0; i < count; ++i) {
            // Position in the whole package, not in the buffer. A package smaller than the header
            // holds just the start of the header.
            std::int64_t at = done + static_cast<std::int64_t>(i);
            if (at < static_cast<std::int64_t>(header.size())) {
                buffer[i] = header[static_cast<std::size_t>(at)];
            } else {
                // One xorshift step per byte, of which the low byte is kept. The seed carries over
                // from chunk to chunk, so the buffer size does not affect the content.
                seed ^= seed << 13;
                seed ^= seed >> 7;
                seed ^= seed << 17;
                buffer[i] = static_cast<char>(seed);
            }
        }
        digest.update(buffer.data(), count);
        // Flips bits in the middle byte after the digest has taken the chunk, so the published
        // hash stays that of the intact bytes. With 262144 bytes the middle is 131072, the first
        // byte of the third chunk.
        if (update.corrupt && done <= update.packageSize / 2 && update.packageSize / 2 < done + static_cast<std::int64_t>(count)) {
            buffer[static_cast<std::size_t>(update.packageSize / 2 - done)] ^= 0x5a;
        }
        if (!writer->write(buffer.data(), count)) throw ApiError(507, "the package could not be stored");
        done += static_cast<std::int64_t>(count);
    }
    update.sha512 = digest.finishHex();
    update.packageKey = writer->commit();
    if (update.packageKey.empty()) throw ApiError(507, "the package could not be stored");
    // The former package goes only after the new one is committed; a failure before this point
    // leaves the earlier release in place.
    if (state.update && !state.update->packageKey.empty()) state.bodies().remove(state.update->packageKey);
    state.update = update;
}

void UpdateRoutes::handle(const httplib::Request&, httplib::Response& response, const std::string& path) {
    // Declared outside the locked block so that the reader outlives it and the download is
    // streamed without holding stateMutex.
    std::shared_ptr<BodyReader> package;
    {
        std::lock_guard lock(context_.stateMutex);
        const auto& update = context_.state.update;
        if (!update) throw notFound("update information");
        if (path == update->linkID) {
            return http::sendJson(response, 200,
                                  {{"version", update->version},
                                   {"release_notes", update->releaseNotes},
                                   {"link", context_.origin + (update->redirect ? "/updates/link/" : "/updates/packages/") +
                                                update->packageName},
                                   {"sha512", update->sha512}});
        }
        // With redirect on, the document links here, and this answer sends the client on to the
        // package path, which works in either mode.
        if (update->redirect && path == "link/" + update->packageName) {
            response.status = 302;
            response.set_header("Location", context_.origin + "/updates/packages/" + update->packageName);
            return;
        }
        if (path != "packages/" + update->packageName) throw notFound("package");
        if (!update->contentDisposition.empty()) response.set_header("Content-Disposition", update->contentDisposition);
        package = context_.state.bodies().open(update->packageKey);
        if (!package) throw ApiError(500, "the package is missing");
    }
    streamBody(response, std::move(package), "application/octet-stream");
}

}  // namespace quorvia::refserver
