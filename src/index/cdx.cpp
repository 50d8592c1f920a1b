// cdx: one tag of a FoxPro compound index, and cdxfile, the open file with
// its tag directory (layout in cdx_format.h). The tree is walked through a
// path of decoded nodes, root first; every node read is checked before use
// (attributes, counts, bit widths, children inside the file, no node twice
// on the path, bounded depth). Changes rewrite the changed nodes at once:
// a leaf that no longer fits is split in two (the right half in a new block
// at the end of the file, siblings relinked), each parent entry follows the
// last key of its child, and an emptied node leaves its level.
#include "zeldbf/cdx.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "index/cdx_format.h"
#include "index/cdx_node.h"
#include "index/key_expr.h"
#include "index/record_source.h"
#include "io/coding.h"
#include "io/file.h"
#include "util/ascii.h"
#include "zeldbf/calendar.h"
#include "zeldbf/fields.h"
#include "zeldbf/logical.h"

namespace zel {

using namespace cdxfmt;
using cdx_node::Node;

ZEL_CLASS_DEF(cdxfile, ndxfileNewClass)
ZEL_CLASS_DEF(cdx, ndxNewClass)

// ---- cdxfile ------------------------------------------------------------------------------------
namespace {
// The cdxfile objects of the process that hold blocks now.
std::mutex g_holders_mutex;
// Raw pointers, not owned, guarded by g_holders_mutex. An object is listed here while it holds
// blocks, and its destructor takes it off, so a pointer found under the lock belongs to a living
// object.
std::vector<const cdxfile*> g_holders;
// The size of g_holders, stored again under the lock at each change. others_write_held() reads it
// without the lock, so a process where nobody holds blocks pays one atomic load per read or write
// of a file.
std::atomic<size_t> g_holder_count{0};

// Adds or removes f and may be called again with the same state: the search first keeps an object
// from being listed twice, and removing one that is not listed does nothing.
void holding(const cdxfile* f, bool on) {
    std::lock_guard<std::mutex> lock(g_holders_mutex);
    const auto at = std::find(g_holders.begin(), g_holders.end(), f);
    if (on && at == g_holders.end()) g_holders.push_back(f);
    if (!on && at != g_holders.end()) g_holders.erase(at);
    g_holder_count.store(g_holders.size(), std::memory_order_relaxed);
}
}  // namespace

cdxfile::cdxfile() = default;
// Held blocks go out while the file is still open. The removal from g_holders follows whatever the
// write gave, since a pointer left there would outlive the object.
cdxfile::~cdxfile() {
    if (file_ && file_->is_open()) write_held_blocks();
    holding(this, false);
}

// Keeps a block in memory instead of writing it; a later block for the same offset replaces the
// earlier one. Only a new offset needs room: with kMostHeld blocks held, they are all written out
// first. The caller's buffer is copied, so it may be reused at once.
int16_t cdxfile::hold(Environment* ev, uint32_t offset, const unsigned char* block) {
    if (held_.size() >= kMostHeld && held_.find(offset) == held_.end())
        if (int16_t rc = write_held(ev); rc != 0) return rc;
    std::memcpy(held_[offset].data(), block, kBlockSize);
    holding(this, true);
    return 0;
}

// Writes from the lowest offset up and takes each block off held_ only after its write succeeded.
// A failure thus leaves that block and the ones behind it held, and the next call goes on from
// there. It is const because others_write_held() calls it through const pointers.
bool cdxfile::write_held_blocks() const {
    while (!held_.empty()) {
        const auto it = held_.begin();
        // Cleared so that an old error number is not reported for this write. A failure that sets
        // none becomes EIO, so write_held() has a number for its message.
        errno = 0;
        if (!file_->is_open() || !file_->write_all(it->first, it->second.data(), kBlockSize)) {
            if (errno == 0) errno = EIO;
            return false;
        }
        held_.erase(it);
    }
    holding(this, false);
    return true;
}

// Turns a failed write into the raised code. The errno in the message is the one
// write_held_blocks() left, so nothing may run between the two that could change it.
int16_t cdxfile::write_held(Environment* ev) {
    if (held_.empty() || write_held_blocks()) return 0;
    return fail(ev, codes::kNdxNodeWrite, "Dos write node error %3.3d for file %s", errno, ndx_name_);
}

// Makes the other cdxfile objects of this process that have the same file open (the same
// shared_state()) write what they hold. Reads, writes and length queries call it first; otherwise
// they would work on blocks older than those in another object's memory.
void cdxfile::others_write_held() const {
    const size_t holders = g_holder_count.load(std::memory_order_relaxed);
    // Nothing to do when nobody holds blocks, when the one holder is this object (count 1 and
    // held_ not empty), or when the file has no shared state to compare.
    if (holders == 0 || (holders == 1 && !held_.empty()) || !file_->shared_state()) return;
    // The pointers are gathered under the lock and used after it is released: write_held_blocks()
    // ends in holding(), which takes the same mutex and would deadlock if called inside the block
    // below.
    std::vector<const cdxfile*> others;
    {
        std::lock_guard<std::mutex> lock(g_holders_mutex);
        for (const cdxfile* f : g_holders)
            if (f != this && f->file_->shared_state() == file_->shared_state()) others.push_back(f);
    }
    for (const cdxfile* f : others) f->write_held_blocks();
}

// Forgets, without writing, the held blocks that overlap the bytes from `from` up to but not
// including `to`. Used where those bytes are about to be overwritten or cut off.
void cdxfile::drop_held(int64_t from, int64_t to) {
    if (held_.empty()) return;
    // The lowest start a block can have and still reach `from`. With 512-byte blocks and from =
    // 1024 that is 513: the block at 512 ends at 1023 and stays, the one at 1024 goes. The max
    // keeps a small `from` from wrapping in the unsigned key.
    auto it = held_.lower_bound(static_cast<uint32_t>(std::max<int64_t>(0, from - kBlockSize + 1)));
    while (it != held_.end() && static_cast<int64_t>(it->first) < to) it = held_.erase(it);
    if (held_.empty()) holding(this, false);
}

// The held blocks must reach the file before it is synced, or the sync would not cover them; if
// they cannot be written the sync is not tried.
bool cdxfile::sync_file() const { return write_held_blocks() && ndxfile::sync_file(); }

// Returns the code of the held blocks' write, but closes the file in either case. held_ is emptied
// and the object delisted before the base closes, so neither the destructor nor another object
// tries these blocks on a closed file.
int16_t cdxfile::mclose(Environment* ev) {
    const int16_t rc = file_->is_open() ? write_held(ev) : 0;
    held_.clear();
    holding(this, false);
    ndxfile::mclose(ev);
    return rc;
}

// The message gives a block number, not a byte offset: offset / kBlockSize, so 0 stands for the
// start of the file, where the tag directory's header is.
int16_t cdxfile::damaged(Environment* ev, uint32_t offset, const char* why) {
    return fail(ev, index_codes::kDamaged, "Index (%s) damaged at block %d: %s", ndx_name_,
                static_cast<int>(offset / kBlockSize), why);
}

// A node offset must be on a block boundary, beyond the first block (where the directory's header
// begins) and have its whole block inside the file. The sum is made in 64 bits because an offset
// near 4 GiB would wrap in 32.
bool cdxfile::node_in_range(uint32_t offset) const {
    return offset != kNone && offset % kBlockSize == 0 && offset >= static_cast<uint32_t>(kBlockSize) &&
           static_cast<int64_t>(offset) + kBlockSize <= length_;
}

// Reads nodes and the larger tag headers alike. The file is read after the other objects of the
// process have written what they hold, then this object's own held blocks are laid over the
// result, so the caller sees the newest state of each block.
int16_t cdxfile::read_at(Environment* ev, uint32_t offset, unsigned char* out, int32_t size) {
    // length_ also counts blocks that allocate() has handed out and nobody has written yet; such
    // an offset passes here.
    if (offset % kBlockSize != 0 || static_cast<int64_t>(offset) + size > length_)
        return damaged(ev, offset, "block outside the file");
    others_write_held();
    errno = 0;
    if (!file_->read_exact(offset, out, static_cast<size_t>(size)))
        return fail(ev, codes::kMdxNodeRead, "Dos read node error %3.3d for file %s", errno ? errno : EIO,
                    ndx_name_);
    // Held blocks are newer than the file's (they start on block boundaries).
    const int64_t end = static_cast<int64_t>(offset) + size;
    // The offset is on a block boundary, so lower_bound finds the first held block that can
    // overlap. The min cuts the copy when the requested range ends inside a held block, which
    // keeps it within `out`.
    for (auto it = held_.lower_bound(offset); it != held_.end() && it->first < end; ++it)
        std::memcpy(out + (it->first - offset), it->second.data(),
                    static_cast<size_t>(std::min<int64_t>(kBlockSize, end - it->first)));
    return 0;
}

// Writes at once and supersedes held copies of the same blocks: were they kept, a later
// write_held() would put the older content back over this one. length_ grows only after the write
// succeeded.
int16_t cdxfile::write_at(Environment* ev, uint32_t offset, const unsigned char* data, int32_t size) {
    others_write_held();
    drop_held(offset, static_cast<int64_t>(offset) + size);
    errno = 0;
    if (!file_->write_all(offset, data, static_cast<size_t>(size)))
        return fail(ev, codes::kNdxNodeWrite, "Dos write node error %3.3d for file %s", errno ? errno : EIO,
                    ndx_name_);
    if (static_cast<int64_t>(offset) + size > length_) length_ = static_cast<int64_t>(offset) + size;
    return 0;
}

// Hands out the next block at the end of the file by moving length_ only; the block exists in the
// file once write_at() fills it. With length_ 1300 and 512-byte blocks it returns 1536 and length_
// becomes 2048. 0 means the 4 GiB limit of 32-bit offsets is reached; it cannot be mistaken for a
// node, as offset 0 is the directory's header.
uint32_t cdxfile::allocate() {
    const int64_t at = (length_ + kBlockSize - 1) / kBlockSize * kBlockSize;
    if (at + kBlockSize >= 0xFFFFFFFFll) return 0;
    length_ = at + kBlockSize;
    return static_cast<uint32_t>(at);
}

// Takes the length from the file again, which also forgets blocks allocated but never written. The
// other objects write first so that their blocks are counted.
void cdxfile::refresh_length() {
    if (!file_) return;
    others_write_held();
    length_ = file_->length();
}

// Shortens the file to `length`. Held blocks beyond the cut, and one the cut runs through, are
// dropped first, since writing them later would make the file grow again.
int16_t cdxfile::cut(Environment* ev, int64_t length) {
    others_write_held();
    drop_held(length, INT64_MAX);
    errno = 0;
    if (!file_->set_length(length))
        return fail(ev, codes::kNdxNodeWrite, "Dos write node error %3.3d for file %s", errno ? errno : EIO,
                    ndx_name_);
    length_ = length;
    return 0;
}

int16_t cdxfile::open_file(Environment* ev, const char* path) {
    int16_t rc = mopen(ev, path);
    if (rc != 0) return rc;
    return read_directory(ev);
}

// The directory is itself a tag, with its header at offset 0: its keys are the tag names, padded
// to kTagNameLength, and its record numbers are the offsets of the tag headers. A temporary cdx
// walks it and fills tags_. The list is emptied first, so after an error it holds no more than the
// entries read so far.
int16_t cdxfile::read_directory(Environment* ev) {
    tags_.clear();
    others_write_held();
    length_ = file_->length();
    // The least a compound file can hold: the directory's header and one block for its root node.
    if (length_ < kHeaderSize + kBlockSize) return damaged(ev, 0, "file shorter than a tag directory");
    cdx dir;
    cdxfile::Tag self;
    self.header = 0;
    int16_t rc = dir.open_file_only(ev, this, self);
    if (rc != 0) return rc;
    // The tree opened at offset 0 counts as a directory only if its keys have the length of tag
    // names and the compound option is set; any other index is refused here before its entries are
    // taken for offsets.
    if (dir.info().key_length != kTagNameLength || !(dir.info().options & kCompound))
        return damaged(ev, 0, "no compound tag directory");
    struct Ctx {
        cdxfile* file;
        bool bad;
    } ctx{this, false};
    rc = dir.walk(
        ev,
        [](void* c, const unsigned char* key, int32_t record) {
            auto* x = static_cast<Ctx*>(c);
            Tag t;
            t.name.assign(reinterpret_cast<const char*>(key), kTagNameLength);
            while (!t.name.empty() && (t.name.back() == ' ' || t.name.back() == '\0')) t.name.pop_back();
            // The offset travels through the tree as a signed record number; the cast back gives
            // the same 32 bits, so headers beyond 2 GiB come out right.
            t.header = static_cast<uint32_t>(record);
            // Each header must start on a block boundary and lie in the file as a whole, and each
            // tag needs a name. One bad entry ends the walk and the directory is reported as
            // damaged.
            if (t.header % kBlockSize != 0 || static_cast<int64_t>(t.header) + kHeaderSize > x->file->length_ ||
                t.name.empty()) {
                x->bad = true;
                return false;
            }
            x->file->tags_.push_back(t);
            // Returning false ends the walk without an error, so at most 4096 tags are taken.
            return x->file->tags_.size() < 4096;
        },
        &ctx);
    if (rc != 0) return rc;
    if (ctx.bad) return damaged(ev, 0, "a tag directory entry points outside the file");
    return 0;
}

// Builds a new directory tree for `tags` behind the end of the file; build_tree() then rewrites
// the header at offset 0 to name it. tags_ changes only when all of that succeeded, and holds the
// list sorted by name afterwards.
int16_t cdxfile::write_directory(Environment* ev, const std::vector<Tag>& tags) {
    cdx dir;
    dir.place(this, 0);
    int16_t rc = dir.define(ev, "", "", "", false, false, nullptr);
    if (rc != 0) return rc;
    std::vector<Tag> sorted = tags;
    // build_tree() expects ascending keys and does not sort.
    std::sort(sorted.begin(), sorted.end(), [](const Tag& a, const Tag& b) { return a.name < b.name; });
    const int32_t stride = 4 + kTagNameLength;
    // Filled with blanks so that a name shorter than kTagNameLength is padded to the full key;
    // read_directory() strips that padding again.
    std::vector<unsigned char> entries(sorted.size() * static_cast<size_t>(stride), ' ');
    for (size_t i = 0; i < sorted.size(); ++i) {
        unsigned char* e = entries.data() + i * static_cast<size_t>(stride);
        io::encode_u32(e, sorted[i].header);
        std::memcpy(e + 4, sorted[i].name.data(), std::min<size_t>(sorted[i].name.size(), kTagNameLength));
    }
    rc = dir.build_tree(ev, entries.data(), static_cast<int64_t>(sorted.size()), stride);
    if (rc != 0) return rc;
    tags_ = sorted;
    return 0;
}

// ---- key building -----------------------------------------------------------------------------------
struct cdx::KeyPlan {
    // How key_of() turns the field's bytes into the key. kText leaves the work to the expression,
    // kInt4 gives 4 bytes, kLogical one, and the others become a double in 8 ordered bytes. Only a
    // key expression that is a single plain field gets a form other than kText.
    enum class Form : uint8_t { kText, kNumber, kDate, kDateTime, kInt4, kInteger, kCurrency, kDouble, kLogical };
    Form form = Form::kText;
    index::KeyExpression expr;
    // Points into the table's record buffer, as do for_data and record_start. key_of() moves such
    // a pointer to the same place in another copy of the record when it is given one.
    const char* data = nullptr;   // the single field's bytes (not kText)
    int32_t length = 0;
    // FOR clause: FIELD op CONSTANT, or DELETED() / !DELETED().
    enum class For : uint8_t { kNone, kCompare, kDeleted, kNotDeleted };
    // kNone takes every record. The members below up to for_text are filled for kCompare only;
    // for_type decides whether for_text (type C) or for_number is the constant.
    For for_kind = For::kNone;
    const char* for_data = nullptr;
    int32_t for_length = 0;
    char for_type = 'C';
    int op = 0;                   // 1 <, 2 <=, 3 =, 4 <>, 5 >=, 6 >
    double for_number = 0;
    std::string for_text;
    const char* record_start = nullptr;  // the record buffer (deletion flag)
};

namespace {
// Most levels of a path, numbered 0 to 31. load() refuses level 32, so a tree whose children lead
// in an ever deeper chain ends in an error.
constexpr int kMaxDepth = 32;
// One byte less than the active key buffer, which leaves room for the zero that build_key() puts
// behind the key.
constexpr int32_t kMaxWritableKey = static_cast<int32_t>(ndx::kActiveKeySize) - 1;

// The value of a number stored as text. Blanks are dropped wherever they stand and a comma counts
// as the decimal point, so "  12,5" gives 12.5. Blank or unreadable text gives 0. At most 63
// characters are used, the size of the buffer less its zero.
double text_number(const char* p, int32_t n) {
    char buf[64];
    int32_t k = 0;
    for (int32_t i = 0; i < n && k < 63; ++i)
        if (p[i] != ' ') buf[k++] = p[i] == ',' ? '.' : p[i];
    buf[k] = '\0';
    if (k == 0) return 0;
    char* end = nullptr;
    const double v = std::strtod(buf, &end);
    return end == buf ? 0 : v;
}

// Julian day of a YYYYMMDD text, 0 for a blank or broken date.
double date_value(const char* p) {
    int year = 0, month = 0, day = 0;
    if (!calendar::digits_date(p, &year, &month, &day)) return 0;
    if (month < 1 || month > 12 || day < 1 || day > 31) return 0;
    return calendar::julian_day(year, month, day);
}

// Reads the operator at *at, moves *at behind it and returns its code from 1 to 6, or 0 with *at
// unchanged when there is none. *at must not lie beyond the end of s. The two-character operators
// stand first in the table; otherwise "<=" would be read as "<" with "=" left for the constant.
int compare_op(const std::string& s, size_t* at) {
    static const struct {
        const char* text;
        int op;
    } ops[] = {{"<=", 2}, {">=", 5}, {"<>", 4}, {"!=", 4}, {"==", 3}, {"<", 1}, {">", 6}, {"=", 3}, {"#", 4}};
    for (const auto& o : ops) {
        const size_t n = std::strlen(o.text);
        if (s.compare(*at, n, o.text) == 0) {
            *at += n;
            return o.op;
        }
    }
    return 0;
}

// c is the field compared with the constant: negative when the field is lower. So for op 2 (<=)
// both -1 and 0 hold. An unknown code holds for nothing.
bool op_holds(int op, int c) {
    switch (op) {
        case 1: return c < 0;
        case 2: return c <= 0;
        case 3: return c == 0;
        case 4: return c != 0;
        case 5: return c >= 0;
        case 6: return c > 0;
        default: return false;
    }
}

std::string trimmed(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    size_t i = 0;
    while (i < s.size() && s[i] == ' ') ++i;
    return s.substr(i);
}
// Visual FoxPro tables of a database name their columns in the database
// container; the table keeps the first 10 characters of a longer name: the
// expression with such names cut to the table's.
std::string table_field_names(Environment* ev, const std::string& expression, zeldbf* table) {
    std::string text;
    for (size_t i = 0; i < expression.size();) {
        const char c = expression[i];
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            size_t j = i;
            while (j < expression.size() &&
                   (std::isalnum(static_cast<unsigned char>(expression[j])) || expression[j] == '_'))
                ++j;
            std::string name = expression.substr(i, j - i);
            // A name is cut only when it is longer than 10 characters, no parenthesis follows
            // directly (that would be a function), the table has no field of the full name and it
            // does have one of the first 10 characters. Any other name is copied unchanged.
            if (name.size() > 10 && (j >= expression.size() || expression[j] != '(') &&
                !record_source_of(*table).field_named(ev, name.c_str()) &&
                record_source_of(*table).field_named(ev, name.substr(0, 10).c_str()))
                name.resize(10);
            text += name;
            i = j;
        } else {
            text += c;
            ++i;
        }
    }
    return text;
}
}  // namespace

// Gives 8 bytes whose memcmp order is the order of the numbers, high byte first. For a number not
// below zero the sign bit is set, so it sorts after the negatives; for a negative one all bits are
// turned, since a larger magnitude must sort lower. 1.0 (3FF0...) becomes BFF0..., -1.0 (BFF0...)
// becomes 400FFF....
void cdx::ordered_double(double v, unsigned char* out) {
    if (v == 0) v = 0;  // -0 orders as 0
    uint64_t bits = std::bit_cast<uint64_t>(v);
    bits = (bits & 0x8000000000000000ull) ? ~bits : (bits | 0x8000000000000000ull);
    for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
}

// The inverse of ordered_double(): a set top bit marks a number not below zero, and only that bit
// is cleared; otherwise all bits are turned back.
double cdx::from_ordered_double(const unsigned char* key) {
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits = (bits << 8) | key[i];
    bits = (bits & 0x8000000000000000ull) ? (bits & ~0x8000000000000000ull) : ~bits;
    return std::bit_cast<double>(bits);
}

// Builds the key of a record and tells in *taken whether the FOR clause includes it; the key is
// built even when it does not. With a null `record` the table's own buffer is used; otherwise
// `record` is a copy of the `length` bytes that start at `bound`, and the bound pointers are moved
// over to it. False means that no key can be built, with `out` untouched.
bool cdx::key_of(const char* record, const char* bound, size_t length, unsigned char* out, bool* taken) const {
    *taken = true;
    if (!plan_ || !bound_) return false;
    const KeyPlan& p = *plan_;
    const int32_t kl = info_.key_length;
    auto at = [&](const char* data) { return index::rebased(data, record, bound, length); };
    if (p.for_kind == KeyPlan::For::kDeleted || p.for_kind == KeyPlan::For::kNotDeleted) {
        const char* flag = at(p.record_start);
        const bool deleted = flag && *flag == '*';
        *taken = (p.for_kind == KeyPlan::For::kDeleted) == deleted;
    } else if (p.for_kind == KeyPlan::For::kCompare) {
        const char* d = at(p.for_data);
        int c = 0;
        if (p.for_type == 'C') {
            // The constant is compared over its own length, so FIELD = "AB" also holds for a field
            // with "ABCD". A constant longer than the field that agrees as far as the field goes
            // makes the field the lower one: a 3-byte "ABC" is below "ABCD".
            const size_t n = std::min<size_t>(p.for_text.size(), static_cast<size_t>(p.for_length));
            c = std::memcmp(d, p.for_text.data(), n);
            if (c == 0 && p.for_text.size() > n) c = -1;
        } else {
            const auto* u = reinterpret_cast<const unsigned char*>(d);
            double v = 0;
            switch (p.for_type) {
                case 'I': v = static_cast<int32_t>(io::decode_u32(u)); break;
                // A currency value is a 64-bit integer counted in ten-thousandths: 123456 stands
                // for 12.3456.
                case 'Y': v = static_cast<double>(static_cast<int64_t>(io::decode_u64(u))) / 10000.0; break;
                case 'B': v = io::decode_f64(u); break;
                default: v = text_number(d, p.for_length); break;
            }
            c = v < p.for_number ? -1 : (v > p.for_number ? 1 : 0);
        }
        *taken = op_holds(p.op, c);
    }
    if (p.form == KeyPlan::Form::kText) {
        if (!record) {
            p.expr.build(out);
        } else {
            p.expr.build(out, record, bound, length);
        }
        return true;
    }
    const char* d = at(p.data);
    double v = 0;
    switch (p.form) {
        case KeyPlan::Form::kNumber: v = text_number(d, p.length); break;
        case KeyPlan::Form::kDate: v = date_value(d); break;
        case KeyPlan::Form::kDateTime: {
            const auto* u = reinterpret_cast<const unsigned char*>(d);
            // The first 4 bytes are the day number and the next 4 the milliseconds since midnight.
            // They become a day with a fraction: 43200000 ms, noon, adds 0.5. search_value() makes
            // the same kind of number from a text.
            v = static_cast<int32_t>(io::decode_u32(u)) + static_cast<int32_t>(io::decode_u32(u + 4)) / 86400000.0;
            break;
        }
        case KeyPlan::Form::kInteger:
        case KeyPlan::Form::kInt4: {
            const int32_t i = static_cast<int32_t>(io::decode_u32(reinterpret_cast<const unsigned char*>(d)));
            if (p.form == KeyPlan::Form::kInt4) {
                // High byte first with the sign bit turned, so that memcmp orders the integers: -1
                // becomes 7FFFFFFF, 0 becomes 80000000 and 1 becomes 80000001.
                io::encode_be32(out, static_cast<uint32_t>(i) ^ 0x80000000u);
                return true;
            }
            v = i;
            break;
        }
        case KeyPlan::Form::kCurrency:
            v = static_cast<double>(static_cast<int64_t>(io::decode_u64(reinterpret_cast<const unsigned char*>(d)))) /
                10000.0;
            break;
        case KeyPlan::Form::kDouble: v = io::decode_f64(reinterpret_cast<const unsigned char*>(d)); break;
        case KeyPlan::Form::kLogical: out[0] = logical_truth(*d) == Truth::kTrue ? 'T' : 'F'; return true;
        default: break;
    }
    ordered_double(v, out);
    (void)kl;
    return true;
}

// The FOR clause: FIELD op CONSTANT or (NOT) DELETED(). False (the tag
// unwritable) when it is another.
bool cdx::bind_for_clause(Environment* ev, zeldbf* table) {
    // Works on two copies of the clause: an upper-case one for names and operators, and the
    // original, from which the constant is taken so that its letters keep their case.
    KeyPlan& p = *plan_;
    std::string f = trimmed(for_text_);
    if (!f.empty()) {
        std::string upper = f;
        for (char& c : upper) c = ascii::upper(c);
        // All blanks are removed only for the comparison with the DELETED() spellings, so "not
        // deleted( )" is recognised too.
        std::string compact;
        for (char c : upper)
            if (c != ' ') compact += c;
        if (compact == "DELETED()") {
            p.for_kind = KeyPlan::For::kDeleted;
        } else if (compact == "!DELETED()" || compact == ".NOT.DELETED()" || compact == "NOTDELETED()") {
            p.for_kind = KeyPlan::For::kNotDeleted;
        } else {
            size_t i = 0;
            while (i < upper.size() && (std::isalnum(static_cast<unsigned char>(upper[i])) || upper[i] == '_')) ++i;
            const std::string name = upper.substr(0, i);
            while (i < upper.size() && upper[i] == ' ') ++i;
            const int op = compare_op(upper, &i);
            // `i` was counted in the upper-case copy but cuts the original; that works because the
            // conversion goes character by character and keeps every position.
            const std::string value = trimmed(f.substr(std::min(i, f.size())));
            zelfield* field = name.empty() ? nullptr : record_source_of(*table).field_named(ev, name.c_str());
            bool ok = field && op != 0 && !value.empty();
            if (ok) {
                p.for_kind = KeyPlan::For::kCompare;
                p.op = op;
                p.for_type = field->get_type(ev);
                p.for_data = field->get_data_ptr(ev);
                p.for_length = field->get_length(ev);
                if (p.for_type == 'C') {
                    // A text constant needs the same quote at both ends. The size test keeps a
                    // lone quote from counting as both its own start and end.
                    ok = value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0];
                    if (ok) p.for_text = value.substr(1, value.size() - 2);
                } else if (p.for_type == 'N' || p.for_type == 'F' ||
                           ((p.for_type == 'I' || p.for_type == 'B') && p.for_length >= 4) ||
                           (p.for_type == 'Y' && p.for_length >= 8)) {
                    char* end = nullptr;
                    p.for_number = std::strtod(value.c_str(), &end);
                    // The number must use up the whole rest of the clause. "X > 10 AND Y = 1"
                    // leaves text behind the 10 and is therefore refused instead of being cut down
                    // to its first condition.
                    ok = end && *end == '\0';
                } else {
                    ok = false;
                }
            }
            // for_kind was set before the constant was examined, so it goes back to kNone. The tag
            // is marked unwritable with the clause in the message; bind() then leaves bound_
            // false.
            if (!ok) {
                p.for_kind = KeyPlan::For::kNone;
                set_unwritable("FOR clause %.80s not understood", for_text_.c_str());
                return false;
            }
        }
        // The deletion flag is the byte right before the first field in the record buffer; '*'
        // there marks a deleted record.
        if (zelfield* first = record_source_of(*table).field_at(ev, 0)) p.record_start = first->get_data_ptr(ev) - 1;
    }
    return true;
}

// Ties the tag to the table: works out how its keys are built and whether they agree with the
// tag's header. A tag whose keys this code cannot build is no error: it is marked unwritable,
// bound_ stays false and 0 is returned. Other codes come from binding the expression.
int16_t cdx::bind(Environment* ev, zeldbf* table) {
    plan_ = std::make_unique<KeyPlan>();
    bound_ = false;
    table_ = table;
    KeyPlan& p = *plan_;
    static const index::KeyRules kCdxRules = {{{index::kRefuse, "key expression names no field of the table (%s)"},
                                               {index::kRefuse, "field %s of type M in the key"},
                                               {0, nullptr},
                                               {0, nullptr},
                                               {index::kRefuse, "key expression names too many fields"},
                                               {index::kRefuse, "field %s longer than a key"},
                                               {0, nullptr}},
                                              false,
                                              true};
    struct Ctx {
        cdx* self;
        Environment* ev;
    } ctx{this, ev};
    // Called with each problem in the expression. A kRefuse code marks the tag unwritable and
    // returns 0, so the binding does not fail; any other code is raised in the environment. It
    // captures nothing, so its state comes through `c`.
    auto raise = [](void* c, int16_t code, const char* message, const char* piece) -> int16_t {
        auto* x = static_cast<Ctx*>(c);
        if (code == index::kRefuse) {
            x->self->set_unwritable(message, piece);
            return 0;
        }
        return x->self->fail(x->ev, code, message, piece);
    };
    const std::string text = table_field_names(ev, expression_, table);
    int16_t rc = p.expr.bind(ev, text.c_str(), table, kCdxRules, raise, &ctx);
    if (rc != 0) return rc;
    if (unwritable_) return 0;
    if (!p.expr.understood()) {
        set_unwritable("key expression %.80s not understood (%s)", expression_.c_str(), p.expr.why().c_str());
        return 0;
    }
    const auto& terms = p.expr.terms();
    char form = 'C';
    // Only a single plain field is converted by its type. An expression with several terms or a
    // function yields text, and `form` stays 'C'.
    if (terms.size() == 1 && terms[0].plain) {
        const index::KeyTerm& t = terms[0];
        p.data = t.data;
        p.length = t.length;
        using F = KeyPlan::Form;
        switch (t.type) {
            case 'N':
            case 'F': p.form = F::kNumber, form = 'N'; break;
            case 'D': p.form = F::kDate, form = 'D'; break;
            case 'T': p.form = F::kDateTime, form = 'T'; break;
            // The tag's own key length decides between the two kinds of integer key: 4 bytes hold
            // the turned integer itself, any other length is taken as an ordered double.
            case 'I': p.form = info_.key_length == 4 ? F::kInt4 : F::kInteger, form = info_.key_length == 4 ? 'I' : 'N'; break;
            case 'Y': p.form = F::kCurrency, form = 'N'; break;
            case 'B': p.form = F::kDouble, form = 'N'; break;
            case 'L': p.form = F::kLogical, form = 'L'; break;
            default: break;
        }
        // A binary or date column too short for its value is taken as its bytes.
        if (((t.type == 'T' || t.type == 'I' || t.type == 'Y' || t.type == 'B') && t.length < (t.type == 'I' ? 4 : 8)) ||
            (t.type == 'D' && t.length != 8) || (t.type == 'L' && t.length < 1))
            p.form = F::kText, form = 'C';
    }
    info_.key_type = form;
    date_keys_ = form == 'D';
    // The length this form of key must have: the expression's own for text, 1 for logicals, 4 for
    // short integers and 8 for ordered doubles. A header that says otherwise was made by different
    // rules, so entries written by these would not match its keys.
    const int32_t want = form == 'C' ? p.expr.key_length() : form == 'L' ? 1 : form == 'I' ? 4 : 8;
    if (want != info_.key_length) {
        set_unwritable("key expression %.80s gives %d-byte keys, the tag holds %d", expression_.c_str(), want,
                       info_.key_length);
        return 0;
    }
    if (info_.key_length > kMaxWritableKey) {
        set_unwritable("keys of %d bytes are longer than this library keeps", info_.key_length);
        return 0;
    }
    if (!bind_for_clause(ev, table)) return 0;
    // Set last, after each test has passed. key_of() refuses to build anything while it is false.
    bound_ = true;
    return 0;
}

// Builds the key of the record in the table's buffer. Where no key can be built the result is all
// zero bytes. At most kMaxWritableKey bytes are copied, so a longer key is cut rather than run
// over `out`.
int16_t cdx::build_key(Environment*, unsigned char* out) {
    unsigned char key[kMaxKeyLength + 1] = {};
    bool taken = true;
    if (!key_of(nullptr, nullptr, 0, key, &taken)) std::memset(key, 0, sizeof key);
    const size_t n = std::min<size_t>(info_.key_length, static_cast<size_t>(kMaxWritableKey));
    std::memcpy(out, key, n);
    // When the caller asks for the tag's own active key, it is also closed with a zero and
    // active_taken_ is set with it; the two must describe the same record.
    if (out == active_key_) {
        active_key_[n] = '\0';
        active_taken_ = taken;
    }
    return 0;
}

// ---- the tag's header -------------------------------------------------------------------------------
struct cdx::Level {
    // One node of the path, decoded, with the file offset it came from. store() writes the node
    // back to this offset.
    uint32_t offset = 0;
    Node node;
    // In an interior node, the entry that leads to the next level. In the leaf, the current entry,
    // or -1 before the first and count() after the last.
    int32_t pos = 0;
};

cdx::cdx() = default;
cdx::~cdx() = default;

// Reads and checks the tag's header. A key length out of range or a root outside the file is
// damage and ends in an error. Options that are merely unknown only make the tag unwritable.
int16_t cdx::read_header(Environment* ev) {
    if (!file_) return fail(ev, index_codes::kRefused, "Index (%s) refused: %s", "", "no file");
    // The whole image is kept: write_tag_header() changes the root in it and writes the rest back
    // as it was read, including bytes this code gives no meaning.
    int16_t rc = file_->read_at(ev, header_, header_image_, kHeaderSize);
    if (rc != 0) return rc;
    const unsigned char* h = header_image_;
    info_.root = io::decode_u32(h + kRoot);
    info_.key_length = io::decode_u16(h + kKeyLength);
    info_.options = h[kOptions];
    info_.descending = io::decode_u16(h + kDescending) != 0;
    info_.unique = (info_.options & kUnique) != 0;
    info_.candidate = (info_.options & kCandidate) != 0;
    if (info_.key_length < 1 || info_.key_length > kMaxKeyLength)
        return file_->damaged(ev, header_, "key length out of range");
    if (!file_->node_in_range(info_.root)) return file_->damaged(ev, header_, "root node outside the file");
    // Takes a text from the expression area by the offset and length stored in the header. An
    // offset outside the area or a zero length gives an empty text; a length running past the area
    // is cut at its end, and the text stops at its first zero byte.
    auto pool_text = [&](int offset_at, int length_at, std::string* out) {
        const unsigned at = io::decode_u16(h + offset_at), n = io::decode_u16(h + length_at);
        out->clear();
        if (at >= static_cast<unsigned>(kExpressionAreaSize) || n == 0) return;
        const unsigned end = std::min<unsigned>(at + n, kExpressionAreaSize);
        const char* p = reinterpret_cast<const char*>(h + kExpressionArea + at);
        out->assign(p, strnlen(p, end - at));
    };
    pool_text(kKeyExprOffset, kKeyExprLength, &expression_);
    if (info_.options & kForClause) pool_text(kForOffset, kForLength, &for_text_);
    else for_text_.clear();
    descending_ = info_.descending;
    first_per_key_ = info_.unique;
    read_collation();
    // The option bits this code knows. A tag with any other bit set can still be opened, but it is
    // not changed.
    const uint8_t known = kUnique | kCandidate | kForClause | kCompact | kCompound | kDirectory;
    if ((info_.options & ~known) != 0) set_unwritable("tag options 0x%02X not understood", info_.options);
    if (!(info_.options & kCompact)) set_unwritable("tag is not a compact index");
    return 0;
}

// The collation area is zero in a MACHINE tag; anything else there is taken
// as the name of another collation (its printable text, or the first byte
// that is not zero when there is none).
void cdx::read_collation() {
    // Assumed until the area shows something else; a collation area of zeros returns with these
    // values.
    collation_ = "MACHINE";
    machine_collation_ = true;
    const unsigned char* area = header_image_ + kCollationArea;
    const int n = kDescending - kCollationArea;
    int first = 0;
    while (first < n && area[first] == 0) ++first;
    if (first == n) return;
    std::string name;
    // Up to 16 printable characters without blanks, in upper case.
    for (int i = first; i < n && name.size() < 16 && area[i] > 0x20 && area[i] < 0x7F; ++i)
        name += ascii::upper(static_cast<char>(area[i]));
    int rest = first + static_cast<int>(name.size());
    while (rest < n && (area[rest] == 0 || area[rest] == ' ')) ++rest;
    // The name MACHINE is accepted only if nothing but zeros and blanks follows it up to the end
    // of the area. With other bytes behind it the tag is treated as one of another collation.
    if (name == "MACHINE" && rest == n) return;
    machine_collation_ = false;
    if (name.empty()) {
        char text[64];
        std::snprintf(text, sizeof text, "unknown (header byte %d is 0x%02X)", kCollationArea + first, area[first]);
        collation_ = text;
    } else {
        collation_ = name;
    }
}

// Opens a tag without a table: the header is read and the path is put before the first stored
// entry. No keys can be built until bind() has run. The directory is read this way.
int16_t cdx::open_file_only(Environment* ev, cdxfile* file, const cdxfile::Tag& tag) {
    file_ = file;
    nfile_ = file;
    header_ = tag.header;
    std::snprintf(dosname_, sizeof dosname_, "%s", tag.name.c_str());
    // Cleared before read_header(), which may mark the tag again because of its options.
    unwritable_ = nullptr;
    path_.clear();
    depth_ = 0;
    int16_t rc = read_header(ev);
    if (rc != 0) return rc;
    // Text until bind() finds out more, since the header does not store the type of the keys.
    info_.key_type = 'C';
    return edge(ev, false);
}

int16_t cdx::open_tag(Environment* ev, cdxfile* file, const cdxfile::Tag& tag, zeldbf* table) {
    int16_t rc = open_file_only(ev, file, tag);
    if (rc != 0) return rc;
    rc = bind(ev, table);
    // The path was decoded before the key form (and with it the fill byte
    // of the keys) was known.
    depth_ = 0;
    // Such a tag can still be walked, and seek() finds its text keys by way of the records; only
    // changes are refused.
    if (rc == 0 && !machine_collation_)
        set_unwritable("its keys are in collation %.40s, not MACHINE (the only one kept in step)", collation_.c_str());
    return rc;
}

int16_t cdx::is_numeric_key(Environment*) {
    return info_.key_type == 'N' || info_.key_type == 'D' || info_.key_type == 'I' ? 1 : 0;
}
// A unique FoxPro tag takes every record (the first of each key is
// indexed); only a candidate tag refuses a second record with a key.
int16_t cdx::is_unique_key(Environment*) { return info_.candidate ? 1 : 0; }
uint16_t cdx::get_key_length(Environment*) { return info_.key_length; }
size_t cdx::key_bytes() { return info_.key_length; }

// Turns a stored key back into its number, undoing the conversions of key_of(): the integer form
// for I, the ordered double for N, D and T. Text and logical keys have no number and give 0.
double cdx::key_value(const unsigned char* key) const {
    if (info_.key_type == 'I') return static_cast<int32_t>(io::decode_be32(key) ^ 0x80000000u);
    if (info_.key_type == 'N' || info_.key_type == 'D' || info_.key_type == 'T') return from_ordered_double(key);
    return 0;
}

// A search text as the tag's keys: numbers for numeric keys, YYYYMMDD for
// dates, YYYYMMDD[hhmmss] for datetimes, T/F for logicals, characters as
// given (a prefix).
bool cdx::search_key_of(const char* text, unsigned char* out, int32_t* length) const {
    // `out` needs room for a whole key. *length tells how many bytes to compare: for text it may
    // be shorter than the key, which makes the search one for a prefix.
    const int32_t kl = info_.key_length;
    switch (info_.key_type) {
        case 'C': {
            const size_t n = std::min<size_t>(std::strlen(text), static_cast<size_t>(kl));
            std::memcpy(out, text, n);
            *length = static_cast<int32_t>(n);
            return true;
        }
        case 'L':
            out[0] = logical_truth(text[0]) == Truth::kTrue ? 'T' : 'F';
            *length = 1;
            return true;
        case 'I': {
            // strtol stops at the first character that is not part of an integer, so "12.7" looks
            // for 12 and text without a number looks for 0.
            const auto v = static_cast<int32_t>(std::strtol(text, nullptr, 10));
            io::encode_be32(out, static_cast<uint32_t>(v) ^ 0x80000000u);
            *length = 4;
            return true;
        }
        default: ordered_double(search_value(text), out), *length = 8; return true;
    }
}

// A date needs at least 8 characters and otherwise counts as 0, the value date_value() gives a
// blank date. The time is used only when at least 14 characters are there: "20240101120000" is the
// day number plus 43200 / 86400 = 0.5.
double cdx::search_value(const char* text) const {
    if (info_.key_type == 'D' || info_.key_type == 'T') {
        if (std::strlen(text) < 8) return 0;
        double v = date_value(text);
        if (info_.key_type == 'T' && std::strlen(text) >= 14) {
            auto two = [&](int i) { return (text[i] - '0') * 10 + (text[i + 1] - '0'); };
            v += ((two(8) * 60 + two(10)) * 60 + two(12)) / 86400.0;
        }
        return v;
    }
    return std::strtod(text, nullptr);
}

// ---- the path -----------------------------------------------------------------------------------------
int16_t cdx::read_node(Environment* ev, uint32_t offset, Node* n) {
    // The offset is checked before the read and the content by decode() after it, so a caller that
    // gets 0 has a decoded node. `why` is decode()'s reason and ends up in the error message.
    unsigned char block[kBlockSize];
    if (!file_->node_in_range(offset)) return file_->damaged(ev, offset, "node outside the file");
    int16_t rc = file_->read_at(ev, offset, block, kBlockSize);
    if (rc != 0) return rc;
    const char* why = nullptr;
    if (!cdx_node::decode(block, info_.key_length, fill(), n, &why)) return file_->damaged(ev, offset, why);
    return 0;
}

// Encodes first and writes only if the entries fit one block; a node that is too full leaves the
// file unchanged. store() splits such nodes before it calls this.
int16_t cdx::write_node(Environment* ev, uint32_t offset, const Node& n) {
    unsigned char block[kBlockSize];
    if (!cdx_node::encode(n, fill(), block)) return file_->damaged(ev, offset, "node entries do not fit");
    return file_->write_at(ev, offset, block, kBlockSize);
}

// Reads the node at `offset` into path level `level` and cuts off what lay below it. The levels
// above must be loaded already. The position is set to 0; the callers that need another one set it
// afterwards.
int16_t cdx::load(Environment* ev, int level, uint32_t offset) {
    if (level >= kMaxDepth) return file_->damaged(ev, offset, "tree deeper than 32 levels");
    // A limit on the nodes loaded in one run: the number of blocks in the file plus 32. With 1000
    // blocks the 1033rd load fails. A loop through different branches would get past the test for
    // a node twice on the path, but not past this one.
    if (++run_loads_ > file_->length() / kBlockSize + kMaxDepth)
        return file_->damaged(ev, offset, "endless walk: nodes reached again and again");
    for (int i = 0; i < level; ++i)
        if (path_[static_cast<size_t>(i)]->offset == offset) return file_->damaged(ev, offset, "node twice on a path");
    while (path_.size() <= static_cast<size_t>(level)) path_.push_back(std::make_unique<Level>());
    // Levels are held by pointer, so references to them stay good when path_ grows. Their objects
    // are reused; depth_ alone tells how many are valid.
    Level& lv = *path_[static_cast<size_t>(level)];
    // The level counts as missing until its node has been read and checked. After an error the
    // path ends above it and nobody meets a half-read node.
    depth_ = level;
    int16_t rc = read_node(ev, offset, &lv.node);
    if (rc != 0) return rc;
    if (level == 0 && !lv.node.root()) return file_->damaged(ev, offset, "root node not marked as root");
    // descend() takes the last entry of an interior node when the key lies beyond it, so there
    // must be at least one. An empty leaf is allowed.
    if (!lv.node.leaf() && lv.node.count() == 0) return file_->damaged(ev, offset, "interior node without keys");
    lv.offset = offset;
    lv.pos = 0;
    depth_ = level + 1;
    return 0;
}

namespace {
// Negative when entry i is below the searched key. The record number decides between equal keys
// only for a whole key and a record other than 0; a prefix or record 0 makes all entries with that
// key equal.
int compare_entry(const Node& n, int32_t i, const unsigned char* key, int32_t length, uint32_t record) {
    int c = std::memcmp(n.key(i), key, static_cast<size_t>(length));
    if (c == 0 && record != 0 && length == n.key_length) {
        const uint32_t r = n.records[static_cast<size_t>(i)];
        c = r < record ? -1 : (r > record ? 1 : 0);
    }
    return c;
}
// First entry not below (mode 0) or above (mode 1) the key.
int32_t bound_in(const Node& n, const unsigned char* key, int32_t length, uint32_t record, int mode) {
    // Binary search over ascending entries; the answer always stays between lo and hi, and count()
    // means that no entry qualifies. For the keys A B B C and a search for B, mode 0 gives 1, the
    // first B, and mode 1 gives 3, the C.
    int32_t lo = 0, hi = n.count();
    while (lo < hi) {
        const int32_t mid = (lo + hi) / 2;
        const int c = compare_entry(n, mid, key, length, record);
        if (mode == 0 ? c < 0 : c <= 0) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}
}  // namespace

// Loads the path from `level` down, each node on the first entry not below
// (mode 0) or above (mode 1) the key; a null key: the leftmost (mode 0) or
// rightmost (mode 1) entries, the leaf before its first / after its last.
int16_t cdx::descend(Environment* ev, int level, const unsigned char* key, int32_t length, uint32_t record,
                     int mode) {
    for (;;) {
        Level& lv = *path_[static_cast<size_t>(level)];
        const Node& n = lv.node;
        if (n.leaf()) {
            // Without a key the leaf stands outside its entries, so the next step, forward from -1
            // or back from count(), lands on the outermost one. An empty leaf needs no special
            // case.
            if (!key) lv.pos = mode == 0 ? -1 : n.count();
            else lv.pos = bound_in(n, key, length, record, mode);
            return 0;
        }
        int32_t i = !key ? (mode == 0 ? 0 : n.count() - 1) : bound_in(n, key, length, record, mode);
        // A key above every entry goes into the last child. That is where a new highest key is
        // inserted; store() then raises the entries above it.
        if (i >= n.count()) i = n.count() - 1;
        lv.pos = i;
        const uint32_t child = n.children[static_cast<size_t>(i)];
        int16_t rc = load(ev, level + 1, child);
        if (rc != 0) return rc;
        ++level;
    }
}

// Starts a new budget of loads when the walk turns round. Without this, a caller going back and
// forth would use up the limit of load() in a perfectly good tree.
void cdx::run_toward(int direction) {
    if (run_direction_ == direction) return;
    run_direction_ = direction;
    run_loads_ = 0;
}

// Goes to the left or right end in stored order, which for a descending tag is the reverse of the
// tag's order. Starts from the root again, with a new budget.
int16_t cdx::edge(Environment* ev, bool last) {
    depth_ = 0;
    run_direction_ = 0;
    run_loads_ = 0;
    int16_t rc = load(ev, 0, info_.root);
    if (rc != 0) return rc;
    return descend(ev, 0, nullptr, 0, 0, last ? 1 : 0);
}

// Puts the leaf on the first entry not below (mode 0) or above (mode 1) the key, with `record`
// breaking ties between equal keys when it is not 0. The leaf may end up at count() although the
// next leaf has more entries, so callers that need an entry follow with next() or prev().
int16_t cdx::seek_key(Environment* ev, const unsigned char* key, int32_t length, uint32_t record, int mode) {
    run_direction_ = 0;
    run_loads_ = 0;
    // A writer alone on the file: the path held is the tree as it is (each
    // change of a node on it is made there, anything else drops it), so the
    // descent reads only the nodes below the first level whose entry it
    // leaves (none for the next key of an append in key order).
    if (depth_ > 0 && table_ && !record_source_of(*table_).shared() && !written_by_others()) {
        int level = 0;
        // Looks for the first interior level where the key leads to another entry than the one the
        // path stands on. From there descend() loads anew; if there is none, the loop ends at the
        // leaf and only its position is searched, in memory.
        for (; level + 1 < depth_; ++level) {
            const Level& lv = *path_[static_cast<size_t>(level)];
            const int32_t i = std::min(bound_in(lv.node, key, length, record, mode), lv.node.count() - 1);
            if (i != lv.pos) break;
        }
        return descend(ev, level, key, length, record, mode);
    }
    depth_ = 0;
    int16_t rc = load(ev, 0, info_.root);
    if (rc != 0) return rc;
    return descend(ev, 0, key, length, record, mode);
}

// False before the first entry, after the last and without a path. Either pointer may be null. The
// key points into the node held by the path, so it is valid only until the path moves or its node
// changes.
bool cdx::current(const unsigned char** key, int32_t* record) const {
    if (depth_ == 0) return false;
    const Level& lv = *path_[static_cast<size_t>(depth_ - 1)];
    if (lv.pos < 0 || lv.pos >= lv.node.count()) return false;
    if (key) *key = lv.node.key(lv.pos);
    if (record) *record = static_cast<int32_t>(lv.node.records[static_cast<size_t>(lv.pos)]);
    return true;
}

int16_t cdx::next(Environment* ev, int32_t* record) {
    *record = -1;
    // Without a path the walk starts before the first stored entry. *record stays -1 until an
    // entry is found, so at the end the caller gets -1 with code 0.
    if (depth_ == 0) {
        int16_t rc = edge(ev, false);
        if (rc != 0) return rc;
    }
    run_toward(1);
    // Each turn of the loop loads a node: the run's budget ends it.
    for (;;) {
        Level& leaf = *path_[static_cast<size_t>(depth_ - 1)];
        if (leaf.pos + 1 < leaf.node.count()) {
            ++leaf.pos;
            *record = static_cast<int32_t>(leaf.node.records[static_cast<size_t>(leaf.pos)]);
            return 0;
        }
        // The leaf is used up: climb to the nearest level that has another entry to its right. The
        // links between siblings are not used, so the levels above stay in step with the leaf, as
        // store() needs them.
        int l = depth_ - 2;
        while (l >= 0 && path_[static_cast<size_t>(l)]->pos + 1 >= path_[static_cast<size_t>(l)]->node.count()) --l;
        if (l < 0) {
            // Past the last entry, where a further next() finds nothing again and prev() returns
            // the last entry.
            leaf.pos = leaf.node.count();
            return 0;
        }
        Level& up = *path_[static_cast<size_t>(l)];
        ++up.pos;
        int16_t rc = load(ev, l + 1, up.node.children[static_cast<size_t>(up.pos)]);
        // Leaves the new leaf before its first entry; the next turn of the loop steps onto it, or
        // passes over the leaf if it is empty.
        if (rc == 0) rc = descend(ev, l + 1, nullptr, 0, 0, 0);
        if (rc != 0) return rc;
    }
}

int16_t cdx::prev(Environment* ev, int32_t* record) {
    *record = -1;
    if (depth_ == 0) {
        int16_t rc = edge(ev, true);
        if (rc != 0) return rc;
    }
    run_toward(-1);
    // Each turn of the loop loads a node: the run's budget ends it.
    for (;;) {
        Level& leaf = *path_[static_cast<size_t>(depth_ - 1)];
        // The mirror of next(). From count(), the position after the last entry, this steps onto
        // the last one.
        if (leaf.pos - 1 >= 0 && leaf.pos - 1 < leaf.node.count()) {
            --leaf.pos;
            *record = static_cast<int32_t>(leaf.node.records[static_cast<size_t>(leaf.pos)]);
            return 0;
        }
        int l = depth_ - 2;
        while (l >= 0 && path_[static_cast<size_t>(l)]->pos <= 0) --l;
        if (l < 0) {
            leaf.pos = -1;
            return 0;
        }
        Level& up = *path_[static_cast<size_t>(l)];
        --up.pos;
        int16_t rc = load(ev, l + 1, up.node.children[static_cast<size_t>(up.pos)]);
        // Mode 1 puts the leaf after its last entry, so the next turn of the loop takes that
        // entry.
        if (rc == 0) rc = descend(ev, l + 1, nullptr, 0, 0, 1);
        if (rc != 0) return rc;
    }
}

// ---- what the table calls ------------------------------------------------------------------------------
void cdx::position_at_first_index(Environment* ev) { edge(ev, descending_); }
// The last entry in the tag's order is stored at the left end when the tag is descending. As with
// the first, the path stands outside the entries, so a step is needed to reach one.
void cdx::position_at_last_index(Environment* ev) { edge(ev, !descending_); }

int16_t cdx::step(Environment* ev, int direction, int32_t* record) {
    // Turns the tag's direction into the stored one: forward in an ascending tag and backward in a
    // descending one both go to higher keys, hence next(); the other two cases go to prev().
    return (direction >= 0) != descending_ ? next(ev, record) : prev(ev, record);
}

// Hands each entry to `visit` in the tag's order. A false from it ends the walk early with code 0.
// The key passed is the path's own, so `visit` has to copy what it wants to keep.
int16_t cdx::walk(Environment* ev, bool (*visit)(void*, const unsigned char*, int32_t), void* ctx) {
    int16_t rc = edge(ev, descending_);
    while (rc == 0) {
        int32_t record = -1;
        rc = step(ev, 1, &record);
        if (rc != 0 || record == -1) break;
        const unsigned char* key = nullptr;
        current(&key, nullptr);
        if (!visit(ctx, key, record)) break;
    }
    return rc;
}

// Finds the first entry in the tag's order that is not before the text; its key need not match, so
// the caller has to compare. *record is 0 when there is none.
int16_t cdx::seek(Environment* ev, const char* text, int32_t* record) {
    *record = 0;
    // The stored text keys of another collation are not the characters of the record, so a
    // comparison with the plain text would lead astray.
    if (!machine_collation_ && info_.key_type == 'C') return seek_by_walking(ev, text ? text : "", record);
    unsigned char key[kMaxKeyLength] = {};
    int32_t length = 0;
    search_key_of(text ? text : "", key, &length);
    // Descending: the first entry in the walk whose key is not above the
    // text, the last stored one not above it.
    int16_t rc = seek_key(ev, key, length, 0, descending_ ? 1 : 0);
    if (rc != 0) return rc;
    int32_t found = -1;
    // Descending: mode 1 stopped behind the last key not above the text and prev() steps back onto
    // it. With A B C stored and B wanted, the position is 2 and prev() gives 1, the B. Ascending:
    // the leaf may have stopped at its end, and then the first entry of the next one is the
    // answer.
    rc = descending_ ? prev(ev, &found) : (current(nullptr, &found) ? 0 : next(ev, &found));
    if (rc != 0) return rc;
    *record = found > 0 ? found : 0;
    return 0;
}

// The first entry in the tag's order whose record's key text starts with
// `text` (the path stays on it).
int16_t cdx::seek_by_walking(Environment* ev, const char* text, int32_t* record) {
    *record = 0;
    // The keys are rebuilt from the records, so a bound table is needed; without one nothing is
    // found. This reads up to every record of the table and costs far more than a search in the
    // tree.
    if (!table_ || !bound_) return 0;
    RecordSource& source = record_source_of(*table_);
    const size_t length = source.record_length();
    const uint32_t records = source.stored_record_count();
    const size_t n = std::min<size_t>(std::strlen(text), info_.key_length);
    std::vector<char> copy(length);
    unsigned char key[kMaxKeyLength] = {};
    int16_t rc = edge(ev, descending_);
    while (rc == 0) {
        int32_t at = -1;
        rc = step(ev, 1, &at);
        if (rc != 0 || at == -1) break;
        // Entries that name no stored record are passed over, not treated as the end.
        if (at < 1 || static_cast<uint32_t>(at) > records) continue;
        // The record goes into a copy, which leaves the table's current record alone; key_of() is
        // told where the buffer lies that its pointers belong to.
        const ssize_t got = source.read_stored(at, copy.data());
        if (got < 0) continue;
        // A record cut short at the end of the file is filled up with blanks, so the key is not
        // built from the bytes of the record read before it.
        if (static_cast<size_t>(got) < length)
            std::memset(copy.data() + got, ' ', length - static_cast<size_t>(got));
        bool taken = true;
        if (!key_of(copy.data(), source.record_buffer(), length, key, &taken)) break;
        if (std::memcmp(key, text, n) == 0) {
            *record = at;
            break;
        }
    }
    return rc;
}

// Finds the entry of `record`, first by key and record number together, then, if that fails, by
// record number alone through the whole tree. With *found the path stands on the entry. In the
// second case its key may differ from `key`.
int16_t cdx::position_on(Environment* ev, const unsigned char* key, int32_t record, bool* found) {
    *found = false;
    int16_t rc = seek_key(ev, key, info_.key_length, static_cast<uint32_t>(record), 0);
    if (rc != 0) return rc;
    int32_t at = -1;
    if (!current(nullptr, &at)) rc = next(ev, &at);
    if (rc != 0) return rc;
    const unsigned char* held = nullptr;
    if (at == record && current(&held, nullptr) && std::memcmp(held, key, info_.key_length) == 0) {
        *found = true;
        return 0;
    }
    // The key does not lead there: every entry is looked at.
    rc = edge(ev, false);
    while (rc == 0) {
        rc = next(ev, &at);
        if (rc != 0 || at == -1) break;
        if (at == record) {
            *found = true;
            break;
        }
    }
    return rc;
}

int32_t cdx::entry_record() const {
    int32_t record = 0;
    return current(nullptr, &record) ? record : 0;
}

// 1 when an entry has the key, 0 when none has, and the negated code after an error, so callers
// test for a negative value first. The path is left where the search ended.
int32_t cdx::key_exists(Environment* ev, const unsigned char* key) {
    int16_t rc = seek_key(ev, key, info_.key_length, 0, 0);
    int32_t at = -1;
    if (rc == 0 && !current(nullptr, &at)) rc = next(ev, &at);
    if (rc != 0) return -rc;
    const unsigned char* held = nullptr;
    return at > 0 && current(&held, nullptr) && std::memcmp(held, key, info_.key_length) == 0 ? 1 : 0;
}

// Sets aside 64 blocks, more than one insertion can take: a split allocates one block per level,
// of which there are at most 32, and one more for a new root.
int16_t cdx::room_for_insert(Environment* ev) {
    if (file_->length() + 64 * kBlockSize >= 0xFFFFFFFFll)
        return fail(ev, index_codes::kFull, "Index (%s) is full: %s", dosname_, "the file reaches 4 GiB");
    return 0;
}

// The tag as the file holds it now: another writer may have grown the file
// (new nodes at its end) or written it anew (add_tag, drop_tag, pack and
// reindex do), which moves every tag header; the tag is then looked up in
// the directory by its name and must still have its definition.
int16_t cdx::reload(Environment* ev) {
    // The decoded nodes may be out of date, so the path goes first, whatever the rest of the
    // function finds.
    depth_ = 0;
    if (!file_) return 0;
    // Other processes may read the file once this operation ends (shared
    // mode): nothing stays held.
    if (int16_t rc = file_->write_held(ev); rc != 0) return rc;
    file_->refresh_length();
    unsigned char image[kHeaderSize];
    // Compares the parts that make up the tag: 4 bytes from the key length on and everything from
    // the order flag to the end of the header. The root is left out, because it moves whenever the
    // tree gets a new one.
    auto same_definition = [&] {
        return std::memcmp(image + kKeyLength, header_image_ + kKeyLength, 4) == 0 &&
               std::memcmp(image + kDescending, header_image_ + kDescending, kHeaderSize - kDescending) == 0;
    };
    // Failed attempts are expected here; their errors go to this temporary environment and not to
    // the caller's.
    Environment quiet;
    // The old place is tried first. Only if another header is found there is the directory read
    // again and the tag looked up by name.
    bool found = file_->read_at(&quiet, header_, image, kHeaderSize) == 0 && same_definition();
    if (!found && file_->read_directory(&quiet) == 0) {
        for (const cdxfile::Tag& t : file_->tags()) {
            if (t.name != dosname_) continue;
            header_ = t.header;
            found = file_->read_at(&quiet, header_, image, kHeaderSize) == 0 && same_definition();
            break;
        }
    }
    if (!found) {
        set_unwritable("another writer dropped or changed the tag; open the table again");
        return refuse_write(ev);
    }
    std::memcpy(header_image_, image, kHeaderSize);
    info_.root = io::decode_u32(header_image_ + kRoot);
    if (!file_->node_in_range(info_.root)) return file_->damaged(ev, header_, "root node outside the file");
    note_others_writes();
    return 0;
}

// Each change has already gone to the file object, written or held, so only the path is dropped
// here.
int16_t cdx::close_index(Environment*) {
    depth_ = 0;
    return 0;
}

// ---- check ----------------------------------------------------------------------------------------------
namespace {
// Counts every problem but puts only the first 20 into the report; check() adds how many more
// there were.
struct CheckOut {
    std::string* report;
    int problems = 0;
    void note(const std::string& what) {
        if (++problems <= 20) *report += what + "\n";
    }
};
}  // namespace

// The tree: every node once, one depth for every leaf, keys ascending
// (equal keys by record number), each interior entry the last entry of its
// child, sibling links in step with the order. Then the table: every record
// the FOR clause takes has one entry with its key (a unique tag: one entry
// per key). Each node is read once; the nodes seen are a bitmap over the
// file's blocks.
struct cdx::TreeCheck {
    cdx* self;
    Environment* ev;
    CheckOut& out;
    // The keys of the leaves laid end to end in the order visited, key_length bytes each: entry i
    // starts at i * key_length and belongs to records[i].
    std::vector<unsigned char> keys;
    std::vector<int32_t> records;
    std::vector<bool> seen;
    int leaf_depth = -1;
    uint32_t last_leaf = kNone;
    uint32_t last_leaf_right = kNone;  // the right sibling the last leaf names
    int16_t rc = 0;

    // One flag per block and one more for a last block that is not complete.
    TreeCheck(cdx* s, Environment* e, CheckOut& o)
        : self(s), ev(e), out(o), seen(static_cast<size_t>(s->file_->length() / kBlockSize) + 1, false) {}

    // Visits the subtree; *last_key / *last_record its last entry.
    bool visit(uint32_t offset, int depth, std::vector<unsigned char>* last_key, uint32_t* last_record) {
        // False stops the whole walk, used where going on would make no sense or might not end.
        // Lesser faults are noted and the walk continues.
        if (depth > kMaxDepth) return out.note("tree deeper than 32 levels"), false;
        const size_t block = offset / kBlockSize;
        const bool numbered = offset % kBlockSize == 0 && block < seen.size();
        // Tested before the node is read, so a loop in the tree ends at the first block it comes
        // back to.
        if (numbered && seen[block]) return out.note("node at " + std::to_string(offset) + " reached twice"), false;
        Node n;
        rc = self->read_node(ev, offset, &n);
        if (rc != 0) return out.note("node at " + std::to_string(offset) + " cannot be read"), false;
        if (numbered) seen[block] = true;
        const int32_t kl = self->info_.key_length;
        if (n.leaf()) {
            leaf(offset, depth, n);
            if (n.count() > 0) {
                last_key->assign(n.key(n.count() - 1), n.key(n.count() - 1) + kl);
                *last_record = n.records.back();
            }
            return true;
        }
        if (n.count() == 0) return out.note("interior node at " + std::to_string(offset) + " without keys"), false;
        for (int32_t i = 0; i < n.count(); ++i) {
            std::vector<unsigned char> k;
            uint32_t r = 0;
            if (!visit(n.children[static_cast<size_t>(i)], depth + 1, &k, &r)) return false;
            // An interior entry must repeat the last key and record of its child exactly. An empty
            // child leaves k empty and is reported here as well.
            if (k.empty() || std::memcmp(k.data(), n.key(i), static_cast<size_t>(kl)) != 0 ||
                r != n.records[static_cast<size_t>(i)])
                out.note("interior entry " + std::to_string(i) + " of node at " + std::to_string(offset) +
                         " is not its child's last key");
        }
        last_key->assign(n.key(n.count() - 1), n.key(n.count() - 1) + kl);
        *last_record = n.records.back();
        return true;
    }

    // The leaves arrive from left to right, so each is compared with the one before: its left link
    // must name that leaf, whose right link must name this one. For the first leaf last_leaf is
    // still kNone, which makes a missing left sibling the right answer.
    void leaf(uint32_t offset, int depth, const Node& n) {
        if (leaf_depth < 0) leaf_depth = depth;
        if (leaf_depth != depth) out.note("leaf at " + std::to_string(offset) + " at another depth");
        if (n.left != last_leaf) out.note("leaf at " + std::to_string(offset) + " has the wrong left sibling");
        if (last_leaf != kNone && last_leaf_right != offset)
            out.note("leaf at " + std::to_string(last_leaf) + " has the wrong right sibling");
        last_leaf = offset;
        last_leaf_right = n.right;
        const int32_t kl = self->info_.key_length;
        for (int32_t i = 0; i < n.count(); ++i) {
            keys.insert(keys.end(), n.key(i), n.key(i) + kl);
            records.push_back(static_cast<int32_t>(n.records[static_cast<size_t>(i)]));
        }
    }

    // Compares neighbours across leaf borders too, as the entries of all leaves stand in one list.
    // In a unique tag two equal keys are an error, whatever their records. Only the first place is
    // reported, since one misplaced entry can upset those behind it.
    void order() {
        const size_t kl = self->info_.key_length;
        for (size_t i = 1; i < records.size(); ++i) {
            const int c = std::memcmp(keys.data() + (i - 1) * kl, keys.data() + i * kl, kl);
            if (c > 0 || (c == 0 && (records[i - 1] >= records[i] || self->info_.unique))) {
                out.note("entry " + std::to_string(i + 1) + " (record " + std::to_string(records[i]) + ") out of order");
                break;
            }
        }
    }

    // Whether any entry has the key (a unique tag's entry may belong to any
    // record with it: a writer need not hand it to the lowest).
    bool key_held(const unsigned char* k) const {
        const size_t kl = self->info_.key_length;
        size_t lo = 0, hi = records.size();
        // A binary search for the first entry not below the key; it relies on the ascending order
        // that order() has checked before.
        while (lo < hi) {
            const size_t mid = (lo + hi) / 2;
            if (std::memcmp(keys.data() + mid * kl, k, kl) < 0) lo = mid + 1;
            else hi = mid;
        }
        return lo < records.size() && std::memcmp(keys.data() + lo * kl, k, kl) == 0 && records[lo] != 0;
    }

    // Matches entries and records in both directions. entry_of holds the index of each record's
    // entry, or -1 for none. The table is moved through all its records, because the keys are
    // built from its own buffer.
    void table_records(zeldbf* table) {
        const size_t kl = self->info_.key_length;
        RecordSource& source = record_source_of(*table);
        const int32_t total = std::max(source.record_count(ev), 0);
        std::vector<int64_t> entry_of(static_cast<size_t>(total) + 1, -1);
        for (size_t i = 0; i < records.size(); ++i) {
            const int32_t r = records[i];
            if (r < 1 || r > total) {
                out.note("entry for missing record " + std::to_string(r));
                continue;
            }
            if (entry_of[static_cast<size_t>(r)] >= 0) out.note("record " + std::to_string(r) + " has two entries");
            entry_of[static_cast<size_t>(r)] = static_cast<int64_t>(i);
        }
        // Keys of another collation are weights this library does not
        // make: only the entries' records are compared.
        const bool comparable = self->machine_collation_ || self->info_.key_type != 'C';
        std::vector<unsigned char> built(kl + 1);
        for (int32_t r = 1; r <= total; ++r) {
            if (source.go_to(ev, r) != 0) {
                out.note("record " + std::to_string(r) + " cannot be read");
                continue;
            }
            bool taken = true;
            self->key_of(nullptr, nullptr, 0, built.data(), &taken);
            const int64_t at = entry_of[static_cast<size_t>(r)];
            if (!taken) {
                if (at >= 0) out.note("record " + std::to_string(r) + " has an entry the FOR clause leaves out");
                continue;
            }
            if (comparable && at >= 0 && std::memcmp(built.data(), keys.data() + static_cast<size_t>(at) * kl, kl) != 0) {
                out.note("record " + std::to_string(r) + " has an entry with another key");
                continue;
            }
            // In a unique tag a record without an entry of its own is in order as long as some
            // entry has its key.
            if (self->info_.unique) {
                if (comparable && !key_held(built.data())) out.note("no entry for the key of record " + std::to_string(r));
                continue;
            }
            if (at < 0) out.note("record " + std::to_string(r) + " has no entry");
        }
    }
};

// True when no problem was found. With a null table only the tree is examined; otherwise the
// entries are compared with the records as well. The report is emptied first.
bool cdx::check(Environment* ev, zeldbf* table, std::string* report) {
    report->clear();
    CheckOut out{report};
    // The tag as the file holds it now (other writers may have changed it).
    if (file_ && header_ != 0 && reload(ev) != 0) {
        out.note(std::string("the tag cannot be read again: ") + (unwritable_ ? unwritable_ : "damaged"));
        return false;
    }
    TreeCheck walker(this, ev, out);
    std::vector<unsigned char> top_key;
    uint32_t top_record = 0;
    Node root;
    if (read_node(ev, info_.root, &root) != 0 || !root.root()) {
        out.note("root node cannot be read or is not marked as root");
        return false;
    }
    walker.visit(info_.root, 0, &top_key, &top_record);
    if (walker.last_leaf != kNone && walker.last_leaf_right != kNone) out.note("last leaf has a right sibling");
    walker.order();
    if (!table) return out.problems == 0;
    if (!bound_) {
        out.note(std::string("keys cannot be built: ") + (unwritable_ ? unwritable_ : "no key plan"));
        return false;
    }
    walker.table_records(table);
    if (out.problems > 20) *report += "... " + std::to_string(out.problems - 20) + " more\n";
    depth_ = 0;
    return out.problems == 0;
}

// ---- changes ----------------------------------------------------------------------------------------------
// Writes path level `level` after its node changed, and what that changes
// above it: a split, an emptied node, a new last key.
int16_t cdx::store(Environment* ev, int level) {
    // Tells insert_entry() whether the path still matches the tree: it is set when a node is split
    // or leaves its level.
    reshaped_ = false;
    // The level's one change is its child's new last key: an exclusive
    // writer holding the marker may hold the block back.
    bool key_only = false;
    RecordSource* source = table_ ? &record_source_of(*table_) : nullptr;
    // Holding back is possible only while no other process uses the table and this one has the
    // marker; otherwise each block is written at once.
    const bool may_hold = source && !source->shared() && source->holds_marker();
    // One level per turn, from the changed node upward. It ends when the root is written or when
    // the entry above already has the right last key. The nodes above are changed in memory first
    // and written on their own turn.
    for (;;) {
        Level& lv = *path_[static_cast<size_t>(level)];
        Node& n = lv.node;
        if (n.count() == 0 && level > 0) {
            reshaped_ = true;
            // The node leaves its level: siblings are linked past it.
            for (int side = 0; side < 2; ++side) {
                const uint32_t other = side == 0 ? n.left : n.right;
                if (other == kNone) continue;
                Node s;
                int16_t rc = read_node(ev, other, &s);
                if (rc != 0) return rc;
                (side == 0 ? s.right : s.left) = side == 0 ? n.right : n.left;
                rc = write_node(ev, other, s);
                if (rc != 0) return rc;
            }
            Level& up = *path_[static_cast<size_t>(level - 1)];
            // The parent loses the entry of the emptied node and is handled next. It may be empty
            // itself now, and then it leaves its level in the same way.
            up.node.erase(up.pos);
            --level;
            key_only = false;
            continue;
        }
        // load() refuses an interior node without keys, so the tree of a tag without entries must
        // have a leaf as its root.
        if (n.count() == 0 && !n.leaf()) n.attributes = kRootNode | kLeafNode;  // an emptied root
        unsigned char block[kBlockSize];
        // encode() doubles as the test for size: if it fails, the node is too full for one block
        // and is split below.
        if (cdx_node::encode(n, fill(), block)) {
            int16_t rc = key_only && may_hold ? file_->hold(ev, lv.offset, block)
                                              : file_->write_at(ev, lv.offset, block, kBlockSize);
            if (rc != 0 || level == 0) return rc;
            Level& up = *path_[static_cast<size_t>(level - 1)];
            unsigned char* k = up.node.key(up.pos);
            const int32_t last = n.count() - 1;
            // The entry above still names the child's last key and record, so no level above needs
            // a change. This is the usual case for an entry put into the middle of a leaf.
            if (std::memcmp(k, n.key(last), info_.key_length) == 0 &&
                up.node.records[static_cast<size_t>(up.pos)] == n.records[static_cast<size_t>(last)])
                return 0;
            // The last entry of the child changed: with M as the highest key, adding N turns the
            // parent's M into N. The parent is then written, and if this was its last entry the
            // change goes on upward.
            std::memcpy(k, n.key(last), info_.key_length);
            up.node.records[static_cast<size_t>(up.pos)] = n.records[static_cast<size_t>(last)];
            --level;
            key_only = true;
            continue;
        }
        // A split: the left half stays, the right half goes to a new block.
        reshaped_ = true;
        const int32_t count = n.count();
        // Split by count first, 9 entries into 4 and 5. Entries take differing room once packed,
        // so the border then moves left until the left part fits and right until the right part
        // does.
        int32_t m = count / 2;
        while (m > 1 && !cdx_node::fits(n, 0, m, fill())) --m;
        while (m < count - 1 && !cdx_node::fits(n, m, count, fill())) ++m;
        // Both halves need at least one entry.
        if (m < 1 || m >= count) return file_->damaged(ev, lv.offset, "a key does not fit a node");
        const uint32_t right_at = file_->allocate();
        if (right_at == 0) return fail(ev, index_codes::kFull, "Index (%s) is full: %s", dosname_, "the file reaches 4 GiB");
        Node right;
        right.key_length = n.key_length;
        // Neither half is the root any more; if the split node was, a new root is made above them
        // below.
        right.attributes = static_cast<uint16_t>(n.attributes & ~kRootNode);
        right.keys.assign(n.keys.begin() + static_cast<ptrdiff_t>(m) * n.key_length, n.keys.end());
        right.records.assign(n.records.begin() + m, n.records.end());
        if (!n.leaf()) right.children.assign(n.children.begin() + m, n.children.end());
        right.left = lv.offset;
        right.right = n.right;
        n.keys.resize(static_cast<size_t>(m) * static_cast<size_t>(n.key_length));
        n.records.resize(static_cast<size_t>(m));
        if (!n.leaf()) n.children.resize(static_cast<size_t>(m));
        n.right = right_at;
        const bool was_root = n.root();
        n.attributes = static_cast<uint16_t>(n.attributes & ~kRootNode);
        // The right half is written before any other node names its block. Then come the left link
        // of the old right neighbour and last the shortened left half, so until that write the
        // block of the split node still has all its entries.
        int16_t rc = write_node(ev, right_at, right);
        if (rc == 0 && right.right != kNone) {
            Node s;
            rc = read_node(ev, right.right, &s);
            if (rc == 0) {
                s.left = right_at;
                rc = write_node(ev, right.right, s);
            }
        }
        if (rc == 0) rc = write_node(ev, lv.offset, n);
        if (rc != 0) return rc;
        // The old root's block now holds the left half, so a new block gets a root with two
        // entries, one for each half. The root has moved: the header must be written and the path,
        // which begins with the old root, is dropped.
        if (was_root) {
            Node top;
            top.key_length = n.key_length;
            top.attributes = kRootNode;
            top.insert(0, n.key(n.count() - 1), n.records.back(), lv.offset);
            top.insert(1, right.key(right.count() - 1), right.records.back(), right_at);
            const uint32_t top_at = file_->allocate();
            if (top_at == 0) return fail(ev, index_codes::kFull, "Index (%s) is full: %s", dosname_, "the file reaches 4 GiB");
            rc = write_node(ev, top_at, top);
            if (rc != 0) return rc;
            info_.root = top_at;
            depth_ = 0;
            return write_tag_header(ev);
        }
        Level& up = *path_[static_cast<size_t>(level - 1)];
        // The left half ends with a lower key than before, so its entry is corrected, and the
        // right half gets an entry directly behind it. The parent grew by one entry and may have
        // to be split on the next turn.
        std::memcpy(up.node.key(up.pos), n.key(n.count() - 1), info_.key_length);
        up.node.records[static_cast<size_t>(up.pos)] = n.records.back();
        up.node.insert(up.pos + 1, right.key(right.count() - 1), right.records.back(), right_at);
        --level;
        key_only = false;
    }
}

// The search includes the record number, which keeps equal keys in ascending order of their
// records. Afterwards the path stands on the new entry unless the tree was reshaped; then it is
// dropped, and the next search starts at the root.
int16_t cdx::insert_entry(Environment* ev, const unsigned char* key, uint32_t record) {
    int16_t rc = seek_key(ev, key, info_.key_length, record, 0);
    if (rc != 0) return rc;
    Level& leaf = *path_[static_cast<size_t>(depth_ - 1)];
    leaf.node.insert(leaf.pos, key, record, 0);
    rc = store(ev, depth_ - 1);
    // Without a split every node of the path is as written, the leaf on
    // the new entry.
    if (rc != 0 || reshaped_) depth_ = 0;
    return rc;
}

// A missing entry is not an error: *found is false and the code 0. After a removal the path is
// always dropped.
int16_t cdx::remove_entry(Environment* ev, const unsigned char* key, uint32_t record, bool* found) {
    *found = false;
    int16_t rc = position_on(ev, key, static_cast<int32_t>(record), found);
    if (rc != 0 || !*found) return rc;
    Level& leaf = *path_[static_cast<size_t>(depth_ - 1)];
    leaf.node.erase(leaf.pos);
    rc = store(ev, depth_ - 1);
    depth_ = 0;
    return rc;
}

// Brings the path onto the entry of the record the table stands on, by the key kept in
// active_key_. If it is there already, nothing is read. Without such a record, or when the FOR
// clause leaves it out, the path is dropped, so current() finds nothing.
int16_t cdx::stand_on_control(Environment* ev) {
    const unsigned char* key = nullptr;
    int32_t at = 0;
    if (control_record_ >= 1 && active_taken_ && current(&key, &at) && at == control_record_ &&
        std::memcmp(key, active_key_, info_.key_length) == 0)
        return 0;
    depth_ = 0;
    if (control_record_ < 1 || !active_taken_) return 0;
    return seek_key(ev, active_key_, info_.key_length, static_cast<uint32_t>(control_record_), 0);
}

// Notes under which key the record now stands in the tag. The next change of the record needs it
// to find the old entry, as the buffer will hold the new values by then.
void cdx::hold_active(int32_t record, const unsigned char* key, bool taken) {
    control_record_ = record;
    std::memcpy(active_key_, key, info_.key_length);
    active_taken_ = taken;
}

// Builds the record's new key and removes its old entry. If the tag remembers this record, the old
// key is known; if not, the new key is tried, and remove_entry() falls back to a search by record
// number. *same means that neither key nor FOR result changed, so there is nothing to do.
int16_t cdx::remove_old_entry(Environment* ev, int32_t record, unsigned char* key, bool* taken, bool* found,
                              bool* same) {
    *found = false;
    key_of(nullptr, nullptr, 0, key, taken);
    const bool known = control_record_ == record;
    *same = known && *taken == active_taken_ && std::memcmp(key, active_key_, info_.key_length) == 0;
    // A known record that the FOR clause left out has no entry to remove.
    if (*same || (known && !active_taken_)) return 0;
    return remove_entry(ev, known ? active_key_ : key, static_cast<uint32_t>(record), found);
}

// Adds the entry of a new record. A unique tag gives it one only if no other record has the key.
// The path is set again after hold_active(), because before that call it was aimed at the previous
// record.
int16_t cdx::write_key(Environment* ev, int32_t record) {
    if (unwritable_) return refuse_write(ev);
    unsigned char key[kMaxKeyLength] = {};
    bool taken = true;
    key_of(nullptr, nullptr, 0, key, &taken);
    int16_t rc = 0;
    if (taken) {
        if (info_.unique) rc = give_entry(ev, key, record);
        else rc = insert_entry(ev, key, static_cast<uint32_t>(record));
    }
    hold_active(record, key, taken);
    if (rc == 0) rc = stand_on_control(ev);
    return rc;
}

// Follows a changed record: the old entry out, the new one in if the FOR clause takes the record.
// An unchanged key returns early without touching the tree.
int16_t cdx::update_key(Environment* ev, int32_t record) {
    if (unwritable_) return refuse_write(ev);
    unsigned char key[kMaxKeyLength] = {};
    bool taken = true, found = false, same = false;
    int16_t rc = remove_old_entry(ev, record, key, &taken, &found, &same);
    if (same) return 0;
    if (rc == 0 && taken) rc = insert_entry(ev, key, static_cast<uint32_t>(record));
    hold_active(record, key, taken);
    if (rc == 0) rc = stand_on_control(ev);
    return rc;
}

// The same for a tag that keeps one entry per key. *vacated reports that the old key lost its
// entry and no other has it; old_key then holds that key, and any other record with it is without
// an entry.
int16_t cdx::update_first_key(Environment* ev, int32_t record, unsigned char* old_key, bool* vacated) {
    *vacated = false;
    if (unwritable_) return refuse_write(ev);
    unsigned char key[kMaxKeyLength] = {};
    bool taken = true, found = false, same = false;
    const bool known = control_record_ == record;
    int16_t rc = remove_old_entry(ev, record, key, &taken, &found, &same);
    if (same) return 0;
    // Must come before hold_active(), which overwrites active_key_ with the new key. An unknown
    // record has no old key to report.
    if (rc == 0 && found && known) {
        const int32_t left = key_exists(ev, active_key_);
        if (left < 0) rc = static_cast<int16_t>(-left);
        if (left == 0) {
            std::memcpy(old_key, active_key_, info_.key_length);
            *vacated = true;
        }
    }
    hold_active(record, key, taken);
    if (rc == 0 && taken) rc = give_entry(ev, key, record);
    return rc;
}

// Inserts the key only when no entry has it. The search uses record 0, so an entry of any record
// with this key is found. Callers use it for tags with one entry per key.
int16_t cdx::give_entry(Environment* ev, const unsigned char* key, int32_t record) {
    int16_t rc = seek_key(ev, key, info_.key_length, 0, 0);
    int32_t holder = -1;
    if (rc == 0 && !current(nullptr, &holder)) rc = next(ev, &holder);
    if (rc != 0) return rc;
    const unsigned char* held = nullptr;
    if (holder > 0 && current(&held, nullptr) && std::memcmp(held, key, info_.key_length) == 0) {
        // The record holding the key keeps it, as FoxPro keeps it.
        return stand_on_control(ev);
    }
    rc = insert_entry(ev, key, static_cast<uint32_t>(record));
    if (rc == 0) rc = stand_on_control(ev);
    return rc;
}

// Whether the record in `bytes` would stand in the tag under `key`. False also when the FOR clause
// leaves it out or no key can be built.
bool cdx::record_has_key(const char* bytes, const char* bound, size_t length, const unsigned char* key) {
    unsigned char built[kMaxKeyLength] = {};
    bool taken = true;
    if (!key_of(bytes, bound, length, built, &taken) || !taken) return false;
    return std::memcmp(built, key, info_.key_length) == 0;
}

// Takes back the entry of the record the tag last stored a key for. For any other record, or one
// the FOR clause left out, there is nothing to take back, and an entry not found is no error.
int16_t cdx::remove_written_key(Environment* ev, int32_t record) {
    if (control_record_ != record || !active_taken_) return 0;
    bool found = false;
    return remove_entry(ev, active_key_, static_cast<uint32_t>(record), &found);
}

// ---- a new tree ------------------------------------------------------------------------------------------
int16_t cdx::build_tree(Environment* ev, const unsigned char* entries, int64_t count, int32_t stride) {
    // `entries` holds `count` pieces of `stride` bytes, the record number in the first 4 and the
    // key behind it, sorted by key and then by record number. Leaves are filled one after the
    // other, then levels are built on top. The header is written last, so until then it names the
    // tree it named before.
    const int32_t kl = info_.key_length;
    const unsigned char f = fill();
    // Leaves, left to right, each block right behind the one before (so the
    // right sibling is known before the leaf is written).
    struct Made {
        uint32_t offset;
        std::vector<unsigned char> key;
        uint32_t record;
    };
    std::vector<Made> level;
    Node n;
    n.key_length = kl;
    n.attributes = kLeafNode;
    uint32_t at = file_->allocate();
    if (at == 0) return fail(ev, index_codes::kFull, "Index (%s) is full: %s", dosname_, "the file reaches 4 GiB");
    uint32_t left = kNone;
    int64_t i = 0;
    // Writes the node collected so far and starts the next one. Its last key goes into `level`,
    // from which the parents are made. Without any entries the one leaf is still written, as an
    // empty root.
    auto flush = [&](bool last) -> int16_t {
        n.left = left;
        uint32_t next_at = 0;
        if (!last) {
            next_at = file_->allocate();
            if (next_at == 0) return fail(ev, index_codes::kFull, "Index (%s) is full: %s", dosname_, "the file reaches 4 GiB");
        }
        n.right = last ? kNone : next_at;
        if (last && level.empty()) n.attributes = kRootNode | kLeafNode;
        int16_t rc = write_node(ev, at, n);
        if (rc != 0) return rc;
        if (n.count() > 0) level.push_back({at, std::vector<unsigned char>(n.key(n.count() - 1), n.key(n.count() - 1) + kl), n.records.back()});
        else level.push_back({at, std::vector<unsigned char>(static_cast<size_t>(kl), f), 0});
        left = at;
        at = next_at;
        n.clear();
        return 0;
    };
    // Incremental fit: entry bytes follow the highest record number so far.
    int32_t stored = 0;
    uint32_t highest = 0;
    for (i = 0; i < count; ++i) {
        const unsigned char* e = entries + i * stride;
        const uint32_t rec = io::decode_u32(e);
        const unsigned char* key = e + 4;
        const int32_t trail = cdx_node::trailing(key, kl, f);
        // The bytes shared with the key before, but never counting the trailing fill twice. For
        // 10-byte keys with blank fill, "ABCD" after "ABAA" has 6 trailing and 2 shared bytes, so
        // 2 are stored.
        const int32_t dup = n.count() > 0 ? std::min(cdx_node::shared_prefix(n.key(n.count() - 1), key, kl), kl - trail) : 0;
        const uint32_t h = std::max(highest, rec);
        const int b = cdx_node::entry_bytes(h, kl);
        // The size of the leaf with this entry added. All its entries have one width, set by the
        // highest record number, so a large number makes the earlier entries wider too; hence the
        // product with the count and not a running sum.
        const int64_t need = kLeafEntries + static_cast<int64_t>(n.count() + 1) * b + stored + (kl - dup - trail);
        // The entry opens the next leaf instead: stepping i back makes the loop take it again with
        // a fresh node. The test on count() makes sure that each leaf gets at least one entry,
        // otherwise this could repeat for ever.
        if (n.count() > 0 && need > kBlockSize) {
            if (int16_t rc = flush(false); rc != 0) return rc;
            stored = 0;
            highest = 0;
            --i;
            continue;
        }
        n.insert(n.count(), key, rec, 0);
        stored += kl - dup - trail;
        highest = h;
    }
    if (int16_t rc = flush(true); rc != 0) return rc;
    // Interior levels until one node holds them all.
    const int32_t per_node = (kBlockSize - kInteriorEntries) / (kl + 8);
    while (level.size() > 1) {
        std::vector<Made> upper;
        // Rounded up. The offsets of all nodes of the level are allocated before the first is
        // written, since each names its right neighbour.
        const size_t nodes = (level.size() + static_cast<size_t>(per_node) - 1) / static_cast<size_t>(per_node);
        std::vector<uint32_t> offsets(nodes);
        for (size_t k = 0; k < nodes; ++k) {
            offsets[k] = file_->allocate();
            if (offsets[k] == 0) return fail(ev, index_codes::kFull, "Index (%s) is full: %s", dosname_, "the file reaches 4 GiB");
        }
        // Spread the entries evenly over the nodes.
        for (size_t k = 0; k < nodes; ++k) {
            // 100 entries over 3 nodes give the ranges 0-33, 33-66 and 66-100, the end not
            // included. No node gets more than per_node, and the last is not left nearly empty.
            const size_t from = level.size() * k / nodes, to = level.size() * (k + 1) / nodes;
            Node x;
            x.key_length = kl;
            x.attributes = nodes == 1 ? kRootNode : 0;
            x.left = k > 0 ? offsets[k - 1] : kNone;
            x.right = k + 1 < nodes ? offsets[k + 1] : kNone;
            for (size_t j = from; j < to; ++j) x.insert(x.count(), level[j].key.data(), level[j].record, level[j].offset);
            if (int16_t rc = write_node(ev, offsets[k], x); rc != 0) return rc;
            upper.push_back({offsets[k], level[to - 1].key, level[to - 1].record});
        }
        level.swap(upper);
    }
    // One node is left and it is the root. The path belonged to the old tree.
    info_.root = level.front().offset;
    depth_ = 0;
    return write_tag_header(ev);
}

// Only the root is set anew in the image kept in memory; the other bytes go back as they were read
// or defined.
int16_t cdx::write_tag_header(Environment* ev) {
    io::encode_u32(header_image_ + kRoot, info_.root);
    return file_->write_at(ev, header_, header_image_, kHeaderSize);
}

// Sets up a new tag in memory, its header image included; nothing is written until a tree is built
// for it. Without a table it becomes the tag directory, whose key length is fixed. With one, the
// key length comes from binding the expression, and an expression that cannot be kept up is
// refused.
int16_t cdx::define(Environment* ev, const char* name, const char* expression, const char* for_clause,
                    bool descending, bool unique, zeldbf* table, bool candidate) {
    std::memset(header_image_, 0, sizeof header_image_);
    std::snprintf(dosname_, sizeof dosname_, "%s", name ? name : "");
    for (char* c = dosname_; *c; ++c) *c = ascii::upper(*c);
    expression_ = expression ? expression : "";
    for_text_ = for_clause ? for_clause : "";
    const bool directory = !table;
    info_ = CdxTagInfo{};
    collation_ = "MACHINE";
    machine_collation_ = true;
    info_.options = static_cast<uint8_t>(kCompact | kCompound | (directory ? kDirectory : 0) |
                                         (unique ? kUnique : 0) | (candidate ? kCandidate : 0) |
                                         (for_text_.empty() ? 0 : kForClause));
    info_.descending = descending;
    info_.unique = unique;
    info_.candidate = candidate;
    descending_ = descending;
    first_per_key_ = unique;
    unwritable_ = nullptr;
    // The 2 are the zero bytes that close the two texts.
    if (expression_.size() + for_text_.size() + 2 > static_cast<size_t>(kExpressionAreaSize))
        return fail(ev, index_codes::kRefused, "Index (%s) refused: %s", dosname_, "expressions longer than 510 bytes");
    if (directory) {
        info_.key_length = kTagNameLength;
        info_.key_type = 'C';
    } else {
        // The key length follows from the expression bound to the table.
        info_.key_length = kMaxKeyLength;
        // This first binding serves to learn the form and length of the key. The length set above
        // is a placeholder, so a complaint about it is expected and not looked at; only an
        // expression that is not understood ends here.
        int16_t rc = bind(ev, table);
        if (rc != 0) return rc;
        if (!plan_->expr.understood())
            return fail(ev, index_codes::kRefused, "Index (%s) refused: %s", dosname_, unwritable_ ? unwritable_ : "key expression not understood");
        const char t = info_.key_type;
        // Numbers, dates and integers alike get 8-byte keys, so a new tag on an integer field
        // holds ordered doubles and not the 4-byte form.
        const int32_t kl = t == 'C' ? plan_->expr.key_length() : t == 'L' ? 1 : 8;
        if (kl < 1 || kl > kMaxWritableKey)
            return fail(ev, index_codes::kRefused, "Index (%s) refused: %s", dosname_, "key length out of range");
        info_.key_length = static_cast<uint16_t>(kl);
        if (plan_->form == KeyPlan::Form::kInt4) plan_->form = KeyPlan::Form::kInteger, info_.key_type = 'N';
        // Removes the mark the first binding may have left. The second one runs with the real
        // length, and its verdict counts.
        unwritable_ = nullptr;
        rc = bind(ev, table);
        if (rc != 0) return rc;
        if (plan_->form == KeyPlan::Form::kInt4) plan_->form = KeyPlan::Form::kInteger, info_.key_type = 'N';
        if (unwritable_)
            return fail(ev, index_codes::kRefused, "Index (%s) refused: %s", dosname_, unwritable_);
    }
    unsigned char* h = header_image_;
    io::encode_u16(h + kKeyLength, info_.key_length);
    h[kOptions] = info_.options;
    h[kSignature] = 1;
    io::encode_u16(h + kDescending, descending ? 1 : 0);
    // The length includes the closing zero, and the FOR clause starts right behind it: for the key
    // NAME this is 5, so the clause lies at offset 5. The zeros themselves are there already,
    // because the image was cleared.
    const uint16_t key_n = static_cast<uint16_t>(expression_.size() + 1);
    io::encode_u16(h + kKeyExprOffset, 0);
    io::encode_u16(h + kKeyExprLength, key_n);
    io::encode_u16(h + kForOffset, key_n);
    io::encode_u16(h + kForLength, static_cast<uint16_t>(for_text_.size() + 1));
    std::memcpy(h + kExpressionArea, expression_.data(), expression_.size());
    std::memcpy(h + kExpressionArea + key_n, for_text_.data(), for_text_.size());
    return 0;
}

// The tree anew from every record (FOR clause and unique rule applied),
// behind the end of the file; the header names it once it is written.
int16_t cdx::Reindex(Environment* ev, zeldbf* table) {
    // Collects key and record number of each record, sorts them and has build_tree() write the new
    // tree. An unwritable tag is refused before the table is moved.
    if (!table || !file_) return 0;
    if (unwritable_) return refuse_write(ev);
    RecordSource& source = record_source_of(*table);
    const int32_t count = std::max(source.record_count(ev), 0);
    const int32_t kl = info_.key_length;
    const size_t stride = 4 + static_cast<size_t>(kl);
    // The extra byte keeps the request above zero for an empty table. A shortage of memory gives a
    // null pointer here and becomes an error code rather than an exception.
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[static_cast<size_t>(count) * stride + 1]);
    if (!buffer) return fail(ev, codes::kIndexSortMemory, "Not enough memory for index sorting");
    unsigned char* const data = buffer.get();
    size_t kept = 0;
    if (count > 0) {
        source.rewind(ev);
        for (int32_t i = 0; i < count; ++i) {
            int16_t rc = source.load_next(ev);
            if (rc > 0) return rc;
            bool taken = true;
            // The key is built straight into the next free place. If the FOR clause leaves the
            // record out, `kept` stays as it is and the next record overwrites the place.
            unsigned char* e = data + kept * stride;
            key_of(nullptr, nullptr, 0, e + 4, &taken);
            if (!taken) continue;
            // Records are loaded in order from the first, so turn i has record i + 1.
            io::encode_u32(e, static_cast<uint32_t>(i + 1));
            ++kept;
        }
    }
    // The comparison is passed without captures and needs the key length from outside. One copy
    // per thread keeps two threads that reindex tags of different lengths apart.
    thread_local size_t t_key_length = 0;
    t_key_length = static_cast<size_t>(kl);
    sort_fixed_records(data, kept, stride, [](const void* a, const void* b) -> int32_t {
        const auto* x = static_cast<const unsigned char*>(a);
        const auto* y = static_cast<const unsigned char*>(b);
        // Equal keys are ordered by record number, the order the tree keeps and check() expects.
        // It also puts the lowest record first, the one a unique tag retains below.
        const int c = std::memcmp(x + 4, y + 4, t_key_length);
        if (c != 0) return c < 0 ? -1 : 1;
        const uint32_t rx = io::decode_u32(x), ry = io::decode_u32(y);
        return rx < ry ? -1 : (rx > ry ? 1 : 0);
    });
    // Keeps the first entry of each key and moves the survivors together. `out` counts them, so
    // out - 1 is the last one kept: A1 A3 B2 becomes A1 B2.
    if (info_.unique && kept > 0) {
        size_t out = 1;
        for (size_t i = 1; i < kept; ++i) {
            const unsigned char* r = data + i * stride;
            if (std::memcmp(r + 4, data + (out - 1) * stride + 4, static_cast<size_t>(kl)) == 0) continue;
            if (out != i) std::memmove(data + out * stride, r, stride);
            ++out;
        }
        kept = out;
    }
    // The new nodes go behind the end of the file and the header is changed last. If an error
    // comes before that, the header in the file still names the old tree.
    int16_t rc = build_tree(ev, data, static_cast<int64_t>(kept), static_cast<int32_t>(stride));
    depth_ = 0;
    return rc;
}

}  // namespace zel
