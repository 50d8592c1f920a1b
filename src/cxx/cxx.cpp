// zel::cxx: the C++20 layer over the table, field and index classes. Every
// call goes to the public operations of zeldbf, zelfield and ndx; only the
// bulk scan reads the record area on its own (through the file layer), and
// decodes its rows from that buffer.
#include "zeldbf/cxx.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdarg>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <deque>

#include "io/coding.h"
#include "io/file.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include "zeldbf/calendar.h"
#include "zeldbf/cdx.h"
#include "zeldbf/codepage.h"
#include "zeldbf/field_types.h"
#include "zeldbf/fields.h"
#include "zeldbf/index.h"
#include "zeldbf/logical.h"
#include "zeldbf/ntx.h"
#include "zeldbf/table.h"

namespace zel::cxx {
namespace detail {

namespace {

// Julian day number of 1970-01-01, the first day of sys_days.
constexpr int32_t kUnixEpochJulianDay = calendar::kUnixEpoch;

// These letters mark columns whose bytes are numbers, not text, so they must not be trimmed as
// blanks. The letter alone does not settle it for the scan: learn_columns also asks that the
// column is no memo.
bool binary_letter(char letter) { return letter == 'I' || letter == 'Y' || letter == 'B' || letter == 'T'; }

// Only a to z are folded, by hand and without the locale; other bytes must be equal as they are.
// So "Name" equals "NAME", while names of different lengths are turned down before a byte is
// compared.
bool equal_names(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 32);
        if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 32);
        if (x != y) return false;
    }
    return true;
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    // A longer text is cut at 511 characters: vsnprintf never writes past the buffer and ends it
    // with a NUL, so a very long path shortens the message and does no more.
    char text[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    return text;
}

[[noreturn]] void not_a_value(const ScanColumn& c, std::string_view stored, const char* reason) {
    // The stored bytes are a view into a record and end without a NUL, so their length goes in as
    // the precision of %.*s.
    throw Error(codes::kNotAValue, format("Value %.*s for field %s %s", static_cast<int>(stored.size()),
                                          stored.data(), c.name, reason));
}

// The result is an optional only so that decode_date can return it as it stands; it is never
// empty.
std::optional<Date> civil(int32_t julian_day) {
    int y = 0, m = 0, d = 0;
    zeldatetime::civil_date(julian_day, &y, &m, &d);
    return Date{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(m)},
                std::chrono::day{static_cast<unsigned>(d)}};
}

}  // namespace

void wrong_type(const char* field, char letter, const char* wanted) {
    // This throws in every case, and callers count on it: decode_double, for one, has no break or
    // return after the call in its default branch.
    throw Error(codes::kWrongType, format("Field %s (type %c) cannot be read as %s", field, letter, wanted));
}

std::optional<std::string> decode_string(const ScanColumn& c, const char* bytes, int codepage) {
    std::string out;
    if (binary_letter(c.letter) && c.field) {
        Environment ev;
        auto* f = static_cast<zelfield*>(c.field);
        // The scratch field is pointed at the scanned bytes instead of having them copied in. One
        // field object serves all rows of the column, so it keeps pointing at the last row decoded
        // until the next call sets it again. The cast is there because set_data_ptr takes a plain
        // char pointer.
        f->set_data_ptr(&ev, const_cast<char*>(bytes));
        f->get_text(&ev, out);
        return out;
    }
    std::string_view s = trimmed(c, bytes);
    // Only character columns are converted from the code page. The others that get here are copied
    // byte for byte after trimming.
    if (c.letter == 'C')
        text::to_utf8(codepage, s.data(), s.size(), out);
    else
        out.assign(s);
    return out;
}

std::optional<int64_t> decode_int(const ScanColumn& c, const char* bytes) {
    // The cast by way of int32_t brings back the sign before the value is widened: the bits
    // 0xFFFFFFFF become -1 and not 4294967295. A binary integer has no blank form, so this path
    // always gives a value.
    if (c.letter == 'I')
        return static_cast<int32_t>(io::decode_u32(reinterpret_cast<const unsigned char*>(bytes)));
    // A numeric column with decimals is refused by its definition, whatever the record holds:
    // 12.00 in a column with two decimals is a wrong type here, though the value is whole.
    if ((c.letter != 'N' && c.letter != 'F') || c.decimals > 0) wrong_type(c.name, c.letter, "int64_t");
    std::string_view s = trimmed(c, bytes);
    if (s.empty()) return std::nullopt;
    // from_chars accepts a minus sign but no plus sign, so a leading plus is taken off first. A
    // lone "+" leaves no digits and is refused below.
    std::string_view digits = s.front() == '+' ? s.substr(1) : s;
    int64_t v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // The number must use up the whole text. For "12A" the parse stops at the A, so end falls
    // short and the value is refused; digits beyond the range of int64_t are refused through ec.
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) not_a_value(c, s, "is no number");
    return v;
}

std::optional<double> decode_double(const ScanColumn& c, const char* bytes) {
    const auto* u = reinterpret_cast<const unsigned char*>(bytes);
    switch (c.letter) {
        case 'I': return static_cast<double>(static_cast<int32_t>(io::decode_u32(u)));
        // The column holds a 64-bit integer counting ten-thousandths: a stored 12345 reads as
        // 1.2345. The integer is cast to signed before the division, so negative amounts keep
        // their sign.
        case 'Y': return static_cast<double>(static_cast<int64_t>(io::decode_u64(u))) / 10000.0;
        case 'B': return io::decode_f64(u);
        case 'N':
        case 'F': break;
        default: wrong_type(c.name, c.letter, "double");
    }
    std::string_view s = trimmed(c, bytes);
    // A blank number is no value rather than zero, as in decode_int. The binary letters returned
    // above have no blank form and always give a number.
    if (s.empty()) return std::nullopt;
    std::string_view digits = s.front() == '+' ? s.substr(1) : s;
    double v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) not_a_value(c, s, "is no number");
    return v;
}

std::optional<bool> decode_bool(const ScanColumn& c, const char* bytes) {
    if (c.letter != 'L') wrong_type(c.name, c.letter, "bool");
    // The first byte alone decides. The switch names all the cases handled, and an unknown one
    // falls out to the empty result, so a caller can tell false from not filled in.
    switch (logical_truth(bytes[0])) {
        case Truth::kTrue: return true;
        case Truth::kFalse: return false;
        case Truth::kUnknown: break;  // blank or '?'
    }
    return std::nullopt;
}

std::optional<Date> decode_date(const ScanColumn& c, const char* bytes) {
    if (c.letter == 'T') {
        const auto* u = reinterpret_cast<const unsigned char*>(bytes);
        const int32_t day = static_cast<int32_t>(io::decode_u32(u));
        // The eight bytes are a day number followed by milliseconds. Both must be zero for the
        // value to count as empty; the milliseconds are otherwise dropped, since only the date is
        // asked for.
        if (day == 0 && io::decode_u32(u + 4) == 0) return std::nullopt;
        return civil(day);
    }
    // The length test protects the fixed view of eight bytes below, which would otherwise run on
    // into the next column.
    if (c.letter != 'D' || c.length < 8) wrong_type(c.name, c.letter, "a date");
    std::string_view s(bytes, 8);
    if (s.find_first_not_of(' ') == std::string_view::npos || s == "00000000") return std::nullopt;
    int v[3] = {0, 0, 0};
    const int widths[3] = {4, 2, 2};
    size_t at = 0;
    // One index runs through all eight digits while the widths 4, 2 and 2 split them: "20240229"
    // becomes 2024, 2 and 29. A blank or other character in the middle is refused, so a
    // half-filled date is an error and not an empty value.
    for (int part = 0; part < 3; ++part)
        for (int k = 0; k < widths[part]; ++k, ++at) {
            if (s[at] < '0' || s[at] > '9') not_a_value(c, s, "is no date");
            v[part] = v[part] * 10 + (s[at] - '0');
        }
    Date d{std::chrono::year{v[0]}, std::chrono::month{static_cast<unsigned>(v[1])},
           std::chrono::day{static_cast<unsigned>(v[2])}};
    // Digits alone do not make a date: "20230229" passes the loop above, but 2023 has no 29
    // February, and ok() turns it down.
    if (!d.ok()) not_a_value(c, s, "is no date");
    return d;
}

std::optional<DateTime> decode_datetime(const ScanColumn& c, const char* bytes) {
    if (c.letter == 'T') {
        const auto* u = reinterpret_cast<const unsigned char*>(bytes);
        const int32_t day = static_cast<int32_t>(io::decode_u32(u));
        const int32_t ms = static_cast<int32_t>(io::decode_u32(u + 4));
        if (day == 0 && ms == 0) return std::nullopt;
        // The stored day is a Julian day number, so the epoch's number is taken off to count from
        // 1970-01-01. A day one above the epoch's with 3600000 milliseconds gives 1970-01-02 at
        // 01:00.
        return DateTime(std::chrono::sys_days(std::chrono::days(day - kUnixEpochJulianDay))) +
               std::chrono::milliseconds(ms);
    }
    if (c.letter != 'D') wrong_type(c.name, c.letter, "a date-time");
    std::optional<Date> d = decode_date(c, bytes);
    if (!d) return std::nullopt;
    // A plain date column has no time of day, so its value is midnight at the start of that date.
    return DateTime(std::chrono::sys_days(*d));
}

// ---- the table ---------------------------------------------------------------------------------
struct TableColumn {
    std::string name;
    // Borrowed from the table object, which has the field; its bytes are those of the table's
    // current record, so position must run before they are read.
    zelfield* field;
    ScanColumn scan;
    bool memo;
    bool nullable;
    bool system;  // FoxPro's _NullFlags
};

// The scan reads through a file of its own, apart from the one the table object has open, so its
// large reads can bypass the block cache without changing how the table reads.
struct ScanFile {
    io::File file;
};

// What stands behind a Table. Records, iterators, ranges, drafts and scanners keep a plain pointer
// to it, so it must outlive them; it lives on the heap, and its address stays the same when the
// Table is moved.
struct TableState {
    Environment ev;
    zeldbf db;
    std::vector<TableColumn> columns;
    // This vector owns the fields that ScanColumn::field points to. Scanners copy the ScanColumn
    // with its pointer, so running learn_columns again, which clears the vector, would leave those
    // copies dangling.
    std::vector<std::unique_ptr<zelfield>> scratch;  // binary columns' text, for the scan
    std::vector<Warning> warnings;
    std::string path;
    OpenStatus status;
    bool truncate = false;
    // Only put_text hands this on. Typed values go through put, which passes truncate alone.
    bool as_is = false;
    bool open = false;
    bool tried = false;           // Open was called: Close is owed, whatever it returned
    bool columns_known = false;   // learn_columns ran

    // The message of the code just returned.
    std::string message_of(int rc) {
        // The environment's error comes first, the table's own message second and the bare number
        // last, so the text is never empty. It must be asked for before exception_free, as check
        // and raise do.
        std::string message = ev.error_code() != 0 ? ev.error_message() : db.message();
        if (message.empty()) message = format("error %d", rc);
        return message;
    }
    // A library code: 0 nothing, below 1000 a warning kept, else an Error.
    void check(int rc) {
        if (rc == 0) return;
        // Codes from 1 to 999 are kept in warnings and the call goes on as a success. Negative
        // codes and those from 1000 up are thrown, so code after a check runs only on success or a
        // warning.
        if (rc > 0 && rc < 1000) {
            warnings.push_back(Warning{rc, message_of(rc)});
            ev.exception_free();
            return;
        }
        raise(rc);
    }
    // Any code but 0 as an Error, a warning too (a seek's steps stop at it).
    [[noreturn]] void raise(int rc) {
        // errno is read first, because building the message may make calls that change it. Methods
        // that care about it set errno to 0 before the library call, so that an old value is not
        // reported as the cause.
        const int os_error = errno;
        std::string message = message_of(rc);
        ev.exception_free();
        throw Error(rc, message, os_error);
    }
    void require_open() const {
        if (!open) throw Error(codes::kNotOpen, "Table not open");
    }
    TableColumn& column(std::string_view name) {
        // A table from try_open has not learned its columns yet, as only open does that at once.
        // The first use of a name does it here instead.
        if (!columns_known) learn_columns();
        for (TableColumn& c : columns)
            if (!c.system && equal_names(c.name, name)) return c;
        throw Error(codes::kNoSuchField, format("No field %.*s in %s", static_cast<int>(name.size()), name.data(),
                                                path.c_str()));
    }
    // Makes `record` the table's current record.
    void position(uint32_t record) {
        require_open();
        // Nothing is read when the table already stands on the record, so getting several fields
        // of one record costs a single GoTo.
        if (static_cast<uint32_t>(db._get_current_record(&ev)) != record)
            check(db.GoTo(&ev, static_cast<int32_t>(record)));
    }
    // The column of a record, positioned; null for a null value.
    TableColumn* value(uint32_t record, std::string_view name) {
        // The name is looked up before the table is moved, so a wrong name throws without changing
        // the current record. The null test comes last, as it asks about the record the table then
        // stands on.
        TableColumn& c = column(name);
        position(record);
        if (c.nullable && c.field->is_null(&ev)) return nullptr;
        return &c;
    }
    void learn_columns();
    void put(const FieldValue& value);
    void put_text(std::string_view name, const char* text);
    std::string key_text(const Value& key);
};

void TableState::learn_columns() {
    columns.clear();
    scratch.clear();
    const int32_t count = db._get_field_count(&ev);
    // The first pass finds the lowest data pointer of all fields. That is where the first column
    // starts in the record buffer, whatever order the fields are listed in, and the second pass
    // measures offsets from it.
    const char* base = nullptr;
    for (int32_t i = 0; i < count; ++i)
        if (zelfield* f = db.field(&ev, i); f && f->get_data_ptr(&ev) && (!base || f->get_data_ptr(&ev) < base))
            base = f->get_data_ptr(&ev);
    for (int32_t i = 0; i < count; ++i) {
        zelfield* f = db.field(&ev, i);
        if (!f) continue;
        TableColumn c;
        c.name = f->get_name(&ev);
        c.field = f;
        c.memo = f->get_type(&ev) == 'M';
        c.nullable = f->is_nullable();
        c.system = (f->descriptor_flags() & 0x01) != 0 || f->column_letter() == '0';
        c.scan.letter = f->column_letter();
        c.scan.length = static_cast<uint16_t>(f->get_length(&ev));
        c.scan.decimals = c.scan.letter == 'C' ? 0 : f->get_dec_point(&ev);
        c.scan.binary = binary_letter(c.scan.letter) && !c.memo;
        c.scan.trim_leading = c.scan.letter != 'C' && c.scan.letter != 'V' && !c.memo;
        // Byte 0 of a record is the deletion mark, so columns start at 1: the field at base gets
        // offset 1, and one ten bytes further on gets 11. Scanner adds this offset to the start of
        // each row.
        c.scan.offset = static_cast<uint32_t>(f->get_data_ptr(&ev) - base + 1);
        c.scan.field = nullptr;
        const bool short_field = c.scan.length >= 1 && c.scan.length <= 32;
        // One bit is set for each byte of the field: a length of 5 gives 0x1F. The shift is done
        // in 64 bits because a length of 32 would shift a 32-bit one out of range. Zero marks a
        // field too long for the masks, and trim_column then takes its plain loop.
        c.scan.inside = short_field ? static_cast<uint32_t>((uint64_t{1} << c.scan.length) - 1) : 0;
        if (binary_letter(c.scan.letter) && !c.memo) {
            const FieldType& type = field_type(c.scan.letter);
            // A column whose length is not the one its type needs gets no scratch field.
            // scan.field stays null, and decode_string then falls back to the trimmed bytes.
            if (type.make && c.scan.length == type.binary_length) {
                std::unique_ptr<zelfield> s(type.make(c.scan.length));
                unsigned char descriptor[32] = {};
                // The descriptor is copied from the table's field so that the scratch field is
                // defined alike. It has no data of its own until decode_string points it at a row.
                f->get_field(&ev, descriptor);
                s->set_field(&ev, descriptor, nullptr);
                c.scan.field = s.get();
                // Moving the unique_ptr leaves the field where it is, so the pointer stored in the
                // line above stays good even when the vector grows.
                scratch.push_back(std::move(s));
            }
        }
        columns.push_back(std::move(c));
    }
    // The name pointers are set only once the vector is complete. Moving a short string can move
    // its characters too, so a pointer taken inside the loop could be left dangling by a later
    // push_back.
    for (TableColumn& c : columns) c.scan.name = c.name.c_str();
    columns_known = true;
    ev.exception_free();
}

std::string date_text(const Date& d, bool dashes) {
    // With dashes 5 March 2024 is "2024-03-05", without them "20240305". Zeros fill each part, so
    // the digits sort in date order.
    return format(dashes ? "%04d-%02u-%02u" : "%04d%02u%02u", static_cast<int>(d.year()),
                  static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
}

std::string datetime_text(const DateTime& t, char letter) {
    // floor rounds towards the past, so the rest is never negative. One millisecond before 1970
    // gives the day 1969-12-31 and 86399999 milliseconds, which prints as 23:59:59.999; cutting
    // towards zero would give the wrong day and a negative time.
    const auto day = std::chrono::floor<std::chrono::days>(t);
    const Date d{day};
    // Only the letter T keeps the time of day. For D the text is the bare digits, for other
    // letters the date with dashes.
    if (letter != 'T') return date_text(d, letter != 'D');
    const auto ms = (t - day).count();
    return date_text(d, true) + format(" %02lld:%02lld:%02lld.%03lld", static_cast<long long>(ms / 3600000),
                                       static_cast<long long>(ms / 60000 % 60), static_cast<long long>(ms / 1000 % 60),
                                       static_cast<long long>(ms % 1000));
}

// A value as the text the library's checked put takes for the column.
std::string value_text(const Value::Storage& v, char letter) {
    char buf[64];
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    if (const auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
    if (const auto* b = std::get_if<bool>(&v)) return *b ? "T" : "F";
    if (const auto* x = std::get_if<double>(&v)) {
        // The shortest text that reads back as the same double; fixed
        // notation for the decimal columns, which take no exponent.
        auto form = letter == 'B' ? std::chars_format::general : std::chars_format::fixed;
        // Shortest fixed form: 0.1 becomes "0.1" and not a long row of digits. A value such as
        // 1e100 needs more than the 64 characters of buf in this form, to_chars reports that, and
        // the next line writes it with an exponent instead.
        auto r = std::to_chars(buf, buf + sizeof(buf), *x, form);
        if (r.ec != std::errc()) r = std::to_chars(buf, buf + sizeof(buf), *x);
        return std::string(buf, r.ptr);
    }
    if (const auto* d = std::get_if<Date>(&v)) return date_text(*d, letter == 'T' || letter == 'C');
    // A character column gets the full form with the time, by passing T in place of C; otherwise
    // datetime_text would keep only the date.
    if (const auto* t = std::get_if<DateTime>(&v)) return datetime_text(*t, letter == 'C' ? 'T' : letter);
    // Reached only by a null value. put and key_text deal with nulls before they call this, so an
    // empty text from here does not stand for one.
    return {};
}

void TableState::put(const FieldValue& value) {
    TableColumn& c = column(value.name);
    const Value::Storage& v = value.value.storage();
    // A null goes to the field's null flag and not through the text path, where an empty text
    // would be an ordinary value.
    if (std::holds_alternative<std::monostate>(v)) {
        check(c.field->set_null(&ev, true));
        return;
    }
    const std::string text = value_text(v, c.scan.letter);
    // A memo's text goes straight to its field. The checked put below, with its option to
    // truncate, is for values held in the record itself.
    if (c.memo) {
        check(c.field->put_text(&ev, text.c_str()));
        return;
    }
    ImportOptions options;
    options.truncate = truncate;
    check(db.put_checked(&ev, c.field, text.c_str(), options, nullptr));
}

void TableState::put_text(std::string_view name, const char* text) {
    TableColumn& c = column(name);
    ImportOptions options;
    options.truncate = truncate;
    options.as_is = as_is;
    ImportRefusal refusal;
    errno = 0;
    const int16_t rc = db.put_checked(&ev, c.field, text, options, &refusal);
    // A refusal that names its field is thrown with the field, the reason and the value, so that a
    // caller can report them apart. Any other code, a refusal without details included, takes the
    // usual way through check.
    if (rc == codes::kValueRefused && !refusal.field.empty()) {
        std::string message = message_of(rc);
        ev.exception_free();
        throw Error(rc, message, Error::Refusal{refusal.field, refusal_text(refusal.kind), refusal.value});
    }
    check(rc);
}

std::string TableState::key_text(const Value& key) {
    const Value::Storage& v = key.storage();
    // A null has no place among the keys, so it is refused here rather than searched for as an
    // empty text, which would match the start of any character key.
    if (std::holds_alternative<std::monostate>(v)) throw Error(codes::kNotAValue, "A null value is no key");
    if (const auto* d = std::get_if<Date>(&v)) return date_text(*d, false);
    if (const auto* t = std::get_if<DateTime>(&v)) return datetime_text(*t, 'D');
    // The letter N asks for fixed notation, so a key of 1500000.0 is searched as "1500000" and not
    // with an exponent.
    std::string text = value_text(v, 'N');
    // Only text is converted, since digits and dates are plain ASCII. The index holds bytes in the
    // table's code page, and a UTF-8 key would miss any entry with an accented letter. A character
    // the code page lacks is an error, not a failed search.
    if (std::holds_alternative<std::string>(v) && db.codepage() != 0 && db.text_conversion()) {
        std::string out;
        const auto r = text::from_utf8(db.codepage(), text.data(), text.size(), text.size() * 4 + 4, out);
        if (r == text::Encode::unmappable)
            throw Error(codes::kUnmappableText, format("Text cannot be stored in code page %d (key)", db.codepage()));
        if (r == text::Encode::bad_utf8) throw Error(codes::kBadUtf8, "Text for the key is not UTF-8");
        return out;
    }
    return text;
}

// ---- seeks ---------------------------------------------------------------------------------------
namespace {

// The key expression of any kind of index.
const char* expression_of(ndx& index) {
    // The more specific kinds are tried first because each keeps its expression behind a call of
    // its own; the plain key_expression of ndx is left for what remains.
    if (auto* t = dynamic_cast<mdx*>(&index)) return t->tag_expression();
    if (auto* c = dynamic_cast<cdx*>(&index)) return c->tag_expression();
    if (auto* n = dynamic_cast<ntx*>(&index)) return n->ntx_expression();
    return index.key_expression();
}

// The index makes its keys in upper case: its expression is UPPER(...) or
// starts with it, as UPPER(LAST)+UPPER(FIRST).
bool upper_keys(ndx& index) {
    const char* e = expression_of(index);
    if (!e) return false;
    while (*e == ' ') ++e;
    // The length is tested first so that the view of five characters cannot run past the end of a
    // shorter expression. The name is matched in any case, and a bracket must follow somewhere.
    return std::strlen(e) >= 5 && equal_names(std::string_view(e, 5), "UPPER") && std::strchr(e, '(') != nullptr;
}

// The index's keys are numbers (dates as day numbers included): a dBASE IV
// tag says so by its key type, which is D for dates, other indexes by their
// numeric flag.
bool numeric_keys(Environment& ev, ndx& index) {
    // Any key type but C counts as a number here, so a date tag is compared by value and not byte
    // by byte.
    if (const auto* tag = dynamic_cast<const mdx*>(&index)) return tag->key_type() != 'C';
    return index.is_numeric_key(&ev) != 0;
}

}  // namespace

// What a seek's steps compare the index's keys with: the key as the index
// makes its own, and the kind of match asked for (kPrefix and kExact bits;
// 0 for every key on).
struct SeekState {
    // key_match sets both bits for a full match, so testing its result with & lets a prefix seek
    // accept the full key too, while an exact seek turns down one that merely starts with it.
    static constexpr int kPrefix = 1;
    static constexpr int kExact = 2;
    ndx* index;
    std::string key;
    int want;
};

// How the current record's key in `index` stands to the search text `key`:
// kPrefix when it starts with it (a character key; equal as the index
// orders keys) or has its value (numbers and dates); kExact too when it is
// the key itself, padded with blanks.
int key_match(Environment& ev, ndx& index, const std::string& key) {
    const size_t length = index.get_key_length(&ev);
    std::vector<unsigned char> built(std::max<size_t>({index.key_bytes(), length, 256}), 0);
    // A key that cannot be built matches nothing, which ends a walk that asked for a match.
    if (index.build_key(&ev, built.data()) != 0) return 0;
    // Numbers have no prefix: the values are equal and both bits are set, or nothing matches. A
    // search for 12 therefore never finds 120, even when a prefix was asked for.
    if (numeric_keys(ev, index))
        return index.key_value(built.data()) == index.search_value(key.c_str()) ? SeekState::kPrefix | SeekState::kExact
                                                                               : 0;
    if (key.size() > length) return 0;
    if (index.compare_keys(built.data(), reinterpret_cast<const unsigned char*>(key.data()), key.size()) != 0) return 0;
    // The search text is filled out with blanks to the full key length for the second comparison.
    // In an index of 10 bytes "SMITH" has both bits against "SMITH     ", but only kPrefix against
    // "SMITHSON  ".
    std::vector<unsigned char> padded(length, ' ');
    std::memcpy(padded.data(), key.data(), key.size());
    return index.compare_keys(built.data(), padded.data(), length) == 0 ? SeekState::kPrefix | SeekState::kExact
                                                                        : SeekState::kPrefix;
}

// The search text of a seek in the active index: a text in the table's code
// page (upper case for an UPPER index) for a character index, else the
// number or date as find takes it.
std::string seek_text(TableState& t, ndx& index, const Value& key) {
    const auto* text = std::get_if<std::string>(&key.storage());
    // Text given to a numeric index is passed on untouched: search_value and find read the number
    // or date from it, and neither code page nor upper case matters to them.
    if (text && numeric_keys(t.ev, index)) return *text;
    std::string out = t.key_text(key);
    if (text && upper_keys(index))
        for (char& c : out)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return out;
}

// ---- the bulk scan -------------------------------------------------------------------------------
Scanner::Scanner(TableState* table, std::vector<std::string> names) : table_(table), names_(std::move(names)) {
    table_->require_open();
    zeldbf& db = table_->db;
    // Direct reading fills a large buffer ahead of the rows handed out. In shared mode another
    // user may change records meanwhile, so a shared table is read record by record instead.
    bool direct = !db.is_shared() && db.header_fields().record_length > 0;
    for (const std::string& name : names_) {
        // One unsuitable column sends the whole scan through the table's records. A memo's text
        // lies outside the record, a nullable column needs its flag looked up, and a column must
        // end within the record length. The loop still runs on, since both ways need the full list
        // of columns.
        const TableColumn& c = table_->column(name);
        if (c.memo || c.nullable || c.scan.letter == 'V' || c.scan.offset + c.scan.length > db.header_fields().record_length)
            direct = false;
        columns_.push_back(c.scan);
    }
    if (!direct) return;
    file_ = std::make_unique<ScanFile>();
    // Reads of a megabyte bypass the block cache anyway; the scan keeps the
    // file out of it so that it leaves no blocks behind.
    file_->file.set_cached(false);
    if (!file_->file.open_existing(db.filename(), true)) {
        file_.reset();
        return;  // read through the table, which has the file open
    }
    record_length_ = db.header_fields().record_length;
    data_offset_ = db.data_offset();
    total_ = static_cast<uint32_t>(std::max<int32_t>(0, db._get_record_count(&table_->ev)));
    // Whole records only, about a megabyte of them: at 100 bytes each that is 10485 records, or
    // 1048500 bytes. The max keeps one record per buffer when a single one is longer than that.
    const size_t per_buffer = std::max<size_t>(1, (size_t{1} << 20) / record_length_);
    buffer_size_ = per_buffer * record_length_;
    buffer_ = std::make_unique<char[]>(buffer_size_ + kScanPadding);  // zeroed, padding too
    // Zero stands for no conversion and is used when the table was opened raw.
    codepage_ = db.text_conversion() ? db.codepage() : 0;
    // Set last, so that each early return above leaves the scan on its slow path, which next_batch
    // picks by this flag.
    fast_ = true;
}

Scanner::~Scanner() = default;

bool Scanner::next() {
    if (next_ > total_) return false;
    const uint64_t left = static_cast<uint64_t>(total_) - next_ + 1;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, buffer_size_ / record_length_));
    // Record numbers start at 1, so record 1 lies right at data_offset_ and record 3 of 100 bytes
    // lies 200 further on. The sum is done in 64 bits for files beyond 4 GB.
    const int64_t offset = data_offset_ + static_cast<int64_t>(next_ - 1) * record_length_;
    errno = 0;
    const ssize_t got = file_->file.read_full(offset, buffer_.get(), want * record_length_);
    if (got < 0) throw Error(codes::kRecordRead, format("Unable to read file rc = %3.3d", errno));
    // A record cut off at the end of the file is left out: 250 bytes read at 100 a record count as
    // 2.
    const size_t whole = static_cast<size_t>(got) / record_length_;
    if (whole == 0) {
        total_ = next_ - 1;  // the file ends before the records the header counts
        return false;
    }
    first_ = next_;
    count_ = static_cast<uint32_t>(whole);
    next_ += count_;
    // A short read means the file has ended early. Lowering total_ makes the next call return
    // false at once instead of reading again.
    if (whole < want) total_ = next_ - 1;
    return true;
}

// ---- batches ---------------------------------------------------------------------------------------
namespace {

#if defined(__SSE2__)
// Bit i set where byte i of `bytes` is a blank or a NUL (the two bytes
// whose bits other than 0x20 are all clear).
inline uint32_t padding_bits(__m128i bytes) {
    const __m128i other_bits = _mm_and_si128(bytes, _mm_set1_epi8(static_cast<char>(0xDF)));
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(other_bits, _mm_setzero_si128())));
}
// Bit i set where byte i of `bytes` is a blank.
inline uint32_t blank_bits(__m128i bytes) {
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(' '))));
}
inline __m128i load16(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// The trimmed views of one column of `n` records `stride` bytes apart, a
// field of at most 32 bytes (16 when !kWide): its bytes are compared with
// blanks and NULs 16 at a time (the buffer's padding covers what lies past
// the last record), and the first and last bytes kept are read off the bit
// masks with one count of zeros each, no loop over the bytes.
template <bool kLeading, bool kWide>
[[gnu::always_inline]] inline void trim_rows(uint32_t inside, const char* p, size_t stride, size_t n,
                                             std::string_view* out) {
    // Traced for the 5 bytes "  42 " with kLeading: blanks at 0, 1 and 4 leave kept at 0x0C, which
    // has 28 leading zeros, so end is 4. The first byte that is no blank is at 2, so the view is 2
    // bytes long, "42".
    for (size_t i = 0; i < n; ++i, p += stride) {
        const __m128i lo = load16(p);
        uint32_t padding = padding_bits(lo);
        if constexpr (kWide) padding |= padding_bits(load16(p + 16)) << 16;
        // The load takes 16 or 32 bytes whatever the field's length, so bytes of the next columns
        // come along. The mask drops them.
        const uint32_t kept = ~padding & inside;
        const uint32_t end = 32 - static_cast<uint32_t>(std::countl_zero(kept));  // 0 when none is kept
        uint32_t begin = 0;
        if constexpr (kLeading) {
            // Leading blanks only (a NUL there is kept); the first byte that
            // is no blank comes before the last one kept.
            uint32_t blanks = blank_bits(lo);
            if constexpr (kWide) blanks |= blank_bits(load16(p + 16)) << 16;
            const uint32_t first = static_cast<uint32_t>(std::countr_zero(~blanks & inside));
            // In a field of blanks alone the count of trailing zeros is 32 while end is 0, and end
            // - begin would wrap round to a huge length. Zero gives an empty view instead.
            begin = kept != 0 ? first : 0;
        }
        out[i] = std::string_view(p + begin, end - begin);
    }
}

[[gnu::always_inline]] inline void trim_short_column(const ScanColumn& c, const char* p, size_t stride, size_t n,
                                                     std::string_view* out) {
    // The choice by length and trimming is made once per column, outside the loop over the rows,
    // so that the chosen trim_rows has no such test inside it.
    if (c.length <= 16) {
        if (c.trim_leading)
            trim_rows<true, false>(c.inside, p, stride, n, out);
        else
            trim_rows<false, false>(c.inside, p, stride, n, out);
    } else if (c.trim_leading) {
        trim_rows<true, true>(c.inside, p, stride, n, out);
    } else {
        trim_rows<false, true>(c.inside, p, stride, n, out);
    }
}

void trim_short_plain(const ScanColumn& c, const char* p, size_t stride, size_t n, std::string_view* out) {
    trim_short_column(c, p, stride, n, out);
}

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
// The same, where the processor counts leading and trailing zeros in one
// instruction each (lzcnt, tzcnt) instead of bsr's several.
[[gnu::target("lzcnt,bmi")]] void trim_short_counting(const ScanColumn& c, const char* p, size_t stride, size_t n,
                                                       std::string_view* out) {
    // The shared body is inlined here and so is compiled for this function's target, which is how
    // the same source comes to use other instructions. It may run only where kCountingZeros is
    // true.
    trim_short_column(c, p, stride, n, out);
}
const bool kCountingZeros = [] {
    // The processor is asked while static objects are being set up, and the builtin must be
    // initialised before the first question.
    __builtin_cpu_init();
    return __builtin_cpu_supports("lzcnt") && __builtin_cpu_supports("bmi");
}();
#endif
#endif  // __SSE2__

// The trimmed views of one column of `n` records `stride` bytes apart in
// the scan's buffer, one pass over the rows for the column.
void trim_column(const ScanColumn& c, const char* p, size_t stride, size_t n, std::string_view* out) {
#if defined(__SSE2__)
    // inside is zero for fields longer than 32 bytes, which the masks cannot hold; those go
    // through the plain loop at the end.
    if (c.inside != 0) {
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
        if (kCountingZeros) return trim_short_counting(c, p, stride, n, out);
#endif
        return trim_short_plain(c, p, stride, n, out);
    }
#endif
    for (size_t i = 0; i < n; ++i, p += stride) out[i] = trimmed(c, p);
}

}  // namespace

void Scanner::require_views() const {
    // Binary columns hold no readable text, so views of them are refused for the scan as a whole,
    // before any row is handed out.
    for (const ScanColumn& c : columns_)
        if (c.binary) wrong_type(c.name, c.letter, "std::string_view");
}

bool Scanner::next_batch(Batch& batch) {
    const size_t columns = columns_.size();
    // The views lie column by column: row i of column k is at k * kRows + i. The vector is laid
    // out anew only when the number of columns differs, so a batch used again costs no allocation.
    if (batch.views_.size() != columns * Batch::kRows) batch.views_.assign(columns * Batch::kRows, std::string_view());
    if (!fast_) return next_batch_of_records(batch);
    if (taken_ >= count_) {
        // Refilling overwrites the buffer that earlier batches point into, so their views are good
        // only until the next call.
        if (!next()) return false;
        taken_ = 0;
    }
    // A batch never reaches across two buffers. The last one of a buffer may thus be shorter than
    // kRows with more still to come, and only a result of false means the end.
    const size_t n = std::min<size_t>(Batch::kRows, count_ - taken_);
    const char* rows = buffer_.get() + static_cast<size_t>(taken_) * record_length_;
    for (size_t k = 0; k < columns; ++k)
        trim_column(columns_[k], rows + columns_[k].offset, record_length_, n, batch.views_.data() + k * Batch::kRows);
    // The deletion mark is the first byte of each row, so the marks need no copy: they are read
    // from the rows themselves, one record length apart.
    batch.marks_ = rows;
    batch.mark_stride_ = record_length_;
    batch.size_ = n;
    batch.first_ = first_ + taken_;
    taken_ += static_cast<uint32_t>(n);
    return true;
}

// A batch read through the table's records (shared mode, memo or nullable
// columns): the values are copied, as the views of a record last only until
// the table's next step.
bool Scanner::next_batch_of_records(Batch& batch) {
    if (!records_) {
        // The range has no index name, so the rows come in record order, as in the direct scan.
        // Range and iterator are kept between calls, and each batch goes on where the last one
        // stopped.
        records_.reset(new RecordRange(table_, std::string()));
        at_ = std::make_unique<RecordIterator>(records_->begin());
    }
    const size_t columns = columns_.size();
    // The strings are all in place before views of them are taken; resizing later, within the
    // loop, could move them and leave the views dangling.
    batch.held_.resize(columns * Batch::kRows);
    batch.held_marks_.resize(Batch::kRows);
    size_t n = 0;
    for (; n < Batch::kRows && *at_ != std::default_sentinel; ++n, ++*at_) {
        const Record& r = **at_;
        if (n == 0) batch.first_ = r.number();
        batch.held_marks_[n] = r.deleted() ? '*' : ' ';
        for (size_t k = 0; k < columns; ++k) {
            // The text is copied before the iterator's step at the end of the round, which moves
            // the table on. The string is used again from batch to batch, so its memory is as a
            // rule already there.
            std::string& held = batch.held_[k * Batch::kRows + n];
            held.assign(r.get<std::string_view>(names_[k]));
            batch.views_[k * Batch::kRows + n] = held;
        }
    }
    batch.marks_ = batch.held_marks_.data();
    batch.mark_stride_ = 1;
    batch.size_ = n;
    // Unlike the direct path, this one fills a batch as long as there are rows. An empty batch
    // therefore means the end.
    return n > 0;
}

}  // namespace detail

using detail::TableColumn;
using detail::TableState;

// ---- records ---------------------------------------------------------------------------------------
std::optional<std::string> Record::get_string(std::string_view field) const {
    TableColumn* c = table_->value(number_, field);
    if (!c) return std::nullopt;
    std::string out;
    c->field->get_text(&table_->ev, out);
    // A memo's blanks and line ends are part of its text, so it is returned untrimmed. The
    // trimming below is for columns padded to a fixed width.
    if (c->memo) return out;
    size_t end = out.size();
    while (end > 0 && (out[end - 1] == ' ' || out[end - 1] == '\0')) --end;
    size_t begin = 0;
    if (c->scan.trim_leading)
        while (begin < end && out[begin] == ' ') ++begin;
    return out.substr(begin, end - begin);
}

std::optional<std::string_view> Record::get_view(std::string_view field) const {
    TableColumn* c = table_->value(number_, field);
    if (!c) return std::nullopt;
    if (detail::binary_letter(c->scan.letter)) detail::wrong_type(c->scan.name, c->scan.letter, "std::string_view");
    if (c->memo) {
        auto* memo = static_cast<zelmemo*>(c->field);
        const char* bytes = memo->get_buffer(&table_->ev);
        const int32_t n = memo->get_memo_length(&table_->ev);
        // An empty memo gives an empty view, not a missing value; nullopt is kept for a column
        // flagged as null.
        return bytes && n > 0 ? std::string_view(bytes, static_cast<size_t>(n)) : std::string_view();
    }
    return detail::trimmed(c->scan, c->field->get(&table_->ev));
}

std::string_view Record::stored(std::string_view field) const {
    // Null flags are not looked at here: the raw bytes come back even for a null value, at full
    // width with their padding, which is what sets this apart from get_view.
    TableColumn& c = table_->column(field);
    table_->position(number_);
    if (c.memo) {
        auto* memo = static_cast<zelmemo*>(c.field);
        const char* bytes = memo->get_buffer(&table_->ev);
        const int32_t n = memo->get_memo_length(&table_->ev);
        return bytes && n > 0 ? std::string_view(bytes, static_cast<size_t>(n)) : std::string_view();
    }
    const char* bytes = c.field->get(&table_->ev);
    return bytes ? std::string_view(bytes, c.scan.length) : std::string_view();
}

std::string_view Row::stored_slow(size_t i) const { return record_->stored(names_[i]); }

std::optional<int64_t> Record::get_int(std::string_view field) const {
    // value moves the table to this record before the bytes are read, so the order matters. A null
    // column stops here, while a blank one reaches the decoder, which also answers nullopt; the
    // caller cannot tell the two apart. The getters below work alike.
    TableColumn* c = table_->value(number_, field);
    return c ? detail::decode_int(c->scan, c->field->get(&table_->ev)) : std::nullopt;
}
std::optional<double> Record::get_double(std::string_view field) const {
    TableColumn* c = table_->value(number_, field);
    return c ? detail::decode_double(c->scan, c->field->get(&table_->ev)) : std::nullopt;
}
std::optional<bool> Record::get_bool(std::string_view field) const {
    TableColumn* c = table_->value(number_, field);
    return c ? detail::decode_bool(c->scan, c->field->get(&table_->ev)) : std::nullopt;
}
std::optional<Date> Record::get_date(std::string_view field) const {
    TableColumn* c = table_->value(number_, field);
    return c ? detail::decode_date(c->scan, c->field->get(&table_->ev)) : std::nullopt;
}
std::optional<DateTime> Record::get_datetime(std::string_view field) const {
    TableColumn* c = table_->value(number_, field);
    return c ? detail::decode_datetime(c->scan, c->field->get(&table_->ev)) : std::nullopt;
}

RecordIterator::RecordIterator(TableState* table, bool indexed) : indexed_(indexed), done_(false) {
    record_ = Record(table, 0, false);
    zeldbf& db = table->db;
    if (indexed) {
        // With an index the first record is whatever the first Read returns, so the start is an
        // ordinary step from record number 0. RecordRange::begin must have chosen the index just
        // before.
        ++*this;
        return;
    }
    // GoTo record 1 would fail in an empty table, so the iterator is finished from the outset.
    if (db._get_record_count(&table->ev) <= 0) {
        done_ = true;
        return;
    }
    table->check(db.GoTo(&table->ev, 1));
    take_current();
}

RecordIterator::RecordIterator(TableState* table, std::shared_ptr<const detail::SeekState> seek)
    : indexed_(true), done_(false), seek_(std::move(seek)) {
    record_ = Record(table, 0, false);
    // find has already put the table on the first candidate. It is taken as it stands, where a
    // step, as in the other constructor, would skip it.
    take_current();
    if (seek_->want != 0 && !(detail::key_match(table->ev, *seek_->index, seek_->key) & seek_->want)) done_ = true;
    table->ev.exception_free();
}

void RecordIterator::take_current() {
    // The number and the deletion mark are copied now, so they stay right when the table moves on.
    // Field values are not copied; a get moves the table back to the record's number.
    TableState* t = record_.table_;
    record_ = Record(t, static_cast<uint32_t>(t->db._get_current_record(&t->ev)), t->db._get_deleted(&t->ev) != 0);
}

RecordIterator& RecordIterator::operator++() {
    if (done_) return *this;
    TableState* t = record_.table_;
    zeldbf& db = t->db;
    int16_t rc;
    if (!indexed_ && static_cast<uint32_t>(db._get_current_record(&t->ev)) != record_.number_) {
        // A get of another record moved the table: go on from this one.
        const uint32_t next = record_.number_ + 1;
        if (next > static_cast<uint32_t>(db._get_record_count(&t->ev))) {
            done_ = true;
            return *this;
        }
        rc = db.GoTo(&t->ev, static_cast<int32_t>(next));
    } else {
        // With an index this step goes on from where the table stands in the index, not from the
        // iterator's record number. A get of another record in the middle of an indexed walk is
        // not made good here, as it is for record order above.
        rc = db.Read(&t->ev);
    }
    if (rc == codes::kEndOfFile) {
        t->ev.exception_free();
        done_ = true;
        return *this;
    }
    if (seek_ && rc != 0) t->raise(rc);
    t->check(rc);
    take_current();
    // Keys come in index order, so the first one that no longer matches ends the walk; no later
    // key needs a look.
    if (seek_ && seek_->want != 0 && !(detail::key_match(t->ev, *seek_->index, seek_->key) & seek_->want)) done_ = true;
    t->ev.exception_free();
    return *this;
}

RecordIterator RecordRange::begin() const {
    table_->require_open();
    if (seeks_) return seek_begin();
    if (index_.empty()) {
        // An earlier walk may have left an index active, and Read would then follow that. Record
        // order is set again for each new walk.
        table_->db.use_record_order();
        return RecordIterator(table_, false);
    }
    if (table_->db.use_index(&table_->ev, index_.c_str()) == 0)
        throw Error(codes::kTagNotFound, "tag not found: " + index_);
    return RecordIterator(table_, true);
}

RecordIterator RecordRange::seek_begin() const {
    TableState& t = *table_;
    if (t.db.use_index(&t.ev, index_.c_str()) == 0) throw Error(codes::kTagNotFound, "tag not found: " + index_);
    ndx* index = t.db.active_index();
    auto seek = std::make_shared<detail::SeekState>();
    seek->index = index;
    seek->key = detail::seek_text(t, *index, key_);
    seek->want = match_ == KeyMatch::from ? 0 : match_ == KeyMatch::exact ? detail::SeekState::kExact
                                                                          : detail::SeekState::kPrefix;
    const int16_t rc = t.db.find(&t.ev, seek->key.c_str());
    // Finding nothing is an ordinary outcome: the range is empty, as a default iterator is already
    // at its end. Other codes are thrown by raise, warnings too.
    if (rc == codes::kKeyNotFound || rc == codes::kFindEndOfFile) {
        t.ev.exception_free();
        return RecordIterator();
    }
    if (rc != 0) t.raise(rc);
    return RecordIterator(table_, std::move(seek));
}

// ---- the table -------------------------------------------------------------------------------------
Table::Table(std::unique_ptr<TableState> state) : state_(std::move(state)) {}
// The state only changes hands and keeps its address, so ranges, records and drafts made before
// the move still reach it.
Table::Table(Table&& other) noexcept = default;
Table& Table::operator=(Table&& other) noexcept {
    if (this != &other) {
        // The table held so far is closed before its state is replaced. The code of this Close is
        // dropped, since a noexcept operator cannot throw; call close first to learn of a failure.
        if (state_ && (state_->open || state_->tried)) state_->db.Close(&state_->ev);
        state_ = std::move(other.state_);
    }
    return *this;
}
Table::~Table() {
    // A failed open is closed too: it may have opened a memo file or index.
    if (state_ && (state_->open || state_->tried)) state_->db.Close(&state_->ev);
}

// A failed open is not thrown but kept in status, and the Table comes back all the same with
// is_open false. The options are set before Open, so that they hold from its first read.
Table Table::try_open(const std::string& path, const Options& options) {
    auto state = std::make_unique<TableState>();
    state->path = path;
    state->truncate = options.truncate;
    state->as_is = options.as_is;
    state->db.set_read_only(options.read_only);
    state->db.set_shared(options.shared);
    if (options.codepage != 0) state->db.set_codepage(options.codepage);
    if (options.raw) state->db.set_text_conversion(false);
    errno = 0;
    const int16_t rc = state->db.Open(&state->ev, path.c_str());
    // errno is saved straight after Open, before the message is built, which could change it.
    const int os_error = errno;
    state->tried = true;
    state->status.code = rc;
    state->status.os_error = os_error;
    if (rc != 0) state->status.message = state->message_of(rc);
    // Codes from 1 to 999 are warnings, and the table counts as open with them, by the same limits
    // that check uses.
    state->open = rc >= 0 && rc < 1000;
    errno = os_error;  // as Open left it, for a caller that reports it
    return Table(std::move(state));
}

Table Table::open(const std::string& path, const Options& options) {
    Table table = try_open(path, options);
    TableState& t = *table.state_;
    // If this throws, the local table goes out of scope, and its destructor closes whatever the
    // failed open left behind.
    t.check(t.status.code);  // a warning is kept, an error thrown
    t.learn_columns();
    return table;
}

bool Table::is_open() const noexcept { return state_ && state_->open; }
// Unlike is_open, this and the two accessors below need a state: on a Table that was moved from,
// state_ is null.
const OpenStatus& Table::open_status() const noexcept { return state_->status; }
zel::zeldbf& Table::base() noexcept { return state_->db; }
zel::Environment& Table::environment() noexcept { return state_->ev; }

Table Table::create(const std::string& path, const std::vector<Column>& columns, const Options& options) {
    if (options.flavour == Flavour::foxpro)
        throw Error(codes::kCannotCreate,
                    detail::format("Table (%s) not created: Visual FoxPro tables are made from another one",
                                   path.c_str()));
    unsigned char language_driver = 0;
    if (options.codepage != 0) {
        // The header names a code page by its language driver byte. A code page without one could
        // not be recorded, so it is refused before any file is made.
        language_driver = language_driver_of_codepage(options.codepage);
        if (language_driver == 0)
            throw Error(codes::kCannotCreate, detail::format("Table (%s) not created: no language driver for code page %d",
                                                             path.c_str(), options.codepage));
    }
    if (columns.empty()) throw Error(codes::kNoColumns, "No fields in definition");
    Environment ev;
    std::vector<std::unique_ptr<zelfield>> fields;
    for (const Column& c : columns) {
        std::vector<char> name(c.name.begin(), c.name.end());
        name.push_back('\0');
        // The name is tried on a field that is thrown away, so a bad one is reported by itself,
        // apart from a bad type or length. add_field takes a writable text, hence the copy with
        // its own NUL.
        zelfield probe;
        if (probe.add_field(&ev, name.data()) != 0)
            throw Error(codes::kBadFieldName, "Bad field name " + c.name);
        const char letter = static_cast<char>(c.type >= 'a' && c.type <= 'z' ? c.type - 32 : c.type);
        const FieldType& type = field_type(letter);
        bool fits = false;
        switch (type.define) {
            case FieldDefine::kLength: fits = c.length >= 1 && c.length <= 255 && c.decimals == 0; break;
            case FieldDefine::kLengthDecimals:
                // With decimals, two places must be left for a digit and the point: length 5
                // allows 3 decimals, as in 9.999, and refuses 4. Without decimals the whole length
                // may be digits.
                fits = c.length >= 1 && c.length <= 255 && c.decimals >= 0 && !(c.decimals > 0 && c.decimals > c.length - 2);
                break;
            case FieldDefine::kFixed: fits = true; break;
            case FieldDefine::kNone: fits = false; break;
        }
        if (!fits || !type.define_new)
            throw Error(codes::kUnknownFieldDefinition,
                        detail::format("Unknown field definition %s %c %d %d", c.name.c_str(), c.type, c.length,
                                       c.decimals));
        fields.emplace_back(type.define_new(&ev, name.data(), static_cast<int16_t>(c.length),
                                            static_cast<int16_t>(c.decimals)));
    }
    TableState defining;
    defining.path = path;
    int16_t rc = defining.db.defineDBF(&defining.ev, nullptr, path.c_str(), fields[0].get());
    if (rc == codes::kNameExists) throw Error(rc, std::string(defining.db.message()) + ": " + path);
    defining.check(rc);
    // The field belongs to the table only once it has been taken. Until then the unique_ptr keeps
    // it, so an error thrown by the check before this line still frees it. The loop below hands
    // over the others in the same order.
    fields[0].release();
    for (size_t i = 1; i < fields.size(); ++i) {
        defining.check(defining.db.addfld(&defining.ev, fields[i].get()));
        fields[i].release();
    }
    defining.db.set_production_index_flag(options.flavour == Flavour::dbase4);
    if (language_driver) defining.db.set_language_driver(language_driver);
    rc = defining.db.DBFdefined(&defining.ev);
    try {
        // The definition must be closed on failure as well, and TableState has no destructor that
        // does so; hence the catch, which closes and throws the same error on.
        defining.check(rc);
    } catch (...) {
        defining.db.Close(&defining.ev);
        throw;
    }
    defining.check(defining.db.Close(&defining.ev));
    Options opened = options;
    // The header now names the code page through its driver byte, so the new table is opened
    // without setting one by hand.
    opened.codepage = 0;
    Table table = open(path, opened);
    // Warnings met while creating go in front of those from opening, so the list reads in the
    // order they came up.
    table.state_->warnings.insert(table.state_->warnings.begin(), defining.warnings.begin(), defining.warnings.end());
    return table;
}

void Table::close() {
    if (!state_ || !state_->open) return;
    // Both flags are cleared before Close runs. If its code is then thrown, the destructor will
    // not close the table a second time.
    state_->open = false;
    state_->tried = false;
    errno = 0;
    state_->check(state_->db.Close(&state_->ev));
}

// ---- drafts ------------------------------------------------------------------------------------------
struct Draft::Texts {
    std::deque<std::string> held;  // stable addresses: a memo field reads its text at the write
};

Draft::Draft(TableState* table, uint32_t record)
    : table_(table), record_(record), texts_(std::make_unique<Texts>()) {}
Draft::Draft(Draft&& other) noexcept = default;
Draft::~Draft() = default;

Draft& Draft::set(std::string_view field, const Value& value) {
    // The value goes into the table's current record and not into the draft. Between draft() and
    // commit() the table must therefore stay on that record: a get of another one, or a second
    // draft, would replace what was set.
    table_->put(FieldValue(field, value));
    return *this;
}

Draft& Draft::set_text(std::string_view field, std::string_view text) {
    // The view may lack a NUL at its end and may not outlive this call, so the draft keeps a copy
    // for as long as it lives.
    texts_->held.emplace_back(text);
    table_->put_text(field, texts_->held.back().c_str());
    return *this;
}

uint32_t Draft::commit() {
    TableState& t = *table_;
    t.require_open();
    if (committed_) throw Error(codes::kNotOpen, "Record already written");
    // Set before the write, so a commit that fails cannot be tried again on the same draft; a new
    // one is needed.
    committed_ = true;
    errno = 0;
    // Record 0 stands for a new record, which Write appends; any other number means the record
    // loaded by draft(record), which Update writes in place.
    t.check(record_ != 0 ? t.db.Update(&t.ev) : t.db.Write(&t.ev));
    return record_ != 0 ? record_ : static_cast<uint32_t>(t.db._get_current_record(&t.ev));
}

Draft Table::draft() {
    TableState& t = *state_;
    t.require_open();
    t.check(t.db.blank_record(&t.ev));
    return Draft(&t, 0);
}

Draft Table::draft(uint32_t record) {
    TableState& t = *state_;
    t.require_open();
    errno = 0;
    // The stored record is loaded first, so fields that the draft does not set keep their values
    // when the record is written back.
    t.check(t.db.GoTo(&t.ev, static_cast<int32_t>(record)));
    return Draft(&t, record);
}

uint32_t Table::append(std::initializer_list<FieldValue> values) {
    return append(std::vector<FieldValue>(values.begin(), values.end()));
}

uint32_t Table::append(const std::vector<FieldValue>& values) {
    Draft d = draft();
    // If a value is refused here the error leaves before commit, and a draft without a commit
    // writes nothing, so no half-filled record is added.
    for (const FieldValue& v : values) d.set(v.name, v.value);
    return d.commit();
}

uint32_t Table::append_all(const std::vector<std::vector<FieldValue>>& rows) {
    TableState& t = *state_;
    t.require_open();
    // Runs of about 4 MB of records.
    constexpr size_t kRunBytes = size_t{4} << 20;
    std::vector<char> run;
    uint32_t staged = 0, first = 0;
    auto write_run = [&] {
        if (staged == 0) return;
        const int16_t rc = t.db.append_batch(&t.ev, run.data(), staged);
        // After the batch the table stands on its last new record, so 100 rows ending at record
        // 250 began at 250 - 100 + 1 = 151. Only the first run sets the result.
        if (rc == 0 && first == 0) first = static_cast<uint32_t>(t.db._get_current_record(&t.ev)) - staged + 1;
        // The run is emptied before its code is checked, so that rows handed over once cannot be
        // written a second time after an error.
        run.clear();
        staged = 0;
        t.check(rc);
    };
    for (const std::vector<FieldValue>& row : rows) {
        try {
            t.check(t.db.blank_record(&t.ev));
            for (const FieldValue& v : row) t.put(v);
            t.check(t.db.stage_record(&t.ev, run));
        } catch (...) {
            // The rows before this one go in; the refusal is what is thrown.
            try {
                // An error from this write is swallowed on purpose: the one that stopped the row
                // is what the caller must see, and the throw below passes it on.
                write_run();
            } catch (...) {
            }
            throw;
        }
        ++staged;
        if (run.size() >= kRunBytes) write_run();
    }
    write_run();
    // Still 0 when there were no rows, which is no valid record number.
    return first;
}

void Table::update(uint32_t record, std::initializer_list<FieldValue> values) {
    update(record, std::vector<FieldValue>(values.begin(), values.end()));
}

void Table::update(uint32_t record, const std::vector<FieldValue>& values) {
    Draft d = draft(record);
    for (const FieldValue& v : values) d.set(v.name, v.value);
    d.commit();
}

void Table::remove(uint32_t record) {
    TableState& t = *state_;
    t.require_open();
    errno = 0;
    t.check(t.db.GoTo(&t.ev, static_cast<int32_t>(record)));
    // The record is only marked as deleted and keeps its number; restore takes the mark off again.
    t.check(t.db.Delete(&t.ev));
}

void Table::restore(uint32_t record) {
    TableState& t = *state_;
    t.require_open();
    errno = 0;
    t.check(t.db.GoTo(&t.ev, static_cast<int32_t>(record)));
    t.check(t.db.Undelete(&t.ev));
}

void Table::pack() {
    TableState& t = *state_;
    t.require_open();
    // Packing drops the records marked as deleted and moves later ones up, so record numbers and
    // Record objects from before it may afterwards stand for other rows.
    t.check(t.db.Pack(&t.ev));
}

uint32_t Table::size() const {
    state_->require_open();
    // A negative count is taken as 0; the cast alone would turn it into a number of some four
    // billion.
    return static_cast<uint32_t>(std::max<int32_t>(0, state_->db._get_record_count(&state_->ev)));
}

void Table::add_tag(const std::string& name, const std::string& expression) {
    TableState& t = *state_;
    t.require_open();
    t.check(t.db.add_tag(&t.ev, name.c_str(), expression.c_str()));
}

void Table::attach_index(const std::string& path) {
    TableState& t = *state_;
    t.require_open();
    t.check(t.db.attach_index(&t.ev, path.c_str()));
}

void Table::create_index(const std::string& path, const std::string& expression) {
    TableState& t = *state_;
    t.require_open();
    t.check(t.db.createindex(&t.ev, path.c_str(), expression.c_str()));
}

// Nothing is read yet: the range asks for an open table when begin is called. The & keeps this off
// a temporary Table, whose state would be gone before the range is used.
RecordRange Table::records() & { return RecordRange(state_.get(), std::string()); }
RecordRange Table::records(const std::string& tag_or_index) & {
    // An empty name means record order to RecordRange, so without this test a missing index name
    // would quietly give a walk in file order.
    if (tag_or_index.empty()) throw Error(codes::kTagNotFound, "tag not found: (no name)");
    return RecordRange(state_.get(), tag_or_index);
}

std::optional<Record> Table::find(const std::string& tag_or_index, const Value& key) & {
    TableState& t = *state_;
    t.require_open();
    // The key is turned into text before an index is chosen, so a key that cannot be converted
    // throws while the table's order is still as it was.
    const std::string text = t.key_text(key);
    if (tag_or_index.empty() || t.db.use_index(&t.ev, tag_or_index.c_str()) == 0) {
        t.db.use_record_order();
        throw Error(codes::kTagNotFound, "tag not found: " + tag_or_index);
    }
    ndx* index = t.db.active_index();
    const int16_t rc = t.db.find(&t.ev, text.c_str());
    std::optional<Record> found;
    if (rc == codes::kKeyNotFound || rc == codes::kFindEndOfFile) {
        t.ev.exception_free();
    } else if (rc != 0) {
        // The order is set back before check, which may throw. If the code is only a warning,
        // check returns and found stays empty.
        t.db.use_record_order();
        t.check(rc);
    } else {
        // find stands on the first key not below the text: it is the one
        // asked for when the record's key equals it.
        unsigned char built[512] = {};
        bool equal = false;
        if (index->build_key(&t.ev, built) == 0) {
            if (detail::numeric_keys(t.ev, *index)) {
                const double stored = index->key_value(built);
                equal = stored == index->search_value(text.c_str());
                // Date keys hold Julian day numbers.
                if (const auto* d = std::get_if<Date>(&key.storage()); d && d->ok())
                    equal = equal || stored == zeldatetime::julian_day(static_cast<int>(d->year()),
                                                                       static_cast<int>(static_cast<unsigned>(d->month())),
                                                                       static_cast<int>(static_cast<unsigned>(d->day())));
            } else {
                const size_t n = std::min(index->key_bytes(), sizeof(built));
                // The text must be followed by nothing but padding up to the key's end: "AB"
                // equals a stored "AB   ", but not "ABC  ", on which find also stops when no
                // shorter key exists.
                equal = text.size() <= n && std::memcmp(built, text.data(), text.size()) == 0 &&
                        std::all_of(built + text.size(), built + n, [](unsigned char b) { return b == ' ' || b == 0; });
            }
        }
        t.ev.exception_free();
        if (equal)
            found = Record(&t, static_cast<uint32_t>(t.db._get_current_record(&t.ev)), t.db._get_deleted(&t.ev) != 0);
    }
    // The index serves only this lookup. The table goes back to record order whether or not a
    // record was found, so that later reads do not follow the index.
    t.db.use_record_order();
    return found;
}

RecordRange Table::seek(const std::string& tag_or_index, const Value& key, KeyMatch match) & {
    if (tag_or_index.empty()) throw Error(codes::kTagNotFound, "tag not found: (no name)");
    // The search is put off until begin, so an unknown tag or a key that cannot be converted is
    // reported there and not here. Each begin searches afresh and sees the table as it is then.
    return RecordRange(state_.get(), tag_or_index, key, match);
}

const std::vector<Warning>& Table::warnings() const { return state_->warnings; }
void Table::clear_warnings() { state_->warnings.clear(); }
std::string Table::path() const { return state_->path; }
std::vector<std::string> Table::field_names() const {
    // Here too a table from try_open learns its columns on first use. System columns are left out,
    // just as column() will not find them by name.
    if (!state_->columns_known) state_->learn_columns();
    std::vector<std::string> names;
    for (const TableColumn& c : state_->columns)
        if (!c.system) names.push_back(c.name);
    return names;
}

}  // namespace zel::cxx
