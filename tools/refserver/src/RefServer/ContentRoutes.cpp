/*
 * Serves document contents and previews and takes in multipart uploads. Both directions hold the
 * state lock for lookups and changes but let it go while bytes of an accepted request are moved.
 * read() opens the body under the lock and then streams it or renders a preview. upload() checks
 * the caller, streams the body into the store, then locks and checks again before attaching the
 * stored body to a document. Until that last step succeeds the body belongs to upload(), which
 * must remove it on failure.
 */
#include "RefServer/ContentRoutes.h"

#include <vector>

#include "RefServer/ApiError.h"
#include "RefServer/Authentication.h"
#include "RefServer/Crypto.h"
#include "RefServer/HttpUtil.h"
#include "RefServer/Preview.h"
#include "RefServer/TenantOperations.h"

namespace quorvia::refserver {
namespace {

constexpr std::size_t kChunk = 256 * 1024;
constexpr std::size_t kMaxMetadata = 1024 * 1024;
constexpr int kMaxPreviewSide = 2048;

// Parses "WIDTHxHEIGHT" with one to four digits a side, which also keeps std::stoi from
// overflowing. "480x320" gives 480 and 320; "4096x10" parses but exceeds the limit; "x480", "480x"
// and "1x2x3" are refused. The outputs may already be set when it returns false.
bool parseSize(const std::string& text, int& width, int& height) {
    std::size_t x = text.find('x');
    if (x == std::string::npos || x == 0 || x + 1 >= text.size() || x > 4 || text.size() - x - 1 > 4) return false;
    if (text.find_first_not_of("0123456789x") != std::string::npos || text.find('x', x + 1) != std::string::npos) return false;
    width = std::stoi(text.substr(0, x));
    height = std::stoi(text.substr(x + 1));
    return width > 0 && height > 0 && width <= kMaxPreviewSide && height <= kMaxPreviewSide;
}

}  // namespace

// Reads the rest of a request and throws it away. A multipart body needs the reader's other
// overload, with a callback for part headers.
void drainBody(const httplib::Request& request, const httplib::ContentReader& reader) {
    auto discard = [](const char*, std::size_t) { return true; };
    if (request.is_multipart_form_data()) {
        reader([](const httplib::MultipartFormData&) { return true; }, discard);
    } else {
        reader(discard);
    }
}

void streamBody(httplib::Response& response, std::shared_ptr<BodyReader> body, const char* contentType) {
    response.status = 200;
    // The provider below takes a read of 0 bytes as a failure, so an empty body is answered
    // directly.
    if (body->size() == 0) {
        response.set_content("", contentType);
        return;
    }
    response.set_content_provider(
        static_cast<std::size_t>(body->size()), contentType,
        [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            std::vector<char> buffer(std::min(length, kChunk));
            long long count = body->read(offset, buffer.data(), buffer.size());
            if (count <= 0) return false;  // a vanished or shortened file ends the connection
            return sink.write(buffer.data(), static_cast<std::size_t>(count));
        });
}

void ContentRoutes::read(const httplib::Request& request, httplib::Response& response, const std::string& documentID,
                         const std::map<std::string, std::string>& parameters, Json& journal) {
    std::shared_ptr<BodyReader> body;
    std::string filename;
    bool preview = parameters.count("preview") > 0;
    int width = 0, height = 0;
    {
        std::lock_guard lock(context_.stateMutex);
        Caller caller = authenticate(context_.state, request, true, journal);
        TenantOperations operations(context_.state, *caller.tenant, caller.userID);
        Document& document = operations.document(documentID);
        // Previews show the current version; a download must name its version and replaces this
        // choice below.
        const DocumentVersion* version = &document.current();
        if (preview) {
            if (!parseSize(parameters.at("preview"), width, height)) throw badRequest("preview sizes look like 480x480");
        } else {
            auto wanted = parameters.find("version");
            // At most nine digits are allowed, so the largest value, 999999999, still fits the int
            // that std::stoi returns.
            if (wanted == parameters.end() || wanted->second.empty() || wanted->second.size() > 9 ||
                wanted->second.find_first_not_of("0123456789") != std::string::npos) {
                throw badRequest("name a version: ;version=N");
            }
            int number = std::stoi(wanted->second);
            version = nullptr;
            for (const auto& candidate : document.versions) {
                if (candidate.number == number) version = &candidate;
            }
            if (version == nullptr) throw notFound("version");
        }
        filename = version->filename;
        // Opened while the lock is held, so the body cannot be removed through the state between
        // lookup and open. From here on the reader alone is enough, and sending needs no lock.
        body = context_.state.bodies().open(version->bodyKey);
        if (!body) throw ApiError(500, "the body of this version is missing");
    }
    if (!preview) return streamBody(response, std::move(body), "application/octet-stream");
    std::string png = previewPNG(*body, filename, width, height);
    if (png.empty()) throw ApiError(500, "no preview");
    response.status = 200;
    response.set_content(png, "image/png");
}

// An empty documentID creates a document; otherwise a version is added to that one. The caller is
// checked before the body is received, to refuse early, and again afterwards, because tokens,
// tenants and documents can change while the lock is released.
void ContentRoutes::upload(const httplib::Request& request, httplib::Response& response, const std::string& documentID,
                           const httplib::ContentReader& reader, Json& journal) {
    {
        std::lock_guard lock(context_.stateMutex);
        try {
            Caller caller = authenticate(context_.state, request, true, journal);
            if (!documentID.empty()) {
                // The returned document is not used; the call is there to throw when the document
                // cannot be had.
                TenantOperations(context_.state, *caller.tenant, caller.userID).document(documentID);
            }
        } catch (const ApiError&) {
            // The body is consumed before the error is passed on, so its bytes are not left unread
            // on the connection.
            drainBody(request, reader);
            throw;
        }
    }

    // The parts: "metadata" (JSON, bounded) and then "document" (streamed into the store).
    std::vector<std::string> parts;
    std::string metadata;
    std::unique_ptr<BodyWriter> writer;
    crypto::Digest md5(crypto::Digest::Kind::MD5);
    std::int64_t size = 0;
    bool storeFailed = false;
    bool metadataTooLarge = false;
    bool read = reader(
        [&](const httplib::MultipartFormData& part) {
            parts.push_back(part.name);
            // The writer is created just for a second part named "document". Other layouts are
            // read without being stored and refused further down.
            if (parts.size() == 2 && part.name == "document") writer = context_.state.bodies().create();
            return true;
        },
        [&](const char* data, std::size_t length) {
            if (parts.size() == 1 && parts[0] == "metadata") {
                // Oversized metadata is flagged and no longer collected, but reading goes on, so
                // the client gets a 413 after its whole body has been received.
                if (metadata.size() + length > kMaxMetadata) {
                    metadataTooLarge = true;
                } else {
                    metadata.append(data, length);
                }
            } else if (parts.size() == 2 && writer) {
                md5.update(data, length);
                size += static_cast<std::int64_t>(length);
                if (!writer->write(data, length)) storeFailed = true;
            }
            // A failed write stops the reader, which then reports failure itself. That is why
            // storeFailed is tested before read below; otherwise a full disk would be answered as
            // a bad request.
            return !storeFailed;
        });
    journal["parts"] = parts;
    journal["upload-size"] = size;
    if (storeFailed) throw ApiError(507, "the body could not be stored");
    if (!read) throw badRequest("the multipart body could not be read");
    if (parts != std::vector<std::string>{"metadata", "document"}) {
        throw badRequest("exactly the parts \"metadata\" and \"document\", in this order");
    }
    if (metadataTooLarge) throw ApiError(413, "the metadata part is too large");
    // With exceptions switched off, malformed JSON comes back as a discarded value, which the next
    // check turns into a 400.
    Json parsed = Json::parse(metadata, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("metadata") || !parsed["metadata"].is_object()) {
        throw badRequest("the metadata part must be {\"metadata\":{…}}");
    }
    const Json& meta = parsed["metadata"];
    const Json document = meta.value("document", Json::object());
    if (!document.is_object() || !document.contains("filename") || !document["filename"].is_string()) {
        throw badRequest("\"document\" needs a \"filename\"");
    }
    // "size" is optional, but if given it must be an integer equal to the count of bytes received.
    if (document.contains("size") && (!document["size"].is_number_integer() || document["size"].get<std::int64_t>() != size)) {
        throw badRequest("\"size\" does not match the bytes received");
    }
    // The check of the part names guarantees that the writer exists. Every refusal above leaves it
    // uncommitted, so the received bytes are dropped with it; from here on the body is stored and
    // must be removed explicitly.
    StoredBody stored{writer->commit(), size, md5.finishHex()};
    if (stored.key.empty()) throw ApiError(507, "the body could not be stored");
    journal["body"] = parsed;
    // Runs without the state lock, so other requests can go on while an upload is held.
    if (!context_.uploadHold.pass()) {
        std::lock_guard lock(context_.stateMutex);
        context_.state.bodies().remove(stored.key);
        throw ApiError(503, "the upload was discarded while held");
    }

    std::lock_guard lock(context_.stateMutex);
    try {
        Caller caller = authenticate(context_.state, request, true, journal);
        TenantOperations operations(context_.state, *caller.tenant, caller.userID);
        std::string filename = document["filename"].get<std::string>();
        if (!documentID.empty()) {
            return http::sendJson(response, 200, {{"version", operations.uploadVersion(documentID, stored, filename)}});
        }
        TenantOperations::NewDocument created;
        created.filename = filename;
        created.body = stored;
        const Json actions = meta.value("actions", Json::object());
        // A folder takes precedence: when it is a string, "add-to-collection" is not looked at. An
        // empty folder name therefore ends in the refusal below even if collections were sent.
        if (actions.contains("add-to-folder") && actions["add-to-folder"].is_string()) {
            created.folder = actions["add-to-folder"].get<std::string>();
        } else if (actions.contains("add-to-collection") && actions["add-to-collection"].is_array()) {
            for (const auto& collection : actions["add-to-collection"]) {
                if (!collection.is_string()) throw badRequest("\"add-to-collection\" holds collection ids");
                created.collections.push_back(collection.get<std::string>());
            }
        }
        if (created.folder.empty() && created.collections.empty()) {
            throw badRequest("a new document needs \"add-to-folder\" or \"add-to-collection\"");
        }
        http::sendJson(response, 201, {{"id", operations.createDocument(created)}});
    } catch (...) {
        // No document took the body over, so it is removed here for any kind of exception, and the
        // original error is passed on.
        context_.state.bodies().remove(stored.key);
        throw;
    }
}

}  // namespace quorvia::refserver
