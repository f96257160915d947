/*
 * Turns one property list of service settings into the addresses and client credentials that
 * callers ask for. The getters lock mutex_ and reach the values through valuesLocked, which reads
 * the file on first use and remembers the outcome, even a failed one. The addresses that go
 * through cached are composed once and then kept, so replacement values have to be set before the
 * first such read. Code that runs under the lock must not call a getter that locks, since
 * std::mutex is not recursive. base64Encode stands apart and shares no state.
 */
#include "CoreLib/Base/Configuration.h"

#include "CoreLib/Base/Resources.h"
#include "Platform/Log.h"

#include <fmt/format.h>
#include <plist/plist.h>

#include <fstream>
#include <iterator>
#include <memory>

namespace quorvia {

namespace {

// What a missing value prints as in a derived address, as the service's clients always did.
constexpr const char* kMissingValueText = "(null)";

// Strings, unsigned integers and booleans come back as text, so the number 443 becomes "443" and a
// set boolean "true". Other node types give nullopt, and readPropertyList then leaves their key
// out.
std::optional<std::string> nodeText(plist_t node)
{
    switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
        // libplist hands over a heap copy of the string, so it is freed here once result holds the
        // text.
        char* text = nullptr;
        plist_get_string_val(node, &text);
        std::string result = text ? text : "";
        free(text);
        return result;
    }
    case PLIST_UINT: {
        uint64_t value = 0;
        plist_get_uint_val(node, &value);
        return std::to_string(value);
    }
    case PLIST_BOOLEAN: {
        uint8_t value = 0;
        plist_get_bool_val(node, &value);
        return value ? "true" : "false";
    }
    default:
        return std::nullopt;
    }
}

}  // namespace

Configuration::Configuration(std::filesystem::path resourcesDirectory)
    : resourcesDirectory_(std::move(resourcesDirectory))
{
}

Configuration::Configuration() : Configuration(quorvia::resourcesDirectory()) {}

std::optional<ConfigValues> Configuration::readPropertyList(const std::filesystem::path& file)
{
    std::ifstream stream(file, std::ios::binary);
    if (!stream)
        return std::nullopt;
    std::string data((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    if (data.empty())
        return std::nullopt;
    plist_t root = nullptr;
    plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root);
    if (!root)
        return std::nullopt;
    // Frees the tree on each return from here on. The items met in the loop belong to it and are
    // not freed one by one.
    std::unique_ptr<void, decltype(&plist_free)> owner(root, &plist_free);
    if (plist_get_node_type(root) != PLIST_DICT)
        return std::nullopt;
    ConfigValues values;
    plist_dict_iter iterator = nullptr;
    plist_dict_new_iter(root, &iterator);
    for (;;) {
        // Reset for each round, because a key that is still null after the call is what ends the
        // loop.
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(root, iterator, &key, &item);
        if (!key)
            break;
        if (auto text = nodeText(item))
            values[key] = *text;
        free(key);
    }
    free(iterator);
    return values;
}

// The caller must hold mutex_ and may use the pointer only while it does, since setConfigValues
// can replace the values behind it.
const ConfigValues* Configuration::valuesLocked()
{
    if (!loaded_) {
        // Set before the read, so that a missing file is tried and logged once and not again by
        // each getter.
        loaded_ = true;
        auto file = resourcesDirectory_ / kWebServiceConfigProd;
        values_ = readPropertyList(file);
        if (!values_)
            QV_LOG_ERROR(kLogContextCore, "Could not read the web-service configuration {}", file.string());
    }
    return values_ ? &*values_ : nullptr;
}

std::optional<ConfigValues> Configuration::configValues()
{
    std::lock_guard lock(mutex_);
    const ConfigValues* values = valuesLocked();
    if (!values)
        return std::nullopt;
    return *values;
}

void Configuration::setConfigValues(std::optional<ConfigValues> values)
{
    std::lock_guard lock(mutex_);
    // Marks the values as loaded, so the file is not read over them later, even when they are
    // nullopt.
    loaded_ = true;
    values_ = std::move(values);
}

// Only an absent list or key gives the placeholder; a key with an empty value gives the empty
// string.
std::string Configuration::valueLocked(const char* key)
{
    const ConfigValues* values = valuesLocked();
    if (!values)
        return kMissingValueText;
    auto found = values->find(key);
    return found == values->end() ? kMissingValueText : found->second;
}

// The compute method runs with mutex_ held. Whatever it returns is kept, an address with
// placeholders in it included.
std::string Configuration::cached(std::optional<std::string>& slot, std::string (Configuration::*compute)())
{
    std::lock_guard lock(mutex_);
    if (!slot)
        slot = (this->*compute)();
    return *slot;
}

std::string Configuration::computeHostURL()
{
    return valueLocked(kConfigKeyHost);
}

std::string Configuration::computeBaseURL()
{
    // Without a list this gives "(null)://(null):(null)(null)/". Nothing separates the port from
    // the service path, so the configured path has to bring its own leading "/".
    return fmt::format("{}://{}:{}{}/", valueLocked(kConfigKeyProtocol), valueLocked(kConfigKeyHost),
                       valueLocked(kConfigKeyPort), valueLocked(kConfigKeyServiceUrl));
}

std::string Configuration::computeAuthURL()
{
    // No "/" is added at the end, because computeLoginURL appends "/login" to this text.
    return fmt::format("{}://{}:{}{}", valueLocked(kConfigKeyOAuthProtocol), valueLocked(kConfigKeyOAuthHost),
                       valueLocked(kConfigKeyOAuthPort), valueLocked(kConfigKeyOAuthAuthUrl));
}

std::string Configuration::computeLoginURL()
{
    // Fills the slot directly, because authURL() would lock mutex_ a second time.
    if (!authURL_)
        authURL_ = computeAuthURL();
    return *authURL_ + "/login";
}

std::string Configuration::hostURL() { return cached(hostURL_, &Configuration::computeHostURL); }
std::string Configuration::baseURL() { return cached(baseURL_, &Configuration::computeBaseURL); }
std::string Configuration::authURL() { return cached(authURL_, &Configuration::computeAuthURL); }
std::string Configuration::loginURL() { return cached(loginURL_, &Configuration::computeLoginURL); }

std::string Configuration::redirectURI()
{
    std::lock_guard lock(mutex_);
    return fmt::format("{}://{}:{}/oauth/", valueLocked(kConfigKeyOAuthProtocol), valueLocked(kConfigKeyOAuthHost),
                       valueLocked(kConfigKeyOAuthPort));
}

std::string Configuration::clientID()
{
    std::lock_guard lock(mutex_);
    const ConfigValues* values = valuesLocked();
    if (values) {
        // An empty value counts as absent here and falls back to the built-in default, unlike in
        // valueLocked.
        if (auto found = values->find(kConfigKeyClientID); found != values->end() && !found->second.empty())
            return found->second;
    }
    return kQVClientID;
}

std::string Configuration::clientSecret()
{
    std::lock_guard lock(mutex_);
    const ConfigValues* values = valuesLocked();
    if (values) {
        if (auto found = values->find(kConfigKeyClientSecret); found != values->end() && !found->second.empty())
            return found->second;
    }
    return kQVClientSecret;
}

std::string Configuration::trustedCAFile()
{
    std::lock_guard lock(mutex_);
    const ConfigValues* values = valuesLocked();
    if (!values)
        return {};
    auto found = values->find(kConfigKeyTrustedCAFile);
    return found == values->end() ? std::string() : found->second;
}

std::string Configuration::downloadHostURL()
{
    std::lock_guard lock(mutex_);
    const ConfigValues* values = valuesLocked();
    if (!values)
        return {};
    auto found = values->find(kConfigKeyDownloadHost);
    if (found == values->end())
        return {};
    std::string host = found->second;
    // Removes every trailing slash, so "host//" becomes "host" and a value of slashes alone
    // becomes empty.
    while (!host.empty() && host.back() == '/')
        host.pop_back();
    return host;
}

std::string Configuration::base64EncodedClientCredentials()
{
    // Both getters take mutex_ in turn, so this must not run with the lock held.
    return base64Encode(clientID() + ":" + clientSecret());
}

std::string Configuration::clientCredentialsHeader()
{
    return "Basic " + base64EncodedClientCredentials();
}

bool Configuration::isRelease() const
{
#ifdef NDEBUG
    return true;
#else
    return false;
#endif
}

bool Configuration::isMantest()
{
    // Searches the whole base address, so a match in the service path counts as well as one in the
    // host.
    return baseURL().find("mantest") != std::string::npos;
}

std::string base64Encode(const std::string& bytes)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        // The casts keep a byte of 0x80 or more from being sign-extended over its neighbours.
        // "Man" packs to 0x4D616E, whose six-bit parts 19, 22, 5 and 46 give "TWFu".
        uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    // One byte is left over: "M" (77) gives the parts 19 and 16, so "TQ==". Two left over give
    // three characters and one "=", so "Ma" becomes "TWE=".
    if (i + 1 == bytes.size()) {
        uint32_t n = uint8_t(bytes[i]) << 16;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

}  // namespace quorvia
