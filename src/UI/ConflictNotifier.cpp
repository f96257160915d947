/*
 * Shows a desktop notification for each open document conflict and turns the button pressed in it
 * into a resolution. Events lead to show(), which sends an asynchronous call; the server's answer
 * brings the identifier under which shown_ records the document and version. inFlight_ keeps a
 * document to one call at a time, and reconcile() withdraws notices whose conflict is gone. The
 * identifiers are also kept in a file with the server's bus name, so restoreShown() has to run
 * before the first mount shows the open conflicts, or they could not replace the notices left from
 * before.
 */
#include "UI/ConflictNotifier.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/ConflictNotifications.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/Localisation/LocalizationHub.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Base/Theme.h"
#include "CoreLib/Conflicts/ConflictFile.h"
#include "CoreLib/Conflicts/ConflictManager.h"
#include "CoreLib/Conflicts/ConflictResolution.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DBTenant.h"
#include "CoreLib/Persistence/DocumentDao.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"
#include "UI/DesktopNotifications.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStringList>
#include <QVariantMap>

#include <vector>

namespace quorvia {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

QString q(const std::string& text) { return QString::fromStdString(text); }

// Long enough for a desktop that is busy, short enough that a quit never waits on a hung one.
constexpr int kQuitCallMilliseconds = 2000;

// The server's signals may also concern other applications' notifications; the action's key is the
// first thing that tells ours apart.
bool isOurAction(const QString& actionKey)
{
    return actionKey == ConflictNotifier::kKeepMineAction || actionKey == ConflictNotifier::kTakeTheirsAction;
}

}  // namespace

// Subscribes to the server's two signals and to the events that open, end or withdraw conflicts.
// Nothing is shown here: conflicts already open wait for the first completed mount.
ConflictNotifier::ConflictNotifier(ServiceRegistry& registry, QDBusConnection bus, QObject* parent)
    : QObject(parent), registry_(registry), bus_(std::move(bus))
{
    bus_.connect(kService, kPath, kInterface, "ActionInvoked", this, SLOT(actionInvoked(uint, QString)));
    bus_.connect(kService, kPath, kInterface, "NotificationClosed", this, SLOT(notificationClosed(uint, uint)));
    auto& center = registry_.notificationCenter();
    center.addObserver(this, kDocumentConflictedNotification,
                       [this](const Notification& notification) { documentConflicted(notification); });
    center.addObserver(this, kConflictCopiesRemovedNotification, [this](const Notification&) { reconcile(); });
    center.addObserver(this, kLogoutStartedNotification, [this](const Notification&) { withdrawAll(); });
    center.addObserver(this, kVFSMountCompletedNotification, [this](const Notification&) { driveMounted(); });
    if (QCoreApplication::instance())
        connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, &ConflictNotifier::withdrawAllBeforeQuit);
}

// The observers go first, so that no event reaches an object being destroyed. If aboutToQuit has
// already run the withdrawal, quitting_ makes the second one return at once.
ConflictNotifier::~ConflictNotifier()
{
    registry_.notificationCenter().removeObserver(this);
    withdrawAllBeforeQuit();
}

// Tries the stored author's name first, then compares the stored creator with the tenant's own
// user for the "you" text. A missing tenant, document or name ends in the text for an unknown
// author.
std::string ConflictNotifier::authorOf(const std::string& tenantID, const std::string& documentID)
{
    // As the mirror keeps it, so that a start names whom the conflict's notice named before.
    auto manager = TenantManager::forTenant(tenantID);
    auto dao = manager ? manager->dao() : nullptr;
    auto document = dao ? dao->document().findByID(documentID) : nullptr;
    if (!document)
        return L("conflict.author.unknown", "Main");
    if (auto author = document->remoteConflictAuthor(); author && !author->empty())
        return *author;
    auto tenant = manager->tenant();
    const auto creator = document->remoteConflictCreator();
    if (creator && tenant && tenant->userID() == *creator)
        return L("conflict.author.you", "Main");
    return L("conflict.author.unknown", "Main");
}

void ConflictNotifier::documentConflicted(const Notification& notification)
{
    const std::string tenantID = stringValue(notification.userInfo, "tenantID").value_or("");
    const std::string documentID = stringValue(notification.userInfo, "documentID").value_or("");
    // A missing version becomes 0, the same value openConflicts() uses, so the two still compare
    // equal when an action is checked.
    show(tenantID, documentID, integerValue(notification.userInfo, "version").value_or(0));
}

void ConflictNotifier::driveMounted()
{
    // Conflicts outlive the client: those still open are shown again at every mount, each in
    // place of its notification of before. The first mount learns first, without waiting, which
    // server shows notices now: only the same one still holds the identifiers kept.
    if (restored_) {
        showOpenConflicts();
        return;
    }
    // The bus is asked for the unique name behind the notification service. That name changes when
    // the service restarts, which is how restoreShown() recognises identifiers from an earlier
    // run.
    auto* pending = new QDBusPendingCallWatcher(
        bus_.asyncCall(QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                      "GetNameOwner")
                       << QString(kService)),
        this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* finished) {
        finished->deleteLater();
        QDBusPendingReply<QString> owner = *finished;
        // A notification answered in the meantime has already stored the server's name, which is
        // then kept. On an error the name may stay empty, and restoreShown() then takes nothing
        // from the file.
        if (!owner.isError() && serverOwner_.isEmpty())
            serverOwner_ = owner.value();
        restoreShown();
        showOpenConflicts();
    });
}

void ConflictNotifier::showOpenConflicts()
{
    for (const auto& [key, version] : openConflicts())
        show(key.first, key.second, version);
    // show() replaces the notices of conflicts still open; this withdraws restored ones whose
    // conflict ended while the client was not running.
    reconcile();
}

// Maps each document in conflict to its remote version, 0 when none is known. Several conflict
// files of one document fall on the same key and so give one notice. Tenants without a conflict
// manager are passed over.
std::map<ConflictNotifier::DocumentKey, std::int64_t> ConflictNotifier::openConflicts() const
{
    // The tenants' registries of conflict copies, not the documents' marks: a file removed on
    // the drive takes its copy along at once, while its document waits for the service.
    std::map<DocumentKey, std::int64_t> open;
    for (const auto& [tenantID, service] : registry_.tenants()) {
        auto manager = std::dynamic_pointer_cast<TenantManager>(service);
        auto conflicts = manager ? std::dynamic_pointer_cast<ConflictManager>(manager->conflictManager()) : nullptr;
        if (!conflicts)
            continue;
        for (const auto& conflict : conflicts->conflicts()) {
            auto file = conflict ? conflict->file() : nullptr;
            auto document = file ? file->document() : nullptr;
            if (document && document->hasConflict())
                open[{tenantID, document->entityID()}] = document->remoteConflictVersion().value_or(0);
        }
    }
    return open;
}

// shown_ is keyed by identifier, because that is what the server's signals carry, so finding a
// document takes a search through its entries.
std::optional<uint> ConflictNotifier::shownIDOf(const DocumentKey& key) const
{
    for (const auto& [id, notice] : shown_)
        if (notice.document == key)
            return id;
    return std::nullopt;
}

// While a call for the document is unanswered, its new identifier is not known and could not be
// replaced. Only the newest version is noted then: if versions 5, 6 and 7 arrive in quick
// succession, 5 is sent at once and 7 after the answer, while 6 is skipped.
void ConflictNotifier::show(const std::string& tenantID, const std::string& documentID, std::int64_t version)
{
    if (quitting_)
        return;
    const DocumentKey key{tenantID, documentID};
    if (auto pending = inFlight_.find(key); pending != inFlight_.end()) {
        pending->second = version;
        return;
    }
    sendNotify(key, version);
}

void ConflictNotifier::sendNotify(const DocumentKey& key, std::int64_t version)
{
    const auto& [tenantID, documentID] = key;
    auto file = ConflictResolution::firstFileOfDocument(tenantID, documentID);
    // Title and body need the file's name and path, so a document without a file gets no notice.
    if (!file)
        return;

    // 0 asks the server for a new notification; another value asks it to replace that one in
    // place.
    const uint replaces = shownIDOf(key).value_or(0);
    const std::string title = localizedFormat("conflict.notice.title", "Main", file->displayName());
    const std::string body = localizedFormat("conflict.notice.body", "Main", std::to_string(version),
                                             authorOf(tenantID, documentID), file->fullPath());
    // The list alternates an action's key and its label; the key comes back in actionInvoked().
    const QStringList actions{kKeepMineAction, q(L("conflict.keep.mine", "Main")), kTakeTheirsAction,
                              q(L("conflict.take.theirs", "Main"))};
    // Resident: the notification stays until the user chooses, also on servers that would
    // otherwise drop it after a while.
    const QVariantMap hints{{"resident", true}, {"urgency", QVariant::fromValue<uchar>(1)}};
    auto theme = registry_.theme();
    const QDBusMessage call = DesktopNotifications::notifyCall(
        bus_, DesktopNotice{.applicationName = q(theme ? theme->productName() : std::string("Quorvia")),
                            .replacesID = replaces,
                            .icon = "com.quorvia.Quorvia",
                            .summary = q(title),
                            .body = q(body),
                            .actions = actions,
                            .hints = hints,
                            .expireTimeout = 0});
    // An entry without a version means that a call is under way and nothing newer has come in;
    // show() fills the version in.
    inFlight_[key] = std::nullopt;
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, key, version, replaces](QDBusPendingCallWatcher* finished) {
                finished->deleteLater();
                // The entry is read and erased before anything else: with it still there, the
                // show() below would only note the version again and send nothing. After a logout
                // has cleared the map, operator[] simply yields an empty value.
                auto later = inFlight_[key];
                inFlight_.erase(key);
                QDBusPendingReply<uint> reply = *finished;
                if (reply.isError()) {
                    QV_LOG_WARN(kLogContextUI, "No desktop notification of the conflict of {}: {}", X(key.second),
                                reply.error().message().toStdString());
                } else if (quitting_) {
                    // Answered after the withdrawal at quit: it goes too.
                    bus_.asyncCall(QDBusMessage::createMethodCall(kService, kPath, kInterface, "CloseNotification")
                                   << reply.value());
                    return;
                } else {
                    // The identifier is the answering server's, whose name is kept with it.
                    serverOwner_ = finished->reply().service();
                    // The old entry goes before the new one is stored, so the document keeps a
                    // single entry whether the server reused the identifier or gave another. With
                    // 0 nothing is erased, as identifiers start at 1.
                    shown_.erase(replaces);
                    shown_[reply.value()] = Notice{key, version};
                    // A desktop that ignored the identifier to replace shows a second one: that goes.
                    if (replaces != 0 && reply.value() != replaces)
                        close(replaces);
                    saveShown();
                }
                // A version noted during the call is sent now and replaces the notice just
                // recorded. Otherwise the conflict may have ended meanwhile, when reconcile()
                // passed over the document as in flight, so the check is made up for here.
                if (later)
                    show(key.first, key.second, *later);
                else
                    reconcile();
            });
}

// Withdraws the notices of documents no longer in conflict. Those with a call under way are left
// alone, since their identifier may be about to change; the answer's handler calls this again.
void ConflictNotifier::reconcile()
{
    if (shown_.empty())
        return;
    const auto open = openConflicts();
    // The identifiers are collected first because close() erases from shown_, which would
    // invalidate the loop's iterator.
    std::vector<uint> ended;
    for (const auto& [id, notice] : shown_)
        if (!open.contains(notice.document) && !inFlight_.contains(notice.document))
            ended.push_back(id);
    for (uint id : ended) {
        QV_LOG_INFO(kLogContextUI, "The conflict of {} ended: its notification is withdrawn.", X(shown_[id].document.second));
        close(id);
    }
    if (!ended.empty())
        saveShown();
}

// Erasing before the request means that the server's later NotificationClosed finds no entry and
// causes no second save. Callers save the file themselves, once for a whole batch.
void ConflictNotifier::close(uint id)
{
    shown_.erase(id);
    bus_.asyncCall(QDBusMessage::createMethodCall(kService, kPath, kInterface, "CloseNotification") << id);
}

// Resolves a conflict only when the notice is one of ours, its document is still in conflict and
// the version is the one the user was shown.
void ConflictNotifier::actionInvoked(uint id, const QString& actionKey)
{
    if (!isOurAction(actionKey))
        return;
    auto found = shown_.find(id);
    if (found == shown_.end()) {
        // Only the instance that shows conflicts answers (not a launch that hands a command over).
        if (!restored_)
            return;
        // A notification of ours no longer followed (withdrawn already, or left by a process
        // that ended without saying): it resolves nothing and goes.
        QV_LOG_INFO(kLogContextUI, "An action of notification {} that shows no open conflict: nothing done.", id);
        if (!quitting_)
            bus_.asyncCall(QDBusMessage::createMethodCall(kService, kPath, kInterface, "CloseNotification") << id);
        return;
    }
    // A copy, because close() erases the entry that `found` points to.
    const Notice notice = found->second;
    const char* method = actionKey == kKeepMineAction ? "commit" : "revert";
    // Servers close a non-resident notification after an action themselves; this one stays.
    close(id);
    // The withdrawal is saved before resolving, so the file no longer lists this notice whatever
    // the resolution does.
    saveShown();
    const auto open = openConflicts();
    const auto now = open.find(notice.document);
    // A notice about version 5 must not decide over version 6, which the user has not seen: the
    // choice is dropped, though the notice is gone by now.
    if (now == open.end() || now->second != notice.version) {
        QV_LOG_INFO(kLogContextUI, "Conflict of {}: {} chosen in an outdated notification; nothing done.",
                    X(notice.document.second), method);
        return;
    }
    QV_LOG_INFO(kLogContextUI, "Conflict of {}: {} chosen in its notification.", X(notice.document.second), method);
    ConflictResolution::resolveDocument(method, notice.document.first, notice.document.second);
}

// The signal also comes for notifications that are not ours or that close() has already dropped;
// erase() then returns 0 and the file is left as it is.
void ConflictNotifier::notificationClosed(uint id, uint)
{
    if (shown_.erase(id) > 0)
        saveShown();
}

// For a logout: the requests are sent without waiting, and saving the empty map removes the file.
// A call still unanswered is not stopped; its handler records the notice and reconcile() then
// withdraws it if the conflict is no longer open.
void ConflictNotifier::withdrawAll()
{
    for (const auto& [id, notice] : shown_)
        bus_.asyncCall(QDBusMessage::createMethodCall(kService, kPath, kInterface, "CloseNotification") << id);
    shown_.clear();
    inFlight_.clear();
    saveShown();
}

void ConflictNotifier::withdrawAllBeforeQuit()
{
    if (quitting_)
        return;
    // Set before anything is sent: from here show() sends nothing new, and an answer that still
    // arrives has its notification closed instead of recorded.
    quitting_ = true;
    if (shown_.empty())
        return;
    std::vector<uint> ids;
    for (const auto& [id, notice] : shown_)
        ids.push_back(id);
    shown_.clear();
    // The desktop answers in order: once the last request is answered, all were taken.
    for (std::size_t index = 0; index + 1 < ids.size(); ++index)
        bus_.asyncCall(QDBusMessage::createMethodCall(kService, kPath, kInterface, "CloseNotification") << ids[index]);
    // Blocking on the last request keeps the process from ending with requests unsent. With three
    // notices, two go out without waiting and the third is waited for, for 2000 milliseconds at
    // most.
    bus_.call(QDBusMessage::createMethodCall(kService, kPath, kInterface, "CloseNotification") << ids.back(),
              QDBus::Block, kQuitCallMilliseconds);
    saveShown();
}

// Fills shown_ from the file once in the process's life, so that the conflicts shown next replace
// their earlier notices. The flag is set even when nothing can be read, and it also lets
// actionInvoked() answer for notices it does not know.
void ConflictNotifier::restoreShown()
{
    if (std::exchange(restored_, true))
        return;
    auto context = registry_.context();
    auto folder = context ? context->dataDirectoryURL() : std::nullopt;
    if (!folder)
        return;
    QFile file(QString::fromStdString((*folder / kNoticesFile).string()));
    if (!file.exists() || !file.open(QIODevice::ReadOnly))
        return;
    const auto saved = QJsonDocument::fromJson(file.readAll()).object();
    // Identifiers belong to one run of the desktop's service: another one's may name anything.
    if (serverOwner_.isEmpty() || saved.value("server").toString() != serverOwner_)
        return;
    for (const auto& each : saved.value("notices").toArray()) {
        const auto notice = each.toObject();
        const uint id = uint(notice.value("id").toInteger());
        // 0 is no valid identifier and is also what a missing field reads as. An identifier
        // already in shown_ was given during this run and is newer than the file's entry.
        if (id == 0 || shown_.contains(id))
            continue;
        shown_[id] = Notice{{notice.value("tenantID").toString().toStdString(), notice.value("documentID").toString().toStdString()},
                            notice.value("version").toInteger()};
    }
}

// Writes the whole map anew after a change. An empty map removes the file, so a later start finds
// nothing to replace.
void ConflictNotifier::saveShown()
{
    auto context = registry_.context();
    auto folder = context ? context->dataDirectoryURL() : std::nullopt;
    if (!folder)
        return;
    const QString path = QString::fromStdString((*folder / kNoticesFile).string());
    if (shown_.empty()) {
        QFile::remove(path);
        return;
    }
    QJsonArray notices;
    for (const auto& [id, notice] : shown_)
        notices.append(QJsonObject{{"id", qint64(id)},
                                   {"tenantID", q(notice.document.first)},
                                   {"documentID", q(notice.document.second)},
                                   {"version", qint64(notice.version)}});
    // QSaveFile puts the new content in place only at commit(), so a failed write leaves the
    // previous file whole. A failure is just logged: the notices stay on screen and in shown_.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(QJsonDocument(QJsonObject{{"server", serverOwner_}, {"notices", notices}}).toJson(QJsonDocument::Compact)) < 0 ||
        !file.commit())
        QV_LOG_WARN(kLogContextUI, "Could not keep the conflict notifications' identifiers in {}.", X(path.toStdString()));
}

}  // namespace quorvia
