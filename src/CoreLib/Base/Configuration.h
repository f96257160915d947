#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace quorvia {

// Keys of the web-service property list.
inline constexpr const char* kConfigKeyProtocol = "protocol";
inline constexpr const char* kConfigKeyHost = "host";
inline constexpr const char* kConfigKeyPort = "port";
inline constexpr const char* kConfigKeyServiceUrl = "serviceurl";
inline constexpr const char* kConfigKeyOAuthProtocol = "oauth2-protocol";
inline constexpr const char* kConfigKeyOAuthHost = "oauth2-host";
inline constexpr const char* kConfigKeyOAuthPort = "oauth2-port";
inline constexpr const char* kConfigKeyOAuthAuthUrl = "oauth2-auth-url";
// The OAuth client credentials live in the configuration, with these values as defaults.
inline constexpr const char* kConfigKeyClientID = "oauth2-client-id";
inline constexpr const char* kConfigKeyClientSecret = "oauth2-client-secret";
// Off when absent or empty: a CA file that HTTP clients trust besides the system's.
inline constexpr const char* kConfigKeyTrustedCAFile = "trusted-ca-file";
// The public download host of the update information, an absolute address without a trailing
// "/" ("https://downloads.example.com").
inline constexpr const char* kConfigKeyDownloadHost = "download-host";

inline constexpr const char* kQVClientID = "5b0d7c1e-3f4a-4c2b-9e8d-1a6f2b7c9d30";
inline constexpr const char* kQVClientSecret = "c8e2a4f6-1b3d-4e5f-8a7b-9c0d2e4f6a81";

inline constexpr const char* kWebServiceConfigProd = "WebServiceConfig-PROD.plist";
inline constexpr const char* kWebServiceConfigMantest = "WebServiceConfig-Mantest.plist";

using ConfigValues = std::map<std::string, std::string>;

// The service's addresses and the client credentials, read from the web-service property list
// among the resources. Derived values are computed on first read and kept. Thread-safe.
class Configuration {
public:
    explicit Configuration(std::filesystem::path resourcesDirectory);
    Configuration();

    // Empty when the property list is missing or unreadable.
    std::optional<ConfigValues> configValues();
    void setConfigValues(std::optional<ConfigValues> values);

    std::string hostURL();
    std::string baseURL();
    std::string authURL();
    std::string loginURL();
    std::string redirectURI();
    std::string clientID();
    std::string clientSecret();
    std::string base64EncodedClientCredentials();
    std::string clientCredentialsHeader();
    // Empty unless the configuration names a CA file to trust.
    std::string trustedCAFile();
    // Empty when the configuration names no download host.
    std::string downloadHostURL();

    bool isRelease() const;
    bool isMantest();

    const std::filesystem::path& resourcesDirectory() const { return resourcesDirectory_; }

    // A dictionary of strings from an XML or binary property list; numbers and booleans as text.
    static std::optional<ConfigValues> readPropertyList(const std::filesystem::path& file);

private:
    const ConfigValues* valuesLocked();
    std::string valueLocked(const char* key);
    std::string cached(std::optional<std::string>& slot, std::string (Configuration::*compute)());
    std::string computeHostURL();
    std::string computeBaseURL();
    std::string computeAuthURL();
    std::string computeLoginURL();

    std::filesystem::path resourcesDirectory_;
    std::mutex mutex_;  // guards everything below
    bool loaded_ = false;
    std::optional<ConfigValues> values_;
    std::optional<std::string> hostURL_, baseURL_, authURL_, loginURL_;
};

std::string base64Encode(const std::string& bytes);

}  // namespace quorvia
