// zeldbf for C++20: tables as values, typed field access, ranges of records
// and errors as exceptions, over the Environment-and-code interface of
// zeldbf.h.
//
//   auto t = zel::cxx::Table::create("people.dbf", {{"NAME", 'C', 20}, {"AMT", 'N', 10, 2}});
//   t.append({{"NAME", "Ann"}, {"AMT", 12.5}});
//   for (const zel::cxx::Record& r : t.records())
//       std::cout << r.get<std::string>("NAME") << ' ' << r.get<double>("AMT") << '\n';
//
// Every failing operation throws zel::cxx::Error (code() is the library's
// code, what() its message); warnings (codes below 1000) are collected in
// Table::warnings(). The README has a section per type mapping and per error.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "zeldbf/codes.h"
#include "zeldbf/export.h"

namespace zel {
class Environment;
class zeldbf;
}  // namespace zel

namespace zel::cxx {

/// The exception every operation of this layer throws: a library code and
/// its message. Warnings (codes below 1000) are never thrown, except kNameExists
/// when Table::create finds its file already there.
class ZELDBF_API Error : public std::runtime_error {
public:
    /// A value the table refused: the field's name, why (a short English
    /// text: "not a number", "text too long", ...) and the value as given.
    struct Refusal {
        std::string field;
        std::string reason;
        std::string value;
    };
    Error(int code, const std::string& message, int os_error = 0)
        : std::runtime_error(message), code_(code), os_error_(os_error) {}
    Error(int code, const std::string& message, Refusal refusal)
        : std::runtime_error(message), code_(code), refusal_(std::make_shared<const Refusal>(std::move(refusal))) {}
    /// The library's code (zel::codes), e.g. 1005 for a file not found.
    int code() const noexcept { return code_; }
    /// The errno of the system call that failed behind the code, or 0.
    int os_error() const noexcept { return os_error_; }
    /// For kValueRefused from Draft::set_text: the field, reason and value;
    /// else null.
    const Refusal* refusal() const noexcept { return refusal_.get(); }

private:
    int code_;
    int os_error_ = 0;
    std::shared_ptr<const Refusal> refusal_;
};

/// How an open went (Table::try_open): 0, a warning (below 1000) after
/// which the table is open, or the error that left it closed; the message
/// and the errno of a failed system call (0 when none).
struct OpenStatus {
    int code = 0;
    std::string message;
    int os_error = 0;
};

/// A warning an operation gave while it went on (code below 1000).
struct Warning {
    int code;
    std::string message;
};

/// What kind of table Table::create writes.
enum class Flavour {
    dbase4,  ///< dBASE IV: production index (MDX, for add_tag), dBASE IV memo file
    dbase3,  ///< dBASE III: no production index, dBASE III memo file
    foxpro,  ///< Visual FoxPro: refused by create (the library defines dBASE tables only)
};

/// How a table is opened or created.
struct Options {
    bool read_only = false;  ///< nothing is ever written; writing operations throw 1004
    bool shared = false;     ///< POSIX locks around every write, for several processes on one table
    /// Code page of the table's text: on open, overrides the header's (0 keeps
    /// it); on create, the language driver the header gets (0: none).
    int codepage = 0;
    Flavour flavour = Flavour::dbase4;  ///< create only
    bool truncate = false;  ///< text longer than its field is cut instead of refused (1575)
    bool as_is = false;     ///< Draft::set_text stores the text byte for byte, unchecked
    /// Text moves as stored bytes: no conversion between the code page and
    /// UTF-8 (keys, Record::text, the scan's std::string).
    bool raw = false;
};

/// One column of a new table: name, type letter (C N F D L M), length and
/// decimals (C, N and F need a length; D, L and M take their own).
struct Column {
    Column(std::string_view column_name, char column_type, int column_length = 0, int column_decimals = 0)
        : name(column_name), type(column_type), length(column_length), decimals(column_decimals) {}
    std::string name;
    char type;
    int length;
    int decimals;
};

/// Calendar dates (D columns) and date-times (T columns, milliseconds).
using Date = std::chrono::year_month_day;
using DateTime = std::chrono::sys_time<std::chrono::milliseconds>;

/// A value to store: text, an integer, a real, a logical, a date, a
/// date-time, or null (std::nullopt) for a column that may be null.
class Value {
public:
    using Storage = std::variant<std::monostate, std::string, int64_t, double, bool, Date, DateTime>;
    Value(std::nullopt_t) {}
    Value(const char* text) : v_(std::string(text)) {}
    Value(std::string text) : v_(std::move(text)) {}
    Value(std::string_view text) : v_(std::string(text)) {}
    template <class I>
        requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
    Value(I number) {
        if constexpr (std::is_unsigned_v<I> && sizeof(I) >= sizeof(int64_t))
            v_ = std::to_string(number);  // may exceed int64_t: stored from its digits
        else
            v_ = static_cast<int64_t>(number);
    }
    Value(bool flag) : v_(flag) {}
    Value(double number) : v_(number) {}
    Value(float number) : v_(static_cast<double>(number)) {}
    Value(Date date) : v_(date) {}
    Value(std::chrono::sys_days day) : v_(DateTime(day)) {}
    Value(DateTime when) : v_(when) {}
    template <class T>
    Value(const std::optional<T>& maybe) {
        if (maybe) *this = Value(*maybe);
    }
    const Storage& storage() const { return v_; }

private:
    Storage v_;
};

/// A field's name and the value it gets (append, update).
struct FieldValue {
    FieldValue(std::string_view field_name, Value field_value) : name(field_name), value(std::move(field_value)) {}
    std::string_view name;
    Value value;
};

class Table;
class Record;
class Row;
class Draft;

namespace detail {
struct TableState;
struct ScanColumn;
struct ScanFile;
struct SeekState;

template <class T>
struct unwrap {
    using type = T;
    static constexpr bool optional = false;
};
template <class T>
struct unwrap<std::optional<T>> {
    using type = T;
    static constexpr bool optional = true;
};
template <class T>
inline constexpr bool gettable = std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                                 std::is_same_v<T, int64_t> || std::is_same_v<T, double> ||
                                 std::is_same_v<T, bool> || std::is_same_v<T, Date> ||
                                 std::is_same_v<T, DateTime>;

// The stored bytes of a column: where the scan finds them and how they read.
struct ScanColumn {
    const char* name;       // the column's name (upper case)
    uint32_t offset;        // in the record, deletion flag at 0
    uint32_t length;
    char letter;            // descriptor letter
    int decimals;
    bool binary;            // FoxPro's binary columns (I Y B T): no text stored
    bool trim_leading;      // numbers: the stored text is right-aligned
    void* field;            // a field object of the column's class, for text of binary values
    uint32_t inside;        // bits 0 to length-1 set, for a column of at most 32 bytes (else 0)
};
// The scan's buffer holds this many bytes past its last record, so that a
// field of up to 32 bytes can be looked at 32 bytes at a time.
inline constexpr size_t kScanPadding = 32;
// Decoders of the stored bytes of column `c`; empty for a blank value.
ZELDBF_API std::optional<std::string> decode_string(const ScanColumn& c, const char* bytes, int codepage);
ZELDBF_API std::optional<int64_t> decode_int(const ScanColumn& c, const char* bytes);
ZELDBF_API std::optional<double> decode_double(const ScanColumn& c, const char* bytes);
ZELDBF_API std::optional<bool> decode_bool(const ScanColumn& c, const char* bytes);
ZELDBF_API std::optional<Date> decode_date(const ScanColumn& c, const char* bytes);
ZELDBF_API std::optional<DateTime> decode_datetime(const ScanColumn& c, const char* bytes);
[[noreturn]] ZELDBF_API void wrong_type(const char* field, char letter, const char* wanted);

class Scanner;
template <class F>
uint64_t scan_buffers(Scanner& scanner, Row& row, F& row_callback, bool skip_deleted);

inline std::string_view trimmed(const ScanColumn& c, const char* bytes) {
    const char* b = bytes;
    const char* e = bytes + c.length;
    // Trailing blanks eight at a time, then one by one.
    constexpr uint64_t kBlanks = 0x2020202020202020ULL;
    while (e - b >= 8) {
        uint64_t word;
        std::memcpy(&word, e - 8, 8);
        if (word != kBlanks) break;
        e -= 8;
    }
    while (e > b && (e[-1] == ' ' || e[-1] == '\0')) --e;
    if (c.trim_leading)
        while (b < e && *b == ' ') ++b;
    return {b, static_cast<size_t>(e - b)};
}
}  // namespace detail

/// One record of a table: a view of the table's current record, valid while
/// the table lives and until it is packed. A get of a record the table has
/// moved away from reads that record again.
class ZELDBF_API Record {
public:
    /// The record number, 1 for the first record.
    uint32_t number() const noexcept { return number_; }
    /// The deletion mark is set (pack removes the record).
    bool deleted() const noexcept { return deleted_; }

    /// The value of a field by name (any letter case). T is one of
    /// std::string, std::string_view, int64_t, double, bool, Date, DateTime,
    /// or std::optional of one of them (empty for a blank or null value; the
    /// plain form gives "", 0, false, Date{} or DateTime{} instead).
    /// Throws Error: kNoSuchField for an unknown field, kWrongType when the
    /// column's type does not read as T, kNotAValue for stored bytes that
    /// are no value of the column's type.
    template <class T>
    [[nodiscard]] T get(std::string_view field) const {
        using U = typename detail::unwrap<T>::type;
        static_assert(detail::gettable<U>, "get<T>: T is not one of the types a field reads as");
        std::optional<U> v = fetch<U>(field);
        if constexpr (detail::unwrap<T>::optional)
            return v;
        else
            return v ? *v : U{};
    }

    /// A field's bytes as the record stores them (blanks kept, no code page
    /// conversion; a memo column's the memo's bytes), valid until the next
    /// step. Throws Error kNoSuchField.
    [[nodiscard]] std::string_view stored(std::string_view field) const;

private:
    friend class Table;
    friend class RecordIterator;
    Record(detail::TableState* table, uint32_t number, bool deleted)
        : table_(table), number_(number), deleted_(deleted) {}
    template <class U>
    std::optional<U> fetch(std::string_view field) const;
    std::optional<std::string> get_string(std::string_view field) const;
    std::optional<std::string_view> get_view(std::string_view field) const;
    std::optional<int64_t> get_int(std::string_view field) const;
    std::optional<double> get_double(std::string_view field) const;
    std::optional<bool> get_bool(std::string_view field) const;
    std::optional<Date> get_date(std::string_view field) const;
    std::optional<DateTime> get_datetime(std::string_view field) const;

    detail::TableState* table_ = nullptr;
    uint32_t number_ = 0;
    bool deleted_ = false;
};

template <>
inline std::optional<std::string> Record::fetch<std::string>(std::string_view f) const { return get_string(f); }
template <>
inline std::optional<std::string_view> Record::fetch<std::string_view>(std::string_view f) const { return get_view(f); }
template <>
inline std::optional<int64_t> Record::fetch<int64_t>(std::string_view f) const { return get_int(f); }
template <>
inline std::optional<double> Record::fetch<double>(std::string_view f) const { return get_double(f); }
template <>
inline std::optional<bool> Record::fetch<bool>(std::string_view f) const { return get_bool(f); }
template <>
inline std::optional<Date> Record::fetch<Date>(std::string_view f) const { return get_date(f); }
template <>
inline std::optional<DateTime> Record::fetch<DateTime>(std::string_view f) const { return get_datetime(f); }

/// How Table::seek compares the keys it walks with the key sought.
enum class KeyMatch {
    /// Every record from the first key not below the key sought to the
    /// index's last key, matching or not.
    from,
    /// The records whose character key starts with the key sought, compared
    /// as the index compares keys (its collation); a numeric or date key
    /// matches by value.
    prefix,
    /// The records whose key is the key sought itself: a character key
    /// padded with blanks to the key length, compared as the index compares
    /// keys; a numeric or date key by value.
    exact,
};

/// Input iterator over records, in record order or in an index's order. The
/// record it gives is valid until the next step.
class ZELDBF_API RecordIterator {
public:
    using iterator_concept = std::input_iterator_tag;
    using iterator_category = std::input_iterator_tag;
    using value_type = Record;
    using difference_type = std::ptrdiff_t;
    using reference = const Record&;
    using pointer = const Record*;

    RecordIterator() = default;
    const Record& operator*() const noexcept { return record_; }
    const Record* operator->() const noexcept { return &record_; }
    RecordIterator& operator++();
    void operator++(int) { ++*this; }
    friend bool operator==(const RecordIterator& it, std::default_sentinel_t) noexcept { return it.done_; }

private:
    friend class RecordRange;
    RecordIterator(detail::TableState* table, bool indexed);
    RecordIterator(detail::TableState* table, std::shared_ptr<const detail::SeekState> seek);
    void take_current();
    Record record_{nullptr, 0, false};
    bool indexed_ = false;
    bool done_ = true;
    std::shared_ptr<const detail::SeekState> seek_;  // Table::seek's key and match, else null
};

/// The records of a table as an input range (see Table::records).
class ZELDBF_API RecordRange {
public:
    RecordIterator begin() const;
    std::default_sentinel_t end() const noexcept { return {}; }

private:
    friend class Table;
    friend class detail::Scanner;
    RecordRange(detail::TableState* table, std::string index) : table_(table), index_(std::move(index)) {}
    RecordIterator seek_begin() const;
    RecordRange(detail::TableState* table, std::string index, Value key, KeyMatch match)
        : table_(table), index_(std::move(index)), key_(std::move(key)), match_(match), seeks_(true) {}
    detail::TableState* table_;
    std::string index_;  // empty: record order
    Value key_{std::nullopt};
    KeyMatch match_ = KeyMatch::prefix;
    bool seeks_ = false;  // a range of Table::seek
};

/// What scan gives the callback: one record of the bulk read, its columns
/// in the order the scan named them. Valid during the call.
class Row {
public:
    uint32_t number() const noexcept { return number_; }
    bool deleted() const noexcept { return bytes_ ? bytes_[0] == '*' : record_->deleted(); }
    /// The i-th scanned column's bytes as the record stores them (blanks
    /// kept, no conversion): the cheapest look at a value.
    [[nodiscard]] std::string_view stored(size_t i) const {
        if (!bytes_) [[unlikely]]
            return stored_slow(i);
        return {bytes_ + columns_[i].offset, columns_[i].length};
    }
    /// The i-th scanned column's value, as Record::get reads it (std::string
    /// of a character column converted from the code page, trailing blanks
    /// off; std::string_view the stored bytes, blanks off; ...).
    template <class T>
    [[nodiscard]] T get(size_t i) const {
        using U = typename detail::unwrap<T>::type;
        static_assert(detail::gettable<U>, "get<T>: T is not one of the types a field reads as");
        if (!bytes_) [[unlikely]]
            return record_->get<T>(names_[i]);
        const detail::ScanColumn& c = columns_[i];
        const char* p = bytes_ + c.offset;
        std::optional<U> v;
        if constexpr (std::is_same_v<U, std::string_view>) {
            if (c.binary) [[unlikely]]
                detail::wrong_type(c.name, c.letter, "std::string_view");
            v = detail::trimmed(c, p);
        } else if constexpr (std::is_same_v<U, std::string>) {
            v = detail::decode_string(c, p, codepage_);
        } else if constexpr (std::is_same_v<U, int64_t>) {
            v = detail::decode_int(c, p);
        } else if constexpr (std::is_same_v<U, double>) {
            v = detail::decode_double(c, p);
        } else if constexpr (std::is_same_v<U, bool>) {
            v = detail::decode_bool(c, p);
        } else if constexpr (std::is_same_v<U, Date>) {
            v = detail::decode_date(c, p);
        } else {
            v = detail::decode_datetime(c, p);
        }
        if constexpr (detail::unwrap<T>::optional)
            return v;
        else
            return v ? *v : U{};
    }

private:
    friend class Table;
    template <class F>
    friend uint64_t detail::scan_buffers(detail::Scanner&, Row&, F&, bool);
    Row() = default;
    // stored() of a scan that reads through the records.
    ZELDBF_API std::string_view stored_slow(size_t i) const;
    void set(const char* bytes, uint32_t number) noexcept {
        bytes_ = bytes;
        number_ = number;
    }
    const char* bytes_ = nullptr;              // the record in the read buffer (fast scan)
    const detail::ScanColumn* columns_ = nullptr;
    int codepage_ = 0;
    const Record* record_ = nullptr;           // the record read through the table (other scans)
    const std::string* names_ = nullptr;
    uint32_t number_ = 0;
};

/// What scan_batches gives the callback: a run of consecutive records of
/// the bulk read (at most Batch::kRows), the named columns' values as the
/// trimmed views Row::get<std::string_view> gives, column by column. Valid
/// during the call.
class Batch {
public:
    static constexpr size_t kRows = 1024;
    /// The records in the batch.
    [[nodiscard]] size_t size() const noexcept { return size_; }
    /// The record number of row `i` (0 to size() - 1).
    [[nodiscard]] uint32_t number(size_t i) const noexcept { return first_ + static_cast<uint32_t>(i); }
    /// Row `i`'s deletion mark is set (deleted records are in the batch too).
    [[nodiscard]] bool deleted(size_t i) const noexcept { return marks_[i * mark_stride_] == '*'; }
    /// The `column`-th named column's values, one per row: blanks trimmed as
    /// Record::get<std::string_view> trims them, "" for a blank or null value.
    [[nodiscard]] std::span<const std::string_view> views(size_t column) const noexcept {
        return {views_.data() + column * kRows, size_};
    }

private:
    friend class detail::Scanner;
    std::vector<std::string_view> views_;  // kRows per column, column after column
    std::vector<std::string> held_;        // the values of a batch read through the records
    std::vector<char> held_marks_;
    const char* marks_ = nullptr;          // the first row's deletion flag
    size_t mark_stride_ = 0;
    size_t size_ = 0;
    uint32_t first_ = 0;
};

/// What scan reads.
struct ScanOptions {
    bool skip_deleted = false;  ///< leave out records whose deletion mark is set
};

namespace detail {
// The bulk reader behind Table::scan: the record area read 1 MB at a time
// into a buffer of its own; the rows are taken straight from that buffer.
class ZELDBF_API Scanner {
public:
    Scanner(TableState* table, std::vector<std::string> names);
    ~Scanner();
    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;
    // The table cannot be read from the file directly (shared mode, memo or
    // nullable columns named): the scan reads through the table's records.
    bool fast() const noexcept { return fast_; }
    // Reads the next buffer: false at the end.
    bool next();
    // Fills `batch` with the next rows, read from the buffer (or through the
    // table's records when the scan is not a fast one): false at the end.
    bool next_batch(Batch& batch);
    // Binary columns have no std::string_view: Error kWrongType.
    void require_views() const;
    const char* data() const noexcept { return buffer_.get(); }
    uint32_t count() const noexcept { return count_; }
    uint32_t first() const noexcept { return first_; }
    uint32_t record_length() const noexcept { return record_length_; }
    const ScanColumn* columns() const noexcept { return columns_.data(); }
    int codepage() const noexcept { return codepage_; }
    const std::vector<std::string>& names() const noexcept { return names_; }

private:
    bool next_batch_of_records(Batch& batch);
    TableState* table_;
    std::vector<std::string> names_;
    std::vector<ScanColumn> columns_;
    std::unique_ptr<char[]> buffer_;
    size_t buffer_size_ = 0;
    std::unique_ptr<ScanFile> file_;
    int64_t data_offset_ = 0;
    uint32_t record_length_ = 0;
    uint32_t total_ = 0;
    uint32_t first_ = 1;
    uint32_t count_ = 0;
    uint32_t next_ = 1;
    int codepage_ = 0;
    bool fast_ = false;
    uint32_t taken_ = 0;  // rows of the buffer already in batches
    std::unique_ptr<RecordRange> records_;  // a batch scan through the records
    std::unique_ptr<RecordIterator> at_;
};
}  // namespace detail

/// A record being written: a new one (Table::draft()) or one changed in
/// place (Table::draft(record)). Fields are set one at a time, in the order
/// the caller gives them, and the record is written by commit(); a draft
/// dropped without commit writes nothing.
class ZELDBF_API Draft {
public:
    Draft(Draft&& other) noexcept;
    Draft& operator=(Draft&&) = delete;
    Draft(const Draft&) = delete;
    Draft& operator=(const Draft&) = delete;
    ~Draft();
    /// Stores a value as Table::append does. Throws as append does.
    Draft& set(std::string_view field, const Value& value);
    /// Stores a value given as text, checked as a delimited import checks
    /// it (numbers that fit, dates as YYYYMMDD or YYYY-MM-DD, logicals T F
    /// Y N ?, text no longer than the field unless Options::truncate; a
    /// memo's text byte for byte); with Options::as_is, stored as given.
    /// Throws Error kNoSuchField (1780), or kValueRefused (1575) with
    /// refusal() saying the field, the reason and the value.
    Draft& set_text(std::string_view field, std::string_view text);
    /// Writes the record (appends the new one, or rewrites the one changed):
    /// its number. Throws Error for a write that fails, a duplicate key
    /// (1900), kReadOnly (1004). Once only.
    uint32_t commit();

private:
    friend class Table;
    struct Texts;
    Draft(detail::TableState* table, uint32_t record);
    detail::TableState* table_;
    uint32_t record_;  // 0: a new record
    bool committed_ = false;
    std::unique_ptr<Texts> texts_;  // memo texts, read by the write
};

/// An open table. Movable, not copyable; the destructor closes it (close()
/// reports a failure of the close instead).
class ZELDBF_API Table {
public:
    /// Opens a table. Throws Error: kFileNotFound (1005), kOpenFailed (1010),
    /// kBadStructure (1060), ... Warnings of the open (a memo file missing, a
    /// production index that cannot be used) are in warnings().
    [[nodiscard]] static Table open(const std::string& path, const Options& options = {});
    /// Writes a new empty table with these columns and opens it. Throws
    /// Error: kNameExists (8) when the file exists, kBadFieldName (3000) for
    /// a name that is no field name, kUnknownFieldDefinition (1770) for an
    /// unknown type or a length or decimals it cannot have, kCannotCreate
    /// (1790) for Flavour::foxpro, or a code of the definition.
    [[nodiscard]] static Table create(const std::string& path, const std::vector<Column>& columns,
                                      const Options& options = {});

    /// Opens a table as open does, but a failed open throws no Error: the
    /// table is then closed (is_open() false) and open_status() holds the
    /// code and message. A warning of the open is in open_status() too, and
    /// the Environment underneath keeps it (nothing is cleared).
    [[nodiscard]] static Table try_open(const std::string& path, const Options& options = {});
    /// The open succeeded (a warning at most) and close() was not called.
    [[nodiscard]] bool is_open() const noexcept;
    /// How open or try_open went.
    [[nodiscard]] const OpenStatus& open_status() const noexcept;

    Table(Table&& other) noexcept;
    Table& operator=(Table&& other) noexcept;
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;
    ~Table();
    /// Closes the table (header, memo file and indexes written): throws Error
    /// when that fails. Nothing else may be done with the table afterwards.
    void close();

    /// Appends a record with these values; fields not named are blank (null
    /// where the column may be null). Returns the new record's number.
    /// Throws Error: kNoSuchField (1780), kValueRefused (1575: a number too
    /// wide, a date that does not exist, text too long unless
    /// Options::truncate), kNotAValue (1595), kNotNullable (1590),
    /// kReadOnly (1004), a duplicate key (1900), a write that failed.
    uint32_t append(std::initializer_list<FieldValue> values);
    uint32_t append(const std::vector<FieldValue>& values);
    /// Appends one record per row, each row's values as append takes them,
    /// through the bulk append: the records go out in runs of large writes,
    /// each run counted by one header write, so that a process killed
    /// meanwhile leaves a whole prefix of the rows in the table. Returns the
    /// first new record's number (0 for no rows). Throws as append does; the
    /// rows before the one refused are appended.
    uint32_t append_all(const std::vector<std::vector<FieldValue>>& rows);
    /// Changes the named fields of a record; the others keep their values.
    /// Throws as append does, and kBadRecordNumber (1200).
    void update(uint32_t record, std::initializer_list<FieldValue> values);
    void update(uint32_t record, const std::vector<FieldValue>& values);
    /// A new record, every field blank (null where the column may be null),
    /// to be filled and written (see Draft).
    [[nodiscard]] Draft draft();
    /// Record `record` to be changed in place: its fields keep their values
    /// until set. Throws Error kBadRecordNumber (1200), a read that failed.
    [[nodiscard]] Draft draft(uint32_t record);
    /// Sets (remove) or clears (restore) a record's deletion mark.
    void remove(uint32_t record);
    void restore(uint32_t record);
    /// Removes the records whose deletion mark is set; the others are
    /// numbered from 1 again (records and rows held before are stale).
    void pack();
    /// Records the header counts, deleted ones included.
    [[nodiscard]] uint32_t size() const;

    /// Adds a tag to the production index (tables created with
    /// Flavour::dbase4 have one), filled from the records. Throws Error:
    /// kNoMdxFile (1410), kTagNameInUse (5210), a refused expression (5250, ...).
    void add_tag(const std::string& name, const std::string& expression);
    /// Attaches an NDX file, or creates, fills and attaches a new one; either
    /// can then be named in records(name) and find(name, key).
    void attach_index(const std::string& path);
    void create_index(const std::string& path, const std::string& expression);

    /// Every record in record order. (The range and its records refer to
    /// the table: a temporary table has none.)
    [[nodiscard]] RecordRange records() &;
    RecordRange records() && = delete;
    /// Every record the tag or index (the NDX file's name as attached) holds,
    /// in key order. Throws Error kTagNotFound (1400) for an unknown name.
    [[nodiscard]] RecordRange records(const std::string& tag_or_index) &;
    RecordRange records(const std::string& tag_or_index) && = delete;
    /// The first record whose key in the tag or index equals `key` (a text,
    /// a number or a date; a character key's trailing blanks do not count),
    /// or none. Throws Error kTagNotFound (1400) for an unknown name.
    [[nodiscard]] std::optional<Record> find(const std::string& tag_or_index, const Value& key) &;
    std::optional<Record> find(const std::string& tag_or_index, const Value& key) && = delete;
    /// The records of the tag or index in key order from the first key not
    /// below `key` (dBASE's SEEK), as far as they match it as `match` says;
    /// empty when no key matches. A text key is made as the index makes its
    /// keys: converted to the table's code page (unless Options::raw) and,
    /// for an index over UPPER(...), its ASCII letters in upper case; a
    /// number or date is sought by value (a date index also takes the text
    /// YYYYMMDD). The search is made when the range's begin() is called.
    /// Throws Error: kTagNotFound (1400) for an unknown name (at begin()),
    /// kUnmappableText (1580) or kBadUtf8 (1585) for a text the code page cannot
    /// hold, a read that fails (at begin() or a step).
    [[nodiscard]] RecordRange seek(const std::string& tag_or_index, const Value& key,
                                   KeyMatch match = KeyMatch::prefix) &;
    RecordRange seek(const std::string& tag_or_index, const Value& key, KeyMatch match = KeyMatch::prefix) && = delete;

    /// Bulk read: calls `row_callback(const Row&)` for every record in record
    /// order with the named columns (row.get<T>(i), i their position in
    /// `fields`); a callback returning bool stops the scan by returning
    /// false. The record area is read 1 MB at a time and each row is decoded
    /// straight from that buffer. Returns the rows handed over.
    template <class F>
    uint64_t scan(std::initializer_list<std::string_view> fields, F&& row_callback, ScanOptions options = {}) {
        return scan(std::vector<std::string>(fields.begin(), fields.end()), std::forward<F>(row_callback), options);
    }
    template <class F>
    uint64_t scan(std::vector<std::string> fields, F&& row_callback, ScanOptions options = {});
    /// Bulk read in batches: calls `batch_callback(const Batch&)` with runs of
    /// up to Batch::kRows records in record order, each named column's values
    /// as trimmed views, made column by column straight from the read buffer
    /// (a callback returning bool stops the scan by returning false). The
    /// columns must read as std::string_view (Error kWrongType for FoxPro's
    /// binary columns). Returns the rows handed over.
    template <class F>
    uint64_t scan_batches(std::initializer_list<std::string_view> fields, F&& batch_callback) {
        return scan_batches(std::vector<std::string>(fields.begin(), fields.end()), std::forward<F>(batch_callback));
    }
    template <class F>
    uint64_t scan_batches(std::vector<std::string> fields, F&& batch_callback);

    /// Warnings the operations gave so far, oldest first; clear_warnings()
    /// forgets them.
    [[nodiscard]] const std::vector<Warning>& warnings() const;
    void clear_warnings();
    /// The file name as opened.
    [[nodiscard]] std::string path() const;
    /// The names of the columns, in order.
    [[nodiscard]] std::vector<std::string> field_names() const;

    /// The Environment-and-code objects underneath, for what this layer
    /// does not offer (header facts, index checks, exports). Codes they
    /// return are the caller's to handle.
    [[nodiscard]] zel::zeldbf& base() noexcept;
    [[nodiscard]] zel::Environment& environment() noexcept;

private:
    explicit Table(std::unique_ptr<detail::TableState> state);
    std::unique_ptr<detail::TableState> state_;
};

namespace detail {
// The fast scan's loop over the rows of each buffer; flattened, so that the
// callback and the getters it calls are inlined into it.
template <class F>
#if defined(__GNUC__) || defined(__clang__)
[[gnu::flatten]]
#endif
uint64_t scan_buffers(Scanner& scanner, Row& row, F& row_callback, bool skip_deleted) {
    constexpr bool stops = std::is_convertible_v<std::invoke_result_t<F&, const Row&>, bool>;
    uint64_t handed = 0;
    const size_t length = scanner.record_length();
    while (scanner.next()) {
        const char* p = scanner.data();
        const uint32_t n = scanner.count();
        const uint32_t first = scanner.first();
        for (uint32_t i = 0; i < n; ++i, p += length) {
            if (skip_deleted && *p == '*') continue;
            row.set(p, first + i);
            ++handed;
            if constexpr (stops) {
                if (!row_callback(static_cast<const Row&>(row))) return handed;
            } else {
                row_callback(static_cast<const Row&>(row));
            }
        }
    }
    return handed;
}
}  // namespace detail

template <class F>
uint64_t Table::scan(std::vector<std::string> fields, F&& row_callback, ScanOptions options) {
    constexpr bool stops = std::is_convertible_v<std::invoke_result_t<F&, const Row&>, bool>;
    detail::Scanner scanner(state_.get(), std::move(fields));
    Row row;
    if (scanner.fast()) {
        row.columns_ = scanner.columns();
        row.codepage_ = scanner.codepage();
        return detail::scan_buffers(scanner, row, row_callback, options.skip_deleted);
    }
    uint64_t handed = 0;
    row.names_ = scanner.names().data();
    for (const Record& r : records()) {
        if (options.skip_deleted && r.deleted()) continue;
        row.record_ = &r;
        row.number_ = r.number();
        ++handed;
        if constexpr (stops) {
            if (!row_callback(static_cast<const Row&>(row))) break;
        } else {
            row_callback(static_cast<const Row&>(row));
        }
    }
    return handed;
}

template <class F>
uint64_t Table::scan_batches(std::vector<std::string> fields, F&& batch_callback) {
    constexpr bool stops = std::is_convertible_v<std::invoke_result_t<F&, const Batch&>, bool>;
    detail::Scanner scanner(state_.get(), std::move(fields));
    scanner.require_views();
    Batch batch;
    uint64_t handed = 0;
    while (scanner.next_batch(batch)) {
        handed += batch.size();
        if constexpr (stops) {
            if (!batch_callback(static_cast<const Batch&>(batch))) break;
        } else {
            batch_callback(static_cast<const Batch&>(batch));
        }
    }
    return handed;
}

}  // namespace zel::cxx
