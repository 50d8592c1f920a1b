// zeldbf: one DBF table while it is open.
//
// The table keeps the 32-byte header image, a record buffer holding the
// current record (deletion flag first), one field object per column bound to
// that buffer, and the file. Every operation takes the Environment first,
// never throws, raises its failures into the Environment and returns a code
// (0 for success). See the README for the codes and messages.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "zeldbf/detail/file.h"
#include "zeldbf/fields.h"
#include "zeldbf/frame.h"

namespace zel {

class dbt;

// What a table knows of its memo file.
struct MemoFileInfo {
    const char* path;        // the memo file as opened or created
    bool open;               // the file is open
    bool dbase_iv_layout;    // dBASE IV layout (else dBASE III)
    int32_t block_size;      // bytes per block
    bool length_includes_header;  // dBASE IV length setting of this file
};

// The dBASE IV length setting, process-wide default for memo files opened
// from now on: when on, memo length words count the 8 block header bytes
// (as dBASE IV and most other programs write them); off (the default), they
// hold the text length alone.
void set_dbase4_memo_length_includes_header(bool on);
bool dbase4_memo_length_includes_header();

class zeldbf : public SOMObject {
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
    virtual zelfield* field(Environment* ev, int32_t index);
    virtual zelfield* field_by_name(Environment* ev, const char* name);
    virtual int16_t Read_prev(Environment* ev);
    virtual int16_t Delete(Environment* ev);
    virtual int16_t Undelete(Environment* ev);
    virtual int16_t Pack(Environment* ev);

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

    // ---- read-only views for tools and tests ---------------------------------
    // The message buffer (256 bytes, always terminated).
    const char* message() const { return msg_ ? msg_.get() : ""; }
    const char* filename() const { return filename_; }
    bool is_dbase_iv() const { return dbase_iv_ != 0; }
    int32_t data_offset() const { return data_offset_; }

    static constexpr size_t kMessageSize = 256;
    static constexpr size_t kFilenameSize = 256;
    static constexpr size_t kWindowSize = 64 * 1024;  // read-ahead for sequential reads

private:
    friend class dbt;

    int16_t not_open(Environment* ev);
    int16_t fail(Environment* ev, int16_t code, const char* fmt, ...)
        __attribute__((format(printf, 4, 5)));
    void clear_message() {
        if (msg_) msg_[0] = '\0';
    }
    void release_fields();
    int16_t set_deletion_flag(Environment* ev, char flag);
    int16_t write_record_buffer(Environment* ev, int16_t code);
    int16_t validate_structure(Environment* ev, int64_t file_length);
    zelfield* make_field(char type);
    int64_t record_offset(int32_t record) const;
    // Positioned transfers of the DBF file that keep the read-ahead window
    // in step with what is written.
    ssize_t read_record_bytes(int64_t offset, char* buf, size_t n);
    ssize_t write_file_bytes(int64_t offset, const void* buf, size_t n);
    void drop_window() { window_len_ = 0; }
    uint32_t header_record_count() const;
    void set_header_record_count(uint32_t count);
    uint16_t record_length() const;
    void open_memo_file(Environment* ev, int16_t* result);
    // Rewrites the memo areas of record `record` with `areas` (the bytes of
    // every memo column in column order), leaving the rest of the record.
    bool restore_memo_areas(int32_t record, const char* areas);
    // Memo areas of the record buffer, in column order, appended to `out`.
    void save_memo_areas(std::vector<char>& out) const;

    int32_t current_record_ = 0;
    int32_t record_count_ = 0;
    int32_t field_count_ = 0;
    unsigned char deleted_ = 0;
    int32_t new_record_size_ = 0;
    char filename_[kFilenameSize] = {};
    std::unique_ptr<char[]> msg_;
    unsigned char header_[32] = {};
    std::vector<zelfield*> fld_root_;
    io::File handle_;
    std::unique_ptr<char[]> record_;
    int16_t index_count_ = 0;
    int32_t data_offset_ = 0;
    unsigned char dbase_iv_ = 0;
    dbt* memo_file_ = nullptr;       // the memo file the memo columns use now
    dbt* owned_memo_ = nullptr;      // the memo file object this table created
    unsigned char definition_state_ = 0;
    bool open_ok_ = false;           // Open completed: records may be read and written

    int64_t position_ = 0;           // file position of the next transfer
    // Read-ahead window over the record area, filled on sequential reads.
    std::unique_ptr<char[]> window_;
    int64_t window_offset_ = 0;
    size_t window_len_ = 0;
    bool window_short_ = false;      // the fill ended at the end of the file
    int64_t last_read_end_ = -1;
};
ZEL_CLASS_EXTERN(zeldbf);
extern SOMCClassData zeldbfCClassData;

}  // namespace zel
