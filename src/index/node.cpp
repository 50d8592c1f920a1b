// node: block buffer and cursor of one level of an index path.
#include "index/node.h"

#include <cstdlib>
#include <cstring>

#include "io/coding.h"

namespace zel {

// Keeps one index block in memory and reads or writes its fields in place, with no decoded copy.
// The cursor pos_ and key_entry_size_ together select the entry that the child, record and key
// accessors work on, so both must be set before those are called. The key count sits at the start
// of the area and does not depend on the cursor.
ZEL_CLASS_DEF(node, SOMObjectNewClass)

namespace {
// These offsets must agree with ndx_format.h, because blocks are read from the file straight into
// the area.
constexpr int32_t kCountSize = 4;
constexpr int32_t kChildAt = 0;
constexpr int32_t kRecordAt = 4;
constexpr int32_t kKeyAt = 8;
}  // namespace

node::node() {
    ZEL_TRACE("node", "somDefaultInit");
    allocate(kDefaultAreaSize);
}

// area_ stays null until nodeNew_with_size runs; free accepts that null.
node::node(som_uninit_t) : SOMObject(som_uninit) {}

node::~node() { std::free(area_); }

void node::allocate(int32_t size) {
    std::free(area_);
    area_size_ = size > 0 ? size : 0;
    capacity_ = static_cast<size_t>(area_size_);
    // Asking for at least 1 byte keeps a null result meaning failure, even for size 0.
    area_ = static_cast<unsigned char*>(std::calloc(capacity_ ? capacity_ : 1, 1));
    if (!area_) {
        area_size_ = 0;
        capacity_ = 0;
    }
}

bool node::reserve(size_t capacity) {
    if (capacity <= capacity_) return true;
    auto* grown = static_cast<unsigned char*>(std::realloc(area_, capacity));
    // A failed realloc leaves the old block valid, so area_ is replaced only after this test.
    // Success may move the block, making earlier pointers into it stale.
    if (!grown) return false;
    std::memset(grown + capacity_, 0, capacity - capacity_);
    area_ = grown;
    capacity_ = capacity;
    return true;
}

void node::nodeNew_with_size(Environment*, void*, int32_t size) {
    ZEL_TRACE("node", "nodeNew_with_size");
    allocate(size);
}

// Entry at pos_, rounded up to a multiple of 4 as the format asks.
unsigned char* node::entry() {
    // Positions count from 1: with 16-byte entries, position 3 starts at 4 + 2 * 16 = 36. Position
    // 0 would point before the first entry.
    int32_t offset = kCountSize + (pos_ - 1) * key_entry_size_;
    offset = (offset + 3) & ~3;
    return area_ + offset;
}

void node::set_pos(Environment*, int32_t position) { pos_ = position; }
void node::set_key_entry_size(Environment*, int32_t size) { key_entry_size_ = size; }
int32_t node::pos_up(Environment*) { return ++pos_; }
int32_t node::pos_down(Environment*) { return --pos_; }
int32_t node::get_pos(Environment*) { return pos_; }
// This is the block number of the node itself, which ndxfile turns into a file offset; an entry's
// table record is set by set_key_rec_number.
void node::set_record_number(Environment*, int32_t block) { record_number_ = block; }
int32_t node::get_record_number(Environment*) { return record_number_; }

int32_t node::get_lower_level(Environment*) {
    return static_cast<int32_t>(io::decode_u32(entry() + kChildAt));
}
void node::set_lower_level(Environment*, int32_t block) {
    io::encode_u32(entry() + kChildAt, static_cast<uint32_t>(block));
}
int32_t node::get_keys_in_this_node(Environment*) {
    return static_cast<int32_t>(io::decode_u32(area_));
}
void node::set_keys_in_this_node(Environment*, int16_t count) {
    io::encode_u32(area_, static_cast<uint32_t>(static_cast<int32_t>(count)));
}
void node::set_key_value(Environment*, const unsigned char* key) {
    std::memcpy(entry() + kKeyAt, key, static_cast<size_t>(key_value_length_));
}
unsigned char* node::get_key_value(Environment*) { return entry() + kKeyAt; }
void node::set_node_list(Environment*, list* cell) { node_list_ = cell; }
list* node::get_node_list(Environment*) { return node_list_; }
void node::set_key_rec_number(Environment*, int32_t record) {
    io::encode_u32(entry() + kRecordAt, static_cast<uint32_t>(record));
}
int32_t node::get_key_rec_number(Environment*) {
    return static_cast<int32_t>(io::decode_u32(entry() + kRecordAt));
}
void node::set_node_area(Environment*, const unsigned char* bytes) {
    std::memcpy(area_, bytes, static_cast<size_t>(area_size_));
}
unsigned char* node::get_node_area(Environment*) { return area_; }

}  // namespace zel
