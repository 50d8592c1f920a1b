// Field objects: zelfield (one column of the current record), the list cell,
// and the typed field classes zelcharacter, zellogical, zeldate, zelnumeric
// and zelmemo.
//
// A bound field points at its bytes in the table's record buffer (its record
// area) and keeps a value buffer of its own. The table copies record area to
// value buffer after each read (read_buffer) and value buffer to record area
// before each write (set_filedata); get() refreshes from the record area,
// put() changes only the value buffer.
//
// Ownership of value buffers: a buffer the field allocates (set_field, the
// define initializers, a memo file reader) is owned by the field and freed
// exactly once, when it is replaced or the field is destroyed. A text handed
// in with set_buffer stays the caller's: the field never writes into it nor
// frees it, and set_filedata copies it only up to its terminator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "zeldbf/codes.h"
#include "zeldbf/frame.h"

namespace zel {

class dbt;

class ZELDBF_API zelfield : public SOMObject {
    ZEL_CLASS_DECL(zelfield)
public:
    zelfield() { ZEL_TRACE("zelfield", "somDefaultInit"); }
    explicit zelfield(som_uninit_t) : SOMObject(som_uninit) {}
    ~zelfield() override;

    // Binds the field to a 32-byte descriptor and its record area (which may
    // be null for a field that describes a column only).
    virtual int32_t set_field(Environment* ev, const unsigned char* descriptor, char* record_area);
    virtual int32_t set_buffer(Environment* ev, char* text);
    virtual int32_t free_buffer(Environment* ev);
    virtual void set_name(Environment* ev, const char* text);
    virtual void set_type(Environment* ev, char letter);
    virtual char* get_data_ptr(Environment* ev);
    virtual void set_data_ptr(Environment* ev, char* ptr);
    virtual void set_length(Environment* ev, int16_t length);
    virtual void set_dec_point(Environment* ev, int16_t dec_point);
    // Writes the value as text to an open file descriptor; returns the bytes written.
    virtual int32_t print_field(Environment* ev, int32_t handle);
    virtual int32_t put_field(Environment* ev, char c, int32_t position);
    virtual int32_t get_field(Environment* ev, unsigned char* descriptor);
    // Checks a proposed field name and upper-cases it in place: 0 or 3000.
    virtual int32_t add_field(Environment* ev, char* name);
    virtual int32_t drop_field(Environment* ev);
    virtual void define_field(Environment* ev);
    virtual char get_status(Environment* ev);
    virtual int32_t set_status(Environment* ev, char letter);
    virtual int32_t set_filedata(Environment* ev);
    virtual int32_t read_buffer(Environment* ev);
    virtual char* get_buffer(Environment* ev);
    virtual char get_type(Environment* ev);
    virtual int16_t get_length(Environment* ev);
    virtual int16_t get_dec_point(Environment* ev);
    virtual char* get_name(Environment* ev);
    virtual char* get(Environment* ev);
    // Copies at most `length` characters of `text`, up to its terminator, into
    // the value buffer and blank-pads the rest. The typed classes of numbers,
    // dates, logicals and FoxPro's binary columns override it: they store
    // their column's own form of the text or refuse it (kNotAValue, value
    // unchanged). `zelfield::put` called by name stores the bytes as given.
    virtual int32_t put(Environment* ev, const char* text);

    // Code of an invalid name from add_field.
    static constexpr int32_t kBadFieldName = codes::kBadFieldName;

    // ---- text in the table's code page ----------------------------------------
    // The value as UTF-8 text, the way zdbf dump shows it: character text
    // converted from the table's code page (code page 0: the bytes taken as
    // UTF-8), numbers, dates and logicals as stored, the typed FoxPro values
    // as decimal text, a null value (Visual FoxPro) as "". 0 always.
    virtual int16_t get_text(Environment* ev, std::string& utf8);
    // Sets the value from UTF-8 text: converted into the code page and cut
    // to the field's length on a character boundary. kUnmappable when the
    // code page cannot hold a character, kBadUtf8 for text that is no
    // UTF-8 (the value is then unchanged). An empty text makes a nullable
    // column null (character columns: blank, not null); any other text
    // clears its null flag.
    virtual int16_t put_text(Environment* ev, const char* utf8);
    // The code page the field's bytes are in (0 unknown); the table sets it.
    void set_codepage(int codepage) { codepage_ = codepage; }
    int codepage() const { return codepage_; }
    // The type letter the descriptor holds: get_type gives 'M' for every
    // memo column, this one the G, P or B of FoxPro's memo columns.
    char column_letter() const { return column_letter_ ? column_letter_ : type_; }
    // "Text cannot be stored in code page %d (field %s)"
    static constexpr int16_t kUnmappable = codes::kUnmappableText;
    static constexpr int16_t kBadUtf8 = codes::kBadUtf8;  // "Text for field %s is not UTF-8"

    // ---- Visual FoxPro column flags and null values ----------------------------
    // Descriptor byte 18: 0x01 system column, 0x02 may be null, 0x04 binary.
    unsigned char descriptor_flags() const { return flags_; }
    void set_descriptor_flags(unsigned char flags) { flags_ = flags; }
    // The table binds nullable and variable-length columns to their bits in
    // the _NullFlags column (-1: no bit).
    void bind_null_flags(zelfield* flags, int null_bit, int varlength_bit);
    bool is_nullable() const { return null_flags_ && null_bit_ >= 0; }
    bool is_null(Environment* ev);
    // Bytes of the value in the record: a variable-length column (V) whose
    // flag is set keeps its real length in its last byte; every other
    // column takes its whole length.
    size_t value_bytes(Environment* ev);
    // 0, or 1590 when the column cannot be null.
    int16_t set_null(Environment* ev, bool on);
    static constexpr int16_t kNotNullable = codes::kNotNullable;  // "Field %s cannot be null"
    // "Value %s for field %s is no number" (or "... is no date", "... is no
    // logical", "... does not fit"): a put or put_text refused.
    static constexpr int16_t kNotAValue = codes::kNotAValue;

    // What read_buffer does for the field classes that keep it as it is:
    // the value is fetched from the record buffer when it is asked for.
    // (Whoever uses the value checks that it is the field's own buffer.)
    void mark_stale() { stale_ = true; }

protected:
    // Replaces the owned buffer by a new one of `size` bytes (zero-filled)
    // and makes it the value buffer.
    char* own_new_buffer(size_t size);
    // True when the value buffer is one the field owns with room for
    // `length` + 1 bytes, so the copy operations may write into it.
    bool buffer_writable() const { return buffer_ && buffer_ == owned_ && owned_size_ > length_; }
    void store_name(const char* text, size_t max_len);
    // The binary columns of FoxPro (I, Y, T, B): `define` sets the type,
    // width and decimals and makes a buffer of that width; the value as a
    // little-endian number of `width` (4 or 8) bytes, 0 when the column is
    // narrower; a store of one, the column no longer null.
    void define_binary(char type, uint16_t width, uint8_t decimals, const char* name);
    uint64_t binary_value(Environment* ev, size_t width);
    void store_binary(Environment* ev, uint64_t value, size_t width);
    // print_field of a column printed as its get_text gives it.
    int32_t print_text_form(Environment* ev, int32_t handle);
    // get's copy of the record area into the value buffer, and get with its
    // trace line printed first (kept off the common path of get).
    char* value_from_record();
    char* get_traced();
    // Copies the record area into the value buffer when a read left it stale.
    void refresh_if_stale() {
        if (stale_) {
            if (data_ptr_ && buffer_writable()) std::memcpy(buffer_, data_ptr_, length_);
            stale_ = false;
        }
    }

    char name_[11] = {};
    char type_ = 0;
    char* data_ptr_ = nullptr;
    uint16_t length_ = 0;  // long character fields take up to 65535 bytes
    uint8_t dec_point_ = 0;
    char status_ = 0;
    char* buffer_ = nullptr;
    char* owned_ = nullptr;      // the allocation this field owns, or null
    size_t owned_size_ = 0;
    // The value buffer lags the record area: a read happened and the value
    // has not been asked for yet.
    bool stale_ = false;
    int codepage_ = 0;
    char column_letter_ = 0;  // the descriptor's letter when type_ differs
    unsigned char flags_ = 0;
    zelfield* null_flags_ = nullptr;  // the _NullFlags column, not owned
    int null_bit_ = -1;
    int varlength_bit_ = -1;
    // Bit `bit` of the _NullFlags value; set_bit changes it.
    bool null_flag_bit(Environment* ev, int bit);
    void set_null_flag_bit(Environment* ev, int bit, bool on);
    // Raises kUnmappable or kBadUtf8 for a conversion result.
    int16_t text_refused(Environment* ev, int result);

protected:
    // Raises kNotAValue for `value` with the reason's words ("is no number").
    int16_t value_refused(Environment* ev, const char* value, const char* reason);
    // Stores a typed put's checked form (`size` bytes of `form`, blank-padded
    // to the length) in a writable value buffer, and makes a nullable column
    // null for an empty text (else not null).
    int32_t store_form(Environment* ev, const char* form, size_t size, bool empty_text);
};
ZEL_CLASS_EXTERN(zelfield);
extern ZELDBF_API SOMCClassData zelfieldCClassData;

// Cell of a doubly linked list. Cells never own what they carry.
class ZELDBF_API list : public SOMObject {
    ZEL_CLASS_DECL(list)
public:
    list() = default;
    explicit list(som_uninit_t) : SOMObject(som_uninit) {}
    void set_prev(Environment* ev, list* cell);
    void set_next(Environment* ev, list* cell);
    list* get_prev(Environment* ev);
    list* get_next(Environment* ev);
    void set_this(Environment* ev, SOMObject* item);
    SOMObject* get_this(Environment* ev);

private:
    list* prev_ = nullptr;
    list* next_ = nullptr;
    SOMObject* item_ = nullptr;
};
ZEL_CLASS_EXTERN(list);

class ZELDBF_API zelcharacter : public zelfield {
    ZEL_CLASS_DECL(zelcharacter)
public:
    ZEL_TRACED_LIFETIME(zelcharacter)
    explicit zelcharacter(som_uninit_t) : zelfield(som_uninit) {}
    virtual void define(Environment* ev, const char* name, int16_t length);
};
ZEL_CLASS_EXTERN(zelcharacter);

class ZELDBF_API zellogical : public zelfield {
    ZEL_CLASS_DECL(zellogical)
public:
    ZEL_TRACED_LIFETIME(zellogical)
    explicit zellogical(som_uninit_t) : zelfield(som_uninit) {}
    virtual void define(Environment* ev, const char* name);
    virtual void put_boolean(Environment* ev, unsigned char flag);
    virtual unsigned char get_boolean(Environment* ev);
    // Takes T F Y N ? in either case (stored upper-case) or a blank.
    int32_t put(Environment* ev, const char* text) override;
};
ZEL_CLASS_EXTERN(zellogical);

class ZELDBF_API zeldate : public zelfield {
    ZEL_CLASS_DECL(zeldate)
public:
    ZEL_TRACED_LIFETIME(zeldate)
    explicit zeldate(som_uninit_t) : zelfield(som_uninit) {}
    virtual void define(Environment* ev, const char* name);
    virtual int32_t get_month(Environment* ev);
    virtual int32_t get_day(Environment* ev);
    virtual int32_t get_year(Environment* ev);
    virtual void put_month(Environment* ev, int16_t month);
    virtual void put_day(Environment* ev, int16_t day);
    virtual void put_year(Environment* ev, int16_t year);
    // Takes YYYYMMDD or YYYY-MM-DD of a real day (stored YYYYMMDD), a blank,
    // or 00000000.
    int32_t put(Environment* ev, const char* text) override;

private:
    int32_t component(Environment* ev, int start, int width);
    void replace_component(Environment* ev, int start, int width, const char* text);
};
ZEL_CLASS_EXTERN(zeldate);

class ZELDBF_API zelnumeric : public zelfield {
    ZEL_CLASS_DECL(zelnumeric)
public:
    ZEL_TRACED_LIFETIME(zelnumeric)
    explicit zelnumeric(som_uninit_t) : zelfield(som_uninit) {}
    virtual void define(Environment* ev, const char* name, int16_t length, int16_t decimals);
    virtual void put_long(Environment* ev, int32_t value);
    virtual void put_float(Environment* ev, float value);
    virtual int32_t get_long(Environment* ev);
    virtual float get_float(Environment* ev);
    // Takes a plain decimal number (stored right-aligned with the field's
    // decimals, rounded half away from zero) or a blank.
    int32_t put(Environment* ev, const char* text) override;
};
ZEL_CLASS_EXTERN(zelnumeric);

// Visual FoxPro binary columns. Their bytes are little-endian numbers; an
// empty value (all zero bytes) reads as 0 (a datetime as none).
// I: 4-byte signed integer.
class ZELDBF_API zelinteger : public zelfield {
    ZEL_CLASS_DECL(zelinteger)
public:
    ZEL_TRACED_LIFETIME(zelinteger)
    explicit zelinteger(som_uninit_t) : zelfield(som_uninit) {}
    virtual void define(Environment* ev, const char* name);
    virtual int32_t get_integer(Environment* ev);
    virtual void put_integer(Environment* ev, int32_t value);
    int16_t get_text(Environment* ev, std::string& utf8) override;
    int16_t put_text(Environment* ev, const char* utf8) override;
    // Parses the text as put_text does.
    int32_t put(Environment* ev, const char* text) override;
    int32_t print_field(Environment* ev, int32_t handle) override;
};
ZEL_CLASS_EXTERN(zelinteger);

// Y: currency, an 8-byte signed integer in ten-thousandths; as text a
// decimal number with 4 places ("-12.3450").
class ZELDBF_API zelcurrency : public zelfield {
    ZEL_CLASS_DECL(zelcurrency)
public:
    ZEL_TRACED_LIFETIME(zelcurrency)
    explicit zelcurrency(som_uninit_t) : zelfield(som_uninit) {}
    virtual void define(Environment* ev, const char* name);
    // The value in ten-thousandths.
    virtual int64_t get_currency(Environment* ev);
    virtual void put_currency(Environment* ev, int64_t ten_thousandths);
    int16_t get_text(Environment* ev, std::string& utf8) override;
    // Takes a decimal number (more than 4 places are rounded half away from
    // zero); kBadNumber for anything else.
    int16_t put_text(Environment* ev, const char* utf8) override;
    // Parses the text as put_text does.
    int32_t put(Environment* ev, const char* text) override;
    int32_t print_field(Environment* ev, int32_t handle) override;
    static constexpr int16_t kBadNumber = codes::kNotAValue;  // "Value %s for field %s is no number"
};
ZEL_CLASS_EXTERN(zelcurrency);

// T: datetime, the Julian day number then milliseconds since midnight (two
// 4-byte numbers); all zero is no datetime. As text "YYYY-MM-DD HH:MM:SS"
// (".mmm" added when the milliseconds are not zero), "" for none.
class ZELDBF_API zeldatetime : public zelfield {
    ZEL_CLASS_DECL(zeldatetime)
public:
    ZEL_TRACED_LIFETIME(zeldatetime)
    explicit zeldatetime(som_uninit_t) : zelfield(som_uninit) {}
    virtual void define(Environment* ev, const char* name);
    virtual void get_datetime(Environment* ev, int32_t* julian_day, int32_t* milliseconds);
    virtual void put_datetime(Environment* ev, int32_t julian_day, int32_t milliseconds);
    int16_t get_text(Environment* ev, std::string& utf8) override;
    // Takes "YYYY-MM-DD[ T]HH:MM:SS[.mmm]", "YYYY-MM-DD", or "" (none).
    int16_t put_text(Environment* ev, const char* utf8) override;
    // Parses the text as put_text does.
    int32_t put(Environment* ev, const char* text) override;
    int32_t print_field(Environment* ev, int32_t handle) override;
    // Julian day number of a calendar date, and back.
    static int32_t julian_day(int year, int month, int day);
    static void civil_date(int32_t julian_day, int* year, int* month, int* day);
};
ZEL_CLASS_EXTERN(zeldatetime);

// B: 8-byte IEEE double; as text the shortest decimal that reads back as
// the same double.
class ZELDBF_API zeldouble : public zelfield {
    ZEL_CLASS_DECL(zeldouble)
public:
    ZEL_TRACED_LIFETIME(zeldouble)
    explicit zeldouble(som_uninit_t) : zelfield(som_uninit) {}
    virtual void define(Environment* ev, const char* name);
    virtual double get_double(Environment* ev);
    virtual void put_double(Environment* ev, double value);
    int16_t get_text(Environment* ev, std::string& utf8) override;
    int16_t put_text(Environment* ev, const char* utf8) override;
    // Parses the text as put_text does.
    int32_t put(Environment* ev, const char* text) override;
    int32_t print_field(Environment* ev, int32_t handle) override;
};
ZEL_CLASS_EXTERN(zeldouble);

// Memo column: the record holds ten digits, the number of the memo's first
// block in the table's memo file; the text lives in that file.
class ZELDBF_API zelmemo : public zelfield {
    ZEL_CLASS_DECL(zelmemo)
public:
    ZEL_TRACED_LIFETIME(zelmemo)
    explicit zelmemo(som_uninit_t) : zelfield(som_uninit) {}

    virtual int32_t get_blocks(Environment* ev);
    virtual int32_t set_blocks(Environment* ev, int32_t count);
    virtual int32_t change_mdbt(Environment* ev, dbt* memo_file);
    virtual dbt* get_mdbt(Environment* ev);
    virtual int32_t pack_for_dbt_iv(Environment* ev);
    virtual void define(Environment* ev, const char* name);

    // A text set here is the caller's; the next write of the record stores it
    // (up to its terminator).
    int32_t set_buffer(Environment* ev, char* text) override;
    // Memo contents are bytes: sets `length` bytes of `data` (which may hold
    // NUL bytes; they stay the caller's) as the value the next write stores.
    int32_t set_buffer_bytes(Environment* ev, char* data, int32_t length);
    // Bytes in the memo value: as read from the memo file (NUL bytes
    // included), as set with set_buffer_bytes, or up to the terminator of a
    // text from set_buffer.
    int32_t get_memo_length(Environment* ev);
    int32_t free_buffer(Environment* ev) override;
    // Fetches the record's memo (empty for block 0). A memo that cannot be
    // read leaves an empty value and keeps the record's reference.
    int32_t read_buffer(Environment* ev) override;
    // Stores the text as a new memo and puts its block number into the
    // record. Returns the memo file's code when the memo cannot be written;
    // the record area then keeps its old reference.
    int32_t set_filedata(Environment* ev) override;
    // On a memo field these copy the block number digits, and only into the
    // 11-byte value buffer set_field made; with any other value buffer get()
    // returns the digits from a scratch of the field's and put() does nothing.
    char* get(Environment* ev) override;
    int32_t put(Environment* ev, const char* text) override;
    int32_t print_field(Environment* ev, int32_t handle) override;
    // The memo text converted from the code page (memo columns marked binary,
    // G and P columns: the bytes taken as UTF-8); put_text stores converted text.
    int16_t get_text(Environment* ev, std::string& utf8) override;
    int16_t put_text(Environment* ev, const char* utf8) override;

    // ---- used by the memo file classes ------------------------------------
    // Capacity in blocks of the buffer a memo reader may reuse (0 when the
    // value buffer is not one a reader allocated).
    int32_t reader_capacity() const { return reader_buffer_ ? blocks_ : 0; }
    // The same buffer's size in bytes: a reader checks it too, since the
    // block size it counted blocks of may have changed since (a memo file
    // packed elsewhere and opened again).
    size_t reader_bytes() const { return reader_buffer_ ? owned_size_ : 0; }
    char* reader_buffer() const { return reader_buffer_ ? buffer_ : nullptr; }
    // Takes ownership of a buffer a memo reader allocated with `size` bytes.
    void adopt_reader_buffer(char* buf, size_t size);
    // Makes the value the shared empty text (the buffer is kept for reuse
    // only as far as the buffer rule allows: it is no longer the value).
    void set_empty_value();
    // True when a failed read left the record's reference to be kept.
    bool keeps_reference() const { return keep_reference_; }
    // The value's length in bytes (see get_memo_length).
    size_t value_length() const;
    void set_value_length(size_t length) { value_length_ = static_cast<int64_t>(length); }

    // Code returned when a text is set on a memo field of a table without
    // memo file.
    static constexpr int32_t kNoMemoFile = codes::kNoMemoFile;
    // Code read_buffer returns when a read call of the memo file failed.
    static constexpr int32_t kMemoReadError = codes::kRecordRead;

private:
    void put_block_number(int32_t block);

    int32_t blocks_ = 0;
    dbt* mdbt_ = nullptr;
    bool reader_buffer_ = false;   // buffer_ is owned_ and came from a memo reader
    bool keep_reference_ = false;  // last read failed; writes keep the record's digits
    bool text_set_ = false;        // the application set a value since the last read
    int64_t value_length_ = -1;    // bytes in the value, -1: up to its terminator
    char digits_[11] = {};
    std::string text_;             // the value put_text set
    // The block number the record area holds (10 digits, or a 4-byte
    // little-endian number in Visual FoxPro tables); -1 when unusable.
    long stored_block() const;
};
ZEL_CLASS_EXTERN(zelmemo);

// The one constant empty text memo fields use for records without a memo.
ZELDBF_API char* shared_empty_text();

}  // namespace zel
