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
    explicit LargeBuffer(size_t bytes) : size_(bytes == 0 ? 1 : bytes) {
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
    size_t size_;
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

int16_t zeldbf::sort(Environment* ev, const char* output, const char* keys) {
    ZEL_TRACE("zeldbf", "sort");
    clear_message();
    if (!open_ok_) return not_open(ev);
    if (output == nullptr) output = "";
    if (keys == nullptr) keys = "";

    // 1. The key list: terms of an optional direction and a name that runs
    // to the next '+' or '-'; the character that ends a name only separates.
    std::vector<KeyField> key_fields;
    size_t key_length = 0;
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
        for (zelfield* f : fld_root_) {
            if (n > 0 && ascii::equal_ignoring_case(f->get_name(ev), name)) {
                found = f;
                break;
            }
        }
        if (found == nullptr) return fail(ev, codes::kSortUnknownField, "Unknown field %s", name);
        // The same field may be named more than once: the work arrays grow.
        key_fields.push_back({static_cast<size_t>(found->get_data_ptr(ev) - record_.get()),
                              static_cast<uint16_t>(found->get_length(ev)), descending});
        key_length += key_fields.back().length;
        if (*p == '\0') break;
        ++p;  // the separator
    }
    // The settings of the comparison are 32-bit.
    if (key_length > static_cast<size_t>(INT32_MAX) - 4)
        return fail(ev, codes::kSortNoMemory, "Not Enough Memory For Summarizing or Sorting");

    // The output must be none of this table's files, and neither may its
    // memo file be.
    std::vector<std::string> own;
    own_paths(own);
    const bool with_memo = memo_file_ != nullptr && memo_file_->is_open() &&
                           [&] {
                               for (zelfield* f : fld_root_)
                                   if (f->get_type(ev) == 'M') return true;
                               return false;
                           }();
    const std::string out_memo = !with_memo                            ? std::string()
                                 : dbf::is_foxpro(header_[dbf::kVersion]) ? fpt::memo_name_of(output)
                                                                          : memo_name_for(output);
    if (int16_t rc = refuse_own_file(ev, output, own); rc != 0) return rc;
    if (with_memo) {
        if (int16_t rc = refuse_own_file(ev, out_memo.c_str(), own); rc != 0) return rc;
        if (out_memo == output)
            return fail(ev, kOwnFile, "Output (%s) is a file of the table being read", output);
    }

    // 2. The work area.
    const uint32_t count = header_record_count();
    const size_t entry = key_length + 4;
    if (count != 0 && entry > SIZE_MAX / count)
        return fail(ev, codes::kSortNoMemory, "Not Enough Memory For Summarizing or Sorting");
    LargeBuffer work_area(entry * count);
    unsigned char* work = static_cast<unsigned char*>(work_area.data());
    if (!work) return fail(ev, codes::kSortNoMemory, "Not Enough Memory For Summarizing or Sorting");

    // 3. The output file.
    // Only files this call creates are removed when it fails.
    const bool output_existed = io::path_exists(output);
    const bool memo_existed = with_memo && io::path_exists(out_memo.c_str());
    Output out;
    errno = 0;
    if (!out.create(output)) return fail(ev, codes::kSortOpen, "Can't Open Output/Sort DBF File %d", errno);
    auto give_up = [&](int16_t code) {
        out.close();
        if (!output_existed) io::remove_path(output);
        if (with_memo && !memo_existed) io::remove_path(out_memo.c_str());
        return code;
    };

    // 4. and 5. Header, descriptors, terminator (and the rest of a longer
    // header area as zero bytes).
    unsigned char header[dbf::kHeaderSize];
    std::memcpy(header, header_, sizeof(header));
    // The copy has no production index (Visual FoxPro keeps table flags in
    // that byte: its memo flag stays).
    header[dbf::kProductionIndex] =
        dbf::is_visual_foxpro(header[dbf::kVersion]) ? static_cast<unsigned char>(header[dbf::kProductionIndex] & 0x02) : 0;
    // The header counts no record until every record is in the file.
    unsigned char empty_header[dbf::kHeaderSize];
    std::memcpy(empty_header, header, sizeof(header));
    io::encode_u32(empty_header + dbf::kRecordCount, 0);
    if (!out.put(empty_header, sizeof(empty_header)) || !out.flush())
        return give_up(fail(ev, codes::kSortWrite, "Can't Write To Sort DBF file"));
    std::vector<unsigned char> area(dbf::kDescriptorSize * fld_root_.size() + 1, 0);
    for (size_t i = 0; i < fld_root_.size(); ++i)
        fld_root_[i]->get_field(ev, area.data() + i * dbf::kDescriptorSize);
    area.back() = dbf::kTerminator;
    if (static_cast<int64_t>(area.size()) + 32 < data_offset_)
        area.resize(static_cast<size_t>(data_offset_) - dbf::kHeaderSize, 0);
    out.put(area.data(), area.size());

    // 6. One entry per record, read in record order.
    goto_rec(ev, 1);
    for (uint32_t j = 1; j <= count; ++j) {
        // A record that cannot be read has no key: nothing unsorted is
        // reported as sorted.
        if (int16_t read = read_rec(ev); read != 0) return give_up(read);
        unsigned char* e = work + static_cast<size_t>(j - 1) * entry;
        io::encode_u32(e, j);
        unsigned char* k = e + 4;
        for (const KeyField& kf : key_fields) {
            const unsigned char* from = reinterpret_cast<const unsigned char*>(record_.get()) + kf.offset;
            if (kf.descending)
                for (size_t i = 0; i < kf.length; ++i) k[i] = static_cast<unsigned char>(256 - from[i]);
            else
                std::memcpy(k, from, kf.length);
            k += kf.length;
        }
    }

    // 7. Byte comparison over the summed key length, equal keys in record
    // order (the process's sort comparison is left set to it, as the
    // index rebuilds expect).
    set_sort_key_length(static_cast<int32_t>(key_length));
    set_sort_numeric_mode(0);
    // The sort moves small items (the key's first 8 bytes as a
    // number, the record number and the entry's place), so that most
    // comparisons never touch the work area.
    LargeBuffer items_area(sizeof(Item) * count);
    Item* items = static_cast<Item*>(items_area.data());
    if (!items) return give_up(fail(ev, codes::kSortNoMemory, "Not Enough Memory For Summarizing or Sorting"));
    // Bytes every key shares at its start (a common prefix of the values,
    // blanks of a short one) decide nothing: the 8 bytes are taken after them.
    size_t same = key_length;
    for (uint32_t j = 1; j < count && same > 0; ++j) {
        const unsigned char* first = work + 4;
        const unsigned char* k = work + static_cast<size_t>(j) * entry + 4;
        size_t i = 0;
        while (i < same && k[i] == first[i]) ++i;
        same = i;
    }
    if (count < 2) same = 0;
    const size_t prefix_bytes = std::min<size_t>(8, key_length - same);
    for (uint32_t j = 0; j < count; ++j) {
        const unsigned char* k = work + static_cast<size_t>(j) * entry + 4 + same;
        uint64_t prefix = 0;
        for (size_t i = 0; i < 8; ++i) prefix = (prefix << 8) | (i < prefix_bytes ? k[i] : 0u);
        items[j] = Item{prefix, j + 1, j};
    }
    const unsigned char* keys_area = work + 4 + same + prefix_bytes;
    const size_t rest = key_length - same - prefix_bytes;
    // The prefixes by radix sort (stable: equal prefixes stay in record
    // order), then each run of equal prefixes by the rest of its key.
    if (!radix_sort_items(items, count))
        return give_up(fail(ev, codes::kSortNoMemory, "Not Enough Memory For Summarizing or Sorting"));
    if (rest > 0) {
        auto less = [&](const Item& x, const Item& y) {
            const int c = std::memcmp(keys_area + static_cast<size_t>(x.entry) * entry,
                                      keys_area + static_cast<size_t>(y.entry) * entry, rest);
            return c != 0 ? c < 0 : x.record < y.record;
        };
        for (uint32_t a = 0; a < count;) {
            uint32_t b = a + 1;
            while (b < count && items[b].prefix == items[a].prefix) ++b;
            // Equal keys come in record order already: most runs need nothing.
            if (b - a > 1 && !std::is_sorted(items + a, items + b, less)) std::sort(items + a, items + b, less);
            a = b;
        }
    }

    // 8. The records in key order, gathered in file order: the output is
    // made in parts of at most the gather budget, and each part's records
    // are read in record order through a large window, so that no record
    // is fetched by a read of its own (a table that fits the budget is read
    // once from start to end).
    const size_t rec_length = record_length();
    LargeBuffer slot_area(sizeof(uint32_t) * (count + static_cast<size_t>(1)));
    uint32_t* slot_of = static_cast<uint32_t*>(slot_area.data());
    if (!slot_of) return give_up(fail(ev, codes::kSortNoMemory, "Not Enough Memory For Summarizing or Sorting"));
    for (uint32_t j = 0; j < count; ++j) slot_of[items[j].record] = j;
    items_area.reset();
    work_area.reset();
    const size_t budget = std::max(sort_gather_budget(), rec_length);
    const uint32_t per_part = static_cast<uint32_t>(std::min<size_t>(budget / rec_length, count == 0 ? 1 : count));
    LargeBuffer part_area(static_cast<size_t>(per_part) * rec_length + 1);
    char* part_data = static_cast<char*>(part_area.data());
    std::unique_ptr<char[]> window(new (std::nothrow) char[kOutputBuffer]);
    if (!part_data || !window) return give_up(fail(ev, codes::kSortNoMemory, "Not Enough Memory For Summarizing or Sorting"));
    const int64_t area_end = record_offset(static_cast<int32_t>(count)) + static_cast<int64_t>(rec_length);
    for (uint32_t lo = 0; lo < count; lo += per_part) {
        const uint32_t hi = count - lo > per_part ? lo + per_part : count;
        int64_t window_at = 0, window_len = 0;
        for (uint32_t record = 1; record <= count; ++record) {
            const uint32_t slot = slot_of[record];
            if (slot < lo || slot >= hi) continue;
            const int64_t at = record_offset(static_cast<int32_t>(record));
            if (at < window_at || at + static_cast<int64_t>(rec_length) > window_at + window_len) {
                // The window from this record on; a record cut short by the
                // end of the file gets blanks for its missing bytes, as Read
                // shows it.
                errno = 0;
                const size_t want = static_cast<size_t>(std::min<int64_t>(kOutputBuffer, area_end - at));
                const ssize_t got = file_->handle.read_full(at, window.get(), want);
                if (got <= 0) return give_up(fail(ev, codes::kRecordRead, "Unable to read file rc = %3.3d", got == 0 ? 0 : errno));
                window_at = at;
                window_len = got;
                if (static_cast<size_t>(got) < rec_length) {
                    std::memset(window.get() + got, ' ', rec_length - static_cast<size_t>(got));
                    window_len = static_cast<int64_t>(rec_length);
                }
            }
            std::memcpy(part_data + static_cast<size_t>(slot - lo) * rec_length, window.get() + (at - window_at), rec_length);
        }
        if (!out.put(part_data, static_cast<size_t>(hi - lo) * rec_length)) {
            errno = out.error();
            return give_up(fail(ev, kRecordWrite, "Unable To Write File"));
        }
    }

    // 9. The end mark, and the memo file beside the output.
    const unsigned char eof = dbf::kEndOfFile;
    out.put(&eof, 1);
    if (!out.flush() || !out.write_at(0, header, sizeof(header)) || !out.close())
        return give_up(fail(ev, kRecordWrite, "Unable To Write File"));
    if (with_memo) {
        if (int err = copy_file(memo_file_->memo_path(), out_memo.c_str()); err != 0) {
            if (!output_existed) io::remove_path(output);
            if (!memo_existed) io::remove_path(out_memo.c_str());
            return fail(ev, kMemoCopy, "Can't copy memo file %s to %s rc = %3.3d", memo_file_->memo_path(),
                        out_memo.c_str(), err);
        }
    }
    return 0;
}

}  // namespace zel
