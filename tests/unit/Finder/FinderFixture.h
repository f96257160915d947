#pragma once

#include "unit/Timeline/TimelineFixture.h"

#include "CoreLib/Finder/AppCommChannel.h"
#include "CoreLib/Finder/FinderTransport.h"
#include "CoreLib/Base/Localisation/LocalizationHub.h"
#include "Platform/Log.h"
#include "Platform/Reachability.h"
#include "support/LogScan.h"

#include <algorithm>

namespace quorvia::test {

// The channel's transport in memory: what was posted, who listens, the folders opened.
class FakeFinderTransport : public FinderTransport {
public:
    void post(const std::string& name, const UserInfo& data) override { posted.emplace_back(name, data); }
    void listen(const std::string& name, Receiver receiver) override { receivers[name].push_back(std::move(receiver)); }
    void openFolder(const std::string& path) override { opened.push_back(path); }
    void watchListeners(std::function<void()> joined) override { listenerJoins = std::move(joined); }
    // The extension sends a message.
    void deliver(const std::string& name, const std::optional<std::string>& text)
    {
        for (const auto& receiver : receivers[name])
            receiver(name, text);
    }
    std::vector<std::pair<std::string, UserInfo>> take() { return std::exchange(posted, {}); }

    std::vector<std::pair<std::string, UserInfo>> posted;
    std::map<std::string, std::vector<Receiver>> receivers;
    std::vector<std::string> opened;
    std::function<void()> listenerJoins;  // a listener comes
};

// The timeline fixture's two tenants and their stores, with a channel over the fake transport.
class FinderFixture : public TimelineFixture {
public:
    void SetUp() override
    {
        LogScan::install();
        TimelineFixture::SetUp();
        transport = std::make_shared<FakeFinderTransport>();
        AppCommChannel::Environment environment;
        environment.transport = transport;
        environment.showLinkView = [this](const std::string& tenantID, const std::string& entityID) {
            linksShown.push_back(tenantID + "/" + entityID);
        };
        channel = std::make_shared<AppCommChannel>(environment);
    }
    void TearDown() override
    {
        channel.reset();
        TimelineFixture::TearDown();
    }

    std::string drivePath(const std::string& relative) const { return (mountPath().string() + relative); }

    // Log lines written since the mark that hold the text.
    static std::size_t mark() { return LogScan::lines().size(); }
    static std::size_t linesSince(std::size_t from, const std::string& text)
    {
        auto lines = LogScan::lines();
        return static_cast<std::size_t>(
            std::count_if(lines.begin() + static_cast<long>(std::min(from, lines.size())), lines.end(),
                          [&](const std::string& line) { return line.find(text) != std::string::npos; }));
    }

    std::shared_ptr<DBTenant> acmeRecord() const { return general->tenant().findByID(kAcme); }

    std::shared_ptr<FakeFinderTransport> transport;
    std::shared_ptr<AppCommChannel> channel;
    std::vector<std::string> linksShown;
};

}  // namespace quorvia::test
