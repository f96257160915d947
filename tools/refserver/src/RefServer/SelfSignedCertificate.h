#pragma once

#include <string>

namespace quorvia::refserver {

// PEM files of a fresh key and a certificate for the loopback addresses, signed by itself and
// marked as a CA: a client refuses it, unless it trusts this very file as a CA file.
struct CertificateFiles {
    std::string certificate;  // "certificate.pem", the file a client trusts
    std::string key;          // "key.pem", readable by the owner only
};

// Writes both files into `folder` (which must exist), replacing earlier ones. Throws
// std::runtime_error when a step fails.
CertificateFiles writeSelfSignedCertificate(const std::string& folder);

}  // namespace quorvia::refserver
