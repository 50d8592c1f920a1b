// zeldbf: export to and import from delimited text files.
//
// Delimited text (export_, import): one line per record in record order,
// the fields' texts in field order with the delimiter byte between them,
// CR LF after each line; nothing before the first line or after the last,
// no header, no quoting. A field's text is what print_field writes:
// character and logical values in full width, numbers as "%d" without
// decimals and "%f" with them, dates as 8 digits, memo texts as they are.
//
// CSV (export_csv, import_csv): RFC 4180. A header line of field names,
// then one line per record, CR LF after each line; a value holding a comma,
// a double quote, CR or LF is enclosed in double quotes with its quotes
// doubled. Values are the record's text without trailing blanks (numbers,
// dates and logicals without leading blanks either; an empty value is a
// blank field), memo values their bytes.
//
// Both imports read the file through a buffer and append each record as
// Write does (on a table without indexes and not in shared mode, in runs of
// the bulk append, each counted by one header write: the same file). Numeric values are stored right-aligned with the field's decimals
// (rounded half away from zero); a value that is no plain number, or that
// does not fit, is stored as read.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fields/value_forms.h"
#include "io/file.h"
#include "table/dbf_format.h"
#include "table/table_codes.h"
#include "util/ascii.h"
#include "util/number.h"
#include "zeldbf/codepage.h"
#include "zeldbf/csv.h"
#include "zeldbf/field_types.h"
#include "zeldbf/lossless.h"
#include "zeldbf/table.h"

namespace zel {

namespace {

constexpr int16_t kExportWrite = codes::kExportWrite;    // "Unable to write file %s rc = %3.3d"
constexpr int16_t kLinesRefused = codes::kLinesRefused;  // "%ld of %ld lines of %s not appended"
// "Unknown field %s in the header of %s" / "Field %s named twice ..."
constexpr int16_t kBadHeader = codes::kBadCsvHeader;
constexpr int16_t kImportRead = codes::kImportRead;         // "Unable to read file %s rc = %3.3d"
constexpr int16_t kValueRefused = codes::kValueRefused;     // "Value of field %s refused: %s"
constexpr int16_t kUnconvertible = codes::kUnmappableText;  // "Line %ld of %s: %s (%ld of %ld lines not appended)"
constexpr int16_t kRecordWriteFailed = codes::kRecordWriteFailed;  // a record past the largest record number
constexpr size_t kChunk = 256 * 1024;
// The most of a value an import's refusal keeps (see ImportRefusal): a
// report of many refused lines must not hold their values whole.
constexpr size_t kShownValue = 256;

// Text output through a buffer, written at the descriptor's position (the
// position print_field writes at too).
class TextOut {
public:
    explicit TextOut(int fd) : fd_(fd) { buf_.reserve(kChunk + 4096); }
    void put(const char* p, size_t n) {
        buf_.append(p, n);
        if (buf_.size() >= kChunk) flush();
    }
    void put(char c) {
        buf_.push_back(c);
        if (buf_.size() >= kChunk) flush();
    }
    bool flush() {
        size_t done = 0;
        while (!failed_ && done < buf_.size()) {
            ssize_t n = io::write_sequential(fd_, buf_.data() + done, buf_.size() - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                error_ = n < 0 ? errno : EIO;
                failed_ = true;
            }
        }
        buf_.clear();
        return !failed_;
    }
    void note_failure(int error) {
        if (!failed_) error_ = error;
        failed_ = true;
    }
    bool failed() const { return failed_; }
    int error() const { return error_; }

private:
    int fd_;
    std::string buf_;
    bool failed_ = false;
    int error_ = 0;
};

// The table's own field classes, whose print_field this file reproduces
// into its buffer; any other class prints itself.
bool own_class(zelfield* f) {
    return !binary_column(f->get_type(nullptr), static_cast<unsigned>(f->get_length(nullptr)));
}

// "%f" of strtod(value) for the plain decimals field values mostly are (at
// most 9 digits before the point and 6 after it): the text itself with the
// fraction filled up to 6 digits, as the double nearest to such a value is
// within 2^-24 of it and so prints as it was written. 0 for any other text.
size_t plain_fixed6(const char* v, char* out) {
    const char* p = v;
    while (number::is_space(*p)) ++p;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    const char* whole = p;
    while (*p >= '0' && *p <= '9') ++p;
    const char* whole_end = p;
    const char* fraction = p;
    if (*p == '.') {
        fraction = ++p;
        while (*p >= '0' && *p <= '9') ++p;
    }
    const size_t fraction_digits = static_cast<size_t>(p - fraction);
    if (whole == whole_end && fraction_digits == 0) return 0;
    // An exponent or a hexadecimal number is strtod's to read.
    if (*p == 'e' || *p == 'E' || *p == 'x' || *p == 'X') return 0;
    while (whole < whole_end && *whole == '0') ++whole;
    const size_t whole_digits = static_cast<size_t>(whole_end - whole);
    if (whole_digits > 9 || fraction_digits > 6) return 0;
    size_t n = 0;
    if (negative) out[n++] = '-';
    if (whole_digits == 0) out[n++] = '0';
    std::memcpy(out + n, whole, whole_digits);
    n += whole_digits;
    out[n++] = '.';
    std::memcpy(out + n, fraction, fraction_digits);
    n += fraction_digits;
    for (size_t i = fraction_digits; i < 6; ++i) out[n++] = '0';
    return n;
}

// "%ld" of strtol(value) (no decimals) or "%f" of strtod(value): the text
// print_field writes for a number, by the same conversions as the rest of
// the library and to_chars, which rounds exactly as printf does. Infinities
// and NaNs keep printf's own spelling.
size_t number_text(const char* value, bool decimals, char* out, size_t size) {
    if (decimals) {
        if (size_t n = plain_fixed6(value, out); n > 0) return n;
    } else {
        long v = number::parse_long(value);
        return static_cast<size_t>(std::to_chars(out, out + size, v).ptr - out);
    }
    double d = number::parse_double(value);
    if (!std::isfinite(d)) {
        int n = std::snprintf(out, size, "%f", d);
        return n < 0 ? 0 : std::min(static_cast<size_t>(n), size - 1);
    }
    auto r = std::to_chars(out, out + size, d, std::chars_format::fixed, 6);
    return r.ec == std::errc() ? static_cast<size_t>(r.ptr - out) : 0;
}

// "%8.8ld" of the 32-bit value of strtol(value), cut to 8 characters.
size_t date_text(const char* value, char* out) {
    const long v = static_cast<int32_t>(number::parse_long(value));
    char digits[24];
    const unsigned long magnitude = v < 0 ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
    const size_t count = static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, magnitude).ptr - digits);
    char text[32];
    size_t n = 0;
    if (v < 0) text[n++] = '-';
    for (size_t i = count; i < 8; ++i) text[n++] = '0';
    std::memcpy(text + n, digits, count);
    n += count;
    if (n > 8) n = 8;
    std::memcpy(out, text, n);
    return n;
}

// print_field's text of one of the table's own field classes.
void print_text(Environment* ev, zelfield* f, FieldPrint print, bool decimals, TextOut& out) {
    const char* value = f->get_buffer(ev);
    if (value == nullptr) value = "";
    char text[384];
    size_t n;
    switch (print) {
        case FieldPrint::kNumber:
            n = number_text(value, decimals, text, sizeof text);
            break;
        case FieldPrint::kDate:
            n = date_text(value, text);
            break;
        default:
            out.put(value, std::strlen(value));
            return;
    }
    if (n > 0) out.put(text, n);
}

inline bool blank(char c) { return c == ' ' || c == '\0'; }

// A CSV value, quoted when it has to be.
void put_csv(TextOut& out, const char* p, size_t n) {
    csv::put_field(p, n, [&out](const char* bytes, size_t count) { out.put(bytes, count); });
}

void csv_text(Environment* ev, zelfield* f, TextOut& out) {
    const FieldTrim trim = field_type(f->get_type(ev)).trim;
    if (trim == FieldTrim::kNone) {
        auto* memo = static_cast<zelmemo*>(f);
        const char* text = memo->get_buffer(ev);
        put_csv(out, text ? text : "", text ? static_cast<size_t>(memo->get_memo_length(ev)) : 0);
        return;
    }
    const char* value = f->get_buffer(ev);
    if (value == nullptr) return;
    size_t n = static_cast<uint16_t>(f->get_length(ev));
    size_t len = 0;
    while (len < n && value[len] != '\0') ++len;
    while (len > 0 && blank(value[len - 1])) --len;
    size_t start = 0;
    if (trim == FieldTrim::kBoth)
        while (start < len && value[start] == ' ') ++start;
    put_csv(out, value + start, len - start);
}

// ---- text in the code page ---------------------------------------------------------
// Columns whose text is not their stored bytes: FoxPro's binary columns, V
// columns and nullable columns always; character and memo columns when the
// table converts its text (a known code page and conversion on).
bool typed_text(zelfield* f) {
    return typed_text_column(f->get_type(nullptr), static_cast<unsigned>(f->get_length(nullptr))) || f->is_nullable();
}

bool converted_text(zelfield* f, bool convert) {
    if (typed_text(f)) return true;
    return convert && field_type(f->get_type(nullptr)).character;
}

// Visual FoxPro's _NullFlags column: bits the other columns set as their
// values are stored, never a value of the input.
bool null_flags_column(zelfield* f) { return f->get_type(nullptr) == '0' && (f->descriptor_flags() & 0x01) != 0; }

// The value a field gets when its line gives it nothing: binary zero for
// FoxPro's binary columns, blanks for the others, null where the column
// may be null. (Memo fields get an empty text where they are handled.)
// Every field class stores its blank for an empty text.
void put_blank(Environment* ev, zelfield* f) {
    f->put(ev, "");
    if (f->is_nullable()) f->set_null(ev, true);
}

bool all_blank(const std::string& text) { return text.find_first_not_of(' ') == std::string::npos; }

// True when a CSV record has values beyond the `columns` of its header
// that are not all blank; `extra` then holds them, comma-separated.
bool extra_values(const std::vector<std::string>& values, size_t columns, std::string* extra) {
    bool data = false;
    extra->clear();
    for (size_t k = columns; k < values.size(); ++k) {
        data = data || !all_blank(values[k]);
        if (k > columns) extra->push_back(',');
        extra->append(values[k], 0, kShownValue);
    }
    return data;
}

// The field's UTF-8 text as export writes it: CSV values without trailing
// blanks (non-character values without leading blanks either; memo texts
// as they are), delimited values in full.
void export_text(Environment* ev, zelfield* f, bool csv, std::string& scratch, TextOut& out) {
    f->get_text(ev, scratch);
    if (!csv) {
        out.put(scratch.data(), scratch.size());
        return;
    }
    const FieldTrim trim = field_type(f->get_type(ev)).trim;
    size_t a = 0, b = scratch.size();
    if (trim != FieldTrim::kNone) {
        while (b > a && blank(scratch[b - 1])) --b;
        if (trim == FieldTrim::kBoth)
            while (a < b && scratch[a] == ' ') ++a;
    }
    put_csv(out, scratch.data() + a, b - a);
}

// Puts the values of one imported line that go through put_text into their
// fields (memo texts are converted in place; the memo field takes them when
// the record is written). False when a value cannot be stored (a character
// the code page cannot hold, text that is no UTF-8, a typed value that does
// not parse): the line is then refused whole.
bool convert_line(Environment* ev, const std::vector<unsigned char>& as_text, std::vector<std::string>& pending,
                  std::vector<unsigned char>& received, std::vector<std::string>& memo_text,
                  const std::vector<unsigned char>& memo_set, const std::vector<unsigned char>& memo_bytes,
                  int codepage, zelfield* const* fields) {
    std::string bytes;
    for (size_t i = 0; i < as_text.size(); ++i) {
        if (!as_text[i]) continue;
        zelfield* f = fields[i];
        if (f->get_type(ev) == 'M') {
            if (!memo_set[i] || !received[i]) continue;  // converted when it was read
            if (memo_bytes[i]) continue;                 // bytes given as base64: stored as they are
            text::Encode r = text::from_utf8(codepage, memo_text[i].data(), memo_text[i].size(),
                                             memo_text[i].size() + 4, bytes);
            if (r == text::Encode::unmappable || r == text::Encode::bad_utf8) {
                f->put_text(ev, memo_text[i].c_str());  // raises the field's refusal
                return false;
            }
            memo_text[i].swap(bytes);
        } else if (received[i]) {
            if (f->put_text(ev, pending[i].c_str()) != 0) return false;
        }
    }
    return true;
}

// ---- value checks of the checked import and put_checked --------------------------------
// check_value is the one place a value is judged; each test in it is one
// kind of refusal (RefusalKind). A new kind adds its enumerator, its text in
// refusal_text and its test here: import, import_csv, put_checked and the
// tool then report it with the line and field like the others.

// The text `field` (a field of `table`, whose settings a check may read)
// stores for `text` (n bytes) in `out`, or false with the refusal's kind.
// Memo values and foreign field types pass as they are.
bool check_value(Environment* ev, [[maybe_unused]] const zeldbf& table, zelfield* f, const char* text, size_t n,
                 const ImportOptions& options, std::string& out, RefusalKind* kind) {
    const FieldCheck check = field_type(f->get_type(ev)).check;
    const size_t length = static_cast<uint16_t>(f->get_length(ev));
    // A NUL byte would end the value where it stands: such bytes are no text.
    if (std::memchr(text, '\0', n) != nullptr) {
        *kind = RefusalKind::kNulByte;
        return false;
    }
    size_t b = n;
    while (b > 0 && text[b - 1] == ' ') --b;
    if (check == FieldCheck::kText) {
        const int cp = table.codepage();
        if (table.text_conversion() && cp != 0) {
            // The value is UTF-8: judged by the bytes it takes in the code
            // page, and cut (with --truncate) on a character boundary.
            text::Encode r = text::from_utf8(cp, text, b, b + 4, out);
            if (r == text::Encode::unmappable || r == text::Encode::bad_utf8) {
                *kind = RefusalKind::kUnconvertible;
                return false;
            }
            if (out.size() <= length) return true;
            if (!options.truncate) {
                *kind = RefusalKind::kTextTooLong;
                return false;
            }
            text::from_utf8(cp, text, b, length, out);
            return true;
        }
        if (b > length && !options.truncate) {
            *kind = RefusalKind::kTextTooLong;
            return false;
        }
        out.assign(text, b < length ? b : length);
        return true;
    }
    forms::Fault fault = forms::Fault::kNone;
    switch (check) {
        case FieldCheck::kNumber:
            fault = forms::number_form(text, b, static_cast<int>(length), f->get_dec_point(ev), out);
            break;
        case FieldCheck::kDate: fault = forms::date_form(text, b, out); break;
        case FieldCheck::kLogical: fault = forms::logical_form(text, b, out); break;
        default:
            out.assign(text, n);
            return true;
    }
    switch (fault) {
        case forms::Fault::kNone: return true;
        case forms::Fault::kNotANumber: *kind = RefusalKind::kNotANumber; break;
        case forms::Fault::kTooWide: *kind = RefusalKind::kNumberTooWide; break;
        case forms::Fault::kBadDate: *kind = RefusalKind::kBadDate; break;
        case forms::Fault::kBadLogical: *kind = RefusalKind::kBadLogical; break;
    }
    return false;
}

// Buffered reads of the input file.
class TextIn {
public:
    explicit TextIn(const io::File& file) : file_(file), buf_(kChunk) {}
    // The next byte, -1 at the end, -2 on a read failure (errno kept).
    int next() {
        if (at_ == len_) {
            ssize_t got = sequential_ ? io::read_sequential(file_.fd(), buf_.data(), buf_.size())
                                      : file_.read_at(offset_, buf_.data(), buf_.size());
            if (got < 0) {
                if (errno == EINTR) return next();
                // A pipe has no positions: it is read as it comes.
                if (errno == ESPIPE && !sequential_ && offset_ == 0) {
                    sequential_ = true;
                    return next();
                }
                error_ = errno;
                return -2;
            }
            if (got == 0) return -1;
            offset_ += got;
            len_ = static_cast<size_t>(got);
            at_ = 0;
        }
        return static_cast<unsigned char>(buf_[at_++]);
    }
    int error() const { return error_; }

private:
    const io::File& file_;
    std::vector<char> buf_;
    size_t at_ = 0;
    size_t len_ = 0;
    int64_t offset_ = 0;
    int error_ = 0;
    bool sequential_ = false;
};

}  // namespace

// ---- export ----------------------------------------------------------------------------
int16_t zeldbf::export_(Environment* ev, const char* path, int32_t delimiter) {
    ZEL_TRACE("zeldbf", "export");
    return export_lines(ev, path, static_cast<char>(delimiter & 0xFF), false);
}

int16_t zeldbf::export_csv(Environment* ev, const char* path) {
    ZEL_TRACE("zeldbf", "export_csv");
    return export_lines(ev, path, ',', true);
}

int16_t zeldbf::export_(Environment* ev, const char* path, int32_t delimiter, const ExportOptions& options) {
    ZEL_TRACE("zeldbf", "export");
    return export_lines(ev, path, static_cast<char>(delimiter & 0xFF), false, &options);
}

int16_t zeldbf::export_csv(Environment* ev, const char* path, const ExportOptions& options) {
    ZEL_TRACE("zeldbf", "export_csv");
    return export_lines(ev, path, ',', true, &options);
}

int16_t zeldbf::export_lines(Environment* ev, const char* path, char delimiter, bool csv,
                             const ExportOptions* options) {
    const bool skip_deleted = options != nullptr && options->skip_deleted;
    clear_message();
    if (!open_ok_) return not_open(ev);
    if (path == nullptr) path = "";
    std::vector<std::string> own;
    own_paths(own);
    if (int16_t rc = refuse_own_file(ev, path, own); rc != 0) return rc;
    io::File file;
    errno = 0;
    if (!file.create_truncate(path)) return fail(ev, codes::kExportOpen, ZEL_OPEN_FAILED_TEXT, errno);
    TextOut out(file.fd());
    const size_t count = fld_root_.size();
    std::vector<unsigned char> own_print(count), decimals(count);
    std::vector<FieldPrint> prints(count);
    for (size_t i = 0; i < count; ++i) {
        own_print[i] = own_class(fld_root_[i]);
        prints[i] = field_type(fld_root_[i]->get_type(ev)).print;
        decimals[i] = fld_root_[i]->get_dec_point(ev) != 0;
    }
    if (csv) {
        for (size_t i = 0; i < count; ++i) {
            if (i > 0) out.put(',');
            const char* name = fld_root_[i]->get_name(ev);
            put_csv(out, name, std::strlen(name));
        }
        const bool deleted_column = options != nullptr && options->deleted_column;
        if (deleted_column) out.put(count > 0 ? ",_deleted" : "_deleted", count > 0 ? 9 : 8);
        out.put("\r\n", 2);
    }
    const bool base64 = csv && options != nullptr && options->base64_binary;
    const size_t prefix = std::strlen(kBase64Prefix);
    const bool convert = convert_text_ && codepage() != 0;
    std::vector<unsigned char> as_text(count);
    for (size_t i = 0; i < count; ++i)
        as_text[i] = converted_text(fld_root_[i], convert) && (csv || field_type(fld_root_[i]->get_type(ev)).character);
    std::string text;
    int16_t rc = goto_rec(ev, 1);
    for (int32_t record = 1; rc == 0 && record <= record_count_ && !out.failed(); ++record) {
        rc = read_rec(ev);
        if (rc != 0) break;
        if (skip_deleted && record_[0] == dbf::kDeletedFlag) continue;
        for (size_t i = 0; i < count; ++i) {
            zelfield* f = fld_root_[i];
            if (i > 0) out.put(delimiter);
            if (base64 && f->get_type(ev) == 'M') {
                // Bytes, or text that would read back as bytes: base64.
                auto* memo = static_cast<zelmemo*>(f);
                const char* bytes = memo->get_buffer(ev);
                const size_t n = bytes ? static_cast<size_t>(memo->get_memo_length(ev)) : 0;
                if (n > 0 && (binary_value(f, bytes, n) || (n >= prefix && std::memcmp(bytes, kBase64Prefix, prefix) == 0))) {
                    out.put(kBase64Prefix, prefix);
                    const std::string encoded = base64_encode(bytes, n);
                    out.put(encoded.data(), encoded.size());
                    continue;
                }
            }
            if (as_text[i]) {
                export_text(ev, f, csv, text, out);
            } else if (csv) {
                csv_text(ev, f, out);
            } else if (own_print[i]) {
                print_text(ev, f, prints[i], decimals[i] != 0, out);
            } else if (out.flush()) {
                errno = 0;
                if (f->print_field(ev, file.fd()) < 0) out.note_failure(errno);
            }
        }
        if (csv && options != nullptr && options->deleted_column)
            out.put(record_[0] == dbf::kDeletedFlag ? (count > 0 ? ",true" : "true") : (count > 0 ? ",false" : "false"),
                    (record_[0] == dbf::kDeletedFlag ? 4 : 5) + (count > 0 ? 1 : 0));
        out.put("\r\n", 2);
    }
    bool written = out.flush();
    int err = out.error();
    if (!file.close() && written) {
        written = false;
        err = errno;
    }
    if (!written) return fail(ev, kExportWrite, "Unable to write file %s rc = %3.3d", path, err);
    return rc;
}

// ---- import ----------------------------------------------------------------------------
int16_t zeldbf::import(Environment* ev, const char* path, char delimiter) {
    ZEL_TRACE("zeldbf", "import");
    return import_lines(ev, path, delimiter, false);
}

int16_t zeldbf::import_csv(Environment* ev, const char* path) {
    ZEL_TRACE("zeldbf", "import_csv");
    return import_lines(ev, path, ',', true);
}

int16_t zeldbf::import(Environment* ev, const char* path, char delimiter, const ImportOptions& options,
                       ImportReport* report) {
    ZEL_TRACE("zeldbf", "import");
    return import_lines(ev, path, delimiter, false, &options, report);
}

int16_t zeldbf::import_csv(Environment* ev, const char* path, const ImportOptions& options, ImportReport* report) {
    ZEL_TRACE("zeldbf", "import_csv");
    return import_lines(ev, path, ',', true, &options, report);
}

const char* refusal_text(RefusalKind kind) {
    switch (kind) {
        case RefusalKind::kNotANumber: return "not a number";
        case RefusalKind::kNumberTooWide: return "number too wide for the field";
        case RefusalKind::kBadDate: return "not a date (YYYYMMDD or YYYY-MM-DD)";
        case RefusalKind::kBadLogical: return "not a logical (T, F, Y, N or ?)";
        case RefusalKind::kTextTooLong: return "text longer than the field";
        case RefusalKind::kWriteRefused: return "record refused";
        case RefusalKind::kUnconvertible: return "a character the table's code page cannot hold";
        case RefusalKind::kLineTooLong: return "line too long: the import stopped there";
        case RefusalKind::kOpenQuote: return "a quote still open at the end of the input";
        case RefusalKind::kTooManyValues: return "more values than the table has fields";
        case RefusalKind::kNulByte: return "a NUL byte in the value";
    }
    return "refused";
}

int16_t zeldbf::put_checked(Environment* ev, zelfield* field, const char* text, const ImportOptions& options,
                            ImportRefusal* refusal) {
    ZEL_TRACE("zeldbf", "put_checked");
    clear_message();
    if (!open_ok_) return not_open(ev);
    if (field == nullptr) return fail(ev, kValueRefused, "Value of field %s refused: %s", "?", "no such field");
    if (text == nullptr) text = "";
    const size_t n = std::strlen(text);
    if (field->get_type(ev) == 'M') {
        // The memo field only reads the text (which stays the caller's until Write or Update).
        static_cast<zelmemo*>(field)->set_buffer_bytes(ev, const_cast<char*>(text), static_cast<int32_t>(n));
        return 0;
    }
    std::string out;
    RefusalKind kind = RefusalKind::kNotANumber;
    const FieldType& type = field_type(field->get_type(ev));
    bool refused = false;
    if (options.as_is && type.binary_length == 0) {
        // As given, byte for byte (binary columns have no text form to keep).
        field->zelfield::put(ev, text);
    } else if (!options.as_is && !check_value(ev, *this, field, text, n, options, out, &kind)) {
        refused = true;
    } else if (field->put(ev, options.as_is ? text : out.c_str()) != 0) {
        // The column's own parse refused it (FoxPro's binary columns).
        kind = type.date ? RefusalKind::kBadDate : RefusalKind::kNotANumber;
        refused = true;
    }
    if (refused) {
        if (refusal) {
            refusal->line = 0;
            refusal->field = field->get_name(ev);
            refusal->kind = kind;
            refusal->value = text;
            refusal->code = kValueRefused;
        }
        return fail(ev, kValueRefused, "Value of field %s refused: %s", field->get_name(ev), refusal_text(kind));
    }
    return 0;
}

// ---- import: one run -------------------------------------------------------------------------------
// An import reads the file with one of two lexers (delimited lines, CSV
// records), each counting the lines its values come from. The record
// assembler takes a line's values into the fields (checked against the
// options when the import is checked, as they are read otherwise) and the
// records go to the file through Write or, without indexes or shared mode,
// through the batch writer.
class zeldbf::ImportRun {
public:
    ImportRun(zeldbf& table, Environment* ev, const char* path, bool csv, const ImportOptions* options,
              ImportReport* report);
    // Opens the file (never one of the table's own) and imports it.
    int16_t run(char delimiter);

private:
    // The delimited lexer: a value ends at the delimiter, a line at LF (CR
    // dropped); the bytes of a value go to the assembler as they come.
    void read_delimited(TextIn& in, char delimiter);
    bool read_extra_values(TextIn& in, char delimiter);
    // The CSV lexer: RFC 4180 values, a record at the LF outside quotes.
    void read_csv(TextIn& in);
    void end_csv_record();

    // The record assembler.
    void start_line();
    void take_byte(size_t field, int32_t& position, char c);
    void store_gathered(size_t field);
    void map_header();
    void assemble_checked();
    void assemble_as_is();
    void take_memo(size_t i, const std::string& value);
    static bool deleted_value(const std::string& value);
    bool check_line();
    void append();
    void refuse_line(const char* name, RefusalKind kind, const std::string& value, int16_t code);
    void refuse_whole(const char* name, RefusalKind kind, const std::string& value);
    void too_long();

    // The batch writer.
    void add_to_batch(bool deleted);
    void flush_batch();

    void release_memos();
    int16_t finish(const TextIn& in);

    zeldbf& t_;
    Environment* ev_;
    const char* path_;
    const bool csv_;
    const ImportOptions* options_;
    ImportReport* report_;
    std::vector<zelfield*>& fields_;
    const size_t count_;
    // Memo values are gathered whole and handed to the memo field at the
    // record's Write; numeric values are formatted then.
    std::vector<std::string> memo_text_;
    std::vector<unsigned char> memo_set_;
    // CSV: memo values given as kBase64Prefix and base64 are bytes, taken
    // as decoded (no code page conversion).
    std::vector<unsigned char> memo_bytes_;
    // CSV: the _deleted column of export_csv's deleted_column marks the
    // record deleted.
    bool mark_deleted_ = false;
    std::vector<unsigned char> received_;
    std::string number_;
    long lines_ = 0;
    long refused_ = 0;
    // Checked import: each value's text is gathered whole (raw) and checked
    // when its line is complete; a refused line is reported and skipped.
    const bool checked_;
    std::vector<std::string> raw_;
    std::vector<std::string> stored_;
    long line_no_ = 1;  // line of the input where the current record starts
    // The longest line read (see ImportOptions); a longer one stops the import.
    const size_t limit_;
    bool stopped_ = false;
    long stop_line_ = 0;
    // Lines that give every field its value (the checked import's, and
    // CSV's): a field such a line leaves out or leaves empty gets its
    // type's blank, and the _NullFlags bits follow the values stored.
    const bool full_lines_;
    // Columns whose values go through put_text (see converted_text).
    const int cp_;
    std::vector<unsigned char> as_text_;
    std::vector<std::string> pending_;
    std::string first_refusal_;  // the reason of the first line refused for its text

    // Without indexes or shared mode, records go to the file in batches of
    // the bulk append, each counted by the header as it is written: the file
    // is the same as after one Write per record.
    const bool batched_;
    const size_t rec_length_;
    std::vector<char> batch_;
    uint32_t batch_count_ = 0, appended_ = 0;
    int write_error_ = 0;
    uint32_t base_count_ = 0;

    int c_ = 0;              // the last byte read (-1 the end, -2 a read failure)
    size_t line_bytes_ = 0;  // bytes of the current line (CSV: record) read so far
    // Delimited: the characters of a value of the table's own field classes
    // are gathered and stored at the value's end, as put_field would have
    // stored them one by one; other classes get each character.
    std::vector<unsigned char> kinds_;  // 'M' memo, 'G' gathered, 0 put_field
    std::string gathered_;
    bool gathering_ = false;
    // CSV: the values of one record, then the header's map onto the table.
    std::vector<std::string> values_;
    std::string value_;
    std::vector<int> column_field_;  // per CSV column: table field or -1
    bool header_done_ = false;
    bool header_bad_ = false;
    bool started_ = false;
};

zeldbf::ImportRun::ImportRun(zeldbf& table, Environment* ev, const char* path, bool csv, const ImportOptions* options,
                             ImportReport* report)
    : t_(table),
      ev_(ev),
      path_(path),
      csv_(csv),
      options_(options),
      report_(report),
      fields_(table.fld_root_),
      count_(table.fld_root_.size()),
      memo_text_(count_),
      memo_set_(count_, 0),
      memo_bytes_(count_, 0),
      received_(count_, 0),
      checked_(options != nullptr && !options->as_is),
      raw_(checked_ ? count_ : 0),
      stored_(checked_ ? count_ : 0),
      limit_(options != nullptr && options->max_line_bytes > 0 ? options->max_line_bytes : kImportLineLimit),
      full_lines_(checked_ || csv),
      cp_(table.codepage()),
      as_text_(count_),
      pending_(count_),
      batched_(table.index_count_ == 0 && !table.shared_),
      rec_length_(table.record_length()) {
    const bool convert = table.convert_text_ && cp_ != 0;
    for (size_t i = 0; i < count_; ++i) as_text_[i] = converted_text(fields_[i], convert);
}

int16_t zeldbf::ImportRun::run(char delimiter) {
    std::vector<std::string> own;
    t_.own_paths(own);
    if (int16_t rc = t_.refuse_own_file(ev_, path_, own); rc != 0) return rc;
    io::File file;
    errno = 0;
    if (!file.open_existing(path_, true)) return t_.fail(ev_, codes::kImportOpen, ZEL_OPEN_FAILED_TEXT, errno);
    t_.unconvertible_lines_.clear();
    if (int16_t rc = t_.refresh_record_count(ev_); rc != 0) return rc;
    base_count_ = t_.header_record_count();
    TextIn in(file);
    if (!csv_) {
        read_delimited(in, delimiter);
    } else {
        read_csv(in);
        if (header_bad_) {
            release_memos();
            return kBadHeader;
        }
    }
    return finish(in);
}

// ---- the lexers ------------------------------------------------------------------------------------
void zeldbf::ImportRun::read_delimited(TextIn& in, char delimiter) {
    kinds_.resize(count_);
    for (size_t i = 0; i < count_; ++i)
        kinds_[i] = fields_[i]->get_type(ev_) == 'M' ? 'M' : own_class(fields_[i]) ? 'G' : 0;
    size_t field = 0;  // 0-based here
    int32_t position = 0;
    start_line();
    while ((c_ = in.next()) >= 0) {
        if (++line_bytes_ > limit_) {
            too_long();
            break;
        }
        if (c_ == static_cast<unsigned char>(delimiter)) {
            if (field < count_) store_gathered(field);
            ++field;
            position = 0;
            if (field >= count_) {
                if (!read_extra_values(in, delimiter)) break;
                ++line_no_;
                field = 0;
                start_line();
            }
        } else if (c_ == '\n') {
            if (field < count_) store_gathered(field);
            append();
            ++line_no_;
            field = 0;
            position = 0;
            start_line();
        } else if (c_ == '\r') {
        } else if (field < count_) {
            take_byte(field, position, static_cast<char>(c_));
        }
    }
    // A last line without line feed is not appended, but its values were
    // taken as they came.
    if (!stopped_ && field < count_) store_gathered(field);
}

// The rest of a line past its last field holds values beyond the table's
// fields: dropped as-is, a refusal of the line when checked and not blank.
// False when the input (or the import) ends there.
bool zeldbf::ImportRun::read_extra_values(TextIn& in, char delimiter) {
    std::string extra;
    bool data = false;
    while ((c_ = in.next()) >= 0 && c_ != '\n') {
        if (++line_bytes_ > limit_) break;
        if (!checked_ || c_ == '\r') continue;
        if (extra.size() < kShownValue) extra.push_back(static_cast<char>(c_));
        data = data || (c_ != ' ' && c_ != static_cast<unsigned char>(delimiter));
    }
    if (line_bytes_ > limit_) {
        too_long();
        return false;
    }
    if (c_ < 0) return false;
    if (data)
        refuse_whole("", RefusalKind::kTooManyValues, extra);
    else
        append();
    return true;
}

void zeldbf::ImportRun::read_csv(TextIn& in) {
    bool in_quotes = false, after_quote = false;
    long physical = 1;  // the line the next byte is on
    while (!header_bad_ && (c_ = in.next()) >= 0) {
        if (++line_bytes_ > limit_) {
            too_long();
            break;
        }
        const char ch = static_cast<char>(c_);
        if (ch == '\n') ++physical;
        if (in_quotes) {
            if (ch == '"') {
                in_quotes = false;
                after_quote = true;
            } else {
                value_.push_back(ch);
            }
            continue;
        }
        if (ch == '"' && after_quote) {
            value_.push_back('"');
            in_quotes = true;
            after_quote = false;
            continue;
        }
        after_quote = false;
        if (ch == '"' && value_.empty()) {
            in_quotes = true;
            started_ = true;
        } else if (ch == ',') {
            values_.push_back(value_);
            value_.clear();
            started_ = true;
        } else if (ch == '\n') {
            if (started_ || !value_.empty() || !values_.empty()) end_csv_record();
            line_no_ = physical;
            line_bytes_ = 0;
        } else if (ch != '\r') {
            value_.push_back(ch);
            started_ = true;
        }
    }
    if (c_ != -1 || header_bad_ || !(started_ || !value_.empty() || !values_.empty())) return;
    if (in_quotes && checked_ && header_done_) {
        // The quote took the rest of the input into one value.
        const size_t k = values_.size();
        const int i = k < column_field_.size() ? column_field_[k] : -1;
        refuse_whole(i >= 0 ? fields_[static_cast<size_t>(i)]->get_name(ev_) : "", RefusalKind::kOpenQuote, value_);
    } else {
        end_csv_record();
    }
}

void zeldbf::ImportRun::end_csv_record() {
    values_.push_back(value_);
    value_.clear();
    std::string extra;
    if (!header_done_) {
        header_done_ = true;
        map_header();
    } else if (checked_ && extra_values(values_, column_field_.size(), &extra)) {
        refuse_whole("", RefusalKind::kTooManyValues, extra);
    } else if (checked_) {
        assemble_checked();
    } else {
        assemble_as_is();
    }
    values_.clear();
    started_ = false;
}

// ---- the record assembler --------------------------------------------------------------------------
// A checked line gives every field: empty values for those it leaves out.
void zeldbf::ImportRun::start_line() {
    line_bytes_ = 0;
    if (!checked_) return;
    for (size_t i = 0; i < count_; ++i) {
        if (kinds_[i] == 'M') {
            memo_text_[i].clear();
            memo_set_[i] = 1;
        } else {
            raw_[i].clear();
        }
        received_[i] = 1;
    }
}

// One byte of a delimited value at `position` of the field's value.
void zeldbf::ImportRun::take_byte(size_t field, int32_t& position, char c) {
    if (kinds_[field] == 'M') {
        if (position == 0) memo_text_[field].clear();
        memo_text_[field].push_back(c);
        memo_set_[field] = 1;
        ++position;
    } else if (checked_) {
        raw_[field].push_back(c);
    } else if (as_text_[field]) {
        if (position == 0) pending_[field].clear();
        pending_[field].push_back(c);
        ++position;
    } else if (kinds_[field] == 'G') {
        gathered_.push_back(c);
        gathering_ = true;
    } else {
        position = fields_[field]->put_field(ev_, c, position) + 1;
    }
    received_[field] = 1;
}

void zeldbf::ImportRun::store_gathered(size_t field) {
    if (!gathering_) return;
    gathering_ = false;
    zelfield* f = fields_[field];
    if (gathered_.find('\0') == std::string::npos) {
        f->zelfield::put(ev_, gathered_.c_str());
    } else {
        int32_t position = 0;
        for (char ch : gathered_) position = f->put_field(ev_, ch, position) + 1;
    }
    gathered_.clear();
}

// The CSV header: each column's field (-1 for _deleted); a name the table
// has no field of, or one named twice, stops the import.
void zeldbf::ImportRun::map_header() {
    std::vector<unsigned char> named(count_, 0);
    for (std::string& name : values_) {
        size_t a = 0, b = name.size();
        while (a < b && name[a] == ' ') ++a;
        while (b > a && name[b - 1] == ' ') --b;
        name = name.substr(a, b - a);
        zelfield* f = t_.field_by_name(ev_, name.c_str());
        if (!f && name == "_deleted") {
            column_field_.push_back(-1);
            continue;
        }
        int index = -1;
        for (size_t i = 0; f && i < count_; ++i)
            if (fields_[i] == f) index = static_cast<int>(i);
        if (index < 0) {
            t_.fail(ev_, kBadHeader, "Unknown field %s in the header of %s", name.c_str(), path_);
            header_bad_ = true;
            return;
        }
        if (named[static_cast<size_t>(index)]) {
            t_.fail(ev_, kBadHeader, "Field %s named twice in the header of %s", name.c_str(), path_);
            header_bad_ = true;
            return;
        }
        named[static_cast<size_t>(index)] = 1;
        column_field_.push_back(index);
    }
}

// Every field gets its value, checked with the line; those the file does
// not name are blank.
void zeldbf::ImportRun::assemble_checked() {
    for (size_t i = 0; i < count_; ++i) {
        if (fields_[i]->get_type(ev_) == 'M') {
            memo_text_[i].clear();
            memo_set_[i] = 1;
        } else {
            raw_[i].clear();
            received_[i] = 1;
        }
    }
    for (size_t k = 0; k < values_.size() && k < column_field_.size(); ++k) {
        if (column_field_[k] < 0) {
            mark_deleted_ = deleted_value(values_[k]);
            continue;
        }
        size_t i = static_cast<size_t>(column_field_[k]);
        if (fields_[i]->get_type(ev_) == 'M') {
            take_memo(i, values_[k]);
            received_[i] = 1;
        } else {
            raw_[i] = values_[k];
        }
    }
    append();
}

// Every field gets its value; those the file does not name are blank. The
// _NullFlags bits start clear, the columns set their own.
void zeldbf::ImportRun::assemble_as_is() {
    for (zelfield* f : fields_)
        if (null_flags_column(f)) f->put(ev_, "");
    for (size_t i = 0; i < count_; ++i) {
        zelfield* f = fields_[i];
        if (f->get_type(ev_) == 'M') {
            memo_text_[i].clear();
            memo_set_[i] = 1;
        } else if (!null_flags_column(f)) {
            put_blank(ev_, f);
        }
    }
    for (size_t k = 0; k < values_.size() && k < column_field_.size(); ++k) {
        if (column_field_[k] < 0) {
            mark_deleted_ = deleted_value(values_[k]);
            continue;
        }
        size_t i = static_cast<size_t>(column_field_[k]);
        zelfield* f = fields_[i];
        if (null_flags_column(f)) {
            continue;
        } else if (f->get_type(ev_) == 'M') {
            take_memo(i, values_[k]);
            received_[i] = 1;
        } else if (as_text_[i]) {
            pending_[i] = values_[k];
            received_[i] = 1;
        } else {
            // As read: a checked import judged it already.
            f->zelfield::put(ev_, values_[k].c_str());
            received_[i] = 1;
        }
    }
    append();
}

void zeldbf::ImportRun::take_memo(size_t i, const std::string& value) {
    const size_t prefix = std::strlen(kBase64Prefix);
    memo_bytes_[i] = 0;
    if (value.compare(0, prefix, kBase64Prefix) == 0 &&
        base64_decode(value.data() + prefix, value.size() - prefix, memo_text_[i])) {
        memo_bytes_[i] = 1;
        return;
    }
    memo_text_[i] = value;
}

bool zeldbf::ImportRun::deleted_value(const std::string& value) {
    std::string v;
    for (char ch : value)
        if (ch != ' ') v.push_back(ascii::lower(ch));
    return v == "true" || v == "t" || v == "y" || v == "yes" || v == "1" || v == "*";
}

// True when every value of the line passed; the values then are in the fields.
bool zeldbf::ImportRun::check_line() {
    for (size_t i = 0; i < count_; ++i) {
        zelfield* f = fields_[i];
        if (!received_[i] || f->get_type(ev_) == 'M' || null_flags_column(f)) continue;
        RefusalKind kind = RefusalKind::kNotANumber;
        if (!check_value(ev_, t_, f, raw_[i].data(), raw_[i].size(), *options_, stored_[i], &kind)) {
            refuse_line(f->get_name(ev_), kind, raw_[i], kValueRefused);
            return false;
        }
    }
    // The _NullFlags bits start clear; each column sets its own below.
    for (zelfield* f : fields_)
        if (null_flags_column(f)) f->put(ev_, "");
    for (size_t i = 0; i < count_; ++i) {
        zelfield* f = fields_[i];
        const char type = f->get_type(ev_);
        if (!received_[i] || type == 'M' || null_flags_column(f)) continue;
        // An empty value of a column that may be null is null.
        if (f->is_nullable() && all_blank(raw_[i])) {
            put_blank(ev_, f);
            continue;
        }
        // Typed, nullable and varchar columns take their text through
        // put_text, which parses it (and makes a blank value null).
        const FieldType& described = field_type(type);
        if (as_text_[i] && described.check != FieldCheck::kText) {
            if (f->put_text(ev_, stored_[i].c_str()) != 0) {
                const RefusalKind kind = described.date        ? RefusalKind::kBadDate
                                         : described.character ? RefusalKind::kUnconvertible
                                                               : RefusalKind::kNotANumber;
                refuse_line(f->get_name(ev_), kind, raw_[i], kValueRefused);
                return false;
            }
        } else {
            f->zelfield::put(ev_, stored_[i].c_str());  // in its stored form already
        }
    }
    return true;
}

// The line's values are complete: checked (a checked import), converted,
// settled in their fields and appended.
void zeldbf::ImportRun::append() {
    if (checked_) {
        const bool ok = check_line();
        for (size_t i = 0; i < count_; ++i) {
            raw_[i].clear();
            if (fields_[i]->get_type(ev_) != 'M') received_[i] = 0;
        }
        if (!ok) {
            for (size_t i = 0; i < count_; ++i) received_[i] = 0;
            ++lines_;
            return;
        }
    }
    // Texts that go through put_text (all of them when unchecked; the
    // memo texts after a check) are converted into the code page here.
    if (!convert_line(ev_, as_text_, pending_, received_, memo_text_, memo_set_, memo_bytes_, cp_, fields_.data())) {
        for (size_t i = 0; i < count_; ++i) received_[i] = 0;
        ++lines_;
        refuse_line("", RefusalKind::kUnconvertible, std::string(), kUnconvertible);
        return;
    }
    for (size_t i = 0; i < count_; ++i) {
        zelfield* f = fields_[i];
        char type = f->get_type(ev_);
        if (type == 'M') {
            if (memo_set_[i]) {
                static_cast<zelmemo*>(f)->set_buffer_bytes(ev_, memo_text_[i].data(),
                                                           static_cast<int32_t>(memo_text_[i].size()));
                if (full_lines_ && f->is_nullable()) f->set_null(ev_, memo_text_[i].empty());
            }
        } else if (received_[i] && field_type(type).numeric) {
            const char* v = f->get_buffer(ev_);
            if (v && forms::format_number(v, static_cast<uint16_t>(f->get_length(ev_)), f->get_length(ev_),
                                          f->get_dec_point(ev_), number_))
                f->zelfield::put(ev_, number_.c_str());
        }
        received_[i] = 0;
    }
    ++lines_;
    const bool deleted = mark_deleted_;
    mark_deleted_ = false;
    if (!batched_) {
        int16_t rc = t_.Write(ev_);
        if (rc == 0 && deleted) rc = t_.Delete(ev_);
        if (rc != 0) refuse_line("", RefusalKind::kWriteRefused, std::string(), rc);
        return;
    }
    add_to_batch(deleted);
}

void zeldbf::ImportRun::refuse_line(const char* name, RefusalKind kind, const std::string& value, int16_t code) {
    ++refused_;
    if (kind == RefusalKind::kUnconvertible) {
        // A field that refused its text raised its own reason.
        if (t_.unconvertible_lines_.empty())
            first_refusal_ = code == kUnconvertible && ev_->error_message() ? ev_->error_message() : refusal_text(kind);
        t_.unconvertible_lines_.push_back(line_no_);
    }
    if (!report_) return;
    ImportRefusal r;
    r.line = line_no_;
    r.field = name;
    r.kind = kind;
    r.value = value.substr(0, kShownValue);
    r.code = code;
    report_->refusals.push_back(std::move(r));
}

// A line refused whole before its values are checked.
void zeldbf::ImportRun::refuse_whole(const char* name, RefusalKind kind, const std::string& value) {
    ++lines_;
    refuse_line(name, kind, value, kLinesRefused);
    for (size_t i = 0; i < count_; ++i) {
        received_[i] = 0;
        if (checked_) raw_[i].clear();
    }
}

// A line past the limit is refused and nothing more is read.
void zeldbf::ImportRun::too_long() {
    ++lines_;
    stopped_ = true;
    stop_line_ = line_no_;
    refuse_line("", RefusalKind::kLineTooLong, std::string(), kLinesRefused);
}

// ---- the batch writer ------------------------------------------------------------------------------
// As Write would append it: the fields flushed into the record buffer with
// a blank deletion flag (or the mark of a deleted record); a field that
// fails refuses it.
void zeldbf::ImportRun::add_to_batch(bool deleted) {
    t_.record_[0] = deleted ? dbf::kDeletedFlag : dbf::kLiveFlag;
    for (zelfield* f : fields_) {
        if (int32_t rc = f->set_filedata(ev_); rc != 0) {
            refuse_line(f->get_name(ev_), RefusalKind::kWriteRefused, std::string(), static_cast<int16_t>(rc));
            return;
        }
    }
    if (static_cast<uint64_t>(appended_) + batch_count_ + base_count_ >= static_cast<uint32_t>(INT32_MAX) - 1) {
        refuse_line("", RefusalKind::kWriteRefused, std::string(), kRecordWriteFailed);
        return;
    }
    batch_.insert(batch_.end(), t_.record_.get(), t_.record_.get() + rec_length_);
    ++batch_count_;
    if (batch_.size() >= kChunk) flush_batch();
}

// Each batch is a run of the bulk append: in the file and counted by the
// header when it returns.
void zeldbf::ImportRun::flush_batch() {
    if (write_error_ != 0 || batch_count_ == 0) return;
    errno = 0;
    if (t_.append_run(ev_, batch_.data(), batch_count_, false) == 0)
        appended_ += batch_count_;
    else
        write_error_ = errno != 0 ? errno : EIO;
    batch_.clear();
    batch_count_ = 0;
}

// The memo fields must not keep pointing at this run's texts.
void zeldbf::ImportRun::release_memos() {
    for (size_t i = 0; i < count_; ++i)
        if (memo_set_[i]) static_cast<zelmemo*>(fields_[i])->set_empty_value();
}

int16_t zeldbf::ImportRun::finish(const TextIn& in) {
    // Batched: the records the header counts on disk are the ones appended.
    uint32_t committed = 0;
    if (batched_) {
        flush_batch();
        committed = appended_;
    }
    release_memos();
    if (report_) {
        report_->lines += lines_;
        report_->appended += batched_ ? static_cast<long>(committed) : lines_ - refused_;
    }
    if (write_error_ != 0)
        return t_.fail(ev_, codes::kRecordWriteFailed, " Unable to write file rc = %3.3d", write_error_);
    if (c_ == -2) return t_.fail(ev_, kImportRead, "Unable to read file %s rc = %3.3d", path_, in.error());
    if (stopped_)
        return t_.fail(ev_, kLinesRefused,
                       "Line %ld of %s is longer than %zu bytes: import stopped (%ld of %ld lines not appended)",
                       stop_line_, path_, limit_, refused_, lines_);
    if (!t_.unconvertible_lines_.empty())
        return t_.fail(ev_, kUnconvertible, "Line %ld of %s: %s (%ld of %ld lines not appended)",
                       t_.unconvertible_lines_.front(), path_, first_refusal_.c_str(), refused_, lines_);
    if (refused_ > 0)
        return t_.fail(ev_, kLinesRefused, "%ld of %ld lines of %s not appended", refused_, lines_, path_);
    return 0;
}

int16_t zeldbf::import_lines(Environment* ev, const char* path, char delimiter, bool csv,
                             const ImportOptions* options, ImportReport* report) {
    clear_message();
    if (!open_ok_) return not_open(ev);
    if (read_only_) return read_only_refusal(ev);
    ImportRun run(*this, ev, path ? path : "", csv, options, report);
    return run.run(delimiter);
}

}  // namespace zel
