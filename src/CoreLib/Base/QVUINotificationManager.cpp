#include "CoreLib/Base/QVUINotificationManager.h"

#include "CoreLib/Base/Anonymizer.h"
#include "Platform/Log.h"

namespace quorvia {

void QVUINotificationManager::setDelivery(Delivery delivery)
{
    std::lock_guard lock(mutex_);
    delivery_ = std::move(delivery);
}

void QVUINotificationManager::show(const std::string& text)
{
    Delivery delivery;
    {
        std::lock_guard lock(mutex_);
        delivery = delivery_;
    }
    // Logged also when delivered: the log tells what the user was told, and how often.
    QV_LOG_INFO(kLogContextUI, "User notification: {}", X(text));
    if (delivery)
        delivery(text);
}

void QVUINotificationManager::setKeptDelivery(KeptDelivery delivery)
{
    std::lock_guard lock(mutex_);
    keptDelivery_ = std::move(delivery);
}

void QVUINotificationManager::showKept(const KeptWork& notice)
{
    KeptDelivery delivery;
    {
        std::lock_guard lock(mutex_);
        delivery = keptDelivery_;
    }
    if (!delivery) {
        show(notice.summary + " " + notice.body);
        if (notice.answered)
            notice.answered(false);
        return;
    }
    QV_LOG_INFO(kLogContextUI, "User notification: {} {}", X(notice.summary), X(notice.body));
    delivery(notice);
}

void QVUINotificationManager::setFailureDelivery(FailureDelivery delivery)
{
    std::lock_guard lock(mutex_);
    failureDelivery_ = std::move(delivery);
}

void QVUINotificationManager::showFailure(const Failure& notice)
{
    FailureDelivery delivery;
    {
        std::lock_guard lock(mutex_);
        delivery = failureDelivery_;
    }
    if (!delivery) {
        show(inOneLine(notice));
        return;
    }
    QV_LOG_INFO(kLogContextUI, "User notification: {}", X(inOneLine(notice)));
    delivery(notice);
}

std::string QVUINotificationManager::inOneLine(const Failure& notice)
{
    return notice.summary + (notice.reason.empty() ? std::string(".") : ": " + notice.reason + ".");
}

std::string QVUINotificationManager::reasonAsSentence(const std::string& reason)
{
    if (reason.empty())
        return {};
    std::string sentence = reason;
    if (sentence.front() >= 'a' && sentence.front() <= 'z')
        sentence.front() = static_cast<char>(sentence.front() - 'a' + 'A');
    return sentence + ".";
}

void QVUINotificationManager::hold(const std::string& text)
{
    std::lock_guard lock(mutex_);
    held_.push_back(text);
}

void QVUINotificationManager::showHeld()
{
    std::vector<std::string> texts;
    {
        std::lock_guard lock(mutex_);
        texts.swap(held_);
    }
    for (const auto& text : texts)
        show(text);
}

}  // namespace quorvia
