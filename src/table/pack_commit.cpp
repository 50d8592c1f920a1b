// PackCommit: the commit note, the renames and their recovery (see pack_commit.h).
#include "table/pack_commit.h"

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

#include "io/file.h"

namespace zel::dbf {

namespace {
constexpr const char* kCommitSuffix = ".pkc~";

// Renames and removes of the commit step are tried again before the pack
// gives up on them: a failure that does not last must not leave the pack
// half done.
bool rename_retrying(const std::string& from, const std::string& to) {
    for (int attempt = 0; attempt < 3; ++attempt)
        if (io::rename_path(from.c_str(), to.c_str())) return true;
    return false;
}

bool remove_retrying(const std::string& path) {
    for (int attempt = 0; attempt < 3; ++attempt)
        if (io::remove_path(path.c_str()) || errno == ENOENT) return true;
    return false;
}

std::string directory_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The commit note names the packed memo file and the memo file it replaces.
// Only a note that names the memo file beside the table, with the packed
// copy's own name, is acted on: a note is a file, and must not be able to
// move any other file.
bool parse_commit_note(const std::string& note, const std::string& table, std::string* memo_temp,
                       std::string* memo) {
    size_t nl = note.find('\n');
    if (nl == std::string::npos) return false;
    size_t nl2 = note.find('\n', nl + 1);
    if (nl2 == std::string::npos || nl2 + 1 != note.size()) return false;
    *memo_temp = note.substr(0, nl);
    *memo = note.substr(nl + 1, nl2 - nl - 1);
    return !memo->empty() && (*memo)[0] == '/' && *memo_temp == *memo + kPackSuffix &&
           directory_of(*memo) == directory_of(table);
}

bool read_small_file(const std::string& path, std::string& out) {
    io::File f;
    if (!f.open_existing(path.c_str(), true)) return false;
    int64_t len = f.length();
    if (len < 0 || len > 8192) return false;
    out.resize(static_cast<size_t>(len));
    return len == 0 || f.read_exact(0, out.data(), out.size());
}
}  // namespace

PackCommit::PackCommit(std::string table)
    : table_(std::move(table)),
      table_copy_(table_ + kPackSuffix),
      note_(table_ + kCommitSuffix),
      note_temp_(note_ + ".tmp") {}

bool PackCommit::has_leftovers() const {
    return io::path_exists(table_copy_.c_str()) || io::path_exists(note_temp_.c_str());
}

bool PackCommit::has_note() const { return io::path_exists(note_.c_str()); }

int PackCommit::recover() const {
    int err = 0;
    if (io::path_exists(note_.c_str())) {
        std::string note;
        std::string memo_temp, memo;
        if (!read_small_file(note_, note)) err = errno ? errno : EIO;
        else if (!parse_commit_note(note, table_, &memo_temp, &memo)) err = EINVAL;
        if (err == 0 && io::path_exists(memo_temp.c_str()) && !io::rename_path(memo_temp.c_str(), memo.c_str()))
            err = errno;
        if (err == 0 && io::path_exists(table_copy_.c_str()) &&
            !io::rename_path(table_copy_.c_str(), table_.c_str()))
            err = errno;
        if (err == 0 && !io::remove_path(note_.c_str())) err = errno;
    } else {
        if (io::path_exists(table_copy_.c_str()) && !io::remove_path(table_copy_.c_str())) err = errno;
    }
    if (io::path_exists(note_temp_.c_str())) io::remove_path(note_temp_.c_str());
    return err;
}

bool PackCommit::files_pair() const {
    std::string note, memo_temp, memo;
    if (!read_small_file(note_, note) || !parse_commit_note(note, table_, &memo_temp, &memo)) return false;
    // Nothing moved yet, or both moved.
    return io::path_exists(memo_temp.c_str()) || !io::path_exists(table_copy_.c_str());
}

bool PackCommit::remove_old_note() const { return !io::path_exists(note_.c_str()) || io::remove_path(note_.c_str()); }

bool PackCommit::write_note(const std::string& memo_copy, const std::string& memo) const {
    std::string note = memo_copy + "\n" + memo + "\n";
    io::File n;
    errno = 0;
    io::remove_path(note_temp_.c_str());
    bool ok = n.create_new(note_temp_.c_str()) && n.write_all(0, note.data(), note.size()) && n.sync();
    n.close();
    if (!ok || !rename_retrying(note_temp_, note_)) {
        int err = errno;
        io::remove_path(note_temp_.c_str());
        errno = err;
        return false;
    }
    return true;
}

bool PackCommit::replace_memo(const std::string& memo_copy, const std::string& memo) const {
    if (rename_retrying(memo_copy, memo)) return true;
    int err = errno;
    // Nothing was moved yet: the pack is undone.
    io::remove_path(note_.c_str());
    errno = err;
    return false;
}

bool PackCommit::replace_table() const { return rename_retrying(table_copy_, table_); }

bool PackCommit::remove_note() const { return remove_retrying(note_); }

}  // namespace zel::dbf
