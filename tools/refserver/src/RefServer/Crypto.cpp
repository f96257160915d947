/*
 * Puts OpenSSL's digests, random bytes, password hashing, constant-time comparison and Base64
 * behind functions that take and return strings. The one-shot digests go through digestHex(), and
 * binary results leave as lower-case hex made by toHex(). A Digest object is for data that arrives
 * in pieces: construct it, call update() as often as needed, then finishHex() once. Malformed
 * Base64 is reported through a flag, not by an exception.
 */
#include "RefServer/Crypto.h"

#include <array>
#include <stdexcept>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace quorvia::refserver::crypto {
namespace {

// Writes two characters per byte, high half first: 0x3f becomes "3f".
std::string toHex(const unsigned char* data, std::size_t length) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        text.push_back(digits[data[i] >> 4]);
        text.push_back(digits[data[i] & 0x0f]);
    }
    return text;
}

std::string digestHex(const EVP_MD* type, std::string_view data) {
    // The buffer fits the longest digest OpenSSL has; the call reports the real length, such as 16
    // bytes for MD5, which gives 32 characters.
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, type, nullptr) != 1) {
        throw std::runtime_error("digest failed");
    }
    return toHex(digest.data(), length);
}

}  // namespace

// The text is twice as long as the argument: 16 bytes give 32 characters.
std::string randomHex(std::size_t bytes) {
    std::vector<unsigned char> buffer(bytes);
    if (RAND_bytes(buffer.data(), static_cast<int>(buffer.size())) != 1) {
        throw std::runtime_error("no random bytes");
    }
    return toHex(buffer.data(), buffer.size());
}

std::string sha256Hex(std::string_view data) { return digestHex(EVP_sha256(), data); }

std::string md5Hex(std::string_view data) { return digestHex(EVP_md5(), data); }

std::string sha512Hex(std::string_view data) { return digestHex(EVP_sha512(), data); }

// The object owns the OpenSSL context, held as void* so that the header needs no OpenSSL include.
// The destructor frees it, and copying is disabled because two owners would free it twice.
Digest::Digest(Kind kind) : context_(EVP_MD_CTX_new()) {
    if (context_ == nullptr ||
        EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), kind == Kind::MD5 ? EVP_md5() : EVP_sha512(), nullptr) != 1) {
        throw std::runtime_error("digest failed");
    }
}

Digest::~Digest() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

void Digest::update(const char* data, std::size_t size) { EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), data, size); }

// Finalizes the context, so no update() may follow.
std::string Digest::finishHex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), digest.data(), &length);
    return toHex(digest.data(), length);
}

// The 10000 rounds and the 32-byte key length are part of the result: after changing either,
// hashes computed earlier no longer match.
std::string passwordHash(std::string_view password, std::string_view salt) {
    std::array<unsigned char, 32> key{};
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                          10000, EVP_sha256(), static_cast<int>(key.size()), key.data()) != 1) {
        throw std::runtime_error("password hashing failed");
    }
    return toHex(key.data(), key.size());
}

bool equalSecrets(std::string_view a, std::string_view b) {
    // CRYPTO_memcmp needs equal sizes, so texts of different length are told apart here, without a
    // comparison of their contents.
    if (a.size() != b.size()) {
        return false;
    }
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string base64Decode(std::string_view text, bool& ok) {
    ok = false;
    if (text.size() % 4 != 0) {
        return {};
    }
    std::string out(text.size() / 4 * 3, '\0');
    int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                 reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (length < 0) {
        return {};
    }
    // EVP_DecodeBlock counts padding as zero bytes. "TQ==" decodes to length 3 with two "=" signs,
    // so 3 - 2 = 1 byte remains, the letter "M".
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') {
        padding = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
    }
    out.resize(static_cast<std::size_t>(length) - padding);
    ok = true;
    return out;
}

std::string base64Encode(std::string_view data) {
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock writes. For 4 bytes that is 4 * 2 + 1 = 9; the call returns 8, and the
    // resize drops the NUL.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                 reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(length));
    return out;
}

}  // namespace quorvia::refserver::crypto
