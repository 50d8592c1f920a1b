// zelmemo: the memo column. Its record area holds ten digits, the first block
// of the memo in the table's memo file; the value buffer holds the text.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "io/coding.h"
#include "memo/dbt.h"
#include "zeldbf/codepage.h"
#include "io/file.h"
#include "zeldbf/fields.h"

namespace zel {

ZEL_CLASS_DEF(zelmemo, zelfieldNewClass)

namespace {
char g_shared_empty[1] = {'\0'};
constexpr size_t kDigits = 10;
}  // namespace

char* shared_empty_text() { return g_shared_empty; }

int32_t zelmemo::get_blocks(Environment*) { ZEL_TRACE("zelmemo", "get_blocks"); return blocks_; }

int32_t zelmemo::set_blocks(Environment*, int32_t count) {
    ZEL_TRACE("zelmemo", "set_blocks");
    blocks_ = count;
    return 0;
}

int32_t zelmemo::change_mdbt(Environment*, dbt* memo_file) {
    ZEL_TRACE("zelmemo", "change_mdbt");
    mdbt_ = memo_file;
    return 0;
}

dbt* zelmemo::get_mdbt(Environment*) { ZEL_TRACE("zelmemo", "get_mdbt"); return mdbt_; }

void zelmemo::define(Environment* ev, const char* name) {
    ZEL_TRACE("zelmemo", "define");
    type_ = 'M';
    length_ = kDigits;
    dec_point_ = 0;
    store_name(name, static_cast<size_t>(-1));
    zelfield::free_buffer(ev);
    reader_buffer_ = false;
}

int32_t zelmemo::set_buffer(Environment*, char* text) {
    ZEL_TRACE("zelmemo", "set_buffer");
    buffer_ = text;
    reader_buffer_ = false;
    keep_reference_ = false;
    text_set_ = true;
    value_length_ = -1;
    return 0;
}

int32_t zelmemo::set_buffer_bytes(Environment* ev, char* data, int32_t length) {
    ZEL_TRACE("zelmemo", "set_buffer_bytes");
    set_buffer(ev, data);
    value_length_ = data && length > 0 ? length : 0;
    return 0;
}

size_t zelmemo::value_length() const {
    if (!buffer_) return 0;
    if (value_length_ >= 0) return static_cast<size_t>(value_length_);
    return std::strlen(buffer_);
}

int32_t zelmemo::get_memo_length(Environment*) {
    ZEL_TRACE("zelmemo", "get_memo_length");
    size_t n = value_length();
    return n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n);
}

int32_t zelmemo::free_buffer(Environment* ev) {
    ZEL_TRACE("zelmemo", "free_buffer");
    reader_buffer_ = false;
    return zelfield::free_buffer(ev);
}

void zelmemo::adopt_reader_buffer(char* buf, size_t size) {
    std::free(owned_);
    owned_ = buf;
    owned_size_ = size;
    buffer_ = buf;
    reader_buffer_ = true;
}

void zelmemo::set_empty_value() {
    buffer_ = g_shared_empty;
    reader_buffer_ = false;
    value_length_ = 0;
}

namespace {
// The reference already says "no memo" (blanks or zero digits, as other
// programs write it for empty memos).
bool names_no_memo(const char* area, size_t n) {
    char digits[kDigits + 1] = {};
    std::memcpy(digits, area, n < kDigits ? n : kDigits);
    for (size_t i = 0; i < n && i < kDigits; ++i)
        if (digits[i] != ' ' && (digits[i] < '0' || digits[i] > '9')) return false;
    return std::strtol(digits, nullptr, 10) == 0;
}
}  // namespace

// Visual FoxPro tables keep the block number as a 4-byte little-endian
// number; every other table as ten digits.
long zelmemo::stored_block() const {
    if (!data_ptr_) return 0;
    if (length_ == 4) return static_cast<long>(io::decode_u32(reinterpret_cast<const unsigned char*>(data_ptr_)));
    char digits[kDigits + 1] = {};
    std::memcpy(digits, data_ptr_, length_ < kDigits ? length_ : kDigits);
    return std::strtol(digits, nullptr, 10);
}

void zelmemo::put_block_number(int32_t block) {
    if (length_ == 4) {
        io::encode_u32(reinterpret_cast<unsigned char*>(data_ptr_), static_cast<uint32_t>(block));
        return;
    }
    // No memo: blanks, as dBASE and the other programs write it (some read
    // the digits 0000000000 as block 0, the memo file's header).
    if (block == 0) {
        std::memset(data_ptr_, ' ', length_ < kDigits ? length_ : kDigits);
        return;
    }
    char text[24];
    std::snprintf(text, sizeof(text), "%10.10ld", static_cast<long>(block));
    std::memcpy(data_ptr_, text, length_ < kDigits ? length_ : kDigits);
}

int32_t zelmemo::read_buffer(Environment* ev) {
    ZEL_TRACE("zelmemo", "read_buffer");
    keep_reference_ = false;
    text_set_ = false;
    if (!data_ptr_) return 0;
    long block = stored_block();
    if (block == 0) {
        set_empty_value();
        return 0;
    }
    int32_t text_length = 0;
    if (mdbt_) mdbt_->take_io_error();
    if (block < 0 || block > INT32_MAX || !mdbt_ ||
        !mdbt_->read_memo(ev, this, static_cast<int32_t>(block), &text_length)) {
        // Unreadable: the value is empty, and the record keeps its reference
        // until the application sets a new text. A read call that failed is
        // the record's read failing.
        set_empty_value();
        keep_reference_ = true;
        if (int err = mdbt_ ? mdbt_->take_io_error() : 0; err != 0) {
            char text[64];
            std::snprintf(text, sizeof(text), "Unable to read file rc = %3.3d", err);
            raise_error(ev, kMemoReadError, text);
            return kMemoReadError;
        }
        return 0;
    }
    value_length_ = text_length;
    return 0;
}

int32_t zelmemo::set_filedata(Environment* ev) {
    ZEL_TRACE("zelmemo", "set_filedata");
    if (!data_ptr_ || keep_reference_) return 0;
    if (mdbt_ && mdbt_->holding_references()) return 0;
    if (!mdbt_) {
        // Without memo file the column's bytes stay as they are (other
        // programs keep binary or blank references there).
        if (!text_set_ || value_length() == 0) return 0;
        raise_error(ev, kNoMemoFile, "No memo file: memo not written");
        return kNoMemoFile;
    }
    int32_t block = 0;
    int32_t rc = mdbt_->write_memo(ev, this, &block);
    if (rc != 0) return rc;
    put_block_number(block);
    return 0;
}

int32_t zelmemo::pack_for_dbt_iv(Environment* ev) {
    ZEL_TRACE("zelmemo", "pack_for_dbt_iv");
    if (!data_ptr_ || !mdbt_) return 0;
    // A record without memo keeps its reference as it is; only memos (empty
    // ones too) get a block in the packed file.
    if (length_ == 4 ? stored_block() == 0 : names_no_memo(data_ptr_, length_)) return 0;
    int32_t block = 0;
    int32_t rc = mdbt_->pack_memo(ev, this, &block);
    if (rc != 0) return rc;
    put_block_number(block);
    return 0;
}

// Copying the digits over a memo text would leave it unterminated, so only
// the 11-byte buffer from set_field takes them; otherwise a scratch does.
char* zelmemo::get(Environment* ev) {
    ZEL_TRACE("zelmemo", "get");
    if (buffer_writable() && !reader_buffer_) return zelfield::get(ev);
    std::memset(digits_, 0, sizeof(digits_));
    if (data_ptr_) std::memcpy(digits_, data_ptr_, length_ < kDigits ? length_ : kDigits);
    return digits_;
}

int32_t zelmemo::put(Environment* ev, const char* text) {
    ZEL_TRACE("zelmemo", "put");
    return buffer_writable() && !reader_buffer_ ? zelfield::put(ev, text) : 0;
}

int32_t zelmemo::print_field(Environment*, int32_t handle) {
    ZEL_TRACE("zelmemo", "print_field");
    const char* text = buffer_ ? buffer_ : "";
    return static_cast<int32_t>(io::write_sequential(handle, text, std::strlen(text)));
}

int16_t zelmemo::get_text(Environment*, std::string& utf8) {
    ZEL_TRACE("zelmemo", "get_text");
    utf8.clear();
    const char* text = buffer_;
    size_t n = text ? value_length() : 0;
    // Binary columns hold no text of the code page
    // (the descriptor's letter: a G, P or binary B column is a memo column
    // whose type reads 'M').
    const char letter = column_letter();
    bool binary = (flags_ & 0x04) != 0 || letter == 'G' || letter == 'P' || letter == 'B';
    text::to_utf8(binary ? 0 : codepage_, text ? text : "", n, utf8);
    return 0;
}

int16_t zelmemo::put_text(Environment* ev, const char* utf8) {
    ZEL_TRACE("zelmemo", "put_text");
    if (!utf8) utf8 = "";
    std::string bytes;
    size_t n = std::strlen(utf8);
    text::Encode r = text::from_utf8(codepage_, utf8, n, n + 4, bytes);
    if (r == text::Encode::unmappable || r == text::Encode::bad_utf8) return text_refused(ev, static_cast<int>(r));
    text_ = std::move(bytes);
    return static_cast<int16_t>(set_buffer_bytes(ev, text_.data(), static_cast<int32_t>(text_.size())));
}

}  // namespace zel
