/*
 * Gives document events two helpers: reading a version number from the event's details, and
 * fetching a document's metadata before continuing. The continuation runs after success and
 * failure alike, so it must check for itself what is now stored.
 */
#include "CoreLib/Base/Constants.h"
#include "CoreLib/DataProvider/Root/DataProvider.h"
#include "CoreLib/Timeline/TimelineHandler.h"
#include "Platform/NotificationCenter.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace quorvia {

namespace {

std::string lowered(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

std::optional<std::int64_t> THDocument::versionDetail() const
{
    // Absent details become an empty entry, which fails the object test and gives no version.
    const auto& details = entry().contains("details") ? entry()["details"] : TimelineEntry();
    if (!details.is_object() || !details.contains("version"))
        return std::nullopt;
    const auto& value = details["version"];
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    if (!value.is_string())
        return std::nullopt;
    const auto text = value.get<std::string>();
    std::int64_t number = 0;
    const auto* end = text.data() + text.size();
    auto [at, error] = std::from_chars(text.data(), end, number);
    // The whole text must be a number that fits: "12" gives 12, while "12a", "" and an overflowing
    // value give none.
    if (text.empty() || error != std::errc() || at != end)
        return std::nullopt;
    return number;
}

void THDocument::fetchDocumentThen(const std::string& documentID, std::function<void()> then)
{
    auto& center = NotificationCenter::defaultCenter();
    auto self = std::static_pointer_cast<THDocument>(shared_from_this());
    // Identifiers are compared in lower case, so "AB1" matches "ab1". The captured pointer keeps
    // the handler alive while it waits.
    auto arrived = [self, id = lowered(documentID), then](const Notification& notification) {
        auto about = stringValue(notification.userInfo, "documentID");
        if (!about || lowered(*about) != id)
            return;
        // Both registrations go before the continuation runs, so a second notification cannot run
        // it again and a new fetch started there keeps its own observers.
        auto& observers = NotificationCenter::defaultCenter();
        observers.removeObserver(self.get(), kGetDocumentSuccessNotification);
        observers.removeObserver(self.get(), kGetDocumentFailNotification);
        then();
    };
    // Observers are in place before the request is made, so an early answer is not missed.
    for (const char* name : {kGetDocumentSuccessNotification, kGetDocumentFailNotification}) {
        center.removeObserver(this, name);
        center.addObserver(this, name, arrived);
    }
    auto provider = dataProvider();
    auto operation = provider ? provider->retrieveMetadataForDocument(documentID) : nullptr;
    if (!operation || operation->isFinished()) {
        // Nothing was queued (the provider is cancelled), so no notification will come.
        center.removeObserver(this, kGetDocumentSuccessNotification);
        center.removeObserver(this, kGetDocumentFailNotification);
        // Here the continuation runs before fetchDocumentThen returns.
        then();
    }
}

}  // namespace quorvia
