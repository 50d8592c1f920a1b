// CDX node decoding and encoding (layout in cdx_format.h).
#include "index/cdx_node.h"

#include <bit>
#include <cstring>

#include "index/cdx_format.h"
#include "io/coding.h"

namespace zel::cdx_node {

using namespace cdxfmt;

// Zero needs 0 bits, 10 needs 4 and 240, the longest key, needs 8, so a count that may equal the
// key length itself still has room.
int bits_for(uint64_t v) { return static_cast<int>(std::bit_width(v)); }

// Counts back from the key's last byte. A key made wholly of fill gives the full length, and "AB"
// blank-padded to 5 gives 3.
int32_t trailing(const unsigned char* key, int32_t length, unsigned char fill) {
    int32_t t = 0;
    while (t < length && key[length - 1 - t] == fill) ++t;
    return t;
}

// Eight bytes at a time: the first differing byte is the lowest set byte
// of the words' difference (little-endian loads).
int32_t shared_prefix(const unsigned char* a, const unsigned char* b, int32_t length) {
    int32_t d = 0;
    while (d + 8 <= length) {
        uint64_t x = 0, y = 0;
        std::memcpy(&x, a + d, 8);
        std::memcpy(&y, b + d, 8);
        // With the first difference in byte 3, the lowest set bit of the XOR lies between 24 and
        // 31, and dividing by 8 gives 3.
        if (x != y) {
            if constexpr (std::endian::native == std::endian::little)
                return d + std::countr_zero(x ^ y) / 8;
            // On a big-endian machine the byte loop below finds the difference inside these eight
            // bytes; it also handles a tail shorter than eight.
            break;
        }
        d += 8;
    }
    while (d < length && a[d] == b[d]) ++d;
    return d;
}

// An entry holds the record number and two counts, each count wide enough for the whole key
// length. Key length 10 takes 4 + 4 bits; a highest record of 1000 needs 10 more, so 2 bytes (8
// bits left) are too few and 3 bytes leave 16.
int entry_bytes(uint32_t highest, int32_t key_length) {
    const int count_bits = bits_for(static_cast<uint64_t>(key_length));
    const int need = bits_for(highest);
    // The loop's second condition keeps at least one record-number bit even when the highest
    // record is 0, since decode refuses a width of 0 in a leaf with keys.
    int b = 1;
    while (b * 8 - 2 * count_bits < need || b * 8 - 2 * count_bits < 1) ++b;
    return b;
}

namespace {
// The leaf's entry width for the entries [from, to): bytes per entry and
// the record-number bits.
void leaf_widths(const Node& n, int32_t from, int32_t to, int* bytes, int* record_bits) {
    // Bits left over from rounding up to whole bytes go to the record number, up to 32. With key
    // length 1 and a 32-bit record, 5 bytes leave 38 bits, which are cut to 32.
    const int count_bits = bits_for(static_cast<uint64_t>(n.key_length));
    uint32_t highest = 0;
    for (int32_t i = from; i < to; ++i)
        if (n.records[static_cast<size_t>(i)] > highest) highest = n.records[static_cast<size_t>(i)];
    const int b = entry_bytes(highest, n.key_length);
    *bytes = b;
    *record_bits = b * 8 - 2 * count_bits > 32 ? 32 : b * 8 - 2 * count_bits;
}

// Bytes the leaf entries [from, to) take, counted as the encoder lays them out.
int32_t leaf_size(const Node& n, int32_t from, int32_t to, unsigned char fill, int bytes) {
    const int32_t length = n.key_length;
    int32_t total = 0;
    for (int32_t i = from; i < to; ++i) {
        const int32_t trail = trailing(n.key(i), length, fill);
        // The first entry of the range counts as sharing nothing, because it would be the first
        // key of its own node and have no predecessor there.
        int32_t dup = i > from ? shared_prefix(n.key(i - 1), n.key(i), length) : 0;
        // A shared prefix may run into the key's own trailing fill, and those bytes must not be
        // counted twice. For "AB" padded to 4 after an equal key, 4 shared and 2 trailing become 2
        // and 2, with nothing stored.
        if (dup > length - trail) dup = length - trail;
        total += bytes + (length - dup - trail);
    }
    return total;
}
}  // namespace

// The parallel arrays must stay in step, or an entry's key, record and child no longer match. The
// key must not point into this node's own keys, as the vector may move them while inserting. A
// leaf ignores the child.
void Node::insert(int32_t at, const unsigned char* key, uint32_t record, uint32_t child) {
    keys.insert(keys.begin() + static_cast<ptrdiff_t>(at) * key_length, key, key + key_length);
    records.insert(records.begin() + at, record);
    if (!leaf()) children.insert(children.begin() + at, child);
}

void Node::erase(int32_t at) {
    keys.erase(keys.begin() + static_cast<ptrdiff_t>(at) * key_length,
               keys.begin() + static_cast<ptrdiff_t>(at + 1) * key_length);
    records.erase(records.begin() + at);
    if (!leaf()) children.erase(children.begin() + at);
}

// On failure the node may be partly filled, so its contents count only after a true result.
bool decode(const unsigned char* block, int32_t key_length, unsigned char fill, Node* out, const char** why) {
    out->clear();
    out->key_length = key_length;
    out->attributes = io::decode_u16(block + kAttributes);
    out->left = io::decode_u32(block + kLeft);
    out->right = io::decode_u32(block + kRight);
    const int32_t count = io::decode_u16(block + kKeyCount);
    // Visual FoxPro sets 0x04 beside the root and leaf bits of some nodes.
    if (out->attributes > 7) return *why = "unknown node attributes", false;
    if (key_length < 1 || key_length > kMaxKeyLength) return *why = "key length out of range", false;
    // The count is checked against the block before it sizes anything.
    const auto size_for = [&] {
        out->keys.resize(static_cast<size_t>(count) * static_cast<size_t>(key_length));
        out->records.resize(static_cast<size_t>(count));
    };
    if (!out->leaf()) {
        // The product is formed in 64 bits from an untested count. With key length 10 an entry
        // takes 18 bytes, so 27 entries fit and 28 do not.
        if (kInteriorEntries + static_cast<int64_t>(count) * (key_length + 8) > kBlockSize)
            return *why = "interior node holds more keys than fit", false;
        size_for();
        out->children.resize(static_cast<size_t>(count));
        for (int32_t i = 0; i < count; ++i) {
            const unsigned char* e = block + kInteriorEntries + i * (key_length + 8);
            std::memcpy(out->key(i), e, static_cast<size_t>(key_length));
            out->records[static_cast<size_t>(i)] = io::decode_be32(e + key_length);
            out->children[static_cast<size_t>(i)] = io::decode_be32(e + key_length + 4);
        }
        return true;
    }
    const int bytes = block[kEntryBytes];
    const int record_bits = block[kRecordBits], dup_bits = block[kDupBits], trail_bits = block[kTrailBits];
    if (count > 0) {
        if (bytes < 1 || bytes > 8) return *why = "leaf entry width out of range", false;
        // These limits keep the shifts below within the 64-bit word and the record number within
        // 32 bits.
        if (record_bits < 1 || record_bits > 32 || dup_bits > 8 || trail_bits > 8 ||
            record_bits + dup_bits + trail_bits > bytes * 8)
            return *why = "leaf bit widths out of range", false;
        if (kLeafEntries + static_cast<int64_t>(count) * bytes > kBlockSize)
            return *why = "leaf holds more keys than fit", false;
    }
    size_for();
    // An empty leaf's widths are not checked above (nothing is decoded with
    // them): the masks are formed only from widths that are in range.
    auto mask_of = [](int bits) { return bits <= 0 ? 0 : bits >= 32 ? 0xFFFFFFFFull : (1ull << bits) - 1; };
    // The masks come from the bit widths; the mask fields stored in the block are not consulted.
    const uint64_t record_mask = mask_of(record_bits);
    const uint64_t dup_mask = mask_of(dup_bits), trail_mask = mask_of(trail_bits);
    const int32_t entries_end = kLeafEntries + count * bytes;
    int32_t at = kBlockSize;
    for (int32_t i = 0; i < count; ++i) {
        uint64_t word = 0;
        // Starts at the highest byte, so the little-endian entry is assembled the same way on
        // every machine.
        for (int b = bytes - 1; b >= 0; --b) word = (word << 8) | block[kLeafEntries + i * bytes + b];
        const uint32_t record = static_cast<uint32_t>(word & record_mask);
        const int32_t dup = static_cast<int32_t>((word >> record_bits) & dup_mask);
        const int32_t trail = static_cast<int32_t>((word >> (record_bits + dup_bits)) & trail_mask);
        // The first key has no predecessor to copy from, and a sum above the key length would make
        // the stored size negative.
        if (dup + trail > key_length || (i == 0 && dup != 0))
            return *why = "leaf entry counts out of range", false;
        const int32_t stored = key_length - dup - trail;
        at -= stored;
        // Must come before the copy: it stops key bytes from being read out of the entry area or
        // from before the block.
        if (at < entries_end) return *why = "leaf keys overlap its entries", false;
        unsigned char* key = out->key(i);
        // The previous key is already restored in full, so its prefix can be copied directly.
        if (dup > 0) std::memcpy(key, out->key(i - 1), static_cast<size_t>(dup));
        std::memcpy(key + dup, block + at, static_cast<size_t>(stored));
        std::memset(key + dup + stored, fill, static_cast<size_t>(trail));
        out->records[static_cast<size_t>(i)] = record;
    }
    return true;
}

bool fits(const Node& n, int32_t from, int32_t to, unsigned char fill) {
    if (!n.leaf()) return kInteriorEntries + static_cast<int64_t>(to - from) * (n.key_length + 8) <= kBlockSize;
    int bytes = 0, record_bits = 0;
    // Widths are measured over this range alone, so part of a node with lower record numbers may
    // get narrower entries than the whole.
    leaf_widths(n, from, to, &bytes, &record_bits);
    return kLeafEntries + leaf_size(n, from, to, fill, bytes) <= kBlockSize;
}

bool encode(const Node& n, unsigned char fill, unsigned char* block) {
    // The gap between entries and keys stays zero. When false is returned the block is already
    // overwritten in part and must not be used.
    std::memset(block, 0, kBlockSize);
    const int32_t count = n.count();
    io::encode_u16(block + kAttributes, n.attributes);
    io::encode_u16(block + kKeyCount, static_cast<uint16_t>(count));
    io::encode_u32(block + kLeft, n.left);
    io::encode_u32(block + kRight, n.right);
    const int32_t length = n.key_length;
    if (!n.leaf()) {
        if (!fits(n, 0, count, fill)) return false;
        for (int32_t i = 0; i < count; ++i) {
            unsigned char* e = block + kInteriorEntries + i * (length + 8);
            std::memcpy(e, n.key(i), static_cast<size_t>(length));
            io::encode_be32(e + length, n.records[static_cast<size_t>(i)]);
            io::encode_be32(e + length + 4, n.children[static_cast<size_t>(i)]);
        }
        return true;
    }
    // Every entry takes at least one byte: more than that many never fit.
    constexpr int32_t kMostEntries = kBlockSize - kLeafEntries;
    // Must precede the fixed arrays below, which have room for 488 entries.
    if (count > kMostEntries) return false;
    int bytes = 0, record_bits = 0;
    leaf_widths(n, 0, count, &bytes, &record_bits);
    const int count_bits = bits_for(static_cast<uint64_t>(length));
    // One pass for the counts of every entry, one to lay them out.
    int16_t dups[kMostEntries], trails[kMostEntries];
    int32_t used = 0;
    for (int32_t i = 0; i < count; ++i) {
        const int32_t trail = trailing(n.key(i), length, fill);
        int32_t dup = i > 0 ? shared_prefix(n.key(i - 1), n.key(i), length) : 0;
        if (dup > length - trail) dup = length - trail;
        dups[i] = static_cast<int16_t>(dup);
        trails[i] = static_cast<int16_t>(trail);
        // Counted just as leaf_size does, so that fits and encode agree.
        used += bytes + (length - dup - trail);
        if (kLeafEntries + used > kBlockSize) return false;
    }
    io::encode_u16(block + kFreeBytes, static_cast<uint16_t>(kBlockSize - kLeafEntries - used));
    // Shifting a 32-bit value by 32 is undefined, hence the separate case for the full width.
    io::encode_u32(block + kRecordMask, record_bits >= 32 ? 0xFFFFFFFFu : ((1u << record_bits) - 1));
    block[kDupMask] = static_cast<unsigned char>((1u << count_bits) - 1);
    block[kTrailMask] = static_cast<unsigned char>((1u << count_bits) - 1);
    block[kRecordBits] = static_cast<unsigned char>(record_bits);
    block[kDupBits] = static_cast<unsigned char>(count_bits);
    block[kTrailBits] = static_cast<unsigned char>(count_bits);
    block[kEntryBytes] = static_cast<unsigned char>(bytes);
    int32_t at = kBlockSize;
    for (int32_t i = 0; i < count; ++i) {
        const int32_t trail = trails[i];
        const int32_t dup = dups[i];
        const int32_t stored = length - dup - trail;
        at -= stored;
        std::memcpy(block + at, n.key(i) + dup, static_cast<size_t>(stored));
        // For key length 10 with 16 record bits, record 5, 2 shared and 3 trailing bytes give
        // 0x320005, and 5 key bytes are stored. The record cannot spill into the counts, because
        // the width was chosen from the highest one.
        const uint64_t word = n.records[static_cast<size_t>(i)] | (static_cast<uint64_t>(dup) << record_bits) |
                              (static_cast<uint64_t>(trail) << (record_bits + count_bits));
        for (int b = 0; b < bytes; ++b)
            block[kLeafEntries + i * bytes + b] = static_cast<unsigned char>(word >> (8 * b));
    }
    return true;
}

}  // namespace zel::cdx_node
