#include "support/LogScan.h"

#include "Platform/Log.h"
#include "Platform/SecretStore.h"

#include <cstdio>
#include <mutex>
#include <set>

namespace quorvia::test {

namespace {

std::mutex scanMutex;
std::vector<std::string> keptLines;  // guarded by scanMutex
std::set<std::string> secrets;       // guarded by scanMutex

void keepingSink(LogLevel level, int context, const char* function, int line, const std::string& message)
{
    static const char letters[] = {'E', 'W', 'I', 'D'};
    std::fprintf(stderr, "%c | %d | %s line %d $ %s\n", letters[static_cast<int>(level)], context, function, line,
                 message.c_str());
    std::lock_guard lock(scanMutex);
    keptLines.push_back(std::string(function) + " $ " + message);
}

class RememberingSecretStore : public SecretStore {
public:
    explicit RememberingSecretStore(std::shared_ptr<SecretStore> inner) : inner_(std::move(inner)) {}
    std::optional<std::string> secret(const std::string& reference) override { return inner_->secret(reference); }
    bool setSecret(const std::string& reference, const std::string& secret) override
    {
        LogScan::addSecret(secret);
        return inner_->setSecret(reference, secret);
    }
    bool removeSecret(const std::string& reference) override { return inner_->removeSecret(reference); }
    void removeAll() override { inner_->removeAll(); }
    const char* backendName() const override { return inner_->backendName(); }

private:
    std::shared_ptr<SecretStore> inner_;
};

}  // namespace

void LogScan::install()
{
    static std::once_flag installed;
    std::call_once(installed, [] { setLogSink(keepingSink); });
}

std::vector<std::string> LogScan::lines()
{
    std::lock_guard lock(scanMutex);
    return keptLines;
}

void LogScan::addSecret(const std::string& value)
{
    if (value.empty())
        return;
    std::lock_guard lock(scanMutex);
    secrets.insert(value);
}

std::vector<std::string> LogScan::leaks()
{
    std::lock_guard lock(scanMutex);
    std::vector<std::string> found;
    for (const auto& line : keptLines) {
        for (const auto& secret : secrets) {
            if (line.find(secret) != std::string::npos)
                found.push_back(line + " <- " + secret);
        }
    }
    return found;
}

std::shared_ptr<SecretStore> LogScan::remembering(std::shared_ptr<SecretStore> inner)
{
    return std::make_shared<RememberingSecretStore>(std::move(inner));
}

}  // namespace quorvia::test
