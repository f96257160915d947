/*
 * Makes a fresh P-256 key and a certificate signed with it through OpenSSL, then writes both as
 * PEM files. The certificate is filled in field by field and signed last, and the files are
 * created after that, so a failure while building it touches no file. OpenSSL results pass through
 * require(), which turns a failure into an exception, while the unique_ptr deleters release what
 * was allocated so far.
 */
#include "RefServer/SelfSignedCertificate.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <utility>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace quorvia::refserver {
namespace {

// 604800 seconds, counted from the moment of the call.
constexpr long kValiditySeconds = 7L * 24 * 3600;

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct FileClose {
    void operator()(FILE* file) const { std::fclose(file); }
};

// `step` ends up in the message, for example "self-signed certificate: signing failed".
void require(bool done, const char* step) {
    if (!done) throw std::runtime_error(std::string("self-signed certificate: ") + step + " failed");
}

// The key must never be readable by others, not even for the moment before a chmod.
std::unique_ptr<FILE, FileClose> createFile(const std::string& path, mode_t mode) {
    ::unlink(path.c_str());
    // O_EXCL makes open() fail if the path exists again after the unlink. Removing the old file
    // matters because `mode` applies to newly created files; reopening one would keep its old
    // permissions.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) throw std::runtime_error("cannot write " + path);
    FILE* file = ::fdopen(fd, "w");
    // Until fdopen succeeds nothing owns the descriptor, so it has to be closed by hand here;
    // afterwards fclose closes both.
    if (file == nullptr) {
        ::close(fd);
        throw std::runtime_error("cannot write " + path);
    }
    return std::unique_ptr<FILE, FileClose>(file);
}

}  // namespace

CertificateFiles writeSelfSignedCertificate(const std::string& folder) {
    std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
    require(key != nullptr, "key generation");
    std::unique_ptr<X509, CertificateFree> certificate(X509_new());
    require(certificate != nullptr, "certificate allocation");
    X509* x509 = certificate.get();
    // The field counts from zero, so 2 means X.509 version 3, which extensions require.
    require(X509_set_version(x509, 2) == 1, "version");
    // A random serial, so that a client never sees two different certificates under one.
    std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), BN_free);
    require(serial && BN_rand(serial.get(), 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
                BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x509)) != nullptr,
            "serial number");
    // Starting 60 seconds in the past lets a client whose clock is slightly behind accept the
    // certificate at once.
    require(X509_gmtime_adj(X509_getm_notBefore(x509), -60) != nullptr &&
                X509_gmtime_adj(X509_getm_notAfter(x509), kValiditySeconds) != nullptr,
            "validity");
    require(X509_set_pubkey(x509, key.get()) == 1, "public key");
    // This points into the certificate, so the added entry changes the subject in place. Using the
    // same name as issuer is what makes the certificate self-issued.
    X509_NAME* name = X509_get_subject_name(x509);
    require(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                                       -1, -1, 0) == 1 &&
                X509_set_issuer_name(x509, name) == 1,
            "name");
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // Issuer and subject are the same certificate here.
    X509V3_set_ctx(&context, x509, x509, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                              std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                              std::pair{NID_key_usage, "critical,digitalSignature,keyCertSign"}}) {
        // The caller owns this extension, and X509_add_ext stores a copy. It is therefore freed
        // before the result is checked, or a throw would leak it.
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
        require(extension != nullptr, "extension");
        bool added = X509_add_ext(x509, extension, -1) == 1;
        X509_EXTENSION_free(extension);
        require(added, "extension");
    }
    // The signature covers all fields, so anything set after this line would invalidate it.
    // X509_sign returns the signature's length, hence the test for more than 0.
    require(X509_sign(x509, key.get(), EVP_sha256()) > 0, "signing");

    CertificateFiles files{folder + "/certificate.pem", folder + "/key.pem"};
    {
        auto file = createFile(files.key, 0600);
        // The deleter ignores the result of fclose, so the explicit flush is what reveals a full
        // disk.
        require(PEM_write_PrivateKey(file.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
                    std::fflush(file.get()) == 0,
                "writing the key");
    }
    {
        auto file = createFile(files.certificate, 0644);
        require(PEM_write_X509(file.get(), x509) == 1 && std::fflush(file.get()) == 0, "writing the certificate");
    }
    return files;
}

}  // namespace quorvia::refserver
