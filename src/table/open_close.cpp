// zeldbf: construction, Open, Close, the attributes and the field lookups.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "frame/raise.h"
#include "io/coding.h"
#include "memo/dbt.h"
#include "memo/fpt.h"
#include "table/dbf_format.h"
#include "zeldbf/codepage.h"
#include "table/table_codes.h"
#include "table/table_file.h"
#include "util/ascii.h"
#include "zeldbf/field_types.h"
#include "zeldbf/table.h"

namespace zel {

ZEL_CLASS_DEF(zeldbf, SOMObjectNewClass)
SOMCClassData zeldbfCClassData = {nullptr, sizeof(zeldbf) - sizeof(SOMObject)};

SOMClass* SOMInitModule(int32_t major, int32_t minor) { return zeldbfNewClass(major, minor); }

zeldbf::zeldbf()
    : index_state_(std::make_unique<dbf::IndexSet>()),
      indexes_(*index_state_),
      msg_(new char[kMessageSize]()),
      file_(std::make_unique<dbf::TableFile>()) {
    ZEL_TRACE("zeldbf", "somDefaultInit");
}

zeldbf::zeldbf(som_uninit_t)
    : SOMObject(som_uninit),
      index_state_(std::make_unique<dbf::IndexSet>()),
      indexes_(*index_state_),
      file_(std::make_unique<dbf::TableFile>()) {}

zeldbf::~zeldbf() {
    ZEL_TRACE("zeldbf", "somUninit");
    release_fields();
    delete owned_memo_;
}

int16_t zeldbf::fail(Environment* ev, int16_t code, const char* fmt, ...) {
    if (!msg_) msg_.reset(new char[kMessageSize]());
    va_list args;
    va_start(args, fmt);
    frame::raise_formatted(ev, code, msg_.get(), kMessageSize, fmt, args);
    va_end(args);
    return code;
}

void zeldbf::release_fields() {
    for (size_t i = fld_root_.size(); i-- > 0;) delete fld_root_[i];
    fld_root_.clear();
    record_.reset();
    file_->window.reset();
    file_->window_len = 0;
}

// ---- attributes ---------------------------------------------------------------
int32_t zeldbf::_get_current_record(Environment*) {
    ZEL_TRACE("zeldbf", "_get_current_record");
    return current_record_;
}
int32_t zeldbf::_get_record_count(Environment* ev) {
    ZEL_TRACE("zeldbf", "_get_record_count");
    // After a pack through another object the count is the packed table's.
    if (open_ok_ && file_->handle.replaced()) follow_replacement(ev);
    return record_count_;
}
int32_t zeldbf::_get_field_count(Environment*) { ZEL_TRACE("zeldbf", "_get_field_count"); return field_count_; }
int32_t zeldbf::_get_new_record_size(Environment*) {
    ZEL_TRACE("zeldbf", "_get_new_record_size");
    return new_record_size_;
}
void zeldbf::_set_new_record_size(Environment*, int32_t value) {
    ZEL_TRACE("zeldbf", "_set_new_record_size");
    new_record_size_ = value;
}
unsigned char zeldbf::_get_deleted(Environment*) { ZEL_TRACE("zeldbf", "_get_deleted"); return deleted_; }

zelfield** zeldbf::get_fld_root(Environment*) {
    ZEL_TRACE("zeldbf", "get_fld_root");
    return fld_root_.empty() ? nullptr : fld_root_.data();
}

unsigned char* zeldbf::get_header(Environment*) { ZEL_TRACE("zeldbf", "get_header"); return header_; }

zelfield* zeldbf::field_traced(Environment*, int32_t index) {
    ZEL_TRACE("zeldbf", "dbffield");
    if (index < 0 || index >= field_count_ || static_cast<size_t>(index) >= fld_root_.size()) return nullptr;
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


void zeldbf::set_header_record_count(uint32_t count) {
    io::encode_u32(header_ + dbf::kRecordCount, count);
}

zelfield* zeldbf::make_field_for(const unsigned char* descriptor) {
    return field_type(static_cast<char>(descriptor[dbf::kFieldType])).make(descriptor[dbf::kFieldLength]);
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
    // Both lengths are unsigned 16-bit numbers (records of up to 65535 bytes).
    int32_t header_length = io::decode_u16(header_ + dbf::kHeaderLength);
    int32_t rec_length = io::decode_u16(header_ + dbf::kRecordLength);
    if (header_length < 33)
        return fail(ev, codes::kBadStructure, "Damaged table (%s): header length %d", filename_,
                    header_length);
    if (rec_length < 1)
        return fail(ev, codes::kBadStructure, "Damaged table (%s): record length %d", filename_,
                    rec_length);
    if (file_length >= 0 && file_length < 33)
        return fail(ev, codes::kBadStructure, "Damaged table (%s): no field descriptors", filename_);
    uint32_t count = header_record_count();
    if (count > static_cast<uint32_t>(INT32_MAX) - 1)
        return fail(ev, codes::kBadStructure, "Damaged table (%s): record count %u", filename_,
                    count);
    return 0;
}

// The dBASE IV flavour from the header image: the memo versions say it, the
// other versions take it from the production index flag. False for a
// version this library does not support (it is read as without memo).
bool zeldbf::take_flavour() {
    unsigned char version = header_[dbf::kVersion];
    if (dbf::is_foxpro(version)) {
        dbase_iv_ = 0;
        return true;
    }
    if (version == dbf::kVersionMemo3)
        dbase_iv_ = 0;
    else if (version == dbf::kVersionMemo4)
        dbase_iv_ = 1;
    else
        dbase_iv_ = header_[dbf::kProductionIndex] != 0 ? 1 : 0;
    return version == dbf::kVersionNoMemo || version == dbf::kVersionMemo3 || version == dbf::kVersionMemo4;
}

// Records the file holds from the header length on: whole records, and a
// last one cut short (a lone byte after the whole records is the end mark).
uint32_t zeldbf::records_in_file(int64_t file_length) const {
    int64_t bytes = file_length - data_offset_;
    if (bytes <= 0) return 0;
    int64_t rec_length = record_length();
    int64_t held = bytes / rec_length + (bytes % rec_length > 1 ? 1 : 0);
    return held > INT32_MAX - 1 ? static_cast<uint32_t>(INT32_MAX - 1) : static_cast<uint32_t>(held);
}

namespace {
// A refused Open leaves no file open: the file state goes, and its destructor
// closes what it opened. The fresh state keeps the block cache setting.
void drop_file_state(std::unique_ptr<dbf::TableFile>& file) {
    auto fresh = std::make_unique<dbf::TableFile>();
    fresh->handle.set_cached(file->handle.cached());
    fresh->uncached_indexes = file->uncached_indexes;
    file = std::move(fresh);
}
}  // namespace

// Open: the descriptor area up to the header length in one read (into
// *desc; *have bytes read, *read_errno the read's errno), the field count
// taken from it, and the checks that the fields fit the file and the
// record. 0, or the code raised (the file state dropped).
int16_t zeldbf::read_descriptor_area(Environment* ev, std::vector<unsigned char>* desc, size_t* have,
                                     int* read_errno) {
    // The descriptor area up to the header length, with the terminator and
    // the byte after it, in one read. The descriptors end at the terminator.
    int32_t max_fields = (data_offset_ - 1) / 32 - 1;
    size_t area_bytes = static_cast<size_t>(data_offset_) - dbf::kHeaderSize;
    if (area_bytes < dbf::kDescriptorSize * static_cast<size_t>(max_fields) + 2)
        area_bytes = dbf::kDescriptorSize * static_cast<size_t>(max_fields) + 2;
    desc->assign(area_bytes, 0);
    errno = 0;
    ssize_t got = file_->handle.read_full(dbf::kHeaderSize, desc->data(), desc->size());
    *have = got > 0 ? static_cast<size_t>(got) : 0;
    *read_errno = errno;
    field_count_ = max_fields;
    for (int32_t i = 0; i < max_fields; ++i) {
        size_t at = static_cast<size_t>(i) * dbf::kDescriptorSize;
        if (at < *have && (*desc)[at] == dbf::kTerminator) {
            field_count_ = i;
            break;
        }
    }
    const size_t desc_bytes = dbf::kDescriptorSize * static_cast<size_t>(field_count_);
    if (*have < desc_bytes) {
        drop_file_state(file_);
        return fail(ev, codes::kBadStructure, "Damaged table (%s): %d fields do not fit the file",
                    filename_, field_count_);
    }

    // Every field must lie inside the record buffer.
    size_t sum = 1;
    for (size_t i = 0; i < static_cast<size_t>(field_count_); ++i)
        sum += dbf::field_length(desc->data() + i * dbf::kDescriptorSize);
    if (sum > record_length()) {
        drop_file_state(file_);
        return fail(ev, codes::kBadStructure,
                    "Damaged table (%s): fields need %zu bytes, records hold %zu", filename_, sum,
                    static_cast<size_t>(record_length()));
    }
    return 0;
}

// Open: the records the file holds beside those its header counts.
void zeldbf::check_records_held(Environment* ev, int64_t file_length, int16_t* result) {
    // A copy cut short holds fewer records than its header counts: those it
    // holds are read, nothing past the end.
    uint32_t count = header_record_count();
    uint32_t held = file_length >= 0 ? records_in_file(file_length) : count;
    if (count > held) {
        fail(ev, codes::kRecordsMissing,
             "Table (%s) holds %u of its %u records, processing will continue.", filename_, held,
             count);
        *result = codes::kRecordsMissing;
        set_header_record_count(held);
    }
    // The last record counted is cut short: the first append mends it.
    cut_record_ = 0;
    if (file_length >= 0 && held != 0 && held == header_record_count() &&
        file_length < record_offset(static_cast<int32_t>(held)) + static_cast<int64_t>(record_length()))
        cut_record_ = static_cast<int32_t>(held);
}

int16_t zeldbf::Open(Environment* ev, const char* filename) {
    ZEL_TRACE("zeldbf", "Open");
    if (!msg_) msg_.reset(new char[kMessageSize]());
    if (file_->handle.is_open()) return fail(ev, codes::kAlreadyOpen, "Table already open");
    index_count_ = 0;
    open_ok_ = false;
    memo_file_ = nullptr;
    if (filename == nullptr) filename = "";
    size_t name_length = std::strlen(filename);
    if (name_length >= kFilenameSize)
        return fail(ev, codes::kNameTooLong, "File name too long (%zu characters, at most %zu)",
                    name_length, kFilenameSize - 1);
    if (!io::path_exists(filename)) return fail(ev, codes::kFileNotFound, "File (%s) not found", filename);
    int16_t result = 0;
    read_only_ = want_read_only_;
    if (!file_->handle.open_existing(filename, read_only_)) {
        // A file the process may not write is still readable.
        int err = errno;
        if (read_only_ || (err != EACCES && err != EROFS && err != EPERM) ||
            !file_->handle.open_existing(filename, true))
            return fail(ev, codes::kOpenFailed, ZEL_OPEN_FAILED_TEXT, err);
        read_only_ = true;
        std::memcpy(filename_, filename, name_length + 1);
        fail(ev, codes::kOpenedReadOnly, "File (%s) cannot be written, opened read-only", filename_);
        result = codes::kOpenedReadOnly;
    }
    std::memcpy(filename_, filename, name_length + 1);
    // What an interrupted pack left behind is completed or undone first
    // (read-only: refused when its commit note says the files do not pair).
    {
        int16_t rc = recover_pack(ev);
        if (rc != 0) {
            drop_file_state(file_);
            return rc;
        }
    }

    // A header cut short by the end of the file reads as zeros past its end.
    std::memset(header_, 0, sizeof(header_));
    if (read_db_header(ev) != 0) {
        drop_file_state(file_);
        return fail(ev, codes::kHeaderRead, "Unable to read header.");
    }
    unsigned char version = header_[dbf::kVersion];
    if (!take_flavour()) {
        fail(ev, codes::kVersionNotSupported, "Version %d not supported, processing will continue.", version);
        result = codes::kVersionNotSupported;
    }

    const int64_t file_length = file_->handle.length();
    int16_t rc = validate_structure(ev, file_length);
    if (rc != 0) {
        drop_file_state(file_);
        return rc;
    }
    definition_state_ = 0;
    data_offset_ = io::decode_u16(header_ + dbf::kHeaderLength);
    size_t rec_length = record_length();

    std::vector<unsigned char> desc;
    size_t have = 0;
    int read_errno = 0;
    rc = read_descriptor_area(ev, &desc, &have, &read_errno);
    if (rc != 0) return rc;
    const size_t desc_bytes = dbf::kDescriptorSize * static_cast<size_t>(field_count_);
    check_records_held(ev, file_length, &result);

    // One byte more than a record: an append writes the end mark with it.
    record_.reset(new (std::nothrow) char[rec_length + 1]());
    if (!record_) {
        drop_file_state(file_);
        return fail(ev, codes::kNoRecordMemory, "Unable to allocate record memory");
    }
    fld_root_.assign(static_cast<size_t>(field_count_), nullptr);
    lazy_fields_.assign(static_cast<size_t>(field_count_), 0);

    if (version == dbf::kVersionMemo3 || version == dbf::kVersionMemo4 || foxpro_memo(desc.data()))
        open_memo_file(ev, &result);

    char* area = record_.get() + 1;
    for (size_t i = 0; i < static_cast<size_t>(field_count_); ++i) {
        const unsigned char* d = desc.data() + i * dbf::kDescriptorSize;
        zelfield* f = make_field_for(d);
        fld_root_[i] = f;
        f->set_field(ev, d, area);
        lazy_fields_[i] = f->get_type(ev) != 'M';
        if (f->get_type(ev) == 'M') static_cast<zelmemo*>(f)->change_mdbt(ev, memo_file_);
        area += dbf::field_length(d);
    }
    all_fields_lazy_ = std::all_of(lazy_fields_.begin(), lazy_fields_.end(), [](unsigned char l) { return l != 0; });
    if (dbf::is_visual_foxpro(version)) bind_null_flags(ev);
    apply_codepage();
    if (have <= desc_bytes) return fail(ev, codes::kDescriptorRead, ZEL_READ_FAILED_TEXT, read_errno);
    // Fields not set before the first Write take the blanks of a new record.
    show_blank_record(ev);

    marker_at_open(ev);
    // FoxPro's flag bits in byte 28 speak of CDX files, never of an MDX file.
    if (!dbf::is_foxpro(version) && !cdx_instead_of_mdx()) open_production_index(ev, &result);
    else open_structural_cdx(ev, &result);
    current_record_ = 0;
    record_count_ = static_cast<int32_t>(header_record_count());
    file_->position = dbf::kHeaderSize + static_cast<int64_t>(have);
    file_->window.reset(new char[kWindowSize]);
    file_->window_len = 0;
    file_->last_read_end = -1;
    file_->header_foreign_seen = file_->handle.foreign_writes();
    open_ok_ = true;
    marker_repair_production(ev, &result);
    return result;
}

// A FoxPro table with a memo column (or, in Visual FoxPro, its memo flag)
// has an .fpt memo file.
bool zeldbf::foxpro_memo(const unsigned char* descriptors) const {
    unsigned char version = header_[dbf::kVersion];
    if (!dbf::is_foxpro(version)) return false;
    if (dbf::is_visual_foxpro(version) && (header_[dbf::kProductionIndex] & 0x02) != 0) return true;
    for (int32_t i = 0; i < field_count_; ++i) {
        const unsigned char* d = descriptors + static_cast<size_t>(i) * dbf::kDescriptorSize;
        if (memo_column(static_cast<char>(d[dbf::kFieldType]), d[dbf::kFieldLength])) return true;
    }
    return false;
}

// Visual FoxPro: each nullable column has a bit in the _NullFlags column,
// and so has each V and Q column (set when its value is shorter than the
// column), in column order from the lowest bit on.
void zeldbf::bind_null_flags(Environment* ev) {
    zelfield* flags = nullptr;
    for (zelfield* f : fld_root_)
        if ((f->descriptor_flags() & dbf::kFlagSystem) != 0 && f->get_type(ev) == '0' &&
            ascii::equal_ignoring_case(f->get_name(ev), "_NullFlags"))
            flags = f;
    if (!flags) return;
    int bit = 0;
    for (zelfield* f : fld_root_) {
        if (f == flags) continue;
        int null_bit = -1, varlength_bit = -1;
        char t = f->get_type(ev);
        if ((f->descriptor_flags() & dbf::kFlagNullable) != 0) null_bit = bit++;
        if (t == 'V' || t == 'Q') varlength_bit = bit++;
        if (null_bit >= 0 || varlength_bit >= 0) f->bind_null_flags(flags, null_bit, varlength_bit);
    }
}

// ---- code page ------------------------------------------------------------------
int zeldbf::codepage() const {
    return codepage_override_ != 0 ? codepage_override_ : codepage_of_language_driver(header_[dbf::kLanguageDriver]);
}

void zeldbf::set_codepage(int codepage) {
    codepage_override_ = codepage;
    apply_codepage();
}

void zeldbf::apply_codepage() {
    const int cp = codepage();
    for (zelfield* f : fld_root_)
        if (f) f->set_codepage(cp);
}

void zeldbf::open_memo_file(Environment* ev, int16_t* result) {
    dbt* memo = dbf::is_foxpro(header_[dbf::kVersion])             ? som_new<fpt>()
                : (header_[dbf::kVersion] == dbf::kVersionMemo4) ? static_cast<dbt*>(som_new<dbt_iv>())
                                                                 : som_new<dbt>();
    delete owned_memo_;
    owned_memo_ = memo;
    memo_file_ = memo;
    memo->set_read_only(read_only_);
    memo->set_cached(read_ahead_ && !shared_);
    memo->topen(ev, filename_);
    // The packed copy of an interrupted pack that never reached its commit.
    if (memo->is_open() && !read_only_) {
        std::string leftover = io::real_path(memo->memo_path()) + ".pk~";
        // A pack running elsewhere holds the table's lock until it is done.
        if (io::path_exists(leftover.c_str()) && file_->handle.lock_exclusive()) {
            if (io::path_exists(leftover.c_str())) io::remove_path(leftover.c_str());
            file_->handle.unlock();
        }
    }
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
    int16_t rc = 0;
    // A table whose Open was refused, or that is open for reading only, is
    // never written.
    if (open_ok_ && !read_only_) {
        // The header counts what the file holds now: another object or
        // process may have appended since this one last looked.
        rc = lock_for_write(ev, false);
        if (rc == 0) {
            rc = refresh_record_count(ev);
            if (rc == 0) rc = update_db_header(ev);
            unlock_after_write();
        }
    }
    // Indexes and table synced, then the "indexes in flux" marker removed.
    if (int16_t marker_rc = marker_at_close(ev); rc == 0 && marker_rc != 0) rc = marker_rc;
    if (memo_file_) {
        int32_t memo_rc = memo_file_->tclose(ev);
        if (rc == 0 && memo_rc != 0) rc = static_cast<int16_t>(memo_rc);
    }
    if (!file_->handle.close() && rc == 0)
        rc = fail(ev, codes::kHeaderWrite, "Unable to write record.  dos err = %d .", errno);
    release_fields();
    index_close(ev);
    open_ok_ = false;
    read_only_ = false;
    field_count_ = 0;
    current_record_ = 0;
    return rc;
}

}  // namespace zel
