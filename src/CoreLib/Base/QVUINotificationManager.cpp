/*
 * Sends user notices to the callbacks installed for their kind and falls back to a plain text when
 * a kind has none. Each sending method copies its callback under the one mutex and calls it after
 * unlocking, so a callback may use the manager again without deadlock. Texts held early wait in a
 * list until they are sent on as plain texts.
 */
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
    // The copy keeps the callable alive for the whole call, even if `setDelivery` replaces it
    // meanwhile.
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

// The pointer to member lets one body serve both `keptDelivery_` and `failureDelivery_`, and still
// read the chosen one under the lock.
template <typename Notice>
bool QVUINotificationManager::showOwnKind(std::function<void(const Notice&)> QVUINotificationManager::*slot,
                                          const Notice& notice, const std::string& text,
                                          const std::string& logged)
{
    std::function<void(const Notice&)> delivery;
    {
        std::lock_guard lock(mutex_);
        delivery = this->*slot;
    }
    if (!delivery) {
        // `show` logs the text and puts it through `X` itself, so `text` comes here raw while
        // `logged` comes already processed.
        show(text);
        return false;
    }
    QV_LOG_INFO(kLogContextUI, "User notification: {}", logged);
    delivery(notice);
    // True says only that the callback took the notice, not that anyone heard it. With a kept
    // delivery installed, calling `answered` is left to that callback.
    return true;
}

void QVUINotificationManager::setKeptDelivery(KeptDelivery delivery)
{
    std::lock_guard lock(mutex_);
    keptDelivery_ = std::move(delivery);
}

void QVUINotificationManager::showKept(const KeptWork& notice)
{
    // Not delivered to a notice server: nobody heard it.
    if (!showOwnKind(&QVUINotificationManager::keptDelivery_, notice, notice.summary + " " + notice.body,
                     X(notice.summary) + " " + X(notice.body)) &&
        notice.answered)
        notice.answered(false);
}

void QVUINotificationManager::setFailureDelivery(FailureDelivery delivery)
{
    std::lock_guard lock(mutex_);
    failureDelivery_ = std::move(delivery);
}

void QVUINotificationManager::showFailure(const Failure& notice)
{
    const std::string text = inOneLine(notice);
    showOwnKind(&QVUINotificationManager::failureDelivery_, notice, text, X(text));
}

void QVUINotificationManager::setWaitDelivery(WaitDelivery delivery)
{
    std::lock_guard lock(mutex_);
    waitDelivery_ = std::move(delivery);
}

void QVUINotificationManager::showWait(const std::string& key, const std::string& text)
{
    // The two halves of `waitDelivery_` are copied and tested separately, so a delivery with only
    // one of them set still works for that one.
    std::function<void(const std::string&, const std::string&)> delivery;
    {
        std::lock_guard lock(mutex_);
        delivery = waitDelivery_.show;
    }
    if (!delivery) {
        show(text);
        return;
    }
    QV_LOG_INFO(kLogContextUI, "User notification: {}", X(text));
    delivery(key, text);
}

// No record of shown keys is kept here: the key is passed on as it is, and without a callback
// nothing happens.
void QVUINotificationManager::withdrawWait(const std::string& key)
{
    std::function<void(const std::string&)> delivery;
    {
        std::lock_guard lock(mutex_);
        delivery = waitDelivery_.withdraw;
    }
    if (delivery)
        delivery(key);
}

std::string QVUINotificationManager::inOneLine(const Failure& notice)
{
    // Summary "Upload failed" with reason "disk full" gives "Upload failed: disk full."; with no
    // reason it gives "Upload failed."
    return notice.summary + (notice.reason.empty() ? std::string(".") : ": " + notice.reason + ".");
}

std::string QVUINotificationManager::reasonAsSentence(const std::string& reason)
{
    if (reason.empty())
        return {};
    std::string sentence = reason;
    // Only a plain a to z is raised; a digit, a capital or the first byte of a multi-byte letter
    // stays as it is.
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
        // Swapping empties the list in the same step, so a second call repeats nothing and a text
        // held during the loop waits for the next call. The loop runs after the block because
        // `show` takes the same non-recursive mutex.
        texts.swap(held_);
    }
    for (const auto& text : texts)
        show(text);
}

}  // namespace quorvia
