// ntxfile and ntx: Clipper NTX files (layout in ntx_format.h) and the index
// over a table that keeps one in step.
//
// The tree is a B-tree in which every entry sits once, in a leaf or in a
// branch page, so it has its own algorithms here (the shared B-tree of
// btree.h keeps every entry in its leaves). Entries are ordered by key, then
// by record number, so each (key, record) pair names one entry: searches,
// stepping and deletion all go by that pair. Nothing is cached between
// operations but the header: every search reads its pages from the root
// (through the process's block cache), which keeps stepping right whatever
// changed the tree since.
//
// Changes follow the textbook B-tree rules: an insertion goes into a leaf and splits
// a page that overflows around its middle entry, which moves up; a deletion
// from a branch page takes the entry before it from a leaf instead, and a
// page that falls below half a page borrows from a sibling or is merged with
// one. Pages a merge or a rebuild leaves unreferenced are not reused (the
// free list other writers keep in the header is left as they left it); a
// rebuild writes the file anew from the first page and cuts it.
#include "zeldbf/ntx.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "index/entries_check.h"
#include "index/key_expr.h"
#include "index/ntx_format.h"
#include "index/record_source.h"
#include "io/coding.h"
#include "io/file.h"
#include "util/ascii.h"
#include "util/number.h"
#include "zeldbf/fields.h"

namespace zel {

// Keeps (key, record) entries in a tree of file pages, with a position in it for stepping. An
// index is opened by set, which reads header_, binds the key expression and decides whether writes
// are refused, or made by create_index, which ends in Reindex. Searches read a Path of pages down
// from root_; the position lives in state_, at_ and cursor_, and a change clears cursor_, so step
// then finds the entry in at_ again. Changes are made on page copies in memory and go out through
// write_page. build_key uses the table's current record, so the table must stand on it before
// write_key or update_key.
ZEL_CLASS_DEF(ntxfile, ndxfileNewClass)
ZEL_CLASS_DEF(ntx, ndxNewClass)

// ---- ntxfile --------------------------------------------------------------------------------
bool ntxfile::read_bytes(int64_t offset, unsigned char* buffer, size_t n) const {
    // A closed file counts as a failed transfer, and so does a read that cannot fill all n bytes;
    // callers get no partial count.
    return file_->is_open() && file_->read_exact(offset, buffer, n);
}
bool ntxfile::write_bytes(int64_t offset, const unsigned char* buffer, size_t n) const {
    return file_->is_open() && file_->write_all(offset, buffer, n);
}
int64_t ntxfile::length() const { return file_->length(); }
bool ntxfile::set_length(int64_t length) const { return file_->set_length(length); }
// Empties an existing file of that name. The handle and name are taken over only after that
// worked, so a failed call leaves the earlier ones in place.
bool ntxfile::create(const char* path) {
    if (!path || !file_->create_truncate(path)) return false;
    handle_ = file_->fd();
    set_ndxname(nullptr, path);
    return true;
}

// ---- pages ---------------------------------------------------------------------------------
bool ntx::Page::leaf() const {
    // One child anywhere makes the page a branch, so the entries' left links and the page's last
    // link are both looked at. An empty page without a last child counts as a leaf, which is what
    // an empty tree consists of.
    for (const Item& i : items)
        if (i.left != 0) return false;
    return last == 0;
}

// A page of n entries has n + 1 children: child i, for i below n, lies before entry i, and child n
// is kept apart in last. Indexes at or past n therefore all go to last.
void ntx::Page::set_child(size_t i, uint32_t page) {
    if (i < items.size()) items[i].left = page;
    else last = page;
}

namespace {
constexpr uint32_t kPage = static_cast<uint32_t>(ntxfmt::kPageSize);

// The digits of a negative number's key: chr(0x2C - d).
bool negative_digit(unsigned char c) { return c >= 0x2C - 9 && c <= 0x2C; }

// The sort callback receives just two record pointers, so the key length reaches it through this
// variable. It is per thread, so sorts in different threads do not disturb each other; Reindex
// sets it right before sorting.
struct SortOrder {
    size_t key_size = 0;
};
thread_local SortOrder g_sort;

// A sort record is the 4-byte record number followed by the key bytes. Equal keys are decided by
// record number, which makes the order complete, so the result does not depend on whether the sort
// is stable.
int32_t compare_records(const void* a, const void* b) {
    const auto* x = static_cast<const unsigned char*>(a);
    const auto* y = static_cast<const unsigned char*>(b);
    int c = std::memcmp(x + 4, y + 4, g_sort.key_size);
    if (c != 0) return c < 0 ? -1 : 1;
    const uint32_t rx = io::decode_u32(x), ry = io::decode_u32(y);
    return rx < ry ? -1 : (rx > ry ? 1 : 0);
}
}  // namespace

// Gives a number as text of exactly `width` characters that sorts correctly as plain bytes. Zero
// padding orders the positive numbers. In negative ones each digit d becomes chr(0x2C - d), so a
// larger magnitude gives smaller bytes and all of them lie below '0'. For example 12 in width 4 is
// "0012" and -12 is ",,+*".
std::string ntx::number_key(double value, int width, int decimals) {
    if (width < 1) width = 1;
    if (decimals < 0) decimals = 0;
    // A NaN has no place in the order and is filed as zero.
    if (std::isnan(value)) value = 0.0;
    char text[400];
    int n = std::snprintf(text, sizeof text, "%0*.*f", width, decimals, std::fabs(value));
    // Padding makes the text at least `width` long, so the only misfit is a number too wide for
    // the field, which becomes a row of asterisks of the same width.
    if (n < 0 || n > width) return std::string(static_cast<size_t>(width), '*');
    std::string key(text, static_cast<size_t>(n));
    // A small negative number can round to zero: -0.001 with two decimals prints as 0.00. It keeps
    // the plain digits, so zero has one key and not two.
    bool zero = true;
    for (char c : key) zero = zero && (c == '0' || c == '.');
    if (value < 0 && !zero)
        for (char& c : key)
            if (c >= '0' && c <= '9') c = static_cast<char>(0x2C - (c - '0'));
    return key;
}

ntx::ntx() { ZEL_TRACE("ntx", "somDefaultInit"); }
ntx::ntx(som_uninit_t) : ndx(som_uninit) {}
ntx::~ntx() { ZEL_TRACE("ntx", "somUninit"); }

// The name has to be longer than the extension, so a bare ".ntx" does not count.
bool ntx::ntx_name(const char* path) {
    const size_t n = path ? std::strlen(path) : 0;
    return n > 4 && ascii::equal_ignoring_case(path + n - 4, ".ntx");
}

// A quick test on the first 24 bytes, looser than read_header: it does not look at the items per
// page or the key expression, and a root of 0 passes here. A file that passes can still be refused
// on opening.
bool ntx::is_ntx_file(const char* path) {
    io::File f;
    if (!path || !f.open_existing(path, true)) return false;
    unsigned char h[24];
    if (!f.read_exact(0, h, sizeof h)) return false;
    const uint16_t sig = io::decode_u16(h + ntxfmt::kSignature);
    const uint32_t root = io::decode_u32(h + ntxfmt::kRoot);
    const uint16_t item = io::decode_u16(h + ntxfmt::kItemSize), key = io::decode_u16(h + ntxfmt::kKeySize);
    return (sig & 0x06) == 0x06 && sig < 0x100 && root % kPage == 0 && key >= 1 && item == key + 8;
}

// Decodes the header image in memory without judging it; the range checks are in read_header.
// Changes made to header_ since the last read or write show up here as well.
NtxHeader ntx::header_fields() const {
    NtxHeader h{};
    h.signature = io::decode_u16(header_ + ntxfmt::kSignature);
    h.version = io::decode_u16(header_ + ntxfmt::kVersion);
    h.root = io::decode_u32(header_ + ntxfmt::kRoot);
    h.free_page = io::decode_u32(header_ + ntxfmt::kFreePage);
    h.item_size = io::decode_u16(header_ + ntxfmt::kItemSize);
    h.key_size = io::decode_u16(header_ + ntxfmt::kKeySize);
    h.decimals = io::decode_u16(header_ + ntxfmt::kDecimals);
    h.max_items = io::decode_u16(header_ + ntxfmt::kMaxItems);
    h.half_page = io::decode_u16(header_ + ntxfmt::kHalfPage);
    h.unique = header_[ntxfmt::kUnique] != 0;
    h.descending = header_[ntxfmt::kDescending] != 0;
    return h;
}

// Points into header_, so the text changes with the image. It is terminated: read_header refuses
// an expression without a zero byte, and make_header writes it with snprintf.
const char* ntx::ntx_expression() const { return reinterpret_cast<const char*>(header_ + ntxfmt::kKeyExpression); }

// Turns the byte offset into a page number for the report: offset 3072 with 1024-byte pages is
// page 3, and the header is page 0.
int16_t ntx::page_damaged(Environment* ev, uint32_t offset, const char* why) {
    return damaged(ev, static_cast<int32_t>(offset / kPage), why);
}

// ---- the header -------------------------------------------------------------------------------
#define ZEL_REFUSE(...) return refuse(ev, name, __VA_ARGS__)
// Checks the header before any size from it is used, since read_page and write_page compute buffer
// positions from these numbers. The members are filled only after the size checks have passed.
int16_t ntx::read_header(Environment* ev, ntxfile* file) {
    const char* name = file->get_ndxname(ev);
    if (!file->read_bytes(0, header_, kHeaderSize)) ZEL_REFUSE("shorter than its 1024-byte header");
    const NtxHeader h = header_fields();
    if ((h.signature & 0x06) != 0x06 || h.signature >= 0x100) ZEL_REFUSE("signature %u is not an NTX file's", h.signature);
    if (h.key_size < 1 || h.key_size > ntxfmt::kMaxKeySize)
        ZEL_REFUSE("key size %u outside 1 to %d", h.key_size, ntxfmt::kMaxKeySize);
    // The 8 bytes beside the key are the left child and the record number, 4 each.
    if (h.item_size != h.key_size + 8) ZEL_REFUSE("item size %u (key size %u needs %u)", h.item_size, h.key_size, h.key_size + 8);
    // A page needs one slot more than its entries, for the last child, and each slot costs its
    // 2-byte offset plus the item. With a 10-byte key the item is 18 bytes, so 50 entries take 51
    // * 20 = 1020 bytes after the start of the offset table. Two entries is the least that lets a
    // split leave something on both sides.
    if (h.max_items < 2 || ntxfmt::kOffsets + (h.max_items + 1) * (2 + h.item_size) > ntxfmt::kPageSize)
        ZEL_REFUSE("%u items per page do not fit a page", h.max_items);
    if (std::memchr(header_ + ntxfmt::kKeyExpression, '\0', ntxfmt::kKeyExpressionSize) == nullptr)
        ZEL_REFUSE("key expression not terminated");
    const int64_t length = file->length();
    if (length < 0) ZEL_REFUSE("length cannot be read");
    // New pages go to the next page boundary at or after the end of the file: a length of 2500
    // gives 3072, so an incomplete page at the end is not written over.
    end_ = (length + kPage - 1) / kPage * kPage;
    // The first page belongs to the header, so new_page cannot hand out offset 0, which means "no
    // child" in a link.
    if (end_ < kPage) end_ = kPage;
    key_size_ = h.key_size;
    item_size_ = h.item_size;
    max_items_ = h.max_items;
    // A stored half above max_items / 2 is not used, because remove relies on a merged page
    // fitting: with 50 and 25, a page of at most 24, a sibling of at most 25 and the parent's
    // entry make 50. A stored 0 is replaced as well, or pages would never be refilled.
    half_ = h.half_page >= 1 && h.half_page <= h.max_items / 2 ? h.half_page : h.max_items / 2;
    decimals_ = h.decimals;
    root_ = h.root;
    if (repair_) {
        // In repair mode the stored root is not followed at all, so a file with a bad root can
        // still be opened and then rebuilt. A root_ of 0 stands for "no tree" in the methods
        // below.
        root_ = 0;
    } else if (root_ == 0 || root_ % kPage != 0 || static_cast<int64_t>(root_) + kPage > length) {
        ZEL_REFUSE("root page %lu beyond the file (%lld bytes)", static_cast<unsigned long>(root_),
                   static_cast<long long>(length));
    }
    // The inherited key code reads the expression and key length here.
    std::memset(anchor_, 0, sizeof anchor_);
    std::memcpy(anchor_ + 24, header_ + ntxfmt::kKeyExpression, ntxfmt::kKeyExpressionSize);
    io::encode_u16(anchor_ + 12, static_cast<uint16_t>(key_size_));
    return 0;
}
#undef ZEL_REFUSE

// Puts root_ into the image and writes the whole header. Callers write the pages of the tree
// first, so the root named here is already in the file.
int16_t ntx::write_ntx_header(Environment* ev) {
    if (!ntx_file_) return 0;
    io::encode_u32(header_ + ntxfmt::kRoot, root_);
    // bumped_ holds this to one increase until set, reload or a rebuild clears it. The count is 16
    // bits wide and goes from 65535 back to 0.
    if (!bumped_) {
        // Other readers (Harbour) know a changed file by its version.
        io::encode_u16(header_ + ntxfmt::kVersion, static_cast<uint16_t>(io::decode_u16(header_ + ntxfmt::kVersion) + 1));
        bumped_ = true;
    }
    // Cleared first so that the message cannot show an error number left over from an earlier
    // call.
    errno = 0;
    if (!ntx_file_->write_bytes(0, header_, kHeaderSize))
        return fail(ev, codes::kNdxAnchorWrite, "Dos write anchor error %3.3d for file %s", errno,
                    ntx_file_->get_ndxname(ev));
    return 0;
}

// Opens the index without a table: the header is checked and the root page read, but no key
// expression is bound, and key_count_ stays 0.
int16_t ntx::set_file_only(Environment* ev, ntxfile* file) {
    nfile_ = file;
    ntx_file_ = file;
    key_count_ = 0;
    if (!file) return fail(ev, index_codes::kRefused, "Index (%s) refused: %s", "", "no file");
    int16_t rc = read_header(ev, file);
    if (rc != 0) return rc;
    set_dosname(ev, file->get_ndxname(ev));
    Page root;
    return read_page(ev, root_, &root);
}

int16_t ntx::set(Environment* ev, ndxfile* file, zeldbf* table) {
    ZEL_TRACE("ntx", "set");
    nfile_ = file;
    // A file object of another kind gives null here and is refused below.
    ntx_file_ = dynamic_cast<ntxfile*>(file);
    key_count_ = 0;
    date_keys_ = false;
    numeric_ = false;
    key_form_ = KeyForm::kBytes;
    first_per_key_ = false;
    // unwritable_ holds the reason why writing is refused. It starts out null, and write_key,
    // update_key and Reindex test it before they change anything.
    unwritable_ = nullptr;
    state_ = 0;
    if (!ntx_file_ || !table) return fail(ev, index_codes::kRefused, "Index (%s) refused: %s", "", "no NTX file or table");
    const char* name = file->get_ndxname(ev);
    int16_t rc = read_header(ev, ntx_file_);
    if (rc != 0) return rc;
    rc = bind_expression(ev, table, ntx_expression(), index::kNdxOpenRules, name);
    if (rc != 0) return rc;
    const NtxHeader h = header_fields();
    if (expr_->understood()) {
        const auto& terms = expr_->terms();
        if (terms.empty()) return refuse(ev, name, "key expression names no field");
        bool numbers = true;
        for (const index::KeyTerm& t : terms) numbers = numbers && t.plain && (t.type == 'N' || t.type == 'F');
        // One plain numeric field as wide as the key is the numeric form that number_key can
        // produce. Other keys made up of numbers alone can still be read and searched as bytes,
        // but not written.
        if (numbers && terms.size() == 1 && terms[0].length == key_size_) {
            numeric_ = true;
            number_width_ = key_size_;
        } else if (numbers) {
            set_unwritable("numeric key %.80s not understood", ntx_expression());
            // With no bound key fields, check leaves out the key comparison and tests only that
            // records and entries match up.
            key_count_ = 0;
        } else if (expr_->key_length() != key_size_) {
            set_unwritable("key expression gives %d bytes, the key holds %d", expr_->key_length(), key_size_);
            key_count_ = 0;
        }
    }
    // Only one reason is kept: one found while binding the expression stands, and otherwise the
    // first that applies here. All of them leave reading possible.
    if (!unwritable_) {
        if (h.signature != ntxfmt::kClipperSignature) set_unwritable("signature %u (Harbour extensions)", h.signature);
        else if (h.unique) set_unwritable("unique NTX files are read only here");
        else if (h.descending) set_unwritable("descending NTX files are read only here");
        else if (header_[ntxfmt::kForExpression] != 0) set_unwritable("NTX files with a FOR condition are read only here");
    }
    set_dosname(ev, name);
    bumped_ = false;
    // Reading the root now reports a damaged tree at opening and not at the first search. There is
    // no root to read in repair mode.
    if (root_ != 0) {
        Page root;
        rc = read_page(ev, root_, &root);
        if (rc != 0) return rc;
    }
    return 0;
}

// Takes over a header that changed in the file since it was last read. It goes into a separate
// image first, so a header that cannot be used leaves header_ and root_ as they were.
int16_t ntx::reload(Environment* ev) {
    if (!ntx_file_) return 0;
    unsigned char image[kHeaderSize];
    if (!ntx_file_->read_bytes(0, image, sizeof image)) return page_damaged(ev, 0, "header cannot be read whole");
    const uint32_t root = io::decode_u32(image + ntxfmt::kRoot);
    const int64_t length = ntx_file_->length();
    if (root == 0 || root % kPage != 0 || static_cast<int64_t>(root) + kPage > length)
        return page_damaged(ev, 0, "root page beyond the file");
    // The rest of the image, such as key size and expression, stays as set checked it, so the
    // sizes used for page positions do not change under an open index.
    std::memcpy(header_, image, 12);  // signature, version, root, free list
    root_ = root;
    end_ = std::max<int64_t>(kPage, (length + kPage - 1) / kPage * kPage);
    // The next change must raise the version again, now counting from the number just read.
    bumped_ = false;
    // The pages in the path may be out of date. state_ and at_ are kept, so the next step looks
    // the same entry up again from the new root.
    cursor_.clear();
    note_others_writes();
    return 0;
}

// Nothing is written here, because insert, remove and Reindex write their pages and the header
// themselves.
int16_t ntx::close_index(Environment* ev) {
    ZEL_TRACE("ntx", "close_index");
    state_ = 0;
    return nfile_ ? nfile_->mclose(ev) : 0;
}

// ---- page transfers ----------------------------------------------------------------------------
int16_t ntx::read_page(Environment* ev, uint32_t offset, Page* page) {
    // From here on everything read from the page is checked before it is used as a count, position
    // or link, so the callers can rely on the Page they get back.
    if (!ntx_file_) return page_damaged(ev, offset, "no file");
    if (offset < kPage || offset % kPage != 0) return page_damaged(ev, offset, "page offset not a page of the file");
    unsigned char b[ntxfmt::kPageSize];
    if (!ntx_file_->read_bytes(offset, b, sizeof b)) return page_damaged(ev, offset, "page cannot be read whole");
    const uint32_t n = io::decode_u16(b + ntxfmt::kItemCount);
    if (n > static_cast<uint32_t>(max_items_)) return page_damaged(ev, offset, "item count above the most a page holds");
    // The offset table has max_items_ + 1 places whatever the item count is, so an item that
    // starts before its end would overlap it.
    const uint32_t first_item = static_cast<uint32_t>(ntxfmt::kOffsets + 2 * (max_items_ + 1));
    page->offset = offset;
    page->items.assign(n, Item{});
    page->last = 0;
    size_t children = 0;
    // Runs to n inclusive: slot n has no entry of its own and carries the last child.
    for (uint32_t i = 0; i <= n; ++i) {
        // Slots are found through the offset table, so their order in the page need not follow the
        // order of the entries.
        const uint32_t at = io::decode_u16(b + ntxfmt::kOffsets + 2 * i);
        if (at < first_item || at + static_cast<uint32_t>(item_size_) > kPage)
            return page_damaged(ev, offset, "item offset outside the page");
        const uint32_t left = io::decode_u32(b + at + ntxfmt::kItemLeft);
        if (left != 0 && left % kPage != 0) return page_damaged(ev, offset, "child offset not a page of the file");
        // A page that is its own child would be caught later by the depth limit; here it is
        // reported under its exact cause.
        if (left == offset) return page_damaged(ev, offset, "page names itself");
        if (left != 0) ++children;
        if (i == n) {
            page->last = left;
            break;
        }
        Item& item = page->items[i];
        item.left = left;
        item.record = io::decode_u32(b + at + ntxfmt::kItemRecord);
        item.key.assign(reinterpret_cast<const char*>(b + at + ntxfmt::kItemKey), static_cast<size_t>(key_size_));
    }
    // Either no link is set or all n + 1 are. leaf, next_path and prev_path depend on this: they
    // take a single zero link to mean that nothing lies below.
    if (children != 0 && children != n + 1) return page_damaged(ev, offset, "page is part leaf, part branch");
    return 0;
}

// Lays the page out afresh with the slots in entry order, whatever order they were read in. The
// buffer starts zeroed, so unused bytes and the links of a leaf are 0.
int16_t ntx::write_page(Environment* ev, const Page& page) {
    unsigned char b[ntxfmt::kPageSize] = {};
    const size_t n = page.items.size();
    io::encode_u16(b + ntxfmt::kItemCount, static_cast<uint16_t>(n));
    const int32_t first_item = ntxfmt::kOffsets + 2 * (max_items_ + 1);
    for (int32_t i = 0; i <= max_items_; ++i) {
        const int32_t at = first_item + i * item_size_;
        // The offset is written for every slot a page can hold, used or not. With a 10-byte key,
        // slot 2 starts 36 bytes after the first item.
        io::encode_u16(b + ntxfmt::kOffsets + 2 * i, static_cast<uint16_t>(at));
        if (static_cast<size_t>(i) > n) continue;
        io::encode_u32(b + at + ntxfmt::kItemLeft, page.child(static_cast<size_t>(i)));
        // Slot n gets only its child link; its record number and key stay zero.
        if (static_cast<size_t>(i) == n) continue;
        const Item& item = page.items[static_cast<size_t>(i)];
        io::encode_u32(b + at + ntxfmt::kItemRecord, item.record);
        std::memcpy(b + at + ntxfmt::kItemKey, item.key.data(), std::min(item.key.size(), static_cast<size_t>(key_size_)));
    }
    errno = 0;
    // An offset below the first page would write over the header, so a Page that was never given
    // an offset is refused here.
    if (!ntx_file_ || page.offset < kPage || !ntx_file_->write_bytes(page.offset, b, sizeof b))
        return fail(ev, codes::kNdxNodeWrite, "Dos write node error %3.3d for file %s", errno, display_name());
    return 0;
}

// Only reserves the offset; the file grows when the page is written. A page reserved but not
// written leaves a gap, because end_ is not taken back.
uint32_t ntx::new_page() {
    const uint32_t at = static_cast<uint32_t>(end_);
    end_ += kPage;
    return at;
}

int16_t ntx::room_for_insert(Environment* ev) {
    // Asks for the worst case: the descent allows 33 levels, each of which may split, and a new
    // root comes on top, 34 pages in all. 0xFFFFFC00 is the last page offset that fits in 32 bits.
    if (end_ + static_cast<int64_t>(ntxfmt::kMaxDepth + 2) * kPage > 0xFFFFFC00LL)
        return fail(ev, index_codes::kFull, "Index (%s) is full: page offsets end at 4 GB", display_name());
    return 0;
}

// ---- keys ----------------------------------------------------------------------------------------
int16_t ntx::build_key(Environment*, unsigned char* out) {
    // Builds the key from the field data bound to the table, so the right record must be loaded
    // before the call. `out` needs key_size_ + 1 bytes, as a zero byte follows the key in each
    // case.
    ZEL_TRACE("ntx", "build_key");
    // A numeric field is parsed and printed again, because its text in the table need not have the
    // zero padding and negative digits that make the key sort.
    if (numeric_ && key_count_ == 1 && key_field_data_[0]) {
        double v = number::parse_double(key_field_data_[0], key_field_length_[0]);
        const std::string key = number_key(v, number_width_, decimals_);
        std::memcpy(out, key.data(), key.size());
        out[key.size()] = '\0';
        return 0;
    }
    // Without bound fields the key is blank but still of full length.
    if (key_count_ == 0) {
        std::memset(out, ' ', static_cast<size_t>(key_size_));
        out[key_size_] = '\0';
        return 0;
    }
    make_key(out, nullptr, nullptr, 0);
    out[key_size_] = '\0';
    return 0;
}

int16_t ntx::is_numeric_key(Environment*) { return numeric_ ? 1 : 0; }
int16_t ntx::is_unique_key(Environment*) { return header_[ntxfmt::kUnique] != 0 ? 1 : 0; }
uint16_t ntx::get_key_length(Environment*) { return static_cast<uint16_t>(key_size_); }

// Undoes number_key: a character in the negative range is turned back into its digit and sets the
// sign. ",,+*" becomes "0012" and gives -12. A key that is not numeric has the value 0.
double ntx::key_value(const unsigned char* key) const {
    if (!numeric_) return 0.0;
    std::string text(reinterpret_cast<const char*>(key), static_cast<size_t>(key_size_));
    bool negative = false;
    for (char& c : text)
        if (negative_digit(static_cast<unsigned char>(c))) {
            c = static_cast<char>('0' + (0x2C - c));
            negative = true;
        }
    const double v = number::parse_double(text.data(), text.size());
    return negative ? -v : v;
}

double ntx::search_value(const char* text) const { return text ? std::strtod(text, nullptr) : 0.0; }

// The key a caller's search text stands for: a number in the key's text
// form, any other text as given (a shorter text matches every key that
// begins with it).
std::string ntx::search_key(const char* text) const {
    if (!text) text = "";
    // strtod stops at the first character that is not part of a number, so "12abc" searches for 12
    // and text without a number for 0.
    if (numeric_) return number_key(std::strtod(text, nullptr), number_width_, decimals_);
    std::string key(text);
    if (key.size() > static_cast<size_t>(key_size_)) key.resize(static_cast<size_t>(key_size_));
    return key;
}

// Compares no more than `length` bytes, so 0 means that the entry begins with the searched text. A
// length of 0 matches every entry, which makes an empty text find the first one.
int ntx::compare_prefix(const Item& item, const unsigned char* key, size_t length) const {
    int c = std::memcmp(item.key.data(), key, std::min(length, static_cast<size_t>(key_size_)));
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// ---- search and the cursor ----------------------------------------------------------------------
// A path holds the pages from the root down: in each page above the last the
// child it goes on to (0 .. n), in the last the entry it stands on.
int16_t ntx::seek_path(Environment* ev, const unsigned char* key, size_t length, Path& path, bool* found) {
    *found = false;
    // The path stays empty unless an entry is found. Found means the first entry not below the
    // key, so it may hold a higher key; callers that need an equal key compare it themselves.
    path.clear();
    Path down;
    // Counts the levels down to the deepest page that had an entry not below the key. Searching D
    // under a root holding M with a left leaf of A and C, the root gives 1 and the leaf has no
    // such entry, so the path is cut back to the root, standing on M.
    size_t keep = 0;
    uint32_t offset = root_;
    while (offset != 0) {
        // The limit also ends a descent through links that run in a circle.
        if (down.size() > static_cast<size_t>(ntxfmt::kMaxDepth)) return page_damaged(ev, offset, "tree deeper than 32 levels");
        Frame f;
        if (int16_t rc = read_page(ev, offset, &f.page); rc != 0) return rc;
        size_t i = 0;
        while (i < f.page.items.size() && compare_prefix(f.page.items[i], key, length) < 0) ++i;
        f.slot = i;
        offset = f.page.child(i);
        // A deeper hit replaces a higher one, because everything in child i sorts before entry i.
        if (i < f.page.items.size()) keep = down.size() + 1;
        down.push_back(std::move(f));
    }
    if (keep == 0) return 0;
    down.resize(keep);
    path = std::move(down);
    *found = true;
    return 0;
}

// Down from `offset` along the left (first) or right edge to the first or
// last entry of that subtree.
int16_t ntx::edge_path(Environment* ev, uint32_t offset, bool first, Path& path, bool* found) {
    *found = false;
    while (offset != 0) {
        // The path may already hold the pages above `offset`, so the limit covers the whole depth
        // from the root.
        if (path.size() > static_cast<size_t>(ntxfmt::kMaxDepth)) return page_damaged(ev, offset, "tree deeper than 32 levels");
        Frame f;
        if (int16_t rc = read_page(ev, offset, &f.page); rc != 0) return rc;
        // In a branch page the slot names the child taken, so the right edge uses n, one past the
        // last entry.
        f.slot = first ? 0 : f.page.items.size();
        offset = f.page.child(f.slot);
        path.push_back(std::move(f));
    }
    // The leaf stands on its first or last entry; an empty root holds none.
    if (path.empty()) return 0;
    Frame& leaf = path.back();
    if (leaf.page.items.empty()) {
        // Only the root may be empty. An empty leaf further down would leave the path standing on
        // no entry.
        if (path.size() > 1) return page_damaged(ev, leaf.page.offset, "page below a branch holds no entry");
        path.clear();
        return 0;
    }
    // The loop left the slot at n, which names no entry in a leaf.
    if (!first) leaf.slot = leaf.page.items.size() - 1;
    *found = true;
    return 0;
}

// Moves the path in place to the following entry, and leaves it empty when there is none. After an
// entry in a branch page comes the first entry of the subtree to its right; in a leaf it is the
// next slot, or else an entry further up.
int16_t ntx::next_path(Environment* ev, Path& path, bool* found) {
    *found = false;
    if (path.empty()) return 0;
    Frame& top = path.back();
    if (uint32_t child = top.page.child(top.slot + 1); child != 0) {
        ++top.slot;
        return edge_path(ev, child, true, path, found);
    }
    if (top.slot + 1 < top.page.items.size()) {
        ++top.slot;
        *found = true;
        return 0;
    }
    path.pop_back();
    while (!path.empty()) {
        // Climbing out of child i leads to entry i, which has the same number, so the slot needs
        // no change. From C in a leaf under root entry M the root stands at slot 0 and M is next.
        // A page left through its last child has no entry to offer, so the climb goes on.
        if (path.back().slot < path.back().page.items.size()) {
            *found = true;
            return 0;
        }
        path.pop_back();
    }
    return 0;
}

int16_t ntx::prev_path(Environment* ev, Path& path, bool* found) {
    *found = false;
    if (path.empty()) return 0;
    Frame& top = path.back();
    // Entry i of a branch page is preceded by the last entry of child i, the subtree with the same
    // number.
    if (uint32_t child = top.page.child(top.slot); child != 0) return edge_path(ev, child, false, path, found);
    if (top.slot > 0) {
        --top.slot;
        *found = true;
        return 0;
    }
    path.pop_back();
    while (!path.empty()) {
        // Coming up out of child i, the entry before it is i - 1, so the slot goes down by one,
        // unlike in next_path. Child 0 has no entry before it and the climb goes on.
        if (path.back().slot > 0) {
            --path.back().slot;
            *found = true;
            return 0;
        }
        path.pop_back();
    }
    return 0;
}

// The entry of `record` with `key`: the first entry of that key, then on
// through the run of equal keys (which keeps the order entries came in).
int16_t ntx::locate_path(Environment* ev, const unsigned char* key, uint32_t record, Path& path, bool* found) {
    const size_t n = static_cast<size_t>(key_size_);
    int16_t rc = seek_path(ev, key, n, path, found);
    // The run of equal keys is read one entry at a time, so the cost grows with the number of
    // duplicates before the wanted record.
    while (rc == 0 && *found) {
        const Item& item = path.back().page.items[path.back().slot];
        // seek_path also succeeds on a higher key; meeting one means that the run is over and the
        // pair is not there.
        if (std::memcmp(item.key.data(), key, n) != 0) {
            *found = false;
            break;
        }
        if (item.record == record) break;
        rc = next_path(ev, path, found);
    }
    // Clears the path so that a caller cannot go on from an entry that was not the one asked for.
    if (rc != 0 || !*found) path.clear();
    return rc;
}

// Needs a path that one of the searches reported as found; an empty path has no last page.
const ntx::Item& ntx::path_item(const Path& path) { return path.back().page.items[path.back().slot]; }

// Sets the position by value alone. With cursor_ empty the next step has to look the entry up in
// the tree, which is what a position set after a change needs.
void ntx::on_entry(const Item& item) {
    state_ = 1;
    at_ = item;
    cursor_.clear();
}

// The entry is copied before the path is moved away; the other way round path_item would read an
// emptied path. Keeping the path lets the next step go on without a search from the root.
void ntx::on_path(Path&& path) {
    state_ = 1;
    at_ = path_item(path);
    cursor_ = std::move(path);
}

int16_t ntx::seek(Environment* ev, const char* text, int32_t* record) {
    *record = 0;
    // The text is not padded, so a short one finds the first entry that begins with it or, if
    // there is none, the next higher entry.
    const std::string k = search_key(text);
    Path path;
    bool found = false;
    int16_t rc = seek_path(ev, reinterpret_cast<const unsigned char*>(k.data()), k.size(), path, &found);
    if (rc != 0) return rc;
    if (!found) {
        // Everything in the tree is below the key, so the position goes past the end: a step
        // forward finds nothing and a step back gives the last entry. A read error returns earlier
        // and leaves the position alone.
        state_ = 2;
        cursor_.clear();
        return 0;
    }
    *record = static_cast<int32_t>(path_item(path).record);
    on_path(std::move(path));
    return 0;
}

int16_t ntx::step(Environment* ev, int direction, int32_t* record) {
    *record = -1;
    Path path;
    bool found = false;
    int16_t rc = 0;
    // state_ is 0 before the first entry, 1 on an entry and 2 past the last. Stepping further out
    // from either end keeps the state and returns -1 in *record with code 0.
    if ((direction >= 0 && state_ == 2) || (direction < 0 && state_ == 0)) return 0;
    if (state_ != 1) {
        // Coming in from outside, a forward step lands on the first entry and a backward one on
        // the last.
        rc = edge_path(ev, root_, direction >= 0, path, &found);
    } else {
        // The path is taken out of cursor_ while it is moved. If a page cannot be read on the way,
        // state_ and at_ still name the old entry and a later step looks it up again.
        path = std::move(cursor_);
        cursor_.clear();
        if (path.empty()) {
            // The tree changed since: find the entry again.
            const auto* key = reinterpret_cast<const unsigned char*>(at_.key.data());
            rc = locate_path(ev, key, at_.record, path, &found);
            if (rc == 0 && !found) {
                // It is gone: the first entry of a higher key follows it.
                rc = seek_path(ev, key, static_cast<size_t>(key_size_), path, &found);
                // The entry found already lies after the missing one, so going forward it is the
                // answer and no further step is taken.
                if (rc == 0 && found && direction >= 0) {
                    *record = static_cast<int32_t>(path_item(path).record);
                    on_path(std::move(path));
                    return 0;
                }
                // Going backward, the answer is the entry before the one found. If nothing lies at
                // or above the key, it is the last entry of the tree.
                if (rc == 0 && !found && direction < 0) rc = edge_path(ev, root_, false, path, &found);
                else if (rc == 0 && found) rc = prev_path(ev, path, &found);
                if (rc != 0) return rc;
                if (!found) {
                    state_ = 0;
                    return 0;
                }
                *record = static_cast<int32_t>(path_item(path).record);
                on_path(std::move(path));
                return 0;
            }
        }
        if (rc == 0 && !path.empty()) rc = direction >= 0 ? next_path(ev, path, &found) : prev_path(ev, path, &found);
    }
    if (rc != 0) return rc;
    if (!found) {
        state_ = direction >= 0 ? 2 : 0;
        cursor_.clear();
        return 0;
    }
    *record = static_cast<int32_t>(path_item(path).record);
    on_path(std::move(path));
    return 0;
}

// Looks at every entry for the one of `record`: its key in *key.
int16_t ntx::key_of_record(Environment* ev, uint32_t record, std::string* key, bool* found) {
    // walk takes a plain function pointer, so the callback gets its data through this struct. The
    // scan ends at the first entry of the record; without one, *key stays as it was.
    struct Ctx {
        uint32_t record;
        size_t size;
        std::string* key;
        bool found = false;
    } ctx{record, static_cast<size_t>(key_size_), key, false};
    int16_t rc = walk(
        ev,
        [](void* c, const unsigned char* k, int32_t r) {
            auto* x = static_cast<Ctx*>(c);
            if (static_cast<uint32_t>(r) != x->record) return true;
            x->key->assign(reinterpret_cast<const char*>(k), x->size);
            x->found = true;
            return false;
        },
        &ctx);
    *found = ctx.found;
    return rc;
}

// Tries the pair first, which costs one descent, and reads the whole tree only when that fails.
// The position moves only if the entry is found.
int16_t ntx::position_on(Environment* ev, const unsigned char* key, int32_t record, bool* found) {
    *found = false;
    Path path;
    int16_t rc = locate_path(ev, key, static_cast<uint32_t>(record), path, found);
    if (rc == 0 && !*found) {
        // The key does not lead to the record: look at every entry.
        std::string held;
        bool any = false;
        rc = key_of_record(ev, static_cast<uint32_t>(record), &held, &any);
        // Goes by the key that the tree really holds for the record, so that the path leads to
        // that entry.
        if (rc == 0 && any)
            rc = locate_path(ev, reinterpret_cast<const unsigned char*>(held.data()), static_cast<uint32_t>(record), path,
                             found);
    }
    if (rc != 0) return rc;
    if (*found) on_path(std::move(path));
    return 0;
}

int32_t ntx::entry_record() const { return state_ == 1 ? static_cast<int32_t>(at_.record) : 0; }

// Gives 1 or 0, or the negated code if a page cannot be read, so callers test for 1 and not just
// for nonzero. The position is not touched.
int32_t ntx::key_exists(Environment* ev, const unsigned char* key) {
    Path path;
    bool found = false;
    int16_t rc = seek_path(ev, key, static_cast<size_t>(key_size_), path, &found);
    if (rc != 0) return -rc;
    return found && std::memcmp(path_item(path).key.data(), key, static_cast<size_t>(key_size_)) == 0 ? 1 : 0;
}

int32_t ntx::find_entry(Environment* ev, const char* key, node*, int32_t mode) {
    ZEL_TRACE("ntx", "find_entry");
    // Mode -2 only asks whether the key exists, answers -2 or 0, and does not move the position.
    if (mode == -2) {
        const std::string k = search_key(key);
        std::string whole = k;
        // Here the whole key has to match, so a short text is filled up with blanks: "AB" for a
        // 5-byte key is compared as "AB" and three spaces.
        whole.resize(static_cast<size_t>(key_size_), ' ');
        return key_exists(ev, reinterpret_cast<const unsigned char*>(whole.data())) == 1 ? -2 : 0;
    }
    // A positive mode is a record number: the position goes to the entry of that key and record,
    // and the number comes back if there is one.
    if (mode > 0) {
        const std::string k = search_key(key);
        std::string whole = k;
        whole.resize(static_cast<size_t>(key_size_), ' ');
        bool found = false;
        int16_t rc = position_on(ev, reinterpret_cast<const unsigned char*>(whole.data()), mode, &found);
        if (rc != 0) return rc;
        return found ? mode : 0;
    }
    // In the remaining modes the text is used unpadded, so it can match the beginning of a key.
    int32_t record = 0;
    int16_t rc = seek(ev, key, &record);
    return rc != 0 ? rc : record;
}

int32_t ntx::get_next_entry(Environment* ev, node*) {
    int32_t record = -1;
    if (step(ev, 1, &record) != 0) return -1;
    // step reports a read failure by its code and the end of the entries by record -1; only the
    // end gets this message.
    if (record == -1) fail(ev, codes::kNoKey, "No key node yet");
    return record;
}

int32_t ntx::get_prev_entry(Environment* ev, node*) {
    // Taken before the step, because step changes state_ and the message depends on where the
    // position was.
    const bool before_first = state_ != 1;
    int32_t record = -1;
    if (step(ev, -1, &record) != 0) return -1;
    if (record == -1) fail(ev, codes::kNoKey, before_first ? "No previous key node yet" : "No previous record key yet");
    return record;
}

int32_t ntx::get_next_key(Environment* ev) { return get_next_entry(ev, nullptr); }
int32_t ntx::get_prev_key(Environment* ev) { return get_prev_entry(ev, nullptr); }
// Only the state changes. The old path and entry can stay, since step looks at them only when
// state_ is 1.
void ntx::position_at_first_index(Environment*) { state_ = 0; }
void ntx::position_at_last_index(Environment*) { state_ = 2; }

// ---- walking and checking -------------------------------------------------------------------------
int16_t ntx::walk_page(Environment* ev, uint32_t offset, int depth, std::vector<uint32_t>& seen, int* leaf_depth,
                       bool (*visit)(void*, const unsigned char*, int32_t), void* ctx, bool* stop,
                       std::string* problems) {
    // Visits the subtree in key order and carries the limits that keep a damaged tree from being
    // followed for ever.
    if (depth > ntxfmt::kMaxDepth) return page_damaged(ev, offset, "tree deeper than 32 levels");
    // seen is kept sorted, so the test is a binary search. A page met a second time is shared by
    // two parents or part of a loop, and its entries would be counted twice.
    auto at = std::lower_bound(seen.begin(), seen.end(), offset);
    if (at != seen.end() && *at == offset) return page_damaged(ev, offset, "page reached twice");
    seen.insert(at, offset);
    Page p;
    if (int16_t rc = read_page(ev, offset, &p); rc != 0) return rc;
    if (p.leaf()) {
        // The first leaf sets the depth, for which -1 stands until then. A leaf at another depth
        // does not end the walk and is noted only if the caller collects problems.
        if (*leaf_depth < 0) *leaf_depth = depth;
        else if (*leaf_depth != depth && problems)
            *problems += "page " + std::to_string(offset) + ": leaf at another depth\n";
    }
    // Child i comes before entry i, and the last round has a child but no entry. *stop is shared
    // by all levels, so a visitor that returns false ends the whole walk.
    for (size_t i = 0; i <= p.items.size() && !*stop; ++i) {
        if (uint32_t child = p.child(i); child != 0) {
            int16_t rc = walk_page(ev, child, depth + 1, seen, leaf_depth, visit, ctx, stop, problems);
            if (rc != 0) return rc;
        }
        if (i < p.items.size() && !*stop) {
            const Item& item = p.items[i];
            if (!visit(ctx, reinterpret_cast<const unsigned char*>(item.key.data()), static_cast<int32_t>(item.record)))
                *stop = true;
        }
    }
    return 0;
}

int16_t ntx::walk(Environment* ev, bool (*visit)(void*, const unsigned char*, int32_t), void* ctx) {
    // A missing tree counts as an empty one and not as an error.
    if (root_ == 0) return 0;
    std::vector<uint32_t> seen;
    int leaf_depth = -1;
    bool stop = false;
    return walk_page(ev, root_, 0, seen, &leaf_depth, visit, ctx, &stop, nullptr);
}

// Collects all entries in tree order first, then checks their order, and last compares them with
// the table record by record. The table is left on the last record read.
bool ntx::check(Environment* ev, zeldbf* table, std::string* report) {
    std::string scratch;
    std::string& out = report ? *report : scratch;
    int problems = 0;
    auto note = [&](const std::string& line) {
        // Every problem is counted but only the first 20 are written out; the rest appear as a
        // number at the end.
        if (++problems <= 20) out += line + "\n";
    };
    struct Collect {
        std::string keys;
        std::vector<int32_t> records;
        size_t size;
    } c{{}, {}, static_cast<size_t>(key_size_)};
    std::string shape;
    int16_t rc = 0;
    if (root_ != 0) {
        std::vector<uint32_t> seen;
        int leaf_depth = -1;
        bool stop = false;
        rc = walk_page(
            ev, root_, 0, seen, &leaf_depth,
            [](void* x, const unsigned char* k, int32_t r) {
                auto* col = static_cast<Collect*>(x);
                col->keys.append(reinterpret_cast<const char*>(k), col->size);
                col->records.push_back(r);
                return true;
            },
            &c, &stop, &shape);
    }
    // All leaf depth problems go in as one note; the final line break is cut because note adds its
    // own.
    if (!shape.empty()) note(shape.substr(0, shape.size() - 1));
    if (rc != 0) note("tree cannot be read: code " + std::to_string(rc));
    const size_t size = c.size;
    // Only a falling key is a problem. Equal keys may hold their records in any order, since
    // insert puts a new entry behind the equal ones.
    for (size_t i = 1; i < c.records.size(); ++i) {
        int k = std::memcmp(c.keys.data() + (i - 1) * size, c.keys.data() + i * size, size);
        if (k > 0)
            note("entry " + std::to_string(i + 1) + " (record " + std::to_string(c.records[i]) + ") out of order");
    }
    // Without a table the check ends with the tree itself.
    if (!table) return problems == 0;
    RecordSource& source = record_source_of(*table);
    const int32_t count = source.record_count(ev);
    const std::vector<int64_t> entry_of =
        index::entries_by_record(c.records, count, [&](const std::string& text) { note(text); });
    const bool compare_keys = key_count_ != 0;
    for (int32_t r = 1; r <= count; ++r) {
        if (source.go_to(ev, r) != 0) {
            note("record " + std::to_string(r) + " cannot be read");
            continue;
        }
        const int64_t at = entry_of[static_cast<size_t>(r)];
        if (at < 0) {
            // In a unique index a record may lack an entry if its key is already there for another
            // record.
            if (compare_keys && is_unique_key(ev)) {
                build_key(ev, scratch_key_);
                if (key_exists(ev, scratch_key_) == 1) continue;
            }
            note("record " + std::to_string(r) + " has no entry");
            continue;
        }
        if (!compare_keys) continue;
        build_key(ev, scratch_key_);
        if (std::memcmp(scratch_key_, c.keys.data() + static_cast<size_t>(at) * size, size) != 0)
            note("record " + std::to_string(r) + " has an entry with another key");
    }
    if (problems > 20) out += "... " + std::to_string(problems - 20) + " more\n";
    return problems == 0;
}

// ---- changes ----------------------------------------------------------------------------------------
int16_t ntx::insert(Environment* ev, const unsigned char* key, uint32_t record) {
    cursor_.clear();  // the tree changes under it
    Item fresh;
    fresh.record = record;
    fresh.key.assign(reinterpret_cast<const char*>(key), static_cast<size_t>(key_size_));
    // A tree without any page starts with one leaf, which is written before the header names it as
    // the root.
    if (root_ == 0) {
        Page root;
        root.offset = new_page();
        root.items.push_back(fresh);
        if (int16_t rc = write_page(ev, root); rc != 0) return rc;
        root_ = root.offset;
        return write_ntx_header(ev);
    }
    // Copies of the pages from the root down, each with the slot taken. They are changed in memory
    // and written from the leaf upwards.
    std::vector<Page> path;
    std::vector<size_t> slots;
    uint32_t offset = root_;
    while (true) {
        if (path.size() > static_cast<size_t>(ntxfmt::kMaxDepth)) return page_damaged(ev, offset, "tree deeper than 32 levels");
        Page p;
        if (int16_t rc = read_page(ev, offset, &p); rc != 0) return rc;
        size_t i = 0;
        // After every entry of an equal key, as Clipper keeps them.
        while (i < p.items.size() && compare_prefix(p.items[i], key, static_cast<size_t>(key_size_)) <= 0) ++i;
        const uint32_t child = p.child(i);
        path.push_back(std::move(p));
        slots.push_back(i);
        if (child == 0) break;
        offset = child;
    }
    path.back().items.insert(path.back().items.begin() + static_cast<std::ptrdiff_t>(slots.back()), fresh);
    bool root_changed = false;
    // A page may hold one entry too many here, in memory only. The first page that fits is written
    // and ends the loop, since the pages above it did not change.
    for (size_t level = path.size(); level-- > 0;) {
        Page& p = path[level];
        if (p.items.size() <= static_cast<size_t>(max_items_)) {
            if (int16_t rc = write_page(ev, p); rc != 0) return rc;
            break;
        }
        // Split around the middle entry, which moves up.
        const size_t m = p.items.size() / 2;
        Item middle = p.items[m];
        Page right;
        right.offset = new_page();
        right.items.assign(p.items.begin() + static_cast<std::ptrdiff_t>(m + 1), p.items.end());
        right.last = p.last;
        // The child before the middle entry holds keys between the left half and that entry, so it
        // becomes the left half's last child. The link is free because the entry gets a new left
        // child below.
        p.last = middle.left;
        p.items.resize(m);
        if (int16_t rc = write_page(ev, p); rc != 0) return rc;
        if (int16_t rc = write_page(ev, right); rc != 0) return rc;
        middle.left = p.offset;
        // A split root has no parent to take the middle entry, so a new root with this one entry
        // and two children is made. This is how the tree gets deeper, by the same amount for every
        // leaf.
        if (level == 0) {
            Page root;
            root.offset = new_page();
            root.items.push_back(middle);
            root.last = right.offset;
            if (int16_t rc = write_page(ev, root); rc != 0) return rc;
            root_ = root.offset;
            root_changed = true;
            break;
        }
        Page& parent = path[level - 1];
        const size_t s = slots[level - 1];
        // Slot s led to the page just split. The new entry there points left to that page again,
        // and the child after it, which still has the old link, has to become the right half.
        parent.items.insert(parent.items.begin() + static_cast<std::ptrdiff_t>(s), middle);
        parent.set_child(s + 1, right.offset);
    }
    // The header changes with a new root, or with the first change's version.
    return root_changed || !bumped_ ? write_ntx_header(ev) : 0;
}

int16_t ntx::remove(Environment* ev, const unsigned char* key, uint32_t record, bool* found) {
    cursor_.clear();  // the tree changes under it
    *found = false;
    if (root_ == 0) return 0;
    // Kept to see at the end whether the header needs a new root.
    const uint32_t old_root = root_;
    Path path;
    int16_t rc = locate_path(ev, key, record, path, found);
    if (rc != 0 || !*found) return rc;
    // Remembered before more pages are added: path.back() moves on below, but the entry to replace
    // stays in this page.
    const size_t target_level = path.size() - 1, target = path.back().slot;
    if (path[target_level].page.leaf()) {
        Page& t = path[target_level].page;
        t.items.erase(t.items.begin() + static_cast<std::ptrdiff_t>(target));
    } else {
        // The entry before it, from the rightmost leaf of its left page, takes its place.
        uint32_t offset = path[target_level].page.child(target);
        while (true) {
            if (path.size() > static_cast<size_t>(ntxfmt::kMaxDepth)) return page_damaged(ev, offset, "tree deeper than 32 levels");
            Frame f;
            if (rc = read_page(ev, offset, &f.page); rc != 0) return rc;
            const bool leaf = f.page.leaf();
            const uint32_t next = f.page.last;
            // The slot names the child taken, here the last one, just as `target` is both the
            // entry and the child to its left. The balancing below uses it to find the siblings.
            f.slot = f.page.items.size();
            path.push_back(std::move(f));
            if (leaf) break;
            offset = next;
        }
        Page& leaf = path.back().page;
        if (leaf.items.empty()) return page_damaged(ev, leaf.offset, "page below a branch holds no entry");
        Item before = leaf.items.back();
        leaf.items.pop_back();
        // Only the record and key are replaced; the link stays, because the left subtree is still
        // the one before this entry.
        path[target_level].page.items[target].record = before.record;
        path[target_level].page.items[target].key = before.key;
    }
    const size_t half = static_cast<size_t>(half_);
    std::vector<bool> freed(path.size(), false);
    // Goes up from the leaf that lost an entry. The root has no sibling and may hold fewer than
    // half. As soon as one page is full enough the pages above keep their count, and the loop
    // ends.
    for (size_t level = path.size() - 1; level > 0; --level) {
        Page& c = path[level].page;
        if (c.items.size() >= half) break;
        Page& parent = path[level - 1].page;
        const size_t s = path[level - 1].slot;
        Page left, right;
        bool have_left = false, have_right = false;
        // Borrow through the parent from a sibling with more than half a page.
        if (s > 0) {
            if (rc = read_page(ev, parent.child(s - 1), &left); rc != 0) return rc;
            have_left = true;
            if (left.items.size() > half) {
                // The entry turns through the parent: the parent's one comes down in front, and
                // the sibling's last one takes its place. Taking it straight across would break
                // the order. The sibling's last child moves along, as its keys lie between the
                // two.
                c.items.insert(c.items.begin(), Item{left.last, parent.items[s - 1].record, parent.items[s - 1].key});
                parent.items[s - 1].record = left.items.back().record;
                parent.items[s - 1].key = left.items.back().key;
                left.last = left.items.back().left;
                left.items.pop_back();
                // The sibling is not part of the path, so it is written at once; the page itself
                // and its parent follow in the last loop.
                if (rc = write_page(ev, left); rc != 0) return rc;
                break;
            }
        }
        if (s < parent.items.size()) {
            if (rc = read_page(ev, parent.child(s + 1), &right); rc != 0) return rc;
            have_right = true;
            if (right.items.size() > half) {
                // The same turn from the right: the parent's entry goes to the end, the old last
                // child becomes its left child, and the sibling's first child becomes the new
                // last.
                c.items.push_back(Item{c.last, parent.items[s].record, parent.items[s].key});
                c.last = right.items.front().left;
                parent.items[s].record = right.items.front().record;
                parent.items[s].key = right.items.front().key;
                right.items.erase(right.items.begin());
                if (rc = write_page(ev, right); rc != 0) return rc;
                break;
            }
        }
        // Otherwise merge with a sibling, the parent's entry between them going down.
        if (have_left) {
            // Neither sibling had more than half, so the result fits: with half at 25 that is at
            // most 25, the parent's entry and 24, which makes 50.
            left.items.push_back(Item{left.last, parent.items[s - 1].record, parent.items[s - 1].key});
            left.items.insert(left.items.end(), c.items.begin(), c.items.end());
            left.last = c.last;
            parent.items.erase(parent.items.begin() + static_cast<std::ptrdiff_t>(s - 1));
            // Erasing entry s - 1 also removed the link to the left page, and child s - 1 is now
            // the one that led to the emptied page. It is set to the page that holds the merged
            // entries.
            parent.set_child(s - 1, left.offset);
            if (rc = write_page(ev, left); rc != 0) return rc;
            // The emptied page is still in the path, and this keeps the last loop from writing it.
            freed[level] = true;
        } else if (have_right) {
            // Only the first child comes here, having no left sibling. It takes in the right page
            // and keeps its own offset, so nothing in the path is freed.
            c.items.push_back(Item{c.last, parent.items[s].record, parent.items[s].key});
            c.items.insert(c.items.end(), right.items.begin(), right.items.end());
            c.last = right.last;
            parent.items.erase(parent.items.begin() + static_cast<std::ptrdiff_t>(s));
            parent.set_child(s, c.offset);
        } else {
            break;  // a parent without entries: nothing to balance with
        }
    }
    for (size_t level = path.size(); level-- > 0;) {
        if (freed[level]) continue;
        const Page& p = path[level].page;
        // Merging its last two children can take the root's only entry. The merged page then
        // becomes the root and the tree is one level lower. An empty root without a child is kept,
        // as an empty tree.
        if (level == 0 && p.items.empty() && p.last != 0) {
            root_ = p.last;  // the root ran empty: its only page takes over
            continue;
        }
        if (rc = write_page(ev, p); rc != 0) return rc;
    }
    return root_ != old_root || !bumped_ ? write_ntx_header(ev) : 0;
}

// For a record whose key in the tree is not known. It reads the tree until the record turns up, so
// its cost grows with the size of the index.
int16_t ntx::remove_record(Environment* ev, uint32_t record, bool* found) {
    *found = false;
    std::string key;
    bool any = false;
    int16_t rc = key_of_record(ev, record, &key, &any);
    if (rc != 0 || !any) return rc;
    return remove(ev, reinterpret_cast<const unsigned char*>(key.data()), record, found);
}

int16_t ntx::write_key(Environment* ev, int32_t record) {
    ZEL_TRACE("ntx", "write_key");
    if (unwritable_) return refuse_write(ev);
    build_key(ev, scratch_key_);
    int16_t rc = insert(ev, scratch_key_, static_cast<uint32_t>(record));
    // This record and its key are remembered, so that a later update_key can remove the old entry
    // by its pair, after the table's fields have changed.
    control_record_ = record;
    set_active_key(ev, scratch_key_);
    // The position goes to the new entry by value, as the insertion made every earlier path
    // useless.
    on_entry(Item{0, static_cast<uint32_t>(record), std::string(reinterpret_cast<const char*>(scratch_key_),
                                                                 static_cast<size_t>(key_size_))});
    return rc;
}

int16_t ntx::update_key(Environment* ev, int32_t record) {
    ZEL_TRACE("ntx", "update_key");
    if (unwritable_) return refuse_write(ev);
    build_key(ev, scratch_key_);
    const size_t n = static_cast<size_t>(key_size_);
    // active_key_ is the old key of this record only if it was the last one set; otherwise it says
    // nothing about what the tree holds.
    const bool known = control_record_ == record;
    // An unchanged key leaves the file and the position alone.
    if (known && std::memcmp(scratch_key_, active_key_, n) == 0) return 0;
    bool found = false;
    int16_t rc = 0;
    if (known) rc = remove(ev, active_key_, static_cast<uint32_t>(record), &found);
    // Also reached when the remembered key did not lead to an entry. If the scan finds none
    // either, the insertion below still adds one.
    if (rc == 0 && !found) rc = remove_record(ev, static_cast<uint32_t>(record), &found);
    if (rc != 0) return rc;
    rc = insert(ev, scratch_key_, static_cast<uint32_t>(record));
    control_record_ = record;
    // The remembered key is replaced only now, because the removal above needed the old one.
    set_active_key(ev, scratch_key_);
    on_entry(Item{0, static_cast<uint32_t>(record), std::string(reinterpret_cast<const char*>(scratch_key_), n)});
    return rc;
}

int16_t ntx::remove_written_key(Environment* ev, int32_t record) {
    // Only the record whose key is remembered can be taken out this way; for another one nothing
    // happens and the result is 0.
    if (control_record_ != record || root_ == 0) return 0;
    bool found = false;
    return remove(ev, active_key_, static_cast<uint32_t>(record), &found);
}

// ---- rebuild and creation ---------------------------------------------------------------------------
namespace {
// Entries a tree of `height` levels holds at most with `m` entries a page.
int64_t capacity(int64_t m, int height) {
    // The sum is (m + 1)^height - 1. With 50 entries a page, two levels hold 50 in the root and 51
    // * 50 below it, which is 51 * 51 - 1 = 2600.
    int64_t c = 1;
    for (int i = 0; i < height; ++i) {
        // Stops well before the product could overflow 64 bits; the value returned is larger than
        // any 32-bit record count.
        if (c > (int64_t{1} << 40)) return int64_t{1} << 50;
        c *= m + 1;
    }
    return c - 1;
}
}  // namespace

// Builds the subtree of records [lo, hi) with `height` levels, children
// before their parent, so each page is written once; the subtrees share the
// entries out evenly, as full as the fewest pages allow.
int16_t ntx::bulk(Environment* ev, const unsigned char* records, size_t count, size_t stride, size_t lo, size_t hi,
                  int height, uint32_t* page_out) {
    (void)count;
    Page p;
    auto item_at = [&](size_t i) {
        const unsigned char* r = records + i * stride;
        return Item{0, io::decode_u32(r), std::string(reinterpret_cast<const char*>(r + 4), static_cast<size_t>(key_size_))};
    };
    // An empty range gives a leaf without entries, which is how the tree of an empty table comes
    // about.
    if (height <= 1) {
        for (size_t i = lo; i < hi; ++i) p.items.push_back(item_at(i));
    } else {
        const int64_t n = static_cast<int64_t>(hi - lo);
        const int64_t below = capacity(max_items_, height - 1);
        // Each child but the last is followed by one separator entry, hence the n + 1 and below +
        // 1, rounded up. For 120 entries, 50 a page and two levels, (120 + 51) / 51 gives 3
        // children.
        int64_t children = std::max<int64_t>(2, (n + 1 + below) / (below + 1));
        children = std::min<int64_t>(children, max_items_ + 1);
        // What is left after the separators is shared out, the first children taking one more
        // each. With 120 entries and 3 children that is 118, so 40, 39 and 39, and with the 2
        // separators 120 again.
        const int64_t spread = n - (children - 1);
        const int64_t base = spread / children, extra = spread % children;
        size_t at = lo;
        for (int64_t j = 0; j < children; ++j) {
            const size_t size = static_cast<size_t>(base + (j < extra ? 1 : 0));
            uint32_t child = 0;
            if (int16_t rc = bulk(ev, records, count, stride, at, at + size, height - 1, &child); rc != 0) return rc;
            at += size;
            if (j + 1 < children) {
                // The entry between two ranges stays in this page, with the finished child before
                // it as its left link.
                Item sep = item_at(at++);
                sep.left = child;
                p.items.push_back(std::move(sep));
            } else {
                p.last = child;
            }
        }
    }
    // The offset is taken after the children have theirs, so the root is the last page of the
    // file.
    p.offset = new_page();
    *page_out = p.offset;
    return write_page(ev, p);
}

int16_t ntx::Reindex(Environment* ev, zeldbf* table) {
    ZEL_TRACE("ntx", "Reindex");
    if (!table || !ntx_file_) return 0;
    if (unwritable_) return refuse_write(ev);
    RecordSource& source = record_source_of(*table);
    const int32_t records_in_table = source.record_count(ev);
    // A count below zero is treated as an empty table, which still gets a root page.
    const int32_t count = records_in_table > 0 ? records_in_table : 0;
    const size_t stride = 4 + static_cast<size_t>(key_size_);
    std::vector<unsigned char> records;
    try {
        // The extra byte keeps the buffer from being empty when the table has no records.
        records.resize(static_cast<size_t>(count) * stride + 1);
    } catch (...) {
        return fail(ev, codes::kIndexSortMemory, "Not enough memory for index sorting");
    }
    if (count > 0) {
        source.rewind(ev);
        for (int32_t i = 0; i < count; ++i) {
            int16_t rc = source.load_next(ev);
            if (rc > 0) return rc;
            unsigned char* r = records.data() + static_cast<size_t>(i) * stride;
            // The records are taken in order from the first, so the loop index gives the record
            // number.
            io::encode_u32(r, static_cast<uint32_t>(i + 1));
            build_key(ev, scratch_key_);
            std::memcpy(r + 4, scratch_key_, static_cast<size_t>(key_size_));
        }
    }
    g_sort.key_size = static_cast<size_t>(key_size_);
    sort_fixed_records(records.data(), static_cast<size_t>(count), stride, compare_records);
    // The lowest tree that holds all entries: with 50 a page, 2600 entries need two levels and
    // 2601 need three.
    int height = 1;
    while (capacity(max_items_, height) < count) ++height;
    // Starts again right behind the header, so the new pages go over the old ones. The keys come
    // from the table and are all in memory by now, so the old tree is not needed as a source.
    end_ = kPage;
    uint32_t root = 0;
    int16_t rc = bulk(ev, records.data(), static_cast<size_t>(count), stride, 0, static_cast<size_t>(count), height, &root);
    if (rc != 0) return rc;
    // The header names the new tree only once all of it was written.
    root_ = root;
    // The listed free pages are written over or cut off, so the list must not lead to them any
    // longer.
    io::encode_u32(header_ + ntxfmt::kFreePage, 0);
    // A rebuild raises the version even if an earlier change has already done so.
    bumped_ = false;
    rc = write_ntx_header(ev);
    // Pages of the old tree past the new end go.
    errno = 0;
    if (rc == 0 && !ntx_file_->set_length(end_))
        rc = fail(ev, codes::kNdxNodeWrite, "Dos write node error %3.3d for file %s", errno, display_name());
    // The old position belonged to the old tree; the next step forward gives the first entry.
    state_ = 0;
    cursor_.clear();
    return rc;
}

// Fills the header image and the same members that read_header sets from a file, so a new index
// works like an opened one. Root and version stay 0 until write_ntx_header puts them in.
void ntx::make_header(const char* expression, int32_t key_size, int32_t decimals) {
    std::memset(header_, 0, sizeof header_);
    io::encode_u16(header_ + ntxfmt::kSignature, ntxfmt::kClipperSignature);
    io::encode_u16(header_ + ntxfmt::kItemSize, static_cast<uint16_t>(key_size + 8));
    io::encode_u16(header_ + ntxfmt::kKeySize, static_cast<uint16_t>(key_size));
    io::encode_u16(header_ + ntxfmt::kDecimals, static_cast<uint16_t>(decimals));
    const int32_t max_items = ntxfmt::max_items_for(key_size + 8);
    io::encode_u16(header_ + ntxfmt::kMaxItems, static_cast<uint16_t>(max_items));
    io::encode_u16(header_ + ntxfmt::kHalfPage, static_cast<uint16_t>(max_items / 2));
    std::snprintf(reinterpret_cast<char*>(header_ + ntxfmt::kKeyExpression), ntxfmt::kKeyExpressionSize, "%s",
                  expression);
    key_size_ = key_size;
    item_size_ = key_size + 8;
    max_items_ = max_items;
    half_ = max_items / 2;
    decimals_ = decimals;
    // The copy for the inherited key code, laid out just as in read_header.
    std::memset(anchor_, 0, sizeof anchor_);
    std::memcpy(anchor_ + 24, header_ + ntxfmt::kKeyExpression, ntxfmt::kKeyExpressionSize);
    io::encode_u16(anchor_ + 12, static_cast<uint16_t>(key_size_));
}

// The expression and the key size are checked before the file is created, so a refused definition
// leaves an existing file of that name as it was.
int16_t ntx::create_index(Environment* ev, zeldbf* table, const char* file_name, const char* expression) {
    ZEL_TRACE("ntx", "create_index");
    key_count_ = 0;
    numeric_ = false;
    date_keys_ = false;
    key_form_ = KeyForm::kBytes;
    first_per_key_ = false;
    unwritable_ = nullptr;
    char work[ntxfmt::kKeyExpressionSize];
    std::snprintf(work, sizeof work, "%s", expression ? expression : "");
    for (char* p = work; *p; ++p) *p = ascii::upper(*p);
    const char* name = file_name ? file_name : "";
    if (!table) return fail(ev, codes::kKeyTooShort, "Key length too short");
    if (int16_t rc = bind_expression(ev, table, work, index::kNdxDefineRules, name); rc != 0) return rc;
    // An opened index may stay readable with an expression that is not understood, but a new one
    // could not be filled, so here the same finding is an error. The reason is cleared, since no
    // index came of it.
    if (unwritable_) {
        unwritable_ = nullptr;
        return fail(ev, index_codes::kRefused, "Index (%s) refused: key expression %s not understood (%s)", name, work,
                    expr_->why().c_str());
    }
    if (key_count_ == 0) return fail(ev, codes::kKeyTooShort, "Key length too short");
    const auto& terms = expr_->terms();
    bool numbers = true;
    for (const index::KeyTerm& t : terms) numbers = numbers && t.plain && (t.type == 'N' || t.type == 'F');
    int32_t key_size = expr_->key_length();
    int32_t decimals = 0;
    if (numbers) {
        if (terms.size() != 1)
            return fail(ev, index_codes::kRefused, "Index (%s) refused: %s", name,
                        "a numeric NTX key is one numeric field");
        numeric_ = true;
        // The key is as wide as the field, because number_key prints to that width, with the
        // field's decimals.
        key_size = terms[0].length;
        number_width_ = key_size;
        decimals = terms[0].field->get_dec_point(ev);
    }
    if (key_size < 1) return fail(ev, codes::kKeyTooShort, "Key length too short");
    if (key_size > ntxfmt::kMaxKeySize) return fail(ev, codes::kKeyTooLong, "Key length too long");
    make_header(work, key_size, decimals);
    // An earlier file object is freed only if this index made it; the new one belongs to the index
    // from here on.
    if (owns_nfile_) delete nfile_;
    ntx_file_ = som_new<ntxfile>();
    nfile_ = ntx_file_;
    owns_nfile_ = true;
    if (!ntx_file_->create(file_name)) return fail(ev, codes::kNdxCreate, "NDXFile Create failed");
    set_dosname(ev, file_name);
    // An empty tree is one empty root page, as Clipper leaves it.
    root_ = 0;
    bumped_ = false;
    // Writes the pages first and the header last, and gives an empty table its one empty root
    // page.
    return Reindex(ev, table);
}

}  // namespace zel
