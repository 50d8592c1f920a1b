// fpt: FoxPro memo files (layout at the top of fpt.h).
#include "memo/fpt.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "io/coding.h"

namespace zel {

// Stores each memo as a block-aligned record at the end of the file and finds it again by block
// number. memoblocks_ and next_free_ are the shared state: topen or create_file sets them, and the
// read and write paths turn block numbers into byte offsets with them. write_memo advances
// next_free_, after refresh_if_stale has caught up with a changed file. In a pack, new_pack_target
// starts an empty file with the same block size, pack_memo appends to it, finish_pack writes its
// header and adopt_packed carries its counters back.
ZEL_CLASS_DEF(fpt, dbtNewClass)

fpt::fpt() { ZEL_TRACE("fpt", "somDefaultInit"); memoblocks_ = kDefaultBlock; }

// A dot counts as an extension when it follows the last slash: "data.d/orders" becomes
// "data.d/orders.fpt". A null name gives ".fpt".
std::string fpt::memo_name_of(const char* table_name) {
    std::string name = table_name ? table_name : "";
    size_t slash = name.rfind('/');
    size_t dot = name.rfind('.');
    bool upper = false;
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
        // The first letter of the extension decides the case, so it is looked at before erase()
        // removes it.
        upper = dot + 1 < name.size() && std::isupper(static_cast<unsigned char>(name[dot + 1]));
        name.erase(dot);
    }
    return name + (upper ? ".FPT" : ".fpt");
}

bool fpt::read_header() {
    length_ = -1;
    unsigned char head[8];
    if (!file_.read_exact(0, head, sizeof(head))) return false;
    uint32_t block_size = io::decode_be16(head + 6);
    if (block_size == 0) return false;
    memoblocks_ = static_cast<int32_t>(block_size);
    // New memos go at the header's next free block, or at the file's end
    // when that lies further (a header word that lags behind the end would
    // overwrite memos). A copy cut off short of the header's block still has
    // records that refer to the blocks it lost: the file grows to that block
    // rather than giving them the new memos. A word that would take the file
    // past 2 GB is damaged and not followed: the end decides.
    int64_t length = file_.length();
    if (length < 0) return false;
    int64_t end = (length + memoblocks_ - 1) / memoblocks_;
    if (end > INT32_MAX) return false;
    int64_t head_next = io::decode_be32(head);
    if (head_next * memoblocks_ > kFarthestHeaderEnd) head_next = 0;
    next_free_ = static_cast<uint32_t>(std::max<int64_t>({end, head_next, first_block()}));
    return true;
}

// Replaces the first four header bytes alone, so the block size at offset 6 stays as it is.
bool fpt::write_next_free() {
    unsigned char word[4];
    io::encode_be32(word, next_free_);
    return file_.write_all(0, word, sizeof(word));
}

// Zero does not prove that a memo file is open: it is also returned when open_memo_path gives
// false. The other methods test file_.is_open() for that reason.
int32_t fpt::topen(Environment* ev, const char* table_name) {
    ZEL_TRACE("fpt", "topen");
    std::string name = memo_name_of(table_name);
    std::snprintf(filename_, sizeof(filename_), "%s", name.c_str());
    packing_ = 'N';
    errno = 0;
    if (!open_memo_path(filename_, table_name)) return 0;
    if (!read_header()) {
        // Saved first because close() may change errno.
        int err = errno;
        file_.close();
        return raise(ev, kBadHeader, "fpt topen bad header (%s) %d", path_.c_str(), err);
    }
    mark_fresh();
    return 0;
}

bool fpt::create_file(const char* table_name, int32_t block_size) {
    std::string name = memo_name_of(table_name);
    std::snprintf(filename_, sizeof(filename_), "%s", name.c_str());
    path_ = name;
    if (is_table_name(filename_, table_name)) {
        errno = EINVAL;
        return false;
    }
    memoblocks_ = block_size < 1 || block_size > 65535 ? kDefaultBlock : block_size;
    length_ = -1;
    if (!file_.create_truncate(filename_)) return false;
    std::vector<unsigned char> head(kHeaderSize, 0);
    next_free_ = static_cast<uint32_t>(first_block());
    io::encode_be32(head.data(), next_free_);
    io::encode_be16(head.data() + 6, static_cast<uint16_t>(memoblocks_));
    if (!file_.write_all(0, head.data(), head.size())) {
        int err = errno;
        file_.close();
        io::remove_path(filename_);
        errno = err;
        return false;
    }
    mark_fresh();
    return true;
}

// Asked once per run of reads: the length stays known for as long as no
// object of the process writes the file, while its reads may be kept (not in
// shared mode, not under a lock).
int64_t fpt::file_length(bool ask_again) {
    const uint64_t writes = file_.all_writes();
    if (ask_again || length_ < 0 || writes != length_writes_ || !file_.reads_cached()) {
        length_ = file_.length();
        length_writes_ = writes;
    }
    return length_;
}

// A memo whose header or data lie outside the file, or that is longer than
// the memo size limit, is a failed read.
bool fpt::read_memo(Environment*, zelmemo* field, int32_t block, int32_t* length) {
    if (!file_.is_open() || block < first_block()) return false;
    const int64_t start = static_cast<int64_t>(block) * memoblocks_;
    unsigned char head[8];
    errno = 0;
    ssize_t got = read_bytes(start, head, sizeof(head));
    if (got < 0) io_error_ = errno ? errno : EIO;
    if (got != static_cast<ssize_t>(sizeof(head))) return false;
    const uint32_t n = io::decode_be32(head + 4);
    if (n > memo_size_limit() || n > static_cast<uint32_t>(INT32_MAX) - static_cast<uint32_t>(memoblocks_)) return false;
    // A memo that seems to run past the end asks the file again: another
    // process may have made it longer.
    int64_t file_length = this->file_length(false);
    if (file_length >= 0 && start + 8 + static_cast<int64_t>(n) > file_length) file_length = this->file_length(true);
    if (file_length >= 0 && start + 8 + static_cast<int64_t>(n) > file_length) return false;
    const int64_t needed = (static_cast<int64_t>(n) + memoblocks_) / memoblocks_;  // room for a terminator
    char* dest = field->reader_buffer();
    int32_t capacity = field->reader_capacity();
    if (capacity < needed || field->reader_bytes() < static_cast<size_t>(n) + 1) {
        size_t bytes = static_cast<size_t>(needed) * static_cast<size_t>(memoblocks_);
        dest = static_cast<char*>(std::malloc(bytes));
        if (!dest) return false;
        field->adopt_reader_buffer(dest, bytes);
        capacity = static_cast<int32_t>(needed);
    }
    size_t have = 0;
    while (have < n) {
        errno = 0;
        ssize_t r = read_bytes(start + 8 + static_cast<int64_t>(have), dest + have, n - have);
        if (r < 0) io_error_ = errno ? errno : EIO;
        if (r <= 0) {
            dest[0] = '\0';
            field->set_blocks(nullptr, capacity);
            return false;
        }
        have += static_cast<size_t>(r);
    }
    dest[n] = '\0';
    field->set_blocks(nullptr, capacity);
    *length = static_cast<int32_t>(n);
    field->set_value_length(n);
    return true;
}

int32_t fpt::write_memo(Environment* ev, zelmemo* field, int32_t* block) {
    const char* text = field->get_buffer(ev);
    size_t length = text ? field->value_length() : 0;
    *block = 0;
    if (length == 0) return 0;
    if (!file_.is_open() || file_.read_only())
        return raise(ev, memo_codes::kWriteError3, "DBT twrite error %d", EBADF);
    // Comes before the block arithmetic because it can change both next_free_ and memoblocks_.
    refresh_if_stale();
    const size_t bs = static_cast<size_t>(memoblocks_);
    // The 8-byte memo header counts too: with blocks of 64, 56 bytes of text fit one block and 57
    // take two.
    const size_t blocks = (length + 8 + bs - 1) / bs;
    if (length > UINT32_MAX - 8 || static_cast<uint64_t>(next_free_) + blocks > INT32_MAX)
        return raise(ev, memo_codes::kWriteError3, "DBT twrite error %d", EFBIG);
    unsigned char* buf = scratch(blocks * bs);
    if (!buf) return raise(ev, memo_codes::kWriteError3, "DBT twrite error %d", ENOMEM);
    char type = field->get_type(ev);
    // The descriptor flag is tested first, so a 'G' field that has it is still written as
    // kTypePicture.
    uint32_t kind = (field->descriptor_flags() & 0x04) != 0 || type == 'P' ? kTypePicture
                    : type == 'G'                                      ? kTypeObject
                                                                       : kTypeText;
    io::encode_be32(buf, kind);
    io::encode_be32(buf + 4, static_cast<uint32_t>(length));
    std::memcpy(buf + 8, text, length);
    std::memset(buf + 8 + length, 0, blocks * bs - 8 - length);
    errno = 0;
    if (!write_bytes(static_cast<int64_t>(next_free_) * memoblocks_, buf, blocks * bs))
        return raise(ev, memo_codes::kWriteError3, "DBT twrite error %d", errno);
    *block = static_cast<int32_t>(next_free_);
    next_free_ += static_cast<uint32_t>(blocks);
    // While gathering_ is set the header is left alone; finish_pack writes the count at the end.
    if (!gathering_ && !write_next_free())
        return raise(ev, memo_codes::kWriteError3, "DBT twrite error %d", errno);
    mark_fresh();
    return 0;
}

int32_t fpt::pack_memo(Environment* ev, zelmemo* field, int32_t* block) {
    return write_memo(ev, field, block);
}

void fpt::refresh_if_stale() {
    if (!stale()) return;
    uint32_t keep = next_free_;
    if (!read_header()) next_free_ = keep;
    // next_free_ does not move back: if it was 40 and the file now ends at block 35, it stays 40.
    if (next_free_ < keep) next_free_ = keep;
    mark_fresh();
}

int32_t fpt::refresh_after_reopen() {
    if (!read_header()) {
        file_.close();
        return -1;
    }
    mark_fresh();
    return 0;
}

dbt* fpt::new_pack_target(Environment*, const std::string& path, int32_t* rc) {
    *rc = 0;
    auto* fresh = new fpt();
    fresh->memoblocks_ = memoblocks_;
    if (!start_pack_target(fresh, path)) return nullptr;
    fresh->next_free_ = static_cast<uint32_t>(fresh->first_block());
    fresh->gathering_ = true;
    fresh->gathered_at_ = static_cast<int64_t>(fresh->next_free_) * memoblocks_;
    fresh->mark_fresh();
    return fresh;
}

// The packed file's header: the original's (bytes other programs keep
// there stay) with the packed file's next free block.
bool fpt::finish_pack(dbt& fresh_base) {
    auto& fresh = static_cast<fpt&>(fresh_base);
    std::vector<unsigned char> head(kHeaderSize, 0);
    if (!file_.read_exact(0, head.data(), head.size())) {
        // A failed read may have filled part of the buffer, so it is zeroed before a minimal
        // header is built.
        std::fill(head.begin(), head.end(), 0);
        io::encode_be16(head.data() + 6, static_cast<uint16_t>(memoblocks_));
    }
    io::encode_be32(head.data(), fresh.next_free_);
    return fresh.file_.write_all(0, head.data(), head.size());
}

void fpt::adopt_packed(dbt& fresh_base) {
    auto& fresh = static_cast<fpt&>(fresh_base);
    next_free_ = fresh.next_free_;
    memoblocks_ = fresh.memoblocks_;
    length_ = -1;
}

int32_t fpt::tpack(Environment* ev, zeldbf* table) {
    ZEL_TRACE("fpt", "tpack");
    if (!file_.is_open()) return 0;
    std::string fresh_path;
    io::File probe;
    if (!create_pack_file(probe, fresh_path)) return raise(ev, codes::kTempName, "Cannot create unique temp filename");
    probe.close();
    // The probe serves to find an unused name; its file has to go before new_pack_target creates
    // its own under that path.
    io::remove_path(fresh_path.c_str());
    int32_t rc = 0;
    dbt* made = new_pack_target(ev, fresh_path, &rc);
    if (!made) return raise(ev, codes::kTempName, "Cannot create unique temp filename");
    std::unique_ptr<dbt> fresh(made);
    // With gathering off, each write_memo on the new file also updates that file's header.
    static_cast<fpt*>(made)->gathering_ = false;
    rc = pack_records(ev, table, made, fresh_path);
    return rc;
}

}  // namespace zel
