#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "RefServer/SelfSignedCertificate.h"

namespace quorvia::test {

// The reference service's self-signed certificate for 127.0.0.1, written as PEM files into a
// folder of the test's own, for servers a test runs itself.
struct SelfSignedCertificate {
    std::filesystem::path folder;
    std::filesystem::path certificate;
    std::filesystem::path key;

    SelfSignedCertificate()
    {
        folder = std::filesystem::temp_directory_path() / ("tls-" + std::to_string(::getpid()) + "-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        std::filesystem::create_directories(folder);
        refserver::CertificateFiles files = refserver::writeSelfSignedCertificate(folder.string());
        certificate = files.certificate;
        key = files.key;
    }
    ~SelfSignedCertificate() { std::filesystem::remove_all(folder); }
};

}  // namespace quorvia::test
