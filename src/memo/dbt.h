// Memo files of the two layouts: dbt (dBASE III) and dbt_iv (dBASE IV).
//
// dBASE III layout: blocks of 512 bytes numbered from 0. Block 0 is a header
// block whose first word is the next free block (a table's DBFdefined writes
// it; a file made by create stays empty until its first memo, block 0 then
// zero bytes). A file whose first word is not 0 gets that word kept up to
// date; a pack gives the packed file the word (and copies the header block).
// A memo starts on a block boundary: the text, then 0x1A 0x1A, zero filler to
// the end of its last block. The text ends at the first 0x1A of a block when
// the next byte is 0x1A too; a memo whose first block is all zero bytes is
// lost (a hole). The next memo goes at the header's next free block, or at
// the end of the file when that lies further: a file cut off short of the
// header's block grows to it (the memo cut off at its end gets its 0x1A 0x1A
// first), because records still refer to the blocks it lost.
//
// dBASE IV layout: blocks of the size in the header, numbered from 0.
//   header (block 0): 0 next free block (start of the free chain)
//                     4 0 in files written here
//                     8 12 bytes of the memo file name, written by a pack
//                    20 block size (at least 24: block 1 must not
//                       overlap the header)
//   memo:             0 marker FF FF 08 00
//                     4 length: text length + 8 (the 8 header bytes counted,
//                       as dBASE IV and other programs write it) with the
//                       length setting on (the default); the text length
//                       alone with it off. How a reader tells the forms
//                       apart: at dbt_iv::read_memo.
//                     8 the text, zero filler to the end of its last block
//                       (at least 8 zero bytes with the setting on)
//   free run:         0 next element of the free chain, 4 blocks in the run
// The chain ends at the first block past the end of the file; a header word
// past the end (a copy cut off) is the place of the next memo.
//
// Both classes keep the memo field's value buffer under one rule: a buffer a
// reader allocated is owned by the field and counts as holding the field's
// block count of blocks; any other buffer (the 11-byte one from set_field,
// the shared empty text, a caller's text) counts as holding none and is
// never written into by a reader.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zeldbf/codes.h"
#include "io/file.h"
#include "zeldbf/fields.h"
#include "zeldbf/frame.h"

namespace zel {

class zeldbf;
class dbt;

// The one thing a memo pack needs of the table whose memos it moves, defined
// by the table layer so that the memo code never sees the table itself:
// copies every record's memos from `from` into `fresh`, gives the records
// their new references, then calls `commit` (the memo file's own last steps:
// finish, sync, rename; it raises its own failure). When anything fails,
// commit included, every record gets its old references back and the code
// raised is returned.
int32_t move_table_memos(Environment* ev, zeldbf& table, dbt* from, dbt* fresh,
                         const std::function<bool()>& commit);

namespace memo_codes {
constexpr int32_t kCloseError = codes::kMemoClose;       // "DBT tclose error %d"
constexpr int32_t kWriteError3 = codes::kMemoWrite3;     // "DBT twrite error %d"
constexpr int32_t kPackFailed = codes::kMemoPackFailed;  // "Memo pack failed, memo file unchanged"
}  // namespace memo_codes

class dbt : public SOMObject {
    ZEL_CLASS_DECL(dbt)
public:
    ZEL_TRACED_LIFETIME(dbt)
    explicit dbt(som_uninit_t) : SOMObject(som_uninit) {}

    virtual int32_t topen(Environment* ev, const char* table_name);
    // Text length read, 0 on failure (the value is then empty).
    virtual int32_t tread(Environment* ev, zelmemo* field, int32_t block);
    // Block where the memo went; 0 when nothing was written.
    virtual int32_t twrite(Environment* ev, zelmemo* field, int16_t mode);
    virtual int32_t tclose(Environment* ev);
    virtual int32_t tpack(Environment* ev, zeldbf* table);
    virtual int16_t _get_dbt_handle(Environment* ev);
    virtual void _set_dbt_handle(Environment* ev, int16_t handle);
    virtual int32_t _get_memoblocks(Environment* ev);
    virtual void _set_memoblocks(Environment* ev, int32_t size);
    // Initializer: creates (or empties) the memo file of a table.
    virtual void create(Environment* ev, const char* filename);

    // ---- the memo field's interface ------------------------------------------
    // Reads the memo at `block` into the field; false when it cannot be read.
    virtual bool read_memo(Environment* ev, zelmemo* field, int32_t block, int32_t* length);
    // Writes the field's text as a new memo; 0 or the code raised.
    virtual int32_t write_memo(Environment* ev, zelmemo* field, int32_t* block);
    // Writes the field's text during a pack (dBASE IV writes empty memos too).
    virtual int32_t pack_memo(Environment* ev, zelmemo* field, int32_t* block);
    virtual bool is_open() const { return file_.is_open(); }
    // The path of the memo file as opened or created.
    const char* memo_path() const { return path_.c_str(); }
    bool is_dbase_iv_layout() const { return layout_iv_; }
    // While set (during the table's record moves of a pack), memo fields
    // write back the references they read instead of new memos.
    void set_holding_references(bool on) { holding_ = on; }
    bool holding_references() const { return holding_; }

    static constexpr int32_t kBlock3 = 512;
    // A header's next free block past the end of the file is followed (the
    // file grows to it) unless it lies beyond this offset: no dBASE or
    // FoxPro program writes memo files past 2 GB, so such a word is damaged.
    static constexpr int64_t kFarthestHeaderEnd = int64_t{1} << 31;

    // ---- locks, coherence and the table's pack ---------------------------------
    // Shared-mode lock over the memo file; the next write takes the file's
    // end (and free chain) from the file again.
    bool lock(bool exclusive);
    void unlock();
    // When a pack elsewhere replaced the memo file, opens it again by name.
    int32_t reopen_if_replaced(Environment* ev, bool check_inode);
    void mark_file_replaced() { file_.mark_replaced(); }
    // Reads of the memo file through the block cache (on by default).
    void set_cached(bool on) { file_.set_cached(on); }
    // The system error of the last memo read that failed on a read call (not
    // on the file's content); taken (and cleared) by the memo field.
    int take_io_error() {
        int e = io_error_;
        io_error_ = 0;
        return e;
    }
    // Set before topen: the memo file is opened for reading only.
    void set_read_only(bool on) { read_only_ = on; }
    // A new, empty memo file of this layout at `path` (which must not exist)
    // for a pack to copy the memos into; null with *rc (or errno) set.
    virtual dbt* new_pack_target(Environment* ev, const std::string& path, int32_t* rc);
    // Last touches and a sync before the packed file replaces this one.
    bool finish_pack_target(dbt* original);
    // Removes the packed file of a pack that failed.
    void discard_pack_target();
    // Takes over the packed file once it has been renamed over this one.
    void take_pack_target(dbt& fresh);
    // While on, memo reads are served from a large read-ahead window (a pack
    // reads the memos mostly in file order; nothing writes this file then).
    void set_pack_reading(bool on);

protected:
    // The memo file name of a table: its last character above 0x20 becomes 't'.
    static void memo_name(const char* table_name, char out[256]);
    // Opens `name`, or, when no file of exactly that name exists, the file of
    // the same directory whose name differs from it only in letter case.
    // Refuses a memo name that is the table's own file.
    bool open_memo_path(const char* name, const char* table_name);
    static bool is_table_name(const char* memo, const char* table);
    // Creates a temporary file beside the memo file for a pack.
    bool create_pack_file(io::File& out, std::string& path);
    // Makes the packed temporary file the memo file: renames it over the
    // memo file and takes its handle.
    bool install_packed(io::File& packed, const std::string& packed_path);
    // Drives a pack: the table copies every record's memos into `fresh`
    // (already set up on a temporary file) and the records take the new
    // references; the packed file then replaces the memo file in one rename.
    // On any failure the records get their old references back.
    int32_t pack_records(Environment* ev, zeldbf* table, dbt* fresh, const std::string& fresh_path);
    // The last steps of a pack_records: the packed file finished, synced and
    // renamed over the memo file.
    bool commit_pack(dbt* fresh, const std::string& fresh_path);
    // Creates the packed file at `path` for `fresh` (a new object of this
    // layout) with this file's permissions; on failure `fresh` is freed
    // and false returned with errno kept.
    bool start_pack_target(dbt* fresh, const std::string& path);
    // Last touches to the packed file before it replaces the memo file.
    virtual bool finish_pack(dbt& fresh);
    // Takes over the packed file's state once it is the memo file.
    virtual void adopt_packed(dbt& fresh);
    int32_t raise(Environment* ev, int32_t code, const char* fmt, ...)
        __attribute__((format(printf, 4, 5)));
    // A writable scratch of at least `size` bytes (reused, grows only).
    unsigned char* scratch(size_t size);
    // Takes the file's end from the file when another object of the process
    // wrote it, or a shared-mode lock was taken, since this object last did.
    virtual void refresh_if_stale();
    // Re-reads what the object keeps of a file it opened again.
    virtual int32_t refresh_after_reopen();
    // dBASE III: next_block_ from the header's next free block and the end
    // of the file, whichever lies further (never moving back).
    void take_next_block();
    // dBASE III: terminates a memo cut off at the file's end before the file
    // grows past it.
    bool close_cut_memo();
    // dBASE III: the file's length, asked only when it is not known: it is
    // taken where the file's end is read (take_next_block) and follows this
    // object's own writes, for as long as no other object of the process
    // wrote the file (its write count) and it is the same file.
    int64_t file_end();
    void note_end(int64_t length);
    bool stale() const { return stale_ || file_.foreign_writes() != foreign_seen_; }
    // Memo bytes at `offset`, through the pack's read window when it is on:
    // the bytes read (fewer only at the end of the file) or -1.
    ssize_t read_bytes(int64_t offset, void* buf, size_t n);
    // A packed copy is written front to back: its writes are gathered and go
    // out in large sequential writes (written_at says where the file ends
    // when everything gathered is written).
    bool write_bytes(int64_t offset, const void* buf, size_t n);
    bool flush_gathered();
    void mark_fresh() {
        stale_ = false;
        foreign_seen_ = file_.foreign_writes();
    }

    int32_t next_block_ = 0;
    char filename_[256] = {};
    io::File file_;
    int32_t memoblocks_ = 0;
    char packing_ = 0;
    std::string path_;
    bool layout_iv_ = false;
    bool holding_ = false;
    std::vector<unsigned char> scratch_;
    bool stale_ = false;
    bool read_only_ = false;
    bool keeps_next_word_ = false;  // dBASE III: the header's first word is kept up to date
    bool gathering_ = false;        // a packed copy being built: writes are gathered
    std::vector<unsigned char> gathered_;
    int64_t gathered_at_ = 0;       // file offset of gathered_[0]
    bool pack_reading_ = false;
    std::vector<unsigned char> window_;
    int64_t window_at_ = 0;
    size_t window_len_ = 0;
    int io_error_ = 0;
    uint64_t foreign_seen_ = 0;
    // What file_end knows: the length (-1 not known), the file's write count
    // then, and the file it is of (held, so that no other file state can
    // take its address).
    int64_t end_ = -1;
    uint64_t end_writes_ = 0;
    std::weak_ptr<io::FileState> end_file_;
    const io::FileState* end_state_ = nullptr;

private:
    // Memo reads that walk forward through the file (a scan of the table)
    // are served from a window read at once: the kernel then copies the
    // file in large pieces. The window holds while no write of the process
    // reached the file and its reads go through the block cache (the same
    // rule as cached blocks); it is checked on every read.
    ssize_t read_walking(int64_t offset, void* buf, size_t n);
    std::vector<unsigned char> walk_;
    int64_t walk_at_ = 0;
    size_t walk_len_ = 0;
    uint64_t walk_writes_ = 0;                // the file's write count when the window was read
    std::weak_ptr<io::FileState> walk_file_;  // the file it was read from (alive: then walk_state_ is it)
    const io::FileState* walk_state_ = nullptr;
    int64_t last_end_ = -1;                   // where the previous read ended
    uint64_t last_writes_ = 0;                // the file's write count at the previous read
    int forward_reads_ = 0;                   // reads in a row just after the previous one
};

// Memos longer than this many bytes are failed reads (the value is empty and
// the record keeps its reference). Process-wide; 64 MB unless set.
void set_memo_size_limit(size_t bytes);
size_t memo_size_limit();

class dbt_iv : public dbt {
    ZEL_CLASS_DECL(dbt_iv)
public:
    dbt_iv();
    ~dbt_iv() override { ZEL_TRACE("dbt_iv", "somUninit"); }
    explicit dbt_iv(som_uninit_t) : dbt(som_uninit) { layout_iv_ = true; }

    virtual int32_t dbt_iv_build_temp(Environment* ev, int32_t unused, io::File* temp,
                                      int32_t block_size);
    virtual int32_t pack_dbt_iv(Environment* ev, zelmemo* field);
    virtual void dbtiv_create(Environment* ev, const char* filename, int32_t block_size);

    int32_t topen(Environment* ev, const char* table_name) override;
    int32_t twrite(Environment* ev, zelmemo* field, int16_t mode) override;
    int32_t tpack(Environment* ev, zeldbf* table) override;

    bool read_memo(Environment* ev, zelmemo* field, int32_t block, int32_t* length) override;
    int32_t write_memo(Environment* ev, zelmemo* field, int32_t* block) override;
    int32_t pack_memo(Environment* ev, zelmemo* field, int32_t* block) override;

    // The dBASE IV length setting: when on (the default), the length word of
    // a memo counts the 8 header bytes as well (as dBASE IV itself writes it)
    // and a reader takes memos of the text-only form by their shape; when off
    // every length word is the text length alone. The process default
    // applies to objects created after it is set.
    static void set_default_length_includes_header(bool on);
    static bool default_length_includes_header();
    void set_length_includes_header(bool on) { length_includes_header_ = on; }
    bool length_includes_header() const { return length_includes_header_; }

    static constexpr uint32_t kMemoMarker = 0x0008FFFF;

private:
    struct WriteCodes;
    int32_t store(Environment* ev, zelmemo* field, bool write_empty, const WriteCodes& codes,
                  int32_t* block);
    struct Placement {
        int32_t block;
        int32_t prev;
        bool at_end;
    };
    // Walks the free chain for a memo of `needed` blocks; 0 or a code.
    int32_t find_place(Environment* ev, int32_t needed, int32_t code_memo, int32_t code_eof,
                       Placement* out);
    // The length word rule (at read_memo): 1 when the memo at `offset` with
    // word `stored` has the shape of a text-only memo, 0 when not, -1 when a
    // read call failed.
    int written_text_only(int64_t offset, uint32_t stored, const char* after);
    // Writes marker, length and text at the placement and links the chain;
    // `codes` are the codes for marker, length, text and link failures.
    int32_t put_memo(Environment* ev, const char* text, uint32_t length, const Placement& where,
                     int32_t needed, const int32_t codes[4], const char* fmt);

    bool finish_pack(dbt& fresh) override;
    void adopt_packed(dbt& fresh) override;
    void refresh_if_stale() override;
    int32_t refresh_after_reopen() override;
    dbt* new_pack_target(Environment* ev, const std::string& path, int32_t* rc) override;
    int64_t file_length();

    int32_t next_free_ = 0;
    uint32_t run_next_ = 0;       // the free run find_place chose: its link
    uint32_t run_size_ = 0;       // and its size in blocks
    bool length_includes_header_ = true;
    int64_t known_length_ = -1;   // file length after our own writes, -1 unknown
    bool head_known_ = false;     // next_free_ is the header's first word as on disk
};

ZEL_CLASS_EXTERN_INTERNAL(dbt);
ZEL_CLASS_EXTERN_INTERNAL(dbt_iv);

}  // namespace zel
