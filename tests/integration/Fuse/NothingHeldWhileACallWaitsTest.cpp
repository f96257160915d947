#include "DriveFixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>

namespace quorvia::test {
namespace {

// What another program does while one call waits; answers 0 or the errno it met.
struct OtherCall {
    const char* name;
    std::function<int(const std::string& mount)> run;
};

int result(int returned)
{
    return returned == 0 ? 0 : errno;
}

int createAt(const std::string& path)
{
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (descriptor < 0)
        return errno;
    ::close(descriptor);
    return 0;
}

int statAt(const std::string& path)
{
    struct stat status {};
    return result(::stat(path.c_str(), &status));
}

// Lists a folder as `ls` does; answers the names, or nothing when the folder could not be read.
std::optional<std::vector<std::string>> listing(const std::string& path)
{
    DIR* folder = ::opendir(path.c_str());
    if (!folder)
        return std::nullopt;
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(folder))
        names.emplace_back(entry->d_name);
    ::closedir(folder);
    return names;
}

// The tree every row starts from: the folder whose call waits, its parent, a name beside it and
// a folder elsewhere.
class NothingHeldWhileACallWaits : public DriveFixture {
protected:
    void SetUp() override
    {
        DriveFixture::SetUp();
        delegate->addFolder("/parent");
        delegate->addFolder("/parent/waiting");
        delegate->addFile("/parent/waiting/known.txt", "known");
        delegate->addFile("/parent/beside.txt", "beside");
        delegate->addFolder("/elsewhere");
    }

    void TearDown() override
    {
        delegate->releaseHeld();
        if (held.valid())
            held.wait();
        DriveFixture::TearDown();
    }

    // Starts a call that waits in the drive until let go, and waits until the drive holds it.
    void startHeld(std::function<void()> call)
    {
        held = std::async(std::launch::async, std::move(call));
        ASSERT_TRUE(delegate->waitForHeldCalls(1)) << "the call never reached the drive";
    }

    // Runs the other program's call while the held one waits: it must be answered while that
    // call still waits. A call that waits for it is let go after 10 s, so that a drive that
    // holds the other call up fails the row rather than hanging.
    void expectAnsweredWhileHeld(const OtherCall& other, int expected = 0)
    {
        auto answer = std::async(std::launch::async, [&] { return other.run(mountPath); });
        const bool answeredWhileHeld = answer.wait_for(10s) == std::future_status::ready;
        bool stillHeld = false;
        {
            std::lock_guard lock(delegate->mutex);
            stillHeld = !delegate->heldReleased && held.wait_for(0s) != std::future_status::ready;
        }
        delegate->releaseHeld();
        EXPECT_EQ(answer.get(), expected) << other.name;
        EXPECT_TRUE(answeredWhileHeld && stillHeld) << other.name << " waited for the held call";
        held.wait();
    }

    std::future<void> held;
};

const OtherCall kOtherCalls[] = {
    {"RenameOfIt", [](const std::string& m) { return result(std::rename((m + "/parent/waiting").c_str(), (m + "/parent/renamed").c_str())); }},
    {"RenameOfItsParent", [](const std::string& m) { return result(std::rename((m + "/parent").c_str(), (m + "/moved").c_str())); }},
    {"RemovalOfItsParent", [](const std::string& m) { return result(::rmdir((m + "/parent").c_str())); }},
    {"RemovalBesideIt", [](const std::string& m) { return result(::unlink((m + "/parent/beside.txt").c_str())); }},
    {"LookupInIt", [](const std::string& m) { return statAt(m + "/parent/waiting/known.txt"); }},
    {"CreateElsewhere", [](const std::string& m) { return createAt(m + "/elsewhere/new.txt"); }},
    {"CreateInIt", [](const std::string& m) { return createAt(m + "/parent/waiting/new.txt"); }},
    {"RemovalOfIt", [](const std::string& m) { return result(::rmdir((m + "/parent/waiting").c_str())); }},
};

class NothingHeldWhileAListingWaits : public NothingHeldWhileACallWaits,
                                      public ::testing::WithParamInterface<OtherCall> {};

// A folder's first listing waits (as for the service): whatever another program does to that
// folder, beside it, in it or above it is answered meanwhile, and the listing still ends.
TEST_P(NothingHeldWhileAListingWaits, AnotherProgramsCallIsAnsweredMeanwhile)
{
    {
        std::lock_guard lock(delegate->mutex);
        delegate->heldListing = "/parent/waiting";
    }
    const std::string folder = at("/parent/waiting");
    startHeld([folder] { (void)listing(folder); });
    expectAnsweredWhileHeld(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Calls, NothingHeldWhileAListingWaits, ::testing::ValuesIn(kOtherCalls),
                         [](const auto& info) { return std::string(info.param.name); });

const OtherCall kCallsBesideALookup[] = {
    {"RenameOfItsFolder", [](const std::string& m) { return result(std::rename((m + "/parent/waiting").c_str(), (m + "/parent/renamed").c_str())); }},
    {"RenameOfItsParent", [](const std::string& m) { return result(std::rename((m + "/parent").c_str(), (m + "/moved").c_str())); }},
    {"CreateElsewhere", [](const std::string& m) { return createAt(m + "/elsewhere/new.txt"); }},
};

class NothingHeldWhileALookupWaits : public NothingHeldWhileACallWaits,
                                     public ::testing::WithParamInterface<OtherCall> {};

// A lookup of a name the drive does not know yet waits: renames of its folder or of the folder
// above, and calls elsewhere, are answered meanwhile.
TEST_P(NothingHeldWhileALookupWaits, AnotherProgramsCallIsAnsweredMeanwhile)
{
    {
        std::lock_guard lock(delegate->mutex);
        delegate->heldLookup = "/parent/waiting/slow.txt";
    }
    const std::string name = at("/parent/waiting/slow.txt");
    startHeld([name] { (void)statAt(name); });
    expectAnsweredWhileHeld(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Calls, NothingHeldWhileALookupWaits, ::testing::ValuesIn(kCallsBesideALookup),
                         [](const auto& info) { return std::string(info.param.name); });

// A folder renamed while its listing waits: its files are found at the new place at once, and
// its listing there shows them once the wait is over.
TEST_F(NothingHeldWhileACallWaits, ARenamedFoldersFilesAreFoundAtTheirNewPlace)
{
    {
        std::lock_guard lock(delegate->mutex);
        delegate->heldListing = "/parent/waiting";
    }
    const std::string folder = at("/parent/waiting");
    startHeld([folder] { (void)listing(folder); });
    expectAnsweredWhileHeld({"FileAtTheNewPlace", [](const std::string& m) {
                                 const int renamed = result(std::rename((m + "/parent/waiting").c_str(),
                                                                        (m + "/parent/renamed").c_str()));
                                 return renamed != 0 ? renamed : statAt(m + "/parent/renamed/known.txt");
                             }});
    EXPECT_EQ(statAt(at("/parent/waiting/known.txt")), ENOENT);
    auto names = listing(at("/parent/renamed"));
    ASSERT_TRUE(names);
    EXPECT_NE(std::find(names->begin(), names->end(), "known.txt"), names->end());
    std::ifstream file(at("/parent/renamed/known.txt"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), "known");
}

// Twice as many programs wait on the drive at once as it keeps threads for, each listing a
// folder whose listing waits, and one more looks up a name in it: those beyond the threads
// wait their turn without one, and every program is answered as a disk would answer it, none
// refused. (The kernel lets one lookup at a time wait in a folder, so the many are listings.)
TEST_F(NothingHeldWhileACallWaits, ProgramsBeyondTheDrivesThreadsWaitTheirTurn)
{
    delegate->addFolder("/held");
    delegate->addFile("/held/known.txt", "known");
    {
        std::lock_guard lock(delegate->mutex);
        delegate->heldListing = "/held";
    }
    HangGuard guard("programs beyond the drive's threads", 2 * kEventDeadlineSeconds);
    constexpr int kPrograms = 64;
    const std::string folder = at("/held");
    const auto deadline = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::duration<double>(kEventDeadlineSeconds));
    // 0, or the errno the program met; a listing must show the folder's file.
    std::vector<std::future<int>> programs;
    // Let go before the programs are waited for, however the test ends.
    struct LetGo {
        MemoryDelegate& delegate;
        ~LetGo() { delegate.releaseHeld(); }
    } letGo{*delegate};
    for (int index = 0; index < kPrograms; ++index)
        programs.push_back(std::async(std::launch::async, [folder] {
            auto names = listing(folder);
            if (!names)
                return errno;
            return std::find(names->begin(), names->end(), "known.txt") != names->end() ? 0 : ENOENT;
        }));
    ASSERT_TRUE(delegate->waitForCallsBeyondTheThreads(kPrograms, deadline))
        << "the programs never waited beyond the drive's threads: the answers prove nothing";
    programs.push_back(std::async(std::launch::async, [name = folder + "/never"] {
        const int answer = statAt(name);
        return answer == ENOENT ? 0 : answer;
    }));
    EXPECT_TRUE(delegate->waitForCallsBeyondTheThreads(kPrograms + 1, deadline)) << "the lookup came to wait its turn";
    delegate->releaseHeld();
    for (auto& program : programs) {
        ASSERT_EQ(program.wait_for(deadline), std::future_status::ready) << "a program was never answered";
        const int answer = program.get();
        EXPECT_EQ(answer, 0) << std::strerror(answer);
    }
}

// A file removed while a program holds it open loses its name and nothing else: no other name
// is made or moved for it, its holder reads it to the end, and what it asks later carries no
// path (a new file may hold the old one by then).
TEST_F(DriveFixture, ARemovedOpenFileLosesOnlyItsName)
{
    delegate->addFile("/doc.txt", "the whole content");
    const int descriptor = ::open(at("/doc.txt").c_str(), O_RDONLY);
    ASSERT_GE(descriptor, 0);
    ASSERT_EQ(::unlink(at("/doc.txt").c_str()), 0);
    delegate->addFile("/doc.txt", "a new file under the old name");

    char buffer[64] = {};
    const ssize_t count = ::pread(descriptor, buffer, sizeof buffer, 0);
    EXPECT_EQ(std::string(buffer, count > 0 ? static_cast<size_t>(count) : 0), "the whole content");
    struct stat status {};
    ASSERT_EQ(::fstat(descriptor, &status), 0);
    EXPECT_EQ(status.st_nlink, 0u);
    ::close(descriptor);

    EXPECT_TRUE(delegate->callsNamed("move").empty()) << "the removal renamed something";
    auto names = listing(mountPath);
    ASSERT_TRUE(names);
    for (const auto& name : *names)
        EXPECT_FALSE(name.starts_with(".fuse_hidden")) << name;
    ASSERT_TRUE(waitUntil([&] { return !delegate->callsNamed("release").empty(); }, kEventDeadlineSeconds));
    for (const char* operation : {"read", "release"})
        for (const auto& call : delegate->callsNamed(operation))
            EXPECT_EQ(call.path, "") << operation << " named a path";
    std::ifstream file(at("/doc.txt"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), "a new file under the old name");
}

}  // namespace
}  // namespace quorvia::test
