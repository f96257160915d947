/*
 * Signs a client in through its popover, writes files onto its mounted drive and checks what the
 * transfer list shows for them. File work runs on a second thread, because the test thread has to
 * answer the drive's file-system calls from inside serveUntil; atomics tell the test thread when
 * the work is done, and the thread is joined before the results are judged. To catch a state that
 * would pass too fast, the tests hold uploads at the service or make it look unreachable, look at
 * the list, and then let go and wait for the final state.
 */
#include "ui/DriveClientFixture.h"
#include "Platform/Reachability.h"
#include "UI/CircularProgressView.h"
#include "UI/TransferTableCell.h"
#include "support/Wait.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <atomic>
#include <functional>
#include <fstream>
#include <set>
#include <thread>

namespace quorvia::test {
namespace {

// What a user does in the popover reaches the drive.
class SignInToTransferListTest : public DriveClientFixture {};

// Signs in by keystrokes in the login form, where the other tests here use
// signInThroughThePopover. The later steps build on one another: the file uploaded first is the
// one renamed and then deleted, so its row is followed through its whole life.
TEST_F(SignInToTransferListTest, TypingTheAccountEndsInTheTransferListAndAnUploadShowsItsRingThenACheckMark)
{
    PopoverEnvironment environment;
    environment.registry = registry.get();
    manager = std::make_shared<PopoverManager>(environment, std::make_unique<RecordingStatusItem>());
    manager->setup(PopoverContent::SignIn);
    manager->openPopover();
    auto* login = qobject_cast<LoginViewController*>(manager->rootViewController()->rootViewController());
    ASSERT_TRUE(login);
    // A Qt widget gets keyboard focus only while its window is the active one, so this has to come
    // before setFocus.
    QApplication::setActiveWindow(manager->window());
    login->usernameTextField()->textField()->setFocus();
    QTest::keyClicks(login->usernameTextField()->textField(), SignedInClient::kEmail);
    QTest::keyClick(login->usernameTextField()->textField(), Qt::Key_Return);
    QTest::keyClicks(login->passwordTextField()->passwordTextField(), kDemoPassword);
    QTest::keyClick(login->passwordTextField()->passwordTextField(), Qt::Key_Return);

    MainViewController* list = nullptr;
    ASSERT_TRUE(serveUntil([&] {
        // The root controller is replaced when the screen changes. The cast gives null as long as
        // another screen is shown, so a non-null result is itself the sign that the transfer list
        // is up.
        list = qobject_cast<MainViewController*>(manager->rootViewController()->rootViewController());
        return list != nullptr;
    })) << "signed in, mounted and showing the transfer list";
    const auto folder = home.home() / "Quorvia" / "Acme Corp" / "My Documents";

    // The service holds the upload until the ring has been seen, so that a fast upload cannot
    // slip between two looks at the list.
    server.control("POST", "hold-uploads", {{"hold", true}});
    bool released = false;
    auto release = [&] {
        // The polling loop calls this again on each look after the ring was seen; the flag makes
        // sure that the service is told once.
        if (!released)
            server.control("POST", "hold-uploads", {{"hold", false}});
        released = true;
    };
    std::atomic<bool> written = false;
    std::atomic<bool> writeFailed = false;
    // Writing on the test thread would block it in a file-system call that the same thread has to
    // answer.
    std::thread writer([&] {
        // The tenant's collections appear once its folder is listed.
        waitUntil(
            [&] {
                // With an error code, a folder that is not there yet gives an empty range or false
                // where the plain overloads would throw, and an exception leaving a thread's
                // function ends the process.
                std::error_code error;
                for (const auto& entry : std::filesystem::directory_iterator(folder.parent_path(), error))
                    (void)entry;
                return std::filesystem::exists(folder, error);
            },
            30, 0.1);
        std::ofstream file(folder / "Popover upload.txt", std::ios::binary);
        file << "written through the drive\n";
        file.close();
        // Read after close, since closing flushes the buffer and may be the first step to fail.
        // The stream keeps an earlier failure to open or write as well, so one look covers all
        // three.
        writeFailed = !file;
        written = true;
    });
    bool sawRing = false;
    std::set<std::string> seen;
    // The first row is fetched anew on each look, because the list may change its cells while the
    // loop serves events. The wait ends when the write has returned and that row has its check
    // mark.
    const bool checked = serveUntil([&] {
        TransferTableCell* cell = list->visibleCells().empty() ? nullptr : list->visibleCells().front();
        const std::string label = list->segment(TransferDirection::Uploads)->text().toStdString();
        // Keeps the distinct states, such as "Uploads (1) ring" or "Uploads result", for the
        // failure message. Being a set, it stays small however often the list is polled.
        seen.insert(label + (cell ? (cell->progressView()->isHidden() ? " result" : " ring") : " none"));
        // Name, ring and count must hold in the same look; seeing them at different moments would
        // not show that they belong to one running upload.
        if (cell && cell->filenameLabel()->text().contains("Popover upload") && !cell->progressView()->isHidden() &&
            label == "Uploads (1)")
            sawRing = true;
        if (sawRing)
            release();
        return written && cell && cell->statusImageName() == "checkmark";
    });
    // Needed when the ring was never seen and the wait ran out: the hold would otherwise stay in
    // place. After a normal run this does nothing.
    release();
    // The write's file-system calls are answered on this thread: serve them to the end.
    serveUntil([&] { return written.load(); }, 30);
    // Joined before the first ASSERT that follows: a failed ASSERT returns from the test, and
    // destroying a thread that is still joinable ends the process.
    writer.join();
    ASSERT_FALSE(writeFailed) << "the file could not be written onto the drive";
    EXPECT_TRUE(sawRing) << "\"Uploads (1)\" with a ring while the upload runs; seen: " << ::testing::PrintToString(seen);
    EXPECT_TRUE(checked) << "a check mark once it is done";
    EXPECT_EQ(list->segment(TransferDirection::Uploads)->text(), "Uploads");

    // The row names the file as it is called now: renamed, then deleted, on the drive.
    auto onTheDrive = [&](std::function<void()> change) {
        // Runs the change on a worker and serves the drive meanwhile. The join before returning
        // keeps the captured references valid for as long as the worker uses them.
        std::atomic<bool> done = false;
        std::thread worker([&] {
            change();
            done = true;
        });
        serveUntil([&] { return done.load(); }, 30);
        worker.join();
    };
    auto firstRow = [&] {
        // Each opening of the popover reads the rows again.
        list->viewWillDisappear();
        list->viewWillAppear();
        return list->visibleCells().empty() ? nullptr : list->visibleCells().front();
    };
    onTheDrive([&] { std::filesystem::rename(folder / "Popover upload.txt", folder / "Renamed upload.txt"); });
    EXPECT_TRUE(serveUntil([&] {
        auto* cell = firstRow();
        return cell && cell->filenameLabel()->text() == "Renamed upload.txt";
    })) << "the row keeps the old name";
    // Deleting the file does not remove its row: the row stays first in the list and its second
    // label says what happened.
    onTheDrive([&] { std::filesystem::remove(folder / "Renamed upload.txt"); });
    EXPECT_TRUE(serveUntil([&] {
        auto* cell = firstRow();
        return cell && cell->tenantLabel()->text().contains("no longer on the drive");
    })) << "a deleted file's row does not say so";
}

// While the service cannot be reached, what is made on the drive waits unsent: each file is a
// waiting row that says why, counted in the Uploads label (never "No pending uploads", never only
// the rows of what was sent before); once the service is back they go and end done.
TEST_F(SignInToTransferListTest, WorkMadeWhileTheServiceIsAwayShowsAsWaitingRowsWithACount)
{
    ASSERT_TRUE(signInThroughThePopover());
    auto* list = qobject_cast<MainViewController*>(manager->rootViewController()->rootViewController());
    ASSERT_TRUE(list);
    auto reachability = std::dynamic_pointer_cast<ScriptedReachability>(registry->context()->reachability());
    ASSERT_TRUE(reachability);
    // Switched before the writer starts, so neither file can go out first. This changes what the
    // client is told about the network; the service itself keeps running.
    reachability->setReachable(false);
    const auto folder = home.home() / "Quorvia" / "Acme Corp" / "My Documents";
    const std::vector<std::string> names = {"away one.txt", "away two.txt"};
    std::atomic<bool> written = false, writeFailed = false;
    std::thread writer([&] {
        waitUntil(
            [&] {
                std::error_code error;
                for (const auto& entry : std::filesystem::directory_iterator(folder.parent_path(), error))
                    (void)entry;
                return std::filesystem::exists(folder, error);
            },
            30, 0.1);
        for (const auto& name : names) {
            std::ofstream file(folder / name, std::ios::binary);
            file << "made while the service was away\n";
            file.close();
            // Gathers failures over both files, so a good second file does not hide a bad first
            // one. Just this thread writes the flag, so reading and then setting it loses nothing.
            writeFailed = writeFailed || !file;
        }
        written = true;
    });
    serveUntil([&] { return written.load(); }, 60);
    writer.join();
    ASSERT_FALSE(writeFailed) << "the files could not be written onto the drive";

    std::string label, rows;
    // Counts the rows that carry one of the names and the given state, and refreshes label and
    // rows on the way. In "look(...) == 2 && label == ..." the call must stand first, or the label
    // compared would be that of the previous look.
    auto look = [&](const std::string& state) {
        label = list->segment(TransferDirection::Uploads)->text().toStdString();
        rows.clear();
        std::size_t matching = 0;
        for (TransferTableCell* cell : list->visibleCells()) {
            const std::string text = cell->filenameLabel()->text().toStdString() + " | " + cell->tenantLabel()->text().toStdString();
            rows += text + "\n";
            // The " |" after the name makes the whole file name match: "away one.txt |" does not
            // match a row for "away one.txt.bak".
            for (const auto& name : names)
                if (text.starts_with(name + " |") && text.find(state) != std::string::npos)
                    ++matching;
        }
        return matching;
    };
    EXPECT_TRUE(serveUntil([&] { return look("Waiting: the service could not be reached") == names.size() && label == "Uploads (2)"; }))
        << label << "\n" << rows;

    reachability->setReachable(true);
    EXPECT_TRUE(serveUntil([&] { return look("Sent") == names.size() && label == "Uploads"; }, 120)) << label << "\n" << rows;
}

// A large upload whose body the service took while it holds the answer shows the bytes sent,
// not an empty ring.
TEST_F(SignInToTransferListTest, ALargeUploadHeldByTheServiceShowsItsBytesSent)
{
    ASSERT_TRUE(signInThroughThePopover());
    auto* list = qobject_cast<MainViewController*>(manager->rootViewController()->rootViewController());
    ASSERT_TRUE(list);
    const auto folder = home.home() / "Quorvia" / "Acme Corp" / "My Documents";
    server.control("POST", "hold-uploads", {{"hold", true}});
    std::atomic<bool> written = false;
    std::thread writer([&] {
        waitUntil([&] { std::error_code error; return std::filesystem::exists(folder, error); }, 30, 0.1);
        std::ofstream file(folder / "Large upload.bin", std::ios::binary);
        // One block is 1 << 20 = 1,048,576 bytes; thirty of them make a file of 31,457,280 bytes.
        const std::string block(1 << 20, 'q');
        for (int megabyte = 0; megabyte < 30; ++megabyte)
            file << block;
        file.close();
        written = true;
    });
    TransferTableCell* cell = nullptr;
    // The hold is still on here, so a progress of 1.0 means that the bytes have left while the
    // answer is outstanding. The cell of the last look is kept for the checks and the failure
    // message below.
    const bool sent = serveUntil([&] {
        cell = list->visibleCells().empty() ? nullptr : list->visibleCells().front();
        return written && cell && cell->filenameLabel()->text() == "Large upload.bin" &&
               cell->progressView()->progress() >= 1.0;
    }, 120);
    server.control("POST", "hold-uploads", {{"hold", false}});
    serveUntil([&] { return written.load(); }, 30);
    writer.join();
    ASSERT_TRUE(sent) << (cell ? cell->tenantLabel()->text().toStdString() + " at " + std::to_string(cell->progressView()->progress())
                               : std::string("no row"));
    EXPECT_EQ(cell->state(), TransferState::Sending);
    EXPECT_EQ(cell->tenantLabel()->text(), "Acme Corp · Sent; waiting for the service to take it");
    EXPECT_TRUE(serveUntil([&] { return list->visibleCells().front()->statusImageName() == "checkmark"; }, 120));
}

}  // namespace
}  // namespace quorvia::test
