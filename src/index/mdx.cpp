// mdx: one tag of an MDX file. Key building, search, stepping, insertion
// and rebuild are ndx's over the shared B-tree; this file defines and opens
// tags, keeps their descriptor and header images, and supplies the MDX node
// layout and block allocation (layout in mdx_format.h).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "index/btree.h"
#include "index/mdx_format.h"
#include "index/ndx_format.h"
#include "index/node.h"
#include "io/coding.h"
#include "util/ascii.h"
#include "zeldbf/fields.h"
#include "zeldbf/index.h"
#include "zeldbf/table.h"

namespace zel {

ZEL_CLASS_DEF(mdx, ndxNewClass)

namespace {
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

zelfield* field_named(Environment* ev, zeldbf* table, const char* name) {
    const int32_t count = table->_get_field_count(ev);
    for (int32_t i = 0; i < count; ++i) {
        zelfield* f = table->field(ev, i);
        if (f && ascii::equal_ignoring_case(f->get_name(ev), name)) return f;
    }
    return nullptr;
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

int16_t mdx::is_numeric_key(Environment*) { return tag_header_[mdxfmt::kKeyType] == 'N' ? 1 : 0; }
int16_t mdx::is_unique_key(Environment*) { return (tag_header_[mdxfmt::kKeyFlags] & mdxfmt::kFlagUnique) ? 1 : 0; }
uint16_t mdx::get_key_length(Environment*) { return io::decode_u16(tag_header_ + mdxfmt::kKeyLength); }

void mdx::set_key_definition(Environment*, const char* expression) {
    char* at = reinterpret_cast<char*>(tag_header_ + mdxfmt::kExpression);
    std::memset(at, 0, mdxfmt::kExpressionSize);
    std::snprintf(at, mdxfmt::kExpressionSize, "%s", expression ? expression : "");
    mirror_anchor();
}

// The inherited key code reads the NDX anchor image: it gets the tag's key
// length, numeric flag, unique flag and the expression's used part.
void mdx::mirror_anchor() {
    std::memset(anchor_, 0, sizeof anchor_);
    const uint16_t key_length = io::decode_u16(tag_header_ + mdxfmt::kKeyLength);
    const bool numeric = tag_header_[mdxfmt::kKeyType] == 'N' && foreign_ == nullptr;
    io::encode_u16(anchor_ + ndxfmt::kKeyLength, key_length);
    io::encode_u16(anchor_ + ndxfmt::kMaxKeys, io::decode_u16(tag_header_ + mdxfmt::kMaxKeys));
    io::encode_u16(anchor_ + ndxfmt::kNumericFlag, numeric ? 1 : 0);
    io::encode_u16(anchor_ + ndxfmt::kEntrySize, io::decode_u16(tag_header_ + mdxfmt::kItemLength));
    anchor_[ndxfmt::kUniqueFlag] = (tag_header_[mdxfmt::kKeyFlags] & mdxfmt::kFlagUnique) ? 1 : 0;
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
    out->numeric = is_numeric_key(nullptr) != 0 && foreign_ == nullptr;
    out->link_offset = mdxfmt::kNodeLink;
}

// ---- opening a tag ---------------------------------------------------------------------------------
#define ZEL_REFUSE(...) return refuse(ev, name, __VA_ARGS__)
int16_t mdx::open_tag(Environment* ev, mdxfile* file, zeldbf* table) {
    defined_ = false;
    foreign_ = nullptr;
    key_count_ = 0;
    date_keys_ = false;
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
    if (type == 'N' && key_length == 12) foreign_ = "numeric";
    else if (type == 'N' && key_length != mdxfmt::kNumericKeyLength) ZEL_REFUSE("numeric key length %d", key_length);
    if (type == 'D') foreign_ = "date";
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
    if (root != 0 && !repair_) {
        rc = tree_->first(ev);
        if (rc != 0) return rc;
    }
    placed_at_reset_ = file->reset_count();
    defined_ = true;
    return 0;
}

int16_t mdx::bind_key_fields(Environment* ev, zeldbf* table) {
    const char* name = dosname_;
    const char type = static_cast<char>(tag_header_[mdxfmt::kKeyType]);
    const int32_t key_length = io::decode_u16(tag_header_ + mdxfmt::kKeyLength);
    char work[mdxfmt::kExpressionUsed + 1] = {};
    std::memcpy(work, anchor_ + ndxfmt::kKeyExpression, mdxfmt::kExpressionUsed);
    int32_t total = 0;
    key_count_ = 0;
    for (char* piece = work; *piece;) {
        char* end = std::strchr(piece, '+');
        char* after = end ? end + 1 : piece + std::strlen(piece);
        if (end) *end = '\0';
        size_t len = std::strlen(piece);
        while (len > 0 && piece[len - 1] == ' ') piece[--len] = '\0';
        zelfield* f = field_named(ev, table, piece);
        if (!f) {
            fail(ev, 5290, "Unknown field specified in key file open (%s)\n", piece);
            return 5290;
        }
        if (key_count_ >= kMaxKeyFields) ZEL_REFUSE("key expression names more than %d fields", kMaxKeyFields);
        const char ftype = f->get_type(ev);
        const int32_t flen = f->get_length(ev);
        if (ftype == 'M' || ftype == 'L') ZEL_REFUSE("field %s of type %c in the key", piece, ftype);
        if (flen < 1 || flen > 255) ZEL_REFUSE("field %s longer than a key", piece);
        if (type == 'N' && ftype != 'N' && ftype != 'F')
            ZEL_REFUSE("field %s of type %c in a numeric key", piece, ftype);
        if (type == 'D' && ftype != 'D') ZEL_REFUSE("field %s of type %c in a date key", piece, ftype);
        key_field_length_[key_count_] = static_cast<uint8_t>(flen);
        key_field_data_[key_count_] = f->get_data_ptr(ev);
        key_field_type_[key_count_] = ftype;
        ++key_count_;
        total += flen;
        piece = after;
    }
    if (key_count_ == 0) ZEL_REFUSE("key expression names no field");
    if (type == 'C' && total != key_length)
        ZEL_REFUSE("key fields hold %d bytes, the key %d", total, key_length);
    return 0;
}
#undef ZEL_REFUSE

int16_t mdx::set(Environment* ev, ndxfile* file, zeldbf* table) {
    ZEL_TRACE("mdx", "set");
    auto* m = dynamic_cast<mdxfile*>(file);
    if (!m || !table) return fail(ev, index_codes::kRefused, "Index (%s) refused: %s", "", "no MDX file or table");
    return open_tag(ev, m, table);
}

int16_t mdx::set_file_only(Environment* ev, mdxfile* file) { return open_tag(ev, file, nullptr); }

int16_t mdx::refuse_foreign(Environment* ev) {
    return fail(ev, index_codes::kForeignTag,
                "Tag (%s) holds dBASE IV %s keys: records cannot be written, updated or packed", dosname_,
                foreign_ ? foreign_ : "");
}

// ---- defining a tag ----------------------------------------------------------------------------
int16_t mdx::mdx_add_tag(Environment* ev, const char* name, const char* expression, zeldbf* table,
                         mdxfile* file) {
    ZEL_TRACE("mdx", "mdx_add_tag");
    if (!valid_tag_name(name)) return fail(ev, 5200, "Invalid tag name\n");
    char tag[mdxfmt::kDescNameSize] = {};
    for (size_t i = 0; name[i] && i < static_cast<size_t>(mdxfmt::kMaxTagName); ++i) tag[i] = ascii::upper(name[i]);
    if (!table || !file || !file->is_open())
        return fail(ev, index_codes::kRefused, "Index (%s) refused: %s", tag, "no table or MDX file");
    for (int i = 0; i < table->index_count(); ++i) {
        ndx* x = table->index_at(i);
        if (x && x != this && ascii::equal_ignoring_case(x->get_dosname(ev), tag))
            return fail(ev, 5210, "Tag name already in use.\n");
    }
    if (file->find_tag(ev, tag) >= 0) return fail(ev, 5210, "Tag name already in use.\n");
    const int16_t n = file->get_tag_count(ev);
    if (n >= mdxfmt::kMaxTags)
        return fail(ev, index_codes::kTagTableFull, "Tag table of %s is full (47 tags)", file->get_ndxname(ev));

    tag_pos_ = n;
    mfile_ = file;
    nfile_ = file;
    node_buffer_size_ = file->get_blocksize(ev);
    key_count_ = 0;
    foreign_ = nullptr;
    defined_ = false;
    std::memset(descriptor_, 0, sizeof descriptor_);
    std::memset(tag_header_, 0, sizeof tag_header_);

    // The caller's text stays as it is: work on an upper-case copy.
    std::string upper = expression ? expression : "";
    for (char& c : upper) c = ascii::upper(c);
    if (upper.size() > static_cast<size_t>(mdxfmt::kExpressionUsed))
        return fail(ev, index_codes::kRefused, "Index (%s) refused: key expression longer than %d characters", tag,
                    mdxfmt::kExpressionUsed);
    std::string work = upper;
    char running = ' ';
    int32_t key_length = 0;
    for (size_t start = 0;;) {
        size_t plus = work.find('+', start);
        std::string part = work.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
        zelfield* f = field_named(ev, table, part.c_str());
        if (!f) return fail(ev, 5250, "Unknown field specified in key file define(%s)\n", part.c_str());
        const char type = f->get_type(ev);
        if (type == 'M') return fail(ev, 5220, "Can't make memo field part of a key\n");
        if (type == 'L') return fail(ev, 5230, "Can't make logical field part of a key\n");
        if (type == 'F') return fail(ev, 5240, "Can't make float field part of a key\n");
        const int32_t flen = f->get_length(ev);
        if (key_count_ >= kMaxKeyFields || flen > 255 || key_length + flen > 255)
            return fail(ev, 5270, "Key length too long");
        key_field_length_[key_count_] = static_cast<uint8_t>(flen);
        key_field_data_[key_count_] = f->get_data_ptr(ev);
        key_field_type_[key_count_] = type;
        ++key_count_;
        running = running == ' ' ? type : (running == type ? running : 'C');
        key_length += flen;
        if (plus == std::string::npos) break;
        start = plus + 1;
    }
    const bool numeric = running == 'N';
    if (numeric) key_length = mdxfmt::kNumericKeyLength;
    const int32_t rounded = key_length == 0 ? 4 : (key_length + 3) & ~3;
    if (rounded > mdxfmt::kMaxKeyLength) return fail(ev, 5270, "Key length too long");
    const int32_t item = rounded + 4;
    const int32_t block_bytes = file->get_blockbytes(ev);
    const int32_t most = (block_bytes - mdxfmt::kNodeHeader) / item;
    if (most < 2) return fail(ev, 5270, "Key length too long");

    // Every check passed: from here on the file changes.
    file->prev_cnt(ev, n);
    file->up_tag_count(ev);
    tag_header_[mdxfmt::kKeyType] = numeric ? 'N' : 'C';
    io::encode_u16(tag_header_ + mdxfmt::kKeyLength, static_cast<uint16_t>(key_length));
    set_key_definition(ev, upper.c_str());
    tag_header_[mdxfmt::kHeader1B] = 0x1B;
    tag_header_[mdxfmt::kKeyFlags] |= mdxfmt::kFlagDefined;
    io::encode_u16(tag_header_ + mdxfmt::kHeaderWord2, 2);
    tag_header_[mdxfmt::kHeaderByte1] = 1;
    io::encode_u16(tag_header_ + mdxfmt::kItemLength, static_cast<uint16_t>(item));
    io::encode_u16(tag_header_ + mdxfmt::kMaxKeys, static_cast<uint16_t>(most));

    const uint32_t header_block = static_cast<uint32_t>(file->get_nextavailable(ev));
    file->update_nextavailable(ev);
    io::encode_u32(descriptor_ + mdxfmt::kDescHeaderBlock, header_block);
    std::memcpy(descriptor_ + mdxfmt::kDescName, tag, sizeof tag);
    descriptor_[mdxfmt::kDescKeyFormat] = 0x10;
    descriptor_[mdxfmt::kDescConstant2] = 0x02;
    descriptor_[mdxfmt::kDescKeyType] = tag_header_[mdxfmt::kKeyType];
    descriptor_[mdxfmt::kDescBackwardThread] = static_cast<unsigned char>((n - 1) & 0xFF);
    int16_t result = 0;
    if (file->write_descriptor(ev, n, descriptor_) != mdxfmt::kDescriptorSize)
        result = fail(ev, 5510, "Dos write node error %3.3d for mdx file ", errno);
    io::encode_u32(tag_header_ + mdxfmt::kHeaderWord10000, 0x00010000);
    io::encode_u32(tag_header_ + mdxfmt::kNextBlockCopy, static_cast<uint32_t>(file->get_nextavailable(ev)));
    io::encode_u32(tag_header_ + mdxfmt::kRootCopy, static_cast<uint32_t>(root_block()));
    if (file->write_header(ev, static_cast<int32_t>(header_block), tag_header_) != mdxfmt::kTagHeaderSize &&
        result == 0)
        result = fail(ev, 5510, "Dos write node error %3.3d for mdx file ", errno);
    file->change_file_size(ev, 0);
    set_dosname(ev, tag);
    mirror_anchor();
    int16_t rc = configure_tree(ev);
    if (rc != 0) return rc;
    placed_at_reset_ = file->reset_count();
    defined_ = true;

    if (table->_get_record_count(ev) > 0) {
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
    unsigned char image[kTagHeaderImageSize];
    const int32_t block = static_cast<int32_t>(io::decode_u32(descriptor_ + mdxfmt::kDescHeaderBlock));
    if (mfile_->read_header(ev, block, image) != mdxfmt::kTagHeaderSize)
        return damaged(ev, block, "tag header cannot be read whole");
    const int64_t root = io::decode_u32(image + mdxfmt::kRoot);
    if (root != 0 && (root < mdxfmt::kFirstBlock || root >= static_cast<uint32_t>(mfile_->get_nextavailable(ev))))
        return damaged(ev, block, "root block beyond the file");
    std::memcpy(tag_header_ + mdxfmt::kRoot, image + mdxfmt::kRoot, 8);
    return 0;
}

int16_t mdx::tag_pos_down(Environment* ev) {
    ZEL_TRACE("mdx", "tag_pos_down");
    if (tag_pos_ <= 0) return 0;
    --tag_pos_;
    descriptor_[mdxfmt::kDescBackwardThread] = static_cast<unsigned char>((tag_pos_ - 1) & 0xFF);
    errno = 0;
    if (mfile_ && mfile_->write_descriptor(ev, tag_pos_, descriptor_) != mdxfmt::kDescriptorSize)
        return fail(ev, 5510, "Dos write node error %3.3d for mdx file ", errno);
    return 0;
}

void mdx::create(Environment* ev, const char* file_name) {
    ZEL_TRACE("mdx", "create");
    auto* file = som_new_uninit<mdxfile>();
    if (file->create(ev, file_name) != mdxfmt::kLeadInSize) {
        if (!file->is_open()) raise_error(ev, 1, "MDX file could not be created");
        delete file;
        return;
    }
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
    if (foreign_) return refuse_foreign(ev);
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
    rc = ndx::Reindex(ev, table);
    if (rc == 0 && root_block() == 0) rc = make_empty_root(ev);
    if (rc == 0 && mfile_->write_descriptor(ev, tag_pos_, descriptor_) != mdxfmt::kDescriptorSize)
        rc = fail(ev, 5510, "Dos write node error %3.3d for mdx file ", errno);
    return rc;
}

// A tag without keys still gets a root: an empty leaf. Readers take a root
// of 0 for block 0, the file header.
int16_t mdx::make_empty_root(Environment* ev) {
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
    set_root_block(block);
    tree_->drop_path();
    int16_t hrc = write_header(ev);
    mfile_->change_file_size(ev, 0);
    return rc != 0 ? rc : hrc;
}

// ---- search and stepping codes ---------------------------------------------------------------------
int32_t mdx::find_entry(Environment* ev, const char* key, node* n, int32_t mode) {
    ZEL_TRACE("mdx", "find_entry");
    if (!n) {
        fail(ev, 5300, "Missing Node Indentifier");
        return 5300;
    }
    return ndx::find_entry(ev, key, n, mode);
}

int32_t mdx::get_next_entry(Environment* ev, node* n) {
    ZEL_TRACE("mdx", "get_next_entry");
    if (!n) {
        fail(ev, 5310, "Missing Node Indentifier");
        return 5310;
    }
    int32_t rec = -1;
    int16_t rc = step(ev, 1, &rec);
    if (rc != 0) return rc;
    if (rec == -1) fail(ev, 5320, "No previous record entry");
    return rec;
}

int32_t mdx::get_prev_entry(Environment* ev, node* n) {
    ZEL_TRACE("mdx", "get_prev_entry");
    if (!n) {
        fail(ev, 5330, "No Previous Node");
        return 5330;
    }
    int32_t rec = -1;
    int16_t rc = step(ev, -1, &rec);
    if (rc != 0) return rc;
    if (rec == -1) fail(ev, 5340, "No previous record number");
    return rec;
}

// ---- the MDX block store ---------------------------------------------------------------------------
int16_t mdx::reserve_blocks(Environment* ev, int32_t count) {
    if (!mfile_) return 0;
    const int64_t next = static_cast<uint32_t>(mfile_->get_nextavailable(ev));
    if (count < 0 || next + static_cast<int64_t>(count) * mfile_->block_units() > mdxfmt::kMaxUnits)
        return fail(ev, index_codes::kFull, "Index (%s) is full: block numbers end at %lld", display_name(),
                    static_cast<long long>(mdxfmt::kMaxUnits));
    return 0;
}

int32_t mdx::allocate_block() {
    const int32_t block = mfile_->get_nextavailable(nullptr);
    mfile_->update_nextavailable(nullptr);
    io::encode_u32(tag_header_ + mdxfmt::kTagSize,
                   io::decode_u32(tag_header_ + mdxfmt::kTagSize) + static_cast<uint32_t>(node_buffer_size_));
    return block;
}

// New trees are allocated from next_block on; old blocks stay unused.
void mdx::restart_blocks() {}

int32_t mdx::root_block() { return static_cast<int32_t>(io::decode_u32(tag_header_ + mdxfmt::kRoot)); }
void mdx::set_root_block(int32_t block) { io::encode_u32(tag_header_ + mdxfmt::kRoot, static_cast<uint32_t>(block)); }

int16_t mdx::write_tag_header(Environment* ev) {
    const int32_t block = static_cast<int32_t>(io::decode_u32(descriptor_ + mdxfmt::kDescHeaderBlock));
    errno = 0;
    if (mfile_->write_header(ev, block, tag_header_) != mdxfmt::kTagHeaderSize)
        return fail(ev, 5510, "Dos write node error %3.3d for mdx file ", errno);
    return 0;
}

// After allocations or a root change: the file header (next block) and the
// tag header (root, tag size).
int16_t mdx::write_header(Environment* ev) {
    if (!mfile_) return 0;
    int16_t rc = mfile_->write_anchor(ev, nullptr);
    int16_t hrc = write_tag_header(ev);
    return rc != 0 ? rc : hrc;
}

bool mdx::child_in_range(int32_t block) {
    if (!mfile_ || block < mdxfmt::kFirstBlock) return false;
    const int64_t end = static_cast<int64_t>(block) + mfile_->block_units();
    return end <= static_cast<uint32_t>(mfile_->get_nextavailable(nullptr)) &&
           static_cast<uint32_t>(block) != io::decode_u32(descriptor_ + mdxfmt::kDescHeaderBlock);
}

int32_t mdx::block_limit() { return mfile_ ? mfile_->get_nextavailable(nullptr) : 0; }

}  // namespace zel
