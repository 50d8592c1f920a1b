// zeldbf: sort into a new table.
//
// The output is a DBF file with the source's header (production index flag,
// byte 28, cleared; every other byte as the source's), the fields'
// descriptors, the terminator (zero bytes up to the header length when the
// source's header is longer) and every record, deleted ones included, in
// the order of the key; then 0x1A. A table with memo columns gets a byte
// copy of its memo file beside the output, so every copied reference stays
// valid.
//
// Sort entry (one per record, all in one work area): the record number
// (4 bytes), then the key fields' record bytes in the order named, each byte
// of a descending field complemented (256 - b, 0 stays 0), so that one
// ascending byte comparison orders both directions.
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "io/coding.h"
#include "memo/dbt.h"
#include "memo/fpt.h"
#include "table/dbf_format.h"
#include "table/sort_gather.h"
#include "table/table_codes.h"
#include "table/table_file.h"
#include "util/ascii.h"
#include "zeldbf/index.h"
#include "zeldbf/table.h"

namespace zel {

namespace {

constexpr int16_t kRecordWrite = codes::kRecordWrite;  // "Unable To Write File"
constexpr int16_t kMemoCopy = codes::kMemoCopy;        // "Can't copy memo file %s to %s rc = %3.3d"
constexpr size_t kOutputBuffer = 1 << 20;
size_t g_gather_budget = size_t{64} << 20;

struct KeyField {
    size_t offset;   // in the record buffer
    size_t length;
    bool descending;
};

// Output through a large buffer; the first failure sticks.
class Output {
public:
    bool create(const char* path) { return file_.create_truncate(path); }
    bool put(const void* data, size_t n) {
        if (failed_) return false;
        if (buf_.size() + n > kOutputBuffer && !flush()) return false;
        if (n >= kOutputBuffer) {
            if (!file_.write_all(offset_, data, n)) return fail();
            offset_ += static_cast<int64_t>(n);
            return true;
        }
        const char* p = static_cast<const char*>(data);
        buf_.insert(buf_.end(), p, p + n);
        return true;
    }
    bool flush() {
        if (failed_) return false;
        if (buf_.empty()) return true;
        if (!file_.write_all(offset_, buf_.data(), buf_.size())) return fail();
        offset_ += static_cast<int64_t>(buf_.size());
        buf_.clear();
        return true;
    }
    bool close() {
        bool ok = flush();
        if (!file_.close() && ok) {
            error_ = errno;
            ok = false;
        }
        return ok;
    }
    // Rewrites bytes already flushed (the header).
    bool write_at(int64_t offset, const void* data, size_t n) {
        if (failed_) return false;
        if (!file_.write_all(offset, data, n)) return fail();
        return true;
    }
    int error() const { return error_; }
    bool failed() const { return failed_; }

private:
    bool fail() {
        error_ = errno;
        failed_ = true;
        return false;
    }
    io::File file_;
    std::vector<char> buf_;
    int64_t offset_ = 0;
    bool failed_ = false;
    int error_ = 0;
};

// Copies the file `from` into a new file `to`: 0 or the system error.
int copy_file(const char* from, const char* to) {
    io::File in;
    io::File out;
    if (!in.open_existing(from, true)) return errno;
    if (!out.create_truncate(to)) return errno;
    std::vector<char> buf(kOutputBuffer);
    int64_t at = 0;
    for (;;) {
        ssize_t got = in.read_at(at, buf.data(), buf.size());
        if (got < 0) return errno;
        if (got == 0) break;
        if (!out.write_all(at, buf.data(), static_cast<size_t>(got))) return errno != 0 ? errno : EIO;
        at += got;
    }
    if (!out.close()) return errno;
    return 0;
}

std::string memo_name_for(const char* table_name) {
    std::string name = table_name;
    for (size_t i = name.size(); i-- > 0;) {
        if (static_cast<unsigned char>(name[i]) > 0x20) {
            name[i] = 't';
            break;
        }
    }
    return name;
}

// Memory for a large work buffer, in huge pages where the system gives
// them: a fresh buffer of tens of megabytes otherwise costs a page fault
// for every 4 KB.
class LargeBuffer {
public:
    LargeBuffer() = default;
    explicit LargeBuffer(size_t bytes) { allocate(bytes); }
    void allocate(size_t bytes) {
        reset();
        size_ = bytes == 0 ? 1 : bytes;
        void* p = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return;
        data_ = p;
#ifdef MADV_HUGEPAGE
        if (size_ >= (size_t{4} << 20)) ::madvise(data_, size_, MADV_HUGEPAGE);
#endif
    }
    ~LargeBuffer() { reset(); }
    void reset() {
        if (data_) ::munmap(data_, size_);
        data_ = nullptr;
    }
    LargeBuffer(const LargeBuffer&) = delete;
    LargeBuffer& operator=(const LargeBuffer&) = delete;
    void* data() const { return data_; }

private:
    size_t size_ = 0;
    void* data_ = nullptr;
};

// A sort item: the key's first distinguishing 8 bytes as a number, the
// record number and the place of the record's entry in the work area.
struct Item {
    uint64_t prefix;
    uint32_t record;
    uint32_t entry;
};

// Least significant byte first, one stable counting pass per byte of the
// prefix in which the items differ. False without memory for the copy.
bool radix_sort_items(Item* items, uint32_t count) {
    if (count < 2) return true;
    LargeBuffer other_area(sizeof(Item) * count);
    Item* other = static_cast<Item*>(other_area.data());
    if (!other) return false;
    std::vector<uint32_t> counts(8 * 256, 0);
    for (uint32_t i = 0; i < count; ++i)
        for (int b = 0; b < 8; ++b) ++counts[static_cast<size_t>(b) * 256 + ((items[i].prefix >> (8 * b)) & 0xFF)];
    Item* from = items;
    Item* to = other;
    for (int b = 0; b < 8; ++b) {
        uint32_t* c = counts.data() + static_cast<size_t>(b) * 256;
        // A byte every item has alike moves nothing.
        if (c[(items[0].prefix >> (8 * b)) & 0xFF] == count) continue;
        uint32_t at = 0;
        for (int v = 0; v < 256; ++v) {
            const uint32_t n = c[v];
            c[v] = at;
            at += n;
        }
        for (uint32_t i = 0; i < count; ++i) to[c[(from[i].prefix >> (8 * b)) & 0xFF]++] = from[i];
        std::swap(from, to);
    }
    if (from != items) std::memcpy(items, from, sizeof(Item) * count);
    return true;
}

}  // namespace

void set_sort_gather_budget(size_t bytes) { g_gather_budget = bytes; }
size_t sort_gather_budget() { return g_gather_budget; }

// One sort: the key list, the output files, the work area of entries, their
// order and the records gathered in it.
class zeldbf::SortRun {
public:
    SortRun(zeldbf& table, Environment* ev, const char* output) : t_(table), ev_(ev), output_(output) {}
    // 1. The key list; the output must be none of the table's files.
    int16_t parse_keys(const char* keys);
    int16_t check_outputs();
    // 2. to 5. The work area, the output file and its header.
    int16_t start_output();
    // 6. to 9. The entries, their order, the records, the end.
    int16_t write_records();

private:
    int16_t no_memory() { return t_.fail(ev_, codes::kSortNoMemory, "Not Enough Memory For Summarizing or Sorting"); }
    // Only files this sort creates are removed when it fails.
    int16_t give_up(int16_t code) {
        out_.close();
        if (!output_existed_) io::remove_path(output_);
        if (with_memo_ && !memo_existed_) io::remove_path(out_memo_.c_str());
        return code;
    }
    int16_t read_entries();
    int16_t order_entries();
    int16_t gather_records();
    int16_t gather_part(uint32_t lo, uint32_t hi, char* part_data, char* window);

    zeldbf& t_;
    Environment* ev_;
    const char* output_;
    std::vector<KeyField> key_fields_;
    size_t key_length_ = 0;
    bool with_memo_ = false;
    std::string out_memo_;
    uint32_t count_ = 0;
    size_t entry_ = 0;
    LargeBuffer work_area_;
    LargeBuffer items_area_;
    bool output_existed_ = false;
    bool memo_existed_ = false;
    Output out_;
    unsigned char header_[dbf::kHeaderSize] = {};
    uint32_t* slot_of_ = nullptr;  // per record number: its place in key order
};

// The key list: terms of an optional direction and a name that runs to the
// next '+' or '-'; the character that ends a name only separates.
int16_t zeldbf::SortRun::parse_keys(const char* keys) {
    const char* p = keys;
    for (;;) {
        bool descending = false;
        if (*p == '+' || *p == '-') descending = *p++ == '-';
        const char* start = p;
        while (*p != '\0' && *p != '+' && *p != '-') ++p;
        size_t n = static_cast<size_t>(p - start);
        // A longer name keeps its first 9 characters and its last one.
        char name[11] = {};
        if (n > 10) {
            std::memcpy(name, start, 9);
            name[9] = start[n - 1];
        } else {
            std::memcpy(name, start, n);
        }
        zelfield* found = nullptr;
        for (zelfield* f : t_.fld_root_) {
            if (n > 0 && ascii::equal_ignoring_case(f->get_name(ev_), name)) {
                found = f;
                break;
            }
        }
        if (found == nullptr) return t_.fail(ev_, codes::kSortUnknownField, "Unknown field %s", name);
        // The same field may be named more than once: the work arrays grow.
        key_fields_.push_back({static_cast<size_t>(found->get_data_ptr(ev_) - t_.record_.get()),
                               static_cast<uint16_t>(found->get_length(ev_)), descending});
        key_length_ += key_fields_.back().length;
        if (*p == '\0') break;
        ++p;  // the separator
    }
    // The settings of the comparison are 32-bit.
    if (key_length_ > static_cast<size_t>(INT32_MAX) - 4) return no_memory();
    return 0;
}

// The output must be none of this table's files, and neither may its memo
// file be.
int16_t zeldbf::SortRun::check_outputs() {
    std::vector<std::string> own;
    t_.own_paths(own);
    with_memo_ = t_.memo_file_ != nullptr && t_.memo_file_->is_open() && [&] {
        for (zelfield* f : t_.fld_root_)
            if (f->get_type(ev_) == 'M') return true;
        return false;
    }();
    out_memo_ = !with_memo_                                  ? std::string()
                : dbf::is_foxpro(t_.header_[dbf::kVersion]) ? fpt::memo_name_of(output_)
                                                            : memo_name_for(output_);
    if (int16_t rc = t_.refuse_own_file(ev_, output_, own); rc != 0) return rc;
    if (with_memo_) {
        if (int16_t rc = t_.refuse_own_file(ev_, out_memo_.c_str(), own); rc != 0) return rc;
        if (out_memo_ == output_)
            return t_.fail(ev_, kOwnFile, ZEL_OWN_OUTPUT_TEXT, output_);
    }
    return 0;
}

int16_t zeldbf::SortRun::start_output() {
    // 2. The work area.
    count_ = t_.header_record_count();
    entry_ = key_length_ + 4;
    if (count_ != 0 && entry_ > SIZE_MAX / count_) return no_memory();
    work_area_.allocate(entry_ * count_);
    if (!work_area_.data()) return no_memory();

    // 3. The output file.
    output_existed_ = io::path_exists(output_);
    memo_existed_ = with_memo_ && io::path_exists(out_memo_.c_str());
    errno = 0;
    if (!out_.create(output_)) return t_.fail(ev_, codes::kSortOpen, "Can't Open Output/Sort DBF File %d", errno);

    // 4. and 5. Header, descriptors, terminator (and the rest of a longer
    // header area as zero bytes).
    std::memcpy(header_, t_.header_, sizeof(header_));
    // The copy has no production index (Visual FoxPro keeps table flags in
    // that byte: its memo flag stays).
    header_[dbf::kProductionIndex] = dbf::is_visual_foxpro(header_[dbf::kVersion])
                                         ? static_cast<unsigned char>(header_[dbf::kProductionIndex] & 0x02)
                                         : 0;
    // The header counts no record until every record is in the file.
    unsigned char empty_header[dbf::kHeaderSize];
    std::memcpy(empty_header, header_, sizeof(header_));
    io::encode_u32(empty_header + dbf::kRecordCount, 0);
    if (!out_.put(empty_header, sizeof(empty_header)) || !out_.flush())
        return give_up(t_.fail(ev_, codes::kSortWrite, "Can't Write To Sort DBF file"));
    const std::vector<zelfield*>& fields = t_.fld_root_;
    std::vector<unsigned char> area(dbf::kDescriptorSize * fields.size() + 1, 0);
    for (size_t i = 0; i < fields.size(); ++i) fields[i]->get_field(ev_, area.data() + i * dbf::kDescriptorSize);
    area.back() = dbf::kTerminator;
    if (static_cast<int64_t>(area.size()) + 32 < t_.data_offset_)
        area.resize(static_cast<size_t>(t_.data_offset_) - dbf::kHeaderSize, 0);
    out_.put(area.data(), area.size());
    return 0;
}

int16_t zeldbf::SortRun::write_records() {
    if (int16_t rc = read_entries(); rc != 0) return rc;
    if (int16_t rc = order_entries(); rc != 0) return rc;
    if (int16_t rc = gather_records(); rc != 0) return rc;

    // 9. The end mark, and the memo file beside the output.
    const unsigned char eof = dbf::kEndOfFile;
    out_.put(&eof, 1);
    if (!out_.flush() || !out_.write_at(0, header_, sizeof(header_)) || !out_.close())
        return give_up(t_.fail(ev_, kRecordWrite, "Unable To Write File"));
    if (with_memo_) {
        const char* memo_path = t_.memo_file_->memo_path();
        if (int err = copy_file(memo_path, out_memo_.c_str()); err != 0) {
            if (!output_existed_) io::remove_path(output_);
            if (!memo_existed_) io::remove_path(out_memo_.c_str());
            return t_.fail(ev_, kMemoCopy, "Can't copy memo file %s to %s rc = %3.3d", memo_path, out_memo_.c_str(),
                           err);
        }
    }
    return 0;
}

// 6. One entry per record, read in record order.
int16_t zeldbf::SortRun::read_entries() {
    unsigned char* work = static_cast<unsigned char*>(work_area_.data());
    t_.goto_rec(ev_, 1);
    for (uint32_t j = 1; j <= count_; ++j) {
        // A record that cannot be read has no key: nothing unsorted is
        // reported as sorted.
        if (int16_t read = t_.read_rec(ev_); read != 0) return give_up(read);
        unsigned char* e = work + static_cast<size_t>(j - 1) * entry_;
        io::encode_u32(e, j);
        unsigned char* k = e + 4;
        for (const KeyField& kf : key_fields_) {
            const unsigned char* from = reinterpret_cast<const unsigned char*>(t_.record_.get()) + kf.offset;
            if (kf.descending)
                for (size_t i = 0; i < kf.length; ++i) k[i] = static_cast<unsigned char>(256 - from[i]);
            else
                std::memcpy(k, from, kf.length);
            k += kf.length;
        }
    }
    return 0;
}

// 7. Byte comparison over the summed key length, equal keys in record order
// (the process's sort comparison is left set to it, as the index rebuilds
// expect).
int16_t zeldbf::SortRun::order_entries() {
    const unsigned char* work = static_cast<const unsigned char*>(work_area_.data());
    set_sort_key_length(static_cast<int32_t>(key_length_));
    set_sort_numeric_mode(0);
    // The sort moves small items (the key's first 8 bytes as a number, the
    // record number and the entry's place), so that most comparisons never
    // touch the work area.
    items_area_.allocate(sizeof(Item) * count_);
    Item* items = static_cast<Item*>(items_area_.data());
    if (!items) return give_up(no_memory());
    // Bytes every key shares at its start (a common prefix of the values,
    // blanks of a short one) decide nothing: the 8 bytes are taken after them.
    size_t same = key_length_;
    for (uint32_t j = 1; j < count_ && same > 0; ++j) {
        const unsigned char* first = work + 4;
        const unsigned char* k = work + static_cast<size_t>(j) * entry_ + 4;
        size_t i = 0;
        while (i < same && k[i] == first[i]) ++i;
        same = i;
    }
    if (count_ < 2) same = 0;
    const size_t prefix_bytes = std::min<size_t>(8, key_length_ - same);
    for (uint32_t j = 0; j < count_; ++j) {
        const unsigned char* k = work + static_cast<size_t>(j) * entry_ + 4 + same;
        uint64_t prefix = 0;
        for (size_t i = 0; i < 8; ++i) prefix = (prefix << 8) | (i < prefix_bytes ? k[i] : 0u);
        items[j] = Item{prefix, j + 1, j};
    }
    const unsigned char* keys_area = work + 4 + same + prefix_bytes;
    const size_t rest = key_length_ - same - prefix_bytes;
    // The prefixes by radix sort (stable: equal prefixes stay in record
    // order), then each run of equal prefixes by the rest of its key.
    if (!radix_sort_items(items, count_)) return give_up(no_memory());
    if (rest == 0) return 0;
    const size_t entry = entry_;
    auto less = [&](const Item& x, const Item& y) {
        const int c = std::memcmp(keys_area + static_cast<size_t>(x.entry) * entry,
                                  keys_area + static_cast<size_t>(y.entry) * entry, rest);
        return c != 0 ? c < 0 : x.record < y.record;
    };
    for (uint32_t a = 0; a < count_;) {
        uint32_t b = a + 1;
        while (b < count_ && items[b].prefix == items[a].prefix) ++b;
        // Equal keys come in record order already: most runs need nothing.
        if (b - a > 1 && !std::is_sorted(items + a, items + b, less)) std::sort(items + a, items + b, less);
        a = b;
    }
    return 0;
}

// 8. The records in key order, gathered in file order: the output is made in
// parts of at most the gather budget, and each part's records are read in
// record order through a large window, so that no record is fetched by a
// read of its own (a table that fits the budget is read once from start to
// end).
int16_t zeldbf::SortRun::gather_records() {
    const size_t rec_length = t_.record_length();
    LargeBuffer slot_area(sizeof(uint32_t) * (count_ + static_cast<size_t>(1)));
    slot_of_ = static_cast<uint32_t*>(slot_area.data());
    if (!slot_of_) return give_up(no_memory());
    const Item* items = static_cast<const Item*>(items_area_.data());
    for (uint32_t j = 0; j < count_; ++j) slot_of_[items[j].record] = j;
    items_area_.reset();
    work_area_.reset();
    const size_t budget = std::max(sort_gather_budget(), rec_length);
    const uint32_t per_part = static_cast<uint32_t>(std::min<size_t>(budget / rec_length, count_ == 0 ? 1 : count_));
    LargeBuffer part_area(static_cast<size_t>(per_part) * rec_length + 1);
    char* part_data = static_cast<char*>(part_area.data());
    std::unique_ptr<char[]> window(new (std::nothrow) char[kOutputBuffer]);
    if (!part_data || !window) return give_up(no_memory());
    for (uint32_t lo = 0; lo < count_; lo += per_part) {
        const uint32_t hi = count_ - lo > per_part ? lo + per_part : count_;
        if (int16_t rc = gather_part(lo, hi, part_data, window.get()); rc != 0) return rc;
    }
    return 0;
}

// The records of the slots lo to hi (not included) into `part_data`, then
// to the output.
int16_t zeldbf::SortRun::gather_part(uint32_t lo, uint32_t hi, char* part_data, char* window) {
    const size_t rec_length = t_.record_length();
    const int64_t area_end = t_.record_offset(static_cast<int32_t>(count_)) + static_cast<int64_t>(rec_length);
    int64_t window_at = 0, window_len = 0;
    for (uint32_t record = 1; record <= count_; ++record) {
        const uint32_t slot = slot_of_[record];
        if (slot < lo || slot >= hi) continue;
        const int64_t at = t_.record_offset(static_cast<int32_t>(record));
        if (at < window_at || at + static_cast<int64_t>(rec_length) > window_at + window_len) {
            // The window from this record on; a record cut short by the end
            // of the file gets blanks for its missing bytes, as Read shows it.
            errno = 0;
            const size_t want = static_cast<size_t>(std::min<int64_t>(kOutputBuffer, area_end - at));
            const ssize_t got = t_.file_->handle.read_full(at, window, want);
            if (got <= 0)
                return give_up(t_.fail(ev_, codes::kRecordRead, ZEL_READ_FAILED_TEXT, got == 0 ? 0 : errno));
            window_at = at;
            window_len = got;
            if (static_cast<size_t>(got) < rec_length) {
                std::memset(window + got, ' ', rec_length - static_cast<size_t>(got));
                window_len = static_cast<int64_t>(rec_length);
            }
        }
        std::memcpy(part_data + static_cast<size_t>(slot - lo) * rec_length, window + (at - window_at), rec_length);
    }
    if (!out_.put(part_data, static_cast<size_t>(hi - lo) * rec_length)) {
        errno = out_.error();
        return give_up(t_.fail(ev_, kRecordWrite, "Unable To Write File"));
    }
    return 0;
}

int16_t zeldbf::sort(Environment* ev, const char* output, const char* keys) {
    ZEL_TRACE("zeldbf", "sort");
    clear_message();
    if (!open_ok_) return not_open(ev);
    if (output == nullptr) output = "";
    if (keys == nullptr) keys = "";
    SortRun run(*this, ev, output);
    if (int16_t rc = run.parse_keys(keys); rc != 0) return rc;
    if (int16_t rc = run.check_outputs(); rc != 0) return rc;
    if (int16_t rc = run.start_output(); rc != 0) return rc;
    return run.write_records();
}

}  // namespace zel
