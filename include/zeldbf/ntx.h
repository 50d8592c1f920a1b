// Clipper NTX indexes: ntxfile (one NTX file, page transfers) and ntx (one
// NTX index over a table). An ntx is an ndx to the table: it is attached,
// walked, searched, checked, kept in step by every write and rebuilt by
// pack and reindex like an NDX file, with its own tree (every entry held
// once, in branch pages too) and its own key forms (numbers and dates as
// text). The layout is laid out in src/index/ntx_format.h.
//
// zeldbf::attach_index takes an NTX file by its content; createindex makes
// one when the file name ends in ".ntx".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zeldbf/index.h"

namespace zel {

class ZELDBF_API ntxfile : public ndxfile {
    ZEL_CLASS_DECL(ntxfile)
public:
    ZEL_TRACED_LIFETIME(ntxfile)
    explicit ntxfile(som_uninit_t) : ndxfile(som_uninit) {}

    // Whole-transfer reads and writes at a byte offset: false when not all
    // of it could be moved (errno set for a failed call).
    bool read_bytes(int64_t offset, unsigned char* buffer, size_t n) const;
    bool write_bytes(int64_t offset, const unsigned char* buffer, size_t n) const;
    int64_t length() const;
    bool set_length(int64_t length) const;
    bool create(const char* path);
};
ZEL_CLASS_EXTERN(ntxfile);

// The fields of an NTX header, decoded (see ntx::header_fields).
struct NtxHeader {
    uint16_t signature;
    uint16_t version;
    uint32_t root;        // page offset
    uint32_t free_page;   // first free page, 0: none
    uint16_t item_size;
    uint16_t key_size;
    uint16_t decimals;
    uint16_t max_items;
    uint16_t half_page;
    bool unique;
    bool descending;
};

class ZELDBF_API ntx : public ndx {
    ZEL_CLASS_DECL(ntx)
public:
    ntx();
    explicit ntx(som_uninit_t);
    ~ntx() override;

    static constexpr size_t kHeaderSize = 1024;

    // Whether the file at `path` is an NTX file (by its header, not its name).
    static bool is_ntx_file(const char* path);
    // Whether a new index of that name is to be an NTX file (".ntx", any case).
    static bool ntx_name(const char* path);

    // `file` must be an ntxfile. 0, 5000, 5030 (a header this library cannot
    // read), 5040 (the root page cannot be read).
    int16_t set(Environment* ev, ndxfile* file, zeldbf* table) override;
    // Opens the index for reading its tree alone (no table): 0 or as set.
    int16_t set_file_only(Environment* ev, ntxfile* file);
    int16_t create_index(Environment* ev, zeldbf* table, const char* file_name, const char* expression) override;
    int16_t Reindex(Environment* ev, zeldbf* table) override;
    int16_t build_key(Environment* ev, unsigned char* out) override;
    int16_t is_numeric_key(Environment* ev) override;
    int16_t is_unique_key(Environment* ev) override;
    uint16_t get_key_length(Environment* ev) override;
    int32_t find_entry(Environment* ev, const char* key, node* n, int32_t mode) override;
    int32_t get_next_entry(Environment* ev, node* n) override;
    int32_t get_prev_entry(Environment* ev, node* n) override;
    int32_t get_next_key(Environment* ev) override;
    int32_t get_prev_key(Environment* ev) override;
    void position_at_first_index(Environment* ev) override;
    void position_at_last_index(Environment* ev) override;
    int16_t write_key(Environment* ev, int32_t record) override;
    int16_t update_key(Environment* ev, int32_t record) override;
    int16_t close_index(Environment* ev) override;
    int16_t reload(Environment* ev) override;

    int32_t key_exists(Environment* ev, const unsigned char* key) override;
    int16_t walk(Environment* ev, bool (*visit)(void* ctx, const unsigned char* key, int32_t record),
                 void* ctx) override;
    double search_value(const char* text) const override;
    int16_t seek(Environment* ev, const char* text, int32_t* record) override;
    int16_t step(Environment* ev, int direction, int32_t* record) override;
    int16_t position_on(Environment* ev, const unsigned char* key, int32_t record, bool* found) override;
    int32_t entry_record() const override;
    bool check(Environment* ev, zeldbf* table, std::string* report) override;
    int16_t room_for_insert(Environment* ev) override;
    int16_t remove_written_key(Environment* ev, int32_t record) override;
    double key_value(const unsigned char* key) const override;

    NtxHeader header_fields() const;
    const char* ntx_expression() const;
    // Numeric keys (Clipper's text form); dates are character keys.
    bool numeric() const { return numeric_; }

    // One page decoded (public for the tests and tools that look at files).
    struct Item {
        uint32_t left = 0;
        uint32_t record = 0;
        std::string key;
    };
    struct Page {
        uint32_t offset = 0;
        std::vector<Item> items;  // the entries
        uint32_t last = 0;        // the page after the last entry
        bool leaf() const;
        uint32_t child(size_t i) const { return i < items.size() ? items[i].left : last; }
        void set_child(size_t i, uint32_t page);
    };
    // Clipper's text of a number `width` wide with `decimals` (the key of a
    // numeric field with that value).
    static std::string number_key(double value, int width, int decimals);

protected:
    int32_t root_block() override { return 0; }

private:
    struct Frame {
        Page page;
        size_t slot = 0;
    };
    using Path = std::vector<Frame>;
    int16_t read_header(Environment* ev, ntxfile* file);
    int16_t read_page(Environment* ev, uint32_t offset, Page* page);
    int16_t write_page(Environment* ev, const Page& page);
    int16_t write_ntx_header(Environment* ev);
    uint32_t new_page();
    int16_t page_damaged(Environment* ev, uint32_t offset, const char* why);
    int compare_prefix(const Item& item, const unsigned char* key, size_t length) const;
    std::string search_key(const char* text) const;
    int16_t seek_path(Environment* ev, const unsigned char* key, size_t length, Path& path, bool* found);
    int16_t edge_path(Environment* ev, uint32_t offset, bool first, Path& path, bool* found);
    int16_t next_path(Environment* ev, Path& path, bool* found);
    int16_t prev_path(Environment* ev, Path& path, bool* found);
    int16_t locate_path(Environment* ev, const unsigned char* key, uint32_t record, Path& path, bool* found);
    static const Item& path_item(const Path& path);
    void on_path(Path&& path);
    int16_t key_of_record(Environment* ev, uint32_t record, std::string* key, bool* found);
    int16_t insert(Environment* ev, const unsigned char* key, uint32_t record);
    int16_t remove(Environment* ev, const unsigned char* key, uint32_t record, bool* found);
    int16_t remove_record(Environment* ev, uint32_t record, bool* found);
    int16_t bulk(Environment* ev, const unsigned char* records, size_t count, size_t stride,
                 size_t lo, size_t hi, int height, uint32_t* page_out);
    int16_t walk_page(Environment* ev, uint32_t offset, int depth, std::vector<uint32_t>& seen, int* leaf_depth,
                      bool (*visit)(void*, const unsigned char*, int32_t), void* ctx, bool* stop,
                      std::string* problems);
    void make_header(const char* expression, int32_t key_size, int32_t decimals);
    void on_entry(const Item& item);

    ntxfile* ntx_file_ = nullptr;
    unsigned char header_[kHeaderSize] = {};
    int32_t key_size_ = 0;
    int32_t item_size_ = 0;
    int32_t max_items_ = 0;
    int32_t half_ = 0;
    int32_t decimals_ = 0;
    int32_t number_width_ = 0;
    bool numeric_ = false;
    uint32_t root_ = 0;
    int64_t end_ = 0;   // where the next new page goes
    // The cursor: 0 before the first entry, 1 on `at_`, 2 past the last.
    int state_ = 0;
    Item at_;
    bool bumped_ = false;  // the version was counted up since the last reload
    Path cursor_;          // the path to at_, empty when the tree changed since
};
ZEL_CLASS_EXTERN(ntx);

}  // namespace zel
