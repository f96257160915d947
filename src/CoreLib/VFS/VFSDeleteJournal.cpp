/*
 * Keeps a set of tenant and identifier pairs in memory in step with a text file of one line per
 * pair. Each public call goes through load(), which reads the file on first use and not again.
 * note() adds to the set only after its line was written, and keepOnly() swaps the set only after
 * the file was rewritten. A failure therefore leaves the set as it was, and the same call can be
 * made again.
 */
#include "CoreLib/VFS/VFSDeleteJournal.h"

#include "CoreLib/Base/Anonymizer.h"
#include "Platform/AtomicFile.h"
#include "Platform/Log.h"


#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>

namespace quorvia {

namespace {

bool journalable(const std::string& field)
{
    // A tab or line break inside a field would split the line in the wrong place when load() reads
    // it back, and load() skips a line with an empty field.
    return !field.empty() && field.find_first_of("\t\n\r") == std::string::npos;
}

std::string journalLineOf(const VFSDeleteJournal::Entry& entry) { return entry.first + "\t" + entry.second + "\n"; }

}  // namespace

VFSDeleteJournal::VFSDeleteJournal(std::filesystem::path file) : file_(std::move(file)) {}

void VFSDeleteJournal::load()
{
    if (entries_)
        return;
    // Set before the read, so a file that gives no bytes counts as an empty journal and is not
    // read again.
    entries_.emplace();
    auto bytes = readWholeFile(file_.string());
    if (!bytes)
        return;
    std::istringstream lines(*bytes);
    for (std::string line; std::getline(lines, line);) {
        // A line cut short by a kill has no tab or an empty identifier: it names nothing.
        const auto tab = line.find('\t');
        if (tab == std::string::npos || tab == 0 || tab + 1 == line.size())
            continue;
        entries_->emplace(line.substr(0, tab), line.substr(tab + 1));
    }
}

const std::set<VFSDeleteJournal::Entry>& VFSDeleteJournal::entries()
{
    load();
    return *entries_;
}

bool VFSDeleteJournal::note(const Entry& entry)
{
    load();
    // A repeated removal costs no write, as its line is already there.
    if (entries_->contains(entry))
        return true;
    if (!journalable(entry.first) || !journalable(entry.second)) {
        QV_LOG_WARN(kLogContextVFS, "A delete on the drive cannot be journaled: {}", X(entry.second));
        return false;
    }
    int failure = 0;
    if (!append(journalLineOf(entry), &failure)) {
        QV_LOG_ERROR(kLogContextVFS, "Could not journal the delete of {}: {}", X(entry.second), std::strerror(failure));
        return false;
    }
    entries_->insert(entry);
    return true;
}

bool VFSDeleteJournal::append(const std::string& line, int* failure)
{
    // A file that went from under the descriptor would swallow the line: opened again then.
    struct stat status {};
    if (appending_.get() >= 0 && (::fstat(appending_.get(), &status) != 0 || status.st_nlink == 0))
        appending_.reset();
    if (appending_.get() < 0)
        appending_.reset(::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (appending_.get() < 0) {
        *failure = errno;
        return false;
    }
    if (::write(appending_.get(), line.data(), line.size()) == static_cast<ssize_t>(line.size()))
        return true;
    *failure = errno ? errno : EIO;
    appending_.reset();
    return false;
}

void VFSDeleteJournal::keepOnly(const std::set<Entry>& pending)
{
    load();
    std::set<Entry> kept;
    for (const auto& entry : pending)
        if (journalable(entry.first) && journalable(entry.second))
            kept.insert(entry);
    // With nothing to change, the file stays untouched and the descriptor open.
    if (kept == *entries_)
        return;
    std::string text;
    for (const auto& entry : kept)
        text += journalLineOf(entry);
    // A descriptor held across the replacement would go on appending to the old file. The next
    // append() opens the path again.
    appending_.reset();
    Error error;
    if (!replaceOrRemoveFile(file_.string(), text, &error)) {
        QV_LOG_ERROR(kLogContextVFS, "Could not rewrite the journal of deletes: {}", error.description());
        return;
    }
    *entries_ = std::move(kept);
}

}  // namespace quorvia
