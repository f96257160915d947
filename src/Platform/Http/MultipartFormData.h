#pragma once

#include "Platform/Error.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvia {

// A multipart/form-data body whose parts keep the order and headers the caller gives. File parts
// are streamed from disk when the request is sent, never read into memory as a whole; the body's
// length is fixed when the file is added, so the request carries a Content-Length.
class MultipartFormData {
public:
    using PartHeaders = std::vector<std::pair<std::string, std::string>>;

    MultipartFormData();
    explicit MultipartFormData(std::string boundary);

    const std::string& boundary() const { return boundary_; }
    std::string contentType() const;

    // A part with exactly these headers.
    void appendPart(const PartHeaders& headers, std::string data);
    // "Content-Disposition: form-data; name=..." then "Content-Type" when given.
    void appendPart(const std::string& name, std::string data, const std::string& mimeType = {});
    // The file's content under "form-data; name=...; filename=..." and the given type
    // ("application/octet-stream" when empty). Fails when the file is not a readable regular file.
    std::optional<Error> appendFilePart(const std::string& name, const std::string& path, const std::string& fileName,
                                        const std::string& mimeType = {});

    int64_t contentLength() const;

    // Reads the body from its start; `read` answers the bytes given, 0 at the end and -1 when a file
    // cannot be read or has become shorter than it was when added.
    class Reader {
    public:
        explicit Reader(std::shared_ptr<const MultipartFormData> form);
        ~Reader();
        Reader(const Reader&) = delete;
        Reader& operator=(const Reader&) = delete;

        long read(char* buffer, size_t size);
        void rewind();

    private:
        std::shared_ptr<const MultipartFormData> form_;
        size_t segment_ = 0;
        int64_t offset_ = 0;
        int fd_ = -1;
    };

private:
    struct Segment {
        std::string bytes;
        std::string filePath;  // when set, the segment is `fileSize` bytes of this file
        int64_t fileSize = 0;
    };
    friend class Reader;

    std::string partHead(const PartHeaders& headers) const;
    void appendBytes(std::string bytes);

    std::string boundary_;
    std::vector<Segment> segments_;  // without the closing delimiter, which the reader adds
    std::string closing_;
};

}  // namespace quorvia
