#include "integration/Workload/DriveScenario.h"

#include <cstdlib>
#include <iostream>
#include <random>

namespace quorvia::test {
namespace {

// The mix the suite's seeds play: the person on one device or on two (create, overwrite, append,
// rename, move, delete, new folders, keep offline and release from it, open a placeholder), the
// colleague's new documents, versions, renames, moves, trash and erase of folders, the colleague
// taking the collection away (erased, unshared, opted out: each given back after) or a document
// out of it, the service's faults (busy, dropped connections, lost answers, held uploads, an
// outage, a final refusal), a sign-out the person did not choose, a lost sign-in until the person
// signs in again, a nearly full data disk, kills and quits; now and then a large file, saved over
// while it still goes up.
DriveScenario::Mix suiteMix()
{
    auto mix = DriveScenario::Mix::everything();
    mix.largeOneIn = 8;
    return mix;
}

int environmentNumber(const char* name, int fallback)
{
    const char* given = std::getenv(name);
    return given && *given ? std::atoi(given) : fallback;
}

// Plays one sequence and checks it; every failure names the seed and the whole sequence.
void playAndCheck(DriveScenario::Options options, bool singlePerson)
{
    DriveScenario scenario(options);
    std::cout << "scenario seed " << options.seed << ", " << options.devices << " device(s), " << options.steps
              << " steps" << std::endl;
    const auto started = scenario.start();
    ASSERT_TRUE(started) << "seed " << options.seed << ": " << started.message() << "\n" << scenario.logTails();
    scenario.play();
    const auto settled = scenario.settle();
    EXPECT_TRUE(settled) << scenario.report() << scenario.logTails();
    auto found = scenario.breaches();
    if (singlePerson)
        for (auto& breach : scenario.singlePersonBreaches())
            found.push_back(std::move(breach));
    std::string text;
    for (const auto& breach : found)
        text += "  " + breach + "\n";
    EXPECT_TRUE(found.empty()) << "seed " << options.seed << ": " << found.size() << " breach(es)\n"
                               << text << scenario.report() << scenario.logTails(60);
    for (const auto& problem : scenario.finish())
        ADD_FAILURE() << "seed " << options.seed << ": " << problem;
    if (!::testing::Test::HasFailure())
        std::cout << scenario.report();
}

struct FixedSequence {
    unsigned seed;
    int devices;
    // A narrower mix ("kind=weight,…") and the row's name for it; the suite's mix when none.
    const char* mix = nullptr;
    const char* name = "";
};

class DriveScenarioTest : public ::testing::TestWithParam<FixedSequence> {};

TEST_P(DriveScenarioTest, EveryLastByteSurvivesSavesOfflineChoicesFaultsKillsAndQuits)
{
    DriveScenario::Options options;
    options.seed = GetParam().seed;
    options.steps = 40;
    options.devices = GetParam().devices;
    options.mix = GetParam().mix ? DriveScenario::Mix::named(GetParam().mix, suiteMix()) : suiteMix();
    playAndCheck(options, false);
}

// Removals on the service's word and sign-outs the person did not choose once the data disk is
// nearly full: whatever the client sets aside crosses onto the home's file system.
constexpr const char* kRemovalsOnAFullDisk =
    "create=3,overwrite=3,append=1,nearlyFullDisk=2,colleagueErase=1,colleagueEraseCollection=1,"
    "colleagueRemoveFromCollection=1,colleagueUnshareCollection=1,signOutNotChosen=1";

INSTANTIATE_TEST_SUITE_P(FixedSeeds, DriveScenarioTest,
                         ::testing::Values(FixedSequence{11, 1}, FixedSequence{12, 1}, FixedSequence{13, 1},
                                           FixedSequence{14, 1}, FixedSequence{46, 2}, FixedSequence{54, 2},
                                           FixedSequence{31, 1, kRemovalsOnAFullDisk, "RemovalsOnAFullDisk"}),
                         [](const auto& info) {
                             return "seed" + std::to_string(info.param.seed) + "on" + std::to_string(info.param.devices) +
                                    "devices" + info.param.name;
                         });

// Long runs, with what the environment asks (scripts/scenario-runs.sh): QUORVIA_SCENARIO_RUNS
// sequences from seed QUORVIA_SCENARIO_SEED on ("random": a fresh first seed), of
// QUORVIA_SCENARIO_STEPS steps on QUORVIA_SCENARIO_DEVICES devices, playing the mix
// QUORVIA_SCENARIO_MIX ("everything", the default; "suite"; "single": one person alone, whose
// checks then include no conflicts, one document per file and every file current).
TEST(DriveScenarioRuns, FromTheEnvironment)
{
    const int runs = environmentNumber("QUORVIA_SCENARIO_RUNS", 0);
    if (runs <= 0)
        GTEST_SKIP() << "long runs only: QUORVIA_SCENARIO_RUNS sets how many";
    const char* given = std::getenv("QUORVIA_SCENARIO_SEED");
    unsigned first = 1;
    if (given && std::string(given) == "random")
        first = std::random_device()();
    else if (given && *given)
        first = static_cast<unsigned>(std::strtoul(given, nullptr, 10));
    const char* mixName = std::getenv("QUORVIA_SCENARIO_MIX");
    const std::string mix = mixName ? mixName : "";
    const bool single = mix == "single";
    std::vector<unsigned> failed;
    for (int run = 0; run < runs; ++run) {
        DriveScenario::Options options;
        options.seed = first + static_cast<unsigned>(run);
        options.steps = environmentNumber("QUORVIA_SCENARIO_STEPS", 40);
        options.devices = environmentNumber("QUORVIA_SCENARIO_DEVICES", single ? 1 : 2);
        options.mix = mix == "suite" ? suiteMix() : DriveScenario::Mix::named(mix, DriveScenario::Mix::everything());
        const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
        const int before = result->total_part_count();
        playAndCheck(options, single);
        if (result->total_part_count() > before)
            failed.push_back(options.seed);
    }
    std::cout << "scenario runs: " << runs << " from seed " << first << ", failed:";
    for (auto seed : failed)
        std::cout << " " << seed;
    std::cout << std::endl;
}

}  // namespace
}  // namespace quorvia::test
