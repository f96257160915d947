/*
 * Computes message digests through OpenSSL's EVP interface, either fed in pieces or in one go over
 * a string or a file. The constructor sets the algorithm, update may then be called as often as
 * needed, and finishHex ends the object; a call of either after that throws. Failures inside
 * OpenSSL are thrown as QVException, while a file that cannot be opened or read is an ordinary
 * result, an empty optional with the Error filled in if the caller passed one.
 */
#include "Platform/Digest.h"

#include "Platform/AtomicFile.h"

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

namespace quorvia {

struct Digest::Context {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    bool finished = false;
    ~Context() { EVP_MD_CTX_free(context); }
};

namespace {

const EVP_MD* algorithmOf(DigestAlgorithm algorithm)
{
    switch (algorithm) {
    case DigestAlgorithm::MD5:
        return EVP_md5();
    case DigestAlgorithm::SHA1:
        return EVP_sha1();
    case DigestAlgorithm::SHA256:
        return EVP_sha256();
    case DigestAlgorithm::SHA512:
        return EVP_sha512();
    }
    // The four cases above all return; this only serves a value outside the enumeration.
    return EVP_sha256();
}

}  // namespace

Digest::Digest(DigestAlgorithm algorithm) : context_(std::make_unique<Context>())
{
    // EVP_MD_CTX_new gives null when it cannot allocate, so the pointer is tested before the
    // set-up uses it.
    if (!context_->context || EVP_DigestInit_ex(context_->context, algorithmOf(algorithm), nullptr) != 1)
        throw QVException(kQVIllegalStateException, "the digest cannot be set up");
}

Digest::~Digest() = default;

void Digest::update(const void* data, std::size_t size)
{
    if (context_->finished)
        throw QVException(kQVIllegalInvocationException, "the digest is already finished");
    if (size > 0 && EVP_DigestUpdate(context_->context, data, size) != 1)
        throw QVException(kQVIllegalStateException, "the digest failed");
}

std::string Digest::finishHex()
{
    if (context_->finished)
        throw QVException(kQVIllegalInvocationException, "the digest is already finished");
    // Set before the final step, so a digest whose final step fails counts as finished too.
    context_->finished = true;
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_->context, value, &length) != 1)
        throw QVException(kQVIllegalStateException, "the digest failed");
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // High four bits first, then the low four: the byte 0x0f gives "0f", so a 16-byte MD5
        // becomes 32 characters.
        hex += digits[value[i] >> 4];
        hex += digits[value[i] & 0x0f];
    }
    return hex;
}

std::string digestHex(DigestAlgorithm algorithm, std::string_view data)
{
    Digest digest(algorithm);
    digest.update(data);
    return digest.finishHex();
}

std::optional<std::string> fileDigestHex(DigestAlgorithm algorithm, const std::string& path, Error* error)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (error)
            *error = posixError(errno, "cannot open " + path);
        return std::nullopt;
    }
    Digest digest(algorithm);
    std::vector<char> buffer(256 * 1024);
    for (;;) {
        ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR)
                continue;
            // Kept before close, which may overwrite errno.
            int code = errno;
            ::close(fd);
            if (error)
                *error = posixError(code, "cannot read " + path);
            return std::nullopt;
        }
        if (got == 0)
            break;
        digest.update(buffer.data(), static_cast<std::size_t>(got));
    }
    ::close(fd);
    return digest.finishHex();
}

}  // namespace quorvia
