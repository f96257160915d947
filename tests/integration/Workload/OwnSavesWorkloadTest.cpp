#include "integration/Pipeline/DriveChangesFixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>

namespace quorvia::test {
namespace {

// One person working alone on a few files of "Work", in a seeded random order: small and large
// saves at random intervals (some under a second apart, some while the previous one is on its
// way), an editor's safe-save, renames and moves, kills and quits with restarts, outages, and
// timeline polls falling between two uploads of one file (the second upload held by the service
// while the first one's version reaches the timeline, or an upload committed unanswered before a
// kill). Nobody else touches them, so nothing may end as a conflict: afterwards every file is one
// document on the service holding the file's last bytes.
//
// Seeds: QUORVIA_OWN_SAVES_SEEDS ("1,2,3", or "random"), each a test of its own; steps:
// QUORVIA_OWN_SAVES_STEPS. `scripts/own-saves-workload.sh` runs it for as long as asked.
class OwnSavesWorkloadTest : public DriveChangesTest, public ::testing::WithParamInterface<unsigned> {
protected:
    std::mt19937 random;
    std::map<std::string, std::string> model;  // path in "Work" -> last bytes
    int created = 0;

    std::size_t pick(std::size_t count) { return std::uniform_int_distribution<std::size_t>(0, count - 1)(random); }
    void pause(int maxMs) { std::this_thread::sleep_for(std::chrono::milliseconds(pick(static_cast<std::size_t>(maxMs) + 1))); }

    std::string bytes(bool large)
    {
        const std::size_t size = large ? 512 * 1024 + pick(2 * 1024 * 1024) : 1 + pick(8 * 1024);
        std::string out(size, '\0');
        const char letter = static_cast<char>('a' + pick(26));
        for (std::size_t i = 0; i < size; ++i)
            out[i] = static_cast<char>(letter + (i * 7 + size) % 13);
        return out;
    }

    std::string anyFile()
    {
        auto it = model.begin();
        std::advance(it, static_cast<long>(pick(model.size())));
        return it->first;
    }

    static std::string refusal(const std::string& step, int code)
    {
        const char* name = strerrorname_np(code);
        return step + ": " + (name ? name : std::to_string(code)) + " (" + std::strerror(code) + ")";
    }

    // Writes the bytes as an editor does: open emptying the file, write all (a short write goes
    // on from where it stopped), close. Empty when the drive took them, else the step it refused
    // and its error number.
    static std::string writeRefusal(const fs::path& file, const std::string& content)
    {
        const int descriptor = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (descriptor < 0)
            return refusal("open", errno);
        for (std::size_t done = 0; done < content.size();) {
            const ssize_t wrote = ::write(descriptor, content.data() + done, content.size() - done);
            if (wrote < 0 && errno == EINTR)
                continue;
            if (wrote <= 0) {
                const int code = wrote == 0 ? EIO : errno;
                ::close(descriptor);
                return refusal("write at byte " + std::to_string(done) + " of " + std::to_string(content.size()), code);
            }
            done += static_cast<std::size_t>(wrote);
        }
        if (::close(descriptor) != 0)
            return refusal("close", errno);
        return {};
    }

    // Nobody else touches these files, so the drive has no reason to refuse a save: a refusal is
    // the client's fault, reported here rather than as a save lost at the end.
    bool takes(const std::string& what, const std::string& why)
    {
        if (why.empty())
            return true;
        ADD_FAILURE() << "the drive refused " << what << " at " << why << "\n" << client.logTail(40);
        return false;
    }

    void save(const std::string& path, std::string content)
    {
        if (takes("a save of " + path, writeRefusal(collection() / path, content)))
            model[path] = std::move(content);
    }

    void restart(bool kill)
    {
        if (kill)
            client.kill();
        else
            ASSERT_TRUE(client.stop());
        relaunch();
    }
    void relaunch()
    {
        client.launch(false);
        ASSERT_TRUE(client.waitForMount(60)) << client.logTail();
        std::error_code error;
        ASSERT_TRUE(waitUntil([&] { return client.running() && fs::is_directory(collection(), error); }, 60, 0.1))
            << client.logTail();
    }

    void holdUploads(bool on, bool discard = false)
    {
        client.server().control("POST", "hold-uploads", {{"hold", on}, {"discard", discard}});
    }
    std::size_t heldUploads() { return client.server().control("GET", "hold-uploads")["waiting"].get<std::size_t>(); }

    // The service holds these bytes in one document of that name.
    bool onTheService(const std::string& path)
    {
        const auto found = documentsNamed(fs::path(path).filename().string());
        return found.size() == 1 && found[0].value("hash", "") == md5Hex(model[path]);
    }

    std::string step()
    {
        const auto kind = pick(12);
        if (model.empty() || kind == 0) {
            const std::string path = "own-" + std::to_string(created++) + ".txt";
            save(path, bytes(pick(4) == 0));
            return "new " + path;
        }
        const std::string path = anyFile();
        switch (kind) {
        case 1:
        case 2:
            save(path, bytes(false));
            return "small save of " + path;
        case 3:
            save(path, bytes(true));
            return "large save of " + path;
        case 4:
            // Two saves under a second apart.
            save(path, bytes(pick(2) == 0));
            pause(900);
            save(path, bytes(false));
            return "two quick saves of " + path;
        case 5: {
            // A save while the previous one is on its way.
            const std::uint64_t since = journalEnd();
            save(path, bytes(true));
            waitUntil([&] { return !uploadsSince(since).empty(); }, 10, 0.02);
            save(path, bytes(false));
            return "a save during the upload of " + path;
        }
        case 6: {
            // An editor's safe-save: the new bytes in a temporary file renamed over the old.
            const fs::path temporary = collection() / (path + ".tmp" + std::to_string(pick(1000000)));
            const std::string content = bytes(pick(3) == 0);
            if (!takes("the temporary file of a safe-save of " + path, writeRefusal(temporary, content)))
                return "safe-save of " + path + " refused";
            std::error_code error;
            fs::rename(temporary, collection() / path, error);
            if (!takes("a safe-save of " + path, error ? refusal("rename over it", error.value()) : ""))
                return "safe-save of " + path + " refused";
            model[path] = content;
            return "safe-save of " + path;
        }
        case 7: {
            const bool intoSub = fs::path(path).parent_path().empty() && pick(2) == 0;
            const std::string to = intoSub ? "Sub/" + fs::path(path).filename().string()
                                           : (fs::path(path).parent_path() / ("renamed-" + std::to_string(created++) + ".txt")).string();
            std::error_code error;
            fs::rename(collection() / path, collection() / to, error);
            if (error)
                return "rename of " + path + " refused: " + error.message();
            model[to] = model[path];
            model.erase(path);
            return (intoSub ? "move of " : "rename of ") + path + " to " + to;
        }
        case 8:
            restart(pick(2) == 0);
            return "restart";
        case 9: {
            // The service unreachable for a moment while a save goes up.
            const auto rule = client.server().addFault({{"path", "/api/*"}, {"drop", true}, {"times", 0}});
            save(path, bytes(false));
            pause(3000);
            client.server().control("DELETE", "faults/" + rule);
            return "outage around a save of " + path;
        }
        case 10: {
            // The first save's version reaches the timeline while the second save's upload is
            // held by the service.
            save(path, bytes(false));
            if (!waitUntil([&] { return onTheService(path); }, 60, 0.1))
                return "first save of " + path + " not up in time";
            holdUploads(true);
            save(path, bytes(false));
            waitUntil([&] { return heldUploads() >= 1; }, 30, 0.05);
            const std::uint64_t since = journalEnd();
            waitUntil([&] { return requestsSince(since, "POST", "/api/timeline").size() >= 2; }, 45, 0.2);
            holdUploads(false);
            return "a timeline poll between two uploads of " + path;
        }
        default: {
            // Killed after the service committed an upload it never answered.
            holdUploads(true);
            save(path, bytes(false));
            if (!waitUntil([&] { return heldUploads() >= 1; }, 30, 0.05)) {
                holdUploads(false);
                return "no upload of " + path + " to hold";
            }
            client.kill();
            holdUploads(false);
            relaunch();
            return "kill after an unanswered commit of " + path;
        }
        }
    }

    void runSeed(unsigned seed, int steps)
    {
        random.seed(seed);
        std::cout << "own-saves workload seed " << seed << ", " << steps << " steps" << std::endl;
        SCOPED_TRACE("seed " + std::to_string(seed));
        for (int i = 0; i < steps && !HasFailure(); ++i) {
            const std::string did = step();
            std::cout << "  " << i << ": " << did << std::endl;
            pause(1500);
        }
        if (HasFailure())
            return;
        auto allUp = [&] {
            std::size_t documents = 0;
            const auto records = state();
            for (const auto& document : records["documents"])
                documents += document.value("trashed", false) ? 0 : 1;
            if (documents != model.size())
                return false;
            for (const auto& [path, content] : model)
                if (!onTheService(path))
                    return false;
            return true;
        };
        const bool up = waitUntil(allUp, 300, 0.5);
        settle();
        std::string missing;
        for (const auto& [path, content] : model)
            if (!onTheService(path))
                missing += path + " " + nlohmann::json(documentsNamed(fs::path(path).filename().string())).dump() + "\n";
        EXPECT_TRUE(up && allUp()) << "seed " << seed << ": not current on the service:\n" << missing << state()["documents"].dump();
        for (const auto& [path, content] : model)
            EXPECT_TRUE(read(collection() / path) == content) << path << " on the drive, seed " << seed;
        std::size_t copies = 0;
        for (const auto& folder : {collection(), collection() / "Sub"})
            for (const auto& entry : fs::directory_iterator(folder))
                copies += entry.path().filename().string().find("(server version") != std::string::npos ? 1 : 0;
        EXPECT_EQ(copies, 0u) << "seed " << seed << ": a conflict on files nobody else touched";
        EXPECT_EQ(occurrences(client.logTail(std::size_t(-1)), "is in conflict with version"), 0u)
            << "seed " << seed << "\n" << client.logTail(120);
    }
};

// The suite's seeds: 5701 once ended with two of the person's own files in conflict,
// 3465085393 saved again right after a kill that followed an unanswered commit, 1223549122
// renamed a file while a listing of its folder was on its way.
std::vector<unsigned> seeds()
{
    const char* given = std::getenv("QUORVIA_OWN_SAVES_SEEDS");
    if (!given || !*given)
        return {5701, 3465085393u, 1223549122u};
    if (std::string(given) == "random")
        return {std::random_device()()};
    std::vector<unsigned> out;
    std::stringstream list(given);
    for (std::string item; std::getline(list, item, ',');)
        out.push_back(static_cast<unsigned>(std::strtoul(item.c_str(), nullptr, 10)));
    return out;
}

TEST_P(OwnSavesWorkloadTest, NeverConflictAndTheLastBytesAreCurrent)
{
    const char* given = std::getenv("QUORVIA_OWN_SAVES_STEPS");
    const int steps = given ? std::atoi(given) : 30;
    ASSERT_TRUE(fs::create_directory(collection() / "Sub"));
    ASSERT_TRUE(waitUntil([&] { return !folderNamed("Sub").is_null(); }, kEventDeadlineSeconds, 0.1)) << client.logTail();
    runSeed(GetParam(), steps);
}

INSTANTIATE_TEST_SUITE_P(Seeds, OwnSavesWorkloadTest, ::testing::ValuesIn(seeds()),
                         [](const ::testing::TestParamInfo<unsigned>& info) { return "Seed" + std::to_string(info.param); });

}  // namespace
}  // namespace quorvia::test
