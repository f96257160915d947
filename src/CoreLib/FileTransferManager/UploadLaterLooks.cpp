#include "CoreLib/FileTransferManager/UploadLaterLooks.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/Configuration.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Base/Services/VFSService.h"
#include "CoreLib/Base/StringUtil.h"
#include "CoreLib/DataProvider/Root/DataProvider.h"
#include "CoreLib/FileTransferManager/ServiceVersionCheck.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DBTenant.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"

namespace quorvia {

namespace {

// A look at a document on the service after its upload, asked again further apart while the
// service cannot tell.
struct LaterLook {
    ServiceRegistry* registry = nullptr;
    std::shared_ptr<HttpSession> session;
    std::string tenantID, documentID;
    std::int64_t version = 0;
    int attempt = 0;
};

std::shared_ptr<DBTenant> tenantRecordOf(const LaterLook& look)
{
    auto manager = TenantManager::forTenant(look.tenantID, *look.registry);
    return manager ? manager->tenant() : nullptr;
}

// Runs `again` a little later unless `attempts` looks have been spent; says whether it will.
template <class Look>
bool lookAgainLater(const std::shared_ptr<Look>& look, int attempts, void (*again)(std::shared_ptr<Look>))
{
    if (++look->attempt >= attempts)
        return false;
    mainQueue().after(kUploadRetryDelay * look->attempt, [look, again] { again(look); });
    return true;
}

// Looks whether an upload that carried an old name is still the service's last word on the
// document while the record holds a newer name: once no rename of the file on this drive waits,
// and again, growing apart, while the service cannot be asked.
constexpr int kNameSentOverAttempts = 6;

struct NamePutBack : LaterLook {
    std::string sent;
};

void putBackName(std::shared_ptr<NamePutBack> over)
{
    auto tenantRecord = tenantRecordOf(*over);
    if (!tenantRecord)
        return;
    ServiceVersionCheck::ask(over->session, over->registry->configuration()->baseURL(), tenantRecord->authHeader(),
                             over->documentID, [over](ServiceVersionCheck::Answer answer) {
        mainQueue().async([over, answer = std::move(answer)] {
            auto again = [over] { lookAgainLater(over, kNameSentOverAttempts, &putBackName); };
            if (!answer.current) {
                again();
                return;
            }
            // Anything after this upload (the rename itself among them) had the last word.
            if (answer.current->version != over->version || answer.current->filename != over->sent)
                return;
            auto manager = TenantManager::forTenant(over->tenantID, *over->registry);
            auto dao = manager ? manager->dao() : nullptr;
            auto document = dao ? dao->document().findByID(over->documentID) : nullptr;
            auto provider = manager ? std::dynamic_pointer_cast<DataProvider>(manager->dataProvider()) : nullptr;
            if (!document || !provider || document->name().empty() || document->name() == StringUtil::normalize(over->sent))
                return;
            const auto files = document->files();
            // A rename still on its way: the service may not have answered it yet; looked at
            // again once it has ended.
            if (auto drive = over->registry->vfs())
                for (const auto& file : files)
                    if (file && drive->hasRenameWaitingOfFile(*file)) {
                        drive->whenRenameOfFileEnds(*file, [over] { putBackName(over); });
                        return;
                    }
            for (const auto& file : files) {
                if (!file || !file->visible())
                    continue;
                QV_LOG_INFO(kLogContextFileTransfer, "An upload took the old name {} back over the rename to {}: renamed again.",
                            X(over->sent), X(document->name()));
                provider->renameFile(file->objectID(), over->sent, document->name());
                return;
            }
        });
    });
}

}  // namespace

namespace UploadLaterLooks {

void putBackNameSentOver(ServiceRegistry& registry, std::shared_ptr<HttpSession> session, const std::string& tenantID,
                         const std::string& documentID, std::int64_t version, const std::string& sent)
{
    auto over = std::make_shared<NamePutBack>();
    over->registry = &registry;
    over->session = std::move(session);
    over->tenantID = tenantID;
    over->documentID = documentID;
    over->sent = sent;
    over->version = version;
    putBackName(over);
}

}  // namespace UploadLaterLooks

}  // namespace quorvia
