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

#include "zeldbf/codes.h"
#include "zeldbf/frame.h"
#include "zeldbf/key_form.h"

namespace zel {

class zeldbf;
class node;
namespace index {
class BTree;
struct NodeLayout;
class NdxHooks;
class KeyExpression;
struct KeyRules;
}  // namespace index
namespace io {
class File;
}  // namespace io

// Codes of the index classes' extensions, beyond the base operations' set (docs/formats.md lists them).
namespace index_codes {
constexpr int16_t kRefused = codes::kIndexRefused;    // "Index (%s) refused: %s"
constexpr int16_t kDamaged = codes::kIndexDamaged;    // "Index (%s) damaged at block %d: %s"
constexpr int16_t kFull = codes::kIndexFull;          // "Index (%s) is full: block numbers end at 65535"
constexpr int16_t kNoMemory = codes::kIndexNoMemory;  // "Not enough memory for index nodes"
// A write that would change an index the library cannot keep in step:
// "Index (%s) cannot be kept in step: %s"; nothing is written.
constexpr int16_t kNotWritable = codes::kIndexNotWritable;
// A stale "indexes in flux" marker names the index and the table is open
// for reading only, so it cannot be rebuilt.
constexpr int16_t kOutOfStep = codes::kIndexOutOfStep;      // "Index (%s) may be out of step with its table: %s"
constexpr int16_t kMarkerWrite = codes::kIndexMarkerWrite;  // "Index marker (%s) could not be written rc = %3.3d"
// MDX files and tags.
constexpr int16_t kTagTableFull = codes::kTagTableFull;  // "Tag table of %s is full (47 tags)"
constexpr int16_t kMdxRefused = codes::kMdxRefused;      // "MDX file (%s) refused: %s"
constexpr int16_t kMdxName = codes::kMdxName;            // "MDX file name for %s refused: %s"
constexpr int16_t kNoMdxFile = codes::kNoMdxFile;        // add_tag: "No MDX file"
// Open (warning): the production index flag is set but the MDX file, or a
// tag of it, cannot be used. The table opens and no tag is kept for it.
constexpr int16_t kProductionIndexMissing = codes::kProductionIndexMissing;
// Open (warning, as 10): a tag of the production index names a field the
// table does not have; the table opens without that tag.
constexpr int16_t kTagFieldMissing = codes::kTagUnknownKeyField;
}  // namespace index_codes

// ---- the sort comparison ------------------------------------------------------
// Compares two sort records (a 32-bit record number, then the key bytes):
// negative, zero or positive. In byte mode the sort key length bytes after
// the record numbers are compared as unsigned bytes; in numeric mode the
// first 8 key bytes are little-endian doubles (unordered values count as
// equal). The record numbers take no part. Both settings are process-wide.
ZELDBF_API int32_t compare_sort_entries(const void* a, const void* b);
ZELDBF_API void set_sort_key_length(int32_t length);
ZELDBF_API void set_sort_numeric_mode(int32_t on);
ZELDBF_API int32_t sort_key_length();
ZELDBF_API int32_t sort_numeric_mode();
// Sorts `count` records of `size` bytes in place with `compare` (not stable;
// no allocation).
ZELDBF_API void sort_fixed_records(void* base, size_t count, size_t size, int32_t (*compare)(const void*, const void*));

class ZELDBF_API ndxfile : public SOMObject {
    ZEL_CLASS_DECL(ndxfile)
public:
    ndxfile();
    explicit ndxfile(som_uninit_t);
    ~ndxfile() override;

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

    // ---- extensions beside the base operations -------------------------------
    // Opens the next file read-only (set before mopen).
    void set_read_only(bool on) { read_only_ = on; }
    bool last_read_complete() const { return last_read_complete_; }
    // Whole 512-byte blocks in the file, or -1 when its length is unknown.
    int64_t file_blocks() const;
    bool is_open() const;
    const char* message() const { return msg_; }
    // Sends the file's data to the device (false with errno set).
    virtual bool sync_file() const;
    // Writes other objects of the process made to the file so far.
    uint64_t writes_by_others() const;

    static constexpr size_t kNameSize = 256;

protected:
    int16_t fail(Environment* ev, int16_t code, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
    std::unique_ptr<io::File> file_;  // the open file (src/io/file.h)
    char ndx_name_[kNameSize] = {};
    char msg_[256] = {};
    bool read_only_ = false;
    bool last_read_complete_ = true;
    int32_t handle_ = -1;
};
ZEL_CLASS_EXTERN(ndxfile);

// The fields of an NDX anchor, decoded (see ndx::anchor_fields).
struct NdxAnchor {
    uint32_t root_block;      // 0: empty tree
    uint32_t next_block;      // next available block
    uint16_t key_length;
    uint16_t keys_per_node;
    bool numeric;             // numeric keys
    uint16_t entry_size;
    bool unique;
};

// The fields of an MDX tag header, decoded (see mdx::tag_header).
struct MdxTagHeader {
    uint32_t root_block;
    uint32_t tag_size;        // blocks of the tag
    uint16_t key_length;
    uint16_t keys_per_node;
    uint16_t item_length;
    char key_type;            // 'C', 'N' or 'D'
    bool unique;
};

class ZELDBF_API ndx : public SOMObject {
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
    // These two return the first failing code (void in the base operations).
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

    // ---- extensions beside the base operations -------------------------------
    // Opens the index for reading its tree alone (no table: keys cannot be
    // built). The anchor is checked as set checks it.
    int16_t set_file_only(Environment* ev, ndxfile* file);
    // The index frees `nfile` when it is destroyed.
    void adopt_nfile(bool on) { owns_nfile_ = on; }
    const unsigned char* anchor() const { return anchor_; }
    NdxAnchor anchor_fields() const;
    // The value of a numeric key as walk hands it over (8 bytes).
    static double numeric_key_value(const unsigned char* key);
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
    virtual int32_t key_exists(Environment* ev, const unsigned char* key);
    // Walks the whole index in key order, calling `visit` with each key and
    // record number; stops early when visit returns false. 0 or a code.
    virtual int16_t walk(Environment* ev, bool (*visit)(void* ctx, const unsigned char* key, int32_t record),
                 void* ctx);
    // The value a search text stands for in a numeric index (a date as
    // YYYYMMDD when the keys are Julian day numbers).
    virtual double search_value(const char* text) const;
    // The first entry whose key is not below `text`: *record its record
    // number, 0 when there is none. Empty index: 0 without raising.
    virtual int16_t seek(Environment* ev, const char* text, int32_t* record);
    // One entry on (direction 1) or back (-1): *record, -1 past either end.
    virtual int16_t step(Environment* ev, int direction, int32_t* record);
    // Positions the index on the entry of `record` holding `key` (as
    // build_key makes it); looks at every entry when the key does not
    // lead there.
    virtual int16_t position_on(Environment* ev, const unsigned char* key, int32_t record, bool* found);
    // Record number of the entry the index stands on, 0 when none.
    virtual int32_t entry_record() const;
    // Checks the index against the table: the tree is well formed, keys
    // ascend, every record has exactly one entry holding its current key and
    // no entry names a missing record. True when all holds; otherwise the
    // first problems, one a line, are in *report. Reads every record (the
    // table's current record is read again afterwards only by the caller).
    virtual bool check(Environment* ev, zeldbf* table, std::string* report);
    // 0 when an insertion can allocate every block it may need, else 5050.
    virtual int16_t room_for_insert(Environment* ev);
    // False for an index that does not follow the records (a tag that
    // add_tag made and mdx_add_tag has not defined yet).
    virtual bool ready() const { return true; }
    // The value of a stored numeric key (an 8-byte real, a BCD number; a
    // date key's Julian day number); 0 for a character key.
    virtual double key_value(const unsigned char* key) const;
    // Bytes of a stored key: the key length (8 for an NDX numeric key).
    virtual size_t key_bytes();
    // Why the index cannot be kept in step with the table (its layout, key
    // form, order, flags or key expression are not understood), or null.
    // Such an index is read, walked and searched; every write that would
    // change it is refused with kNotWritable (refuse_write).
    const char* unwritable() const { return unwritable_; }
    int16_t refuse_write(Environment* ev);
    // The parsed key expression (null before a table was bound).
    const index::KeyExpression* expression() const { return expr_.get(); }
    // Keys descend through the tree (an MDX tag or NDX file flagged
    // descending).
    bool descending() const { return descending_; }
    // ---- collation of character keys --------------------------------------------
    // The 256 byte weights character keys compare by (the collation of the
    // table's language driver for an MDX tag TDbf or dBASE made), or null
    // for byte order (NDX files, this library's real-keyed tags, driver 0).
    const unsigned char* collation() const { return collation_weight_; }
    // The language driver byte the collation belongs to (0: byte order).
    unsigned char collation_driver() const { return collation_driver_; }
    // -1, 0, 1: key a before, equal to, after key b over n bytes, as the
    // index orders character keys (ascending; descending() tells the rest).
    int compare_keys(const unsigned char* a, const unsigned char* b, size_t n) const;
    // What the next create_index or mdx_add_tag of the process makes
    // (process-wide, like mdx::set_real_numeric_keys): kNewDescending keys
    // that descend (NDX byte 8 = 0x18 as TDbf writes it, MDX flag 0x08),
    // kNewUnique one entry per key (NDX byte 23 = 1, MDX flag 0x40 and byte
    // 23 = 1). 0: ascending, every record.
    static constexpr unsigned kNewDescending = 1;
    static constexpr unsigned kNewUnique = 2;
    static void set_new_index_flags(unsigned flags);
    static unsigned new_index_flags();
    // Equal keys keep only their first record (a dBASE unique MDX tag: the
    // tree holds the first record of each key, not every record).
    bool first_record_per_key() const { return first_per_key_; }
    // Set before set(): the index is about to be rebuilt (its tree may be
    // out of step or torn), so only its key definition is read and checked;
    // its tree counts as empty until Reindex.
    void set_repair(bool on) { repair_ = on; }
    // Removes the entry of `record` holding the key write_key gave it (the
    // undo of an insertion whose record did not reach the table).
    virtual int16_t remove_written_key(Environment* ev, int32_t record);
    // Shared mode, under the table's lock: takes the root and block counter
    // from the file again and forgets the nodes it holds, since another
    // process may have changed the index. 0 or 5040.
    virtual int16_t reload(Environment* ev);
    // Another object of the process (a second table object on the same
    // files) wrote the index file since the index last took its root and
    // counters from it: they and the nodes it holds may be out of date, and
    // the table reloads it before using it.
    bool written_by_others() const;
    // The file's writes by other objects so far count as seen.
    void note_others_writes();
    // From now on every write that would change the index is refused with
    // kNotWritable, giving `why`.
    void refuse_writes(const char* why) { set_unwritable("%s", why); }
    // The update_key of an index that holds the first record of each key
    // (first_record_per_key): the record's entry follows its new key by that
    // rule (give_entry). *vacated is set when the record held the last entry
    // of its old key, which is then copied to `old_key` (key_bytes() long):
    // the next record with that key is to get it (give_entry). Deleting a
    // record leaves its entries; Pack rebuilds.
    virtual int16_t update_first_key(Environment* ev, int32_t record, unsigned char* old_key, bool* vacated);
    // Gives `record` the entry of `key` by the first-record-per-key rule: a
    // key held by a lower record stays with it (the record gets no entry),
    // one held by a higher record gives way. The index stays on the entry
    // of the record it follows (get_control_record).
    virtual int16_t give_entry(Environment* ev, const unsigned char* key, int32_t record);
    // Whether a copy of a record (`length` bytes at `bytes`, laid out as the
    // record buffer at `bound` that the key fields are bound to) has `key`,
    // compared as the tree compares keys.
    virtual bool record_has_key(const char* bytes, const char* bound, size_t length, const unsigned char* key);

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
    // Block numbers below this may be in use (what check walks).
    virtual int32_t block_limit();

    // build_key, from the record buffer or from a copy of a record (see
    // record_has_key).
    void make_key(unsigned char* out, const char* record, const char* bound, size_t length) const;
    int16_t stand_on_control_record(Environment* ev);
    int16_t fail(Environment* ev, int16_t code, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
    int16_t check_anchor(Environment* ev, ndxfile* file);
    // One entry on / back with the NDX codes at either end.
    int32_t next_key_step(Environment* ev);
    int32_t prev_key_step(Environment* ev);
    // Sorts rebuild records (record number, key) into the tree's order, equal
    // keys by record number; a unique index keeps the first of each key.
    // The records kept.
    int64_t sort_for_rebuild(unsigned char* records, size_t count, size_t stride);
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
    uint64_t others_seen_ = 0;  // writes_by_others() when the index last looked
    bool owns_nfile_ = false;
    bool date_keys_ = false;
    // How stored keys are made and compared.
    KeyForm key_form_ = KeyForm::kBytes;
    bool descending_ = false;
    bool first_per_key_ = false;
    const unsigned char* collation_weight_ = nullptr;
    unsigned char collation_driver_ = 0;
    // Takes the collation of MDX character keys under the table's language
    // driver; a driver whose order is not known leaves the index unwritable.
    void take_driver_collation(zeldbf* table);
    const char* unwritable_ = nullptr;
    char unwritable_text_[128] = {};
    void set_unwritable(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // The search key of a text given by a caller (a BCD key is built into `buf`).
    void make_search_key(const char* text, unsigned char* buf, void* key) const;
    bool repair_ = false;
    char msg_[256] = {};
    unsigned char scratch_key_[kActiveKeySize] = {};
    std::unique_ptr<index::NdxHooks> hooks_;
    std::unique_ptr<index::BTree> tree_;
    // Parses and binds `text` to the table's fields with a format's rules;
    // the plain fields go to the key field arrays, a key with functions is
    // built by the expression. An expression that cannot be built leaves the
    // index unwritable. 0 or the code of the first problem.
    int16_t bind_expression(Environment* ev, zeldbf* table, const char* text, const index::KeyRules& rules,
                            const char* name);
    std::unique_ptr<index::KeyExpression> expr_;
    bool expr_builds_ = false;  // build_key goes through expr_

    friend class index::NdxHooks;
};
ZEL_CLASS_EXTERN(ndx);

// ---- MDX files -----------------------------------------------------------------
// mdxfile: one open MDX file (the tags of a table) and the 64-byte image of
// its file header. The handle and name are ndxfile's; the header, tag table,
// tag headers and nodes are this class's (layout in src/index/mdx_format.h).
// Block numbers count 512-byte units. Header changes (tag count, next
// block) stay in the image until write_anchor.
class ZELDBF_API mdxfile : public ndxfile {
    ZEL_CLASS_DECL(mdxfile)
public:
    ZEL_TRACED_LIFETIME(mdxfile)
    explicit mdxfile(som_uninit_t) : ndxfile(som_uninit) {}

    static constexpr size_t kHeaderImageSize = 64;

    // The 256-byte tag header at block * 512: bytes transferred.
    virtual int32_t read_header(Environment* ev, int32_t block, unsigned char* buffer);
    virtual int32_t write_header(Environment* ev, int32_t block, const unsigned char* buffer);
    virtual int16_t get_tag_count(Environment* ev);
    virtual void up_tag_count(Environment* ev);
    // The 32-byte descriptor of a tag slot (0 to 46): bytes transferred; a
    // slot outside the tag table transfers nothing.
    virtual int32_t read_descriptor(Environment* ev, int16_t slot, unsigned char* buffer);
    virtual int32_t write_descriptor(Environment* ev, int16_t slot, const unsigned char* buffer);
    // block_units * block_bytes (2048 here): the tag size step.
    virtual int32_t get_blocksize(Environment* ev);
    virtual int32_t get_nextavailable(Environment* ev);
    virtual void update_nextavailable(Environment* ev);
    // next_block back to 4 (the first allocatable block); see reset_count.
    virtual void reset_nextavailable(Environment* ev);
    // Tag-thread update for a tag added at slot n: byte 17 of the 32 bytes at
    // 544 + 32 * (n - 2) becomes n. Bytes written.
    virtual int32_t prev_cnt(Environment* ev, int16_t slot);
    virtual void set_blockbytes(Environment* ev, int16_t value);
    virtual int16_t get_blockbytes(Environment* ev);
    // tag_count - 1, then write_anchor: its code.
    virtual int16_t drop_tag_count(Environment* ev);
    // Puts back a tag table logged before a change that did not finish:
    // `count` descriptors of 32 bytes from slot 0, then the count, synced.
    int16_t put_tag_table(Environment* ev, const unsigned char* descriptors, int16_t count);
    // Initializer: creates a new MDX file for the table file `file_name`,
    // named as Open looks for it (everything from the last full stop
    // replaced by ".mdx"), 576 bytes, no tag. 32 on success; 1 when the file
    // cannot be created; 5550 (raised) for a name without a full stop or
    // already ending in ".mdx", which would make the MDX file the table.
    virtual int32_t create(Environment* ev, const char* file_name);
    virtual int16_t write_create_header(Environment* ev);

    // Overrides: the 64-byte header at offset 0 (read_anchor gives 1 when
    // it was read whole, 0 when not; the argument is not used), node blocks
    // of block_bytes bytes at block * 512, the file length set to
    // next_block * 512 (the argument is not used).
    int16_t read_anchor(Environment* ev, unsigned char* image) override;
    int16_t write_anchor(Environment* ev, const unsigned char* image) override;
    int16_t get_index_rec(Environment* ev, node* n) override;
    int16_t write_node(Environment* ev, node* n) override;
    void change_file_size(Environment* ev, int32_t blocks) override;

    // ---- extensions beside the base operations -------------------------------
    // Checks the header image against the file: version, block geometry
    // (block_units 1 to 32, block_bytes from 24 to block_units * 512), tag
    // count at most 47, next_block from 4 to the file's end. 0 or 5540.
    int16_t check_header(Environment* ev);
    // The header read again from the file (another writer may have changed
    // it) and checked: 0, or kMdxRefused with the header kept as it was
    // when the file's is cut short or damaged.
    int16_t reread_header(Environment* ev);
    const unsigned char* header_image() const { return header_; }
    // The update date (bytes 44 to 46) set to today in the header image, for
    // the next write_anchor: a tag added, dropped or rebuilt.
    void stamp_update_date();
    int16_t block_units() const;
    // Slot of the tag of that name (any letter case), -1 when none.
    int16_t find_tag(Environment* ev, const char* name);
    // How often reset_nextavailable ran: a tag whose header was placed
    // before the last reset places it again when it is rebuilt.
    uint32_t reset_count() const { return reset_count_; }
    // While a full rebuild lays the tags out again from block 4: the file
    // header keeps counting, and the file keeps, at least `units` units, so
    // that the tags not yet rebuilt stay whole until every tag is done.
    // 0 ends the hold.
    void hold_end(int32_t units) { held_end_ = units; }
    // Repair before a rebuild: a file shorter than the blocks its header
    // counts (a writer stopped between counting and writing them) grows to
    // them. Never shrinks the file, and leaves it alone when the word is
    // outside the header's range or counts far more than the file holds.
    // False when the file cannot be grown.
    bool grow_to_counted_blocks();
    // A full rebuild behind the end of the file: each tag places its header
    // anew (behind the end too) without counting blocks from 4 again.
    void place_headers_anew() { ++reset_count_; }
    // While a tag is being added: the file header keeps the old tag count
    // (-1 ends the hold), so that the tag exists only once it is complete.
    void hold_tag_count(int32_t count) { held_count_ = count; }
    int64_t file_length() const;
    // The path create used (empty before).
    const char* created_path() const { return ndx_name_; }

private:
    unsigned char header_[kHeaderImageSize] = {};
    uint32_t reset_count_ = 0;
    int32_t held_end_ = 0;
    int32_t held_count_ = -1;
};
ZEL_CLASS_EXTERN(mdxfile);

// mdx: one tag of an MDX file, opened for a table. Everything about keys,
// search, stepping, insertion and rebuild is ndx's; a tag keeps its own
// descriptor and header images and the MDX block store.
//
// Ownership: a tag opened by the table shares the table's mdxfile and does
// not own it; a tag made with create owns the file it created.
class ZELDBF_API mdx : public ndx {
    ZEL_CLASS_DECL(mdx)
public:
    mdx();
    explicit mdx(som_uninit_t);
    ~mdx() override;

    static constexpr size_t kDescriptorImageSize = 32;
    static constexpr size_t kTagHeaderImageSize = 256;

    virtual void set_tag_pos(Environment* ev, int16_t slot);
    virtual int16_t get_tag_pos(Environment* ev);
    virtual unsigned char* get_descriptor(Environment* ev);
    virtual unsigned char* get_header(Environment* ev);
    // Defines a new tag NAME over EXPR (field names joined by "+") in
    // `file` for `table` and fills it when the table has records. The
    // caller's texts are not changed (upper-case copies are stored).
    // 0, 5200, 5210, 5220, 5230, 5240, 5250, 5270, 5030 (an expression over
    // 100 characters), 5260 (the file holds 47 tags), or a rebuild's code.
    // Nothing is written to the file before every check passed. Calling
    // GoTo afterwards shows the record the table stood on.
    virtual int16_t mdx_add_tag(Environment* ev, const char* name, const char* expression, zeldbf* table,
                                mdxfile* file);
    // One slot down in the tag table (after a tag before it was dropped).
    virtual int16_t tag_pos_down(Environment* ev);
    // Takes a tag_pos_down back in memory, once the tag table it changed
    // was put back as it was.
    void tag_pos_up();
    // Initializer: creates the production MDX file of the table file
    // `file_name` (see mdxfile::create for the name) and makes it this
    // tag's file, owned by the tag. No tag is defined. A failure is raised
    // in the Environment; get_nfile is then null.
    virtual void create(Environment* ev, const char* file_name);

    // Opens the tag at get_tag_pos of `file` (an mdxfile whose header
    // read_anchor loaded) for `table`: 0, 5290, 5030 (a descriptor or tag
    // header the tag cannot use), 5040, 5540.
    int16_t set(Environment* ev, ndxfile* file, zeldbf* table) override;
    // Rebuilds the tag from every record (each node block written once).
    int16_t Reindex(Environment* ev, zeldbf* table) override;
    void set_key_definition(Environment* ev, const char* expression) override;
    int16_t is_numeric_key(Environment* ev) override;
    int16_t is_unique_key(Environment* ev) override;
    uint16_t get_key_length(Environment* ev) override;
    // 5300 without a node, else as ndx.
    int32_t find_entry(Environment* ev, const char* key, node* n, int32_t mode) override;
    // 5310 / 5330 without a node; -1 past either end (5320 / 5340 raised).
    int32_t get_next_entry(Environment* ev, node* n) override;
    int32_t get_prev_entry(Environment* ev, node* n) override;
    bool ready() const override { return defined_; }
    // The tag header's root and size from the file (the caller has read the
    // file header again).
    int16_t reload(Environment* ev) override;

    // ---- extensions beside the base operations -------------------------------
    // Opens the tag for reading its tree alone (no table). 0 or as set.
    int16_t set_file_only(Environment* ev, mdxfile* file);
    mdxfile* get_mfile() const { return mfile_; }
    const char* tag_name() const { return get_dosname_const(); }
    const char* tag_expression() const;
    char key_type() const { return static_cast<char>(tag_header_[9]); }
    MdxTagHeader tag_header() const;
    // A tag with dBASE IV keys ('N' with 12-byte BCD keys, 'D' Julian day
    // numbers): "numeric" or "date", else null. Such tags are read, searched
    // and kept in step like every other. foreign_form is its older name.
    const char* dbase4_key_form() const { return dbase4_form_; }
    const char* foreign_form() const { return dbase4_form_; }
    // New numeric tags hold 12-byte BCD keys and date fields make Julian day
    // tags, as dBASE IV and every other MDX program keeps them. With this
    // process-wide setting on, new tags are real-keyed tags instead: 8-byte
    // real numeric keys, dates as YYYYMMDD text, header flags 0x08 with
    // byte 23 = 1. Tags already in a file keep their form.
    static void set_real_numeric_keys(bool on);
    static bool real_numeric_keys();
    // Character tags follow the collation of the table's language driver
    // (header byte 29), as TDbf and dBASE IV keep them: TDbf reads the new
    // tags of a table in its driver's order. With this process-wide setting
    // on, every character tag opened or made afterwards is taken to be in
    // byte order instead (for files of a writer that ignores the driver).
    static void set_byte_order_tags(bool on);
    static bool byte_order_tags();

protected:
    void node_layout(index::NodeLayout* out) override;
    int16_t reserve_blocks(Environment* ev, int32_t count) override;
    int32_t allocate_block() override;
    void restart_blocks() override;
    int32_t root_block() override;
    void set_root_block(int32_t block) override;
    int16_t write_header(Environment* ev) override;
    bool child_in_range(int32_t block) override;
    int32_t block_limit() override;

private:
    const char* get_dosname_const() const { return dosname_; }
    int16_t open_tag(Environment* ev, mdxfile* file, zeldbf* table);
    int16_t bind_key_fields(Environment* ev, zeldbf* table);
    // Copies key length, key type, unique flag and expression into ndx's
    // anchor image, which the inherited key code reads.
    void mirror_anchor();
    int16_t write_tag_header(Environment* ev);
    int16_t make_empty_root(Environment* ev);
    bool read_flags();
    int16_t order_from_keys(Environment* ev);
    // mdx_add_tag's parts: a clean start, the key flags, the header block
    // and descriptor written.
    void clear_key_state();
    void begin_definition(Environment* ev, mdxfile* file, int16_t slot);
    void set_new_flags(bool real_keyed, bool numeric_or_date, bool descending, bool unique);
    int16_t place_definition(Environment* ev, mdxfile* file, int16_t slot, const char* tag);

    unsigned char descriptor_[kDescriptorImageSize] = {};
    unsigned char tag_header_[kTagHeaderImageSize] = {};
    int16_t tag_pos_ = 0;
    int32_t node_buffer_size_ = 0;
    mdxfile* mfile_ = nullptr;
    uint32_t placed_at_reset_ = 0;  // the file's reset_count when the header was placed
    bool defined_ = false;
    const char* dbase4_form_ = nullptr;  // "numeric" (BCD keys), "date" (Julian days) or null
};
ZEL_CLASS_EXTERN(mdx);

}  // namespace zel
