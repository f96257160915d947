#include "CoreLib/Persistence/DBTenant.h"

#include "CoreLib/Persistence/DBAccount.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Platform/SecretStore.h"

#include <openssl/evp.h>

#include <fmt/format.h>

namespace quorvia {

FetchRequest DBTenant::fetchRequest() { return FetchRequest{kEntityName, {}, {}, 0}; }

std::string DBTenant::tokenDigest(const std::string& token)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(token.data(), token.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i)
        hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

std::optional<std::string> DBTenant::secret(const std::string& referenceKey) const
{
    auto reference = stringValue(referenceKey);
    if (reference.empty())
        return std::nullopt;
    return SecretStore::shared()->secret(reference);
}

void DBTenant::setSecret(const std::string& referenceKey, std::optional<std::string> value)
{
    auto reference = stringValue(referenceKey);
    if (!value) {
        if (!reference.empty())
            SecretStore::shared()->removeSecret(reference);
        setString(referenceKey, std::nullopt);
        return;
    }
    if (reference.empty())
        reference = SecretStore::newReference("tenant");
    SecretStore::shared()->setSecret(reference, *value);
    setString(referenceKey, reference);
}

void DBTenant::setTokenAccess(std::optional<std::string> token)
{
    setString("tokenAccessHash", token ? std::optional<std::string>(token->empty() ? "" : tokenDigest(*token)) : std::nullopt);
    setSecret("tokenAccessRef", std::move(token));
}

void DBTenant::setTokenRefresh(std::optional<std::string> token) { setSecret("tokenRefreshRef", std::move(token)); }

bool DBTenant::hasTokenAccess() const { return !stringValue("tokenAccessHash").empty(); }

std::shared_ptr<DBAccount> DBTenant::account() const { return related<DBAccount>("account"); }

void DBTenant::setAccount(const std::shared_ptr<DBAccount>& account) { setRelatedObject("account", account); }

void DBTenant::prepareForDeletion() { removeSecretsAfterSave_ = true; }

void DBTenant::didSave()
{
    // The secrets go once the deletion is in the store; a rolled-back delete keeps them.
    if (!removeSecretsAfterSave_ || !isInvalidated())
        return;
    removeSecretsAfterSave_ = false;
    for (const char* key : {"tokenAccessRef", "tokenRefreshRef"})
        if (auto reference = stringValue(key); !reference.empty())
            SecretStore::shared()->removeSecret(reference);
}

}  // namespace quorvia
