// ndx: one NDX index over a table. Key definition and key building live
// here; every tree algorithm is the shared B-tree's (btree.h), which reaches
// the NDX blocks through the store operations at the end of this file.
#include "util/number.h"
#include "zeldbf/index.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "frame/raise.h"
#include "index/bcd.h"
#include "index/btree.h"
#include "index/collation.h"
#include "index/entries_check.h"
#include "index/key_expr.h"
#include "index/ndx_format.h"
#include "index/node.h"
#include "index/record_source.h"
#include "io/coding.h"
#include "util/ascii.h"
#include "zeldbf/calendar.h"
#include "zeldbf/fields.h"

namespace zel {

namespace index {
// Hands the B-tree's block requests to the index's overridable operations.
class NdxHooks : public BTreeHooks {
public:
    explicit NdxHooks(ndx& owner) : owner_(owner) {}
    int16_t read_block(Environment* ev, node* n) override { return owner_.read_node_block(ev, n); }
    int16_t write_block(Environment* ev, node* n) override { return owner_.write_node_block(ev, n); }
    int16_t reserve_blocks(Environment* ev, int32_t count) override { return owner_.reserve_blocks(ev, count); }
    int32_t allocate_block() override { return owner_.allocate_block(); }
    void restart_blocks() override { owner_.restart_blocks(); }
    int32_t root_block() override { return owner_.root_block(); }
    void set_root_block(int32_t block) override { owner_.set_root_block(block); }
    int16_t write_header(Environment* ev) override { return owner_.write_header(ev); }
    bool child_in_range(int32_t block) override { return owner_.child_in_range(block); }
    int16_t damaged(Environment* ev, int32_t block, const char* why) override {
        return owner_.damaged(ev, block, why);
    }
    // Raised through the owner, so the message ends up in the index's own msg_ like its other
    // errors.
    int16_t no_memory(Environment* ev) override {
        return owner_.fail(ev, index_codes::kNoMemory, "Not enough memory for index nodes");
    }

private:
    ndx& owner_;
};
}  // namespace index

ZEL_CLASS_DEF(ndx, SOMObjectNewClass)

namespace {
// The root and next-block fields take four bytes in the anchor, but NDX block numbers end at
// 65535, so the low two bytes carry the whole number.
uint16_t low16(const unsigned char* anchor, int32_t at) { return io::decode_u16(anchor + at); }

// The key type letter goes with every anchor written, also over the anchor
// of another writer that left it 0 (TDbf needs it, dBASE reads the flag).
void stamp_key_type(unsigned char* anchor) {
    anchor[ndxfmt::kKeyType] = io::decode_u16(anchor + ndxfmt::kNumericFlag) != 0 ? 'N' : 'C';
}

// Anchor byte 8 as TDbf writes it: 0x10 in every file, 0x08 beside it in a
// descending one (dBASE III leaves the byte 0).
constexpr int32_t kNdxFlags = 8;
constexpr unsigned char kNdxDescending = 0x08;
constexpr unsigned char kNdxFlagsBase = 0x10;

// Shared by the whole process and not tied to one index: create_index reads it, so a value set
// once holds for each later creation until it is set again.
unsigned g_new_index_flags = 0;

// Julian day number of a YYYYMMDD text (a month or day past its end counts
// on); -1 when the text is not eight digits.
double julian_day(const char* text, size_t length) {
    int year = 0, month = 0, day = 0;
    if (length < 8 || !calendar::digits_date(text, &year, &month, &day)) return -1;
    return static_cast<double>(calendar::julian_day(year, month, day));
}

// The decimal value of a field's text (ends early at a zero byte).
// The value of a numeric field's bytes, as strtod reads them (at most 256).
double text_value(const char* data, size_t length) {
    return number::parse_double(data, length < 256 ? length : 256);
}
}  // namespace

// The tree keeps a reference to the hooks, so hooks_ has to be constructed first. Members are
// built in the order the class declares them, whatever the order written here, so hooks_ must stay
// declared ahead of tree_.
ndx::ndx() : hooks_(std::make_unique<index::NdxHooks>(*this)), tree_(std::make_unique<index::BTree>(*hooks_)) {
    ZEL_TRACE("ndx", "somDefaultInit");
}

// Skips the base class's set-up but still makes the hooks and the tree, because the methods and
// the destructor use tree_ without a null test.
ndx::ndx(som_uninit_t)
    : SOMObject(som_uninit),
      hooks_(std::make_unique<index::NdxHooks>(*this)),
      tree_(std::make_unique<index::BTree>(*hooks_)) {}

// The tree goes first, while the hooks it refers to and the file behind them still exist. The file
// is deleted only if create_index made it; one handed in through set or set_nfile belongs to the
// caller.
ndx::~ndx() {
    ZEL_TRACE("ndx", "somUninit");
    tree_.reset();
    if (owns_nfile_) delete nfile_;
}

// Raises the error with its text formatted into msg_ and hands the code back, so that callers can
// write "return fail(...)" in one step. The next failure overwrites msg_.
int16_t ndx::fail(Environment* ev, int16_t code, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    frame::raise_formatted(ev, code, msg_, sizeof msg_, fmt, args);
    va_end(args);
    return code;
}

// An anchor or key definition this index cannot use.
int16_t ndx::refuse(Environment* ev, const char* name, const char* fmt, ...) {
    char why[160];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(why, sizeof why, fmt, args);
    va_end(args);
    return fail(ev, index_codes::kRefused, "Index (%s) refused: %s", name, why);
}

// dosname_ is set at the end of a successful attach, so an error raised before that falls back to
// the file's own name.
const char* ndx::display_name() {
    if (dosname_[0]) return dosname_;
    return nfile_ ? nfile_->get_ndxname(nullptr) : "";
}

const char* ndx::key_expression() const { return reinterpret_cast<const char*>(anchor_ + ndxfmt::kKeyExpression); }

// The layout is a copy of what the anchor and the order fields say at this moment. It has to run
// again after the key length, the direction or the collation changes, or the tree would go on
// reading nodes by the old values.
int16_t ndx::configure_tree(Environment* ev) {
    index::NodeLayout layout;
    node_layout(&layout);
    if (!tree_->configure(layout)) return fail(ev, index_codes::kNoMemory, "Not enough memory for index nodes");
    return 0;
}

// ---- attaching an existing index -----------------------------------------------------------
#define ZEL_REFUSE(...) return refuse(ev, name, __VA_ARGS__)
// Reads the anchor and checks the geometry every later step relies on.
int16_t ndx::check_anchor(Environment* ev, ndxfile* file) {
    file->read_anchor(ev, anchor_);
    const char* name = file->get_ndxname(ev);
    if (!file->last_read_complete()) ZEL_REFUSE("shorter than its 512-byte anchor");
    const unsigned key_length = io::decode_u16(anchor_ + ndxfmt::kKeyLength);
    const unsigned max_keys = io::decode_u16(anchor_ + ndxfmt::kMaxKeys);
    const unsigned numeric = io::decode_u16(anchor_ + ndxfmt::kNumericFlag);
    const unsigned entry_size = io::decode_u16(anchor_ + ndxfmt::kEntrySize);
    if (numeric > 1) ZEL_REFUSE("key type flag %u", numeric);
    if (numeric == 1 && key_length != ndxfmt::kNumericKeyLength)
        ZEL_REFUSE("numeric key length %u (must be 8)", key_length);
    if (key_length < 1 || key_length > static_cast<unsigned>(ndxfmt::kMaxKeyLength))
        ZEL_REFUSE("key length %u outside 1 to 100", key_length);
    const int32_t want_entry = ndxfmt::entry_size_for(static_cast<int32_t>(key_length));
    if (static_cast<int32_t>(entry_size) != want_entry)
        ZEL_REFUSE("entry size %u (key length %u needs %d)", entry_size, key_length, want_entry);
    // At least two keys are needed for a node to split. The node header, the entries and 4 bytes
    // behind them must fit in the block, since the tree indexes its node buffer by these numbers.
    if (max_keys < 2 || ndxfmt::kNodeHeader + static_cast<int32_t>(max_keys) * want_entry + 4 > ndxfmt::kBlockSize)
        ZEL_REFUSE("%u keys per node do not fit a block", max_keys);
    const int64_t blocks = file->file_blocks();
    const unsigned next = low16(anchor_, ndxfmt::kNextAvailable);
    const unsigned root = low16(anchor_, ndxfmt::kRootBlock);
    // With root 0 and next block 1 the anchor describes an empty tree, so nothing follows the old
    // block numbers before Reindex has run. The anchor is changed in memory alone here.
    if (repair_) {
        // Rebuilt next: whatever the tree fields say is not used.
        io::encode_u32(anchor_ + ndxfmt::kRootBlock, 0);
        io::encode_u32(anchor_ + ndxfmt::kNextAvailable, 1);
    } else {
        // The next block may equal the block count, because the anchor itself is block 0: a file
        // of 5 blocks has nodes in 1 to 4 and its next block is 5. A root of 0 passes as an empty
        // index.
        if (next < 1 || static_cast<int64_t>(next) > blocks)
            ZEL_REFUSE("next block %u beyond the file (%lld blocks)", next, static_cast<long long>(blocks));
        if (root >= next) ZEL_REFUSE("root block %u beyond the file (%u blocks)", root, next);
    }
    // key_expression hands out this field as a C string, so without a zero byte inside it later
    // reads would run past the field.
    if (std::memchr(key_expression(), '\0', ndxfmt::kKeyExpressionSize) == nullptr)
        ZEL_REFUSE("key expression not terminated");
    key_form_ = numeric == 1 ? KeyForm::kReal : KeyForm::kBytes;
    first_per_key_ = anchor_[ndxfmt::kUniqueFlag] != 0;
    descending_ = (anchor_[kNdxFlags] & kNdxDescending) != 0;
    // NDX files keep their keys in byte order under every language driver
    // (TDbf's too).
    collation_weight_ = nullptr;
    collation_driver_ = 0;
    unwritable_ = nullptr;
    return 0;
}

void ndx::set_new_index_flags(unsigned flags) { g_new_index_flags = flags; }
unsigned ndx::new_index_flags() { return g_new_index_flags; }

// Without a weight table, as for NDX files, the keys compare in plain byte order.
int ndx::compare_keys(const unsigned char* a, const unsigned char* b, size_t n) const {
    return index::collate(collation_weight_, a, b, n);
}

// Takes the key order from the table's language driver. An unknown driver does not stop the index
// from being opened; it is marked unwritable, as an entry put in by the wrong order would not be
// found again. With no table, or with byte order asked for, the keys stay in byte order.
void ndx::take_driver_collation(zeldbf* table) {
    collation_weight_ = nullptr;
    collation_driver_ = 0;
    if (!table || mdx::byte_order_tags()) return;
    const index::Collation c = index::collation_of_driver(record_source_of(*table).language_driver());
    collation_weight_ = c.weight;
    collation_driver_ = c.weight ? c.driver : 0;
    if (!c.known)
        set_unwritable("its keys are in the order of language driver 0x%02X, which is not known", c.driver);
}

// Turns the key expression into the field addresses, lengths and types that make_key reads. An
// expression that is not understood returns 0 all the same: the index can still be read,
// key_count_ stays 0 and unwritable_ holds the reason. Callers must therefore look at understood()
// or unwritable_ and not at the code alone.
int16_t ndx::bind_expression(Environment* ev, zeldbf* table, const char* text, const index::KeyRules& rules,
                             const char* name) {
    struct Ctx {
        ndx* self;
        Environment* ev;
        const char* name;
    } ctx{this, ev, name};
    // bind takes a plain function with a context pointer, so the lambda captures nothing and gets
    // the index through ctx. ctx lives on this stack frame and serves for this one call. kRefuse
    // is turned into the refusal text with the index's name; other codes are raised as they come.
    auto raise = [](void* c, int16_t code, const char* message, const char* piece) -> int16_t {
        auto* x = static_cast<Ctx*>(c);
        if (code == index::kRefuse) return x->self->refuse(x->ev, x->name, message, piece);
        return x->self->fail(x->ev, code, message, piece);
    };
    if (!expr_) expr_ = std::make_unique<index::KeyExpression>();
    key_count_ = 0;
    expr_builds_ = false;
    int16_t rc = expr_->bind(ev, text, table, rules, raise, &ctx);
    if (rc != 0) return rc;
    if (!expr_->understood()) {
        set_unwritable("key expression %.80s not understood (%s)", text, expr_->why().c_str());
        return 0;
    }
    for (const index::KeyTerm& term : expr_->terms()) {
        if (key_count_ >= kMaxKeyFields) break;
        // The length is kept in one byte, so a longer term is held at 255.
        key_field_length_[key_count_] = static_cast<uint8_t>(term.length > 255 ? 255 : term.length);
        key_field_data_[key_count_] = term.data;
        key_field_type_[key_count_] = term.type;
        ++key_count_;
    }
    // Plain fields are copied byte by byte in make_key; an expression with anything more in it
    // goes through expr_->build.
    expr_builds_ = !expr_->plain();
    return 0;
}

// Opens an index without its table. No key fields are bound, so keys cannot be built from records,
// but the tree can be walked and searched. Going to the first entry also shows at once whether the
// blocks on the way down can be read.
int16_t ndx::set_file_only(Environment* ev, ndxfile* file) {
    nfile_ = file;
    key_count_ = 0;
    date_keys_ = false;
    if (!file) return fail(ev, index_codes::kRefused, "Index (%s) refused: %s", "", "no file");
    int16_t rc = check_anchor(ev, file);
    if (rc == 0) rc = configure_tree(ev);
    if (rc == 0 && root_block() != 0) rc = tree_->first(ev);
    if (rc == 0) set_dosname(ev, file->get_ndxname(ev));
    return rc;
}

// Attaches an existing index to its table: the anchor is checked, the expression bound to the
// fields, the two compared, and then the tree is set up and put on its first entry. check_anchor
// has to come before bind_expression, because it clears the unwritable mark that binding may set.
int16_t ndx::set(Environment* ev, ndxfile* file, zeldbf* table) {
    ZEL_TRACE("ndx", "set");
    nfile_ = file;
    key_count_ = 0;
    date_keys_ = false;
    if (!file || !table) return fail(ev, index_codes::kRefused, "Index (%s) refused: %s", "", "no file or table");
    const char* name = file->get_ndxname(ev);
    int16_t rc = check_anchor(ev, file);
    if (rc != 0) return rc;
    const unsigned key_length = io::decode_u16(anchor_ + ndxfmt::kKeyLength);
    const unsigned numeric = io::decode_u16(anchor_ + ndxfmt::kNumericFlag);
    const unsigned root = low16(anchor_, ndxfmt::kRootBlock);
    key_form_ = numeric == 1 ? KeyForm::kReal : KeyForm::kBytes;

    rc = bind_expression(ev, table, key_expression(), index::kNdxOpenRules, name);
    if (rc != 0) return rc;
    const int32_t total_length = expr_->key_length();
    // A numeric key is a sum of real numbers, so each term must be a bare number, float or date
    // field. One date among them sets date_keys_, which makes dates count as Julian days in keys
    // and lets search text be given as a date.
    for (const index::KeyTerm& term : expr_->terms()) {
        if (!expr_->understood()) break;
        const FieldKey fkey = field_type(term.type).key;
        if (numeric == 1 &&
            (!term.plain || (fkey != FieldKey::kNumber && fkey != FieldKey::kFloat && fkey != FieldKey::kDate)))
            ZEL_REFUSE("field %s of type %c in a numeric key", term.field->get_name(ev), term.type);
        if (numeric == 1 && fkey == FieldKey::kDate) date_keys_ = true;
    }
    if (expr_->understood() && expr_->terms().empty()) ZEL_REFUSE("key expression names no field");
    // A character key is its fields laid end to end, so their lengths must add up to the stored
    // length: fields of 10 and 5 bytes need a key of 15. Numeric keys are exempt, as they take 8
    // bytes whatever the field widths.
    if (expr_->understood() && numeric == 0 && total_length != static_cast<int32_t>(key_length))
        ZEL_REFUSE("key fields hold %d bytes, the key %u", total_length, key_length);
    rc = configure_tree(ev);
    if (rc != 0) return rc;
    if (root != 0) {
        rc = tree_->first(ev);
        if (rc != 0) return rc;
    }
    set_dosname(ev, name);
    return 0;
}

#undef ZEL_REFUSE

void ndx::node_layout(index::NodeLayout* out) {
    out->block_size = ndxfmt::kBlockSize;
    out->header_size = ndxfmt::kNodeHeader;
    out->entry_size = io::decode_u16(anchor_ + ndxfmt::kEntrySize);
    out->child_offset = ndxfmt::kEntryChild;
    out->record_offset = ndxfmt::kEntryRecord;
    out->key_offset = ndxfmt::kEntryKey;
    out->key_length = io::decode_u16(anchor_ + ndxfmt::kKeyLength);
    out->max_keys = io::decode_u16(anchor_ + ndxfmt::kMaxKeys);
    out->form = io::decode_u16(anchor_ + ndxfmt::kNumericFlag) != 0 ? index::KeyForm::kReal : index::KeyForm::kBytes;
    out->descending = descending_;
    out->weight = collation_weight_;
}

// ---- keys -----------------------------------------------------------------------------------------
int16_t ndx::build_key(Environment*, unsigned char* out) {
    ZEL_TRACE("ndx", "build_key");
    make_key(out, nullptr, nullptr, 0);
    return 0;
}

// The key of the record buffer, or (with `record`) of a copy of a record
// laid out as the buffer at `bound` that the key fields are bound to.
void ndx::make_key(unsigned char* out, const char* record, const char* bound, size_t length) const {
    auto data = [&](int i) { return index::rebased(key_field_data_[i], record, bound, length); };
    if (key_form_ == KeyForm::kBcd) {
        // One field: its digits as they stand; a sum through a real.
        if (const char* field = key_count_ == 1 ? data(0) : nullptr) {
            index::bcd::from_text(field, key_field_length_[0], out);
            return;
        }
        double sum = 0.0;
        for (int i = 0; i < key_count_; ++i)
            if (const char* field = data(i)) sum += text_value(field, key_field_length_[i]);
        char text[64];
        // %.15g keeps the text short whatever the sum (a huge one in exponent form).
        int n = std::snprintf(text, sizeof text, "%.15g", sum);
        if (n < 0) n = 0;
        if (n >= static_cast<int>(sizeof text)) n = static_cast<int>(sizeof text) - 1;
        index::bcd::from_text(text, static_cast<size_t>(n), out);
        return;
    }
    if (key_form_ == KeyForm::kReal) {
        double sum = 0.0;
        for (int i = 0; i < key_count_; ++i) {
            const char* field = data(i);
            if (!field) continue;
            if (date_keys_ && key_field_type_[i] == 'D') {
                // A date becomes its Julian day number, 20000101 for example 2451545. A blank or
                // malformed date gives -1 and is counted as 0, so it sorts ahead of real dates in
                // an ascending index.
                double jd = julian_day(field, key_field_length_[i]);
                sum += jd > 0 ? jd : 0.0;
            } else {
                // A number that does not convert (NaN included) keys as 0.
                const double v = text_value(field, key_field_length_[i]);
                sum += std::isnan(v) ? 0.0 : v;
            }
        }
        // Tested again after the adding, because two infinities of opposite sign sum to NaN even
        // when no single field was one. A NaN compares as neither smaller nor larger, and the tree
        // could not keep an order with it.
        io::encode_f64(out, std::isnan(sum) ? 0.0 : sum);
        return;
    }
    if (expr_builds_) {
        expr_->build(out, record, bound, length);
        return;
    }
    size_t at = 0;
    for (int i = 0; i < key_count_; ++i) {
        if (const char* field = data(i)) std::memcpy(out + at, field, key_field_length_[i]);
        else std::memset(out + at, ' ', key_field_length_[i]);
        at += key_field_length_[i];
    }
    out[at] = '\0';
}

// Gives the number behind a stored key; character keys give 0. A decimal key is written as a
// fraction with 15 digits and read back: digits 125000000000000 with exponent 2 become
// "0.125000000000000e2", which is 12.5.
double ndx::key_value(const unsigned char* key) const {
    if (key_form_ == KeyForm::kReal) return io::decode_f64(key);
    if (key_form_ != KeyForm::kBcd) return 0.0;
    const index::bcd::Canonical c = index::bcd::canonical(key);
    if (c.zero) return 0.0;
    char text[48];
    std::snprintf(text, sizeof text, "%s0.%015llue%d", c.negative ? "-" : "", static_cast<unsigned long long>(c.digits),
                  c.exponent);
    return std::strtod(text, nullptr);
}

size_t ndx::key_bytes() {
    return key_form_ == KeyForm::kReal ? ndxfmt::kNumericKeyLength : get_key_length(nullptr);
}

int16_t ndx::refuse_write(Environment* ev) {
    return fail(ev, index_codes::kNotWritable, "Index (%s) cannot be kept in step: %s", display_name(),
                unwritable_ ? unwritable_ : "");
}

// The text is formatted into the object's own buffer, so the arguments may be temporaries, as the
// reason from expr_->why() is. unwritable_ points to that buffer; a null pointer means the index
// may be changed.
void ndx::set_unwritable(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(unwritable_text_, sizeof unwritable_text_, fmt, args);
    va_end(args);
    unwritable_ = unwritable_text_;
}

// Turns search text into the form the tree compares. The result holds pointers and not copies:
// bytes points at the caller's text or, for a decimal key, at buf, so both must live until the
// search is over. A null text searches as an empty one.
void ndx::make_search_key(const char* text, unsigned char* buf, void* out) const {
    auto* k = static_cast<index::SearchKey*>(out);
    text = text ? text : "";
    k->bytes = reinterpret_cast<const unsigned char*>(text);
    k->length = static_cast<int32_t>(std::strlen(text));
    if (key_form_ == KeyForm::kBcd) {
        index::bcd::from_text(text, std::strlen(text), buf);
        k->bytes = buf;
        k->length = index::bcd::kKeyLength;
    } else if (key_form_ == KeyForm::kReal) {
        k->value = search_value(text);
    }
}

// With date keys, text that starts with eight digits forming a date is searched as its Julian day,
// so "20000101" looks for 2451545. Other text, "2451545" for example, is too short for a date and
// is taken as the number itself.
double ndx::search_value(const char* text) const {
    if (!text) return 0.0;
    if (date_keys_) {
        double jd = julian_day(text, std::strlen(text));
        if (jd > 0) return jd;
    }
    return std::strtod(text, nullptr);
}

int16_t ndx::is_numeric_key(Environment*) {
    return io::decode_u16(anchor_ + ndxfmt::kNumericFlag) != 0 ? 1 : 0;
}
int16_t ndx::is_unique_key(Environment*) { return anchor_[ndxfmt::kUniqueFlag] != 0 ? 1 : 0; }
uint16_t ndx::get_key_length(Environment*) { return io::decode_u16(anchor_ + ndxfmt::kKeyLength); }

// Sets the text in the anchor image alone; text too long for the field is cut so that the closing
// zero byte still fits.
void ndx::set_key_definition(Environment*, const char* expression) {
    std::snprintf(reinterpret_cast<char*>(anchor_ + ndxfmt::kKeyExpression), ndxfmt::kKeyExpressionSize, "%s",
                  expression ? expression : "");
}

// control_record_ names the record that active_key_ belongs to. update_key takes the active key as
// the record's old key when the numbers match, so the two have to be set together.
int16_t ndx::set_control_record(Environment*, int32_t record) {
    control_record_ = record;
    return 0;
}
int32_t ndx::get_control_record(Environment*) { return control_record_; }

// Copies at most kActiveKeySize - 1 bytes, so the closing zero has room. The pointer test and
// memmove allow a caller to pass the active key itself, or a pointer into it.
void ndx::set_active_key(Environment* ev, const unsigned char* key) {
    size_t n = get_key_length(ev);
    if (n > kActiveKeySize - 1) n = kActiveKeySize - 1;
    if (key != active_key_) std::memmove(active_key_, key, n);
    active_key_[n] = '\0';
}
unsigned char* ndx::get_active_key(Environment*) { return active_key_; }

// A null node drops the path, so the next access goes down from the root again. Any other node is
// ignored, since the tree keeps its own path.
void ndx::set_top_node(Environment*, node* n) {
    if (!n) tree_->drop_path();
}
// Loads the path to the first entry if there is none yet. The result is null for an empty index,
// which get_next_entry and get_prev_entry report as having no key node.
node* ndx::get_top_node(Environment* ev) {
    if (tree_->depth() == 0 && root_block() != 0) tree_->first(ev);
    return tree_->top();
}
void ndx::set_node(Environment*, node*) {}
node* ndx::get_node(Environment*) { return tree_->leaf(); }
const char* ndx::get_dosname(Environment*) { return dosname_; }
void ndx::set_dosname(Environment*, const char* text) {
    std::snprintf(dosname_, sizeof dosname_, "%s", text ? text : "");
}
void ndx::set_nfile(Environment*, ndxfile* file) { nfile_ = file; }
ndxfile* ndx::get_nfile(Environment*) { return nfile_; }
uint16_t ndx::get_key_count(Environment*) { return key_count_; }
void ndx::set_key_length(Environment*, int16_t field, uint8_t length) {
    if (field >= 0 && field < kMaxKeyFields) key_field_length_[field] = length;
}
void ndx::set_index_data_ptr(Environment*, int16_t field, char* address) {
    if (field >= 0 && field < kMaxKeyFields) key_field_data_[field] = address;
}
void ndx::set_key_count(Environment*, uint16_t count) {
    key_count_ = count > kMaxKeyFields ? kMaxKeyFields : count;
}
void ndx::free_nodes(Environment*) { tree_->drop_path(); }

// ---- search and stepping ----------------------------------------------------------------------------
int32_t ndx::find_entry(Environment* ev, const char* key, node* n, int32_t mode) {
    ZEL_TRACE("ndx", "find_entry");
    if (!n) {
        fail(ev, codes::kNoKeyNode, "No key node yet");
        return codes::kNoKeyNode;
    }
    index::SearchKey k;
    unsigned char buf[index::bcd::kKeyLength];
    make_search_key(key, buf, &k);
    int32_t result = 0;
    int16_t rc = tree_->find(ev, k, mode, &result);
    if (rc != 0) return rc;
    node* leaf = tree_->leaf();
    // The position can lie before the first or behind the last key after a search that found
    // nothing there, and then there is no key to copy.
    if (leaf && leaf->pos() >= 1 && leaf->pos() <= tree_->keys(*leaf))
        set_active_key(ev, tree_->key(*leaf, leaf->pos()));
    return result;
}

// Stepping goes through the entry operations, so that a tag reports its
// own codes at either end.
int32_t ndx::get_next_key(Environment* ev) { return get_next_entry(ev, get_top_node(ev)); }
int32_t ndx::get_prev_key(Environment* ev) { return get_prev_entry(ev, get_top_node(ev)); }

// Both the end of the index and a failed read return -1. The kNoKey error is raised for the end
// alone; a code from the tree is not turned into it.
int32_t ndx::next_key_step(Environment* ev) {
    int32_t rec = -1;
    int16_t rc = tree_->next(ev, &rec);
    if (rc != 0) return -1;
    if (rec == -1) fail(ev, codes::kNoKey, "No key node yet");
    return rec;
}

int32_t ndx::prev_key_step(Environment* ev) {
    node* leaf = tree_->leaf();
    // Noted before the step, because prev moves the path: it tells an index that was not on an
    // entry from one that was on its first, and the two get different texts.
    bool before_first = leaf == nullptr || leaf->pos() < 1;
    int32_t rec = -1;
    int16_t rc = tree_->prev(ev, &rec);
    if (rc != 0) return -1;
    if (rec == -1) fail(ev, codes::kNoKey, before_first ? "No previous key node yet" : "No previous record key yet");
    return rec;
}

int32_t ndx::get_next_entry(Environment* ev, node* n) {
    ZEL_TRACE("ndx", "get_next_entry");
    if (!n) {
        fail(ev, codes::kNoKey, "No key node yet");
        return -1;
    }
    return next_key_step(ev);
}

int32_t ndx::get_prev_entry(Environment* ev, node* n) {
    ZEL_TRACE("ndx", "get_prev_entry");
    if (!n) {
        fail(ev, codes::kNoKey, "No previous key node yet");
        return -1;
    }
    return prev_key_step(ev);
}

void ndx::position_at_first_index(Environment* ev) {
    ZEL_TRACE("ndx", "position_at_first_index");
    tree_->first(ev);
}

void ndx::position_at_last_index(Environment* ev) {
    ZEL_TRACE("ndx", "position_at_last_index");
    tree_->last(ev);
}

// Returns 1 if an entry has this key, 0 if none has, and the negated code if the search failed, so
// callers must test for a negative result first. With kExists the tree answers -2 for a key that
// is there. The search moves the path.
int32_t ndx::key_exists(Environment* ev, const unsigned char* key) {
    if (root_block() == 0) return 0;
    int32_t result = 0;
    int16_t rc = tree_->find(ev, tree_->whole_key(key), index::kExists, &result);
    if (rc != 0) return -rc;
    return result == -2 ? 1 : 0;
}

// Visits the entries in index order from the first. The visitor ends the walk by returning false,
// which still gives 0; the path then stands on the entry it stopped at. The key pointer lies in
// the leaf, so a visitor that wants the key later has to copy it.
int16_t ndx::walk(Environment* ev, bool (*visit)(void*, const unsigned char*, int32_t), void* ctx) {
    int16_t rc = tree_->first(ev);
    while (rc == 0) {
        int32_t rec = -1;
        rc = tree_->next(ev, &rec);
        if (rc != 0 || rec == -1) break;
        node* leaf = tree_->leaf();
        if (!visit(ctx, tree_->key(*leaf, leaf->pos()), rec)) break;
    }
    return rc;
}

// Unlike find_entry, this keeps the error code apart from the record number and leaves the active
// key alone. An empty index gives record 0 with code 0.
int16_t ndx::seek(Environment* ev, const char* text, int32_t* record) {
    *record = 0;
    if (root_block() == 0) return 0;
    index::SearchKey k;
    unsigned char buf[index::bcd::kKeyLength];
    make_search_key(text, buf, &k);
    return tree_->find(ev, k, index::kSeek, record);
}

// A direction of 0 steps forward, like the positive ones.
int16_t ndx::step(Environment* ev, int direction, int32_t* record) {
    return direction >= 0 ? tree_->next(ev, record) : tree_->prev(ev, record);
}

int16_t ndx::position_on(Environment* ev, const unsigned char* key, int32_t record, bool* found) {
    *found = false;
    if (root_block() == 0) return 0;
    return tree_->locate(ev, key, record, found);
}

// The record of the entry the path stands on, or 0 when it stands on none. It reads nodes already
// in memory and does not move.
int32_t ndx::entry_record() const {
    node* leaf = tree_->leaf();
    if (!leaf || leaf->pos() < 1 || leaf->pos() > tree_->keys(*leaf)) return 0;
    return tree_->record(*leaf, leaf->pos());
}

// An insert splits at most one node on each level and may add a new root, so a path of depth 3
// needs up to 4 blocks. Without a path the depth is not known and the greatest allowed one is
// assumed; an empty index needs its first block alone. Asking beforehand means a full index is
// refused before a node is touched.
int16_t ndx::room_for_insert(Environment* ev) {
    int32_t need = tree_->depth() > 0 ? tree_->depth() + 1 : index::BTree::kMaxDepth + 1;
    if (root_block() == 0) need = 1;
    return reserve_blocks(ev, need);
}

// First verifies the tree and collects its entries, then goes through the table and compares each
// record's key with the one held. It changes nothing in the file, but it moves the table to other
// records, overwrites scratch_key_ and drops the path. Without a table the tree alone is checked.
// The result is true if no problem was noted.
bool ndx::check(Environment* ev, zeldbf* table, std::string* report) {
    struct Collect : index::BTree::Verifier {
        std::string* report;
        int problems = 0;
        size_t key_length = 0;
        std::vector<unsigned char> keys;
        std::vector<int32_t> records;
        void note(const std::string& line) {
            // Each problem is counted but only the first 20 are written out, so a badly damaged
            // index does not give a report as long as the table; the last line tells how many more
            // there were.
            if (++problems <= 20) *report += line + "\n";
        }
        void problem(int32_t block, const char* what) override {
            note("block " + std::to_string(block) + ": " + what);
        }
        void entry(const unsigned char* key, int32_t record) override {
            // The keys lie end to end in one array, so entry i starts at i * key_length and
            // belongs to records[i].
            keys.insert(keys.end(), key, key + key_length);
            records.push_back(record);
        }
    } out;
    std::string scratch;
    out.report = report ? report : &scratch;
    out.key_length = key_bytes();
    int16_t rc = tree_->verify(ev, block_limit(), out);
    tree_->drop_path();
    if (rc != 0) out.note("tree cannot be read: code " + std::to_string(rc));
    if (!table) return out.problems == 0;
    RecordSource& records = record_source_of(*table);
    const int32_t count = records.record_count(ev);
    const std::vector<int64_t> entry_of =
        index::entries_by_record(out.records, count, [&](const std::string& text) { out.note(text); });
    // Keys that cannot be built here are not compared; the entries still are.
    const bool compare_keys = !(unwritable_ && key_count_ == 0);
    for (int32_t r = 1; r <= count; ++r) {
        if (records.go_to(ev, r) != 0) {
            out.note("record " + std::to_string(r) + " cannot be read");
            continue;
        }
        // The place of the record's entry in the collected list, counted from 0; a negative value
        // means that the record has none.
        int64_t at = entry_of[static_cast<size_t>(r)];
        if (at < 0 && !compare_keys) {
            out.note("record " + std::to_string(r) + " has no entry");
            continue;
        }
        if (!compare_keys) continue;
        if (at < 0) {
            // A unique index holds the first record of each key alone.
            if (is_unique_key(ev)) {
                build_key(ev, scratch_key_);
                if (key_exists(ev, scratch_key_) == 1) continue;
            }
            out.note("record " + std::to_string(r) + " has no entry");
            continue;
        }
        build_key(ev, scratch_key_);
        const unsigned char* held = out.keys.data() + static_cast<size_t>(at) * out.key_length;
        bool same = tree_->compare(tree_->whole_key(scratch_key_), held) == 0;
        // For character keys the comparison above is not enough, because under a collation
        // different bytes can count as equal. They must match byte for byte, while numeric keys
        // are compared by value.
        if (key_form_ == KeyForm::kBytes) same = std::memcmp(scratch_key_, held, out.key_length) == 0;
        if (!same) out.note("record " + std::to_string(r) + " has an entry with another key");
    }
    if (out.problems > 20) *out.report += "... " + std::to_string(out.problems - 20) + " more\n";
    return out.problems == 0;
}

int32_t ndx::blocks_for_insert() const { return tree_->blocks_for_insert(); }
int16_t ndx::check_room(Environment* ev, int32_t count) { return reserve_blocks(ev, count); }

// ---- changes -------------------------------------------------------------------------------------
int16_t ndx::add_entry(Environment* ev, const unsigned char* key, int32_t record) {
    ZEL_TRACE("ndx", "add_entry");
    set_active_key(ev, key);
    return tree_->insert(ev, key, record);
}

// Puts an entry into a node on the current path, at that node's position: a is its child and the
// one the path follows, b the child after it, c the record. A node that is not on the path returns
// 0 and changes nothing.
int16_t ndx::update_entry(Environment* ev, node* n, const unsigned char* key, int32_t a, int32_t b, int32_t c) {
    ZEL_TRACE("ndx", "update_entry");
    int level = tree_->level_of(n);
    if (level < 0) return 0;
    int32_t need = tree_->blocks_for_insert();
    int16_t rc = need > 0 ? reserve_blocks(ev, need) : 0;
    if (rc != 0) return rc;
    index::BTree::Entry entry;
    entry.child = a;
    entry.record = c;
    entry.key = key;
    entry.next_child = b;
    entry.follow = a;
    rc = tree_->insert_at(ev, level, n->pos(), entry);
    // If the insert could take new blocks, the next free block may have moved, so the header is
    // written even when the insert failed. The first error is the one returned.
    if (need > 0) {
        int16_t hrc = write_header(ev);
        if (rc == 0) rc = hrc;
    }
    return rc;
}

int16_t ndx::del_entry(Environment* ev) {
    ZEL_TRACE("ndx", "del_entry");
    return tree_->remove_current(ev);
}

// Adds the entry for a new record from the record buffer, then notes record and key as the pair a
// later update_key or remove_written_key starts from.
int16_t ndx::write_key(Environment* ev, int32_t record) {
    ZEL_TRACE("ndx", "write_key");
    build_key(ev, scratch_key_);
    int16_t rc = add_entry(ev, scratch_key_, record);
    control_record_ = record;
    set_active_key(ev, scratch_key_);
    return rc;
}

// Replaces the record's entry by one with its key as the record buffer
// holds it now. The old entry is found by the old key (the active key) and
// the record number; when that does not lead to it, every entry is looked at,
// so that a record never keeps two entries.
int16_t ndx::update_key(Environment* ev, int32_t record) {
    ZEL_TRACE("ndx", "update_key");
    build_key(ev, scratch_key_);
    const size_t n = key_bytes();
    const bool known = control_record_ == record;
    // The key did not change, so the tree is left alone. This holds only if the active key belongs
    // to this record; otherwise the comparison says nothing about the entry in the tree.
    if (known && std::memcmp(scratch_key_, active_key_, n) == 0) return 0;
    bool found = false;
    int16_t rc = 0;
    if (root_block() != 0) {
        // When another record was active, the old key is not known, and the new key is the best
        // place to start looking. The old entry is removed before the new one goes in.
        rc = tree_->locate(ev, known ? active_key_ : scratch_key_, record, &found);
        if (rc == 0 && found) rc = tree_->remove_current(ev);
    }
    if (rc != 0) return rc;
    rc = add_entry(ev, scratch_key_, record);
    control_record_ = record;
    return rc;
}

// An index that holds the first record of each key: the record's entry
// leaves its old key and joins the new one by that rule. The old key's run of
// equal keys tells whether the record held it; only a key that no entry
// holds any more sends the search for the record's entry through the whole
// index (as update_key does), and only a key the record held last is handed
// on (*vacated).
int16_t ndx::update_first_key(Environment* ev, int32_t record, unsigned char* old_key, bool* vacated) {
    ZEL_TRACE("ndx", "update_first_key");
    *vacated = false;
    build_key(ev, scratch_key_);
    const size_t n = key_bytes();
    const bool known = control_record_ == record;
    if (known && std::memcmp(scratch_key_, active_key_, n) == 0) return 0;
    int16_t rc = 0;
    if (root_block() != 0) {
        bool found = false;
        // Three outcomes for a known old key: the entry is found and will be removed; it is not
        // found but another record holds the key, so this record had no entry; or nobody holds the
        // key, and the whole index is searched. If records 3 and 8 share a key and 8 changes, the
        // entry belongs to 3 and nothing is removed.
        if (known) {
            int32_t at = 0;
            rc = tree_->find(ev, tree_->whole_key(active_key_), record, &at);
            found = rc == 0 && at == record;
            if (rc == 0 && !found) {
                const int32_t held = key_exists(ev, active_key_);
                if (held < 0) rc = static_cast<int16_t>(-held);
                else if (held == 0) rc = tree_->locate(ev, scratch_key_, record, &found);
            }
        } else {
            rc = tree_->locate(ev, scratch_key_, record, &found);
        }
        if (rc == 0 && found) rc = tree_->remove_current(ev);
        // The old key is handed back only if this record's entry went and no equal key is left.
        // The caller can then give that key to another record that has it. When the old key was
        // not known, there is nothing to hand back.
        if (rc == 0 && found && known) {
            const int32_t left = key_exists(ev, active_key_);
            if (left < 0) rc = static_cast<int16_t>(-left);
            if (left == 0) {
                std::memcpy(old_key, active_key_, n);
                *vacated = true;
            }
        }
    }
    if (rc != 0) return rc;
    // Set before give_entry, which compares its record with control_record_ to decide whether the
    // path must be brought back afterwards.
    control_record_ = record;
    set_active_key(ev, scratch_key_);
    return give_entry(ev, active_key_, record);
}

// Enters a key under the rule that the lowest record number holds it. If record 9 holds the key
// and 4 is offered, 9's entry is removed and 4's goes in; if 3 holds it, nothing is changed. The
// index is left standing on the control record's key either way.
int16_t ndx::give_entry(Environment* ev, const unsigned char* key, int32_t record) {
    ZEL_TRACE("ndx", "give_entry");
    if (root_block() != 0) {
        int32_t holder = 0;
        int16_t rc = tree_->find(ev, tree_->whole_key(key), index::kSeek, &holder);
        if (rc != 0) return rc;
        node* leaf = tree_->leaf();
        // The search can end on a neighbouring entry with another key, so the key under the path
        // is compared before its holder is believed.
        if (holder > 0 && leaf && leaf->pos() >= 1 && leaf->pos() <= tree_->keys(*leaf) &&
            tree_->compare(tree_->whole_key(key), tree_->key(*leaf, leaf->pos())) == 0) {
            if (holder <= record) return stand_on_control_record(ev);
            rc = tree_->remove_current(ev);
            if (rc != 0) return rc;
        }
    }
    int16_t rc = tree_->insert(ev, key, record);
    if (rc != 0) return rc;
    return record == control_record_ ? 0 : stand_on_control_record(ev);
}

// The path back on the entry of the record the index follows, so that
// stepping goes on from there (after a change elsewhere in the tree).
int16_t ndx::stand_on_control_record(Environment* ev) {
    if (control_record_ < 1 || root_block() == 0) return 0;
    int32_t at = 0;
    return tree_->find(ev, tree_->whole_key(active_key_), control_record_, &at);
}

// Tells whether a record given as raw bytes has this key, by the tree's own comparison. The key is
// built in a local buffer, so the active and scratch keys stay as they are.
bool ndx::record_has_key(const char* bytes, const char* bound, size_t length, const unsigned char* key) {
    unsigned char built[kActiveKeySize];
    make_key(built, bytes, bound, length);
    return tree_->compare(tree_->whole_key(built), key) == 0;
}

// Takes out the entry of the record last written. If the index has gone on to another record, the
// active key is no longer this record's, and nothing is removed.
int16_t ndx::remove_written_key(Environment* ev, int32_t record) {
    if (control_record_ != record || root_block() == 0) return 0;
    bool found = false;
    int16_t rc = tree_->locate(ev, active_key_, record, &found);
    if (rc == 0 && found) rc = tree_->remove_current(ev);
    return rc;
}

// Takes up the tree as another writer left it. The path goes first, as its nodes may be out of
// date. The anchor is read into a copy and checked, so a short read or bad block numbers leave
// anchor_ as it was. Only root and next block are taken over; the key geometry stays that of the
// attach.
int16_t ndx::reload(Environment* ev) {
    if (!nfile_) return 0;
    tree_->drop_path();
    unsigned char image[kAnchorSize];
    std::memcpy(image, anchor_, sizeof image);
    nfile_->read_anchor(ev, image);
    if (!nfile_->last_read_complete()) return damaged(ev, 0, "anchor cannot be read whole");
    const unsigned next = low16(image, ndxfmt::kNextAvailable);
    const unsigned root = low16(image, ndxfmt::kRootBlock);
    const int64_t blocks = nfile_->file_blocks();
    if (next < 1 || static_cast<int64_t>(next) > blocks || root >= next)
        return damaged(ev, 0, "root or next block beyond the file");
    std::memcpy(anchor_ + ndxfmt::kRootBlock, image + ndxfmt::kRootBlock, 4);
    std::memcpy(anchor_ + ndxfmt::kNextAvailable, image + ndxfmt::kNextAvailable, 4);
    note_others_writes();
    return 0;
}

// Compares the file's count of foreign writes with the count noted at the last reload or
// note_others_writes; any difference means that blocks in memory may be out of date.
bool ndx::written_by_others() const { return nfile_ && nfile_->writes_by_others() != others_seen_; }

void ndx::note_others_writes() { others_seen_ = nfile_ ? nfile_->writes_by_others() : 0; }

int16_t ndx::close_index(Environment* ev) {
    ZEL_TRACE("ndx", "close_index");
    tree_->drop_path();
    return nfile_ ? nfile_->mclose(ev) : 0;
}

// ---- rebuild and creation -------------------------------------------------------------------------
namespace {
// The order the rebuild's sort follows (the sort takes a plain comparison
// function; one rebuild runs at a time per thread).
struct RebuildOrder {
    index::KeyForm form = index::KeyForm::kBytes;
    size_t key_length = 0;
    bool descending = false;
    const unsigned char* weight = nullptr;  // collation of character keys
};
thread_local RebuildOrder g_rebuild_order;

// Key order as the tree has it; equal keys by record number, so that they
// come out in record order, as appends leave them.
int32_t compare_for_rebuild(const void* a, const void* b) {
    const auto* x = static_cast<const unsigned char*>(a);
    const auto* y = static_cast<const unsigned char*>(b);
    const RebuildOrder& o = g_rebuild_order;
    int c = 0;
    if (o.form == index::KeyForm::kBytes) {
        c = index::collate(o.weight, x + 4, y + 4, o.key_length);
    } else if (o.form == index::KeyForm::kReal) {
        const double u = io::decode_f64(x + 4), v = io::decode_f64(y + 4);
        c = u < v ? -1 : (u > v ? 1 : 0);
    } else {
        c = index::bcd::compare(x + 4, y + 4);
    }
    if (c != 0) return (c < 0) != o.descending ? -1 : 1;
    const uint32_t rx = io::decode_u32(x), ry = io::decode_u32(y);
    return rx < ry ? -1 : (rx > ry ? 1 : 0);
}
}  // namespace

// Sorts by the same rules as the tree, taken from its layout, since bulk_load relies on that
// order. The stride is 4 bytes for the record number plus the key length. Returns how many items
// are to be loaded.
int64_t ndx::sort_for_rebuild(unsigned char* records, size_t count, size_t stride) {
    g_rebuild_order.form = tree_->layout().form;
    g_rebuild_order.key_length = stride - 4;
    g_rebuild_order.descending = tree_->layout().descending;
    g_rebuild_order.weight = tree_->layout().weight;
    sort_fixed_records(records, count, stride, compare_for_rebuild);
    if (!is_unique_key(nullptr) || count == 0) return static_cast<int64_t>(count);
    // A unique index keeps the first record of each key.
    size_t kept = 1;
    // Drops repeated keys in place by comparing each item with the last one kept. Sorted items
    // A/1, A/4, B/2 become A/1, B/2 and kept is 2; as equal keys come in record order, the lowest
    // record stays.
    for (size_t i = 1; i < count; ++i) {
        const unsigned char* r = records + i * stride;
        const unsigned char* last = records + (kept - 1) * stride;
        if (tree_->compare(tree_->whole_key(r + 4), last + 4) == 0) continue;
        if (kept != i) std::memmove(records + kept * stride, r, stride);
        ++kept;
    }
    return static_cast<int64_t>(kept);
}

// Reads the whole table, builds one item per record, sorts the items and loads a new tree from
// them in one go. Memory grows with the table: a million records with 20-byte keys take 24 MB. The
// table is left at the last record read.
int16_t ndx::Reindex(Environment* ev, zeldbf* table) {
    ZEL_TRACE("ndx", "Reindex");
    if (!table || !nfile_) return 0;
    // Keys that cannot be built are never written over the tree.
    if (unwritable_) return refuse_write(ev);
    RecordSource& source = record_source_of(*table);
    const int32_t count = std::max(source.record_count(ev), 0);
    const size_t key_length = key_bytes();
    const size_t stride = 4 + key_length;
    // The extra byte keeps the request above zero for an empty table, where malloc could return
    // null without being out of memory.
    unsigned char* records = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(count) * stride + 1));
    if (!records) return fail(ev, codes::kIndexSortMemory, "Not enough memory for index sorting");
    tree_->drop_path();
    if (count > 0) {
        source.rewind(ev);
        for (int32_t i = 0; i < count; ++i) {
            int16_t rc = source.load_next(ev);
            if (rc > 0) {
                std::free(records);
                return rc;
            }
            unsigned char* r = records + static_cast<size_t>(i) * stride;
            // Records are read in table order from the start, so the loop counter plus one is the
            // record number.
            io::encode_u32(r, static_cast<uint32_t>(i + 1));
            build_key(ev, scratch_key_);
            std::memcpy(r + 4, scratch_key_, key_length);
        }
    }
    int64_t kept = sort_for_rebuild(records, static_cast<size_t>(count), stride);
    int16_t rc = tree_->bulk_load(ev, records, kept, static_cast<int32_t>(stride));
    std::free(records);
    // The anchor names the new tree only once all of it was written.
    if (rc != 0) return rc;
    rc = write_header(ev);
    // The next block is also the number of blocks in use, the anchor included, so the file is set
    // to end behind the last node of the new tree.
    nfile_->change_file_size(ev, low16(anchor_, ndxfmt::kNextAvailable));
    return rc;
}

// Defines a new index over the table, creates its file and fills it if the table has records. The
// anchor image is built and checked in full before the file is created, so a bad expression or key
// length does not touch an existing file of that name.
int16_t ndx::create_index(Environment* ev, zeldbf* table, const char* file_name, const char* expression) {
    ZEL_TRACE("ndx", "create_index");
    std::memset(anchor_, 0, sizeof anchor_);
    key_count_ = 0;
    date_keys_ = false;
    // The caller's text stays as it is: work on an upper-case copy.
    char work[ndxfmt::kKeyExpressionSize];
    std::snprintf(work, sizeof work, "%s", expression ? expression : "");
    for (char* p = work; *p; ++p) *p = ascii::upper(*p);
    set_key_definition(ev, work);
    if (!table) return fail(ev, codes::kKeyTooShort, "Key length too short");
    if (int16_t rc = bind_expression(ev, table, work, index::kNdxDefineRules, file_name ? file_name : ""); rc != 0)
        return rc;
    // When an existing index is opened, an expression that is not understood leaves it readable; a
    // new index would have no keys at all, so here it is refused. The mark is cleared because it
    // would outlast the refused creation.
    if (unwritable_) {
        unwritable_ = nullptr;
        return fail(ev, index_codes::kRefused, "Index (%s) refused: key expression %s not understood (%s)",
                    file_name ? file_name : "", work, expr_->why().c_str());
    }
    if (key_count_ == 0) return fail(ev, codes::kKeyTooShort, "Key length too short");
    bool all_numeric = true;
    // One term that is not a plain N field makes the whole key a character key. The list cannot be
    // empty here, as key_count_ was tested just above.
    for (const index::KeyTerm& term : expr_->terms()) all_numeric = all_numeric && term.plain && term.type == 'N';
    int32_t key_length = expr_->key_length();
    const char key_type = all_numeric ? 'N' : 'C';
    const bool numeric = key_type == 'N';
    if (numeric) key_length = ndxfmt::kNumericKeyLength;
    // Rounded up to a multiple of 4: a key of 10 bytes takes 12 and its entry 20, with 8 bytes for
    // child block and record number. The stored key length stays 10. A 101-byte key rounds to 104
    // and is too long.
    const int32_t rounded = (key_length + 3) & ~3;
    if (rounded > ndxfmt::kMaxKeyLength) return fail(ev, codes::kKeyTooLong, "Key length too long");
    if (key_length < 1) return fail(ev, codes::kKeyTooShort, "Key length too short");
    const int32_t entry_size = rounded + 8;
    io::encode_u16(anchor_ + ndxfmt::kKeyLength, static_cast<uint16_t>(key_length));
    io::encode_u16(anchor_ + ndxfmt::kMaxKeys, static_cast<uint16_t>(ndxfmt::max_keys_for(entry_size)));
    io::encode_u16(anchor_ + ndxfmt::kNumericFlag, numeric ? 1 : 0);
    io::encode_u16(anchor_ + ndxfmt::kEntrySize, static_cast<uint16_t>(entry_size));
    key_form_ = numeric ? KeyForm::kReal : KeyForm::kBytes;
    unwritable_ = nullptr;
    collation_weight_ = nullptr;
    collation_driver_ = 0;
    // Descending and unique files as TDbf marks them.
    descending_ = (g_new_index_flags & kNewDescending) != 0;
    first_per_key_ = (g_new_index_flags & kNewUnique) != 0;
    if (descending_) anchor_[kNdxFlags] = kNdxFlagsBase | kNdxDescending;
    anchor_[ndxfmt::kUniqueFlag] = first_per_key_ ? 1 : 0;
    io::encode_u32(anchor_ + ndxfmt::kRootBlock, 0);
    io::encode_u32(anchor_ + ndxfmt::kNextAvailable, 1);

    // A file made by an earlier call is deleted before it is replaced; one that came from outside
    // is just let go.
    if (owns_nfile_) delete nfile_;
    nfile_ = som_new<ndxfile>();
    owns_nfile_ = true;
    if (nfile_->mcreate(ev, file_name) != 0) return fail(ev, codes::kNdxCreate, "NDXFile Create failed");
    nfile_->set_ndxname(ev, file_name);
    set_dosname(ev, file_name);
    stamp_key_type(anchor_);
    if (nfile_->write_anchor(ev, anchor_) != 0) return fail(ev, codes::kNdxCreate, "NDXFile Create failed");
    // Follows the anchor write because the layout is read from the finished anchor fields, and has
    // to come before Reindex, which sorts and loads by that layout.
    int16_t rc = configure_tree(ev);
    if (rc != 0) return rc;
    if (record_source_of(*table).record_count(ev) > 0) return Reindex(ev, table);
    return 0;
}

// ---- the NDX block store ---------------------------------------------------------------------------
int16_t ndx::read_node_block(Environment* ev, node* n) {
    if (!nfile_) return damaged(ev, n->block(), "no file");
    nfile_->get_index_rec(ev, n);
    if (!nfile_->last_read_complete()) return damaged(ev, n->block(), "block cannot be read whole");
    return 0;
}

int16_t ndx::write_node_block(Environment* ev, node* n) {
    if (!nfile_) return damaged(ev, n->block(), "no file");
    return nfile_->write_node(ev, n);
}

// Checks for room and sets nothing aside: allocate_block takes the blocks one by one afterwards.
// The sum is made in 64 bits, so a large count cannot wrap past the limit.
int16_t ndx::reserve_blocks(Environment* ev, int32_t count) {
    int64_t next = low16(anchor_, ndxfmt::kNextAvailable);
    if (count < 0 || next + count > ndxfmt::kMaxBlocks)
        return fail(ev, index_codes::kFull, "Index (%s) is full: block numbers end at 65535", display_name());
    return 0;
}

// Hands out the next block and counts it in the anchor image; the file learns of it with
// write_header. There is no limit test here, so reserve_blocks has to be asked first: behind block
// 65535 the 16-bit field would wrap to 0.
int32_t ndx::allocate_block() {
    int32_t block = low16(anchor_, ndxfmt::kNextAvailable);
    io::encode_u16(anchor_ + ndxfmt::kNextAvailable, static_cast<uint16_t>(block + 1));
    return block;
}

// Block 0 is the anchor, so the first node goes into block 1.
void ndx::restart_blocks() { io::encode_u16(anchor_ + ndxfmt::kNextAvailable, 1); }
int32_t ndx::root_block() { return low16(anchor_, ndxfmt::kRootBlock); }
void ndx::set_root_block(int32_t block) {
    io::encode_u16(anchor_ + ndxfmt::kRootBlock, static_cast<uint16_t>(block));
}

// An index without a file returns 0 and writes nothing. The key type letter is stamped here so
// that each header written after a change carries it.
int16_t ndx::write_header(Environment* ev) {
    if (!nfile_) return 0;
    stamp_key_type(anchor_);
    return nfile_->write_anchor(ev, anchor_);
}

// The first number that is not in use: blocks run from 1 up to one below this.
int32_t ndx::block_limit() { return low16(anchor_, ndxfmt::kNextAvailable); }

// Accepts blocks that have been given out. 0 is the anchor, and a number at or above the next free
// block would lead the tree to bytes that are not its nodes.
bool ndx::child_in_range(int32_t block) {
    return block >= 1 && block < static_cast<int32_t>(low16(anchor_, ndxfmt::kNextAvailable));
}

int16_t ndx::damaged(Environment* ev, int32_t block, const char* why) {
    return fail(ev, index_codes::kDamaged, "Index (%s) damaged at block %d: %s", display_name(), block, why);
}

}  // namespace zel
