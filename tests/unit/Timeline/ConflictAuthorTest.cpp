#include "unit/Timeline/TimelineFixture.h"

#include "CoreLib/Base/ConflictNotifications.h"
#include "CoreLib/DataProvider/Users/DPUserName.h"
#include "CoreLib/FileTransferManager/VersionConflict.h"

namespace quorvia::test {
namespace {

// How the timeline follows a conflict an upload found with the service's version 4.
enum class Then { Named, Passed, Stalled };

struct AuthorRow {
    const char* name;
    Then timeline;
    const char* creator;  // in the notice
    const char* author;   // the name the mirror holds when the notice is shown
};

void PrintTo(const AuthorRow& row, std::ostream* out) { *out << row.name; }

// A conflict an upload finds does not know who made the other side: it is told once, naming the
// colleague when the timeline's entry of that version does, and without a name when that entry
// says nobody or never comes.
class ConflictAuthorTest : public TimelineFixture, public ::testing::WithParamInterface<AuthorRow> {
public:
    // One notice as the desktop's notifier shows it: the version, and who it names.
    struct Told {
        std::int64_t version = 0;
        std::string creator;
        std::optional<std::string> author;
    };

    void SetUp() override
    {
        TimelineFixture::SetUp();
        auto factories = registry->factories();
        factories.fileTransferManager = [recorder = recorder] { return std::make_shared<ScriptedFileTransfer>(recorder); };
        registry->setFactories(factories);
        auto work = collection("c1", "Work");
        report = dao->document().insertNew();
        report->setEntityID("d1");
        report->setName("report.txt");
        report->setVersion(3);
        auto file = dao->file().insertNew();
        file->setEntityID("f1");
        file->setFilename("report.txt");
        file->setDocument(report);
        file->setParent(work);
        dao->save();
        NotificationCenter::defaultCenter().addObserver(this, kDocumentConflictedNotification, [this](const Notification& note) {
            const auto document = dao->document().findByID(stringValue(note.userInfo, "documentID").value_or(""));
            told.push_back({integerValue(note.userInfo, "version").value_or(0), stringValue(note.userInfo, "creator").value_or(""),
                            document ? document->remoteConflictAuthor() : std::nullopt});
        });
    }

    void TearDown() override
    {
        NotificationCenter::defaultCenter().removeObserver(this);
        report.reset();
        TimelineFixture::TearDown();
    }

    void versionEntry(std::int64_t version, const std::string& creator)
    {
        auto versionEntry = entry("e" + std::to_string(version), "document-new-version-uploaded",
                                  {{"document-id", "d1"}, {"version", version}, {"filename", "report.txt"}});
        if (!creator.empty())
            versionEntry["creator"] = creator;
        timeline(kAcme)->didRetrieveTimeline(batch(kAcme, {versionEntry}));
    }
    std::shared_ptr<DPUserName> heldNameRequest()
    {
        for (const auto& request : heldRequests(kAcme))
            if (auto ask = std::dynamic_pointer_cast<DPUserName>(request))
                return ask;
        return nullptr;
    }
    // Lets virtual time pass with nothing else happening.
    void idle(double seconds) { mainQueue->runUntil([] { return false; }, seconds); }

    std::shared_ptr<DBDocument> report;
    std::vector<Told> told;
};

TEST_P(ConflictAuthorTest, AConflictFoundByAnUploadIsToldOnceNamingWhomTheTimelineNames)
{
    const auto& row = GetParam();
    VersionConflict::recordAndFetch(report, 4, "report.txt", *registry);
    ASSERT_EQ(report->remoteConflictVersion(), 4);
    idle(1);
    EXPECT_TRUE(told.empty()) << "told before the timeline said who made version 4";

    switch (row.timeline) {
    case Then::Named: {
        versionEntry(4, "u-bob");
        ASSERT_TRUE(mainQueue->runUntil([&] { return heldNameRequest() != nullptr; }, 10));
        EXPECT_TRUE(told.empty()) << "told before the service gave the colleague's name";
        heldNameRequest()->successBlock()(nullptr, {{"first-name", "Bob"}, {"last-name", "Example"}});
        break;
    }
    case Then::Passed:
        versionEntry(4, "");
        break;
    case Then::Stalled:
        idle(VersionConflict::kAuthorWaitSeconds - 5);
        EXPECT_TRUE(told.empty()) << "the wait for the timeline ended early";
        break;
    }
    ASSERT_TRUE(mainQueue->runUntil([&] { return !told.empty(); }, VersionConflict::kAuthorWaitSeconds + 10));

    // Nothing more comes: not the wait's end, not the entry late.
    idle(VersionConflict::kAuthorWaitSeconds + 10);
    if (row.timeline == Then::Stalled) {
        versionEntry(4, "");
        ASSERT_TRUE(settle(kAcme));
    }
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].version, 4);
    EXPECT_EQ(told[0].creator, row.creator);
    EXPECT_EQ(told[0].author, row.author ? std::optional<std::string>(row.author) : std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Timeline, ConflictAuthorTest,
                         ::testing::Values(AuthorRow{"Named", Then::Named, "u-bob", "Bob Example"},
                                           AuthorRow{"TimelinePassed", Then::Passed, "", nullptr},
                                           AuthorRow{"TimelineStalled", Then::Stalled, "", nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvia::test
