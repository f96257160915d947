/*
 * Keeps a command list in memory in step with a file of one command per line, each the hex of an
 * archive holding that command alone. The list is loaded on first use. note() adds to it only once
 * the line was appended, and keepOnly() swaps it only once the file was rewritten. Order carries
 * meaning: a command noted again after a later change of the same kind moves to the end.
 */
#include "CoreLib/VFS/VFSRenameJournal.h"

#include "CoreLib/VFS/VFSCommandStore.h"
#include "Platform/AtomicFile.h"
#include "Platform/Log.h"


#include <sstream>

namespace quorvia {

namespace {

// Hex digits contain no line break whatever the bytes are, so one line stays one command. A byte
// gives two lower-case digits, high half first: 0x4A becomes "4a".
std::string hexOf(const std::string& bytes)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Read as unsigned, since a negative char shifted right would index before the digits.
    for (unsigned char byte : bytes) {
        out.push_back(kDigits[byte >> 4]);
        out.push_back(kDigits[byte & 0xF]);
    }
    return out;
}

// The reverse of hexOf(): "4a" gives 4 * 16 + 10 = 74. An empty line, an odd length or any other
// character, upper-case digits included, gives nullopt.
std::optional<std::string> bytesOf(const std::string& hex)
{
    if (hex.empty() || hex.size() % 2 != 0)
        return std::nullopt;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    std::string out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = digit(hex[i]), low = digit(hex[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        out.push_back(static_cast<char>(high * 16 + low));
    }
    return out;
}

std::string lineOf(const VFSCommandPtr& command)
{
    VFSCommandList one;
    one.add(command);
    return hexOf(VFSCommandStore::encode(one)) + "\n";
}

}  // namespace

VFSRenameJournal::VFSRenameJournal(std::filesystem::path file) : file_(std::move(file)) {}

bool VFSRenameJournal::journals(const VFSCommand& command)
{
    const std::string_view kind = command.className();
    if (kind == "VCFileRename" || kind == "VCFolderRename" || kind == "VCCollectionRename")
        return true;
    return (kind == "VCFileMove" || kind == "VCFolderMove") && !command.isMoveOverMarker();
}

void VFSRenameJournal::load()
{
    if (commands_)
        return;
    commands_.emplace();
    auto text = readWholeFile(file_.string());
    if (!text)
        return;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
        // A line cut short by a kill does not decode: it names nothing.
        auto bytes = bytesOf(line);
        if (!bytes)
            continue;
        for (const auto& command : VFSCommandStore::decode(*bytes))
            if (journals(*command))
                commands_->add(command);
    }
}

const VFSCommandList& VFSRenameJournal::commands()
{
    load();
    return *commands_;
}

bool VFSRenameJournal::note(const VFSCommandPtr& command)
{
    load();
    // A command that is not journaled counts as done, which keeps false for a failed write.
    if (!command || !journals(*command))
        return true;
    if (auto index = commands_->indexOf(*command)) {
        // Made again after a change back: it goes after that change, or a replay would end on
        // the change back.
        bool changedBack = false;
        // Take a list of X then Y, with X noted again. If Y is the same kind of change, X is taken
        // out and appended, giving Y then X. If it is not, the list stays and the answer is true.
        for (std::size_t later = *index + 1; later < commands_->size() && !changedBack; ++later)
            changedBack = sameKindOfChange(*(*commands_)[later], *command);
        if (!changedBack)
            return true;
        VFSCommandList rest = *commands_;
        rest.removeAt(*index);
        keepOnly(rest);
        // keepOnly() returns no result, so the list tells: it still holds the command when the
        // rewrite failed, and appending then would put it in the file twice.
        if (commands_->contains(*command))
            return false;
    }
    const std::string line = lineOf(command);
    Error error;
    if (!appendToFile(file_.string(), line, &error)) {
        QV_LOG_ERROR(kLogContextVFS, "Could not journal a rename on the drive: {}", error.description());
        return false;
    }
    commands_->add(command);
    return true;
}

void VFSRenameJournal::keepOnly(const VFSCommandList& pending)
{
    load();
    VFSCommandList kept;
    for (const auto& command : *commands_)
        if (pending.contains(*command))
            kept.add(command);
    // Only commands already in the list can be kept, so equal sizes mean that none was dropped and
    // the file needs no rewrite.
    if (kept.size() == commands_->size())
        return;
    std::string text;
    for (const auto& command : kept)
        text += lineOf(command);
    Error error;
    if (!replaceOrRemoveFile(file_.string(), text, &error)) {
        QV_LOG_ERROR(kLogContextVFS, "Could not rewrite the journal of renames: {}", error.description());
        return;
    }
    *commands_ = std::move(kept);
}

}  // namespace quorvia
