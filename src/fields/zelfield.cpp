// zelfield (the field base class) and list (the cell of a linked list).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/ascii.h"
#include "util/copy.h"
#include "zeldbf/codepage.h"
#include "io/file.h"
#include "zeldbf/field_types.h"
#include "zeldbf/fields.h"

namespace zel {

// Holds one column's value in a buffer of its own, apart from the record area that data_ptr_
// points into, and moves bytes between the two. After a record is read, read_buffer only marks the
// buffer stale, and the bytes are copied when the value is asked for; put changes the buffer
// alone, and set_filedata carries it back to the record. Null and variable-length marks are not
// kept here but as bits in another zelfield, joined by bind_null_flags, whose own set_filedata
// must run for them to reach the record. The text functions add code page conversion and these
// marks on top of get and put.
ZEL_CLASS_DEF(zelfield, SOMObjectNewClass)
SOMCClassData zelfieldCClassData = {nullptr, sizeof(zelfield) - sizeof(SOMObject)};

// A cell holds two neighbour pointers and an item pointer, and its methods do no more than set or
// return them.
ZEL_CLASS_DEF(list, SOMObjectNewClass)

namespace {
inline bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

// Only the buffer allocated here is freed. The record area, a text given to set_buffer and the
// bound flags field belong to others.
zelfield::~zelfield() { ZEL_TRACE("zelfield", "somUninit"); std::free(owned_); }

// Replaces the value buffer, so pointers handed out earlier by get or get_buffer into the old one
// become invalid. The new one is zero-filled, which is what terminates the value when callers ask
// for one byte more than the length. If allocation fails, the result and buffer_ are null and
// owned_size_ is 0.
char* zelfield::own_new_buffer(size_t size) {
    std::free(owned_);
    // calloc may return null for a size of 0, which could not be told from a failed allocation, so
    // at least one byte is requested.
    owned_ = static_cast<char*>(std::calloc(size == 0 ? 1 : size, 1));
    owned_size_ = owned_ ? size : 0;
    buffer_ = owned_;
    stale_ = false;
    return owned_;
}

// Name normalisation: up to the terminator (or max_len bytes), trailing
// blanks dropped, at most 10 characters in upper case, NUL-padded.
void zelfield::store_name(const char* text, size_t max_len) {
    size_t n = 0;
    if (text)
        while (n < max_len && text[n] != '\0') ++n;
    while (n > 0 && text[n - 1] == ' ') --n;
    if (n > 10) n = 10;
    // The whole array is cleared so that a shorter name leaves no tail of a longer one: get_field
    // copies all 11 bytes into the descriptor.
    std::memset(name_, 0, sizeof(name_));
    for (size_t i = 0; i < n; ++i) name_[i] = ascii::upper(text[i]);
}

// Takes type, length, decimals and flags from fixed places in the descriptor, which must therefore
// reach at least byte 18; get_field writes them back to the same places.
int32_t zelfield::set_field(Environment*, const unsigned char* descriptor, char* record_area) {
    ZEL_TRACE("zelfield", "set_field");
    type_ = static_cast<char>(descriptor[11]);
    flags_ = descriptor[18];
    // FoxPro's general and picture columns, and dBASE's binary memo columns
    // (B of ten bytes), are memo columns.
    column_letter_ = 0;
    // The letter the column came with is remembered before type_ becomes M, so that it is not
    // lost. A plain M column needs no such note.
    if (type_ != 'M' && memo_column(type_, descriptor[16])) {
        column_letter_ = type_;
        type_ = 'M';
    }
    // Only the pointer is kept: the record area must live as long as the field uses it, or be
    // replaced through set_data_ptr.
    data_ptr_ = record_area;
    // The name takes bytes 0 to 10 and the type letter follows at once; without the limit, a name
    // lacking a terminator would run into it.
    store_name(reinterpret_cast<const char*>(descriptor), 11);
    // Character fields longer than 255 bytes keep the high byte of their
    // length in the decimal count, as FoxPro and Clipper write them.
    if (type_ == 'C') {
        // Low byte first: bytes 44 and 1 give 44 + 256 = 300.
        length_ = static_cast<uint16_t>(descriptor[16] | (descriptor[17] << 8));
        dec_point_ = 0;
    } else {
        length_ = descriptor[16];
        dec_point_ = descriptor[17];
    }
    own_new_buffer(static_cast<size_t>(length_) + 1);
    return 0;
}

int32_t zelfield::set_buffer(Environment*, char* text) {
    ZEL_TRACE("zelfield", "set_buffer");
    // The field now works on the caller's text without copying it, so that text must stay alive
    // while in use. The field's own buffer is not freed here; it waits for own_new_buffer,
    // free_buffer or the destructor.
    buffer_ = text;
    stale_ = false;
    return 0;
}

int32_t zelfield::free_buffer(Environment*) {
    ZEL_TRACE("zelfield", "free_buffer");
    // Frees the field's own buffer even while buffer_ points to a caller's text, which is itself
    // left alone. Afterwards the field has no value, and get_buffer returns null.
    std::free(owned_);
    owned_ = nullptr;
    owned_size_ = 0;
    buffer_ = nullptr;
    stale_ = false;
    return 0;
}

void zelfield::set_name(Environment*, const char* text) {
    ZEL_TRACE("zelfield", "set_name");
    store_name(text, static_cast<size_t>(-1));
}

void zelfield::set_type(Environment*, char letter) { ZEL_TRACE("zelfield", "set_type"); type_ = letter; }

char* zelfield::get_data_ptr(Environment*) { ZEL_TRACE("zelfield", "get_data_ptr"); return data_ptr_; }

void zelfield::set_data_ptr(Environment*, char* ptr) { ZEL_TRACE("zelfield", "set_data_ptr"); data_ptr_ = ptr; }

void zelfield::set_length(Environment*, int16_t length) {
    ZEL_TRACE("zelfield", "set_length");
    // Only the low byte is kept, so 256 becomes 0. The value buffer keeps the size it was
    // allocated with.
    length_ = static_cast<uint16_t>(length & 0xFF);
}

void zelfield::set_dec_point(Environment*, int16_t dec_point) {
    ZEL_TRACE("zelfield", "set_dec_point");
    dec_point_ = static_cast<uint8_t>(dec_point & 0xFF);
}

int32_t zelfield::print_field(Environment*, int32_t handle) {
    ZEL_TRACE("zelfield", "print_field");
    // Goes by the buffer rather than get, so a value put but not yet written to the record is what
    // gets printed.
    refresh_if_stale();
    char text[256];
    const char* value = buffer_ ? buffer_ : "";
    switch (field_type(type_).print) {
        case FieldPrint::kNumber:
            // Going through a number drops the padding blanks. With decimals, %f prints six places
            // whatever dec_point_ says: 12.50 comes out as 12.500000.
            if (dec_point_ == 0)
                std::snprintf(text, sizeof(text), "%ld", std::strtol(value, nullptr, 10));
            else
                std::snprintf(text, sizeof(text), "%f", std::strtod(value, nullptr));
            break;
        case FieldPrint::kDate: {
            long v = std::strtol(value, nullptr, 10);
            // Padding with zeros makes a blank date print as 00000000.
            std::snprintf(text, sizeof(text), "%8.8ld", static_cast<long>(static_cast<int32_t>(v)));
            text[8] = '\0';
            break;
        }
        default:
            // Character values may be longer than the scratch.
            return static_cast<int32_t>(io::write_sequential(handle, value, std::strlen(value)));
    }
    return static_cast<int32_t>(io::write_sequential(handle, text, std::strlen(text)));
}

// Returns the position on success and length_ on refusal; the two cannot be confused, since valid
// positions end at length_ - 1.
int32_t zelfield::put_field(Environment*, char c, int32_t position) {
    ZEL_TRACE("zelfield", "put_field");
    if (!buffer_writable()) return length_;
    refresh_if_stale();
    // Position 0 starts a new value and blanks the rest, so characters must be written from the
    // left: B at 1 followed by A at 0 leaves only the A.
    if (position == 0) std::memset(buffer_, ' ', length_);
    if (position < 0 || position >= length_) return length_;
    buffer_[position] = c;
    return position;
}

int32_t zelfield::get_field(Environment*, unsigned char* descriptor) {
    ZEL_TRACE("zelfield", "get_field");
    std::memcpy(descriptor, name_, 11);
    descriptor[11] = static_cast<unsigned char>(column_letter());
    descriptor[16] = static_cast<unsigned char>(length_ & 0xFF);
    // The counterpart of set_field: a character length of 300 is split into 44 in byte 16 and 1
    // here.
    descriptor[17] = type_ == 'C' ? static_cast<unsigned char>(length_ >> 8) : dec_point_;
    // Without flags the descriptor's byte is left as the caller set it, as are the bytes not named
    // here.
    if (flags_) descriptor[18] = flags_;
    return 0;
}

// Checks a name and turns it into upper case in place; no field is created. Unlike store_name, it
// refuses a name over 10 characters instead of cutting it. The change is made as the loop goes, so
// a refused ab-c comes back as AB-c.
int32_t zelfield::add_field(Environment*, char* name) {
    ZEL_TRACE("zelfield", "add_field");
    if (name == nullptr) return kBadFieldName;
    size_t n = std::strlen(name);
    if (n < 1 || n > 10) return kBadFieldName;
    for (size_t i = 0; i < n; ++i) {
        char c = name[i];
        bool ok = (i == 0) ? ascii_letter(c) : (ascii_letter(c) || ascii_digit(c) || c == '_');
        if (!ok) return kBadFieldName;
        name[i] = ascii::upper(c);
    }
    return 0;
}

int32_t zelfield::drop_field(Environment*) { ZEL_TRACE("zelfield", "drop_field"); return 0; }

void zelfield::define_field(Environment*) { ZEL_TRACE("zelfield", "define_field"); }

char zelfield::get_status(Environment*) { ZEL_TRACE("zelfield", "get_status"); return status_; }

int32_t zelfield::set_status(Environment*, char letter) {
    ZEL_TRACE("zelfield", "set_status");
    status_ = letter;
    return 0;
}

int32_t zelfield::set_filedata(Environment*) {
    ZEL_TRACE("zelfield", "set_filedata");
    if (!data_ptr_ || !buffer_) return 0;
    // A value not fetched since the read is the record's own bytes already.
    if (stale_ && buffer_writable()) return 0;
    // The field's own buffer is copied in full, zero bytes included, because they can be data: the
    // null flags and the unused part of a short V value contain them.
    if (buffer_ == owned_) {
        std::memcpy(data_ptr_, buffer_, length_);
    } else {
        // A caller's text: its size is unknown, so stop at its terminator.
        size_t n = 0;
        while (n < length_ && buffer_[n] != '\0') ++n;
        std::memcpy(data_ptr_, buffer_, n);
        std::memset(data_ptr_ + n, ' ', length_ - n);
    }
    return 0;
}

// Copies nothing yet. Marking the buffer stale also gives up a value that was put but not written
// with set_filedata.
int32_t zelfield::read_buffer(Environment*) {
    ZEL_TRACE("zelfield", "read_buffer");
    // The value is taken from the record buffer when it is asked for.
    if (data_ptr_ && buffer_writable()) stale_ = true;
    return 0;
}

char* zelfield::get_buffer(Environment*) {
    ZEL_TRACE("zelfield", "get_buffer");
    refresh_if_stale();
    return buffer_;
}

char zelfield::get_type(Environment*) { ZEL_TRACE("zelfield", "get_type"); return type_; }

int16_t zelfield::get_length(Environment*) { ZEL_TRACE("zelfield", "get_length"); return length_; }

int16_t zelfield::get_dec_point(Environment*) { ZEL_TRACE("zelfield", "get_dec_point"); return dec_point_; }

char* zelfield::get_name(Environment*) { ZEL_TRACE("zelfield", "get_name"); return name_; }

inline char* zelfield::value_from_record() {
    // Copies on every call, stale or not: with a record area attached, get replaces a put that
    // set_filedata has not written yet. Code that must see such a value uses get_buffer.
    if (data_ptr_ && buffer_writable()) util::copy_bytes(buffer_, data_ptr_, length_);
    stale_ = false;
    return buffer_;
}

[[gnu::noinline, gnu::cold]] char* zelfield::get_traced() { ZEL_TRACE("zelfield", "get"); return value_from_record(); }

// Without tracing, get needs no stack frame: the traced path is a call of
// its own at the end.
char* zelfield::get(Environment*) {
    if (trace_level() > 0) [[unlikely]]
        return get_traced();
    return value_from_record();
}

int32_t zelfield::put(Environment*, const char* text) {
    ZEL_TRACE("zelfield", "put");
    if (!buffer_writable()) return 0;
    // Cleared first, or a pending refresh would later replace the new value with the record's
    // bytes.
    stale_ = false;
    // Visual FoxPro's _NullFlags column holds bits, never text: a put
    // clears them (the other columns' put_text sets them).
    if (type_ == '0' && (flags_ & 0x01) != 0) {
        std::memset(buffer_, 0, length_);
        return 0;
    }
    size_t n = 0;
    if (text)
        while (n < length_ && text[n] != '\0') ++n;
    // A null text leaves n at 0, and memcpy must not be given a null pointer even for zero bytes.
    // The text is then stored as blanks; one longer than the field is cut at length_.
    if (n) std::memcpy(buffer_, text, n);
    std::memset(buffer_ + n, ' ', length_ - n);
    return 0;
}

// ---- text in the table's code page -------------------------------------------
int16_t zelfield::get_text(Environment* ev, std::string& utf8) {
    ZEL_TRACE("zelfield", "get_text");
    utf8.clear();
    // A null yields an empty string and 0, so callers who need to tell it apart ask is_null.
    if (is_null(ev)) return 0;
    const char* value = get(ev);
    if (!value) return 0;
    // Only a V value can be shorter than its column, and then its exact byte count is used.
    // value_bytes calls get again, but that refills the same buffer, so `value` stays valid.
    if (const size_t n = value_bytes(ev); n < length_) {
        text::to_utf8(codepage_, value, n, utf8);
        return 0;
    }
    text::to_utf8(codepage_, value, std::strlen(value), utf8);
    return 0;
}

// The number of bytes that count. In a V column of 10, a set bit means the last byte is a length:
// for abc it is 3. A clear bit means all 10 bytes are text. A stored length not below the column's
// own is disregarded in favour of the full length.
size_t zelfield::value_bytes(Environment* ev) {
    if (type_ != 'V' || length_ == 0 || varlength_bit_ < 0) return length_;
    const char* value = get(ev);
    if (value && null_flag_bit(ev, varlength_bit_)) {
        const size_t stored = static_cast<unsigned char>(value[length_ - 1]);
        return stored < length_ ? stored : length_;
    }
    return length_;
}

int16_t zelfield::text_refused(Environment* ev, int result) {
    char text[128];
    if (result == static_cast<int>(text::Encode::bad_utf8)) {
        std::snprintf(text, sizeof(text), "Text for field %s is not UTF-8", name_);
        raise_error(ev, kBadUtf8, text);
        return kBadUtf8;
    }
    std::snprintf(text, sizeof(text), "Text cannot be stored in code page %d (field %s)", codepage_, name_);
    raise_error(ev, kUnmappable, text);
    return kUnmappable;
}

int16_t zelfield::put_text(Environment* ev, const char* utf8) {
    ZEL_TRACE("zelfield", "put_text");
    if (!utf8) utf8 = "";
    const size_t n = std::strlen(utf8);
    // Empty character text is a value of its own (blanks); an empty number,
    // date or logical of a nullable column is null.
    if (n == 0 && is_nullable() && type_ != 'C' && type_ != 'V') {
        zelfield::put(ev, "");  // blanks: readers that know no null flags see no value
        return set_null(ev, true);
    }
    // One conversion buffer per thread: imports call this for every value.
    thread_local std::string bytes;
    // The buffer is shared by all fields of the thread and is still in use when put receives its
    // text, so nothing called from there may come back into put_text.
    text::Encode r = text::from_utf8(codepage_, utf8, n, length_, bytes);
    if (r == text::Encode::unmappable || r == text::Encode::bad_utf8) return text_refused(ev, static_cast<int>(r));
    if (type_ == 'V' && varlength_bit_ >= 0 && bytes.size() < length_ && buffer_writable()) {
        // Shorter than the column: the length goes into the last byte.
        stale_ = false;
        // In a column of 10, abc becomes the three letters, six zero bytes and a final 3. Going
        // through put instead would fill the rest with blanks and leave no length.
        std::memset(buffer_, 0, length_);
        std::memcpy(buffer_, bytes.data(), bytes.size());
        buffer_[length_ - 1] = static_cast<char>(bytes.size());
        set_null_flag_bit(ev, varlength_bit_, true);
        if (is_nullable()) set_null(ev, false);
        return 0;
    }
    // The value is not stored with a length, so the bit has to be cleared; otherwise value_bytes
    // would take the last character for one.
    if (type_ == 'V' && varlength_bit_ >= 0) set_null_flag_bit(ev, varlength_bit_, false);
    // A refused value leaves the field as it was, its null flag too.
    const int32_t rc = put(ev, bytes.c_str());
    if (rc != 0) return static_cast<int16_t>(rc);
    // The base put does not touch the null bit, so a column that was null is marked as having a
    // value here.
    if (is_nullable()) set_null(ev, false);
    return 0;
}

// `reason` completes the sentence, as in "Value 12x for field QTY is no number". At most 60 bytes
// of the value are quoted, which keeps the message within the array.
int16_t zelfield::value_refused(Environment* ev, const char* value, const char* reason) {
    char text[192];
    std::snprintf(text, sizeof(text), "Value %.60s for field %s %s", value ? value : "", name_, reason);
    raise_error(ev, kNotAValue, text);
    return kNotAValue;
}

// Writes an accepted form, with size 0 giving all blanks. It does not test the buffer itself:
// callers must have checked buffer_writable first.
int32_t zelfield::store_form(Environment* ev, const char* form, size_t size, bool empty_text) {
    if (size > length_) size = length_;
    stale_ = false;
    std::memcpy(buffer_, form, size);
    std::memset(buffer_ + size, ' ', length_ - size);
    // The guard matters because set_null raises an error when asked to make a column null that
    // cannot be.
    if (is_nullable()) set_null(ev, empty_text);
    return 0;
}

// ---- null values (Visual FoxPro) -------------------------------------------------
void zelfield::bind_null_flags(zelfield* flags, int null_bit, int varlength_bit) {
    // The flags field is referred to, not owned, and must outlive its use here. A negative bit
    // number stands for no bit.
    null_flags_ = flags;
    null_bit_ = null_bit;
    varlength_bit_ = varlength_bit;
}

bool zelfield::null_flag_bit(Environment* ev, int bit) {
    if (!null_flags_ || bit < 0) return false;
    // get_buffer is used so that bits set but not yet written to the record are seen; get would
    // copy the record's bytes over them.
    const char* v = null_flags_->get_buffer(ev);
    size_t byte = static_cast<size_t>(bit) / 8;
    if (!v || byte >= null_flags_->length_) return false;
    // Bits count from the lowest of each byte: bit 10 is in byte 1, shifted by 2.
    return (static_cast<unsigned char>(v[byte]) >> (bit % 8)) & 1;
}

void zelfield::set_null_flag_bit(Environment* ev, int bit, bool on) {
    if (!null_flags_ || bit < 0) return;
    char* v = null_flags_->get_buffer(ev);
    size_t byte = static_cast<size_t>(bit) / 8;
    if (!v || byte >= null_flags_->length_ || !null_flags_->buffer_writable()) return;
    unsigned char mask = static_cast<unsigned char>(1u << (bit % 8));
    // Other columns keep their bits in the same byte, so only the masked one changes. Bit 10 has
    // mask 4: a byte of 1 becomes 5 when set and returns to 1 when cleared.
    if (on)
        v[byte] = static_cast<char>(static_cast<unsigned char>(v[byte]) | mask);
    else
        v[byte] = static_cast<char>(static_cast<unsigned char>(v[byte]) & ~mask);
}

bool zelfield::is_null(Environment* ev) { return is_nullable() && null_flag_bit(ev, null_bit_); }

int16_t zelfield::set_null(Environment* ev, bool on) {
    if (!is_nullable()) {
        // Clearing the null of a column that has none is no error, only setting it is.
        if (!on) return 0;
        char text[64];
        std::snprintf(text, sizeof(text), "Field %s cannot be null", name_);
        raise_error(ev, kNotNullable, text);
        return kNotNullable;
    }
    // Only the flag changes; the value bytes stay, which is why put_text writes blanks before
    // setting it.
    set_null_flag_bit(ev, null_bit_, on);
    return 0;
}

// ---- list --------------------------------------------------------------------
void list::set_prev(Environment*, list* cell) { ZEL_TRACE("list", "set_prev"); prev_ = cell; }
// Changes this cell alone: joining two cells also takes set_prev on the other one.
void list::set_next(Environment*, list* cell) { ZEL_TRACE("list", "set_next"); next_ = cell; }
list* list::get_prev(Environment*) { ZEL_TRACE("list", "get_prev"); return prev_; }
list* list::get_next(Environment*) { ZEL_TRACE("list", "get_next"); return next_; }
void list::set_this(Environment*, SOMObject* item) { ZEL_TRACE("list", "set_this"); item_ = item; }
SOMObject* list::get_this(Environment*) { ZEL_TRACE("list", "get_this"); return item_; }

}  // namespace zel
