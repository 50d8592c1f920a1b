// ndx and mdx: the anchor's and the tag header's fields as typed views.
#include <bit>
#include <cstdint>

#include "index/mdx_format.h"
#include "index/ndx_format.h"
#include "io/coding.h"
#include "zeldbf/index.h"

namespace zel {

// Decodes the fixed fields of two header images held in memory, the NDX anchor and the MDX tag
// header, into plain structs a caller can keep. Numbers go through the io decoders at their byte
// offsets, so struct padding and alignment play no part. The result is a snapshot: changing it
// leaves the image, and with it the index, as it was.
NdxAnchor ndx::anchor_fields() const {
    NdxAnchor a{};
    a.root_block = io::decode_u32(anchor_ + ndxfmt::kRootBlock);
    a.next_block = io::decode_u32(anchor_ + ndxfmt::kNextAvailable);
    a.key_length = io::decode_u16(anchor_ + ndxfmt::kKeyLength);
    a.keys_per_node = io::decode_u16(anchor_ + ndxfmt::kMaxKeys);
    a.numeric = io::decode_u16(anchor_ + ndxfmt::kNumericFlag) != 0;
    a.entry_size = io::decode_u16(anchor_ + ndxfmt::kEntrySize);
    a.unique = anchor_[ndxfmt::kUniqueFlag] != 0;
    return a;
}

double ndx::numeric_key_value(const unsigned char* key) {
    return io::decode_f64(key);
}

MdxTagHeader mdx::tag_header() const {
    MdxTagHeader h{};
    h.root_block = io::decode_u32(tag_header_ + mdxfmt::kRoot);
    h.tag_size = io::decode_u32(tag_header_ + mdxfmt::kTagSize);
    h.key_length = io::decode_u16(tag_header_ + mdxfmt::kKeyLength);
    h.keys_per_node = io::decode_u16(tag_header_ + mdxfmt::kMaxKeys);
    h.item_length = io::decode_u16(tag_header_ + mdxfmt::kItemLength);
    h.key_type = static_cast<char>(tag_header_[mdxfmt::kKeyType]);
    // Taken from the member, since read_flags() has already chosen which of two flag bits counts.
    h.unique = first_per_key_;  // read by the rule of the tag's convention
    return h;
}

}  // namespace zel
