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

#include "util/ascii.h"
#include "zeldbf/table.h"

namespace zel {

ZEL_CLASS_DEF(dbt, SOMObjectNewClass)

namespace {
constexpr unsigned char kEnd = 0x1A;
}  // namespace

int32_t dbt::raise(Environment* ev, int32_t code, const char* fmt, ...) {
    char text[256];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    raise_error(ev, code, text);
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

bool dbt::open_memo_path(const char* name) {
    path_ = name;
    if (file_.open_existing(name)) return true;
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
    if (!file_.open_existing(found.c_str())) return false;
    path_ = found;
    return true;
}

int32_t dbt::topen(Environment*, const char* table_name) {
    ZEL_TRACE("dbt", "topen");
    memoblocks_ = kBlock3;
    memo_name(table_name, filename_);
    if (open_memo_path(filename_)) {
        int64_t length = file_.length();
        next_block_ = static_cast<int32_t>((length < 0 ? 0 : length) / kBlock3 + 1);
    }
    packing_ = 'N';
    return 0;
}

void dbt::create(Environment*, const char* filename) {
    ZEL_TRACE("dbt", "create");
    memoblocks_ = kBlock3;
    memo_name(filename, filename_);
    path_ = filename_;
    file_.create_truncate(filename_);
    next_block_ = 1;
    packing_ = 'N';
}

// The text ends at the first 0x1A of a block when the byte after it is 0x1A
// too; a pair that straddles two blocks (0x1A last in one block, first in
// the next) is taken as well.
bool dbt::read_memo(Environment*, zelmemo* field, int32_t block, int32_t* length) {
    if (!file_.is_open() || block <= 0) return false;
    const int64_t start = static_cast<int64_t>(block) * kBlock3;
    const int32_t capacity = field->reader_capacity();
    // Four blocks hold most memos; longer ones are read in doubling chunks.
    size_t chunk = 4 * kBlock3;
    size_t have = 0;
    size_t text_length = 0;
    bool found = false;
    bool at_end = false;
    for (size_t j = 0; !found; ++j) {
        const size_t lo = j * kBlock3;
        // Make sure this block and the first byte of the next are read.
        while (!at_end && have < lo + kBlock3 + 1) {
            if (have + chunk > (size_t{1} << 31)) return false;
            unsigned char* buf = scratch(have + chunk);
            if (!buf) return false;
            ssize_t got = file_.read_at(start + static_cast<int64_t>(have), buf + have, chunk);
            if (got <= 0) {
                at_end = true;
                break;
            }
            have += static_cast<size_t>(got);
            chunk *= 2;
        }
        if (have <= lo) return false;
        const unsigned char* b = scratch_.data() + lo;
        const size_t avail = std::min<size_t>(kBlock3, have - lo);
        const void* hit = std::memchr(b, kEnd, avail);
        if (!hit) continue;
        size_t p = static_cast<size_t>(static_cast<const unsigned char*>(hit) - b);
        if (p + 1 < have - lo && b[p + 1] == kEnd) {
            text_length = lo + p;
            found = true;
        }
    }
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
    size_t length = text ? std::strlen(text) : 0;
    *block = 0;
    if (length == 0) return 0;
    if (!file_.is_open()) return raise(ev, memo_codes::kWriteError3, "DBT twrite error %d", EBADF);
    // Room for the text and both terminator bytes; the pair never straddles.
    int64_t needed = static_cast<int64_t>((length + 2 + kBlock3 - 1) / kBlock3);
    int64_t blocks = std::max<int64_t>(field->get_blocks(ev), needed);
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
    // Writes go past the end of the file in whole blocks, so the file's
    // length is exactly next_block * 512 afterwards.
    if (!file_.write_all(static_cast<int64_t>(next_block_) * kBlock3, buf, bytes))
        return raise(ev, memo_codes::kWriteError3, "DBT twrite error %d", errno);
    *block = next_block_;
    next_block_ += static_cast<int32_t>(blocks);
    return 0;
}

int32_t dbt::pack_memo(Environment* ev, zelmemo* field, int32_t* block) {
    return write_memo(ev, field, block);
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

void dbt::_set_dbt_handle(Environment*, int16_t handle) {
    ZEL_TRACE("dbt", "_set_dbt_handle");
    file_.adopt(handle);
}

int32_t dbt::_get_memoblocks(Environment*) {
    ZEL_TRACE("dbt", "_get_memoblocks");
    return memoblocks_;
}

void dbt::_set_memoblocks(Environment*, int32_t size) {
    ZEL_TRACE("dbt", "_set_memoblocks");
    memoblocks_ = size;
}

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

bool dbt::finish_pack(dbt&) { return true; }

void dbt::adopt_packed(dbt& fresh) { next_block_ = fresh.next_block_; }

int32_t dbt::tpack(Environment* ev, zeldbf* table) {
    ZEL_TRACE("dbt", "tpack");
    if (!file_.is_open()) return 0;
    dbt fresh;
    std::string fresh_path;
    if (!create_pack_file(fresh.file_, fresh_path))
        return raise(ev, 5900, "Cannot create unique temp filename");
    fresh.memoblocks_ = kBlock3;
    fresh.next_block_ = 1;
    fresh.packing_ = 'Y';
    fresh.path_ = fresh_path;
    return pack_records(ev, table, &fresh, fresh_path);
}

// Copies every record's memos into `fresh` and gives the records the new
// references; the packed file then replaces the memo file in one rename.
// Until that rename every record keeps reading its memo from the old file;
// when anything fails, the records written so far get their old references
// back and the old file stays as it was.
int32_t dbt::pack_records(Environment* ev, zeldbf* table, dbt* fresh,
                          const std::string& fresh_path) {
    std::vector<char> undo;
    size_t per_record = 0;
    for (zelfield* f : table->fld_root_)
        if (f->get_type(ev) == 'M') per_record += static_cast<size_t>(f->get_length(ev));
    int32_t rc = 0;
    int32_t written = 0;
    for (int32_t i = 1; static_cast<uint32_t>(i) <= table->header_record_count(); ++i) {
        table->change_dbt(ev, this);
        table->change_memo_dbt(ev);
        table->goto_rec(ev, i);
        rc = table->read_rec(ev);
        if (rc != 0) break;
        for (zelfield* f : table->fld_root_) {
            if (f->get_type(ev) == 'M' && static_cast<zelmemo*>(f)->keeps_reference()) {
                rc = raise(ev, memo_codes::kPackFailed,
                           "Memo of record %d cannot be read, memo file unchanged", i);
                break;
            }
        }
        if (rc != 0) break;
        table->save_memo_areas(undo);
        table->change_dbt(ev, fresh);
        table->change_memo_dbt(ev);
        table->goto_rec(ev, i);
        written = i;
        rc = table->pack_rec(ev);
        if (rc != 0) break;
    }
    table->change_dbt(ev, this);
    table->change_memo_dbt(ev);
    if (rc == 0 && (!finish_pack(*fresh) || !install_packed(fresh->file_, fresh_path)))
        rc = raise(ev, memo_codes::kPackFailed, "Memo pack failed (%d), memo file unchanged", errno);
    if (rc == 0) {
        adopt_packed(*fresh);
        return 0;
    }
    for (int32_t j = 1; j <= written; ++j)
        table->restore_memo_areas(j, undo.data() + static_cast<size_t>(j - 1) * per_record);
    fresh->file_.close();
    io::remove_path(fresh_path.c_str());
    if (written > 0) {
        // The record buffer may hold references into the packed file.
        table->goto_rec(ev, written);
        table->read_rec(ev);
    }
    return rc;
}

}  // namespace zel
