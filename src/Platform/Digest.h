#pragma once

#include "Platform/Error.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvia {

enum class DigestAlgorithm { MD5, SHA1, SHA256, SHA512 };

// A digest fed in pieces; hex results are lower case.
class Digest {
public:
    explicit Digest(DigestAlgorithm algorithm);
    ~Digest();
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    void update(const void* data, std::size_t size);
    void update(std::string_view data) { update(data.data(), data.size()); }
    // Ends the digest; the object then accepts nothing more.
    std::string finishHex();

    struct Context;

private:
    std::unique_ptr<Context> context_;
};

std::string digestHex(DigestAlgorithm algorithm, std::string_view data);
// Reads the file in pieces, so its size does not matter.
std::optional<std::string> fileDigestHex(DigestAlgorithm algorithm, const std::string& path, Error* error = nullptr);

inline std::string md5Hex(std::string_view data) { return digestHex(DigestAlgorithm::MD5, data); }
inline std::string sha1Hex(std::string_view data) { return digestHex(DigestAlgorithm::SHA1, data); }
inline std::string sha256Hex(std::string_view data) { return digestHex(DigestAlgorithm::SHA256, data); }
inline std::string sha512Hex(std::string_view data) { return digestHex(DigestAlgorithm::SHA512, data); }

}  // namespace quorvia
