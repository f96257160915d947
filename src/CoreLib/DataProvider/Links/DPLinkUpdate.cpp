/*
 * Sends changed settings of an existing link to the server and, after success, writes the same
 * settings to the mirror. The answer's content is ignored: the DTOLink is the source for both the
 * request body and the record. A failure leaves the record with its old values, so the mirror does
 * not run ahead of the server.
 */
#include "CoreLib/DataProvider/Links/DPLinkUpdate.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Localisation/LocalizationHub.h"
#include "CoreLib/DataProvider/Links/DPLinkCreate.h"
#include "CoreLib/DataProvider/Root/DPMirrorAccess.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBLink.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"

namespace quorvia {

DPLinkUpdate::DPLinkUpdate(DTOLink link) : link_(std::move(link)) {}

void DPLinkUpdate::start()
{
    if (!started()) {
        done();
        return;
    }
    auto self = std::static_pointer_cast<DPLinkUpdate>(shared_from_this());
    // The request is issued from the main queue, so start() returns before PUT() has run.
    mainQueue().async([self] { self->PUT(); });
}

HttpSession::Success DPLinkUpdate::successBlock()
{
    auto self = std::static_pointer_cast<DPLinkUpdate>(shared_from_this());
    return [self](const HttpTaskPtr&, const nlohmann::json&) {
        mainQueue().async([self] {
            auto dao = DPMirrorAccess::dao(self->tenantID());
            // The record is found by linkID, which is not part of the request body but only of the
            // path.
            if (auto record = dao ? dao->link().findByID(self->link_.linkID) : nullptr) {
                record->setPassword(self->link_.password);
                record->setExpiryDate(self->link_.expiryDate);
                record->setViewOnly(self->link_.viewOnly);
                // Shares the target rule with link creation: the document if one is set, else the
                // container. It does not save, so the save below covers all the changes.
                DPLinkCreate::setTarget(*record, self->link_, self->tenantID());
                dao->save();
            } else {
                // The server has accepted the change, so a missing record is only logged and
                // success is still posted. X() wraps the identifier before it goes into the log.
                QV_LOG_WARN(kLogContextDataProvider, "Updated link does not exist in DB: {}", X(self->link_.linkID));
            }
            NotificationCenter::defaultCenter().post(kUpdateLinkSuccessNotification,
                                                     {{"linkID", self->link_.linkID}, {"entityID", self->link_.entityID}});
            self->done();
        });
    };
}

HttpSession::Failure DPLinkUpdate::failureBlock()
{
    auto self = std::static_pointer_cast<DPLinkUpdate>(shared_from_this());
    return [self](const HttpTaskPtr&, const Error& error) {
        QV_LOG_ERROR(kLogContextDataProvider, "Error updating link: {}", error.description());
        DPMirrorAccess::showUserNotification(L("error.updating.link", "Errors"));
        NotificationCenter::defaultCenter().post(kUpdateLinkFailNotification, {{"entityID", self->link_.entityID}});
        self->done();
    };
}

bool DPLinkUpdate::isEqual(const DPAbstract& other) const
{
    auto o = dynamic_cast<const DPLinkUpdate*>(&other);
    return o && o->link_ == link_;
}

}  // namespace quorvia
