// Single indexes: ndxfile (one NDX file, block transfers) and ndx (one B-tree
// index over a table: key building, search, stepping, insertion, rebuild),
// and the sort comparison shared by index rebuilds and table sorts.
//
// An application normally reaches indexes through the table (attach_index,
// createindex, use_index, find); the classes are public for tools and for
// code that walks an index on its own. Every operation takes the
// Environment first, never throws, and returns 0 or the code it raised.
//
// Ownership: an ndx never owns the table; it owns its path of nodes and an
// ndxfile it created itself (create_index) or was handed with adopt_nfile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "zeldbf/detail/file.h"
#include "zeldbf/frame.h"

namespace zel {

class zeldbf;
class node;
namespace index {
class BTree;
struct NodeLayout;
class NdxHooks;
}  // namespace index

// Codes of the index classes beyond the classic set (README lists them).
namespace index_codes {
constexpr int16_t kRefused = 5030;      // "Index (%s) refused: %s"
constexpr int16_t kDamaged = 5040;      // "Index (%s) damaged at block %d: %s"
constexpr int16_t kFull = 5050;         // "Index (%s) is full: block numbers end at 65535"
constexpr int16_t kNoMemory = 5060;     // "Not enough memory for index nodes"
}  // namespace index_codes

// ---- the sort comparison ------------------------------------------------------
// Compares two sort records (a 32-bit record number, then the key bytes):
// negative, zero or positive. In byte mode the sort key length bytes after
// the record numbers are compared as unsigned bytes; in numeric mode the
// first 8 key bytes are little-endian doubles (unordered values count as
// equal). The record numbers take no part. Both settings are process-wide.
int32_t compare_sort_entries(const void* a, const void* b);
void set_sort_key_length(int32_t length);
void set_sort_numeric_mode(int32_t on);
int32_t sort_key_length();
int32_t sort_numeric_mode();
// Sorts `count` records of `size` bytes in place with `compare` (not stable;
// no allocation).
void sort_fixed_records(void* base, size_t count, size_t size,
                        int32_t (*compare)(const void*, const void*));

class ndxfile : public SOMObject {
    ZEL_CLASS_DECL(ndxfile)
public:
    ZEL_TRACED_LIFETIME(ndxfile)
    explicit ndxfile(som_uninit_t) : SOMObject(som_uninit) {}

    virtual int16_t mopen(Environment* ev, const char* path);
    virtual int32_t _get_handle(Environment* ev);
    virtual void _set_handle(Environment* ev, int32_t handle);
    virtual int16_t mclose(Environment* ev);
    virtual const char* get_ndxname(Environment* ev);
    virtual void set_ndxname(Environment* ev, const char* path);
    // Reads block 0 into the 512-byte image; a short read leaves the rest of
    // the image as it was (last_read_complete tells).
    virtual int16_t read_anchor(Environment* ev, unsigned char* image);
    // Reads the node's block into its area; a short or failed read is noted
    // in last_read_complete (the index refuses the node).
    virtual int16_t get_index_rec(Environment* ev, node* n);
    virtual int16_t write_anchor(Environment* ev, const unsigned char* image);
    virtual int16_t write_node(Environment* ev, node* n);
    virtual void change_file_size(Environment* ev, int32_t blocks);
    virtual int16_t mcreate(Environment* ev, const char* path);

    // ---- beside the classic operations ----------------------------------------
    // Opens the next file read-only (set before mopen).
    void set_read_only(bool on) { read_only_ = on; }
    bool last_read_complete() const { return last_read_complete_; }
    // Whole 512-byte blocks in the file, or -1 when its length is unknown.
    int64_t file_blocks() const;
    bool is_open() const { return file_.is_open(); }
    const char* message() const { return msg_; }

    static constexpr size_t kNameSize = 256;

protected:
    int16_t fail(Environment* ev, int16_t code, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
    io::File file_;
    char ndx_name_[kNameSize] = {};
    char msg_[256] = {};
    bool read_only_ = false;
    bool last_read_complete_ = true;
    int32_t handle_ = -1;
};
ZEL_CLASS_EXTERN(ndxfile);

class ndx : public SOMObject {
    ZEL_CLASS_DECL(ndx)
public:
    ndx();
    explicit ndx(som_uninit_t);
    ~ndx() override;

    static constexpr size_t kDosnameSize = 516;
    static constexpr size_t kAnchorSize = 512;
    static constexpr size_t kActiveKeySize = 200;
    static constexpr int kMaxKeyFields = 100;

    // Attaches an index whose file `file` has opened: reads and checks the
    // anchor, binds the key fields, loads the leftmost path. 0, 5000, or one
    // of the refusals (5030, 5040). A refused index must not be used.
    virtual int16_t set(Environment* ev, ndxfile* file, zeldbf* table);
    virtual void position_at_first_index(Environment* ev);
    virtual void position_at_last_index(Environment* ev);
    // Rebuilds the tree from every record of the table (bottom-up: each
    // node block is written once).
    virtual int16_t Reindex(Environment* ev, zeldbf* table);
    virtual int16_t add_entry(Environment* ev, const unsigned char* key, int32_t record);
    // Inserts an entry at `n`'s position: a leaf entry (a = b = 0, c the
    // record) or a separator (a the left block, b the right, c = 0).
    virtual int16_t update_entry(Environment* ev, node* n, const unsigned char* key, int32_t a,
                                 int32_t b, int32_t c);
    virtual int16_t del_entry(Environment* ev);
    // Modes: 0 first key not below, -1 first key above, -2 exists (-2 when
    // it does), r > 0 the entry of that key belonging to record r.
    virtual int32_t find_entry(Environment* ev, const char* key, node* n, int32_t mode);
    virtual int16_t close_index(Environment* ev);
    virtual int32_t get_next_entry(Environment* ev, node* n);
    virtual int32_t get_prev_entry(Environment* ev, node* n);
    virtual int16_t build_key(Environment* ev, unsigned char* out);
    virtual int16_t is_numeric_key(Environment* ev);
    virtual int16_t is_unique_key(Environment* ev);
    virtual int16_t set_control_record(Environment* ev, int32_t record);
    virtual void set_active_key(Environment* ev, const unsigned char* key);
    virtual unsigned char* get_active_key(Environment* ev);
    // The path belongs to the index; setting a null top node drops it.
    virtual void set_top_node(Environment* ev, node* n);
    virtual node* get_top_node(Environment* ev);
    virtual void set_node(Environment* ev, node* n);
    virtual node* get_node(Environment* ev);
    virtual const char* get_dosname(Environment* ev);
    virtual void set_dosname(Environment* ev, const char* text);
    virtual int32_t get_next_key(Environment* ev);
    virtual int32_t get_prev_key(Environment* ev);
    virtual int32_t get_control_record(Environment* ev);
    // These two return the first failing code (void in the classic form).
    virtual int16_t write_key(Environment* ev, int32_t record);
    virtual int16_t update_key(Environment* ev, int32_t record);
    virtual void set_nfile(Environment* ev, ndxfile* file);
    virtual ndxfile* get_nfile(Environment* ev);
    virtual uint16_t get_key_count(Environment* ev);
    virtual void set_key_length(Environment* ev, int16_t field, uint8_t length);
    virtual void set_index_data_ptr(Environment* ev, int16_t field, char* address);
    virtual void set_key_count(Environment* ev, uint16_t count);
    virtual void free_nodes(Environment* ev);
    virtual uint16_t get_key_length(Environment* ev);
    virtual void set_key_definition(Environment* ev, const char* expression);
    // Creates and fills a new NDX file; `expression` is not changed.
    virtual int16_t create_index(Environment* ev, zeldbf* table, const char* file_name,
                                 const char* expression);

    // ---- beside the classic operations ----------------------------------------
    // Opens the index for reading its tree alone (no table: keys cannot be
    // built). The anchor is checked as set checks it.
    int16_t set_file_only(Environment* ev, ndxfile* file);
    // The index frees `nfile` when it is destroyed.
    void adopt_nfile(bool on) { owns_nfile_ = on; }
    const unsigned char* anchor() const { return anchor_; }
    const char* key_expression() const;
    const char* message() const { return msg_; }
    // Numeric index whose key field is a date: keys are Julian day numbers,
    // and search texts are dates as YYYYMMDD.
    bool date_keys() const { return date_keys_; }
    // Blocks the next insertion may allocate, worst case.
    int32_t blocks_for_insert() const;
    // 0 when `count` more blocks fit under the 65535 block limit, else 5050
    // (raised).
    int16_t check_room(Environment* ev, int32_t count);
    // Tests whether an entry with `key` (as build_key makes it) exists, without
    // raising anything for an empty index: 1 yes, 0 no, or -code.
    int32_t key_exists(Environment* ev, const unsigned char* key);
    // Walks the whole index in key order, calling `visit` with each key and
    // record number; stops early when visit returns false. 0 or a code.
    int16_t walk(Environment* ev, bool (*visit)(void* ctx, const unsigned char* key, int32_t record),
                 void* ctx);
    // The value a search text stands for in a numeric index (a date as
    // YYYYMMDD when the keys are Julian day numbers).
    double search_value(const char* text) const;
    // The first entry whose key is not below `text`: *record its record
    // number, 0 when there is none. Empty index: 0 without raising.
    int16_t seek(Environment* ev, const char* text, int32_t* record);
    // One entry on (direction 1) or back (-1): *record, -1 past either end.
    int16_t step(Environment* ev, int direction, int32_t* record);
    // Positions the index on the entry of `record` holding `key` (as
    // build_key makes it); looks at every entry when the key does not
    // lead there.
    int16_t position_on(Environment* ev, const unsigned char* key, int32_t record, bool* found);
    // Record number of the entry the index stands on, 0 when none.
    int32_t entry_record() const;
    // Checks the index against the table: the tree is well formed, keys
    // ascend, every record has exactly one entry holding its current key and
    // no entry names a missing record. True when all holds; otherwise the
    // first problems, one a line, are in *report. Reads every record (the
    // table's current record is read again afterwards only by the caller).
    bool check(Environment* ev, zeldbf* table, std::string* report);
    // 0 when an insertion can allocate every block it may need, else 5050.
    int16_t room_for_insert(Environment* ev);

protected:
    // ---- block store of the B-tree: a derived index with another block
    // format overrides these and keeps every algorithm ----------------------------
    virtual void node_layout(index::NodeLayout* out);
    virtual int16_t read_node_block(Environment* ev, node* n);
    virtual int16_t write_node_block(Environment* ev, node* n);
    virtual int16_t reserve_blocks(Environment* ev, int32_t count);
    virtual int32_t allocate_block();
    virtual void restart_blocks();
    virtual int32_t root_block();
    virtual void set_root_block(int32_t block);
    virtual int16_t write_header(Environment* ev);
    virtual bool child_in_range(int32_t block);
    virtual int16_t damaged(Environment* ev, int32_t block, const char* why);

    int16_t fail(Environment* ev, int16_t code, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
    int16_t check_anchor(Environment* ev, ndxfile* file);
    int16_t refuse(Environment* ev, const char* name, const char* fmt, ...)
        __attribute__((format(printf, 4, 5)));
    // Makes the B-tree follow the anchor's geometry (after set or create).
    int16_t configure_tree(Environment* ev);
    const char* display_name();

    char dosname_[kDosnameSize] = {};
    unsigned char anchor_[kAnchorSize] = {};
    int32_t control_record_ = 0;
    uint16_t key_count_ = 0;
    unsigned char active_key_[kActiveKeySize] = {};
    uint8_t key_field_length_[kMaxKeyFields] = {};
    char* key_field_data_[kMaxKeyFields] = {};
    char key_field_type_[kMaxKeyFields] = {};
    ndxfile* nfile_ = nullptr;
    bool owns_nfile_ = false;
    bool date_keys_ = false;
    char msg_[256] = {};
    unsigned char scratch_key_[kActiveKeySize] = {};
    std::unique_ptr<index::NdxHooks> hooks_;
    std::unique_ptr<index::BTree> tree_;

    friend class index::NdxHooks;
};
ZEL_CLASS_EXTERN(ndx);

}  // namespace zel
