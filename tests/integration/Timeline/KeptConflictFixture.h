#pragma once

#include "integration/Timeline/DocumentsElsewhereFixture.h"
#include "Platform/Digest.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvia::test {

// Dana's unsent change of "kept.txt" meets Bob's new version of it: the drive keeps Dana's bytes
// and shows Bob's beside them in a read-only copy until Dana resolves the conflict.
class KeptConflictFixture : public DocumentsElsewhereTest {
protected:
    static constexpr const char* kLocal = "Dana's words";
    static constexpr const char* kRemote = "Bob's words";

    fs::path kept() const { return acme("My Documents/Kept/kept.txt"); }
    // The conflict copies beside "kept.txt".
    std::vector<std::string> copies() const
    {
        std::vector<std::string> found;
        for (const auto& name : namesIn(kept().parent_path()))
            if (name.starts_with("kept (server version "))
                found.push_back(name);
        return found;
    }
    // Waits for the conflict: one copy, holding Bob's bytes; returns its path.
    fs::path conflictCopy(double seconds)
    {
        if (!waitUntil([&] { return copies().size() == 1 && contentOf(kept().parent_path() / copies().front()) == kRemote; }, seconds,
                       0.2))
            return {};
        return kept().parent_path() / copies().front();
    }
    std::vector<nlohmann::json> uploadsOfKept(std::uint64_t since) { return requestsTo(since, "POST", "/api/document/dk"); }
    void bobUploads() { event({{"type", "document-new-version-uploaded"}, {"document-id", "dk"}, {"content", kRemote}}); }
    nlohmann::json keptOnTheService()
    {
        const auto state = client.server().tenantState(kTenant);
        for (const auto& document : state["documents"])
            if (document["id"] == "dk")
                return document;
        return nlohmann::json::object();
    }
    void holdUploads(bool on, bool discard = false)
    {
        client.server().control("POST", "hold-uploads", {{"hold", on}, {"discard", discard}});
    }
    std::size_t heldUploads() { return client.server().control("GET", "hold-uploads")["waiting"].get<std::size_t>(); }
    std::string delayTimelineAnswers(int seconds) { return client.server().delayTimelineAnswers(seconds, 2 * kOnePoll); }
    void answerTimelineAtOnce(const std::string& rule) { client.server().control("DELETE", "faults/" + rule); }
    static int openError(const fs::path& path, int flags)
    {
        const int descriptor = ::open(path.c_str(), flags | O_CLOEXEC);
        if (descriptor < 0)
            return errno;
        ::close(descriptor);
        return 0;
    }
    // A copy as the conflict shows it: read-only (0400), Bob's bytes, no writing; the file keeps Dana's.
    void expectConflictShown(const fs::path& copy, const std::string& local)
    {
        struct stat info {};
        ASSERT_EQ(::stat(copy.c_str(), &info), 0) << std::strerror(errno);
        EXPECT_EQ(info.st_mode & 07777, 0400u);
        EXPECT_EQ(contentOf(copy), kRemote);
        EXPECT_EQ(openError(copy, O_WRONLY), EACCES);
        EXPECT_EQ(openError(copy, O_RDWR), EACCES);
        EXPECT_EQ(contentOf(kept()), local);
    }
    void restart()
    {
        ASSERT_TRUE(client.stop());
        client.launch(false, clientEnvironment());
        ASSERT_TRUE(client.waitForMount());
    }
};

}  // namespace quorvia::test
