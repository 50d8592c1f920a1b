// One CDX node decoded: its header and every entry with its whole key (the
// leaf's shared prefixes and trailing fill restored), and the encoder that
// writes it back, choosing the leaf's bit widths as FoxPro does (the fewest
// entry bytes that hold the node's highest record number). Layout in
// cdx_format.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zel::cdx_node {

struct Node {
    uint16_t attributes = 0;
    uint32_t left = 0xFFFFFFFFu;
    uint32_t right = 0xFFFFFFFFu;
    int32_t key_length = 0;
    std::vector<unsigned char> keys;   // count() * key_length bytes
    std::vector<uint32_t> records;
    std::vector<uint32_t> children;    // interior nodes only

    bool leaf() const { return (attributes & 0x02) != 0; }
    bool root() const { return (attributes & 0x01) != 0; }
    int32_t count() const { return static_cast<int32_t>(records.size()); }
    const unsigned char* key(int32_t i) const { return keys.data() + static_cast<size_t>(i) * key_length; }
    unsigned char* key(int32_t i) { return keys.data() + static_cast<size_t>(i) * key_length; }
    void insert(int32_t at, const unsigned char* key, uint32_t record, uint32_t child);
    void erase(int32_t at);
    void clear() {
        keys.clear();
        records.clear();
        children.clear();
    }
};

// Decodes a 512-byte block; false with *why (a static text) when anything
// in it is out of range. `fill` is the trailing byte of the tag's keys.
bool decode(const unsigned char* block, int32_t key_length, unsigned char fill, Node* out, const char** why);

// Encodes the node into a 512-byte block; false when the entries do not fit.
bool encode(const Node& n, unsigned char fill, unsigned char* block);

// The pieces of a leaf's layout (for writers that lay leaves out entry by
// entry): the bits a value needs; the trailing fill bytes of a key; the
// bytes two keys share from their start; the bytes per entry of a leaf
// whose highest record number is `highest`.
int bits_for(uint64_t v);
int32_t trailing(const unsigned char* key, int32_t length, unsigned char fill);
int32_t shared_prefix(const unsigned char* a, const unsigned char* b, int32_t length);
int entry_bytes(uint32_t highest, int32_t key_length);

// Whether the entries [from, to) of `n` fit one node of n's kind.
bool fits(const Node& n, int32_t from, int32_t to, unsigned char fill);

}  // namespace zel::cdx_node
