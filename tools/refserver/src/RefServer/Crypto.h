#pragma once

#include <string>
#include <string_view>

namespace quorvia::refserver::crypto {

// Hex text of `bytes` random bytes from the system's generator (tokens, codes, session ids).
std::string randomHex(std::size_t bytes);
std::string sha256Hex(std::string_view data);
std::string md5Hex(std::string_view data);
std::string sha512Hex(std::string_view data);

// A digest fed piece by piece (bodies that are never held whole).
class Digest {
public:
    enum class Kind { MD5, SHA512 };
    explicit Digest(Kind kind);
    ~Digest();
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;
    void update(const char* data, std::size_t size);
    std::string finishHex();

private:
    void* context_;
};
// PBKDF2-HMAC-SHA256 of the password with the salt, as hex.
std::string passwordHash(std::string_view password, std::string_view salt);
// Compares in time independent of where the texts differ.
bool equalSecrets(std::string_view a, std::string_view b);
// Standard Base64; nullopt-like empty result with `ok` false on malformed input.
std::string base64Decode(std::string_view text, bool& ok);
std::string base64Encode(std::string_view data);

}  // namespace quorvia::refserver::crypto
