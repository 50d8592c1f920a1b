// dbt: memo files of the dBASE III layout (layout at the top of dbt.h), and
// the parts both layouts share: the file name rule, opening by name without
// regard to letter case, and the pack through a temporary file.
#include "memo/dbt.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "frame/raise.h"
#include "io/coding.h"
#include "util/ascii.h"

namespace zel {

ZEL_CLASS_DEF(dbt, SOMObjectNewClass)

namespace {
constexpr unsigned char kEnd = 0x1A;
size_t g_memo_size_limit = size_t{64} << 20;
}  // namespace

void set_memo_size_limit(size_t bytes) { g_memo_size_limit = bytes; }
size_t memo_size_limit() { return g_memo_size_limit; }

int32_t dbt::raise(Environment* ev, int32_t code, const char* fmt, ...) {
    char text[256];
    va_list args;
    va_start(args, fmt);
    frame::raise_formatted(ev, code, text, sizeof(text), fmt, args);
    va_end(args);
    return code;
}

unsigned char* dbt::scratch(size_t size) {
    if (scratch_.size() < size) {
        try {
            scratch_.resize(size);
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }
    return scratch_.data();
}

void dbt::memo_name(const char* table_name, char out[256]) {
    std::snprintf(out, 256, "%s", table_name ? table_name : "");
    for (size_t i = std::strlen(out); i-- > 0;) {
        if (static_cast<unsigned char>(out[i]) > 0x20) {
            out[i] = 't';
            break;
        }
    }
}

bool dbt::is_table_name(const char* memo, const char* table) {
    if (!table) return false;
    return std::strcmp(memo, table) == 0 || ascii::equal_ignoring_case(memo, table) ||
           io::same_file(memo, table);
}

bool dbt::open_memo_path(const char* name, const char* table_name) {
    path_ = name;
    // The memo file is never the table itself (a table named NOTES.T or
    // x.dbt gives its own name under the memo name rule).
    if (is_table_name(name, table_name)) {
        errno = EINVAL;
        return false;
    }
    if (file_.open_existing(name, read_only_)) return true;
    if (errno != ENOENT) return false;
    // Other programs write 'ORDERS.DBT' where the rule gives 'ORDERS.DBt':
    // take the file of the same directory whose name differs only in case.
    std::string full(name);
    size_t slash = full.rfind('/');
    std::string dir = slash == std::string::npos ? "." : full.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? full : full.substr(slash + 1);
    if (base.empty()) return false;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return false;
    std::string best;
    while (dirent* e = ::readdir(d)) {
        if (ascii::equal_ignoring_case(e->d_name, base.c_str()) && (best.empty() || best > e->d_name))
            best = e->d_name;
    }
    ::closedir(d);
    if (best.empty()) {
        errno = ENOENT;
        return false;
    }
    std::string found = slash == std::string::npos ? best : dir + best;
    if (is_table_name(found.c_str(), table_name)) {
        errno = EINVAL;
        return false;
    }
    if (!file_.open_existing(found.c_str(), read_only_)) return false;
    path_ = found;
    return true;
}

int32_t dbt::topen(Environment*, const char* table_name) {
    ZEL_TRACE("dbt", "topen");
    memoblocks_ = kBlock3;
    memo_name(table_name, filename_);
    if (open_memo_path(filename_, table_name)) {
        next_block_ = 1;
        take_next_block();
        mark_fresh();
    }
    packing_ = 'N';
    return 0;
}

// Where the next memo goes: the header's next free block when the file
// keeps one (its first word), and never before the end of the file. A copy
// cut off short of that block still has records that refer to the blocks it
// lost: writing at its end would give them the new memo, so the file grows
// to the header's block instead. next_block_ never moves back.
void dbt::take_next_block() {
    unsigned char word[4] = {};
    uint32_t head = file_.read_exact(0, word, sizeof(word)) ? io::decode_u32(word) : 0;
    keeps_next_word_ = head != 0;
    int64_t length = file_.length();
    note_end(length);
    int64_t end = length < 0 ? 0 : (length + kBlock3 - 1) / kBlock3;
    int64_t next = std::max<int64_t>({end, 1, next_block_});
    // A word that would take the file past 2 GB is damaged: the end decides.
    if (static_cast<int64_t>(head) * kBlock3 <= kFarthestHeaderEnd) next = std::max<int64_t>(next, head);
    if (next <= INT32_MAX) next_block_ = static_cast<int32_t>(next);
}

void dbt::create(Environment*, const char* filename) {
    ZEL_TRACE("dbt", "create");
    memoblocks_ = kBlock3;
    memo_name(filename, filename_);
    path_ = filename_;
    next_block_ = 1;
    packing_ = 'N';
    // A name whose memo name is the table's own gets no memo file.
    if (is_table_name(filename_, filename)) {
        errno = EINVAL;
        return;
    }
    if (file_.create_truncate(filename_)) mark_fresh();
}

// The text ends at the first pair 0x1A 0x1A (memos may hold any other
// bytes, a lone 0x1A included); a pair that straddles two blocks is taken
// as well. A memo longer than the memo size limit is a failed read, so
// memory never follows what a damaged file claims.
bool dbt::read_memo(Environment*, zelmemo* field, int32_t block, int32_t* length) {
    if (!file_.is_open() || block <= 0) return false;
    const int64_t start = static_cast<int64_t>(block) * kBlock3;
    const int32_t capacity = field->reader_capacity();
    const size_t limit = memo_size_limit();
    // Four blocks hold most memos; longer ones are read in doubling chunks.
    size_t chunk = 4 * kBlock3;
    size_t have = 0;
    size_t scanned = 0;  // bytes before this offset hold no pair start
    size_t text_length = 0;
    bool found = false;
    while (!found) {
        if (have >= limit + 2 || have + chunk > (size_t{1} << 31)) return false;
        unsigned char* buf = scratch(have + chunk);
        if (!buf) return false;
        ssize_t got = read_bytes(start + static_cast<int64_t>(have), buf + have, chunk);
        if (got < 0) io_error_ = errno ? errno : EIO;
        if (got <= 0) return false;
        // A first block of nothing but zero bytes holds no memo: a hole the
        // file got when it grew past blocks a cut-off copy had lost.
        if (have == 0 && std::all_of(buf, buf + std::min<size_t>(static_cast<size_t>(got), kBlock3),
                                     [](unsigned char c) { return c == 0; }))
            return false;
        have += static_cast<size_t>(got);
        chunk = std::min<size_t>(chunk * 2, 16u << 20);
        const unsigned char* b = scratch_.data();
        while (scanned + 1 < have) {
            const void* hit = std::memchr(b + scanned, kEnd, have - 1 - scanned);
            if (!hit) {
                scanned = have - 1;
                break;
            }
            size_t p = static_cast<size_t>(static_cast<const unsigned char*>(hit) - b);
            if (b[p + 1] == kEnd) {
                text_length = p;
                found = true;
                break;
            }
            scanned = p + 1;
        }
    }
    if (text_length > limit) return false;
    // Blocks the text and its terminator occupy.
    const int32_t needed = static_cast<int32_t>(text_length / kBlock3 + 1);
    char* dest = field->reader_buffer();
    int32_t new_capacity = capacity;
    if (capacity < needed) {
        new_capacity = needed;
        dest = static_cast<char*>(std::malloc(static_cast<size_t>(needed) * kBlock3));
        if (!dest) return false;
        field->adopt_reader_buffer(dest, static_cast<size_t>(needed) * kBlock3);
    }
    std::memcpy(dest, scratch_.data(), text_length);
    dest[text_length] = '\0';
    field->set_blocks(nullptr, new_capacity);
    *length = static_cast<int32_t>(text_length);
    field->set_value_length(text_length);
    return true;
}

// Both layouts read through read_memo; the trace names the object's class.
int32_t dbt::tread(Environment* ev, zelmemo* field, int32_t block) {
    ZEL_TRACE(somGetClassName(), "tread");
    int32_t length = 0;
    if (!read_memo(ev, field, block, &length)) {
        field->set_empty_value();
        return 0;
    }
    return length;
}

int32_t dbt::write_memo(Environment* ev, zelmemo* field, int32_t* block) {
    const char* text = field->get_buffer(ev);
    size_t length = text ? field->value_length() : 0;
    *block = 0;
    if (length == 0) return 0;
    if (!file_.is_open()) return raise(ev, memo_codes::kWriteError3, "DBT twrite error %d", EBADF);
    if (file_.read_only()) return raise(ev, memo_codes::kWriteError3, "DBT twrite error %d", EBADF);
    refresh_if_stale();
    // Room for the text and both terminator bytes; the pair never straddles.
    int64_t needed = static_cast<int64_t>((length + 2 + kBlock3 - 1) / kBlock3);
    // A packed copy gives each memo just the blocks it needs.
    int64_t blocks = packing_ == 'Y' ? needed : std::max<int64_t>(field->get_blocks(ev), needed);
    if (static_cast<int64_t>(next_block_) + blocks > INT32_MAX)
        return raise(ev, memo_codes::kWriteError3, "DBT twrite error %d", EFBIG);
    size_t bytes = static_cast<size_t>(blocks) * kBlock3;
    unsigned char* buf = scratch(bytes);
    if (!buf) return raise(ev, memo_codes::kWriteError3, "DBT twrite error %d", ENOMEM);
    std::memcpy(buf, text, length);
    buf[length] = kEnd;
    buf[length + 1] = kEnd;
    std::memset(buf + length + 2, 0, bytes - length - 2);
    errno = 0;
    if (!gathering_ && !close_cut_memo())
        return raise(ev, memo_codes::kWriteError3, "DBT twrite error %d", errno);
    // Writes go past the end of the file in whole blocks, so the file's
    // length is exactly next_block * 512 afterwards.
    const int64_t memo_at = static_cast<int64_t>(next_block_) * kBlock3;
    if (!write_bytes(memo_at, buf, bytes)) return raise(ev, memo_codes::kWriteError3, "DBT twrite error %d", errno);
    *block = next_block_;
    next_block_ += static_cast<int32_t>(blocks);
    if (keeps_next_word_) {
        unsigned char word[4];
        io::encode_u32(word, static_cast<uint32_t>(next_block_));
        if (!file_.write_all(0, word, sizeof(word)))
            return raise(ev, memo_codes::kWriteError3, "DBT twrite error %d", errno);
    }
    // The file now ends with the memo (close_cut_memo knew its length just
    // before); gathered writes of a pack are not in it yet.
    if (!gathering_) note_end(std::max<int64_t>(end_, memo_at + static_cast<int64_t>(bytes)));
    mark_fresh();
    return 0;
}

int32_t dbt::pack_memo(Environment* ev, zelmemo* field, int32_t* block) {
    return write_memo(ev, field, block);
}

// A file cut off inside a block and about to grow past it (its header's next
// free block lies further on): the memo cut there gets its terminator at the
// cut, so that reading it stops before the blocks written next. A cut at the
// block's last byte gets the pair across the boundary and an empty memo in
// the block after it.
bool dbt::close_cut_memo() {
    int64_t length = file_end();
    if (length < 0) return false;
    if (length <= kBlock3 || length % kBlock3 == 0 || length >= static_cast<int64_t>(next_block_) * kBlock3)
        return true;
    static const unsigned char kEnds[3] = {kEnd, kEnd, kEnd};
    const bool last_byte = length % kBlock3 == kBlock3 - 1;
    // The empty memo after the pair is a block of its own: the next memo
    // starts after it.
    if (last_byte && static_cast<int64_t>(next_block_) * kBlock3 == length + 1 && next_block_ < INT32_MAX)
        ++next_block_;
    return file_.write_all(length, kEnds, last_byte ? 3 : 2);
}

int64_t dbt::file_end() {
    if (end_ < 0 || end_state_ != file_.shared_state().get() || end_writes_ != file_.all_writes())
        note_end(file_.length());
    return end_;
}

void dbt::note_end(int64_t length) {
    end_ = length;
    end_writes_ = file_.all_writes();
    end_file_ = file_.shared_state();
    end_state_ = file_.shared_state().get();
}

int32_t dbt::twrite(Environment* ev, zelmemo* field, int16_t) {
    ZEL_TRACE("dbt", "twrite");
    int32_t block = 0;
    return write_memo(ev, field, &block) == 0 ? block : 0;
}

int32_t dbt::tclose(Environment* ev) {
    ZEL_TRACE("dbt", "tclose");
    if (!file_.is_open()) return 0;
    if (!file_.close()) return raise(ev, memo_codes::kCloseError, "DBT tclose error %d", errno);
    return 0;
}

int16_t dbt::_get_dbt_handle(Environment*) {
    ZEL_TRACE("dbt", "_get_dbt_handle");
    return static_cast<int16_t>(file_.fd());
}

void dbt::_set_dbt_handle(Environment*, int16_t handle) { ZEL_TRACE("dbt", "_set_dbt_handle"); file_.adopt(handle); }

int32_t dbt::_get_memoblocks(Environment*) { ZEL_TRACE("dbt", "_get_memoblocks"); return memoblocks_; }

void dbt::_set_memoblocks(Environment*, int32_t size) { ZEL_TRACE("dbt", "_set_memoblocks"); memoblocks_ = size; }

// ---- pack ---------------------------------------------------------------------------
bool dbt::create_pack_file(io::File& out, std::string& path) {
    if (!out.create_unique(path_, path)) return false;
    out.copy_permissions(file_);
    return true;
}

bool dbt::install_packed(io::File& packed, const std::string& packed_path) {
    if (!io::rename_path(packed_path.c_str(), path_.c_str())) return false;
    file_ = std::move(packed);
    return true;
}

// The packed copy gets the original's header block (zero bytes when the
// original never had one) with the packed file's next free block in its
// first word, as other programs expect it.
bool dbt::finish_pack(dbt& fresh) {
    std::vector<unsigned char> head(kBlock3, 0);
    if (keeps_next_word_ && !file_.read_exact(0, head.data(), head.size())) return false;
    io::encode_u32(head.data(), static_cast<uint32_t>(fresh.next_block_));
    fresh.keeps_next_word_ = true;
    return fresh.file_.write_all(0, head.data(), head.size());
}

// ---- locks, coherence and the table's pack -------------------------------------
bool dbt::lock(bool exclusive) {
    if (!file_.is_open()) return true;
    bool ok = exclusive ? file_.lock_exclusive() : file_.lock_shared();
    if (ok) stale_ = true;
    return ok;
}

void dbt::unlock() {
    if (file_.is_open()) file_.unlock();
}

void dbt::refresh_if_stale() {
    if (!stale()) return;
    take_next_block();
    mark_fresh();
}

int32_t dbt::reopen_if_replaced(Environment*, bool check_inode) {
    if (!file_.is_open()) return 0;
    if (!file_.replaced() && !(check_inode && file_.unlinked())) return 0;
    io::File reopened;
    if (!reopened.open_existing(path_.c_str(), read_only_)) {
        file_.close();
        return -1;
    }
    file_ = std::move(reopened);
    stale_ = true;
    return refresh_after_reopen();
}

int32_t dbt::refresh_after_reopen() {
    next_block_ = 1;
    take_next_block();
    mark_fresh();
    return 0;
}

bool dbt::start_pack_target(dbt* fresh, const std::string& path) {
    fresh->packing_ = 'Y';
    fresh->path_ = path;
    if (!fresh->file_.create_new(path.c_str())) {
        int err = errno;
        delete fresh;
        errno = err;
        return false;
    }
    fresh->file_.copy_permissions(file_);
    return true;
}

dbt* dbt::new_pack_target(Environment*, const std::string& path, int32_t* rc) {
    *rc = 0;
    auto* fresh = new dbt();
    fresh->memoblocks_ = kBlock3;
    fresh->next_block_ = 1;
    if (!start_pack_target(fresh, path)) return nullptr;
    fresh->gathering_ = true;
    fresh->gathered_at_ = static_cast<int64_t>(fresh->next_block_) * kBlock3;
    fresh->mark_fresh();
    return fresh;
}

bool dbt::finish_pack_target(dbt* original) {
    return flush_gathered() && original->finish_pack(*this) && file_.sync();
}

namespace {
constexpr size_t kGather = size_t{1} << 20;  // bytes gathered before a write
constexpr size_t kWalkWindow = size_t{256} << 10;  // bytes a walk reads at once
// Reads in a row, each starting at most kWalkGap bytes after the previous
// one ended, before a walk gets its window (a single memo is two reads).
constexpr int kWalkAfter = 3;
constexpr int64_t kWalkGap = 64 * 1024;
}  // namespace

ssize_t dbt::read_walking(int64_t offset, void* buf, size_t n) {
    const uint64_t writes = file_.all_writes();
    const io::FileState* state = file_.shared_state().get();
    const bool keep = n <= kWalkWindow / 4 && file_.reads_cached();
    if (keep && walk_len_ > 0 && writes == walk_writes_ && state == walk_state_ && !walk_file_.expired() &&
        offset >= walk_at_ && offset + static_cast<int64_t>(n) <= walk_at_ + static_cast<int64_t>(walk_len_)) {
        std::memcpy(buf, walk_.data() + (offset - walk_at_), n);
        last_end_ = offset + static_cast<int64_t>(n);
        last_writes_ = writes;
        return static_cast<ssize_t>(n);
    }
    const bool forward = last_end_ >= 0 && offset >= last_end_ && offset - last_end_ <= kWalkGap &&
                         writes == last_writes_;
    forward_reads_ = forward ? forward_reads_ + 1 : 0;
    last_writes_ = writes;
    walk_len_ = 0;
    if (keep && state && forward_reads_ >= kWalkAfter) {
        if (walk_.size() < kWalkWindow) walk_.resize(kWalkWindow);
        ssize_t got = file_.read_at(offset, walk_.data(), kWalkWindow);
        if (got >= static_cast<ssize_t>(n)) {
            walk_at_ = offset;
            walk_len_ = static_cast<size_t>(got);
            walk_writes_ = writes;
            walk_file_ = file_.shared_state();
            walk_state_ = state;
            std::memcpy(buf, walk_.data(), n);
            last_end_ = offset + static_cast<int64_t>(n);
            return static_cast<ssize_t>(n);
        }
        // Near the end of the file (or a failed read): the read as it is.
    }
    ssize_t got = file_.read_at(offset, buf, n);
    last_end_ = got >= 0 ? offset + got : -1;
    return got;
}

ssize_t dbt::read_bytes(int64_t offset, void* buf, size_t n) {
    if (!pack_reading_ || n > kGather / 2) return read_walking(offset, buf, n);
    if (window_len_ == 0 || offset < window_at_ ||
        offset + static_cast<int64_t>(n) > window_at_ + static_cast<int64_t>(window_len_)) {
        if (window_.size() < kGather) window_.resize(kGather);
        ssize_t got = file_.read_full(offset, window_.data(), kGather);
        if (got < 0) {
            window_len_ = 0;
            return -1;
        }
        window_at_ = offset;
        window_len_ = static_cast<size_t>(got);
    }
    size_t from = static_cast<size_t>(offset - window_at_);
    size_t m = std::min(n, window_len_ - from);
    std::memcpy(buf, window_.data() + from, m);
    return static_cast<ssize_t>(m);
}

void dbt::set_pack_reading(bool on) {
    pack_reading_ = on;
    window_len_ = 0;
    if (!on) std::vector<unsigned char>().swap(window_);
}

bool dbt::write_bytes(int64_t offset, const void* buf, size_t n) {
    if (!gathering_) return file_.write_all(offset, buf, n);
    if (offset != gathered_at_ + static_cast<int64_t>(gathered_.size())) {
        if (!flush_gathered()) return false;
        gathered_at_ = offset;
    }
    const auto* p = static_cast<const unsigned char*>(buf);
    gathered_.insert(gathered_.end(), p, p + n);
    return gathered_.size() < kGather || flush_gathered();
}

bool dbt::flush_gathered() {
    if (gathered_.empty()) return true;
    bool ok = file_.write_all(gathered_at_, gathered_.data(), gathered_.size());
    gathered_at_ += static_cast<int64_t>(gathered_.size());
    gathered_.clear();
    return ok;
}

void dbt::discard_pack_target() {
    file_.close();
    io::remove_path(path_.c_str());
}

void dbt::take_pack_target(dbt& fresh) {
    fresh.flush_gathered();
    file_ = std::move(fresh.file_);
    adopt_packed(fresh);
    packing_ = 'N';
    mark_fresh();
}

void dbt::adopt_packed(dbt& fresh) {
    next_block_ = fresh.next_block_;
    keeps_next_word_ = fresh.keeps_next_word_;
}

int32_t dbt::tpack(Environment* ev, zeldbf* table) {
    ZEL_TRACE("dbt", "tpack");
    if (!file_.is_open()) return 0;
    dbt fresh;
    std::string fresh_path;
    if (!create_pack_file(fresh.file_, fresh_path))
        return raise(ev, codes::kTempName, "Cannot create unique temp filename");
    fresh.memoblocks_ = kBlock3;
    fresh.next_block_ = 1;
    fresh.packing_ = 'Y';
    fresh.path_ = fresh_path;
    return pack_records(ev, table, &fresh, fresh_path);
}

bool dbt::commit_pack(dbt* fresh, const std::string& fresh_path) {
    // The packed file reaches the device before it takes the old one's name.
    return finish_pack(*fresh) && fresh->file_.sync() && install_packed(fresh->file_, fresh_path);
}

// Until the rename every record keeps reading its memo from the old file;
// when anything fails the old file stays as it was.
int32_t dbt::pack_records(Environment* ev, zeldbf* table, dbt* fresh,
                          const std::string& fresh_path) {
    int32_t rc = memo_codes::kPackFailed;
    if (table) {
        rc = move_table_memos(ev, *table, this, fresh, [&] {
            if (commit_pack(fresh, fresh_path)) return true;
            raise(ev, memo_codes::kPackFailed, "Memo pack failed (%d), memo file unchanged", errno);
            return false;
        });
    }
    if (rc == 0) {
        adopt_packed(*fresh);
        return 0;
    }
    fresh->file_.close();
    io::remove_path(fresh_path.c_str());
    return rc;
}

}  // namespace zel
