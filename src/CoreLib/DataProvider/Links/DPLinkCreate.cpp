/*
 * Posts a new public link to the server and, once the server has named it, inserts a matching
 * record into the mirror. The request body comes from the DTOLink, and so do the record's access
 * settings and target; only the identifier and web address are taken from the answer. An answer
 * without a usable identifier ends like a failed request: logged, shown to the user and posted as
 * a failure.
 */
#include "CoreLib/DataProvider/Links/DPLinkCreate.h"

#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Localisation/LocalizationHub.h"
#include "CoreLib/DataProvider/Root/DPMirrorAccess.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBIFolder.h"
#include "CoreLib/Persistence/DBLink.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"

namespace quorvia {

DPLinkCreate::DPLinkCreate(DTOLink link) : link_(std::move(link)) {}

// A document wins over a container, and setting one leaves the other relation as it was. Without a
// mirror for the tenant the record is not changed. The caller has to save.
void DPLinkCreate::setTarget(DBLink& record, const DTOLink& link, const std::string& tenantID)
{
    auto dao = DPMirrorAccess::dao(tenantID);
    if (!dao)
        return;
    if (!link.document.empty()) {
        record.setDocument(dao->document().findByID(link.document));
        return;
    }
    record.setContainer(dao->iFolder().findByID(link.container()));
}

void DPLinkCreate::start()
{
    // When started() refuses, the unit still has to report done(), but no request is sent and no
    // notification is posted.
    if (!started()) {
        done();
        return;
    }
    POST();
}

HttpSession::Success DPLinkCreate::successBlock()
{
    auto self = std::static_pointer_cast<DPLinkCreate>(shared_from_this());
    return [self](const HttpTaskPtr&, const nlohmann::json& answer) {
        mainQueue().async([self, answer] {
            std::optional<std::string> id;
            // An identifier of another type counts as missing: {"id": 7} leaves id unset and leads
            // to the failure branch.
            if (answer.is_object() && answer.contains("id") && answer["id"].is_string())
                id = answer["id"].get<std::string>();
            auto dao = DPMirrorAccess::dao(self->tenantID());
            // This check has to come before the insertion, which dereferences id and would
            // otherwise leave a record without a valid identifier.
            if (!dao || !DPMirrorAccess::isUsableServerID(id)) {
                QV_LOG_ERROR(kLogContextDataProvider, "Error creating link: {}", "unusable link identifier in the answer");
                DPMirrorAccess::showUserNotification(L("error.creating.link", "Errors"));
                NotificationCenter::defaultCenter().post(kCreateLinkFailNotification, {{"entityID", self->link_.entityID}});
                self->done();
                return;
            }
            auto record = dao->link().insertNew();
            record->setEntityID(*id);
            if (answer.contains("web") && answer["web"].is_string())
                record->setWeb(answer["web"].get<std::string>());
            // Password, expiry date and view-only flag are what was asked for, not what the answer
            // says, so the mirror reflects the request.
            record->setPassword(self->link_.password);
            record->setExpiryDate(self->link_.expiryDate);
            record->setViewOnly(self->link_.viewOnly);
            setTarget(*record, self->link_, self->tenantID());
            // Saved before the notification, so that observers looking up "linkID" find a complete
            // record.
            dao->save();
            NotificationCenter::defaultCenter().post(kCreateLinkSuccessNotification, {{"linkID", *id}, {"entityID", self->link_.entityID}});
            self->done();
        });
    };
}

HttpSession::Failure DPLinkCreate::failureBlock()
{
    auto self = std::static_pointer_cast<DPLinkCreate>(shared_from_this());
    return [self](const HttpTaskPtr&, const Error& error) {
        QV_LOG_ERROR(kLogContextDataProvider, "Error creating link: {}", error.description());
        DPMirrorAccess::showUserNotification(L("error.creating.link", "Errors"));
        NotificationCenter::defaultCenter().post(kCreateLinkFailNotification, {{"entityID", self->link_.entityID}});
        self->done();
    };
}

bool DPLinkCreate::isEqual(const DPAbstract& other) const
{
    auto o = dynamic_cast<const DPLinkCreate*>(&other);
    return o && o->link_ == link_;
}

}  // namespace quorvia
