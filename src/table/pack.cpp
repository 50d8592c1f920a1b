// zeldbf: Pack removes the records marked deleted, in place. Live records move
// down over the gaps in their order; the memo file is compacted after them.
#include <cstring>

#include "io/coding.h"
#include "memo/dbt.h"
#include "table/dbf_format.h"
#include "zeldbf/table.h"

namespace zel {

int16_t zeldbf::Pack(Environment* ev) {
    ZEL_TRACE("zeldbf", "pack");
    if (!open_ok_) return not_open(ev);
    read_db_header(ev);
    // While records move, memo columns keep their references: the memo pack
    // that follows rewrites every memo and reference anyway.
    if (memo_file_) memo_file_->set_holding_references(true);
    const uint32_t count = header_record_count();
    const int64_t rec_length = record_length();
    uint32_t kept = 0;
    for (uint32_t i = 1; i <= count; ++i) {
        goto_rec(ev, static_cast<int32_t>(i));
        if (read_rec(ev) != 0)
            std::snprintf(msg_.get(), kMessageSize, "%s",
                          "Error while reading record, packing continues");
        bool whole = position_ - record_offset(static_cast<int32_t>(i)) == rec_length;
        if (record_[0] == dbf::kDeletedFlag) continue;
        ++kept;
        // A whole record already in its place would be written back byte for
        // byte; only moved (or short) records need the write.
        if (kept == i && whole) continue;
        goto_rec(ev, static_cast<int32_t>(kept));
        update_rec(ev);
    }
    set_header_record_count(kept);
    record_count_ = static_cast<int32_t>(kept);
    update_db_header(ev);
    if (memo_file_) {
        memo_file_->set_holding_references(false);
        memo_file_->tpack(ev, this);
    }
    set_header_record_count(kept);

    int64_t length = data_offset_ + static_cast<int64_t>(kept) * rec_length + 1;
    drop_window();
    handle_.set_length(length);
    const unsigned char eof = dbf::kEndOfFile;
    write_file_bytes(length - 1, &eof, 1);
    // Rebuilding the attached indexes joins here.
    return 0;
}

}  // namespace zel
