// mdxfile: the open MDX file, its header image and its block transfers
// (layout in mdx_format.h).
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "index/mdx_format.h"
#include "index/node.h"
#include "io/coding.h"
#include "io/file.h"
#include "table/dbf_format.h"
#include "util/ascii.h"
#include "zeldbf/index.h"

namespace zel {

ZEL_CLASS_DEF(mdxfile, ndxfileNewClass)

namespace {
int64_t unit_offset(int64_t block) { return block * mdxfmt::kUnit; }
bool slot_in_table(int32_t slot) { return slot >= 0 && slot < mdxfmt::kMaxTags; }
// Today as the header's dates hold it: years since 1900, month, day.
void stamp_date(unsigned char* at) { std::memcpy(at, header_date_today(), 3); }
}  // namespace

// Unlike the header getters further down, which answer from the image in header_, this asks the
// open file for its length.
int64_t mdxfile::file_length() const { return file_->length(); }

// Reads one tag header at a block number counted in units. The result is the number of bytes read,
// so a file that ends inside the tag header gives a short count, and a failed read or a refused
// argument gives 0. last_read_complete_ tells a whole read from a short one, but a refused
// argument leaves it as the previous read set it.
int32_t mdxfile::read_header(Environment*, int32_t block, unsigned char* buffer) {
    ZEL_TRACE("mdxfile", "read_header");
    if (block < mdxfmt::kFirstBlock || !buffer) return 0;
    ssize_t got = file_->read_full(unit_offset(block), buffer, mdxfmt::kTagHeaderSize);
    last_read_complete_ = got == mdxfmt::kTagHeaderSize;
    return got > 0 ? static_cast<int32_t>(got) : 0;
}

// Returns the full tag header size or 0, with no partial count in between. No error is raised
// here, so the caller has to compare the result.
int32_t mdxfile::write_header(Environment*, int32_t block, const unsigned char* buffer) {
    ZEL_TRACE("mdxfile", "write_header");
    // The file header and the tag table are never written as a tag header.
    if (block < mdxfmt::kFirstBlock || !buffer) return 0;
    return file_->write_all(unit_offset(block), buffer, mdxfmt::kTagHeaderSize) ? mdxfmt::kTagHeaderSize : 0;
}

void mdxfile::stamp_update_date() { stamp_date(header_ + mdxfmt::kUpdateDate); }

// Reads the count from the header image and not from the file. A stored count above 32767 turns
// negative in the cast; check_header refuses such a header, since it allows at most 47 tags.
int16_t mdxfile::get_tag_count(Environment*) {
    return static_cast<int16_t>(io::decode_u16(header_ + mdxfmt::kTagCount));
}

// Changes the header image alone: the new count and date reach the file with the next
// write_anchor. drop_tag_count differs in this, as it writes the header itself.
void mdxfile::up_tag_count(Environment*) {
    stamp_update_date();
    io::encode_u16(header_ + mdxfmt::kTagCount, static_cast<uint16_t>(io::decode_u16(header_ + mdxfmt::kTagCount) + 1));
}

// Like read_header, but for one entry of the tag table. A slot outside 0 to 46 or a null buffer
// gives 0 and leaves last_read_complete_ alone; callers such as find_tag take anything but the
// full descriptor size as unreadable.
int32_t mdxfile::read_descriptor(Environment*, int16_t slot, unsigned char* buffer) {
    ZEL_TRACE("mdxfile", "read_descriptor");
    if (!slot_in_table(slot) || !buffer) return 0;
    ssize_t got = file_->read_full(mdxfmt::descriptor_offset(slot), buffer, mdxfmt::kDescriptorSize);
    last_read_complete_ = got == mdxfmt::kDescriptorSize;
    return got > 0 ? static_cast<int32_t>(got) : 0;
}

int32_t mdxfile::write_descriptor(Environment*, int16_t slot, const unsigned char* buffer) {
    ZEL_TRACE("mdxfile", "write_descriptor");
    // Slot 47 would lie in block 4: the tag table ends at slot 46.
    if (!slot_in_table(slot) || !buffer) return 0;
    return file_->write_all(mdxfmt::descriptor_offset(slot), buffer, mdxfmt::kDescriptorSize) ? mdxfmt::kDescriptorSize
                                                                                              : 0;
}

int16_t mdxfile::block_units() const { return io::decode_i16(header_ + mdxfmt::kBlockUnits); }

int32_t mdxfile::get_blocksize(Environment*) {
    return static_cast<int32_t>(block_units()) * io::decode_i16(header_ + mdxfmt::kBlockBytes);
}

int32_t mdxfile::get_nextavailable(Environment*) {
    return static_cast<int32_t>(io::decode_u32(header_ + mdxfmt::kNextBlock));
}

// Moves the next free block on by one node. The header counts in units, so with 2 units per block
// a value of 10 becomes 12. The change stays in the header image until write_anchor stores it.
void mdxfile::update_nextavailable(Environment*) {
    io::encode_u32(header_ + mdxfmt::kNextBlock,
                   io::decode_u32(header_ + mdxfmt::kNextBlock) + static_cast<uint32_t>(block_units()));
}

// Starts block allocation over at the first block behind the tag table, in memory alone.
// reset_count_ goes up with each restart, which lets a holder of an earlier value notice that
// block numbers given out before no longer count.
void mdxfile::reset_nextavailable(Environment*) {
    io::encode_u32(header_ + mdxfmt::kNextBlock, mdxfmt::kFirstBlock);
    ++reset_count_;
}

int32_t mdxfile::prev_cnt(Environment*, int16_t slot) {
    ZEL_TRACE("mdxfile", "prev_cnt");
    // Slot n's thread goes to the 32 bytes two slots back (for slots 0 and 1
    // they lie before the tag table: bytes 480 and 512).
    const int64_t at = mdxfmt::descriptor_offset(slot - 2);
    // The offset above is plain arithmetic, so it does no harm that it is worked out before this
    // test; no transfer happens for a slot outside the table.
    if (slot < 0 || slot >= mdxfmt::kMaxTags) return 0;
    unsigned char entry[mdxfmt::kDescriptorSize] = {};
    // The entry is read whole before one byte of it is changed, because the write below puts all
    // 32 bytes back. Without the read, the other 31 bytes would be overwritten with zeros.
    if (file_->read_full(at, entry, sizeof entry) != static_cast<ssize_t>(sizeof entry)) return 0;
    entry[mdxfmt::kDescForwardThread] = static_cast<unsigned char>(slot & 0xFF);
    return file_->write_all(at, entry, sizeof entry) ? mdxfmt::kDescriptorSize : 0;
}

void mdxfile::set_blockbytes(Environment*, int16_t value) {
    io::encode_u16(header_ + mdxfmt::kBlockBytes, static_cast<uint16_t>(value));
}

int16_t mdxfile::get_blockbytes(Environment*) { return io::decode_i16(header_ + mdxfmt::kBlockBytes); }

// Takes one tag off the count and writes the header at once. A count of 0 stays 0 and does not
// wrap to 65535; the date is stamped and the header written even then. The result is that of
// write_anchor, 0 on success.
int16_t mdxfile::drop_tag_count(Environment* ev) {
    uint16_t count = io::decode_u16(header_ + mdxfmt::kTagCount);
    if (count > 0) io::encode_u16(header_ + mdxfmt::kTagCount, static_cast<uint16_t>(count - 1));
    stamp_update_date();
    return write_anchor(ev, nullptr);
}

// Writes the descriptors first, then the header that counts them, then syncs the file. If a
// descriptor fails, the old count still stands in the header image and in the file, so the count
// does not take in entries that were not written. A count outside 1 to 47 writes nothing and
// returns 0.
int16_t mdxfile::put_tag_table(Environment* ev, const unsigned char* descriptors, int16_t count) {
    if (count < 1 || count > mdxfmt::kMaxTags) return 0;
    for (int16_t slot = 0; slot < count; ++slot) {
        // Cleared so that a failure below reports its own cause. A write that fails without
        // setting errno is reported as EIO and not as error 0.
        errno = 0;
        if (write_descriptor(ev, slot, descriptors + static_cast<size_t>(slot) * mdxfmt::kDescriptorSize) !=
            mdxfmt::kDescriptorSize)
            return fail(ev, codes::kMdxNodeWrite, "Dos write node error %3.3d for mdx file ", errno ? errno : EIO);
    }
    io::encode_u16(header_ + mdxfmt::kTagCount, static_cast<uint16_t>(count));
    int16_t rc = write_anchor(ev, nullptr);
    if (rc == 0 && !sync_file())
        rc = fail(ev, codes::kMdxNodeWrite, "Dos write node error %3.3d for mdx file ", errno ? errno : EIO);
    return rc;
}

// Builds a new, empty MDX file beside the table: it checks the name, truncates or creates the
// file, fills the header image, then writes header and lead-in. Success returns the lead-in size,
// not 0, while failures return a code. The header image is cleared before the name is checked, so
// even a refused name leaves it empty.
int32_t mdxfile::create(Environment* ev, const char* file_name) {
    ZEL_TRACE("mdxfile", "create");
    std::memset(header_, 0, sizeof header_);
    const std::string name = file_name ? file_name : "";
    // The MDX file is named as Open looks for it: a name without an
    // extension, or already ending in ".mdx", would make it the table.
    const size_t dot = name.find_last_of('.');
    const size_t slash = name.find_last_of("/\\");
    // A dot in front of the last slash belongs to a directory: in "data.old/items" the dot is at 4
    // and the slash at 8, so the name counts as having no extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return fail(ev, index_codes::kMdxName, "MDX file name for %s refused: %s", name.c_str(),
                    "no extension to replace");
    if (ascii::equal_ignoring_case(name.c_str() + dot, ".mdx"))
        return fail(ev, index_codes::kMdxName, "MDX file name for %s refused: %s", name.c_str(),
                    "it would be the table itself");
    const std::string path = name.substr(0, dot) + ".mdx";
    // The name with its closing zero byte has to fit in kNameSize bytes, hence >= and not >. The
    // test comes before the file is created, so a name that is too long truncates nothing.
    if (path.size() >= kNameSize) return codes::kMdxNotCreated;
    if (!file_->create_truncate(path.c_str())) return codes::kMdxNotCreated;
    _set_handle(ev, file_->fd());
    set_ndxname(ev, path.c_str());

    header_[mdxfmt::kVersion] = 2;
    stamp_date(header_ + mdxfmt::kCreationDate);
    stamp_date(header_ + mdxfmt::kUpdateDate);
    // The data name: the base name, directories and extension removed.
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    // Copies from behind the last slash up to the dot, in upper case, and stops at kDataNameSize
    // bytes. "data/items.dbf" gives ITEMS; the bytes after a shorter name stay 0 from the memset
    // at the top.
    for (size_t i = start, n = 0; i < dot && n < static_cast<size_t>(mdxfmt::kDataNameSize); ++i, ++n)
        header_[mdxfmt::kDataName + n] = static_cast<unsigned char>(ascii::upper(name[i]));
    io::encode_u16(header_ + mdxfmt::kBlockUnits, 2);
    io::encode_u16(header_ + mdxfmt::kBlockBytes, 1024);
    header_[mdxfmt::kProductionFlag] = 1;
    header_[mdxfmt::kTagSlots] = 48;
    header_[mdxfmt::kTagEntryLength] = mdxfmt::kDescriptorSize;
    header_[mdxfmt::kConstant1B] = 0x1B;
    // No node exists yet, so the next free block is the first one behind the tag table.
    // check_header accepts this value even when the file is still shorter than that block.
    io::encode_u32(header_ + mdxfmt::kNextBlock, mdxfmt::kFirstBlock);
    io::encode_u32(header_ + mdxfmt::kConstant25, 25);
    io::encode_u32(header_ + mdxfmt::kConstant1, 1);

    if (write_anchor(ev, nullptr) != 0) return codes::kMdxNotCreated;
    static const unsigned char zeros[512] = {};
    if (!file_->write_all(mdxfmt::kHeaderSize, zeros, sizeof zeros)) return codes::kMdxNotCreated;
    if (write_create_header(ev) != 0) return codes::kMdxNotCreated;
    return mdxfmt::kLeadInSize;
}

int16_t mdxfile::write_create_header(Environment*) {
    static const unsigned char zeros[mdxfmt::kLeadInSize] = {};
    return file_->write_all(mdxfmt::kLeadIn, zeros, sizeof zeros) ? 0 : 1;
}

// ---- overrides of the NDX file ----------------------------------------------------------------
int16_t mdxfile::read_anchor(Environment*, unsigned char*) {
    ZEL_TRACE("mdxfile", "read_anchor");
    last_read_complete_ = file_->read_exact(0, header_, sizeof header_);
    return last_read_complete_ ? 1 : 0;
}

// Writes the header image and ignores the pointer argument. The held values are put into a local
// copy, so header_ goes on showing the current state while the file gets the held one.
int16_t mdxfile::write_anchor(Environment* ev, const unsigned char*) {
    ZEL_TRACE("mdxfile", "write_anchor");
    errno = 0;
    if (!file_->is_open()) {
        errno = EBADF;
        return fail(ev, codes::kMdxAnchorSeek, "Dos seek anchor error %3.3d for MDX ", errno);
    }
    unsigned char image[kHeaderImageSize];
    std::memcpy(image, header_, sizeof image);
    // While an end is held, the file must not name a lower next block than that: with next 40 and
    // a held end of 60 the file gets 60, with next 80 it gets 80. A held_end_ of 0 holds nothing.
    if (held_end_ > 0 && io::decode_u32(image + mdxfmt::kNextBlock) < static_cast<uint32_t>(held_end_))
        io::encode_u32(image + mdxfmt::kNextBlock, static_cast<uint32_t>(held_end_));
    // The held tag count replaces the current one whatever its size. Here 0 is a value that can be
    // held, so a negative number marks that nothing is.
    if (held_count_ >= 0) io::encode_u16(image + mdxfmt::kTagCount, static_cast<uint16_t>(held_count_));
    if (!file_->write_all(0, image, sizeof image))
        return fail(ev, codes::kMdxAnchorWrite, "Dos write anchor error %3.3d for MDX", errno);
    return 0;
}

// The return value is 0 in every case; success shows in last_read_complete_ alone. The chained
// tests set it to false, without a read, for a block inside the file header or tag table and for a
// block size that would overrun the node's buffer.
int16_t mdxfile::get_index_rec(Environment*, node* n) {
    ZEL_TRACE("mdxfile", "get_index_rec");
    const int32_t bytes = get_blockbytes(nullptr);
    last_read_complete_ = n->block() >= mdxfmt::kFirstBlock && bytes > 0 && bytes <= n->area_size() &&
                          file_->read_exact(unit_offset(n->block()), n->area(), static_cast<size_t>(bytes));
    return 0;
}

int16_t mdxfile::write_node(Environment* ev, node* n) {
    ZEL_TRACE("mdxfile", "write_node");
    errno = 0;
    const int32_t bytes = get_blockbytes(ev);
    // Nodes never go over the file header or the tag table.
    if (n->block() < mdxfmt::kFirstBlock || bytes <= 0 || bytes > n->area_size()) {
        errno = EINVAL;
        return fail(ev, codes::kMdxNodeSeek, "Dos seek node error %3.3d for mdx file", errno);
    }
    if (!file_->write_all(unit_offset(n->block()), n->area(), static_cast<size_t>(bytes)))
        return fail(ev, codes::kMdxNodeWrite, "Dos write node error %3.3d for mdx file ", errno);
    return 0;
}

// The block count passed in is ignored, since the header image holds the full 32-bit next block. A
// held end above it wins, so the blocks in front of that end are not cut off.
void mdxfile::change_file_size(Environment*, int32_t) {
    ZEL_TRACE("mdxfile", "change_file_size");
    uint32_t next = io::decode_u32(header_ + mdxfmt::kNextBlock);
    if (held_end_ > 0 && next < static_cast<uint32_t>(held_end_)) next = static_cast<uint32_t>(held_end_);
    file_->set_length(unit_offset(next));
}

// Lengthens the file so that it reaches the next block its header counts. True also means that
// nothing had to be done or that the header was left for check_header to refuse; false means that
// the length could not be read or set.
bool mdxfile::grow_to_counted_blocks() {
    const int64_t next = io::decode_u32(header_ + mdxfmt::kNextBlock);
    if (next < mdxfmt::kFirstBlock || next > mdxfmt::kMaxUnits) return true;
    const int64_t length = file_->length();
    if (length < 0) return false;
    if (unit_offset(next) <= length) return true;
    // Blocks counted but never written are the few of one step (or one
    // rebuild behind the end); a header counting far more is damage, and the
    // file is then refused as it is rather than grown.
    if (unit_offset(next) - length > std::max<int64_t>(length, int64_t{1} << 20)) return true;
    return file_->set_length(unit_offset(next));
}

// ---- extensions beside the base operations -----------------------------------------------------------
int16_t mdxfile::reread_header(Environment* ev) {
    unsigned char kept[sizeof header_];
    std::memcpy(kept, header_, sizeof kept);
    read_anchor(ev, nullptr);
    int16_t rc = 0;
    if (!last_read_complete_)
        rc = fail(ev, index_codes::kMdxRefused, "MDX file (%s) refused: header cannot be read whole", ndx_name_);
    else
        rc = check_header(ev);
    if (rc != 0) std::memcpy(header_, kept, sizeof kept);
    return rc;
}

// Tests the header image before anything is computed from it. It relies on last_read_complete_
// from the read_anchor just before, and the order counts: the units are checked first because the
// limit for the block bytes is built from them.
int16_t mdxfile::check_header(Environment* ev) {
    const char* name = ndx_name_;
    // The reason is formatted on its own first, so that each refusal has the same outer text.
    // Formats with fewer than two numbers leave the spare arguments unused.
    auto refuse = [&](const char* why, long a = 0, long b = 0) {
        char text[128];
        std::snprintf(text, sizeof text, why, a, b);
        return fail(ev, index_codes::kMdxRefused, "MDX file (%s) refused: %s", name, text);
    };
    if (!last_read_complete_) return refuse("shorter than its 64-byte header");
    const int32_t units = block_units();
    const int32_t bytes = get_blockbytes(ev);
    if (units < 1 || units > mdxfmt::kMaxBlockUnits) return refuse("block units %ld outside 1 to 32", units);
    // A node header and two of the shortest entries, at least.
    if (bytes < mdxfmt::kNodeHeader + 2 * 8 || bytes > units * mdxfmt::kUnit)
        return refuse("block bytes %ld outside 24 to %ld", bytes, units * mdxfmt::kUnit);
    const int32_t tags = io::decode_u16(header_ + mdxfmt::kTagCount);
    if (tags > mdxfmt::kMaxTags) return refuse("%ld tags (at most 47)", tags);
    const int64_t next = io::decode_u32(header_ + mdxfmt::kNextBlock);
    const int64_t length = file_->length();
    // Rounded up, so a last unit that is partly there counts: with 512-byte units a file of 2049
    // bytes has 5. A length that cannot be read counts as 0 units.
    const int64_t units_in_file = length < 0 ? 0 : (length + mdxfmt::kUnit - 1) / mdxfmt::kUnit;
    if (next < mdxfmt::kFirstBlock || next > mdxfmt::kMaxUnits ||
        (next > mdxfmt::kFirstBlock && next > units_in_file))
        return refuse("next block %ld beyond the file (%ld units)", static_cast<long>(next),
                      static_cast<long>(units_in_file));
    return 0;
}

// Returns the slot of the first tag with this name, compared without regard to case, or -1. A
// descriptor that cannot be read whole is passed over and does not end the search; a null name
// matches nothing.
int16_t mdxfile::find_tag(Environment* ev, const char* name) {
    const int16_t count = get_tag_count(ev);
    for (int16_t slot = 0; slot < count && slot < mdxfmt::kMaxTags; ++slot) {
        unsigned char d[mdxfmt::kDescriptorSize] = {};
        if (read_descriptor(ev, slot, d) != mdxfmt::kDescriptorSize) continue;
        // One byte longer than the name field and zeroed, so a name that fills the whole field is
        // still terminated for the comparison.
        char tag[mdxfmt::kDescNameSize + 1] = {};
        std::memcpy(tag, d + mdxfmt::kDescName, mdxfmt::kDescNameSize);
        if (name && ascii::equal_ignoring_case(tag, name)) return slot;
    }
    return -1;
}

}  // namespace zel
