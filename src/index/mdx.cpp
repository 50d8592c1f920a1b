// mdx: one tag of an MDX file. Key building, search, stepping, insertion
// and rebuild are ndx's over the shared B-tree; this file defines and opens
// tags, keeps their descriptor and header images, and supplies the MDX node
// layout and block allocation (layout in mdx_format.h).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "index/btree.h"
#include "index/key_expr.h"
#include "index/mdx_format.h"
#include "index/ndx_format.h"
#include "index/record_source.h"
#include "index/node.h"
#include "io/coding.h"
#include "util/ascii.h"
#include "zeldbf/fields.h"
#include "zeldbf/index.h"

namespace zel {

// Lets one tag of an MDX file work as an NDX index. It checks or creates the tag's descriptor and
// header images and overrides the steps where the formats differ: node layout, block allocation
// and where the root is kept. mirror_anchor() copies the tag's key facts into the anchor image, so
// it has to run again after those header fields change. open_tag() and mdx_add_tag() set defined_
// once the tree is configured; until then reload() and Reindex() do nothing. Tags of one file draw
// their blocks from the counter in the shared mdxfile.
ZEL_CLASS_DEF(mdx, ndxNewClass)

namespace {
// Plain ASCII ranges, so the locale has no say in which tag names pass.
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool valid_tag_name(const char* name) {
    if (!name) return false;
    const size_t n = std::strlen(name);
    if (n < 1 || n > static_cast<size_t>(mdxfmt::kMaxTagName) || !is_letter(name[0])) return false;
    for (size_t i = 1; i < n; ++i)
        if (!is_letter(name[i]) && !is_digit(name[i]) && name[i] != '_') return false;
    return true;
}

}  // namespace

mdx::mdx() { ZEL_TRACE("mdx", "somDefaultInit"); }
mdx::mdx(som_uninit_t) : ndx(som_uninit) {}
mdx::~mdx() { ZEL_TRACE("mdx", "somUninit"); }

void mdx::set_tag_pos(Environment*, int16_t slot) { tag_pos_ = slot; }
int16_t mdx::get_tag_pos(Environment*) { return tag_pos_; }
unsigned char* mdx::get_descriptor(Environment*) { return descriptor_; }
unsigned char* mdx::get_header(Environment*) { return tag_header_; }

const char* mdx::tag_expression() const { return key_expression(); }

// Reads the tag header, not the anchor: a BCD tag answers 1 here although mirror_anchor() leaves
// its anchor flag at 0.
int16_t mdx::is_numeric_key(Environment*) { return tag_header_[mdxfmt::kKeyType] == 'N' ? 1 : 0; }
int16_t mdx::is_unique_key(Environment*) { return first_per_key_ ? 1 : 0; }

namespace {
bool g_real_numeric_keys = false;
bool g_byte_order_tags = false;
}  // namespace
void mdx::set_real_numeric_keys(bool on) { g_real_numeric_keys = on; }
bool mdx::real_numeric_keys() { return g_real_numeric_keys; }
void mdx::set_byte_order_tags(bool on) { g_byte_order_tags = on; }
bool mdx::byte_order_tags() { return g_byte_order_tags; }
uint16_t mdx::get_key_length(Environment*) { return io::decode_u16(tag_header_ + mdxfmt::kKeyLength); }

void mdx::set_key_definition(Environment*, const char* expression) {
    char* at = reinterpret_cast<char*>(tag_header_ + mdxfmt::kExpression);
    // Clearing first leaves no rest of a longer, earlier expression behind the new one. snprintf
    // then cuts at kExpressionSize - 1 characters and terminates the text.
    std::memset(at, 0, mdxfmt::kExpressionSize);
    std::snprintf(at, mdxfmt::kExpressionSize, "%s", expression ? expression : "");
    mirror_anchor();
}

// The inherited key code reads the NDX anchor image: it gets the tag's key
// length, numeric flag, unique flag and the expression's used part.
void mdx::mirror_anchor() {
    std::memset(anchor_, 0, sizeof anchor_);
    const uint16_t key_length = io::decode_u16(tag_header_ + mdxfmt::kKeyLength);
    const bool numeric = tag_header_[mdxfmt::kKeyType] == 'N' && dbase4_form_ == nullptr;
    io::encode_u16(anchor_ + ndxfmt::kKeyLength, key_length);
    io::encode_u16(anchor_ + ndxfmt::kMaxKeys, io::decode_u16(tag_header_ + mdxfmt::kMaxKeys));
    io::encode_u16(anchor_ + ndxfmt::kNumericFlag, numeric ? 1 : 0);
    io::encode_u16(anchor_ + ndxfmt::kEntrySize, io::decode_u16(tag_header_ + mdxfmt::kItemLength));
    anchor_[ndxfmt::kUniqueFlag] = first_per_key_ ? 1 : 0;
    const char* expression = reinterpret_cast<const char*>(tag_header_ + mdxfmt::kExpression);
    size_t n = 0;
    while (n < static_cast<size_t>(mdxfmt::kExpressionUsed) && expression[n]) ++n;
    std::memcpy(anchor_ + ndxfmt::kKeyExpression, expression, n);
}

void mdx::node_layout(index::NodeLayout* out) {
    const int32_t block_bytes = mfile_ ? mfile_->get_blockbytes(nullptr) : 1024;
    const int32_t item = io::decode_u16(tag_header_ + mdxfmt::kItemLength);
    const int32_t most = io::decode_u16(tag_header_ + mdxfmt::kMaxKeys);
    out->block_size = block_bytes;
    out->header_size = mdxfmt::kNodeHeader;
    out->entry_size = item;
    out->child_offset = mdxfmt::kItemNumber;
    out->record_offset = mdxfmt::kItemNumber;
    out->key_offset = mdxfmt::kItemKey;
    out->key_length = io::decode_u16(tag_header_ + mdxfmt::kKeyLength);
    // A full branch node holds one child more than it has keys: the split
    // threshold keeps that child inside the block.
    const int32_t branch_fit = item > 0 ? (block_bytes - mdxfmt::kNodeHeader - 4) / item : 0;
    out->max_keys = most < branch_fit ? most : branch_fit;
    out->read_max_keys = most;
    out->form = key_form_;
    out->descending = descending_;
    out->weight = collation_weight_;
    out->link_offset = mdxfmt::kNodeLink;
    out->branch_by_last_child = true;
}

// ---- opening a tag ---------------------------------------------------------------------------------
#define ZEL_REFUSE(...) return refuse(ev, name, __VA_ARGS__)
int16_t mdx::open_tag(Environment* ev, mdxfile* file, zeldbf* table) {
    clear_key_state();
    mfile_ = file;
    nfile_ = file;
    const char* name = file ? file->get_ndxname(ev) : "";
    if (!file) return fail(ev, index_codes::kRefused, "Index (%s) refused: %s", "", "not an MDX file");
    file->read_anchor(ev, nullptr);
    if (int16_t rc = file->check_header(ev); rc != 0) return rc;
    const int32_t tags = file->get_tag_count(ev);
    if (tag_pos_ < 0 || tag_pos_ >= tags) ZEL_REFUSE("tag slot %d outside the %d tags", tag_pos_, tags);
    if (file->read_descriptor(ev, tag_pos_, descriptor_) != mdxfmt::kDescriptorSize)
        ZEL_REFUSE("descriptor of slot %d cannot be read", tag_pos_);
    char tag[mdxfmt::kDescNameSize + 1] = {};
    std::memcpy(tag, descriptor_ + mdxfmt::kDescName, mdxfmt::kDescNameSize);
    if (std::memchr(descriptor_ + mdxfmt::kDescName, '\0', mdxfmt::kDescNameSize) == nullptr || tag[0] == '\0')
        ZEL_REFUSE("tag name of slot %d empty or not terminated", tag_pos_);
    set_dosname(ev, tag);
    name = dosname_;

    const int64_t next = file->get_nextavailable(ev);
    const int64_t header_block = io::decode_u32(descriptor_ + mdxfmt::kDescHeaderBlock);
    const int64_t length = file->file_length();
    if (header_block < mdxfmt::kFirstBlock || header_block >= next ||
        header_block * mdxfmt::kUnit + mdxfmt::kTagHeaderSize > length)
        ZEL_REFUSE("header block %lld outside the file", static_cast<long long>(header_block));
    if (file->read_header(ev, static_cast<int32_t>(header_block), tag_header_) != mdxfmt::kTagHeaderSize)
        ZEL_REFUSE("header block %lld cannot be read", static_cast<long long>(header_block));
    node_buffer_size_ = file->get_blocksize(ev);

    const int32_t block_bytes = file->get_blockbytes(ev);
    const char type = static_cast<char>(tag_header_[mdxfmt::kKeyType]);
    const int32_t key_length = io::decode_u16(tag_header_ + mdxfmt::kKeyLength);
    const int32_t item = io::decode_u16(tag_header_ + mdxfmt::kItemLength);
    const int32_t most = io::decode_u16(tag_header_ + mdxfmt::kMaxKeys);
    if (type != 'C' && type != 'N' && type != 'D') ZEL_REFUSE("key type %d", static_cast<int>(tag_header_[9]));
    if (key_length < 1 || key_length > mdxfmt::kMaxKeyLength) ZEL_REFUSE("key length %d outside 1 to 100", key_length);
    if (type == 'N' && key_length == mdxfmt::kBcdKeyLength) {
        dbase4_form_ = "numeric";
        key_form_ = KeyForm::kBcd;
    } else if (type == 'N' && key_length == mdxfmt::kNumericKeyLength) {
        key_form_ = KeyForm::kReal;
    } else if (type == 'N') {
        ZEL_REFUSE("numeric key length %d", key_length);
    }
    if (type == 'D') {
        if (key_length != mdxfmt::kNumericKeyLength) ZEL_REFUSE("date key length %d", key_length);
        dbase4_form_ = "date";
        key_form_ = KeyForm::kReal;
        date_keys_ = true;
    }
    const bool real_keyed = read_flags();
    // Character keys of a dBASE IV tag are in the order of the table's
    // language driver; this library's real-keyed tags are in byte order.
    if (type == 'C' && !real_keyed && table) take_driver_collation(table);
    if (item < key_length + 4 || item % 4 != 0 || mdxfmt::kNodeHeader + 2 * item + 4 > block_bytes)
        ZEL_REFUSE("item length %d (key length %d, block %d bytes)", item, key_length, block_bytes);
    if (most < 2 || mdxfmt::kNodeHeader + static_cast<int64_t>(most) * item > block_bytes)
        ZEL_REFUSE("%d keys per node do not fit a block", most);
    const int64_t root = io::decode_u32(tag_header_ + mdxfmt::kRoot);
    if (repair_) {
        // Rebuilt next: the tree is not read.
        io::encode_u32(tag_header_ + mdxfmt::kRoot, 0);
    } else if (root != 0 && (root < mdxfmt::kFirstBlock || root >= next)) {
        ZEL_REFUSE("root block %lld beyond the file", static_cast<long long>(root));
    }
    mirror_anchor();

    if (table) {
        int16_t rc = bind_key_fields(ev, table);
        if (rc != 0) return rc;
    }
    int16_t rc = configure_tree(ev);
    if (rc != 0) return rc;
    if (root != 0 && real_keyed && type == 'C' && !repair_) {
        rc = order_from_keys(ev);
        if (rc != 0) return rc;
    }
    if (root != 0 && !repair_) {
        rc = tree_->first(ev);
        if (rc != 0) return rc;
    }
    placed_at_reset_ = file->reset_count();
    defined_ = true;
    return 0;
}

// The key flags of the tag header are read two ways. This library's
// real-keyed tags (8-byte real numeric keys, or character tags flagged 0x08
// "defined" with byte 23 = 1 and neither 0x10 nor 0x40) keep uniqueness in
// 0x02 and always ascend. Every other tag follows dBASE IV: 0x08
// descending, 0x40 unique (byte 23 = 1 beside it), 0x10 the base value.
// Returns whether the tag is real-keyed.
bool mdx::read_flags() {
    const unsigned char flags = tag_header_[mdxfmt::kKeyFlags];
    const char type = static_cast<char>(tag_header_[mdxfmt::kKeyType]);
    const bool real_keyed = key_form_ == KeyForm::kReal && type == 'N'
                             ? true
                             : type == 'C' && (flags & (mdxfmt::kFlagBase | mdxfmt::kFlagDbaseUnique)) == 0 &&
                                   (flags & mdxfmt::kFlagDefined) != 0 && tag_header_[mdxfmt::kHeaderByte1] == 1;
    if (real_keyed) {
        first_per_key_ = (flags & mdxfmt::kFlagUnique) != 0;
        if ((flags & ~(mdxfmt::kFlagDefined | mdxfmt::kFlagUnique)) != 0)
            set_unwritable("key flags 0x%02X not understood", flags);
        return true;
    }
    descending_ = (flags & mdxfmt::kFlagDescending) != 0;
    first_per_key_ = (flags & mdxfmt::kFlagDbaseUnique) != 0;
    const unsigned char known = mdxfmt::kFlagDescending | mdxfmt::kFlagBase | mdxfmt::kFlagDbaseUnique;
    if ((flags & ~known) != 0) set_unwritable("key flags 0x%02X not understood", flags);
    return false;
}

// A real-keyed character tag flagged as above may still come from a writer
// that meant 0x08 as descending: the keys tell. When the first key of the
// tree lies above its last, the tag descends.
int16_t mdx::order_from_keys(Environment* ev) {
    unsigned char first_key[kActiveKeySize] = {};
    const size_t n = key_bytes();
    int32_t rec = -1;
    int16_t rc = tree_->first(ev);
    if (rc == 0) rc = tree_->next(ev, &rec);
    // A record number of -1 means the tree has no entry; rc is then 0 and the order stays
    // ascending.
    if (rc != 0 || rec == -1) return rc;
    // The key is copied out because moving to the last entry may replace the node it lies in.
    std::memcpy(first_key, tree_->key(*tree_->leaf(), tree_->leaf()->pos()), n);
    rc = tree_->last(ev);
    if (rc == 0) rc = tree_->prev(ev, &rec);
    if (rc != 0 || rec == -1) return rc;
    const unsigned char* last_key = tree_->key(*tree_->leaf(), tree_->leaf()->pos());
    // Compared as ascending whatever the current setting. Equal keys, as in a tree with one entry,
    // say nothing about the order, so the tag stays ascending.
    if (tree_->compare_ascending(tree_->whole_key(first_key), last_key) <= 0) return 0;
    descending_ = true;
    // The tree took its order from node_layout() earlier, so it has to be configured again for the
    // change to count.
    return configure_tree(ev);
}

int16_t mdx::bind_key_fields(Environment* ev, zeldbf* table) {
    const char* name = dosname_;
    const char type = static_cast<char>(tag_header_[mdxfmt::kKeyType]);
    const int32_t key_length = io::decode_u16(tag_header_ + mdxfmt::kKeyLength);
    // The anchor may hold kExpressionUsed characters without a zero byte behind them; the extra
    // byte here ends the text.
    char work[mdxfmt::kExpressionUsed + 1] = {};
    std::memcpy(work, anchor_ + ndxfmt::kKeyExpression, mdxfmt::kExpressionUsed);
    int16_t rc = bind_expression(ev, table, work, index::kMdxOpenRules, name);
    // An expression that cannot be understood is no reason to refuse the tag. The checks below are
    // skipped, as its key length would mean nothing.
    if (rc != 0 || !expr_->understood()) return rc;
    for (const index::KeyTerm& term : expr_->terms()) {
        const char* piece = term.field->get_name(ev);
        const char ftype = term.type;
        const FieldKey fkey = field_type(ftype).key;
        // Numeric and date keys are made from a field's value, so a function, which yields
        // characters, cannot take part in them.
        if (type == 'N' && (!term.plain || (fkey != FieldKey::kNumber && fkey != FieldKey::kFloat)))
            ZEL_REFUSE("field %s of type %c in a numeric key", piece, ftype);
        if (type == 'D' && (!term.plain || fkey != FieldKey::kDate))
            ZEL_REFUSE("field %s of type %c in a date key", piece, ftype);
    }
    if (key_count_ == 0) ZEL_REFUSE("key expression names no field");
    const int32_t total = expr_->key_length();
    // Keys built from the fields must be as wide as those stored: fields of 10 and 8 bytes need a
    // key length of 18. Numeric and date keys have a fixed length instead and are not compared.
    if (type == 'C' && total != key_length)
        ZEL_REFUSE("key fields hold %d bytes, the key %d", total, key_length);
    return 0;
}
#undef ZEL_REFUSE

int16_t mdx::set(Environment* ev, ndxfile* file, zeldbf* table) {
    ZEL_TRACE("mdx", "set");
    // The cast gives null for a null file as well as for a plain NDX file, so one test covers
    // both.
    auto* m = dynamic_cast<mdxfile*>(file);
    if (!m || !table) return fail(ev, index_codes::kRefused, "Index (%s) refused: %s", "", "no MDX file or table");
    return open_tag(ev, m, table);
}

int16_t mdx::set_file_only(Environment* ev, mdxfile* file) { return open_tag(ev, file, nullptr); }


// Nothing of an earlier key (definition, form, order, collation) stays.
void mdx::clear_key_state() {
    key_count_ = 0;
    dbase4_form_ = nullptr;
    defined_ = false;
    date_keys_ = false;
    key_form_ = KeyForm::kBytes;
    descending_ = false;
    first_per_key_ = false;
    unwritable_ = nullptr;
    collation_weight_ = nullptr;
    collation_driver_ = 0;
}

// A tag about to be defined in slot `slot` of `file`: nothing of an earlier
// definition stays.
void mdx::begin_definition(Environment* ev, mdxfile* file, int16_t slot) {
    tag_pos_ = slot;
    mfile_ = file;
    nfile_ = file;
    node_buffer_size_ = file->get_blocksize(ev);
    clear_key_state();
    std::memset(descriptor_, 0, sizeof descriptor_);
    std::memset(tag_header_, 0, sizeof tag_header_);
}

// The key flags of a new tag. Real-keyed: 0x08 and byte 23 = 1, read by
// this library alone as it means them. Otherwise the flags every other MDX
// reader reads as they are meant: the base value 0x10 for a character tag,
// nothing for a numeric or date tag; 0x08 descending, 0x40 unique.
void mdx::set_new_flags(bool real_keyed, bool numeric_or_date, bool descending, bool unique) {
    if (real_keyed) {
        tag_header_[mdxfmt::kKeyFlags] |= mdxfmt::kFlagDefined;
        if (unique) tag_header_[mdxfmt::kKeyFlags] |= mdxfmt::kFlagUnique;
        tag_header_[mdxfmt::kHeaderByte1] = 1;
    } else {
        tag_header_[mdxfmt::kKeyFlags] = numeric_or_date ? 0 : mdxfmt::kFlagBase;
        if (descending) tag_header_[mdxfmt::kKeyFlags] |= mdxfmt::kFlagDescending;
        if (unique) tag_header_[mdxfmt::kKeyFlags] |= mdxfmt::kFlagDbaseUnique;
        tag_header_[mdxfmt::kHeaderByte1] = unique ? 1 : 0;
    }
    descending_ = descending && !real_keyed;
    first_per_key_ = unique;
}

// A new tag's header block (the next free one) and its descriptor in slot
// `slot`, both written. 0 or the first write's code.
int16_t mdx::place_definition(Environment* ev, mdxfile* file, int16_t slot, const char* tag) {
    const uint32_t header_block = static_cast<uint32_t>(file->get_nextavailable(ev));
    file->update_nextavailable(ev);
    io::encode_u32(descriptor_ + mdxfmt::kDescHeaderBlock, header_block);
    std::memcpy(descriptor_ + mdxfmt::kDescName, tag, mdxfmt::kDescNameSize);
    descriptor_[mdxfmt::kDescKeyFormat] = 0x10;
    descriptor_[mdxfmt::kDescConstant2] = 0x02;
    descriptor_[mdxfmt::kDescKeyType] = tag_header_[mdxfmt::kKeyType];
    descriptor_[mdxfmt::kDescBackwardThread] = static_cast<unsigned char>((slot - 1) & 0xFF);
    int16_t result = 0;
    if (file->write_descriptor(ev, slot, descriptor_) != mdxfmt::kDescriptorSize)
        result = fail(ev, codes::kMdxNodeWrite, "Dos write node error %3.3d for mdx file ", errno);
    io::encode_u32(tag_header_ + mdxfmt::kHeaderWord10000, 0x00010000);
    io::encode_u32(tag_header_ + mdxfmt::kNextBlockCopy, static_cast<uint32_t>(file->get_nextavailable(ev)));
    io::encode_u32(tag_header_ + mdxfmt::kRootCopy, static_cast<uint32_t>(root_block()));
    if (file->write_header(ev, static_cast<int32_t>(header_block), tag_header_) != mdxfmt::kTagHeaderSize &&
        result == 0)
        result = fail(ev, codes::kMdxNodeWrite, "Dos write node error %3.3d for mdx file ", errno);
    file->change_file_size(ev, 0);
    return result;
}

// ---- defining a tag ----------------------------------------------------------------------------
int16_t mdx::mdx_add_tag(Environment* ev, const char* name, const char* expression, zeldbf* table,
                         mdxfile* file) {
    ZEL_TRACE("mdx", "mdx_add_tag");
    if (!valid_tag_name(name)) return fail(ev, codes::kBadTagName, "Invalid tag name\n");
    char tag[mdxfmt::kDescNameSize] = {};
    for (size_t i = 0; name[i] && i < static_cast<size_t>(mdxfmt::kMaxTagName); ++i) tag[i] = ascii::upper(name[i]);
    if (!table || !file || !file->is_open())
        return fail(ev, index_codes::kRefused, "Index (%s) refused: %s", tag, "no table or MDX file");
    RecordSource& source = record_source_of(*table);
    for (int i = 0; i < source.attached_count(); ++i) {
        ndx* x = source.attached_at(i);
        if (x && x != this && ascii::equal_ignoring_case(x->get_dosname(ev), tag))
            return fail(ev, codes::kTagNameInUse, "Tag name already in use.\n");
    }
    if (file->find_tag(ev, tag) >= 0) return fail(ev, codes::kTagNameInUse, "Tag name already in use.\n");
    const int16_t n = file->get_tag_count(ev);
    if (n >= mdxfmt::kMaxTags)
        return fail(ev, index_codes::kTagTableFull, "Tag table of %s is full (47 tags)", file->get_ndxname(ev));

    begin_definition(ev, file, n);

    // The caller's text stays as it is: work on an upper-case copy.
    std::string upper = expression ? expression : "";
    for (char& c : upper) c = ascii::upper(c);
    if (upper.size() > static_cast<size_t>(mdxfmt::kExpressionUsed))
        return fail(ev, index_codes::kRefused, "Index (%s) refused: key expression longer than %d characters", tag,
                    mdxfmt::kExpressionUsed);
    if (int16_t rc = bind_expression(ev, table, upper.c_str(), index::kMdxDefineRules, tag); rc != 0) return rc;
    if (unwritable_) {
        unwritable_ = nullptr;
        return fail(ev, index_codes::kRefused, "Index (%s) refused: key expression %s not understood (%s)", tag,
                    upper.c_str(), expr_->why().c_str());
    }
    // The key type: numeric fields alone make a numeric key, a date field
    // alone a date key, everything else (and every function) characters.
    char running = ' ';
    for (const index::KeyTerm& term : expr_->terms()) {
        const char type = term.plain ? term.type : 'C';
        running = running == ' ' ? type : (running == type ? running : 'C');
    }
    if (running == 'D' && expr_->terms().size() != 1) running = 'C';
    int32_t key_length = expr_->key_length();
    // Numeric keys as dBASE IV holds them (BCD) unless the real-keyed 8-byte
    // reals are asked for; a date field alone makes a Julian day tag.
    const bool real_keyed = g_real_numeric_keys;
    const bool numeric = running == 'N';
    const bool date = running == 'D' && !real_keyed;
    if (numeric) key_length = real_keyed ? mdxfmt::kNumericKeyLength : mdxfmt::kBcdKeyLength;
    if (date) key_length = mdxfmt::kNumericKeyLength;
    const int32_t rounded = key_length == 0 ? 4 : (key_length + 3) & ~3;
    if (rounded > mdxfmt::kMaxKeyLength) return fail(ev, codes::kTagKeyTooLong, "Key length too long");
    const int32_t item = rounded + 4;
    const int32_t block_bytes = file->get_blockbytes(ev);
    const int32_t most = (block_bytes - mdxfmt::kNodeHeader) / item;
    if (most < 2) return fail(ev, codes::kTagKeyTooLong, "Key length too long");
    const bool descending = (new_index_flags() & kNewDescending) != 0;
    const bool unique = (new_index_flags() & kNewUnique) != 0;
    if (real_keyed && descending)
        return fail(ev, index_codes::kRefused, "Index (%s) refused: %s", tag,
                    "descending tags are kept only with dBASE IV numeric keys");
    // A character tag follows the table's language driver, as every other
    // reader of the file takes it; a driver whose order is not known
    // leaves nothing to write it by.
    if (running != 'N' && running != 'D' && !real_keyed) {
        take_driver_collation(table);
        if (unwritable_) {
            const int16_t rc = refuse_write(ev);
            unwritable_ = nullptr;
            collation_weight_ = nullptr;
            return rc;
        }
    }

    // Every check passed: from here on the file changes.
    file->prev_cnt(ev, n);
    file->up_tag_count(ev);
    tag_header_[mdxfmt::kKeyType] = numeric ? 'N' : date ? 'D' : 'C';
    if (numeric) key_form_ = real_keyed ? KeyForm::kReal : KeyForm::kBcd;
    if (date) {
        key_form_ = KeyForm::kReal;
        date_keys_ = true;
    }
    if (numeric && !real_keyed) dbase4_form_ = "numeric";
    if (date) dbase4_form_ = "date";
    io::encode_u16(tag_header_ + mdxfmt::kKeyLength, static_cast<uint16_t>(key_length));
    set_key_definition(ev, upper.c_str());
    tag_header_[mdxfmt::kHeader1B] = 0x1B;
    set_new_flags(real_keyed, numeric || date, descending, unique);
    io::encode_u16(tag_header_ + mdxfmt::kHeaderWord2, 2);
    io::encode_u16(tag_header_ + mdxfmt::kItemLength, static_cast<uint16_t>(item));
    io::encode_u16(tag_header_ + mdxfmt::kMaxKeys, static_cast<uint16_t>(most));

    int16_t result = place_definition(ev, file, n, tag);
    set_dosname(ev, tag);
    mirror_anchor();
    int16_t rc = configure_tree(ev);
    if (rc != 0) return rc;
    placed_at_reset_ = file->reset_count();
    defined_ = true;

    if (source.record_count(ev) > 0) {
        rc = Reindex(ev, table);
    } else {
        set_top_node(ev, nullptr);
        rc = make_empty_root(ev);
    }
    if (result == 0) result = rc;
    rc = file->write_anchor(ev, nullptr);
    if (result == 0) result = rc;
    return result;
}

int16_t mdx::reload(Environment* ev) {
    if (!mfile_ || !defined_) return 0;
    tree_->drop_path();
    // Another writer's rebuild (after a pack, or after a writer died) may
    // have laid the tag's header and tree out anew: the descriptor in the
    // slot names where its header is now. A slot holding another tag is
    // never taken for this one.
    unsigned char now[mdxfmt::kDescriptorSize];
    if (mfile_->read_descriptor(ev, tag_pos_, now) != mdxfmt::kDescriptorSize)
        return damaged(ev, static_cast<int32_t>(io::decode_u32(descriptor_ + mdxfmt::kDescHeaderBlock)),
                       "tag descriptor cannot be read whole");
    if (std::memcmp(now + mdxfmt::kDescName, descriptor_ + mdxfmt::kDescName, mdxfmt::kDescNameSize) == 0 &&
        std::memcmp(now, descriptor_, 4) != 0) {
        const int64_t moved = io::decode_u32(now + mdxfmt::kDescHeaderBlock);
        unsigned char fresh[kTagHeaderImageSize];
        if (moved < mdxfmt::kFirstBlock || moved >= mfile_->get_nextavailable(ev) ||
            mfile_->read_header(ev, static_cast<int32_t>(moved), fresh) != mdxfmt::kTagHeaderSize)
            return damaged(ev, static_cast<int32_t>(moved), "tag header cannot be read whole");
        // The same key definition, laid out anew: everything past the root
        // and size words is as this tag has it.
        if (std::memcmp(fresh + 8, tag_header_ + 8, kTagHeaderImageSize - 8 - 8) != 0)
            return damaged(ev, static_cast<int32_t>(moved), "tag header changed its key definition");
        std::memcpy(descriptor_, now, 4);
        std::memcpy(tag_header_, fresh, kTagHeaderImageSize);
    }
    unsigned char image[kTagHeaderImageSize];
    const int32_t block = static_cast<int32_t>(io::decode_u32(descriptor_ + mdxfmt::kDescHeaderBlock));
    if (mfile_->read_header(ev, block, image) != mdxfmt::kTagHeaderSize)
        return damaged(ev, block, "tag header cannot be read whole");
    const int64_t root = io::decode_u32(image + mdxfmt::kRoot);
    if (root != 0 && (root < mdxfmt::kFirstBlock || root >= static_cast<uint32_t>(mfile_->get_nextavailable(ev))))
        return damaged(ev, block, "root block beyond the file");
    std::memcpy(tag_header_ + mdxfmt::kRoot, image + mdxfmt::kRoot, 8);
    note_others_writes();
    return 0;
}

int16_t mdx::tag_pos_down(Environment* ev) {
    ZEL_TRACE("mdx", "tag_pos_down");
    // Moves the tag one slot down and rewrites its descriptor there: slot 3 becomes 2 with a
    // thread of 1. Slot 0 stays put.
    if (tag_pos_ <= 0) return 0;
    --tag_pos_;
    descriptor_[mdxfmt::kDescBackwardThread] = static_cast<unsigned char>((tag_pos_ - 1) & 0xFF);
    // A short write may leave errno alone; clearing it keeps an old, unrelated error out of the
    // message.
    errno = 0;
    if (mfile_ && mfile_->write_descriptor(ev, tag_pos_, descriptor_) != mdxfmt::kDescriptorSize)
        return fail(ev, codes::kMdxNodeWrite, "Dos write node error %3.3d for mdx file ", errno);
    return 0;
}

void mdx::tag_pos_up() {
    ++tag_pos_;
    descriptor_[mdxfmt::kDescBackwardThread] = static_cast<unsigned char>((tag_pos_ - 1) & 0xFF);
}

void mdx::create(Environment* ev, const char* file_name) {
    ZEL_TRACE("mdx", "create");
    auto* file = som_new_uninit<mdxfile>();
    if (file->create(ev, file_name) != mdxfmt::kLeadInSize) {
        if (!file->is_open()) raise_error(ev, codes::kMdxNotCreated, "MDX file could not be created");
        delete file;
        return;
    }
    // The old file is freed only after the new one exists, so a failed create leaves the object as
    // it was. nfile_ and mfile_ name the same file, which is deleted once.
    if (owns_nfile_) delete nfile_;
    nfile_ = file;
    mfile_ = file;
    owns_nfile_ = true;
    tag_pos_ = 0;
}

// ---- rebuild ---------------------------------------------------------------------------------------
int16_t mdx::Reindex(Environment* ev, zeldbf* table) {
    ZEL_TRACE("mdx", "Reindex");
    if (!defined_ || !mfile_) return 0;
    if (unwritable_) return refuse_write(ev);
    // The file's blocks were counted from 4 again: the header goes to the
    // next free block before the new tree, so that nothing lands on it.
    // The descriptor is written last, once the header and tree it names are
    // on the file: until then it names the old header and its old tree.
    bool placed = false;
    if (placed_at_reset_ != mfile_->reset_count()) {
        int16_t rc = reserve_blocks(ev, 1);
        if (rc != 0) return rc;
        io::encode_u32(descriptor_ + mdxfmt::kDescHeaderBlock, static_cast<uint32_t>(mfile_->get_nextavailable(ev)));
        mfile_->update_nextavailable(ev);
        io::encode_u32(tag_header_ + mdxfmt::kTagSize, 0);
        placed_at_reset_ = mfile_->reset_count();
        placed = true;
    }
    io::encode_u32(tag_header_ + mdxfmt::kHeaderWord10000, 0x00010000);
    io::encode_u32(tag_header_ + mdxfmt::kNextBlockCopy, static_cast<uint32_t>(mfile_->get_nextavailable(ev)));
    io::encode_u32(tag_header_ + mdxfmt::kRootCopy, static_cast<uint32_t>(root_block()));
    // A header left in place keeps naming its old tree until the new one is
    // written; a new header is written before its tree.
    int16_t rc = placed ? write_header(ev) : 0;
    if (rc != 0) return rc;
    mfile_->stamp_update_date();
    rc = ndx::Reindex(ev, table);
    if (rc == 0 && root_block() == 0) rc = make_empty_root(ev);
    if (rc == 0 && mfile_->write_descriptor(ev, tag_pos_, descriptor_) != mdxfmt::kDescriptorSize)
        rc = fail(ev, codes::kMdxNodeWrite, "Dos write node error %3.3d for mdx file ", errno);
    return rc;
}

// A tag without keys still gets a root: an empty leaf. Readers take a root
// of 0 for block 0, the file header.
int16_t mdx::make_empty_root(Environment* ev) {
    // A root that exists is left alone, so a second call does no harm.
    if (!mfile_ || root_block() != 0) return 0;
    int16_t rc = reserve_blocks(ev, 1);
    if (rc != 0) return rc;
    node* leaf = som_new_uninit<node>();
    leaf->nodeNew_with_size(ev, nullptr, mfile_->get_blockbytes(ev));
    if (!leaf->area()) {
        delete leaf;
        return fail(ev, index_codes::kNoMemory, "Not enough memory for index nodes");
    }
    const int32_t block = allocate_block();
    leaf->block(block);
    rc = mfile_->write_node(ev, leaf);
    delete leaf;
    // The header never names a root that did not reach the file.
    if (rc != 0) return rc;
    set_root_block(block);
    // Whatever path the tree holds was made without this root, so the next search has to start
    // from the new block.
    tree_->drop_path();
    int16_t hrc = write_header(ev);
    mfile_->change_file_size(ev, 0);
    return rc != 0 ? rc : hrc;
}

// ---- search and stepping codes ---------------------------------------------------------------------
int32_t mdx::find_entry(Environment* ev, const char* key, node* n, int32_t mode) {
    ZEL_TRACE("mdx", "find_entry");
    if (!n) {
        fail(ev, codes::kTagNoNode, "Missing Node Indentifier");
        return codes::kTagNoNode;
    }
    return ndx::find_entry(ev, key, n, mode);
}

int32_t mdx::get_next_entry(Environment* ev, node* n) {
    ZEL_TRACE("mdx", "get_next_entry");
    if (!n) {
        fail(ev, codes::kTagNextNoNode, "Missing Node Indentifier");
        return codes::kTagNextNoNode;
    }
    int32_t rec = -1;
    // The node is only tested for null; the step starts from the tree's own position.
    int16_t rc = step(ev, 1, &rec);
    if (rc != 0) return rc;
    // The end of the index is both raised as an error and returned as -1. The return value carries
    // record numbers and error codes alike, so a caller has to look at the error state too.
    if (rec == -1) fail(ev, codes::kTagNoPreviousEntry, "No previous record entry");
    return rec;
}

int32_t mdx::get_prev_entry(Environment* ev, node* n) {
    ZEL_TRACE("mdx", "get_prev_entry");
    if (!n) {
        fail(ev, codes::kTagNoPreviousNode, "No Previous Node");
        return codes::kTagNoPreviousNode;
    }
    int32_t rec = -1;
    int16_t rc = step(ev, -1, &rec);
    if (rc != 0) return rc;
    if (rec == -1) fail(ev, codes::kTagNoPreviousRecord, "No previous record number");
    return rec;
}

// ---- the MDX block store ---------------------------------------------------------------------------
int16_t mdx::reserve_blocks(Environment* ev, int32_t count) {
    if (!mfile_) return 0;
    // Read as unsigned and widened, so numbers above the signed 32-bit range still compare
    // correctly. This only checks and takes nothing: three blocks of two units each need next + 6
    // to stay within kMaxUnits.
    const int64_t next = static_cast<uint32_t>(mfile_->get_nextavailable(ev));
    if (count < 0 || next + static_cast<int64_t>(count) * mfile_->block_units() > mdxfmt::kMaxUnits)
        return fail(ev, index_codes::kFull, "Index (%s) is full: block numbers end at %lld", display_name(),
                    static_cast<long long>(mdxfmt::kMaxUnits));
    return 0;
}

int32_t mdx::allocate_block() {
    // Makes no check of its own: a file must be set, and reserve_blocks() has to have confirmed
    // the room beforehand.
    const int32_t block = mfile_->get_nextavailable(nullptr);
    mfile_->update_nextavailable(nullptr);
    io::encode_u32(tag_header_ + mdxfmt::kTagSize,
                   io::decode_u32(tag_header_ + mdxfmt::kTagSize) + static_cast<uint32_t>(node_buffer_size_));
    return block;
}

// New trees are allocated from next_block on; old blocks stay unused.
void mdx::restart_blocks() {}

int32_t mdx::root_block() { return static_cast<int32_t>(io::decode_u32(tag_header_ + mdxfmt::kRoot)); }
// Changes the image in memory only; the file learns of the new root through write_header().
void mdx::set_root_block(int32_t block) { io::encode_u32(tag_header_ + mdxfmt::kRoot, static_cast<uint32_t>(block)); }

int16_t mdx::write_tag_header(Environment* ev) {
    const int32_t block = static_cast<int32_t>(io::decode_u32(descriptor_ + mdxfmt::kDescHeaderBlock));
    errno = 0;
    if (mfile_->write_header(ev, block, tag_header_) != mdxfmt::kTagHeaderSize)
        return fail(ev, codes::kMdxNodeWrite, "Dos write node error %3.3d for mdx file ", errno);
    return 0;
}

// After allocations or a root change: the file header (next block) and the
// tag header (root, tag size).
int16_t mdx::write_header(Environment* ev) {
    if (!mfile_) return 0;
    int16_t rc = mfile_->write_anchor(ev, nullptr);
    // The tag header is written even when the file header failed; the first failure is the one
    // returned.
    int16_t hrc = write_tag_header(ev);
    return rc != 0 ? rc : hrc;
}

bool mdx::child_in_range(int32_t block) {
    if (!mfile_ || block < mdxfmt::kFirstBlock) return false;
    const int64_t end = static_cast<int64_t>(block) + mfile_->block_units();
    // The whole node has to end by the next free block: with two units per block and next at 20,
    // block 18 passes and 19 does not. The tag's own header block is excluded, as it can never be
    // a node.
    return end <= static_cast<uint32_t>(mfile_->get_nextavailable(nullptr)) &&
           static_cast<uint32_t>(block) != io::decode_u32(descriptor_ + mdxfmt::kDescHeaderBlock);
}

// The first block number past the allocated ones, or 0 when no file is set.
int32_t mdx::block_limit() { return mfile_ ? mfile_->get_nextavailable(nullptr) : 0; }

}  // namespace zel
