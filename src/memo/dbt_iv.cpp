// dbt_iv: memo files of the dBASE IV layout (layout at the top of dbt.h):
// block headers with exact lengths, a chain of free blocks, and a pack that
// rebuilds the file through a temporary file.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "io/coding.h"
#include "memo/dbt.h"

namespace zel {

ZEL_CLASS_DEF(dbt_iv, dbtNewClass)

namespace {
bool g_default_includes_header = true;
// Block 1 must lie past the 24-byte header.
constexpr int32_t kMinBlock = 24;
constexpr int32_t kMaxBlock = 1 << 24;

// The 24-byte header of a new file: next free block 1, zeros, block size.
void new_header(unsigned char out[24], int32_t block_size) {
    std::memset(out, 0, 24);
    io::encode_u32(out, 1);
    io::encode_u32(out + 20, static_cast<uint32_t>(block_size));
}
}  // namespace

void dbt_iv::set_default_length_includes_header(bool on) { g_default_includes_header = on; }
bool dbt_iv::default_length_includes_header() { return g_default_includes_header; }

dbt_iv::dbt_iv() : length_includes_header_(g_default_includes_header) {
    ZEL_TRACE("dbt_iv", "somDefaultInit");
    layout_iv_ = true;
}

int64_t dbt_iv::file_length() {
    if (known_length_ < 0) known_length_ = file_.length();
    return known_length_;
}

int32_t dbt_iv::topen(Environment* ev, const char* table_name) {
    ZEL_TRACE("dbt_iv", "topen");
    memo_name(table_name, filename_);
    known_length_ = -1;
    unsigned char word[4];
    errno = 0;
    // A memo file whose header cannot be used is closed again: its memos
    // then read as empty and new ones are refused.
    if (!open_memo_path(filename_, table_name) || !file_.read_exact(0, word, 4)) {
        int err = errno;
        file_.close();
        return raise(ev, codes::kMemoHeaderSeek, "dbt_iv topen bad seek %d", err);
    }
    next_free_ = static_cast<int32_t>(io::decode_u32(word));
    head_known_ = true;
    errno = 0;
    if (!file_.read_exact(20, word, 4)) {
        int err = errno;
        file_.close();
        return raise(ev, codes::kMemoHeaderRead, "dbt_iv topen bad read %d", err);
    }
    uint32_t block_size = io::decode_u32(word);
    if (block_size < static_cast<uint32_t>(kMinBlock) || block_size > static_cast<uint32_t>(kMaxBlock)) {
        file_.close();
        return raise(ev, codes::kMemoBlockSize, "dbt_iv topen bad block size %u", block_size);
    }
    memoblocks_ = static_cast<int32_t>(block_size);
    mark_fresh();
    return 0;
}

void dbt_iv::refresh_if_stale() {
    if (!stale()) return;
    known_length_ = -1;
    head_known_ = false;
    mark_fresh();
}

int32_t dbt_iv::refresh_after_reopen() {
    known_length_ = -1;
    unsigned char word[4];
    if (!file_.read_exact(0, word, 4)) return -1;
    next_free_ = static_cast<int32_t>(io::decode_u32(word));
    head_known_ = true;
    if (!file_.read_exact(20, word, 4)) return -1;
    uint32_t block_size = io::decode_u32(word);
    if (block_size < static_cast<uint32_t>(kMinBlock) || block_size > static_cast<uint32_t>(kMaxBlock)) {
        file_.close();
        return -1;
    }
    memoblocks_ = static_cast<int32_t>(block_size);
    mark_fresh();
    return 0;
}

dbt* dbt_iv::new_pack_target(Environment* ev, const std::string& path, int32_t* rc) {
    *rc = 0;
    io::File temp;
    if (!temp.create_new(path.c_str())) return nullptr;
    temp.copy_permissions(file_);
    auto* fresh = new dbt_iv();
    fresh->length_includes_header_ = length_includes_header_;
    fresh->path_ = path;
    if (fresh->dbt_iv_build_temp(ev, next_free_, &temp, memoblocks_) != 0) {
        int err = errno;
        fresh->discard_pack_target();
        delete fresh;
        raise_error(ev, codes::kMemoPackBuild, "");
        *rc = codes::kMemoPackBuild;
        errno = err;
        return nullptr;
    }
    fresh->gathering_ = true;
    fresh->gathered_at_ = fresh->known_length_;
    fresh->mark_fresh();
    return fresh;
}

void dbt_iv::dbtiv_create(Environment*, const char* filename, int32_t) {
    ZEL_TRACE("dbt_iv", "dbtiv_create");
    memo_name(filename, filename_);
    path_ = filename_;
    memoblocks_ = 512;
    next_free_ = 1;
    known_length_ = -1;
    // A name whose memo name is the table's own gets no memo file.
    if (is_table_name(filename_, filename)) {
        errno = EINVAL;
        return;
    }
    if (!file_.create_truncate(filename_)) return;
    mark_fresh();
    unsigned char header[24];
    new_header(header, memoblocks_);
    if (file_.write_all(0, header, sizeof(header))) {
        known_length_ = sizeof(header);
        head_known_ = true;
    }
}

int32_t dbt_iv::dbt_iv_build_temp(Environment*, int32_t, io::File* temp, int32_t block_size) {
    ZEL_TRACE("dbt_iv", "dbt_iv_build_temp");
    if (!temp || !temp->is_open()) return codes::kMemoPackCreate;
    file_ = std::move(*temp);
    next_free_ = 1;
    unsigned char header[24];
    new_header(header, block_size);
    if (!file_.write_all(0, header, sizeof(header))) return codes::kMemoPackCreate;
    known_length_ = sizeof(header);
    head_known_ = true;
    memoblocks_ = block_size;
    return 0;
}

// The length word, and how the text length follows from it. With the
// length setting on (the default) the word counts the 8 block header bytes,
// as dBASE IV, TDbf, Perl's XBase and Xbase64 write it; memos written with
// the setting off (by default, by this library's earlier versions) hold the
// text length alone, and the two forms may meet in one file. A word W is
// read as the text length alone when
//   - W < 8 (no room for the header it would count), or
//   - all of: the 8 bytes after the W - 8 text bytes are in the file and not
//     all zero bytes; the rest of the block in which the W text bytes end
//     (a whole further block when they end on a block boundary) is in the
//     file and holds only zero bytes; and no block boundary inside those
//     bytes starts another memo (FF FF 08 00). That is the shape this
//     library's text-only memos always have: its writer gives them
//     (W + 8) / block size + 1 blocks and zero filler to the end.
// Otherwise the text is W - 8 bytes. Memos written here with the setting on
// have at least 8 zero bytes after their text, inside their own blocks, so
// they never look text-only; other programs' memos end in their filler
// (spaces, junk, 0x1A) or in zero bytes, or run into the next memo or the end
// of the file. A text-only memo whose text ends in 8 zero bytes reads 8 bytes
// short by this rule; with the setting off every word is the text length,
// with no guessing.
bool dbt_iv::read_memo(Environment*, zelmemo* field, int32_t block, int32_t* length) {
    if (!file_.is_open() || block <= 0 || memoblocks_ < kMinBlock) return false;
    const int64_t bs = memoblocks_;
    const int64_t offset = static_cast<int64_t>(block) * bs;
    // The 8-byte block header first, then the bytes the length word can
    // stand for, straight into the field's buffer.
    const int32_t capacity = field->reader_capacity();
    unsigned char head[8];
    ssize_t got = read_bytes(offset, head, sizeof head);
    if (got >= 0 && static_cast<size_t>(got) < sizeof head) {
        // Short of the end of the file: the rest comes from the file itself.
        ssize_t more = file_.read_full(offset + got, head + got, sizeof head - static_cast<size_t>(got));
        got = more < 0 ? -1 : got + more;
    }
    if (got < 0) io_error_ = errno ? errno : EIO;
    if (got < 8 || io::decode_u32(head) != kMemoMarker) return false;
    const uint32_t stored = io::decode_u32(head + 4);
    const bool counts_header = length_includes_header_ && stored >= 8;
    // At most this many bytes are text: the word itself.
    const size_t most = stored;
    // At least this many must be in the file.
    const size_t least = counts_header ? stored - 8 : stored;
    if (least > memo_size_limit()) return false;
    const int64_t needed = static_cast<int64_t>(most) / bs + 1;
    if (needed > INT32_MAX) return false;
    char* dest = field->reader_buffer();
    char* fresh = nullptr;
    if (capacity < needed || field->reader_bytes() < most + 1) {
        // A length that runs past the end of the file is a damaged memo:
        // a long one is refused before its buffer is allocated (a short one
        // when its read comes up short).
        if (static_cast<int64_t>(least) > std::min<int64_t>(4 * bs, 64 * 1024)) {
            int64_t file_len = file_.length();
            if (file_len < 0 || offset + 8 + static_cast<int64_t>(least) > file_len) return false;
        }
        fresh = static_cast<char*>(std::calloc(static_cast<size_t>(needed * bs), 1));
        if (!fresh) return false;
        dest = fresh;
    }
    size_t have = 0;
    if (most > 0) {
        ssize_t text = read_bytes(offset + 8, dest, most);
        if (text >= 0 && static_cast<size_t>(text) < most) {
            ssize_t more = file_.read_full(offset + 8 + text, dest + text, most - static_cast<size_t>(text));
            text = more < 0 ? -1 : text + more;
        }
        if (text < 0 || static_cast<size_t>(text) < least) {
            // Short of the end of the file: a damaged memo; else a failed read.
            if (text < 0) io_error_ = errno ? errno : EIO;
            std::free(fresh);
            return false;
        }
        have = static_cast<size_t>(text);
    }
    size_t text_length = least;
    if (counts_header && have == most) {
        int form = written_text_only(offset, stored, dest + least);
        if (form < 0) {
            // The read of the bytes after the memo failed: a failed read.
            io_error_ = errno ? errno : EIO;
            std::free(fresh);
            return false;
        }
        if (form > 0) text_length = most;
    }
    dest[text_length] = '\0';
    if (fresh) field->adopt_reader_buffer(fresh, static_cast<size_t>(needed * bs));
    field->set_blocks(nullptr, fresh ? static_cast<int32_t>(needed) : capacity);
    *length = static_cast<int32_t>(text_length);
    field->set_value_length(text_length);
    return true;
}

// The test of the rule above for a memo at `offset` with length word
// `stored` (at least 8) whose 8 bytes after the stored - 8 text bytes are
// `after`: 1 text-only, 0 counting the header, -1 a read call failed.
int dbt_iv::written_text_only(int64_t offset, uint32_t stored, const char* after) {
    if (std::all_of(after, after + 8, [](char c) { return c == 0; })) return 0;
    const int64_t bs = memoblocks_;
    // Memo-relative: the text-only reading ends at `end`; the block it ends
    // in runs to `stop`.
    const int64_t end = 8 + static_cast<int64_t>(stored);
    const int64_t stop = (end / bs + 1) * bs;
    const int64_t from = end - 8;  // the 8 bytes of `after`, then the rest
    const size_t n = static_cast<size_t>(stop - from);
    unsigned char* buf = scratch(n);
    if (!buf) {
        errno = ENOMEM;
        return -1;
    }
    std::memcpy(buf, after, 8);
    const size_t rest = n - 8;
    errno = 0;
    ssize_t got = read_bytes(offset + end, buf + 8, rest);
    if (got >= 0 && static_cast<size_t>(got) < rest) {
        ssize_t more = file_.read_full(offset + end + got, buf + 8 + got, rest - static_cast<size_t>(got));
        got = more < 0 ? -1 : got + more;
    }
    if (got < 0) return -1;
    // Short of the end of the file: no text-only memo of this library.
    if (static_cast<size_t>(got) < rest) return 0;
    if (!std::all_of(buf + 8, buf + n, [](unsigned char c) { return c == 0; })) return 0;
    for (int64_t at = (from + bs - 1) / bs * bs; at + 4 <= stop; at += bs)
        if (io::decode_u32(buf + (at - from)) == kMemoMarker) return 0;
    return 1;
}

// Walks the chain of free blocks from the header for a memo of `needed`
// blocks. The chain ends at the first block past the end of the file; a
// link into the header, past that block, or round in a loop is a damaged
// chain.
int32_t dbt_iv::find_place(Environment* ev, int32_t needed, int32_t code_memo, int32_t code_eof,
                           Placement* out) {
    static const char* const kEncounter = "error while writing to memo file, unexpected encounter\n";
    static const char* const kEof = "error while writing to memo file, unexpected EOF\n";
    const int64_t bs = memoblocks_;
    const int64_t len = file_length();
    if (len < 0 || bs < kMinBlock) return raise(ev, code_eof, "%s", kEof);
    const int64_t end_block = (len + bs - 1) / bs;
    int64_t cur = 0;
    int64_t prev = 0;
    for (int64_t steps = 0;; ++steps) {
        if (steps > end_block + 1) return raise(ev, code_memo, "%s", kEncounter);
        const int64_t offset = cur * bs;
        unsigned char words[8];
        ssize_t got;
        if (cur == 0 && head_known_) {
            // The header's chain start as this object last read or wrote it.
            io::encode_u32(words, static_cast<uint32_t>(next_free_));
            got = 4;
        } else {
            got = offset < len ? file_.read_at(offset, words, 8) : 0;
        }
        if (cur == 0 && got >= 4) {
            next_free_ = static_cast<int32_t>(io::decode_u32(words));
            head_known_ = true;
        }
        if (got < 4) {
            if (cur == 0 || cur > end_block) return raise(ev, code_eof, "%s", kEof);
            *out = Placement{static_cast<int32_t>(cur), static_cast<int32_t>(prev), true};
            return 0;
        }
        uint32_t next = io::decode_u32(words);
        if (next == kMemoMarker) return raise(ev, code_memo, "%s", kEncounter);
        if (cur == 0) {
            // Block 0 is the header: its second word is no run size.
            if (next == 0) return raise(ev, code_eof, "%s", kEof);
            if (next >= static_cast<uint64_t>(end_block)) {
                // The chain starts at or past the end of the file: the memo
                // goes there. A copy cut off short of that block still has
                // records that refer to the blocks it lost, so the file grows
                // to it rather than taking its cut-off end. A start that would
                // take the file past 2 GB that way is a damaged header.
                const int64_t past = static_cast<int64_t>(next) + needed;
                if (past > INT32_MAX || (next > static_cast<uint64_t>(end_block) && past * bs > kFarthestHeaderEnd))
                    return raise(ev, code_eof, "%s", kEof);
                *out = Placement{static_cast<int32_t>(next), 0, true};
                return 0;
            }
            cur = next;
            continue;
        }
        if (got < 8) return raise(ev, code_eof, "%s", kEof);
        uint32_t size = io::decode_u32(words + 4);
        if (cur != 0 && size >= static_cast<uint32_t>(needed)) {
            // The run must lie inside the file and hold neither the next
            // chain element nor the link that leads to it; otherwise the
            // chain is damaged and nothing is written.
            const int64_t run_end = cur + static_cast<int64_t>(size);
            if (run_end > end_block) return raise(ev, code_eof, "%s", kEof);
            if ((next != 0 && static_cast<int64_t>(next) >= cur && static_cast<int64_t>(next) < run_end) ||
                (prev >= cur && prev < run_end))
                return raise(ev, code_memo, "%s", kEncounter);
            *out = Placement{static_cast<int32_t>(cur), static_cast<int32_t>(prev), false};
            run_next_ = next;
            run_size_ = size;
            return 0;
        }
        if (next == 0 || next > static_cast<uint64_t>(end_block))
            return raise(ev, code_eof, "%s", kEof);
        prev = cur;
        cur = next;
    }
}

int32_t dbt_iv::put_memo(Environment* ev, const char* text, uint32_t length,
                         const Placement& where, int32_t needed, const int32_t codes[4],
                         const char* fmt) {
    const int64_t bs = memoblocks_;
    const int64_t offset = static_cast<int64_t>(where.block) * bs;
    // The memo is written in whole blocks, zero filler after the text (the
    // reader's rule for the length word relies on it); at the end of the file
    // this also leaves the file's length at the new chain end.
    const size_t memo_bytes = 8 + static_cast<size_t>(length);
    const size_t bytes = static_cast<size_t>(needed * bs);
    unsigned char* buf = scratch(bytes);
    if (!buf) return raise(ev, codes[0], fmt, ENOMEM);
    const int64_t old_length = file_length();
    // A write that fails part way leaves the chain as it was: the file is cut
    // back to its old end, or the free run gets its own header back, so that
    // later memos can still be placed.
    auto undo = [&](int32_t code) {
        int err = errno;
        if (where.at_end) {
            if (old_length >= 0) file_.set_length(old_length);
        } else {
            unsigned char run[8];
            io::encode_u32(run, run_next_);
            io::encode_u32(run + 4, run_size_);
            file_.write_all(offset, run, sizeof(run));
        }
        known_length_ = -1;
        head_known_ = false;
        return raise(ev, code, fmt, err);
    };
    io::encode_u32(buf, kMemoMarker);
    io::encode_u32(buf + 4, length_includes_header_ ? length + 8 : length);
    std::memcpy(buf + 8, text, length);
    std::memset(buf + memo_bytes, 0, bytes - memo_bytes);
    size_t done = 0;
    errno = 0;
    if (gathering_) {
        // A packed copy: every memo goes at the end, gathered.
        if (!write_bytes(offset, buf, bytes)) return undo(codes[2]);
        done = bytes;
    }
    while (done < bytes) {
        ssize_t put = file_.write_at(offset + static_cast<int64_t>(done), buf + done, bytes - done);
        if (put <= 0) {
            if (put == 0) errno = EIO;
            return undo(done < 4 ? codes[0] : done < 8 ? codes[1] : codes[2]);
        }
        done += static_cast<size_t>(put);
    }
    // The link that led here now skips the blocks taken.
    uint32_t link;
    if (where.at_end) {
        link = static_cast<uint32_t>(where.block + needed);
        known_length_ = std::max<int64_t>(known_length_, static_cast<int64_t>(link) * bs);
    } else if (run_size_ > static_cast<uint32_t>(needed)) {
        // The rest of the run stays free, as a run of its own.
        link = static_cast<uint32_t>(where.block + needed);
        unsigned char rest[8];
        io::encode_u32(rest, run_next_);
        io::encode_u32(rest + 4, run_size_ - static_cast<uint32_t>(needed));
        if (!file_.write_all(static_cast<int64_t>(link) * bs, rest, sizeof(rest))) return undo(codes[3]);
    } else {
        link = run_next_;
    }
    unsigned char word[4];
    io::encode_u32(word, link);
    // A packed copy's header gets its chain start once, when it is finished.
    if (gathering_ && where.prev == 0) {
        next_free_ = static_cast<int32_t>(link);
        return 0;
    }
    if (!file_.write_all(static_cast<int64_t>(where.prev) * bs, word, 4)) return undo(codes[3]);
    if (where.prev == 0) next_free_ = static_cast<int32_t>(link);
    return 0;
}

// The codes of a failed write: the chain's two, then marker, length, text and
// link, with the message template they use.
struct dbt_iv::WriteCodes {
    int32_t memo_on_chain, missing_size;
    int32_t steps[4];
    const char* fmt;
};

int32_t dbt_iv::store(Environment* ev, zelmemo* field, bool write_empty, const WriteCodes& codes,
                      int32_t* block) {
    const char* text = field->get_buffer(ev);
    size_t length = text ? field->value_length() : 0;
    if (!text) text = "";
    *block = 0;
    if (length == 0 && !write_empty) return 0;
    if (!file_.is_open() || file_.read_only() || memoblocks_ < kMinBlock)
        return raise(ev, codes.steps[0], codes.fmt, EBADF);
    refresh_if_stale();
    if (length > UINT32_MAX - 16) return raise(ev, codes.steps[2], codes.fmt, EFBIG);
    // With the length setting on, at least 8 zero bytes follow the text in
    // the memo's own blocks (the reader's rule needs them: a memo never looks
    // text-only); text-only memos get (length + 8) / block size + 1 blocks.
    const int64_t bs = memoblocks_;
    const int64_t blocks = length_includes_header_ ? (static_cast<int64_t>(length) + 16 + bs - 1) / bs
                                                   : (static_cast<int64_t>(length) + 8) / bs + 1;
    if (blocks > INT32_MAX) return raise(ev, codes.steps[2], codes.fmt, EFBIG);
    int32_t needed = static_cast<int32_t>(blocks);
    Placement where{};
    int32_t rc = find_place(ev, needed, codes.memo_on_chain, codes.missing_size, &where);
    if (rc != 0) return rc;
    rc = put_memo(ev, text, static_cast<uint32_t>(length), where, needed, codes.steps, codes.fmt);
    mark_fresh();
    if (rc != 0) return rc;
    *block = where.block;
    return 0;
}

int32_t dbt_iv::write_memo(Environment* ev, zelmemo* field, int32_t* block) {
    static const WriteCodes kCodes = {
        codes::kMemoChain,
        codes::kMemoRun,
        {codes::kMemoMarkerWrite, codes::kMemoLengthWrite, codes::kMemoTextWrite, codes::kMemoLinkWrite},
        "error while writing to memo file %d\n"};
    return store(ev, field, false, kCodes, block);
}

// During a pack even an empty text gets a memo block (of length 0).
int32_t dbt_iv::pack_memo(Environment* ev, zelmemo* field, int32_t* block) {
    static const WriteCodes kCodes = {codes::kMemoPackChain,
                                      codes::kMemoPackRun,
                                      {codes::kMemoPackMarkerWrite, codes::kMemoPackLengthWrite,
                                       codes::kMemoPackTextWrite, codes::kMemoPackLinkWrite},
                                      "error while writing to memo file %2.2d\n"};
    return store(ev, field, true, kCodes, block);
}

int32_t dbt_iv::twrite(Environment* ev, zelmemo* field, int16_t) {
    ZEL_TRACE("dbt_iv", "twrite");
    int32_t block = 0;
    int32_t rc = write_memo(ev, field, &block);
    return rc != 0 ? rc : block;
}

int32_t dbt_iv::pack_dbt_iv(Environment* ev, zelmemo* field) {
    ZEL_TRACE("dbt_iv", "pack_dbt_iv");
    int32_t block = 0;
    int32_t rc = pack_memo(ev, field, &block);
    return rc != 0 ? rc : block;
}

// ---- pack -----------------------------------------------------------------------------
// A file another program wrote keeps what that program put in bytes 4 to 19
// (its name for the file, reserved bytes); a file without them gets the
// first 12 bytes of the memo file's name at 8.
bool dbt_iv::finish_pack(dbt& fresh) {
    auto& packed = static_cast<dbt_iv&>(fresh);
    if (packed.gathering_) {
        unsigned char word[4];
        io::encode_u32(word, static_cast<uint32_t>(packed.next_free_));
        if (!packed.file_.write_all(0, word, sizeof(word))) return false;
    }
    unsigned char kept[16] = {};
    if (!file_.read_exact(4, kept, sizeof(kept))) return false;
    bool named = false;
    for (size_t i = 4; i < sizeof(kept); ++i) named = named || kept[i] != 0;
    if (named) return packed.file_.write_all(4, kept, sizeof(kept));
    unsigned char name[12] = {};
    std::memcpy(name, filename_, std::min<size_t>(12, std::strlen(filename_)));
    return packed.file_.write_all(8, name, sizeof(name));
}

void dbt_iv::adopt_packed(dbt& fresh) {
    auto& packed = static_cast<dbt_iv&>(fresh);
    known_length_ = packed.known_length_;
    next_free_ = static_cast<int32_t>(known_length_ / memoblocks_);
}

int32_t dbt_iv::tpack(Environment* ev, zeldbf* table) {
    ZEL_TRACE("dbt_iv", "tpack");
    if (!file_.is_open()) return 0;
    io::File temp;
    std::string temp_path;
    if (!create_pack_file(temp, temp_path))
        return raise(ev, codes::kTempName, "Cannot create unique temp filename");
    dbt_iv fresh;
    fresh.length_includes_header_ = length_includes_header_;
    fresh.path_ = temp_path;
    if (fresh.dbt_iv_build_temp(ev, next_free_, &temp, memoblocks_) != 0) {
        fresh.file_.close();
        io::remove_path(temp_path.c_str());
        raise_error(ev, codes::kMemoPackBuild, "");
        return codes::kMemoPackBuild;
    }
    return pack_records(ev, table, &fresh, temp_path);
}

}  // namespace zel
