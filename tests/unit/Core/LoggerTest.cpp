/*
 * Checks the log line format, the file logger with its background flusher, and the breadcrumbs
 * kept for crash reports. The logger and the crash reporter are shared by the whole process, so
 * the fixture shuts the logger down after each test and the breadcrumb test clears old crumbs
 * first. Warnings and errors are read back right after the call, while lower levels are polled for
 * or read after a shutdown. Other tests remove, replace or fill up the file under the running
 * logger, and the last ones crash a child process and read what it left on disk.
 */
#include "CoreLib/Base/CrashReporter.h"
#include "CoreLib/Base/Logger.h"
#include "CoreLib/Base/QVLogFormatter.h"

#include "CoreTestSupport.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>
#include <sstream>

namespace quorvia {
namespace {

using namespace std::chrono;

TEST(QVLogFormatterTest, LineFormatLevelLettersAndTags)
{
    test::ScopedEnvironment environment;
    environment.set("TZ", std::string("Europe/Berlin"));
    ::tzset();
    // 13:03 UTC is 14:03 in Berlin in March, before summer time begins, so the line shows local
    // time. The milliseconds follow a colon and are padded to three digits.
    Date date = Date(sys_days(year(2024) / 3 / 5) + hours(13) + minutes(3) + seconds(7) + milliseconds(42));
    EXPECT_EQ(QVLogFormatter::formatLogMessage(date, kLogFlagInfo, kLogContextTimeline, "hello"),
              "2024-03-05 14:03:07:042 | I | TML | hello");

    // Two-letter tags carry a leading blank, so the columns stay aligned. Numbers outside 1 to 9
    // fall back to "KER", negative ones included.
    struct Tag {
        int context;
        const char* tag;
    } tags[] = {{1, "VFS"}, {2, " DP"}, {3, "TML"}, {4, "DAO"}, {5, "FTM"}, {6, " UI"},
                {7, "FCC"}, {8, "TMP"}, {9, "FIX"}, {0, "KER"}, {10, "KER"}, {-1, "KER"}};
    for (const auto& t : tags)
        EXPECT_STREQ(QVLogFormatter::getContext(t.context), t.tag) << t.context;
    // Levels are single bits. A value that is not exactly one known bit, such as 0 or 3 (error and
    // warning together), gives 'V'.
    struct Letter {
        int flag;
        char letter;
    } letters[] = {{1, 'E'}, {2, 'W'}, {4, 'I'}, {8, 'D'}, {16, 'V'}, {0, 'V'}, {3, 'V'}};
    for (const auto& l : letters)
        EXPECT_EQ(QVLogFormatter::getLogLevel(l.flag), l.letter) << l.flag;
}

class LoggerTest : public ::testing::Test {
protected:
    // Runs before the folder member is destroyed, so the log file is closed by the time its folder
    // is removed, and the next test can set up afresh.
    void TearDown() override { Logger::shutdown(); }
    std::filesystem::path logFile() const { return folder_.path() / "logs" / Logger::kLogFilename; }
    test::TemporaryFolder folder_;
};

TEST_F(LoggerTest, WritesTheBannerAndFormattedLinesWithErrorsAtOnce)
{
    ASSERT_TRUE(Logger::setup(folder_.path() / "logs", "Quorvia 1.0 (7)"));
    QV_LOG_ERROR(kLogContextVFS, "disk {} failed", 3);
    // An error is written before the call returns, without a flush.
    EXPECT_NE(test::readFile(logFile()).find("| E | VFS | disk 3 failed"), std::string::npos);

    QV_LOG_INFO(kLogContextDataProvider, "info line");
    QV_LOG_DEBUG(kLogContextUI, "debug line");
    // The info and debug lines may still be buffered, and the shutdown puts them in the file
    // before it is read.
    Logger::shutdown();

    std::string text = test::readFile(logFile());
    std::regex line(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}:\d{3} \| [EWID] \| (VFS| DP|TML|DAO|FTM| UI|FCC|TMP|FIX|KER) \| .*)");
    std::istringstream lines(text);
    std::string each;
    int count = 0;
    while (std::getline(lines, each)) {
        EXPECT_TRUE(std::regex_match(each, line)) << each;
        ++count;
    }
    // Three of the lines are logged above. The other four come from the logger itself, among them
    // the launch title and the version text.
    EXPECT_EQ(count, 7);
    EXPECT_NE(text.find("| I | KER | │       APPLICATION LAUNCHED       │"), std::string::npos);
    EXPECT_NE(text.find("| I | KER | Quorvia 1.0 (7)"), std::string::npos);
    EXPECT_NE(text.find("| I |  DP | info line"), std::string::npos);
    EXPECT_NE(text.find("| D |  UI | debug line"), std::string::npos);
    EXPECT_EQ(::access(logFile().c_str(), F_OK), 0);
    struct stat info {};
    ::stat(logFile().c_str(), &info);
    // The mask strips the file type bits. What remains lets the owner alone read and write, as
    // logs may hold private details.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(LoggerTest, WarningsReachTheFileAtOnceAndOtherLinesWithoutAFlush)
{
    ASSERT_TRUE(Logger::setup(folder_.path() / "logs", "Quorvia 1.0 (7)"));
    QV_LOG_INFO(kLogContextCore, "info first");
    QV_LOG_WARN(kLogContextVFS, "careful");
    // In order, and before the call returns: a kill right after it loses neither.
    const std::string text = test::readFile(logFile());
    ASSERT_NE(text.find("| W | VFS | careful"), std::string::npos) << text;
    // The info line was only buffered, so writing the warning must first bring out what waits
    // ahead of it.
    EXPECT_LT(text.find("info first"), text.find("careful"));

    QV_LOG_INFO(kLogContextCore, "info alone");
    // Nothing is logged after this line, so only the background flusher can bring it to the file.
    // The 30 is a generous limit for slow machines, not the expected time.
    EXPECT_TRUE(test::waitUntil([&] { return test::readFile(logFile()).find("info alone") != std::string::npos; }, 30))
        << "the flusher writes it within a second";
}

TEST_F(LoggerTest, ALogFileThatCannotBeWrittenNeverEndsTheProcess)
{
    // Every write to /dev/full fails with ENOSPC, as on a full data disk.
    std::filesystem::create_directories(folder_.path() / "logs");
    // The link stands at the log path before the setup, so the logger opens the device as if it
    // were its file.
    std::filesystem::create_symlink("/dev/full", logFile());
    ASSERT_TRUE(Logger::setup(folder_.path() / "logs", "Quorvia 1.0 (7)"));
    QV_LOG_WARN(kLogContextVFS, "disk full");
    QV_LOG_ERROR(kLogContextVFS, "still full");
    QV_LOG_INFO(kLogContextCore, "later line");
    // These two calls go through the failing file as well, and neither may throw or end the
    // process.
    Logger::flush();
    Logger::writeDirectly("direct line");

    // The file the logger holds is replaced by one that takes writes (made beside it first, so
    // that it cannot take the old one's inode): the flusher's round, due a second after "later
    // line", fails to flush the old file, then finds the new one and logging carries on there.
    const auto replacement = folder_.path() / "logs" / "replacement";
    std::ofstream(replacement).flush();
    // A rename replaces the link in one step, so the path never lacks a file.
    std::filesystem::rename(replacement, logFile());
    EXPECT_TRUE(test::waitUntil(
        [&] {
            // Logged anew on each try, as a line written before the logger has changed files goes
            // to the full device and is lost.
            QV_LOG_WARN(kLogContextCore, "still logging");
            return test::readFile(logFile()).find("still logging") != std::string::npos;
        },
        30, 0.1))
        << "the flusher's round on the full disk ended neither the process nor the logging";
}

TEST_F(LoggerTest, OneRecordIsOneLine)
{
    ASSERT_TRUE(Logger::setup(folder_.path() / "logs", "lines"));
    // The doubled braces are format escapes and print as single ones. Each line break becomes one
    // mark with a blank on either side, "\r\n" counts as a single break, and the break at the end
    // is dropped.
    QV_LOG_WARN(kLogContextDataProvider, "Response:\n{{\r\n  \"error\": \"denied\"\n}}\n");
    const std::string text = test::readFile(logFile());
    EXPECT_NE(text.find("| W |  DP | Response: \u23CE { \u23CE   \"error\": \"denied\" \u23CE }\n"), std::string::npos)
        << text;
    EXPECT_EQ(QVLogFormatter::foldLines("one\ntwo\rthree\r\n"), "one \u23CE two \u23CE three");
}

TEST_F(LoggerTest, AFileRemovedWithItsFolderStartsAgainAtTheSamePlace)
{
    ASSERT_TRUE(Logger::setup(folder_.path() / "data" / "logs", "removed"));
    QV_LOG_WARN(kLogContextCore, "before");
    // Takes away the parent folder too, so the logger must create both levels again before it can
    // open the file.
    std::filesystem::remove_all(folder_.path() / "data");
    const auto file = folder_.path() / "data" / "logs" / Logger::kLogFilename;

    // At once when asked (the logout asks), else within a second.
    Logger::reopenIfRemoved();
    QV_LOG_WARN(kLogContextCore, "after");
    EXPECT_NE(test::readFile(file).find("after"), std::string::npos);
    struct stat info {};
    ASSERT_EQ(::stat((folder_.path() / "data").c_str(), &info), 0);
    // Folders made again must be as private as the file: open to the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    std::filesystem::remove_all(folder_.path() / "data");
    EXPECT_TRUE(test::waitUntil(
        [&] {
            // Repeated because the first lines may still go to the removed file, until the logger
            // notices. While the new file is missing it reads as empty, and the wait goes on.
            QV_LOG_INFO(kLogContextCore, "again");
            return test::readFile(file).find("again") != std::string::npos;
        },
        30));
}

// The flusher sleeps while nothing is logged: the first line after a quiet spell wakes it, and
// lands in the new file when the old one was removed meanwhile.
TEST_F(LoggerTest, TheFirstLineAfterAQuietSpellIsFlushedAndFindsARemovedFile)
{
    ASSERT_TRUE(Logger::setup(folder_.path() / "data" / "logs", "quiet"));
    const auto file = folder_.path() / "data" / "logs" / Logger::kLogFilename;
    QV_LOG_INFO(kLogContextCore, "first");
    // "first" is in the file once the flusher's round flushed it; the round then ends with a look
    // for a removed file, and only past that look is the flusher resting with nothing due.
    ASSERT_TRUE(test::waitUntil([&] { return test::readFile(file).find("first") != std::string::npos; }, 30));
    std::this_thread::sleep_for(milliseconds(50));  // the end of that round, which nothing shows

    std::filesystem::remove_all(folder_.path() / "data");
    // Logged once, outside the wait, so that no later line can do the waking in its place.
    QV_LOG_INFO(kLogContextCore, "after the quiet");
    EXPECT_TRUE(test::waitUntil([&] { return test::readFile(file).find("after the quiet") != std::string::npos; }, 30))
        << "written to the file started again and flushed without another line";
}

TEST_F(LoggerTest, ContinuesTheNewestFileAtLaunch)
{
    ASSERT_TRUE(Logger::setup(folder_.path() / "logs", "first"));
    QV_LOG_ERROR(kLogContextCore, "from the first launch");
    Logger::shutdown();
    // The second setup stands for the next launch: it must append to the file it finds, neither
    // emptying it nor starting another.
    ASSERT_TRUE(Logger::setup(folder_.path() / "logs", "second"));
    Logger::shutdown();
    std::string text = test::readFile(logFile());
    EXPECT_NE(text.find("from the first launch"), std::string::npos);
    EXPECT_NE(text.find("| I | KER | second"), std::string::npos);
    // A default-made directory iterator marks the end, so the distance is the number of entries in
    // the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_.path() / "logs"), {}), 1);
}

TEST_F(LoggerTest, RotationKeepsAtMostTenFilesOfFiveMebibytes)
{
    ASSERT_TRUE(Logger::setup(folder_.path() / "logs", "rotation"));
    // Each line takes a little over 4000 bytes, so 16000 of them fill about twelve and a half
    // files of five mebibytes. More than ten are needed, and the oldest must be deleted.
    const std::string payload(4000, 'x');
    // About 60 MiB in total.
    for (int i = 0; i < 16000; ++i)
        QV_LOG_INFO(kLogContextCore, "{} {}", i, payload);
    Logger::shutdown();
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder_.path() / "logs")) {
        ++files;
        EXPECT_LE(entry.file_size(), Logger::kMaxFileSize) << entry.path();
    }
    EXPECT_EQ(files, 10);
    // The newest line is in the current file, which a rotation began: private like the first.
    EXPECT_NE(test::readFile(logFile()).find("15999 "), std::string::npos);
    struct stat info {};
    ASSERT_EQ(::stat(logFile().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(LoggerTest, BreadcrumbsKeepAllButDebugAndAreWrittenOnRequest)
{
    // Crumbs from earlier tests in the same process would spoil the count below.
    CrashReporter::clearBreadcrumbs();
    // No log file is set up in this test, so crumbs must be gathered from the sink alone.
    Logger::installSink();
    // The expected text finds the line of this call as __LINE__ - 4. Adding or removing a line
    // between here and that check breaks the test. "TestBody" is the method GoogleTest makes of
    // the test's body.
    QV_LOG_WARN(kLogContextCore, "careful {}", 1);
    QV_LOG_DEBUG(kLogContextCore, "not kept");
    auto lines = CrashReporter::breadcrumbs();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "TestBody line " + std::to_string(__LINE__ - 4) + " $ careful 1");

    // With the crumb from above, six more are added than fit, so the oldest must make room. The
    // last number is the capacity plus 4, as counting starts at 0.
    for (size_t i = 0; i < CrashReporter::kCapacity + 5; ++i)
        CrashReporter::addBreadcrumb("crumb " + std::to_string(i));
    lines = CrashReporter::breadcrumbs();
    ASSERT_EQ(lines.size(), CrashReporter::kCapacity);
    EXPECT_EQ(lines.back(), "crumb " + std::to_string(CrashReporter::kCapacity + 4));

    // Names the folder that the breadcrumbs file is written to, so it has to come before the
    // write.
    CrashReporter::install(folder_.path(), "1.0 (7)");
    ASSERT_TRUE(CrashReporter::writeBreadcrumbs("reason"));
    std::string written = test::readFile(folder_.path() / CrashReporter::kBreadcrumbsFilename);
    // Searching backwards from position 0 can match only at the very start, so the reason must be
    // the first line.
    EXPECT_EQ(written.rfind("reason\n", 0), 0u);
    EXPECT_NE(written.find("crumb " + std::to_string(CrashReporter::kCapacity + 4)), std::string::npos);
}

TEST(CrashReporterDeathTest, AFatalSignalWritesTheBreadcrumbs)
{
    test::TemporaryFolder folder;
    // The block runs in a child process, so neither the installed handlers nor the crash touch the
    // test run. The child's memory is lost with it, and only the file shows what the handler did.
    EXPECT_DEATH(
        {
            CrashReporter::install(folder.path(), "1.0 (7)");
            CrashReporter::addBreadcrumb("last words");
            std::raise(SIGSEGV);
        },
        "");
    std::string written = test::readFile(folder.path() / CrashReporter::kBreadcrumbsFilename);
    EXPECT_NE(written.find("last words"), std::string::npos);
    EXPECT_NE(written.find("Fatal signal"), std::string::npos);
}

TEST(CrashReporterDeathTest, AnUncaughtExceptionIsReportedAndEndsWithFailure)
{
    test::TemporaryFolder folder;
    // An exception that leaves a thread's function calls std::terminate, which by default aborts
    // with a signal. Expecting an exit code shows that the installed handler reports the exception
    // and then exits in its place.
    EXPECT_EXIT(
        {
            CrashReporter::install(folder.path(), "1.0 (7)");
            std::thread([] { throw std::runtime_error("boom"); }).join();
        },
        ::testing::ExitedWithCode(EXIT_FAILURE), "");
    std::string written = test::readFile(folder.path() / CrashReporter::kBreadcrumbsFilename);
    EXPECT_NE(written.find("Exception caught in main() - boom"), std::string::npos);
    // The text given to install appears word for word after "OS:" in the report.
    EXPECT_NE(written.find("OS: 1.0 (7). Backtrace:"), std::string::npos);
}

}  // namespace
}  // namespace quorvia
