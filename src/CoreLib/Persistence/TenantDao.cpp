/*
 * Picks tenant records out of the store: the list queries load the records and filter them in
 * memory by their own state, while the single lookups turn one attribute into a predicate and take
 * the first match, or null.
 */
#include "CoreLib/Persistence/TenantDao.h"

namespace quorvia {

TenantDao::List TenantDao::findValid()
{
    List valid;
    for (auto& t : findAll())
        if (!t->expired() && !t->cancelled() && t->valid())
            valid.push_back(t);
    return valid;
}

TenantDao::List TenantDao::findServed()
{
    List served;
    // Being held outweighs expiry and a missing valid flag, but not cancellation: an expired, held
    // tenant is served, a cancelled, held one is not.
    for (auto& t : findAll())
        if ((!t->expired() && !t->cancelled() && t->valid()) || (t->held() && !t->cancelled()))
            served.push_back(t);
    return served;
}

TenantDao::List TenantDao::withoutToken()
{
    List out;
    for (auto& t : findValid())
        if (!t->hasTokenAccess())
            out.push_back(t);
    return out;
}

TenantDao::Ptr TenantDao::first(const Predicate& predicate)
{
    auto found = fetchWithPredicate(predicate);
    return found && !found->empty() ? found->front() : nullptr;
}

TenantDao::Ptr TenantDao::findByUserID(const std::string& userID) { return first(Predicate::equal("userID", V(userID))); }

TenantDao::Ptr TenantDao::findByFilename(const std::string& filename) { return first(Predicate::equal("filename", V(filename))); }

TenantDao::Ptr TenantDao::findByAccessToken(const std::string& token)
{
    // Without this an empty token would be digested and searched for like a real one.
    if (token.empty())
        return nullptr;
    return first(Predicate::equal("tokenAccessHash", V(DBTenant::tokenDigest(token))));
}

}  // namespace quorvia
