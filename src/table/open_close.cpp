// zeldbf: construction, Open, Close, the attributes and the field lookups.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "io/coding.h"
#include "memo/dbt.h"
#include "table/dbf_format.h"
#include "table/table_codes.h"
#include "util/ascii.h"
#include "zeldbf/table.h"

namespace zel {

ZEL_CLASS_DEF(zeldbf, SOMObjectNewClass)
SOMCClassData zeldbfCClassData = {nullptr, sizeof(zeldbf) - sizeof(SOMObject)};

SOMClass* SOMInitModule(int32_t major, int32_t minor) { return zeldbfNewClass(major, minor); }

zeldbf::zeldbf() : msg_(new char[kMessageSize]()) { ZEL_TRACE("zeldbf", "somDefaultInit"); }

zeldbf::zeldbf(som_uninit_t) : SOMObject(som_uninit) {}

zeldbf::~zeldbf() {
    ZEL_TRACE("zeldbf", "somUninit");
    release_fields();
    delete owned_memo_;
}

int16_t zeldbf::fail(Environment* ev, int16_t code, const char* fmt, ...) {
    if (!msg_) msg_.reset(new char[kMessageSize]());
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(msg_.get(), kMessageSize, fmt, args);
    va_end(args);
    raise_error(ev, code, msg_.get());
    return code;
}

void zeldbf::release_fields() {
    for (size_t i = fld_root_.size(); i-- > 0;) delete fld_root_[i];
    fld_root_.clear();
    record_.reset();
    window_.reset();
    window_len_ = 0;
}

// ---- attributes ---------------------------------------------------------------
int32_t zeldbf::_get_current_record(Environment*) {
    ZEL_TRACE("zeldbf", "_get_current_record");
    return current_record_;
}
int32_t zeldbf::_get_record_count(Environment*) {
    ZEL_TRACE("zeldbf", "_get_record_count");
    return record_count_;
}
int32_t zeldbf::_get_field_count(Environment*) {
    ZEL_TRACE("zeldbf", "_get_field_count");
    return field_count_;
}
int32_t zeldbf::_get_new_record_size(Environment*) {
    ZEL_TRACE("zeldbf", "_get_new_record_size");
    return new_record_size_;
}
void zeldbf::_set_new_record_size(Environment*, int32_t value) {
    ZEL_TRACE("zeldbf", "_set_new_record_size");
    new_record_size_ = value;
}
unsigned char zeldbf::_get_deleted(Environment*) {
    ZEL_TRACE("zeldbf", "_get_deleted");
    return deleted_;
}

zelfield** zeldbf::get_fld_root(Environment*) {
    ZEL_TRACE("zeldbf", "get_fld_root");
    return fld_root_.empty() ? nullptr : fld_root_.data();
}

unsigned char* zeldbf::get_header(Environment*) {
    ZEL_TRACE("zeldbf", "get_header");
    return header_;
}

zelfield* zeldbf::field(Environment*, int32_t index) {
    ZEL_TRACE("zeldbf", "dbffield");
    if (index < 0 || index >= field_count_ || static_cast<size_t>(index) >= fld_root_.size())
        return nullptr;
    return fld_root_[static_cast<size_t>(index)];
}

zelfield* zeldbf::field_by_name(Environment* ev, const char* name) {
    ZEL_TRACE("zeldbf", "dbffield");
    if (name == nullptr) return nullptr;
    int32_t count = _get_field_count(ev);
    for (int32_t i = 0; i < count && static_cast<size_t>(i) < fld_root_.size(); ++i) {
        zelfield* f = fld_root_[static_cast<size_t>(i)];
        if (f && ascii::equal_ignoring_case(f->get_name(ev), name)) return f;
    }
    return nullptr;
}

uint32_t zeldbf::header_record_count() const { return io::decode_u32(header_ + dbf::kRecordCount); }

void zeldbf::set_header_record_count(uint32_t count) {
    io::encode_u32(header_ + dbf::kRecordCount, count);
}

uint16_t zeldbf::record_length() const {
    return static_cast<uint16_t>(io::decode_i16(header_ + dbf::kRecordLength));
}

zelfield* zeldbf::make_field(char type) {
    switch (type) {
        case 'C': return som_new<zelcharacter>();
        case 'D': return som_new<zeldate>();
        case 'F':
        case 'N': return som_new<zelnumeric>();
        case 'L': return som_new<zellogical>();
        case 'M': return som_new<zelmemo>();
        default: return som_new<zelfield>();
    }
}

// ---- Open -------------------------------------------------------------------------
int16_t zeldbf::usingfilename(Environment* ev, void*, const char* filename) {
    ZEL_TRACE("zeldbf", "usingfilename");
    if (!msg_) msg_.reset(new char[kMessageSize]());
    return Open(ev, filename);
}

// Refuses a header whose numbers would place the descriptors or the records
// outside the file, before anything is allocated from them.
int16_t zeldbf::validate_structure(Environment* ev, int64_t file_length) {
    int16_t header_length = io::decode_i16(header_ + dbf::kHeaderLength);
    int16_t rec_length = io::decode_i16(header_ + dbf::kRecordLength);
    if (header_length < 33)
        return fail(ev, codes::kBadStructure, "Damaged table (%s): header length %d", filename_,
                    header_length);
    if (rec_length < 1)
        return fail(ev, codes::kBadStructure, "Damaged table (%s): record length %d", filename_,
                    rec_length);
    int32_t fields = (header_length - 1) / 32 - 1;
    if (file_length >= 0 && file_length < 32 + 32 * static_cast<int64_t>(fields))
        return fail(ev, codes::kBadStructure, "Damaged table (%s): %d fields do not fit the file",
                    filename_, fields);
    uint32_t count = header_record_count();
    if (count > static_cast<uint32_t>(INT32_MAX) - 1)
        return fail(ev, codes::kBadStructure, "Damaged table (%s): record count %u", filename_,
                    count);
    // The last record may be cut short by the end of the file, but it must start in it.
    if (count > 0 && file_length >= 0 &&
        header_length + static_cast<int64_t>(count - 1) * rec_length >= file_length)
        return fail(ev, codes::kBadStructure,
                    "Damaged table (%s): %u records do not fit the file", filename_, count);
    return 0;
}

int16_t zeldbf::Open(Environment* ev, const char* filename) {
    ZEL_TRACE("zeldbf", "Open");
    if (!msg_) msg_.reset(new char[kMessageSize]());
    if (handle_.is_open()) return fail(ev, codes::kAlreadyOpen, "Table already open");
    index_count_ = 0;
    open_ok_ = false;
    memo_file_ = nullptr;
    if (filename == nullptr) filename = "";
    size_t name_length = std::strlen(filename);
    if (name_length >= kFilenameSize)
        return fail(ev, codes::kNameTooLong, "File name too long (%zu characters, at most %zu)",
                    name_length, kFilenameSize - 1);
    if (!io::path_exists(filename)) return fail(ev, 1005, "File (%s) not found", filename);
    if (!handle_.open_existing(filename)) return fail(ev, 1010, "Error will opening file %d", errno);
    std::memcpy(filename_, filename, name_length + 1);

    // A header cut short by the end of the file reads as zeros past its end.
    std::memset(header_, 0, sizeof(header_));
    if (read_db_header(ev) != 0) return fail(ev, 1020, "Unable to read header.");
    int16_t result = 0;
    unsigned char version = header_[dbf::kVersion];
    if (version != dbf::kVersionNoMemo && version != dbf::kVersionMemo3 &&
        version != dbf::kVersionMemo4) {
        fail(ev, 4, "Version %d not supported, processing will continue.", version);
        result = 4;
    }
    if (version == dbf::kVersionMemo3)
        dbase_iv_ = 0;
    else if (version == dbf::kVersionMemo4)
        dbase_iv_ = 1;
    else
        dbase_iv_ = header_[dbf::kProductionIndex] != 0 ? 1 : 0;

    int16_t rc = validate_structure(ev, handle_.length());
    if (rc != 0) return rc;
    definition_state_ = 0;
    data_offset_ = io::decode_i16(header_ + dbf::kHeaderLength);
    field_count_ = (data_offset_ - 1) / 32 - 1;
    size_t rec_length = record_length();

    // Descriptors, the terminator and the byte after it, in one read.
    size_t desc_bytes = dbf::kDescriptorSize * static_cast<size_t>(field_count_);
    std::vector<unsigned char> desc(desc_bytes + 2);
    errno = 0;
    ssize_t got = handle_.read_at(dbf::kHeaderSize, desc.data(), desc.size());
    size_t have = got > 0 ? static_cast<size_t>(got) : 0;
    int read_errno = errno;

    // Every field must lie inside the record buffer.
    size_t complete = have / dbf::kDescriptorSize;
    if (complete > static_cast<size_t>(field_count_)) complete = static_cast<size_t>(field_count_);
    size_t sum = 1;
    for (size_t i = 0; i < complete; ++i) sum += desc[i * dbf::kDescriptorSize + dbf::kFieldLength];
    if (sum > rec_length)
        return fail(ev, codes::kBadStructure,
                    "Damaged table (%s): fields need %zu bytes, records hold %zu", filename_, sum,
                    rec_length);

    record_.reset(new (std::nothrow) char[rec_length]());
    if (!record_) return fail(ev, 1030, "Unable to allocate record memory");
    fld_root_.assign(static_cast<size_t>(field_count_), nullptr);

    if (version == dbf::kVersionMemo3 || version == dbf::kVersionMemo4) open_memo_file(ev, &result);

    char* area = record_.get() + 1;
    for (size_t i = 0; i < static_cast<size_t>(field_count_); ++i) {
        if (i >= complete) return fail(ev, 1040, "Unable to read file rc = %3.3d", read_errno);
        const unsigned char* d = desc.data() + i * dbf::kDescriptorSize;
        zelfield* f = make_field(static_cast<char>(d[dbf::kFieldType]));
        fld_root_[i] = f;
        if (d[dbf::kFieldType] == 'M') static_cast<zelmemo*>(f)->change_mdbt(ev, memo_file_);
        f->set_field(ev, d, area);
        area += d[dbf::kFieldLength];
    }
    if (have <= desc_bytes) return fail(ev, 1050, "Unable to read file rc = %3.3d", read_errno);

    // Index attachment of the production index joins here.
    current_record_ = 0;
    record_count_ = static_cast<int32_t>(header_record_count());
    position_ = dbf::kHeaderSize + static_cast<int64_t>(have);
    window_.reset(new char[kWindowSize]);
    window_len_ = 0;
    last_read_end_ = -1;
    open_ok_ = true;
    return result;
}

void zeldbf::open_memo_file(Environment* ev, int16_t* result) {
    dbt* memo = (header_[dbf::kVersion] == dbf::kVersionMemo4) ? som_new<dbt_iv>() : som_new<dbt>();
    delete owned_memo_;
    owned_memo_ = memo;
    memo_file_ = memo;
    memo->topen(ev, filename_);
    if (!memo->is_open()) {
        fail(ev, codes::kMemoMissing, "Memo file (%s) could not be opened, processing will continue.",
             memo->memo_path());
        *result = codes::kMemoMissing;
    }
}

// ---- Close ----------------------------------------------------------------------
int16_t zeldbf::Close(Environment* ev) {
    ZEL_TRACE("zeldbf", "Close");
    clear_message();
    // A table whose Open was refused is never written.
    if (open_ok_) update_db_header(ev);
    if (memo_file_) memo_file_->tclose(ev);
    handle_.close();
    release_fields();
    // Index close joins here.
    open_ok_ = false;
    field_count_ = 0;
    current_record_ = 0;
    return 0;
}

}  // namespace zel
