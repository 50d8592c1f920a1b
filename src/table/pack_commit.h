// PackCommit: the commit protocol of a pack, on the files alone.
//
// A pack writes its packed table as TABLE.pk~ (and a packed memo file as
// MEMO.pk~) beside the originals; this protocol moves them into place so that
// whenever the process dies the table is found either as it was or as it is
// after the pack:
//
//   1. the .pk~ files are whole and synced; nothing else changed yet;
//   2. with a memo file, a commit note TABLE.pkc~ is written (through
//      TABLE.pkc~.tmp and a rename), naming the packed memo file and the
//      memo file it replaces;
//   3. the packed memo file is renamed over the memo file, then the packed
//      table over the table; the note is removed.
//
// recover() finishes step 3 when a note exists, and otherwise removes what a
// pack that never reached step 2 left. Locking is the caller's: the table
// holds an exclusive lock on the table file around both.
#pragma once

#include <string>

namespace zel::dbf {

class PackCommit {
public:
    // The files of a pack of `table`, an absolute name with symbolic links
    // resolved (io::real_path), so that a recovery from any directory finds
    // them.
    explicit PackCommit(std::string table);

    const std::string& table() const { return table_; }
    const std::string& table_copy() const { return table_copy_; }  // TABLE.pk~
    const std::string& note() const { return note_; }              // TABLE.pkc~

    // ---- recovery ----
    // A commit note is there.
    bool has_note() const;
    // The packed table or a half-written note is there.
    bool has_leftovers() const;
    // A note is there and the table and memo file still make a pair: the
    // packed memo file has not moved yet (both are the originals), or both
    // packed files have (only the note is left). Between the two renames
    // the memo file is the packed one and the table the old one.
    bool files_pair() const;
    // Completes the renames a note names and removes it, or without a note
    // removes the packed table; a half-written note goes either way. 0, or
    // the errno value of what failed (EINVAL: the note names other files than
    // the memo file beside the table and its packed copy; nothing is moved).
    int recover() const;

    // ---- commit (each: false with errno set) ----
    // Removes the note of an earlier pack whose removal failed, so that it is
    // never taken for this pack's.
    bool remove_old_note() const;
    // Step 2: the note naming `memo_copy` and `memo` (both absolute), written
    // and synced under its temporary name and renamed into place. On failure
    // the temporary note is removed again.
    bool write_note(const std::string& memo_copy, const std::string& memo) const;
    // Step 3: the packed memo file over the memo file. When that fails nothing
    // was moved, and the note is removed again: the pack is undone.
    bool replace_memo(const std::string& memo_copy, const std::string& memo) const;
    // Step 3: the packed table over the table. When that fails after the memo
    // file was replaced, the note stays and recover() completes the pack.
    bool replace_table() const;
    // End of step 3; a note left over is removed by the next recovery or pack.
    bool remove_note() const;

private:
    std::string table_, table_copy_, note_, note_temp_;
};

// The suffix of the packed copy of a file.
inline constexpr const char* kPackSuffix = ".pk~";

}  // namespace zel::dbf
