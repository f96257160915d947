#include "integration/Pipeline/DriveChangesFixture.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace quorvia::test {
namespace {

// An office suite's save as a file-system benchmark replays it: the document renamed to a
// backup name, the new content written under a temporary name and renamed in, the backup
// removed, and later the document removed by the program's clean-up. Steps come at once, or
// around the command queue's quiet interval. After the save the drive shows the document once
// with the saved bytes and no backup; after the clean-up neither the drive nor the service
// holds anything of it, and no folder ever lists a name twice.
struct Pace {
    const char* name;
    double secondsBetweenSteps;
    bool uploadedFirst;  // the document on the service before the save, or still on its way
};

class OfficeSuiteSaveTest : public DriveChangesTest, public ::testing::WithParamInterface<Pace> {
protected:
    std::vector<std::string> names()
    {
        std::vector<std::string> found;
        std::error_code error;
        for (auto it = fs::directory_iterator(collection(), error); !error && it != fs::directory_iterator();
             it.increment(error))
            found.push_back(it->path().filename().string());
        std::sort(found.begin(), found.end());
        return found;
    }
    static std::string joined(const std::vector<std::string>& items)
    {
        std::ostringstream text;
        for (const auto& item : items)
            text << item << ";";
        return text.str();
    }
    std::vector<std::string> serviceNames()
    {
        std::vector<std::string> found;
        const auto records = state();
        for (const auto& document : records["documents"])
            if (!document.value("trashed", false))
                found.push_back(document.value("filename", ""));
        std::sort(found.begin(), found.end());
        return found;
    }
    void pause()
    {
        // The pace of the program under test, not a wait for the client: each row's own.
        if (const double seconds = GetParam().secondsBetweenSteps; seconds > 0)
            ::usleep(static_cast<useconds_t>(seconds * 1e6));
    }
    // The drive and the service agree with `expected` (names in "Work"), no name listed twice.
    ::testing::AssertionResult agree(const std::vector<std::string>& expected)
    {
        std::vector<std::string> drive, service;
        if (waitUntil(
                [&] {
                    drive = names();
                    service = serviceNames();
                    return drive == expected && service == expected;
                },
                60, 0.2))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "expected " << joined(expected) << " drive " << joined(drive)
                                             << " service " << joined(service) << "\n"
                                             << client.logTail(80);
    }
};

TEST_P(OfficeSuiteSaveTest, TheSaveLeavesTheDocumentOnceAndItsRemovalLeavesNothing)
{
    const fs::path document = collection() / "HANDOUT.DOC";
    const fs::path backup = collection() / "~WRL0004.TMP";
    const fs::path temporary = collection() / "~WRD0000.TMP";
    write(document, "the handout before");
    if (GetParam().uploadedFirst) {
        ASSERT_TRUE(becomesOneDocument("HANDOUT.DOC", "the handout before"));
        settle(1.5);
    }

    ASSERT_EQ(std::rename(document.c_str(), backup.c_str()), 0) << std::strerror(errno);
    pause();
    write(temporary, "the handout saved");
    pause();
    ASSERT_EQ(std::rename(temporary.c_str(), document.c_str()), 0) << std::strerror(errno);
    pause();
    ASSERT_EQ(::unlink(backup.c_str()), 0) << std::strerror(errno);
    settle(2);
    EXPECT_TRUE(agree({"HANDOUT.DOC"}));
    EXPECT_EQ(read(document), "the handout saved");
    EXPECT_TRUE(becomesOneDocument("HANDOUT.DOC", "the handout saved")) << state().dump();

    pause();
    ASSERT_EQ(::unlink(document.c_str()), 0) << std::strerror(errno);
    settle(2);
    EXPECT_TRUE(agree({}));
}

INSTANTIATE_TEST_SUITE_P(
    Paces, OfficeSuiteSaveTest,
    ::testing::Values(Pace{"AtOnce", 0, true}, Pace{"HalfASecondApart", 0.5, true}, Pace{"OneSecondApart", 1, true},
                      Pace{"TwoSecondsApart", 2, true}, Pace{"AtOnceBeforeTheUpload", 0, false},
                      Pace{"HalfASecondApartBeforeTheUpload", 0.5, false},
                      Pace{"OneSecondApartBeforeTheUpload", 1, false},
                      Pace{"TwoSecondsApartBeforeTheUpload", 2, false}),
    [](const ::testing::TestParamInfo<Pace>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvia::test
