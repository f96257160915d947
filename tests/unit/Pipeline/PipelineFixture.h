/*
 * Wires a command queue and a delete dispatch service to a scripted server client and a scripted
 * reachability, so that pipeline tests run without a server. The queue receives a lookup that
 * yields the client for one tenant; operations on that client log a line of text and return an
 * identifier chosen by its flags. A test moves virtual time on, then compares the logged lines,
 * the archive on disk and the status counts per object with what it expects. The helpers rely on
 * objects made in SetUp, so none of them works before it has run.
 */
#pragma once

#include "unit/Records/RecordsFixture.h"

#include "CoreLib/Base/Constants.h"
#include "CoreLib/VFS/Commands/CommandDataProvider.h"
#include "CoreLib/VFS/Commands/VFSCommandList.h"
#include "CoreLib/VFS/DispatchService/VFSDeleteDispatchService.h"
#include "CoreLib/VFS/VFSCommandQueue.h"
#include "CoreLib/VFS/VFSCommandStore.h"
#include "Platform/AtomicFile.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Reachability.h"

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace quorvia::test {

// A tenant's server client that records what it is asked and answers an identifier per call.
class RecordingDataProvider : public CommandDataProvider {
public:
    std::vector<std::string> calls;
    // The call is still logged and the hook still runs; only the identifier is withheld.
    bool cancelled = false;  // answers no operation, as after a logout
    // Answers uploadInProgressForFile for whatever file is asked about; asking leaves no line in
    // calls.
    bool uploadQueued = false;
    bool cancelledUpload = false;
    // The identifier of an equal operation already queued, handed to every caller.
    std::optional<std::string> sharedOperation;

    // Runs inside every call, as the real client's work of starting an operation would.
    std::function<void()> whileCalled;

    // Logs first, then runs the hook, and reads the flags last, so a hook that sets cancelled or
    // sharedOperation changes the answer of the very call it runs in. When both are set, cancelled
    // wins.
    OperationID answer(std::string call)
    {
        calls.push_back(std::move(call));
        if (whileCalled)
            whileCalled();
        if (cancelled)
            return std::nullopt;
        if (sharedOperation)
            return sharedOperation;
        // The number is the length of the log, so the first call answers "op-1". A logged
        // cancelAllDeleteProviders counts too: after "op-1" and one such line, the next operation
        // is "op-3".
        return "op-" + std::to_string(calls.size());
    }
    // An absent identifier prints as "-", which keeps the number of words in the line the same.
    static std::string mid(const std::optional<ObjectID>& id) { return id ? id->uri() : "-"; }

    OperationID createCollection(const std::string& name, const ObjectID& m) override
    {
        return answer("createCollection " + name + " " + mid(m));
    }
    OperationID createFolder(const ObjectID& m, const std::string& name, bool parentIsFolder, const std::string& parent) override
    {
        // The flag prints as "true" or "false". An empty parent leaves a trailing space, which an
        // expected string has to contain.
        return answer(fmt::format("createFolder {} {} {} {}", mid(m), name, parentIsFolder, parent));
    }
    OperationID renameCollection(const ObjectID& m, const std::string& to, const std::string& oldName,
                                 const std::string& oldFilename) override
    {
        return answer(fmt::format("renameCollection {} {} {} {}", mid(m), to, oldName, oldFilename));
    }
    OperationID renameFolder(const ObjectID& m, const std::string& from, const std::string& to) override
    {
        return answer(fmt::format("renameFolder {} {} {}", mid(m), from, to));
    }
    OperationID moveFolder(const ObjectID& m, const std::optional<ObjectID>& from, const std::optional<ObjectID>& to,
                           const std::optional<ObjectID>& in) override
    {
        return answer(fmt::format("moveFolder {} {} {} {}", mid(m), mid(from), mid(to), mid(in)));
    }
    OperationID eraseCollection(const std::string& id, bool owned) override
    {
        return answer(fmt::format("eraseCollection {} {}", id, owned));
    }
    OperationID eraseFolder(const std::string& id, bool owned) override
    {
        return answer(fmt::format("eraseFolder {} {}", id, owned));
    }
    OperationID upload(const ObjectID& m, bool delay) override { return answer(fmt::format("upload {} {}", mid(m), delay)); }
    OperationID moveFile(const ObjectID& m, const std::optional<ObjectID>& from, const std::optional<ObjectID>& to) override
    {
        return answer(fmt::format("moveFile {} {} {}", mid(m), mid(from), mid(to)));
    }
    OperationID renameFile(const ObjectID& m, const std::string& from, const std::string& to) override
    {
        return answer(fmt::format("renameFile {} {} {}", mid(m), from, to));
    }
    OperationID deleteFile(const std::string& id, const std::string& document) override
    {
        return answer(fmt::format("deleteFile {} {}", id, document));
    }
    OperationID unshareDocument(const std::string& document, const std::string& collection) override
    {
        return answer(fmt::format("unshareDocument {} {}", document, collection));
    }
    bool cancelUploadsFor(const ObjectID&) override { return cancelledUpload; }
    bool uploadInProgressForFile(const ObjectID&) override { return uploadQueued; }
    // Logged directly and not through answer, so it neither runs the hook nor uses up an
    // identifier.
    void cancelAllDeleteProviders() override { calls.push_back("cancelAllDeleteProviders"); }
};

// The queue and the delete dispatch of a drive, on the records fixture's registry and virtual
// clock, with a recording server client and a reachability the test sets.
class PipelineFixture : public RecordsFixture {
public:
    void SetUp() override
    {
        RecordsFixture::SetUp();
        reachability = std::make_shared<ScriptedReachability>(true);
        registry->context()->setReachability(reachability);
        provider = std::make_shared<RecordingDataProvider>();
        queue = std::make_unique<VFSCommandQueue>();
        // Reads provider at the time of the lookup, so a test can swap the client after SetUp. It
        // captures the fixture itself, so the queue must not outlive it. Other tenants get null.
        queue->setDataProviderLookup([this](const std::string& tenantID) -> std::shared_ptr<CommandDataProvider> {
            return tenantID == kTenant ? provider : nullptr;
        });
        dispatch = std::make_unique<VFSDeleteDispatchService>(*queue);
        // Queue and dispatch refer to each other: the dispatch was built on the queue, and the
        // queue holds a plain pointer back that owns nothing.
        queue->setDispatchService(dispatch.get());
    }

    void TearDown() override
    {
        // Both are released here by hand because members would otherwise live until the fixture is
        // destroyed, after the base TearDown. The dispatch goes first since it was built on a
        // reference to the queue.
        dispatch.reset();
        queue.reset();
        registry->context()->setReachability(nullptr);
        RecordsFixture::TearDown();
    }

    // Moves virtual time on, firing the tick and debounces on their times.
    void advance(double seconds) { mainQueue->advance(seconds); }
    double now() { return mainQueue->now(); }

    std::filesystem::path archivePath() { return *registry->context()->exeCommandsPath(); }
    // The archive is written on its own thread: what a test reads is what was asked for so far.
    bool archiveExists()
    {
        queue->store().waitForWrites();
        return std::filesystem::exists(archivePath());
    }
    VFSCommandList archived()
    {
        queue->store().waitForWrites();
        auto bytes = readWholeFile(archivePath().string());
        // A missing file and an archive with no commands both give an empty list; archiveExists
        // tells them apart.
        return bytes ? VFSCommandStore::decode(*bytes) : VFSCommandList();
    }

    int statusCount(const std::shared_ptr<DBNode>& node)
    {
        const auto& counts = manager->statusManager()->registry();
        auto found = counts.find(node->objectID());
        // An object without an entry counts as zero, so this alone does not show whether its entry
        // was removed.
        return found == counts.end() ? 0 : found->second;
    }
    // Asks for no entries at all, which is stricter than every count being zero.
    bool statusIdle() { return manager->statusManager()->registry().empty(); }

    // Keeps the order of the list, and also matches commands of types derived from Kind.
    template <class Kind>
    static std::vector<std::shared_ptr<Kind>> ofKind(const VFSCommandList& list)
    {
        std::vector<std::shared_ptr<Kind>> found;
        for (const auto& command : list)
            if (auto kind = std::dynamic_pointer_cast<Kind>(command))
                found.push_back(kind);
        return found;
    }

    static constexpr const char* kTenant = "tenant-1a2b3";
    std::shared_ptr<ScriptedReachability> reachability;
    std::shared_ptr<RecordingDataProvider> provider;
    std::unique_ptr<VFSCommandQueue> queue;
    std::unique_ptr<VFSDeleteDispatchService> dispatch;
};

}  // namespace quorvia::test
