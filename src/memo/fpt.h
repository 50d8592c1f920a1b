// fpt: FoxPro memo files (.fpt), as FoxPro 2 and Visual FoxPro write them.
//
// Blocks of the size in the header, numbered from 0; all numbers big-endian.
//   header:  0 next free block (the file's end, in blocks)
//            4 2 bytes unused
//            6 block size (1 to 65535)
//            8 to 511: zero
//   memo:    0 type: 0 picture or binary, 1 text, 2 object
//            4 length of the data
//            8 the data, zero filler to the end of its last block
// The first memo block is the first block past the 512-byte header. Memos
// are never rewritten in place: each write appends a new memo at the
// header's next free block (at the file's end when that lies further; a file
// cut off short of the header's block grows to it) and keeps the word up to
// date; a pack reclaims the old ones. Records reference a memo by
// its block number: ten digits in FoxPro 2 tables, a 4-byte little-endian
// number in Visual FoxPro tables.
#pragma once

#include <cstdint>
#include <string>

#include "memo/dbt.h"

namespace zel {

class fpt : public dbt {
    ZEL_CLASS_DECL(fpt)
public:
    fpt();
    ~fpt() override { ZEL_TRACE("fpt", "somUninit"); }
    explicit fpt(som_uninit_t) : dbt(som_uninit) {}

    int32_t topen(Environment* ev, const char* table_name) override;
    int32_t tpack(Environment* ev, zeldbf* table) override;
    bool read_memo(Environment* ev, zelmemo* field, int32_t block, int32_t* length) override;
    int32_t write_memo(Environment* ev, zelmemo* field, int32_t* block) override;
    int32_t pack_memo(Environment* ev, zelmemo* field, int32_t* block) override;
    dbt* new_pack_target(Environment* ev, const std::string& path, int32_t* rc) override;

    // Creates (or empties) the memo file of a table: a 512-byte header with
    // the given block size. False with errno set when it cannot.
    bool create_file(const char* table_name, int32_t block_size);
    // The memo file name of a table: its extension replaced by ".fpt" (by
    // ".FPT" when the extension is in upper case).
    static std::string memo_name_of(const char* table_name);

    static constexpr size_t kHeaderSize = 512;
    static constexpr int32_t kDefaultBlock = 64;
    static constexpr uint32_t kTypePicture = 0;
    static constexpr uint32_t kTypeText = 1;
    static constexpr uint32_t kTypeObject = 2;
    static constexpr int32_t kBadHeader = codes::kFptBadHeader;  // "fpt topen bad header (%s) %d"

private:
    bool finish_pack(dbt& fresh) override;
    void adopt_packed(dbt& fresh) override;
    void refresh_if_stale() override;
    int32_t refresh_after_reopen() override;
    // Reads next free block and block size from the header; false when the
    // header cannot be read or holds no usable block size.
    bool read_header();
    bool write_next_free();
    int32_t first_block() const {
        return static_cast<int32_t>((kHeaderSize + static_cast<size_t>(memoblocks_) - 1) / static_cast<size_t>(memoblocks_));
    }

    // The file's length as last asked, while no File of the process has
    // written the file since (`length_writes_`) and its reads may be kept.
    int64_t file_length(bool ask_again);

    uint32_t next_free_ = 0;
    int64_t length_ = -1;
    uint64_t length_writes_ = 0;
};

ZEL_CLASS_EXTERN(fpt);

}  // namespace zel
