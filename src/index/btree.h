// The B-tree algorithms every index shares: search, stepping, insertion with
// splits, deletion and the bottom-up bulk load. They know blocks only through
// a NodeLayout (where the key count, child, record number and key of an entry
// sit, and the block size) and a BTreeHooks object (reading, writing and
// allocating blocks, the root, telling a branch node from a leaf). An index
// with another file format supplies its own layout and hooks.
//
// Tree shape: keys ascend across the leaves left to right. A branch node
// with k keys has k + 1 entries; entry i's key is an upper bound of the keys
// below its child (the highest key when it was written; deletions leave it
// standing), the last entry has only a child. Equal keys may span leaves:
// every search continues into the following leaves when a leaf ends.
//
// The path: one node object per level, root first; each branch node stands on
// the entry that leads to the node below it, the leaf on the current entry
// (0 before its first, keys + 1 after its last). Every block read is checked
// (key count, children inside the file and never the anchor, no block twice
// on the path, bounded depth) before anything uses it.
#pragma once

#include <cstdint>
#include <vector>

#include "zeldbf/frame.h"
#include "zeldbf/key_form.h"

namespace zel {
class node;
class list;
}  // namespace zel

namespace zel::index {

// How the key bytes of an entry compare (index/bcd.h for the BCD numbers).
using zel::KeyForm;

struct NodeLayout {
    int32_t block_size = 512;    // bytes per block moved to and from the file
    int32_t header_size = 4;     // bytes before entry 1; the 32-bit key count is at 0
    int32_t entry_size = 0;      // stride of the entries
    int32_t child_offset = 0;    // child block number (32-bit) within an entry
    int32_t record_offset = 4;   // table record number (32-bit) within an entry
    int32_t key_offset = 8;      // key bytes within an entry
    int32_t key_length = 0;      // key bytes compared and stored
    int32_t max_keys = 0;        // most keys a node holds
    KeyForm form = KeyForm::kBytes;
    // Keys descend through the tree (every comparison is turned round).
    bool descending = false;
    // Character keys compare by these 256 byte weights (a language driver's
    // collation, collation.h), or by bytes when null.
    const unsigned char* weight = nullptr;
    // Offset of a 32-bit link word in the node header that tells a branch
    // node (non-zero: its first child) from a leaf (0), or -1 when the format
    // has none (a branch is then told by the child of its first entry). The
    // tree keeps the word right in every node it writes.
    int32_t link_offset = -1;
    // A branch is told by the child number of the entry after the last key
    // (non-zero in a branch, 0 or beyond the block in a leaf), as every MDX
    // writer and reader tells it; the link word above is then only written.
    bool branch_by_last_child = false;
    // Most keys a node read from the file may hold (0: max_keys). Another
    // writer may fill leaves beyond the split threshold this tree keeps.
    int32_t read_max_keys = 0;
};

// A key to look for: the first `length` bytes of `bytes` (a shorter text
// matches every key that begins with it), for real keys `value`, for BCD
// keys the 12 bytes at `bytes`.
struct SearchKey {
    const unsigned char* bytes = nullptr;
    int32_t length = 0;
    double value = 0;
};

class BTreeHooks {
public:
    virtual ~BTreeHooks() = default;
    virtual int16_t read_block(Environment* ev, node* n) = 0;   // n->block() into its area
    virtual int16_t write_block(Environment* ev, node* n) = 0;
    // 0 when `count` more blocks may be allocated, else a raised code.
    virtual int16_t reserve_blocks(Environment* ev, int32_t count) = 0;
    virtual int32_t allocate_block() = 0;
    // The next allocation starts over at the first node block (bulk load).
    virtual void restart_blocks() = 0;
    virtual int32_t root_block() = 0;
    virtual void set_root_block(int32_t block) = 0;
    // Writes the file's header after allocations or a root change.
    virtual int16_t write_header(Environment* ev) = 0;
    virtual bool child_in_range(int32_t block) = 0;
    // Raises the damaged-index code with `why` and returns it.
    virtual int16_t damaged(Environment* ev, int32_t block, const char* why) = 0;
    virtual int16_t no_memory(Environment* ev) = 0;
    // Default: a branch node's first entry has a child block.
    virtual bool is_branch(const node& n);

    const NodeLayout* layout = nullptr;
};

// Find modes.
constexpr int32_t kSeek = 0;       // first key not below
constexpr int32_t kInsertAt = -1;  // first key above (after every equal key)
constexpr int32_t kExists = -2;    // whether an equal key exists

class BTree {
public:
    static constexpr int kMaxDepth = 32;

    explicit BTree(BTreeHooks& hooks);
    ~BTree();
    BTree(const BTree&) = delete;
    BTree& operator=(const BTree&) = delete;

    // Takes a new geometry; drops the path. False when memory is short.
    bool configure(const NodeLayout& layout);
    const NodeLayout& layout() const { return layout_; }

    // ---- entries ---------------------------------------------------------------------
    int32_t keys(const node& n) const;
    void set_keys(node& n, int32_t count) const;
    unsigned char* entry(node& n, int32_t p) const;
    const unsigned char* entry(const node& n, int32_t p) const;
    int32_t child(const node& n, int32_t p) const;
    int32_t record(const node& n, int32_t p) const;
    const unsigned char* key(const node& n, int32_t p) const;
    int32_t entries(const node& n) const;  // keys, + 1 for a branch node
    bool is_branch(const node& n) const { return hooks_.is_branch(n); }
    // -1, 0, 1: the search key before, equal to, after the entry key in the
    // tree's order (turned round in a descending tree).
    int compare(const SearchKey& k, const unsigned char* entry_key) const;
    // The same by value alone, whatever the tree's order.
    int compare_ascending(const SearchKey& k, const unsigned char* entry_key) const;
    SearchKey whole_key(const unsigned char* key) const;

    // ---- the path -----------------------------------------------------------------------
    int depth() const { return depth_; }
    node* top() const { return depth_ > 0 ? path_[0] : nullptr; }
    node* leaf() const { return depth_ > 0 ? path_[static_cast<size_t>(depth_ - 1)] : nullptr; }
    int level_of(const node* n) const;
    // Forgets what the nodes hold (blocks are read again when needed).
    void drop_path();
    // Frees every node object.
    void free_path();
    // Loads the root (0 when the tree is empty: depth 0).
    int16_t load_root(Environment* ev);
    // The leaf before its first entry / after its last, along the outer edges.
    int16_t first(Environment* ev);
    int16_t last(Environment* ev);
    // One entry on; *record = its record number, -1 past the end (the path
    // then stays at the end). Loads the path first when none is loaded.
    int16_t next(Environment* ev, int32_t* record);
    int16_t prev(Environment* ev, int32_t* record);
    // A search from the root (modes above or a record number r > 0): *result
    // as the index's find_entry gives it. An empty tree gives 0 (-1 for
    // kExists) without raising anything.
    int16_t find(Environment* ev, const SearchKey& k, int32_t mode, int32_t* result);
    // Positions the path on the entry of `record` holding `key` (a whole
    // key); when that key does not lead to it, every entry is looked at.
    int16_t locate(Environment* ev, const unsigned char* key, int32_t record, bool* found);
    // Worst-case blocks the next insertion allocates.
    int32_t blocks_for_insert() const;

    // ---- changes (every changed block is written at once) -------------------------------
    int16_t insert(Environment* ev, const unsigned char* key, int32_t record);
    // An entry to insert at a level of the path.
    struct Entry {
        int32_t child = 0;                  // its child block (branch entries)
        int32_t record = 0;                 // its record number (leaf entries)
        const unsigned char* key = nullptr;
        int32_t next_child = 0;             // the child block of the entry after it (0: left as it is)
        int32_t follow = 0;                 // the child the path follows after it: child or next_child
    };
    // Inserts at position p of path level `level` (see the index's update_entry).
    int16_t insert_at(Environment* ev, int level, int32_t p, const Entry& e);
    // Deletes the leaf entry under the cursor; the cursor stays before the
    // entry that followed.
    int16_t remove_current(Environment* ev);
    // Builds a new tree from `count` records of `stride` bytes sorted by key:
    // record number (32-bit) at 0, key at 4. Each block is written once.
    int16_t bulk_load(Environment* ev, const unsigned char* records, int64_t count, int32_t stride);

    // Reads the whole tree from the root apart from the path and checks its
    // shape: every node as a load checks it, keys ascending, every key inside
    // the bounds its branch entries give, every leaf at one depth, no block
    // reached twice. Problems go to `problem` (with the block), entries in key
    // order to `entry`. 0, or the code of a block that cannot be read.
    struct Verifier {
        virtual ~Verifier() = default;
        virtual void problem(int32_t block, const char* what) = 0;
        virtual void entry(const unsigned char* key, int32_t record) = 0;
    };
    int16_t verify(Environment* ev, int32_t block_count, Verifier& out);

private:
    int16_t node_at(Environment* ev, int level, node** out);
    int16_t load(Environment* ev, int level, int32_t block);
    int16_t check_node(Environment* ev, node& n);
    int16_t descend(Environment* ev, int level, bool leftmost);
    int16_t ensure_path(Environment* ev);
    void link_cells();
    void put_entry(node& n, int32_t p, int32_t child, int32_t rec, const unsigned char* key) const;
    int32_t split_point(bool branch, int32_t p, int32_t total) const;
    // A new root over the two halves of a split root (the path follows
    // `follow`, one of them): `rc` (the code of the split's writes), else
    // the code of the root's write; a root that cannot be made gives its
    // own code.
    int16_t grow_root(Environment* ev, int16_t rc, int32_t left_block, const unsigned char* sep,
                      int32_t right_block, int32_t follow);
    // Sets the link word (when the layout has one) and writes the block.
    int16_t write(Environment* ev, node* n, bool branch);

    BTreeHooks& hooks_;
    NodeLayout layout_;
    std::vector<node*> path_;
    std::vector<list*> cells_;
    int depth_ = 0;
    node* scratch_ = nullptr;   // an over-full node during a split
    node* spare_ = nullptr;     // the other half of a split
};

}  // namespace zel::index
