// zeldbf: one DBF table while it is open.
//
// The table keeps the 32-byte header image, a record buffer holding the
// current record (deletion flag first), one field object per column bound to
// that buffer, and the file. Every operation takes the Environment first,
// never throws, raises its failures into the Environment and returns a code
// (0 for success). See docs/formats.md for the codes and messages.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zeldbf/codes.h"
#include "zeldbf/fields.h"
#include "zeldbf/frame.h"

namespace zel {

class dbt;
class RecordSource;
namespace dbf {
class TableFile;
struct IndexSet;
struct PackedCopy;
}  // namespace dbf

// What a table knows of its memo file.
struct MemoFileInfo {
    const char* path;        // the memo file as opened or created
    bool open;               // the file is open
    bool dbase_iv_layout;    // dBASE IV layout (else dBASE III)
    int32_t block_size;      // bytes per block
    bool length_includes_header;  // dBASE IV length setting of this file
    bool foxpro_layout;      // a FoxPro memo file (.fpt)
};

// The header's fields, decoded (see zeldbf::header_fields).
struct TableHeader {
    unsigned char version;    // version byte
    int year, month, day;     // date of last update: a year byte below 80 is 20xx, any other 19xx
                              // (dBASE counts from 1900, FoxPro within the century); all 0: no date
    uint32_t record_count;    // records the header counts
    uint16_t header_length;   // bytes before the first record
    uint16_t record_length;   // bytes per record, deletion flag included
    bool production_index;    // the production index flag
    unsigned char language_driver;  // byte 29: the code page's language driver ID
};

// How import, import_csv and put_checked treat a value (see
// zeldbf::import). With `as_is` the text is stored as read, as the base
// operations store it; otherwise a value its field cannot hold refuses the line.
//
// Every import reads at most `max_line_bytes` bytes of one line (a CSV
// record: its quoted line ends included) and holds no more than a few
// times that in memory. A longer line is refused (kLineTooLong) and stops
// the import there: nothing of it is written, the lines before it are
// appended, and nothing after it is read (without a line end in sight,
// where the next line starts is unknown; an unclosed CSV quote or a file
// that is no text at all would otherwise be read to its end, which
// /dev/zero never reaches). The default, 16 MiB, is far above any record
// of fields (at most 65535 bytes a character value, in UTF-8 up to four
// times that, doubled quotes) and leaves room for long memo texts; a table
// with larger memo values needs a larger limit.
inline constexpr size_t kImportLineLimit = size_t{16} << 20;
struct ImportOptions {
    bool as_is = false;      // store every value as read, refuse nothing
    bool truncate = false;   // cut a character value to the field instead of refusing it
    size_t max_line_bytes = kImportLineLimit;  // the longest line read (0: the default)
};

// What export_ and export_csv write.
struct ExportOptions {
    bool skip_deleted = false;   // leave out deleted records
    // CSV: a last column _deleted, "true" for a deleted record, "false" for
    // a live one (import_csv reads it back as the deletion mark).
    bool deleted_column = false;
    // CSV: a memo value of bytes (binary_value) as kBase64Prefix and its
    // base64, which import_csv turns back into the bytes; so is a text
    // value that starts with the prefix itself.
    bool base64_binary = false;
};

// Why a value or a line was refused.
enum class RefusalKind {
    kNotANumber,       // a numeric field's value is not a plain decimal number
    kNumberTooWide,    // the number does not fit the field's length and decimals
    kBadDate,          // not a date given as YYYYMMDD or YYYY-MM-DD
    kBadLogical,       // not one of T F Y N ? (either case)
    kTextTooLong,      // a character value longer than its field
    kWriteRefused,     // Write refused the record (its code is in `code`)
    kUnconvertible,    // a character the table's code page cannot hold, or text that is no UTF-8
    kLineTooLong,      // a line longer than ImportOptions::max_line_bytes: the import stopped there
    kOpenQuote,        // CSV: a quote still open at the end of the input
    kTooManyValues,    // more values on the line than the table has fields (`value`: the text beyond them)
    kNulByte,          // a NUL byte in a value other than a memo text
};

// One refused line of an import, or one refused value of put_checked.
struct ImportRefusal {
    long line = 0;            // 1-based line of the input file where the record starts
    std::string field;        // the field's name (empty for kWriteRefused and the refusals of a whole line)
    RefusalKind kind = RefusalKind::kNotANumber;
    std::string value;        // the value as read (an import keeps at most its first 256 bytes)
    int16_t code = 0;         // Write's code for kWriteRefused
};
// A short English text for a refusal kind ("not a number", ...).
ZELDBF_API const char* refusal_text(RefusalKind kind);

// What an import did: lines read and appended, and every refusal in line
// order (at most one a line: the first field that refused it).
struct ImportReport {
    long lines = 0;
    long appended = 0;
    std::vector<ImportRefusal> refusals;
};

// The dBASE IV length setting, process-wide default for memo files opened
// from now on: on (the default), memo length words count the 8 block header
// bytes, as dBASE IV, TDbf, Perl's XBase and Xbase64 write them, and memos of
// the text-only form (this library's earlier default) still read right by
// their shape; off, every length word is written and read as the text length
// alone.
ZELDBF_API void set_dbase4_memo_length_includes_header(bool on);
ZELDBF_API bool dbase4_memo_length_includes_header();

// The block cache: blocks of the table, memo and index files the process
// reads are kept in memory, least recently used out, within this budget in
// bytes (process-wide; unless set, a sixteenth of the machine's memory, at
// least 8 MB and at most 64 MB, taken only as blocks are read; 0 turns it
// off). See docs/library.md.
ZELDBF_API void set_block_cache_size(size_t bytes);
ZELDBF_API size_t block_cache_size();

class ZELDBF_API zeldbf : public SOMObject {
    ZEL_CLASS_DECL(zeldbf)
public:
    // Default initialisation: allocates the message buffer.
    zeldbf();
    // Storage only; call usingfilename (or a later definition initializer).
    explicit zeldbf(som_uninit_t);
    // Releases whatever the table still holds. Call Close first: only Close
    // writes the header back.
    ~zeldbf() override;

    // ---- attributes -----------------------------------------------------------
    virtual int32_t _get_current_record(Environment* ev);
    virtual int32_t _get_record_count(Environment* ev);
    virtual int32_t _get_field_count(Environment* ev);
    virtual int32_t _get_new_record_size(Environment* ev);
    virtual void _set_new_record_size(Environment* ev, int32_t value);
    virtual unsigned char _get_deleted(Environment* ev);

    // ---- open, close, navigation and editing --------------------------------
    virtual int16_t Open(Environment* ev, const char* filename);
    virtual int16_t Read(Environment* ev);
    virtual int16_t Write(Environment* ev);
    virtual int16_t GoTo(Environment* ev, int32_t record);
    virtual int16_t Update(Environment* ev);
    virtual int16_t Close(Environment* ev);
    // The field at a position from 0, or null. Defined here: a scan asks
    // for every field of every record.
    virtual zelfield* field(Environment* ev, int32_t index) {
        if (trace_level() > 0) [[unlikely]]
            return field_traced(ev, index);
        if (index < 0 || index >= field_count_ || static_cast<size_t>(index) >= fld_root_.size()) return nullptr;
        return fld_root_[static_cast<size_t>(index)];
    }
    virtual zelfield* field_by_name(Environment* ev, const char* name);
    virtual int16_t Read_prev(Environment* ev);
    virtual int16_t Delete(Environment* ev);
    virtual int16_t Undelete(Environment* ev);
    virtual int16_t Pack(Environment* ev);
    // Gives every field its type's blank, as a new record should start:
    // blanks in text, number, date and logical columns and in 10-byte memo
    // references, zero bytes in FoxPro's binary columns and 4-byte memo
    // references, and null in every column that may be null. Only the
    // fields change; the next Write appends them. 0, or 1 when not open.
    int16_t blank_record(Environment* ev);

    // ---- bulk append ------------------------------------------------------------
    // Appends `count` records laid end to end in `records`, record_length()
    // bytes each, as they go in the file (the deletion flag first, memo
    // references already made). The records go out in large writes, each
    // of whole records with the end mark after them and followed by one
    // header write that counts them. When the call returns 0, every record
    // is in the file and counted; a process killed during the call leaves a
    // whole prefix of the records counted (possibly none), never a part of
    // one and never a count beyond the records in the file. With indexes
    // attached or in shared mode the records go one at a time through the
    // path of Write, which keeps every index in step. 0, or the code of the
    // first record that failed (the ones before it are appended); the
    // current record is the last one appended.
    int16_t append_batch(Environment* ev, const char* records, uint32_t count);
    // Adds the record the fields show to a run for append_batch, as Write
    // would append it: every field flushed into the record buffer (a memo
    // field writes its text to the memo file now) and the buffer's bytes,
    // with a live deletion flag, added at the end of `run`. 0, or the
    // failing field's code (nothing is added).
    int16_t stage_record(Environment* ev, std::vector<char>& run);

    // Initializer for an object made with som_new_uninit: opens the table.
    virtual int16_t usingfilename(Environment* ev, void* ctrl, const char* filename);

    // ---- memo binding ---------------------------------------------------------
    virtual void change_memo_dbt(Environment* ev);
    virtual void change_dbt(Environment* ev, dbt* memo_file);
    virtual int16_t pack_rec(Environment* ev);
    dbt* memo_file() const { return memo_file_; }
    // False for a table without memo file.
    bool memo_file_info(MemoFileInfo* out) const;
    // The dBASE IV length setting for this table's memo file.
    void set_memo_length_includes_header(bool on);

    // ---- record input/output and header --------------------------------------
    virtual int16_t read_db_header(Environment* ev);
    virtual int16_t mark_eof(Environment* ev);
    virtual int16_t update_db_header(Environment* ev);
    virtual zelfield** get_fld_root(Environment* ev);
    virtual unsigned char* get_header(Environment* ev);
    virtual int16_t read_rec(Environment* ev);
    virtual int16_t write_rec(Environment* ev);
    virtual int16_t goto_rec(Environment* ev, int32_t record);
    virtual int16_t update_rec(Environment* ev);

    // ---- code page of the table's text -------------------------------------------
    // The code page in effect: the one set with set_codepage, else the one
    // header byte 29 (the language driver) names; 0 when unknown. The byte
    // API (get, put, get_buffer) always gives the stored bytes; get_text and
    // put_text on the fields, export and import convert with this code page
    // (with 0, text is taken as UTF-8 as it is).
    int codepage() const;
    // Overrides the header's code page for this object (0: back to the
    // header's); the header is not changed. Applies at once.
    void set_codepage(int codepage);
    // Whether export and import convert text between the code page and
    // UTF-8 (on by default); off, they move the stored bytes.
    void set_text_conversion(bool on) { convert_text_ = on; }
    bool text_conversion() const { return convert_text_; }
    // Lines (1-based, header line counted in CSV) the last import refused
    // whole because a value could not be stored: a character the code page
    // cannot hold, text that is no UTF-8, a typed FoxPro value that does not
    // parse. The import then returns 1580 naming the first.
    const std::vector<long>& unconvertible_lines() const { return unconvertible_lines_; }

    // ---- access modes --------------------------------------------------------------
    // Read-only: set before Open. Nothing is ever written to the table, its
    // memo file or its indexes; Close writes nothing; writing operations give
    // 1004. A file the process may not write opens this way with warning 6.
    void set_read_only(bool on) { want_read_only_ = on; }
    bool is_read_only() const { return open_ok_ ? read_only_ : want_read_only_; }
    // Shared mode (off by default): Write, Update, Delete, Pack and memo
    // writes take POSIX advisory locks on the table and memo file, appends
    // re-read the header first, reads take a shared lock and read-ahead is
    // off, so that processes sharing a table in this mode never lose or mix
    // a record or memo. Any time; applies from the next operation.
    void set_shared(bool on);
    bool is_shared() const { return shared_; }
    // Sequential read-ahead (on by default). Turn it off for a table that
    // other processes write while this one reads it.
    void set_read_ahead(bool on);
    bool read_ahead() const { return read_ahead_; }

    // ---- read-only views for tools and tests ---------------------------------
    // The header image's fields (of the open table, or of the table being
    // defined).
    TableHeader header_fields() const;
    // Sets or clears the production index flag of the header image; for a
    // table being defined (before DBFdefined) it decides the memo layout
    // and whether an MDX file is created.
    void set_production_index_flag(bool on);
    // Header byte 29 of a table being defined (before DBFdefined).
    void set_language_driver(unsigned char id);
    // The message buffer (256 bytes, always terminated).
    const char* message() const { return msg_ ? msg_.get() : ""; }
    const char* filename() const { return filename_; }
    bool is_dbase_iv() const { return dbase_iv_ != 0; }
    int32_t data_offset() const { return data_offset_; }

    static constexpr size_t kMessageSize = 256;
    static constexpr size_t kFilenameSize = 256;
    static constexpr size_t kWindowSize = 64 * 1024;  // read-ahead for sequential reads

private:

    int16_t not_open(Environment* ev);
    int16_t fail(Environment* ev, int16_t code, const char* fmt, ...)
        __attribute__((format(printf, 4, 5)));
    void clear_message() {
        if (msg_) msg_[0] = '\0';
    }
    void release_fields();
    int16_t set_deletion_flag(Environment* ev, char flag);
    int16_t position_and_read(Environment* ev, int32_t record);
    // Read's step to the next record when it lies in the read-ahead window
    // and nothing else needs a look (no index, not shared, no tracing).
    bool read_next_in_window(Environment* ev, int16_t* rc);
    int16_t fields_from_record(Environment* ev, bool tracing);
    // Blanks the record buffer and refreshes the fields from it.
    void show_blank_record(Environment* ev);
    int16_t write_record_buffer(Environment* ev, int16_t code);
    int16_t validate_structure(Environment* ev, int64_t file_length);
    // Open's parts: the field descriptors read and checked, and the records
    // the file holds beside those its header counts.
    int16_t read_descriptor_area(Environment* ev, std::vector<unsigned char>* desc, size_t* have, int* read_errno);
    void check_records_held(Environment* ev, int64_t file_length, int16_t* result);
    uint32_t records_in_file(int64_t file_length) const;
    bool take_flavour();
    int16_t read_only_refusal(Environment* ev);
    // Completes or undoes what an interrupted Pack left beside the table.
    int16_t recover_pack(Environment* ev);
    // Reopens the table and memo file when a pack elsewhere replaced them.
    inline int16_t follow_replacement(Environment* ev);
    int16_t reopen_if_replaced(Environment* ev);
    // Takes the record count from the file when another object or process
    // may have appended since it was last read.
    int16_t refresh_record_count(Environment* ev);
    inline bool header_may_be_stale() const;
    // Shared-mode locks around one writing operation (no-ops otherwise).
    int16_t lock_for_write(Environment* ev, bool with_memo);
    void unlock_after_write();
    // Pack: the copier writes the packed files, the commit protocol moves
    // them into place, the hand-over makes them this table's (pack.cpp).
    int16_t pack_into_files(Environment* ev);
    bool pack_copy(Environment* ev, dbf::PackedCopy& copy);
    bool pack_memo_target(Environment* ev, dbf::PackedCopy& copy, class dbt* memo);
    bool pack_record_memos(Environment* ev, dbf::PackedCopy& copy, class dbt* memo, uint32_t record);
    void take_packed_files(Environment* ev, dbf::PackedCopy& copy);
    int16_t lock_table_exclusive(Environment* ev);
    int16_t write_appended(Environment* ev);
    // Before the first append after Open: the last record of a file cut
    // short gets its missing bytes as blanks (what reads showed of it), so
    // that the new record follows it whole and no hole of zero bytes is left.
    int16_t mend_cut_record(Environment* ev);
    // append_batch without clearing the message (an import's run of lines);
    // `show_last`: the fields show the last record appended.
    int16_t append_run(Environment* ev, const char* records, uint32_t count, bool show_last);
    // The field class of a column, from its descriptor (FoxPro's binary
    // columns need the length as well as the letter).
    zelfield* make_field_for(const unsigned char* descriptor);
    bool foxpro_memo(const unsigned char* descriptors) const;
    void bind_null_flags(Environment* ev);
    // Hands the code page in effect to every field.
    void apply_codepage();
    int64_t record_offset(int32_t record) const {
        return (static_cast<int64_t>(record) - 1) * record_length() + data_offset_;
    }
    // Positioned transfers of the DBF file that keep the read-ahead window
    // in step with what is written.
    ssize_t read_record_bytes(int64_t offset, char* buf, size_t n);
    bool write_file_bytes(int64_t offset, const void* buf, size_t n);
    inline void drop_window();
    // Keeps the files other processes may write out of the block cache.
    void apply_cache_mode(Environment* ev);
    // Record count (bytes 4 to 7) and record length (10, 11) of the header image.
    uint32_t header_record_count() const {
        return static_cast<uint32_t>(header_[4]) | (static_cast<uint32_t>(header_[5]) << 8) |
               (static_cast<uint32_t>(header_[6]) << 16) | (static_cast<uint32_t>(header_[7]) << 24);
    }
    void set_header_record_count(uint32_t count);
    uint16_t record_length() const {
        return static_cast<uint16_t>(header_[10] | (header_[11] << 8));
    }
    void open_memo_file(Environment* ev, int16_t* result);
    // Rewrites the memo areas of record `record` with `areas` (the bytes of
    // every memo column in column order), leaving the rest of the record.
    bool restore_memo_areas(int32_t record, const char* areas);
    // Memo areas of the record buffer, in column order, appended to `out`.
    void save_memo_areas(std::vector<char>& out) const;

public:
    // The table as the index code sees it (records, fields, attached indexes).
    RecordSource& record_source();
    class TableRecords;  // its implementation (src/table/table_file.h)

    // The memo file's pack: every record's memos copied from `from` into
    // `fresh` and the records given the new references, then `commit` (the
    // memo file's finish, sync and rename). On any failure every record has
    // its old references back; 0 or the code raised.
    int32_t move_memo_references(Environment* ev, dbt* from, dbt* fresh, const std::function<bool()>& commit);

private:

    // ---- index steps (index_binding.cpp) ------------------------------------------
public:
    // ---- indexes -----------------------------------------------------------------
    // Every attached index follows every GoTo, Read, Read_prev, Write, Update
    // and Pack. An index the table cannot use (unknown key field, damaged or
    // foreign anchor, missing file) is refused with its code and not kept.
    virtual int16_t attach_index(Environment* ev, const char* ndx_name);
    // Makes the index of that name (the file name as attached or created,
    // any letter case) give Read, Read_prev and find their order, from its
    // first key on: its 1-based position, or 0 when none has that name. A
    // null or empty name returns to record order (0).
    virtual int16_t use_index(Environment* ev, const char* name);
    // Creates, fills and attaches a new NDX file; `expression` is not changed.
    virtual int16_t createindex(Environment* ev, const char* ndx_name, const char* expression);
    virtual int16_t buildindex(Environment* ev);
    // Positions on the first record whose key in the active index is not below
    // `key`: 0, 1300 (no active index), 1310 (none), 1320.
    virtual int16_t find(Environment* ev, const char* key);
    // Rebuilds every attached index from the records (an empty table gets
    // empty trees).
    virtual int16_t reindex(Environment* ev);
    virtual void reset_index(Environment* ev, int32_t flag);
    virtual int16_t create_mdx(Environment* ev);
    // First cell of the index list (each cell's item is an ndx), or null.
    virtual list* get_index_list(Environment* ev);
    // Appends an index the caller made and attached; the count follows and
    // the table does not free it.
    virtual void set_index_list(Environment* ev, class ndx* index);
    virtual int32_t get_mdx_handle(Environment* ev);
    virtual void set_mdx_handle(Environment* ev, int32_t value);
    // Back to record order after use_index.
    void use_record_order();
    class ndx* active_index() const;
    int16_t index_count() const { return index_count_; }
    // The index at a 0-based list position, or null.
    class ndx* index_at(int position) const;

    // ---- production index (MDX tags) -------------------------------------------
    // Open of a table whose production index flag is set opens TABLE.mdx
    // (any letter case) and every tag, in tag order, first in the list; when
    // the file or a tag cannot be used Open completes with warning 10 and no
    // tag is kept for it.
    // add_tag: appends an undefined tag (last cell of get_index_list) for
    // mdx_add_tag; 0, or 1410 "No MDX file". The undefined tag follows no
    // record until mdx_add_tag defined it.
    virtual int16_t add_tag(Environment* ev);
    // add_tag and mdx_add_tag in one: the tag is filled from the records, the
    // current record is read again, and a refused tag leaves the list.
    int16_t add_tag(Environment* ev, const char* name, const char* expression);
    // Drops the tag of that name (any letter case) from the list and the
    // file; the tags behind it move down a slot. 0 or 1400.
    virtual int16_t drop_tag(Environment* ev, const char* tag_name);
    // A FoxPro table: the tags of `source`'s structural CDX made again in
    // this table's (name, key expression, FOR clause, descending, unique and
    // candidate flags; MACHINE collation), filled from this table's records,
    // in one rewrite of the file. Tags whose key this table cannot build
    // (a column it lacks) are left out and named in *left_out ("A, B").
    int16_t add_tags_like(Environment* ev, zeldbf* source, std::string* left_out);
    class mdxfile* production_index() const;
    // A FoxPro table's structural compound index (TABLE.cdx, opened when
    // header byte 28 has bit 0x01 set), or null. Its tags are in the index
    // list; add_tag and drop_tag on a FoxPro table change this file, making
    // it (and setting the flag) for the first tag.
    class cdxfile* structural_index() const;

private:
    void open_production_index(Environment* ev, int16_t* result);
    // The structural CDX of a FoxPro table (cdx_binding.cpp).
    void open_structural_cdx(Environment* ev, int16_t* result);
    bool cdx_first_left_in_place();
    int16_t cdx_flag_first(Environment* ev);
    bool cdx_instead_of_mdx() const;
    void repair_structural_cdx(Environment* ev, int16_t* result);
    int16_t cdx_add_tag(Environment* ev, const char* name, const char* expression);
    int16_t cdx_drop_tag(Environment* ev, const char* name);
    int16_t cdx_rewrite(Environment* ev, std::vector<class cdx*> tags);
    int16_t cdx_add_defined(Environment* ev, std::vector<class cdx*> tags, const std::vector<class cdx*>& made);
    // The new file of a rewrite beside the CDX, named in the marker first
    // (*logged_at: where its line starts), and its removal afterwards.
    int16_t cdx_begin_rewrite(Environment* ev, std::string* fresh_path, int64_t* logged_at);
    void cdx_end_rewrite(const std::string& fresh_path, int64_t logged_at);
    // Shared mode: tags another writer added to the structural CDX are
    // taken up (the directory read again).
    void follow_cdx_directory(Environment* ev);
    // Another table object of the process moved a new CDX over the one
    // this table holds: it is opened again and every tag found again in it.
    int16_t follow_replaced_cdx(Environment* ev);
    // Shared mode: add_tag and drop_tag under the table's exclusive lock,
    // with the record count and the tags as the files hold them now.
    int16_t cdx_lock_for_rewrite(Environment* ev);
    // add_tag and drop_tag of the production index, and the lock and index
    // step they run in (shared mode).
    template <typename Step>
    int16_t tag_table_step(Environment* ev, Step step);
    int16_t mdx_add_tag_step(Environment* ev, const char* name, const char* expression);
    int16_t mdx_drop_tag_step(Environment* ev, const char* tag_name);
    // A failed drop_tag: its logged tag table put back at once (or tags and
    // index writes refused until the table is opened again).
    int16_t tag_change_failed(Environment* ev, int16_t rc, const std::vector<unsigned char>& log, int64_t log_at,
                              const std::vector<class mdx*>& moved);
    int16_t refuse_unsettled_tags(Environment* ev);
    void relink_index_cells();
    void unlink_index(class ndx* index);
    // Before Pack changes any record: refuses tags whose keys this library
    // does not build (5280). 0 otherwise.
    int16_t index_before_pack(Environment* ev);
    int16_t refuse_foreign_tags(Environment* ev);
    // What the table keeps of its indexes and of the "indexes in flux"
    // marker (src/table/index_set.h); the objects it created are freed with
    // it (Close frees them too).
    using IndexSet = dbf::IndexSet;
    std::unique_ptr<dbf::IndexSet> index_state_;
    dbf::IndexSet& indexes_;
    void append_index(class ndx* index, bool owned);
    // Rebuilds every index; the current record is read again afterwards.
    int16_t rebuild_indexes(Environment* ev);
    void reread_current(Environment* ev, int32_t record);

    // The record operations call these at their seams; each returns 0 or the
    // code it raised. Without attached indexes they do nothing.
    int16_t index_after_goto(Environment* ev);
    int16_t index_after_read(Environment* ev);
    // Before the record buffer is written: duplicate checks of unique indexes.
    int16_t index_before_write(Environment* ev, bool update);
    int16_t keys_from_disk(Environment* ev);
    // After the record buffer was written: key insertion or replacement.
    int16_t index_after_write(Environment* ev, bool update);
    // After an Update: each key in indexes_.vacated goes to the lowest-numbered
    // other record that has it.
    int16_t index_hand_over(Environment* ev, int32_t updated);
    // After Pack renumbered the records.
    int16_t index_after_pack(Environment* ev);
    // A Write whose header write failed: the record's entries are removed.
    void index_undo_append(Environment* ev, int32_t record);
    // A record write failed after the index checks: the record on disk may
    // be torn, so the marker stays for a rebuild.
    void index_write_failed();
    // Shared mode, under the lock: every index re-reads its root and counter.
    int16_t reload_indexes(Environment* ev);
    int16_t follow_other_objects(Environment* ev, class ndx* x = nullptr);
    void follow_tag_table(Environment* ev);
    int16_t reload_one(Environment* ev, class ndx* index);
    // Close: closes and releases the indexes.
    void index_close(Environment* ev);
    // ---- the "indexes in flux" marker (index_marker.cpp) ----
    // Before the first change of a table with indexes: writes the marker
    // (naming every NDX file attached and `extra`) and holds it. 0 or 5070.
    int16_t mark_indexes(Environment* ev, const char* extra = nullptr);
    // Adds one NDX file to a marker this table holds.
    int16_t marker_add(Environment* ev, const char* ndx_path);
    // Open: a marker nobody holds means the last writer did not finish.
    void marker_at_open(Environment* ev);
    // End of Open: rebuilds the tags a stale marker covers.
    void marker_repair_production(Environment* ev, int16_t* result);
    // Close: syncs the indexes and the table, then removes the marker when
    // every index agrees with the table and no other writer holds it.
    int16_t marker_at_close(Environment* ev);
    // Shared mode, under the table's exclusive lock: an index step opens
    // in the marker before it changes anything and ends before the lock
    // goes. A step left open is one whose writer died inside it: the next
    // locked step of any writer rebuilds the indexes first.
    int16_t marker_step_begins(Environment* ev);
    void marker_step_ends();
    bool marker_step_left_open();
    int16_t put_back_logged_tags(Environment* ev, class mdxfile* file);
    int16_t repair_after_dead_step(Environment* ev);
    // Before a search of a writer: a step left open is repaired first.
    int16_t repair_before_search(Environment* ev);
    // drop_tag: the old tag table logged in the marker before it changes,
    // and the log taken out again once the new one is on the device.
    int16_t marker_log_tags(Environment* ev, int64_t* log_at, std::vector<unsigned char>* log);
    int16_t marker_unlog_tags(Environment* ev, int64_t log_at);
    // A file made beside the table for a moment (a CDX written anew): named
    // in the marker before it exists, so that one a kill leaves is removed
    // when the marker is next found unheld (the log taken out as above).
    int16_t marker_log_file(Environment* ev, const std::string& path, int64_t* log_at);
    // A failed tag change: the logged table back in the file and the log
    // out of the marker; false when either could not be done.
    bool marker_undo_tags(const std::vector<unsigned char>& log, int64_t log_at);
    // Open: the tag table a stale marker logged goes back into the file.
    void marker_put_back_tags(Environment* ev, class mdxfile* file);
    // The NDX file is named by a stale marker.
    bool marker_names(const char* ndx_path) const;
    void marker_forget(const char* ndx_path);
    // The next (direction 1) or previous (-1) record in the active index's
    // order: 0 with *record set (-1 past either end), 1 when no index is
    // active (record order applies), or a code.
    int16_t index_step(Environment* ev, int direction, int32_t* record);
    // ---- end of index steps ----------------------------------------------------

    // ---- definition, sort, delimited text ----
public:
    // A new table is defined with defineDBF (a first field) or defineDBFusing
    // (the columns of an open table), then addfld, dropfld (set the column's
    // status letter to 'D' first) and modifyfld, and written by DBFdefined.
    // Close the object and Open the new file to add records.
    //
    // Field objects: one that addfld (or defineDBF) accepts belongs to the
    // table from then on and is freed by it; one it refuses stays the
    // caller's. After defineDBFusing, field(i) and field_by_name give the
    // copied columns (status letter 'D' drops one).
    //
    // A name that exists already starts no definition: the message "DBF name
    // already exists" is left in the buffer (not raised), definition_state()
    // stays 0, both initializers return kNameExists and a later DBFdefined
    // gives 4.
    virtual int16_t defineDBF(Environment* ev, void* ctrl, const char* filename, zelfield* first);
    // 0, kNameExists, 1001 (name too long), 1003 (this object holds an open
    // table), or 4 (the source's version is not supported; left in the
    // message buffer, not raised: the definition goes on).
    virtual int16_t defineDBFusing(Environment* ev, void* ctrl, const char* filename, zeldbf* source);
    virtual int16_t addfld(Environment* ev, zelfield* field);
    virtual int16_t dropfld(Environment* ev, zelfield* field);
    virtual int16_t modifyfld(Environment* ev, zelfield* field);
    // Writes the new table (header, descriptors, 0x0D, 0x1A) with its memo
    // file and its production index. Refused before anything is written:
    // 1720, 1725, 1730 (record too long, too many fields, no field kept),
    // kOwnFile (a new file would be a file of the source table),
    // kBesideExists (its memo file or production index exists already). A memo
    // file that cannot be created (1625) or a write that fails removes what
    // was written. A production index that cannot be created leaves the
    // table complete without one (header byte 28 cleared, warning 9).
    virtual int16_t DBFdefined(Environment* ev);
    // 0 none, 1 an open table's definition changed, 2 a new table.
    unsigned char definition_state() const { return definition_state_; }

    // Copies the table into `output` with its records (deleted ones
    // included) in the order of `keys` ("-AMOUNT+NAME"); equal keys keep
    // record order. A table with memo columns gets a copy of its memo file
    // beside the output. 0, 1600, 1610, 1620, 1630, 1635 (a record could not
    // be written), 1640 (the memo file could not be copied), kOwnFile, or
    // the code of a record read that failed. A failure after the output was
    // created removes it (and its memo file), when this call created it.
    virtual int16_t sort(Environment* ev, const char* output, const char* keys);

    // Delimited text: one line per record, the fields' texts separated by
    // the delimiter's low byte, CR LF after each line, no quoting.
    // (`export` is a C++ keyword, hence the underscore.) 0, 1500, 1505 (a
    // write failed), kOwnFile, or the code of a failed record read.
    virtual int16_t export_(Environment* ev, const char* path, int32_t delimiter);
    // Appends one record per line. 0, 1550, 1570 (a read failed), kOwnFile,
    // or 1560 when some lines were refused by Write (the others are
    // appended) or a line was longer than kImportLineLimit (the import
    // stopped there). Numeric values are stored right-aligned with the
    // field's decimals; memo values become the memo text.
    virtual int16_t import(Environment* ev, const char* path, char delimiter);
    // CSV (RFC 4180): a header line of field names, then one line per
    // record; values without trailing blanks (numbers and dates without
    // blanks either), quoted when they hold a comma, a quote, CR or LF.
    int16_t export_csv(Environment* ev, const char* path);
    int16_t export_(Environment* ev, const char* path, int32_t delimiter, const ExportOptions& options);
    int16_t export_csv(Environment* ev, const char* path, const ExportOptions& options);
    // Reads such a file: the header names the fields (any letter case,
    // any order; fields it does not name are left blank: binary zero in
    // FoxPro's binary columns, null where the column may be null). 1565
    // when a header name matches no field or names one twice; otherwise as
    // import.
    int16_t import_csv(Environment* ev, const char* path);
    // The same with value checks: unless options.as_is, a value its field
    // cannot hold (see RefusalKind), a NUL byte in a value other than a
    // memo text, values beyond the table's fields (unless all blank) and a
    // CSV quote still open at the end of the input refuse their line, which
    // is not appended; the other lines are. A checked line gives every
    // field a value: one it leaves out or empty is blank, null where the
    // column may be null (character columns too), and the _NullFlags
    // column's bits follow the values (its text in the input is ignored).
    // Every refusal is listed in *report (may be null) with its line number
    // and field; the result is then 1560, as when Write refuses lines. A
    // line Write refuses is listed as kWriteRefused. In every mode a line
    // longer than options.max_line_bytes is listed as kLineTooLong and ends
    // the import (1560 with its own message).
    int16_t import(Environment* ev, const char* path, char delimiter, const ImportOptions& options,
                   ImportReport* report);
    int16_t import_csv(Environment* ev, const char* path, const ImportOptions& options, ImportReport* report);
    // Checks `text` as import checks a value for `field` (a field of this
    // table) and stores it in the field's value (numbers right-aligned with
    // the field's decimals, dates as YYYYMMDD, logicals as one capital
    // letter, memo values as their text, which stays the caller's until
    // Write or Update): 0, or 1575 (raised, with the
    // field and the reason) and *refusal set when given. Nothing is written
    // to the file: Write or Update does that.
    int16_t put_checked(Environment* ev, zelfield* field, const char* text, const ImportOptions& options,
                        ImportRefusal* refusal);

    static constexpr int16_t kNameExists = codes::kNameExists;  // warning, not raised
    static constexpr int16_t kNoProductionIndex = codes::kNoProductionIndex;
    static constexpr int16_t kOwnFile = codes::kOwnFile;
    // DBFdefined: the memo file or production index the new table would
    // get exists already; nothing is written.
    static constexpr int16_t kBesideExists = codes::kBesideExists;

private:
    // Files of the source of defineDBFusing that the new table must not be.
    std::vector<std::string> protected_paths_;
    std::vector<std::unique_ptr<zelfield>> pending_fields_;  // added by addfld
    // The table's own files: the DBF file, its memo file, its index files
    // and its production index file name.
    void own_paths(std::vector<std::string>& out) const;
    // 0 when `path` is none of `paths` (compared as files), else kOwnFile.
    int16_t refuse_own_file(Environment* ev, const char* path, const std::vector<std::string>& paths);
    int16_t start_definition(Environment* ev, const char* filename);
    int16_t write_new_table(Environment* ev);
    // One run of sort: its key list, work area and output (sort.cpp).
    class SortRun;
    // The new table write_new_table writes (definition.cpp).
    class NewTable;
    int16_t add_memo_file(Environment* ev, bool dbase_iv_layout, dbt** out);
    int16_t import_lines(Environment* ev, const char* path, char delimiter, bool csv,
                         const ImportOptions* options = nullptr, ImportReport* report = nullptr);
    // One run of import_lines: its lexers, record assembler and batch writer.
    class ImportRun;
    int16_t export_lines(Environment* ev, const char* path, char delimiter, bool csv,
                         const ExportOptions* options = nullptr);
    // ---- end of definition, sort, delimited text ----

    // field with its trace line.
    zelfield* field_traced(Environment* ev, int32_t index);

    int32_t current_record_ = 0;
    int32_t record_count_ = 0;
    int32_t field_count_ = 0;
    unsigned char deleted_ = 0;
    int32_t new_record_size_ = 0;
    int32_t cut_record_ = 0;  // the record the file holds only the start of (0: none)
    char filename_[kFilenameSize] = {};
    std::unique_ptr<char[]> msg_;
    unsigned char header_[32] = {};
    std::vector<zelfield*> fld_root_;
    // Per field: read_rec marks its value stale instead of calling
    // read_buffer (the table's own field classes that do not override it).
    std::vector<unsigned char> lazy_fields_;
    bool all_fields_lazy_ = false;  // every field is lazy (no memo field to fetch)
    // The DBF file and the state of its transfers (src/table/table_file.h).
    std::unique_ptr<dbf::TableFile> file_;
    std::unique_ptr<char[]> record_;
    int16_t index_count_ = 0;
    int32_t data_offset_ = 0;
    unsigned char dbase_iv_ = 0;
    dbt* memo_file_ = nullptr;       // the memo file the memo columns use now
    dbt* owned_memo_ = nullptr;      // the memo file object this table created
    unsigned char definition_state_ = 0;
    bool open_ok_ = false;           // Open completed: records may be read and written
    bool want_read_only_ = false;    // open the next table read-only
    bool read_only_ = false;         // this table is open read-only
    bool shared_ = false;            // shared mode: locks, no read-ahead
    bool read_ahead_ = true;
    bool append_with_eof_ = false;   // write_rec is appending: the end mark goes with it
    bool record_written_ = false;    // write_rec got the record to disk
    bool raw_append_ = false;        // Write appends the record buffer as it is (append_batch)

    int codepage_override_ = 0;      // set_codepage, 0: the header's
    bool convert_text_ = true;
    std::vector<long> unconvertible_lines_;
};
ZEL_CLASS_EXTERN(zeldbf);
extern ZELDBF_API SOMCClassData zeldbfCClassData;

}  // namespace zel
