/*
 * Keeps a multipart body as a list of segments, each either bytes in memory or a file path with a
 * size, and plays it back in order. Appending a part writes its delimiter and headers, then its
 * data or a file reference. The closing delimiter is kept apart so that parts can still be added;
 * contentLength counts it and the reader sends it last. The form must stay unchanged while a
 * reader works through it, because the reader holds only a segment index and an offset.
 */
#include "Platform/Http/MultipartFormData.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>

namespace quorvia {

namespace {

std::string randomBoundary()
{
    std::random_device device;
    std::uniform_int_distribution<unsigned> hexDigit(0, 15);
    std::string boundary = "Boundary+";
    for (int i = 0; i < 16; ++i) {
        boundary += "0123456789ABCDEF"[hexDigit(device)];
    }
    return boundary;
}

// A quoted-string value of Content-Disposition: quotes and line breaks cannot end the header early.
std::string quotedParameter(const std::string& value)
{
    std::string quoted;
    for (char c : value) {
        switch (c) {
        case '"': quoted += "%22"; break;
        case '\r': quoted += "%0D"; break;
        case '\n': quoted += "%0A"; break;
        default: quoted += c; break;
        }
    }
    return quoted;
}

// Header values cannot carry line breaks.
std::string singleLine(const std::string& value)
{
    std::string line;
    for (char c : value) {
        if (c != '\r' && c != '\n') {
            line += c;
        }
    }
    return line;
}

}  // namespace

MultipartFormData::MultipartFormData() : MultipartFormData(randomBoundary()) {}

// closing_ is built from the member, not from the parameter, which has been moved from by then;
// this relies on boundary_ being declared before closing_. A boundary given here must not occur
// inside the data of a part.
MultipartFormData::MultipartFormData(std::string boundary)
    : boundary_(std::move(boundary)), closing_("--" + boundary_ + "--\r\n")
{
}

std::string MultipartFormData::contentType() const
{
    return "multipart/form-data; boundary=" + boundary_;
}

// With boundary "B" and one header this gives "--B\r\nName: value\r\n\r\n". The empty line ends
// the headers and is needed even when there are none.
std::string MultipartFormData::partHead(const PartHeaders& headers) const
{
    std::string head = "--" + boundary_ + "\r\n";
    for (const auto& [name, value] : headers) {
        head += singleLine(name) + ": " + singleLine(value) + "\r\n";
    }
    return head + "\r\n";
}

void MultipartFormData::appendBytes(std::string bytes)
{
    // An empty filePath is what marks a segment as bytes. Joining neighbours means that the end of
    // one part and the head of the next share a segment.
    if (!segments_.empty() && segments_.back().filePath.empty()) {
        segments_.back().bytes += bytes;
        return;
    }
    segments_.push_back(Segment{std::move(bytes), {}, 0});
}

void MultipartFormData::appendPart(const PartHeaders& headers, std::string data)
{
    // The last line break belongs to the delimiter that follows, since neither partHead nor
    // closing_ starts with one.
    appendBytes(partHead(headers) + std::move(data) + "\r\n");
}

void MultipartFormData::appendPart(const std::string& name, std::string data, const std::string& mimeType)
{
    PartHeaders headers{{"Content-Disposition", fmt::format("form-data; name=\"{}\"", quotedParameter(name))}};
    if (!mimeType.empty()) {
        headers.emplace_back("Content-Type", mimeType);
    }
    appendPart(headers, std::move(data));
}

std::optional<Error> MultipartFormData::appendFilePart(const std::string& name, const std::string& path,
                                                       const std::string& fileName, const std::string& mimeType)
{
    // The checks run before anything is appended, so a failure leaves the body as it was. An empty
    // path fails here too, which keeps a file segment from being mistaken for bytes.
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || ::access(path.c_str(), R_OK) != 0) {
        const int code = errno != 0 ? errno : EINVAL;
        return Error{kPOSIXErrorDomain, code, fmt::format("The file \"{}\" cannot be read: {}", fileName,
                                                          std::strerror(code)), {}};
    }
    PartHeaders headers{
        {"Content-Disposition",
         fmt::format("form-data; name=\"{}\"; filename=\"{}\"", quotedParameter(name), quotedParameter(fileName))},
        {"Content-Type", mimeType.empty() ? "application/octet-stream" : mimeType},
    };
    appendBytes(partHead(headers));
    // The size seen now is what contentLength promises, and the reader holds the file to it.
    segments_.push_back(Segment{{}, path, static_cast<int64_t>(status.st_size)});
    appendBytes("\r\n");
    return std::nullopt;
}

int64_t MultipartFormData::contentLength() const
{
    // A form without parts still has its closing delimiter: for boundary "B" that is "--B--\r\n",
    // 7 bytes.
    int64_t length = static_cast<int64_t>(closing_.size());
    for (const auto& segment : segments_) {
        length += segment.filePath.empty() ? static_cast<int64_t>(segment.bytes.size()) : segment.fileSize;
    }
    return length;
}

MultipartFormData::Reader::Reader(std::shared_ptr<const MultipartFormData> form) : form_(std::move(form)) {}

MultipartFormData::Reader::~Reader()
{
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void MultipartFormData::Reader::rewind()
{
    // An open descriptor stands somewhere inside its file, so it is dropped; the next read opens
    // the file again at offset 0.
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    segment_ = 0;
    offset_ = 0;
}

// Each call answers from a single segment, so it may give fewer bytes than asked before the body
// ends. As 0 means the end, size must be above zero. The index equal to segments.size() stands for
// the closing delimiter, and the one after it for the end.
long MultipartFormData::Reader::read(char* buffer, size_t size)
{
    const auto& segments = form_->segments_;
    while (segment_ <= segments.size()) {
        const bool closing = segment_ == segments.size();
        const Segment* segment = closing ? nullptr : &segments[segment_];
        if (closing || segment->filePath.empty()) {
            const std::string& bytes = closing ? form_->closing_ : segment->bytes;
            if (offset_ < static_cast<int64_t>(bytes.size())) {
                const size_t count = std::min(size, bytes.size() - static_cast<size_t>(offset_));
                std::memcpy(buffer, bytes.data() + offset_, count);
                offset_ += static_cast<int64_t>(count);
                return static_cast<long>(count);
            }
        } else if (offset_ < segment->fileSize) {
            // Opened only when its first byte is wanted, so a form with many files holds one
            // descriptor at a time.
            if (fd_ < 0) {
                fd_ = ::open(segment->filePath.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd_ < 0 || ::lseek(fd_, offset_, SEEK_SET) < 0) {
                    return -1;
                }
            }
            // Never reads past the announced size: with 10 bytes announced and 8 sent, a 4096-byte
            // buffer gets 2. Bytes added to the file since then are left out, or the body would
            // outgrow its Content-Length.
            const size_t wanted = std::min<int64_t>(static_cast<int64_t>(size), segment->fileSize - offset_);
            ssize_t count;
            do {
                count = ::read(fd_, buffer, wanted);
            } while (count < 0 && errno == EINTR);
            if (count <= 0) {
                return -1;  // unreadable, or shorter than announced
            }
            offset_ += count;
            return static_cast<long>(count);
        }
        // The segment is used up, so its file is closed before the next one begins. An empty file
        // comes here without having been opened.
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
        ++segment_;
        offset_ = 0;
    }
    return 0;
}

}  // namespace quorvia
