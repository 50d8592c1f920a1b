// The shared B-tree algorithms (see btree.h for the tree's shape).
#include "index/btree.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

#include "index/bcd.h"
#include "index/collation.h"
#include "index/node.h"
#include "io/coding.h"

namespace zel::index {

namespace {
// Longest key in bytes. insert_at copies a separator into a stack buffer of this size, so
// configure refuses a layout with longer keys.
constexpr int32_t kMaxKeyBytes = 256;
}  // namespace

// Tells a branch from a leaf by the block's own bytes, in one of three ways the layout selects.
// write() leaves the marks that the first two ways look for, so a node must go through it before
// its kind can be read back.
bool BTreeHooks::is_branch(const node& n) {
    if (layout->branch_by_last_child) {
        // The entry after the last key holds a child number in a branch and 0 in a leaf. With a
        // 4-byte header, 12-byte entries, child_offset 0 and 3 keys, the number is read at byte 4
        // + 3 * 12 = 40. A count or offset that falls outside the block makes the node a leaf.
        const int32_t k = static_cast<int32_t>(io::decode_u32(n.area()));
        if (k < 0 || k > layout->block_size) return false;
        const int64_t at = layout->header_size + static_cast<int64_t>(k) * layout->entry_size + layout->child_offset;
        if (at + 4 > layout->block_size) return false;
        return io::decode_u32(n.area() + at) != 0;
    }
    // Here a non-zero link field marks a branch. Without such a field the first entry's child
    // number decides, which needs child and record numbers in separate places, or a leaf's record
    // number would read as a child.
    if (layout->link_offset >= 0) return io::decode_u32(n.area() + layout->link_offset) != 0;
    const unsigned char* e = n.area() + layout->header_size + layout->child_offset;
    return io::decode_u32(e) != 0;
}

// The hooks read the layout through a pointer into this tree, so a later configure reaches them
// through the same address.
BTree::BTree(BTreeHooks& hooks) : hooks_(hooks) { hooks_.layout = &layout_; }

BTree::~BTree() {
    free_path();
    delete scratch_;
    delete spare_;
}

namespace {
// Makes a node with room for max_keys + extra_entries entries and at least one whole block, since
// a read fills the block. Returns null when the memory cannot be had. Block number -1 means the
// node holds no block yet, so load cannot mistake it for one already read.
node* new_node(const NodeLayout& l, int32_t extra_entries) {
    node* n = som_new_uninit<node>();
    n->nodeNew_with_size(nullptr, nullptr, l.block_size);
    size_t want = static_cast<size_t>(l.header_size) +
                  static_cast<size_t>(l.max_keys + extra_entries) * static_cast<size_t>(l.entry_size);
    if (n->area() == nullptr || !n->reserve(std::max(want, static_cast<size_t>(l.block_size)))) {
        delete n;
        return nullptr;
    }
    n->set_key_entry_size(nullptr, l.entry_size);
    n->set_key_value_length(l.key_length);
    n->block(-1);
    return n;
}
}  // namespace

// Nodes are sized by the layout, so those of the old one are freed before the new one is taken
// over. After false, scratch_ or spare_ can be null, and insert_at needs both for a split.
bool BTree::configure(const NodeLayout& layout) {
    free_path();
    delete scratch_;
    delete spare_;
    scratch_ = spare_ = nullptr;
    layout_ = layout;
    hooks_.layout = &layout_;
    if (layout_.key_length > kMaxKeyBytes) return false;
    // An over-full branch has max_keys + 1 keys and one more entry for its last child, max_keys +
    // 2 in all. The spare node can be swapped into the path by a split, so it has the room of a
    // path node.
    scratch_ = new_node(layout_, 3);
    spare_ = new_node(layout_, 2);
    return scratch_ && spare_;
}

// ---- entries ----------------------------------------------------------------------------
int32_t BTree::keys(const node& n) const { return static_cast<int32_t>(io::decode_u32(n.area())); }
void BTree::set_keys(node& n, int32_t count) const {
    io::encode_u32(n.area(), static_cast<uint32_t>(count));
}
// Positions count from 1. In a branch, position keys + 1 is valid too: its entry holds the last
// child and has no key that counts.
unsigned char* BTree::entry(node& n, int32_t p) const {
    return n.area() + layout_.header_size + static_cast<ptrdiff_t>(p - 1) * layout_.entry_size;
}
const unsigned char* BTree::entry(const node& n, int32_t p) const {
    return n.area() + layout_.header_size + static_cast<ptrdiff_t>(p - 1) * layout_.entry_size;
}
int32_t BTree::child(const node& n, int32_t p) const {
    return static_cast<int32_t>(io::decode_u32(entry(n, p) + layout_.child_offset));
}
int32_t BTree::record(const node& n, int32_t p) const {
    return static_cast<int32_t>(io::decode_u32(entry(n, p) + layout_.record_offset));
}
const unsigned char* BTree::key(const node& n, int32_t p) const { return entry(n, p) + layout_.key_offset; }
// A branch has one child more than it has keys: 3 keys part 4 children.
int32_t BTree::entries(const node& n) const { return keys(n) + (is_branch(n) ? 1 : 0); }

// Returns the sign of search key minus entry key, before the index's direction is applied. The
// layout's key form selects the comparison.
int BTree::compare_ascending(const SearchKey& k, const unsigned char* entry_key) const {
    if (layout_.form == KeyForm::kReal) {
        double e = io::decode_f64(entry_key);
        if (k.value < e) return -1;
        if (k.value == e) return 0;
        return 1;  // greater, or not a number
    }
    if (layout_.form == KeyForm::kBcd) return bcd::compare(k.bytes, entry_key);
    // A search key shorter than the stored keys is compared over its own length, so it equals
    // every key that begins with it, and one of length 0 equals all keys.
    int32_t n = std::min(k.length, layout_.key_length);
    if (n <= 0) return 0;
    return collate(layout_.weight, k.bytes, entry_key, static_cast<size_t>(n));
}

// Flipping the sign here lets the search, the walk and verify treat a descending index as one in
// rising order.
int BTree::compare(const SearchKey& k, const unsigned char* entry_key) const {
    const int c = compare_ascending(k, entry_key);
    return layout_.descending ? -c : c;
}

// Wraps a full stored key as a search key. The bytes stay the caller's and must outlive the
// result. A real key is decoded here once, as compare_ascending reads k.value and not the bytes
// for that form.
SearchKey BTree::whole_key(const unsigned char* key) const {
    SearchKey k;
    k.bytes = key;
    k.length = layout_.key_length;
    if (layout_.form == KeyForm::kReal) k.value = io::decode_f64(key);
    return k;
}

// Fills the whole entry at p, the caller having made room for it. The entry is cleared before the
// key is copied, so k must not point into it. A null k leaves the key bytes zero.
void BTree::put_entry(node& n, int32_t p, int32_t child_block, int32_t rec, const unsigned char* k) const {
    unsigned char* e = entry(n, p);
    std::memset(e, 0, static_cast<size_t>(layout_.entry_size));
    // With one field for both numbers, a leaf passes child 0 and the field gets the record, while
    // a branch passes its child, which wins.
    if (layout_.child_offset == layout_.record_offset) {
        io::encode_u32(e + layout_.child_offset, static_cast<uint32_t>(child_block ? child_block : rec));
    } else {
        io::encode_u32(e + layout_.child_offset, static_cast<uint32_t>(child_block));
        io::encode_u32(e + layout_.record_offset, static_cast<uint32_t>(rec));
    }
    if (k) std::memcpy(e + layout_.key_offset, k, static_cast<size_t>(layout_.key_length));
}

// Sets the marks is_branch reads, then hands the node to the hooks. The caller says whether it is
// a branch because a rebuilt node does not carry the marks yet.
int16_t BTree::write(Environment* ev, node* n, bool branch) {
    // A leaf's slot after its last key reads as "no child": another writer
    // may have left an old number further along, which an insertion moves up.
    if (layout_.branch_by_last_child && !branch) {
        const int64_t at = layout_.header_size + static_cast<int64_t>(keys(*n)) * layout_.entry_size +
                           layout_.child_offset;
        // A full leaf may have no room in the block for that slot. It is then skipped, and
        // is_branch takes a node without the slot for a leaf as well.
        if (keys(*n) >= 0 && at + 4 <= layout_.block_size) io::encode_u32(n->area() + at, 0);
    }
    // The link field repeats the number of the first child in a branch and is 0 in a leaf.
    if (layout_.link_offset >= 0)
        io::encode_u32(n->area() + layout_.link_offset, branch ? static_cast<uint32_t>(child(*n, 1)) : 0u);
    return hooks_.write_block(ev, n);
}

// ---- the path -----------------------------------------------------------------------------
int BTree::level_of(const node* n) const {
    // Only the levels in use are searched: path_ can hold more nodes than depth_, kept for later
    // descents.
    for (int i = 0; i < depth_; ++i)
        if (path_[static_cast<size_t>(i)] == n) return i;
    return -1;
}

// Forgets the position and the cached blocks but keeps the node objects. With number -1, load has
// to read a block again instead of trusting what the node still holds.
void BTree::drop_path() {
    for (node* n : path_) n->block(-1);
    depth_ = 0;
    link_cells();
}

// path_ and cells_ run in parallel, one cell for each node, so they are freed and emptied
// together.
void BTree::free_path() {
    for (node* n : path_) delete n;
    for (list* c : cells_) delete c;
    path_.clear();
    cells_.clear();
    depth_ = 0;
}

// Each node's cell names the cells of the levels above and below it.
void BTree::link_cells() {
    // Must run again after depth_ or the order of path_ changes. The chain of next cells stops at
    // depth_, although nodes kept for reuse may follow.
    for (size_t i = 0; i < path_.size(); ++i) {
        list* c = cells_[i];
        c->set_this(nullptr, path_[i]);
        c->set_prev(nullptr, i > 0 ? cells_[i - 1] : nullptr);
        c->set_next(nullptr, static_cast<int>(i) + 1 < depth_ ? cells_[i + 1] : nullptr);
        path_[i]->set_node_list(nullptr, c);
    }
}

// Gives the node object of a level, adding nodes and their cells until the path reaches that far.
// The node may still hold an earlier block.
int16_t BTree::node_at(Environment* ev, int level, node** out) {
    while (path_.size() <= static_cast<size_t>(level)) {
        node* n = new_node(layout_, 2);
        // A null c stands for either allocation having failed. Deleting n is right in both cases,
        // as deleting null does nothing.
        list* c = n ? new (std::nothrow) list() : nullptr;
        if (!c) {
            delete n;
            return hooks_.no_memory(ev);
        }
        path_.push_back(n);
        cells_.push_back(c);
        link_cells();
    }
    *out = path_[static_cast<size_t>(level)];
    return 0;
}

// Checks a freshly read block before its numbers are used as offsets or followed. The key count
// comes first because the later checks compute positions from it.
int16_t BTree::check_node(Environment* ev, node& n) {
    char why[96];
    int32_t k = keys(n);
    // read_max_keys, when set, is the limit for nodes that are read; the nodes written here are
    // split by max_keys.
    const int32_t most = layout_.read_max_keys > 0 ? layout_.read_max_keys : layout_.max_keys;
    if (k < 0 || k > most) {
        std::snprintf(why, sizeof why, "key count %d outside 0 to %d", k, most);
        return hooks_.damaged(ev, n.block(), why);
    }
    if (!is_branch(n)) {
        if (layout_.header_size + static_cast<int64_t>(k) * layout_.entry_size > layout_.block_size) {
            std::snprintf(why, sizeof why, "%d keys do not fit the block", k);
            return hooks_.damaged(ev, n.block(), why);
        }
        return 0;
    }
    // A branch needs room for k whole entries and the child number of entry k + 1, but not for a
    // key behind it.
    if (layout_.header_size + static_cast<int64_t>(k) * layout_.entry_size + layout_.child_offset + 4 >
        layout_.block_size) {
        std::snprintf(why, sizeof why, "%d keys do not fit the block", k);
        return hooks_.damaged(ev, n.block(), why);
    }
    for (int32_t p = 1; p <= k + 1; ++p) {
        int32_t c = child(n, p);
        if (c <= 0 || !hooks_.child_in_range(c)) {
            std::snprintf(why, sizeof why, "child block %d of entry %d outside the file", c, p);
            return hooks_.damaged(ev, n.block(), why);
        }
    }
    return 0;
}

// Brings a block into the node of the given level. The levels above must already hold the path
// that leads to it, since they are searched for the same number.
int16_t BTree::load(Environment* ev, int level, int32_t block) {
    char why[96];
    if (level >= kMaxDepth) {
        std::snprintf(why, sizeof why, "tree deeper than %d levels", kMaxDepth);
        return hooks_.damaged(ev, block, why);
    }
    if (block <= 0 || !hooks_.child_in_range(block))
        return hooks_.damaged(ev, block, "block outside the file");
    // A block that is its own ancestor would send a descent round in circles.
    for (int i = 0; i < level; ++i)
        if (path_[static_cast<size_t>(i)]->block() == block)
            return hooks_.damaged(ev, block, "block appears twice on one path");
    node* n = nullptr;
    int16_t rc = node_at(ev, level, &n);
    if (rc != 0) return rc;
    // The level already holds this block, so it is not read again. Whoever needs the file's
    // present contents has to call drop_path before.
    if (n->block() == block) return 0;
    // The number is set first because read_block is given nothing but the node. On failure it goes
    // back to -1, or the next load would take the bad contents for a block already read.
    n->block(block);
    rc = hooks_.read_block(ev, n);
    if (rc == 0) rc = check_node(ev, *n);
    if (rc != 0) n->block(-1);
    return rc;
}

// An empty tree has root block 0. It gives return code 0 with depth_ 0, so callers test both.
int16_t BTree::load_root(Environment* ev) {
    int32_t root = hooks_.root_block();
    if (root == 0) {
        depth_ = 0;
        link_cells();
        return 0;
    }
    int16_t rc = load(ev, 0, root);
    if (rc != 0) {
        depth_ = 0;
        return rc;
    }
    // An existing depth is left alone here; descend and find set the real one when they reach the
    // leaf.
    if (depth_ < 1) depth_ = 1;
    return 0;
}

// Goes down from a level that is already loaded to the leftmost or rightmost leaf, noting in each
// branch the child taken. The leaf's position ends up just outside its keys, at 0 or keys + 1, so
// the next() or prev() that follows returns the outermost entry.
int16_t BTree::descend(Environment* ev, int level, bool leftmost) {
    for (;;) {
        node* n = path_[static_cast<size_t>(level)];
        if (!is_branch(*n)) {
            n->pos(leftmost ? 0 : keys(*n) + 1);
            depth_ = level + 1;
            link_cells();
            return 0;
        }
        int32_t p = leftmost ? 1 : entries(*n);
        n->pos(p);
        int16_t rc = load(ev, level + 1, child(*n, p));
        if (rc != 0) {
            // Depth 0 marks the path as unusable after a failed load, so the next step starts
            // again from the root.
            depth_ = 0;
            return rc;
        }
        ++level;
    }
}

// Stands before the first entry without returning it; next() then gives it. last() is the mirror
// image for prev().
int16_t BTree::first(Environment* ev) {
    int16_t rc = load_root(ev);
    if (rc != 0 || depth_ == 0) return rc;
    return descend(ev, 0, true);
}

int16_t BTree::last(Environment* ev) {
    int16_t rc = load_root(ev);
    if (rc != 0 || depth_ == 0) return rc;
    return descend(ev, 0, false);
}

// Without a position both directions start before the first entry, so a prev() there reports no
// entry.
int16_t BTree::ensure_path(Environment* ev) { return depth_ > 0 ? 0 : first(ev); }

// Moves to the following entry and returns its record, or -1 with return code 0 at the end of the
// tree. The loop goes on over leaves without keys, which remove_current can leave behind.
int16_t BTree::next(Environment* ev, int32_t* rec) {
    *rec = -1;
    int16_t rc = ensure_path(ev);
    if (rc != 0 || depth_ == 0) return rc;
    for (;;) {
        node* n = leaf();
        int32_t k = keys(*n);
        int32_t p = std::max(n->pos(), 0) + 1;
        if (p <= k) {
            n->pos(p);
            *rec = record(*n, p);
            return 0;
        }
        // At the end of the tree the leaf stays at k + 1, so a prev() from there returns its last
        // entry again.
        n->pos(k + 1);
        // Climbs to the nearest branch that has a child further right. If the leaf's parent stands
        // at 3 of 3 and the root at 1 of 4, the root moves to 2 and descend takes the leftmost way
        // down from there.
        int i = depth_ - 2;
        while (i >= 0 && path_[static_cast<size_t>(i)]->pos() >= entries(*path_[static_cast<size_t>(i)])) --i;
        if (i < 0) return 0;
        node* up = path_[static_cast<size_t>(i)];
        up->pos(std::max(up->pos(), 0) + 1);
        rc = load(ev, i + 1, child(*up, up->pos()));
        if (rc == 0) rc = descend(ev, i + 1, true);
        if (rc != 0) {
            depth_ = 0;
            return rc;
        }
    }
}

// Mirror image of next(): it climbs to the nearest branch with a child further left and goes down
// its right edge. At the start of the tree the leaf stays at 0, so next() returns the first entry
// again.
int16_t BTree::prev(Environment* ev, int32_t* rec) {
    *rec = -1;
    int16_t rc = ensure_path(ev);
    if (rc != 0 || depth_ == 0) return rc;
    for (;;) {
        node* n = leaf();
        int32_t k = keys(*n);
        int32_t p = std::min(n->pos(), k + 1) - 1;
        if (p >= 1) {
            n->pos(p);
            *rec = record(*n, p);
            return 0;
        }
        n->pos(0);
        int i = depth_ - 2;
        while (i >= 0 && path_[static_cast<size_t>(i)]->pos() <= 1) --i;
        if (i < 0) return 0;
        node* up = path_[static_cast<size_t>(i)];
        up->pos(std::min(up->pos(), entries(*up) + 1) - 1);
        rc = load(ev, i + 1, child(*up, up->pos()));
        if (rc == 0) rc = descend(ev, i + 1, false);
        if (rc != 0) {
            depth_ = 0;
            return rc;
        }
    }
}

// Mode kExists gives -2 if the key is there and -1 if not. kInsertAt sets the path to where a new
// entry belongs. Other modes up to 0 give the record of the first entry not below the key, or 0. A
// positive mode is a record number to look for among the entries with that key.
int16_t BTree::find(Environment* ev, const SearchKey& k, int32_t mode, int32_t* result) {
    *result = mode == kExists ? -1 : 0;
    int16_t rc = load_root(ev);
    if (rc != 0 || depth_ == 0) return rc;
    const bool after_equal = mode == kInsertAt;
    int level = 0;
    node* n = nullptr;
    int32_t p = 1;
    for (;;) {
        n = path_[static_cast<size_t>(level)];
        int32_t count = keys(*n);
        p = 1;
        // In a leaf with 10, 20, 20, 30, a search for 20 stops at position 2, the first equal key,
        // while kInsertAt stops at 4, behind the equal ones. If no key stops the loop, p is count
        // + 1, which in a branch is the last child.
        while (p <= count) {
            int c = compare(k, key(*n, p));
            if (after_equal ? c < 0 : c <= 0) break;
            ++p;
        }
        if (!is_branch(*n)) break;
        n->pos(p);
        rc = load(ev, level + 1, child(*n, p));
        if (rc != 0) {
            depth_ = 0;
            return rc;
        }
        ++level;
    }
    depth_ = level + 1;
    link_cells();
    if (after_equal) {
        // p may be keys + 1, the place behind the leaf's last entry. There is no record there and
        // the result is 0.
        n->pos(p);
        *result = p <= keys(*n) ? record(*n, p) : 0;
        return 0;
    }
    // Continue from the leaf's first candidate, into the following leaves
    // when it has none.
    n->pos(p - 1);
    int32_t r = -1;
    rc = next(ev, &r);
    if (rc != 0) return rc;
    if (r == -1) return 0;
    // next() may have moved to another leaf, so the key is taken from leaf() and not from n.
    int c = compare(k, key(*leaf(), leaf()->pos()));
    if (mode == kExists) {
        *result = c == 0 ? -2 : -1;
        return 0;
    }
    if (mode <= 0) {
        *result = r;
        return 0;
    }
    // Equal keys can run over several leaves; next() follows them. The result is -1 when another
    // key comes before the record is found, and 0 when the tree ends first.
    while (c == 0) {
        if (r == mode) {
            *result = r;
            return 0;
        }
        rc = next(ev, &r);
        if (rc != 0) return rc;
        if (r == -1) {
            *result = 0;
            return 0;
        }
        c = compare(k, key(*leaf(), leaf()->pos()));
    }
    *result = -1;
    return 0;
}

// Puts the path on the entry of a record, so that remove_current can take it out. rec serves as
// the mode of find and must be a positive record number. If no entry has it, found stays false and
// the return code is 0.
int16_t BTree::locate(Environment* ev, const unsigned char* k, int32_t rec, bool* found) {
    *found = false;
    int32_t result = 0;
    int16_t rc = find(ev, whole_key(k), rec, &result);
    if (rc != 0) return rc;
    if (result == rec) {
        *found = true;
        return 0;
    }
    // The key did not lead to the record's entry: look at every entry.
    rc = first(ev);
    // This walk goes by the record number alone, so it also finds an entry stored under another
    // key, at the cost of reading the whole tree.
    if (rc != 0) return rc;
    for (;;) {
        int32_t r = -1;
        rc = next(ev, &r);
        if (rc != 0 || r == -1) return rc;
        if (r == rec) {
            *found = true;
            return 0;
        }
    }
}

// Counts the new blocks an insertion at the present path can need: one for each full node from the
// leaf upwards without a gap, and one more for a new root if all are full. With three levels, a
// full leaf and parent under a root with room need 2; three full levels need 4.
int32_t BTree::blocks_for_insert() const {
    // Without a path the count is exact only for an empty tree; otherwise it is an upper bound.
    if (depth_ == 0) return hooks_.root_block() == 0 ? 1 : kMaxDepth + 1;
    int32_t need = 0;
    for (int i = depth_ - 1; i >= 0 && keys(*path_[static_cast<size_t>(i)]) >= layout_.max_keys; --i) ++need;
    if (need == depth_) ++need;
    return need;
}

// ---- changes -------------------------------------------------------------------------------
int16_t BTree::insert(Environment* ev, const unsigned char* k, int32_t rec) {
    // The first key makes a leaf that is also the root. Its block is reserved before anything
    // changes, so a refusal leaves the tree as it was.
    if (hooks_.root_block() == 0) {
        int16_t rc = hooks_.reserve_blocks(ev, 1);
        if (rc != 0) return rc;
        node* n = nullptr;
        rc = node_at(ev, 0, &n);
        if (rc != 0) return rc;
        std::memset(n->area(), 0, n->capacity());
        n->block(hooks_.allocate_block());
        set_keys(*n, 1);
        put_entry(*n, 1, 0, rec, k);
        n->pos(1);
        depth_ = 1;
        link_cells();
        rc = write(ev, n, false);
        hooks_.set_root_block(n->block());
        int16_t hrc = hooks_.write_header(ev);
        return rc != 0 ? rc : hrc;
    }
    int32_t result = 0;
    // Sets the path behind any equal keys, so entries with one key stay in the order they were
    // inserted. blocks_for_insert and insert_at both work from this path.
    int16_t rc = find(ev, whole_key(k), kInsertAt, &result);
    if (rc != 0) return rc;
    int32_t need = blocks_for_insert();
    if (need > 0) {
        rc = hooks_.reserve_blocks(ev, need);
        if (rc != 0) return rc;
    }
    Entry e;
    e.record = rec;
    e.key = k;
    rc = insert_at(ev, depth_ - 1, leaf()->pos(), e);
    // The header is written only when blocks were needed, as an insertion without a split changes
    // neither the root nor the number of blocks. It is written after a failed insertion too, and
    // the earlier error is the one returned.
    if (need > 0) {
        int16_t hrc = hooks_.write_header(ev);
        if (rc == 0) rc = hrc;
    }
    return rc;
}

// Where an over-full node of `total` keys parts, as the number of entries
// that stay in its block; the new entry (a leaf's) or the split child's pair
// (a branch's) came in at p. Keys appended in key order always go last, and
// a split in the middle would leave every left half untouched for good: when
// the new entry goes last, the block keeps all it can and the new node gets
// the least. Anywhere else the node parts in the middle. A branch node keeps
// one key on each side (two children), as every branch node of the tree has.
// Neither side is given more than max_keys keys where the other can take
// them (a node another writer filled beyond max_keys may come in).
int32_t BTree::split_point(bool branch, int32_t p, int32_t total) const {
    // With max_keys 4 and total 5, an entry in the middle leaves 3 in the block. A leaf entry that
    // goes last leaves 4 and puts 1 in the new node. A branch whose last child split keeps 4
    // children with 3 keys and gives the new node 2 children with 1 key.
    const int32_t middle = (total + 1) / 2;
    if (p < total) return middle;
    const int32_t most = layout_.max_keys;
    // Leaf: the block keeps split keys, the new node total - split. Branch:
    // total + 1 entries, the block keeps split - 1 keys, the new node total - split.
    const int32_t split = branch ? std::min(total - 1, most + 1) : std::min(total - 1, most);
    return std::max(split, middle);
}

// Puts e in at position p of a level and splits the node if it is full; the split then calls this
// for the level above. The path stays on the new entry throughout, so next() and prev() work after
// an insertion.
int16_t BTree::insert_at(Environment* ev, int level, int32_t p, const Entry& e) {
    const int32_t es = layout_.entry_size;
    node* n = path_[static_cast<size_t>(level)];
    const bool branch = level < depth_ - 1;
    const int32_t count = keys(*n);
    const int32_t used = branch ? count + 1 : count;
    p = std::clamp(p, 1, used + 1);
    // In a branch the split child's halves end up at p and p + 1. e.follow names the half the path
    // goes through, and the position has to point at that one.
    const int32_t tpos = branch ? (e.follow == e.child ? p : p + 1) : p;

    // In a branch the old entry of the split child moves to p + 1, keeps its key and gets the
    // right half's block. If child B of (A,10) (B,20) (C) splits at 15 into B and D, the result is
    // (A,10) (B,15) (D,20) (C).
    auto shift_in = [&](node& into) {
        unsigned char* at = entry(into, p);
        if (p <= used) std::memmove(at + es, at, static_cast<size_t>(used - p + 1) * es);
        put_entry(into, p, e.child, e.record, e.key);
        if (e.next_child != 0)
            io::encode_u32(entry(into, p + 1) + layout_.child_offset, static_cast<uint32_t>(e.next_child));
    };

    // With room left the change stays in this node; the levels above need no new separator.
    if (count < layout_.max_keys) {
        shift_in(*n);
        set_keys(*n, count + 1);
        n->pos(tpos);
        return write(ev, n, branch);
    }

    // Split: the over-full node is built in the scratch node, then its first
    // `split` entries go back to this block and the rest to a new one.
    std::memcpy(scratch_->area(), n->area(),
                static_cast<size_t>(layout_.header_size) + static_cast<size_t>(used) * es);
    shift_in(*scratch_);
    const int32_t total = count + 1;
    const int32_t split = split_point(branch, p, total);
    const int32_t right_entries = (branch ? total + 1 : total) - split;
    // A copy is needed because splitting the level above builds its node in the same scratch_
    // while this key is still to be inserted there.
    unsigned char sep[kMaxKeyBytes];
    std::memcpy(sep, key(*scratch_, split), static_cast<size_t>(layout_.key_length));

    const int32_t left_block = n->block();
    const int32_t right_block = hooks_.allocate_block();
    const size_t block_bytes = static_cast<size_t>(layout_.block_size);

    std::memset(spare_->area(), 0, spare_->capacity());
    set_keys(*spare_, total - split);
    std::memcpy(entry(*spare_, 1), entry(*scratch_, split + 1), static_cast<size_t>(right_entries) * es);
    spare_->block(right_block);

    // The whole node is cleared so that no old number is left behind the entries that stay.
    std::memset(n->area(), 0, std::max(block_bytes, n->capacity()));
    // A branch keeps `split` entries but counts one key less: the key of the last one moves up as
    // the separator. A leaf keeps that key and the level above gets a copy.
    set_keys(*n, branch ? split - 1 : split);
    std::memcpy(entry(*n, 1), entry(*scratch_, 1), static_cast<size_t>(split) * es);

    // Both halves are written even if the first write fails, and the first error is the one
    // returned.
    int16_t rc = write(ev, spare_, branch);
    int16_t rc2 = write(ev, n, branch);
    if (rc == 0) rc = rc2;

    if (tpos <= split) {
        n->pos(tpos);
    } else {
        // The node object on the path follows the half that holds the new entry.
        std::swap(path_[static_cast<size_t>(level)], spare_);
        n = path_[static_cast<size_t>(level)];
        // With 3 entries left of the split, an entry at 4 becomes entry 1 of the right half.
        n->pos(tpos - split);
        link_cells();
    }
    // After the swap the spare node still carries the left block's number; -1 takes it away.
    spare_->block(-1);

    if (level > 0) {
        Entry up_entry;
        up_entry.child = left_block;
        up_entry.key = sep;
        up_entry.next_child = right_block;
        up_entry.follow = n->block();
        // The parent's position still names the child that was split, as find left it there on the
        // way down. This is why find must run before each insertion.
        int16_t up = insert_at(ev, level - 1, path_[static_cast<size_t>(level - 1)]->pos(), up_entry);
        return rc != 0 ? rc : up;
    }
    return grow_root(ev, rc, left_block, sep, right_block, n->block());
}

// Puts a new root with one key and two children above the old one. Every level of the path moves
// down by one, so the node goes in at the front of path_.
int16_t BTree::grow_root(Environment* ev, int16_t rc, int32_t left_block, const unsigned char* sep,
                         int32_t right_block, int32_t follow) {
    node* root = nullptr;
    // A node beyond the depth in use is taken first. Its cell moves with it, which keeps the two
    // lists in step.
    if (path_.size() > static_cast<size_t>(depth_)) {
        root = path_.back();
        path_.pop_back();
        list* cell = cells_.back();
        cells_.pop_back();
        path_.insert(path_.begin(), root);
        cells_.insert(cells_.begin(), cell);
    } else {
        root = new_node(layout_, 2);
        list* cell = root ? new (std::nothrow) list() : nullptr;
        if (!cell) {
            delete root;
            return hooks_.no_memory(ev);
        }
        path_.insert(path_.begin(), root);
        cells_.insert(cells_.begin(), cell);
    }
    ++depth_;
    std::memset(root->area(), 0, root->capacity());
    set_keys(*root, 1);
    put_entry(*root, 1, left_block, 0, sep);
    io::encode_u32(entry(*root, 2) + layout_.child_offset, static_cast<uint32_t>(right_block));
    root->block(hooks_.allocate_block());
    // The new root's position must name the half that the path goes through.
    root->pos(follow == left_block ? 1 : 2);
    link_cells();
    int16_t rrc = write(ev, root, true);
    // This only records the new root; insert writes the header afterwards.
    hooks_.set_root_block(root->block());
    if (rc == 0) rc = rrc;
    return rc;
}

// Takes out the leaf entry the path stands on and does nothing if there is none. Leaves are not
// merged and separators not changed: these only bound the keys below them, so they stay right even
// if the leaf becomes empty.
int16_t BTree::remove_current(Environment* ev) {
    node* n = leaf();
    if (!n) return 0;
    int32_t count = keys(*n);
    int32_t p = n->pos();
    if (p < 1 || p > count) return 0;
    const int32_t es = layout_.entry_size;
    std::memmove(entry(*n, p), entry(*n, p + 1), static_cast<size_t>(count - p) * es);
    // The vacated slot is cleared: readers may take a number behind the last
    // entry for the child of a branch node.
    std::memset(entry(*n, count), 0, static_cast<size_t>(es));
    set_keys(*n, count - 1);
    // Standing one before the gap, next() returns the entry that followed the removed one.
    n->pos(p - 1);
    return write(ev, n, false);
}

// Builds a new tree from records that must already be in key order; nothing here sorts them. A
// record is a 4-byte record number followed by the key, and the next one starts stride bytes on.
// One node for each level is open at a time. The header is not written here, unlike in insert.
int16_t BTree::bulk_load(Environment* ev, const unsigned char* records, int64_t count, int32_t stride) {
    drop_path();
    hooks_.restart_blocks();
    if (count <= 0) {
        hooks_.set_root_block(0);
        return 0;
    }
    // Plan: how many nodes each level gets, their entries spread evenly so
    // that every branch node has at least two children.
    int64_t items[kMaxDepth];
    int64_t nodes[kMaxDepth];
    int levels = 0;
    int64_t total_blocks = 0;
    int64_t at = count;
    for (;;) {
        if (levels >= kMaxDepth) return hooks_.damaged(ev, 0, "tree would be too deep");
        // A leaf takes max_keys entries, a branch one child more. With max_keys 4, 10 records need
        // 3 leaves, and these fit under 1 root, which makes 4 blocks on 2 levels.
        int64_t cap = levels == 0 ? layout_.max_keys : layout_.max_keys + 1;
        items[levels] = at;
        nodes[levels] = (at + cap - 1) / cap;
        total_blocks += nodes[levels];
        at = nodes[levels];
        ++levels;
        if (at == 1) break;
    }
    int16_t rc = hooks_.reserve_blocks(ev, static_cast<int32_t>(std::min<int64_t>(total_blocks, INT32_MAX)));
    if (rc != 0) return rc;
    node* level_node[kMaxDepth];
    int32_t filled[kMaxDepth] = {};
    int64_t done[kMaxDepth] = {};
    for (int l = 0; l < levels; ++l) {
        rc = node_at(ev, l, &level_node[l]);
        if (rc != 0) return rc;
    }
    int16_t first_error = 0;
    for (int64_t i = 0; i < count; ++i) {
        const unsigned char* r = records + i * stride;
        int l = 0;
        int32_t child_block = 0;
        int32_t rec = static_cast<int32_t>(io::decode_u32(r));
        const unsigned char* k = r + 4;
        // Adds an entry to the open node of level l. Once that node has its planned number it is
        // written, and its block and last key go as an entry to the level above, which may then be
        // complete as well.
        for (;;) {
            node* n = level_node[l];
            if (filled[l] == 0) std::memset(n->area(), 0, n->capacity());
            put_entry(*n, ++filled[l], child_block, rec, k);
            // The first `extra` nodes of a level take one entry more: 10 records in 3 leaves give
            // 4, 3 and 3.
            int64_t base = items[l] / nodes[l];
            int64_t extra = items[l] % nodes[l];
            int64_t want = base + (done[l] < extra ? 1 : 0);
            if (filled[l] < want) break;
            // A branch's last entry counts only as a child, so 3 children make 2 keys.
            set_keys(*n, l == 0 ? filled[l] : filled[l] - 1);
            n->block(hooks_.allocate_block());
            int16_t wrc = write(ev, n, l > 0);
            if (first_error == 0) first_error = wrc;
            // k now points into this node, which is cleared when its level starts the next node.
            // By then put_entry has copied the key to the level above.
            k = key(*n, filled[l]);
            filled[l] = 0;
            ++done[l];
            if (nodes[l] == 1) {
                hooks_.set_root_block(n->block());
                break;
            }
            child_block = n->block();
            rec = 0;
            ++l;
        }
    }
    // The nodes hold the last blocks built but no valid position, so the next use has to start
    // from the root.
    drop_path();
    return first_error;
}

// Walks the whole tree in key order, reporting faults and leaf entries to `out`. It reads into
// nodes of its own and leaves the path alone. The return code covers only a lack of memory; a node
// that cannot be read is reported as a problem, and the walk goes on with the rest.
int16_t BTree::verify(Environment* ev, int32_t block_count, Verifier& out) {
    const int32_t root = hooks_.root_block();
    if (root == 0) return 0;
    std::vector<bool> seen(static_cast<size_t>(std::max(block_count, 1)), false);
    std::vector<node*> nodes;
    int leaf_depth = -1;
    std::vector<unsigned char> last_key(static_cast<size_t>(layout_.key_length));
    bool have_last = false;
    int16_t failure = 0;
    char what[128];

    struct Walk {
        BTree& t;
        Environment* ev;
        Verifier& out;
        std::vector<bool>& seen;
        std::vector<node*>& nodes;
        int& leaf_depth;
        std::vector<unsigned char>& last_key;
        bool& have_last;
        int16_t& failure;
        char* what;

        // Using the tree's own compare makes the order checks hold for descending indexes too.
        int cmp(const unsigned char* a, const unsigned char* b) const {
            return t.compare(t.whole_key(a), b);
        }
        // Checks one block and then its children. lo and hi are the separators around it, null
        // where there is no bound.
        void visit(int32_t block, int level, const unsigned char* lo, const unsigned char* hi) {
            if (failure != 0) return;
            if (level >= kMaxDepth) {
                out.problem(block, "tree deeper than 32 levels");
                return;
            }
            if (block <= 0 || static_cast<size_t>(block) >= seen.size() || !t.hooks_.child_in_range(block)) {
                std::snprintf(what, 128, "block %d outside the file", block);
                out.problem(block, what);
                return;
            }
            // Unlike the check in load, this covers the whole tree, so it also finds a block that
            // two different parents share.
            if (seen[static_cast<size_t>(block)]) {
                out.problem(block, "block reached twice");
                return;
            }
            seen[static_cast<size_t>(block)] = true;
            while (nodes.size() <= static_cast<size_t>(level)) {
                node* n = new_node(t.layout_, 2);
                if (!n) {
                    failure = t.hooks_.no_memory(ev);
                    return;
                }
                nodes.push_back(n);
            }
            node& n = *nodes[static_cast<size_t>(level)];
            n.block(block);
            int16_t rc = t.hooks_.read_block(ev, &n);
            if (rc == 0) rc = t.check_node(ev, n);
            if (rc != 0) {
                out.problem(block, "node cannot be used");
                return;
            }
            const int32_t k = t.keys(n);
            // Equal neighbours are allowed, as an index may hold one key for several records.
            for (int32_t p = 2; p <= k; ++p)
                if (cmp(t.key(n, p - 1), t.key(n, p)) > 0) {
                    std::snprintf(what, 128, "key %d below key %d", p, p - 1);
                    out.problem(block, what);
                }
            for (int32_t p = 1; p <= k; ++p) {
                // Both bounds are inclusive: equal keys may lie on either side of a separator.
                if (lo && cmp(t.key(n, p), lo) < 0) {
                    std::snprintf(what, 128, "key %d below the separator on the left", p);
                    out.problem(block, what);
                }
                if (hi && cmp(t.key(n, p), hi) > 0) {
                    std::snprintf(what, 128, "key %d above its separator", p);
                    out.problem(block, what);
                }
            }
            if (!t.is_branch(n)) {
                if (leaf_depth < 0) leaf_depth = level;
                if (leaf_depth != level) out.problem(block, "leaf at another depth than the first leaf");
                for (int32_t p = 1; p <= k; ++p) {
                    // last_key carries over from leaf to leaf, so this also compares the first key
                    // of a leaf with the last one of the leaf before.
                    if (have_last && cmp(last_key.data(), t.key(n, p)) > 0) {
                        std::snprintf(what, 128, "key %d below the key before it in key order", p);
                        out.problem(block, what);
                    }
                    std::memcpy(last_key.data(), t.key(n, p), last_key.size());
                    have_last = true;
                    out.entry(t.key(n, p), t.record(n, p));
                }
                return;
            }
            // The node object is reused below: keep what the children need.
            const size_t kl = static_cast<size_t>(t.layout_.key_length);
            std::vector<unsigned char> keys(static_cast<size_t>(k) * kl);
            std::vector<int32_t> children(static_cast<size_t>(k) + 1);
            for (int32_t p = 1; p <= k + 1; ++p) {
                children[static_cast<size_t>(p - 1)] = t.child(n, p);
                if (p <= k) std::memcpy(keys.data() + (p - 1) * kl, t.key(n, p), kl);
            }
            for (int32_t p = 1; p <= k + 1; ++p) {
                // With keys 10 and 20 in a node bounded by 5 and 50, the three children get the
                // bounds 5 to 10, 10 to 20 and 20 to 50.
                const unsigned char* clo = p == 1 ? lo : keys.data() + (p - 2) * kl;
                const unsigned char* chi = p <= k ? keys.data() + (p - 1) * kl : hi;
                visit(children[static_cast<size_t>(p - 1)], level + 1, clo, chi);
            }
        }
    };
    Walk walk{*this, ev, out, seen, nodes, leaf_depth, last_key, have_last, failure, what};
    walk.visit(root, 0, nullptr, nullptr);
    for (node* n : nodes) delete n;
    return failure;
}

}  // namespace zel::index
