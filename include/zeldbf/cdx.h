// FoxPro compound indexes (CDX): cdxfile (one open CDX file: its tag
// directory and block transfers) and cdx (one tag of it over a table: key
// building, search, stepping, insertion, removal and rebuild). Layout in
// src/index/cdx_format.h.
//
// A FoxPro table whose header byte 28 has bit 0x01 set opens TABLE.cdx as
// its production index: every tag is in the table's index list, is searched
// and walked like any other index and follows every write. A tag whose key
// expression, FOR clause, key form or options this library cannot build is
// read, walked and searched, and every write that would change it is refused
// with kNotWritable.
//
// Ownership: tags share the table's cdxfile and never own it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zeldbf/index.h"

namespace zel {

namespace cdx_node {
struct Node;
}

class ZELDBF_API cdxfile : public ndxfile {
    ZEL_CLASS_DECL(cdxfile)
public:
    cdxfile();
    ~cdxfile() override;

    struct Tag {
        std::string name;      // as stored, blanks dropped
        uint32_t header = 0;   // offset of the tag's header
    };

    // Opens the file and reads its tag directory. 0, 5040 (damaged) or an
    // open error.
    int16_t open_file(Environment* ev, const char* path);
    // Reads the tag directory again (another writer may have changed it).
    int16_t read_directory(Environment* ev);
    const std::vector<Tag>& tags() const { return tags_; }
    // Positioned transfers of `size` bytes; a node offset outside the file
    // or not on a block boundary is damage (5040).
    int16_t read_at(Environment* ev, uint32_t offset, unsigned char* out, int32_t size);
    int16_t write_at(Environment* ev, uint32_t offset, const unsigned char* data, int32_t size);
    // A fresh block at the end of the file (its offset), or 0 when the file
    // would pass 4 GiB.
    uint32_t allocate();
    int64_t length() const { return length_; }
    // Takes the file's length again (other writers extend the file).
    void refresh_length();
    bool node_in_range(uint32_t offset) const;
    // Writes a whole new file: the tag directory for `names` (headers at
    // `headers`, in the order given; the directory sorts them).
    int16_t write_directory(Environment* ev, const std::vector<Tag>& tags);
    // Cuts the file to `length` bytes (after a rebuild wrote it anew).
    int16_t cut(Environment* ev, int64_t length);
    int16_t damaged(Environment* ev, uint32_t offset, const char* why);

    // ---- interior blocks held back ----------------------------------------------------
    // An interior node whose one change is a child's new last key (every
    // append in key order makes one on each level of the rightmost path)
    // can be held here instead of written; reads of the block see it. Held
    // blocks are written by sync_file (before the indexes-in-flux marker
    // goes), mclose, write_held, before any read or write of the same file
    // through another cdxfile object of the process, and when more than
    // kMostHeld are held. A block written or cut away is no longer held.
    // Only a writer holding the marker holds blocks: a kill leaves the
    // marker, and the next open rebuilds the tags.
    int16_t hold(Environment* ev, uint32_t offset, const unsigned char* block);
    int16_t write_held(Environment* ev);
    size_t held() const { return held_.size(); }
    bool sync_file() const override;
    int16_t mclose(Environment* ev) override;
    static constexpr size_t kMostHeld = 1024;

    // ---- a whole new file beside this one -------------------------------------------
    // A rebuild of every tag writes a new file under another name and moves
    // it over this one, so that a process killed on the way leaves the old
    // file or the new one whole. From begin_rewrite on, reads and writes go
    // to `fresh` (a new empty file at `fresh_path`, beside this one) while
    // the old file stays open. commit_rewrite syncs the new file, renames it
    // over this file's name and syncs the directory: 0, or a write error
    // with the old file in use again under its name (the new one for the
    // caller to remove). abandon_rewrite goes back to the old file.
    void begin_rewrite(std::unique_ptr<io::File> fresh, const std::string& fresh_path);
    int16_t commit_rewrite(Environment* ev);
    void abandon_rewrite();
    // After a commit_rewrite that failed: the new file stayed under the name
    // all the same (the old bytes could not be put back).
    bool kept_new_file() const { return kept_new_; }
    // During a rewrite: the file it replaces exists (false: a first file).
    bool is_open_before_rewrite() const;
    // The file was renamed over since it was opened (by another object of
    // the process, or with `by_anyone` by any process): it is opened again
    // by name and its tag directory read. 0, or the open's failure.
    int16_t follow_replacement(Environment* ev, bool by_anyone);
    // Another object of the process moved a new file over this one.
    bool replaced() const;

private:
    // Puts the old file's bytes back under its name after a rename whose
    // directory could not be synced (false with errno set).
    bool put_back_before() const;
    std::unique_ptr<io::File> before_;  // the old file during a rewrite
    std::string fresh_path_;
    bool kept_new_ = false;
    std::vector<Tag> tags_before_;
    int64_t length_before_ = 0;

    // Writes every held block (false with errno set; the rest stay held).
    bool write_held_blocks() const;
    // Another cdxfile object of the process on the same file writes what
    // it holds, so that this one reads and writes the file as it is.
    void others_write_held() const;
    void drop_held(int64_t from, int64_t to);
    std::vector<Tag> tags_;
    int64_t length_ = 0;
    mutable std::map<uint32_t, std::array<unsigned char, 512>> held_;
};
ZEL_CLASS_EXTERN(cdxfile);

// What a tag holds, decoded from its header.
struct CdxTagInfo {
    uint32_t root = 0;
    uint16_t key_length = 0;
    uint8_t options = 0;
    bool descending = false;
    bool unique = false;
    bool candidate = false;
    char key_type = 'C';   // the key form: C, N (numbers), D (dates), T, I (4-byte integers), L
};

class ZELDBF_API cdx : public ndx {
    ZEL_CLASS_DECL(cdx)
public:
    cdx();
    ~cdx() override;

    // Opens tag `tag` of `file` for `table`. 0, 5040 (the header or root
    // cannot be used), 5290 (a key field the table lacks). A key that cannot
    // be built leaves the tag readable and unwritable.
    int16_t open_tag(Environment* ev, cdxfile* file, const cdxfile::Tag& tag, zeldbf* table);
    // Reads the tag's header and tree alone (no table).
    int16_t open_file_only(Environment* ev, cdxfile* file, const cdxfile::Tag& tag);

    const char* tag_name() const { return dosname_; }
    const char* tag_expression() const { return expression_.c_str(); }
    const char* for_expression() const { return for_text_.c_str(); }
    const CdxTagInfo& info() const { return info_; }
    // The collation the tag's header names: "MACHINE" (keys in byte order,
    // the only one this library writes) or what the header holds instead.
    const char* collation_name() const { return collation_.c_str(); }
    bool machine_collation() const { return machine_collation_; }
    cdxfile* file() const { return file_; }
    uint32_t header_offset() const { return header_; }

    // ---- the index operations the table calls --------------------------------------
    int16_t build_key(Environment* ev, unsigned char* out) override;
    int16_t is_numeric_key(Environment* ev) override;
    int16_t is_unique_key(Environment* ev) override;
    uint16_t get_key_length(Environment* ev) override;
    void position_at_first_index(Environment* ev) override;
    void position_at_last_index(Environment* ev) override;
    int16_t Reindex(Environment* ev, zeldbf* table) override;
    int16_t write_key(Environment* ev, int32_t record) override;
    int16_t update_key(Environment* ev, int32_t record) override;
    int16_t close_index(Environment* ev) override;
    int16_t reload(Environment* ev) override;
    int32_t key_exists(Environment* ev, const unsigned char* key) override;
    int16_t walk(Environment* ev, bool (*visit)(void* ctx, const unsigned char* key, int32_t record),
                 void* ctx) override;
    int16_t seek(Environment* ev, const char* text, int32_t* record) override;
    int16_t step(Environment* ev, int direction, int32_t* record) override;
    int16_t position_on(Environment* ev, const unsigned char* key, int32_t record, bool* found) override;
    int32_t entry_record() const override;
    int16_t room_for_insert(Environment* ev) override;
    bool check(Environment* ev, zeldbf* table, std::string* report) override;
    int16_t remove_written_key(Environment* ev, int32_t record) override;
    double key_value(const unsigned char* key) const override;
    size_t key_bytes() override;
    double search_value(const char* text) const override;
    int16_t update_first_key(Environment* ev, int32_t record, unsigned char* old_key, bool* vacated) override;
    int16_t give_entry(Environment* ev, const unsigned char* key, int32_t record) override;
    bool record_has_key(const char* bytes, const char* bound, size_t length, const unsigned char* key) override;

    // The key of a record copy (laid out as the record buffer at `bound`), and
    // whether the FOR clause takes it in. False when no key can be built.
    bool key_of(const char* record, const char* bound, size_t length, unsigned char* out, bool* taken) const;
    // Fill byte of the stored keys (blank for character keys).
    unsigned char fill() const { return info_.key_type == 'C' ? ' ' : 0; }
    // The ordered 8-byte form of a number.
    static void ordered_double(double v, unsigned char* out);
    static double from_ordered_double(const unsigned char* key);

    // ---- tree changes (also for cdxfile's rebuild) ----------------------------------
    int16_t insert_entry(Environment* ev, const unsigned char* key, uint32_t record);
    int16_t remove_entry(Environment* ev, const unsigned char* key, uint32_t record, bool* found);
    // Writes a new tree from `count` entries sorted by key then record
    // (record number at 0, key at 4, `stride` apart) at the end of the file
    // and makes the header name it.
    int16_t build_tree(Environment* ev, const unsigned char* entries, int64_t count, int32_t stride);
    int16_t write_tag_header(Environment* ev);
    // Makes a new tag's header image (file and offset given later).
    int16_t define(Environment* ev, const char* name, const char* expression, const char* for_clause,
                   bool descending, bool unique, zeldbf* table, bool candidate = false);
    void place(cdxfile* file, uint32_t header) {
        file_ = file;
        header_ = header;
    }

    struct Level;

private:
    int16_t read_header(Environment* ev);
    int16_t bind(Environment* ev, zeldbf* table);
    bool bind_for_clause(Environment* ev, zeldbf* table);
    int16_t load(Environment* ev, int level, uint32_t offset);
    int16_t descend(Environment* ev, int level, const unsigned char* key, int32_t length, uint32_t record,
                    int mode);
    int16_t seek_key(Environment* ev, const unsigned char* key, int32_t length, uint32_t record, int mode);
    int16_t next(Environment* ev, int32_t* record);
    int16_t prev(Environment* ev, int32_t* record);
    int16_t edge(Environment* ev, bool last);
    // Starts or goes on with a run of steps in `direction` (+1 / -1).
    void run_toward(int direction);
    int16_t store(Environment* ev, int level);
    int16_t write_node(Environment* ev, uint32_t offset, const cdx_node::Node& n);
    int16_t read_node(Environment* ev, uint32_t offset, cdx_node::Node* n);
    bool current(const unsigned char** key, int32_t* record) const;
    int16_t stand_on_control(Environment* ev);
    // The record and key the index stands for now.
    void hold_active(int32_t record, const unsigned char* key, bool taken);
    // The record's new key into `key` (*taken: the FOR clause takes it);
    // *same when it is the one the index holds for the record, else the
    // entry the record had is taken out (*found).
    int16_t remove_old_entry(Environment* ev, int32_t record, unsigned char* key, bool* taken, bool* found,
                             bool* same);
    bool search_key_of(const char* text, unsigned char* out, int32_t* length) const;
    void read_collation();
    // Character keys of another collation are sort weights, not text: a
    // search walks the tag and builds each record's key text.
    int16_t seek_by_walking(Environment* ev, const char* text, int32_t* record);

    cdxfile* file_ = nullptr;
    uint32_t header_ = 0;
    CdxTagInfo info_;
    unsigned char header_image_[1024] = {};
    std::string expression_;
    std::string for_text_;
    std::vector<std::unique_ptr<Level>> path_;
    int depth_ = 0;
    bool bound_ = false;
    bool active_taken_ = true;  // the FOR clause took the active key's record in
    bool reshaped_ = false;     // the last store split or emptied a node
    // Node loads of the current run of steps in one direction (since the
    // last seek, edge or turn): a run over a sound tree loads each node at
    // most once, so more loads than the file has blocks is a cycle.
    int64_t run_loads_ = 0;
    int run_direction_ = 0;
    std::string collation_ = "MACHINE";
    bool machine_collation_ = true;
    zeldbf* table_ = nullptr;   // the table bound to (record reads of seek_by_walking)
    // Key building.
    struct KeyPlan;
    struct TreeCheck;
    std::unique_ptr<KeyPlan> plan_;
};
ZEL_CLASS_EXTERN(cdx);

}  // namespace zel
