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
// Write does (on a table without indexes and not in shared mode, in batches
// with the header written once at the end: the same file). Numeric values are stored right-aligned with the field's decimals
// (rounded half away from zero); a value that is no plain number, or that
// does not fit, is stored as read.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <typeinfo>
#include <vector>

#include "table/dbf_format.h"
#include "zeldbf/codepage.h"
#include "zeldbf/table.h"

namespace zel {

namespace {

constexpr int16_t kExportWrite = 1505;    // "Unable to write file %s rc = %3.3d"
constexpr int16_t kLinesRefused = 1560;   // "%ld of %ld lines of %s not appended"
constexpr int16_t kBadHeader = 1565;      // "Unknown field %s in the header of %s" / "Field %s named twice ..."
constexpr int16_t kImportRead = 1570;     // "Unable to read file %s rc = %3.3d"
constexpr int16_t kUnconvertible = 1580;  // "Line %ld of %s: %s (%ld of %ld lines not appended)"
constexpr size_t kChunk = 256 * 1024;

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
    const std::type_info& t = typeid(*f);
    return t == typeid(zelfield) || t == typeid(zelcharacter) || t == typeid(zellogical) ||
           t == typeid(zeldate) || t == typeid(zelnumeric) || t == typeid(zelmemo);
}

// print_field's text of one of the table's own field classes.
void print_text(Environment* ev, zelfield* f, TextOut& out) {
    const char* value = f->get_buffer(ev);
    if (value == nullptr) value = "";
    char text[384];
    int n;
    switch (f->get_type(ev)) {
        case 'N':
        case 'F':
            if (f->get_dec_point(ev) == 0)
                n = std::snprintf(text, sizeof(text), "%ld", std::strtol(value, nullptr, 10));
            else
                n = std::snprintf(text, sizeof(text), "%f", std::strtod(value, nullptr));
            break;
        case 'D': {
            long v = std::strtol(value, nullptr, 10);
            n = std::snprintf(text, sizeof(text), "%8.8ld", static_cast<long>(static_cast<int32_t>(v)));
            if (n > 8) n = 8;
            break;
        }
        default:
            out.put(value, std::strlen(value));
            return;
    }
    if (n > static_cast<int>(sizeof(text)) - 1) n = static_cast<int>(sizeof(text)) - 1;
    if (n > 0) out.put(text, static_cast<size_t>(n));
}

inline bool blank(char c) { return c == ' ' || c == '\0'; }

// A CSV value, quoted when it has to be.
void put_csv(TextOut& out, const char* p, size_t n) {
    bool quote = false;
    for (size_t i = 0; i < n && !quote; ++i)
        quote = p[i] == ',' || p[i] == '"' || p[i] == '\r' || p[i] == '\n';
    if (!quote) {
        out.put(p, n);
        return;
    }
    out.put('"');
    for (size_t i = 0; i < n; ++i) {
        if (p[i] == '"') out.put('"');
        out.put(p[i]);
    }
    out.put('"');
}

void csv_text(Environment* ev, zelfield* f, TextOut& out) {
    char type = f->get_type(ev);
    if (type == 'M') {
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
    if (type != 'C')
        while (start < len && value[start] == ' ') ++start;
    put_csv(out, value + start, len - start);
}

// ---- text in the code page ---------------------------------------------------------
// Columns whose text is not their stored bytes: FoxPro's binary columns, V
// columns and nullable columns always; character and memo columns when the
// table converts its text (a known code page and conversion on).
bool typed_text(zelfield* f) {
    const std::type_info& t = typeid(*f);
    return t == typeid(zelinteger) || t == typeid(zelcurrency) || t == typeid(zeldatetime) ||
           t == typeid(zeldouble) || f->get_type(nullptr) == 'V' || f->is_nullable();
}

bool converted_text(zelfield* f, bool convert) {
    if (typed_text(f)) return true;
    char type = f->get_type(nullptr);
    return convert && (type == 'C' || type == 'M');
}

// The field's UTF-8 text as export writes it: CSV values without trailing
// blanks (non-character values without leading blanks either; memo texts
// as they are), delimited values in full.
void export_text(Environment* ev, zelfield* f, bool csv, std::string& scratch, TextOut& out) {
    f->get_text(ev, scratch);
    char type = f->get_type(ev);
    if (!csv) {
        out.put(scratch.data(), scratch.size());
        return;
    }
    size_t a = 0, b = scratch.size();
    if (type != 'M') {
        while (b > a && blank(scratch[b - 1])) --b;
        if (type != 'C' && type != 'V')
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
                  const std::vector<unsigned char>& memo_set, int codepage, zelfield* const* fields) {
    std::string bytes;
    for (size_t i = 0; i < as_text.size(); ++i) {
        if (!as_text[i]) continue;
        zelfield* f = fields[i];
        if (f->get_type(ev) == 'M') {
            if (!memo_set[i] || !received[i]) continue;  // converted when it was read
            text::Encode r = text::from_utf8(codepage, memo_text[i].data(), memo_text[i].size(),
                                             memo_text[i].size() * 4 + 4, bytes);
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

// The value as the numeric field formats it: right-aligned in `width`,
// `decimals` after the point. False when `text` is no plain decimal number
// or the result does not fit.
bool format_number(const char* text, size_t n, int width, int decimals, std::string& out) {
    size_t a = 0;
    while (a < n && text[a] == ' ') ++a;
    while (n > a && (text[n - 1] == ' ' || text[n - 1] == '\0')) --n;
    if (a == n) {
        out.assign(static_cast<size_t>(width), ' ');
        return true;
    }
    bool negative = false;
    if (text[a] == '+' || text[a] == '-') negative = text[a++] == '-';
    std::string whole, fraction;
    while (a < n && text[a] >= '0' && text[a] <= '9') whole.push_back(text[a++]);
    if (a < n && text[a] == '.') {
        ++a;
        while (a < n && text[a] >= '0' && text[a] <= '9') fraction.push_back(text[a++]);
    }
    if (a != n || (whole.empty() && fraction.empty())) return false;
    const size_t keep = static_cast<size_t>(decimals);
    bool round_up = fraction.size() > keep && fraction[keep] >= '5';
    fraction.resize(keep, '0');
    std::string digits = whole + fraction;
    if (round_up) {
        size_t i = digits.size();
        while (i > 0 && digits[i - 1] == '9') digits[--i] = '0';
        if (i == 0)
            digits.insert(digits.begin(), '1');
        else
            ++digits[i - 1];
    }
    std::string int_part = digits.substr(0, digits.size() - keep);
    size_t z = 0;
    while (z + 1 < int_part.size() && int_part[z] == '0') ++z;
    int_part.erase(0, z);
    if (int_part.empty()) int_part = "0";
    bool nonzero = digits.find_first_not_of('0') != std::string::npos;
    std::string result = (negative && nonzero ? "-" : "") + int_part;
    if (keep > 0) result += "." + digits.substr(digits.size() - keep);
    if (result.size() > static_cast<size_t>(width)) return false;
    out.assign(static_cast<size_t>(width) - result.size(), ' ');
    out += result;
    return true;
}

// Buffered reads of the input file.
class TextIn {
public:
    explicit TextIn(const io::File& file) : file_(file), buf_(kChunk) {}
    // The next byte, -1 at the end, -2 on a read failure (errno kept).
    int next() {
        if (at_ == len_) {
            ssize_t got = file_.read_at(offset_, buf_.data(), buf_.size());
            if (got < 0) {
                if (errno == EINTR) return next();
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

int16_t zeldbf::export_lines(Environment* ev, const char* path, char delimiter, bool csv) {
    clear_message();
    if (!open_ok_) return not_open(ev);
    if (path == nullptr) path = "";
    std::vector<std::string> own;
    own_paths(own);
    if (int16_t rc = refuse_own_file(ev, path, own); rc != 0) return rc;
    io::File file;
    errno = 0;
    if (!file.create_truncate(path)) return fail(ev, 1500, "Error will opening file %d", errno);
    TextOut out(file.fd());
    const size_t count = fld_root_.size();
    std::vector<unsigned char> own_print(count);
    for (size_t i = 0; i < count; ++i) own_print[i] = own_class(fld_root_[i]);
    if (csv) {
        for (size_t i = 0; i < count; ++i) {
            if (i > 0) out.put(',');
            const char* name = fld_root_[i]->get_name(ev);
            put_csv(out, name, std::strlen(name));
        }
        out.put("\r\n", 2);
    }
    const bool convert = convert_text_ && codepage() != 0;
    std::vector<unsigned char> as_text(count);
    for (size_t i = 0; i < count; ++i)
        as_text[i] = converted_text(fld_root_[i], convert) && (csv || fld_root_[i]->get_type(ev) == 'C' ||
                                                               fld_root_[i]->get_type(ev) == 'M' ||
                                                               fld_root_[i]->get_type(ev) == 'V');
    std::string text;
    int16_t rc = goto_rec(ev, 1);
    for (int32_t record = 1; rc == 0 && record <= record_count_ && !out.failed(); ++record) {
        rc = read_rec(ev);
        if (rc != 0) break;
        for (size_t i = 0; i < count; ++i) {
            zelfield* f = fld_root_[i];
            if (i > 0) out.put(delimiter);
            if (as_text[i]) {
                export_text(ev, f, csv, text, out);
            } else if (csv) {
                csv_text(ev, f, out);
            } else if (own_print[i]) {
                print_text(ev, f, out);
            } else if (out.flush()) {
                errno = 0;
                if (f->print_field(ev, file.fd()) < 0) out.note_failure(errno);
            }
        }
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

int16_t zeldbf::import_lines(Environment* ev, const char* path, char delimiter, bool csv) {
    clear_message();
    if (!open_ok_) return not_open(ev);
    if (read_only_) return read_only_refusal(ev);
    if (path == nullptr) path = "";
    std::vector<std::string> own;
    own_paths(own);
    if (int16_t rc = refuse_own_file(ev, path, own); rc != 0) return rc;
    io::File file;
    errno = 0;
    if (!file.open_existing(path, true)) return fail(ev, 1550, "Error will opening file %d", errno);

    const size_t count = fld_root_.size();
    // Memo values are gathered whole and handed to the memo field at the
    // record's Write; numeric values are formatted then.
    std::vector<std::string> memo_text(count);
    std::vector<unsigned char> memo_set(count, 0);
    std::vector<unsigned char> received(count, 0);
    std::string number;
    long lines = 0;
    long refused = 0;

    // Without indexes or shared mode, records go to the file in batches and
    // the header is written once at the end: the file is the same as after
    // one Write per record.
    const bool batched = index_count_ == 0 && !shared_;
    const size_t rec_length = record_length();
    std::vector<char> batch;
    uint32_t batch_count = 0, appended = 0;
    int write_error = 0;
    if (int16_t rc = refresh_record_count(ev); rc != 0) return rc;
    const uint32_t base_count = header_record_count();
    auto flush_batch = [&](bool last) {
        if (write_error != 0) return;
        if (last) batch.push_back(static_cast<char>(dbf::kEndOfFile));
        if (batch.empty()) return;
        errno = 0;
        if (write_file_bytes(record_offset(static_cast<int32_t>(base_count + appended + 1)), batch.data(),
                             batch.size()))
            appended += batch_count;
        else
            write_error = errno != 0 ? errno : EIO;
        batch.clear();
        batch_count = 0;
    };

    // Columns whose values go through put_text (see converted_text).
    const int cp = codepage();
    const bool convert = convert_text_ && cp != 0;
    std::vector<unsigned char> as_text(count);
    for (size_t i = 0; i < count; ++i) as_text[i] = converted_text(fld_root_[i], convert);
    std::vector<std::string> pending(count);
    long record_line = 1;  // line of the input where the current record starts
    std::string first_refusal;  // the field's message for the first refused line
    unconvertible_lines_.clear();

    auto append = [&]() {
        if (!convert_line(ev, as_text, pending, received, memo_text, memo_set, cp, fld_root_.data())) {
            if (unconvertible_lines_.empty()) first_refusal = ev->error_message();
            unconvertible_lines_.push_back(record_line);
            for (size_t i = 0; i < count; ++i) received[i] = 0;
            ++lines;
            ++refused;
            return;
        }
        for (size_t i = 0; i < count; ++i) {
            zelfield* f = fld_root_[i];
            char type = f->get_type(ev);
            if (type == 'M') {
                if (memo_set[i])
                    static_cast<zelmemo*>(f)->set_buffer_bytes(ev, memo_text[i].data(),
                                                               static_cast<int32_t>(memo_text[i].size()));
            } else if (received[i] && (type == 'N' || type == 'F')) {
                const char* v = f->get_buffer(ev);
                if (v && format_number(v, static_cast<uint16_t>(f->get_length(ev)), f->get_length(ev),
                                       f->get_dec_point(ev), number))
                    f->put(ev, number.c_str());
            }
            received[i] = 0;
        }
        ++lines;
        if (!batched) {
            if (Write(ev) != 0) ++refused;
            return;
        }
        // As Write would append it: the fields flushed into the record
        // buffer with a blank deletion flag; a field that fails refuses it.
        record_[0] = dbf::kLiveFlag;
        for (zelfield* f : fld_root_) {
            if (f->set_filedata(ev) != 0) {
                ++refused;
                return;
            }
        }
        if (static_cast<uint64_t>(appended) + batch_count + base_count >= static_cast<uint32_t>(INT32_MAX) - 1) {
            ++refused;
            return;
        }
        batch.insert(batch.end(), record_.get(), record_.get() + rec_length);
        ++batch_count;
        if (batch.size() >= kChunk) flush_batch(false);
    };

    TextIn in(file);
    int c = 0;
    if (!csv) {
        size_t field = 0;     // 0-based here
        int32_t position = 0;
        while ((c = in.next()) >= 0) {
            if (c == static_cast<unsigned char>(delimiter)) {
                ++field;
                position = 0;
                if (field >= count) {
                    while ((c = in.next()) >= 0 && c != '\n') {}
                    if (c < 0) break;
                    record_line = lines + 1;
                    append();
                    field = 0;
                }
            } else if (c == '\n') {
                record_line = lines + 1;
                append();
                field = 0;
                position = 0;
            } else if (c == '\r') {
            } else if (field < count) {
                zelfield* f = fld_root_[field];
                if (as_text[field] && f->get_type(ev) != 'M') {
                    if (position == 0) pending[field].clear();
                    pending[field].push_back(static_cast<char>(c));
                    ++position;
                } else if (f->get_type(ev) == 'M') {
                    if (position == 0) memo_text[field].clear();
                    memo_text[field].push_back(static_cast<char>(c));
                    memo_set[field] = 1;
                    ++position;
                } else {
                    position = f->put_field(ev, static_cast<char>(c), position) + 1;
                }
                received[field] = 1;
            }
        }
    } else {
        // Fields of one CSV record, then the header's map onto the table.
        std::vector<std::string> values;
        std::string value;
        std::vector<int> column_field;  // per CSV column: table field or -1
        bool header_done = false;
        bool header_bad = false;
        bool in_quotes = false, after_quote = false, started = false;
        long physical_line = 0;  // line feeds read so far
        auto end_record = [&]() {
            values.push_back(value);
            value.clear();
            if (!header_done) {
                header_done = true;
                std::vector<unsigned char> named(count, 0);
                for (std::string& name : values) {
                    size_t a = 0, b = name.size();
                    while (a < b && name[a] == ' ') ++a;
                    while (b > a && name[b - 1] == ' ') --b;
                    name = name.substr(a, b - a);
                    zelfield* f = field_by_name(ev, name.c_str());
                    int index = -1;
                    for (size_t i = 0; f && i < count; ++i)
                        if (fld_root_[i] == f) index = static_cast<int>(i);
                    if (index < 0) {
                        fail(ev, kBadHeader, "Unknown field %s in the header of %s", name.c_str(), path);
                        header_bad = true;
                        break;
                    }
                    if (named[static_cast<size_t>(index)]) {
                        fail(ev, kBadHeader, "Field %s named twice in the header of %s", name.c_str(), path);
                        header_bad = true;
                        break;
                    }
                    named[static_cast<size_t>(index)] = 1;
                    column_field.push_back(index);
                }
            } else {
                // Every field gets its value; those the file does not name are blank.
                for (size_t i = 0; i < count; ++i) {
                    zelfield* f = fld_root_[i];
                    if (f->get_type(ev) == 'M') {
                        memo_text[i].clear();
                        memo_set[i] = 1;
                    } else {
                        f->put(ev, "");
                    }
                }
                for (size_t k = 0; k < values.size() && k < column_field.size(); ++k) {
                    size_t i = static_cast<size_t>(column_field[k]);
                    zelfield* f = fld_root_[i];
                    if (f->get_type(ev) == 'M') {
                        memo_text[i] = values[k];
                        received[i] = 1;
                    } else if (as_text[i]) {
                        pending[i] = values[k];
                        received[i] = 1;
                    } else {
                        f->put(ev, values[k].c_str());
                        received[i] = 1;
                    }
                }
                append();
            }
            values.clear();
            started = false;
            record_line = physical_line + 1;
        };
        while (!header_bad && (c = in.next()) >= 0) {
            char ch = static_cast<char>(c);
            if (ch == '\n') ++physical_line;
            if (in_quotes) {
                if (ch == '"') {
                    in_quotes = false;
                    after_quote = true;
                } else {
                    value.push_back(ch);
                }
                continue;
            }
            if (ch == '"' && after_quote) {
                value.push_back('"');
                in_quotes = true;
                after_quote = false;
                continue;
            }
            after_quote = false;
            if (ch == '"' && value.empty()) {
                in_quotes = true;
                started = true;
            } else if (ch == ',') {
                values.push_back(value);
                value.clear();
                started = true;
            } else if (ch == '\n') {
                if (started || !value.empty() || !values.empty()) end_record();
            } else if (ch == '\r') {
            } else {
                value.push_back(ch);
                started = true;
            }
        }
        if (c == -1 && !header_bad && (started || !value.empty() || !values.empty())) end_record();
        if (header_bad) {
            for (size_t i = 0; i < count; ++i)
                if (memo_set[i]) static_cast<zelmemo*>(fld_root_[i])->set_empty_value();
            return kBadHeader;
        }
    }
    if (batched) {
        if (appended + batch_count > 0) flush_batch(true);
        if (appended > 0) {
            set_header_record_count(base_count + appended);
            record_count_ = current_record_ = static_cast<int32_t>(base_count + appended);
            if (int16_t rc = update_db_header(ev); rc != 0 && write_error == 0) write_error = errno != 0 ? errno : EIO;
        }
    }
    // The memo fields must not keep pointing at this function's texts.
    for (size_t i = 0; i < count; ++i)
        if (memo_set[i]) static_cast<zelmemo*>(fld_root_[i])->set_empty_value();
    if (write_error != 0) return fail(ev, 1950, " Unable to write file rc = %3.3d", write_error);
    if (c == -2) return fail(ev, kImportRead, "Unable to read file %s rc = %3.3d", path, in.error());
    if (!unconvertible_lines_.empty())
        return fail(ev, kUnconvertible, "Line %ld of %s: %s (%ld of %ld lines not appended)",
                    unconvertible_lines_.front(), path, first_refusal.c_str(), refused, lines);
    if (refused > 0)
        return fail(ev, kLinesRefused, "%ld of %ld lines of %s not appended", refused, lines, path);
    return 0;
}

}  // namespace zel
