// zeldbf: defining new tables (defineDBF, defineDBFusing, addfld, dropfld,
// modifyfld, DBFdefined) and the check that keeps every new file away from
// the files of the table being read.
//
// A new table is written as header (32 bytes), one 32-byte descriptor per
// kept column, the terminator 0x0D and the end-of-file marker 0x1A: header
// length 32 x fields + 33, record length 1 + the columns' lengths, no
// record. Its memo file (0x83: dBASE III layout, 0x8B: dBASE IV layout with
// 512-byte blocks; a dBASE III memo file starts with its 512-byte header
// block) and its production index follow the header's production
// index flag (byte 28).
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "io/coding.h"
#include "memo/dbt.h"
#include "memo/fpt.h"
#include "table/dbf_format.h"
#include "table/table_codes.h"
#include "table/table_file.h"
#include "util/ascii.h"
#include "zeldbf/index.h"
#include "zeldbf/table.h"

namespace zel {

namespace {

constexpr int16_t kNoField = codes::kNoField;                  // "No field given"
constexpr int16_t kMemoNotCreated = codes::kMemoNotCreated;    // "Memo file (%s) could not be created rc = %3.3d"
constexpr int16_t kDefinitionWrite = codes::kDefinitionWrite;  // "Unable to write new table %s rc = %3.3d"
constexpr int16_t kRecordTooLong = codes::kRecordTooLong;      // "Record size too large (%ld bytes, at most 65535)"
constexpr int16_t kHeaderTooLong = codes::kHeaderTooLong;      // "Too many fields (%ld, header length at most 65535)"
constexpr int16_t kNoColumns = codes::kNoColumns;              // "No fields in definition"

// Creates the production index of a new table (an MDX file without tags)
// through a temporary mdx object: 0 or the code of the failure.
int16_t create_production_index(const char* table_name) {
    Environment local;
    auto* index = som_new_uninit<mdx>();
    index->create(&local, table_name);
    ndxfile* file = index->get_nfile(&local);
    int16_t rc = 0;
    if (file == nullptr || !file->is_open())
        rc = local.error_code() != 0 ? static_cast<int16_t>(local.error_code()) : codes::kMdxNotCreated;
    delete index;
    return rc;
}

// The production index file name: everything from the last full stop
// replaced by ".mdx"; none for a name without a full stop.
std::string production_index_name(const char* table_name) {
    std::string name = table_name ? table_name : "";
    size_t dot = name.rfind('.');
    size_t slash = name.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    return name.substr(0, dot) + ".mdx";
}

// The memo file name of a table: counting back from its end, the last
// character above 0x20 becomes 't'.
std::string memo_name_of(const char* table_name) {
    std::string name = table_name ? table_name : "";
    for (size_t i = name.size(); i-- > 0;) {
        if (static_cast<unsigned char>(name[i]) > 0x20) {
            name[i] = 't';
            break;
        }
    }
    return name;
}

bool has_memo_column(Environment* ev, zelfield* const* fields, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (fields[i] && fields[i]->get_type(ev) == 'M') return true;
    return false;
}

size_t column_length(Environment* ev, zelfield* f) {
    return static_cast<uint16_t>(f->get_length(ev));
}

}  // namespace

// ---- the table's own files ------------------------------------------------------
void zeldbf::own_paths(std::vector<std::string>& out) const {
    if (filename_[0] != '\0') {
        out.emplace_back(filename_);
        std::string mdx = production_index_name(filename_);
        if (!mdx.empty()) out.push_back(mdx);
        out.push_back(memo_name_of(filename_));
        out.push_back(fpt::memo_name_of(filename_));
    }
    if (memo_file_) out.emplace_back(memo_file_->memo_path());
    for (ndx* index : indexes_.all) {
        ndxfile* file = index ? index->get_nfile(nullptr) : nullptr;
        if (file) out.emplace_back(file->get_ndxname(nullptr));
    }
}

int16_t zeldbf::refuse_own_file(Environment* ev, const char* path,
                                const std::vector<std::string>& paths) {
    for (const std::string& p : paths)
        if (!p.empty() && (p == path || io::same_file(p.c_str(), path)))
            return fail(ev, kOwnFile, ZEL_OWN_OUTPUT_TEXT, path);
    return 0;
}

// ---- the initializers -----------------------------------------------------------------
// Common start of both initializers: 0 when the definition may begin.
int16_t zeldbf::start_definition(Environment* ev, const char* filename) {
    if (!msg_) msg_.reset(new char[kMessageSize]());
    clear_message();
    if (file_->handle.is_open() || open_ok_) return fail(ev, codes::kAlreadyOpen, "Table already open");
    if (filename == nullptr) filename = "";
    size_t length = std::strlen(filename);
    if (length >= kFilenameSize)
        return fail(ev, codes::kNameTooLong, "File name too long (%zu characters, at most %zu)",
                    length, kFilenameSize - 1);
    // An earlier definition that was never written is given up.
    release_fields();
    pending_fields_.clear();
    protected_paths_.clear();
    definition_state_ = 0;
    if (io::path_exists(filename)) {
        std::snprintf(msg_.get(), kMessageSize, "DBF name already exists");
        return kNameExists;
    }
    std::memcpy(filename_, filename, length + 1);
    field_count_ = 0;
    current_record_ = 0;
    record_count_ = 0;
    index_count_ = 0;
    new_record_size_ = 0;
    data_offset_ = 0;
    memo_file_ = nullptr;
    return 0;
}

int16_t zeldbf::defineDBF(Environment* ev, void*, const char* filename, zelfield* first) {
    ZEL_TRACE("zeldbf", "defineDBF");
    int16_t rc = start_definition(ev, filename);
    if (rc != 0) return rc;
    std::memset(header_, 0, sizeof(header_));
    io::encode_u16(header_ + dbf::kHeaderLength, 33);
    io::encode_u16(header_ + dbf::kRecordLength, 1);
    header_[dbf::kProductionIndex] = 1;
    dbase_iv_ = 1;
    definition_state_ = 2;
    return addfld(ev, first);
}

int16_t zeldbf::defineDBFusing(Environment* ev, void*, const char* filename, zeldbf* source) {
    ZEL_TRACE("zeldbf", "defineDBFusing");
    int16_t rc = start_definition(ev, filename);
    if (rc != 0) return rc;
    definition_state_ = 2;
    if (source == nullptr || source == this) {
        std::memset(header_, 0, sizeof(header_));
        header_[dbf::kProductionIndex] = 1;
        dbase_iv_ = 1;
        return 0;
    }
    std::memcpy(header_, source->get_header(ev), sizeof(header_));
    source->own_paths(protected_paths_);
    if (!take_flavour()) {
        std::snprintf(msg_.get(), kMessageSize, "Version %d not supported, processing will continue.",
                      header_[dbf::kVersion]);
        rc = codes::kVersionNotSupported;
    }
    data_offset_ = io::decode_u16(header_ + dbf::kHeaderLength);
    int32_t count = source->_get_field_count(ev);
    zelfield** columns = source->get_fld_root(ev);
    if (columns == nullptr || count < 0) count = 0;
    fld_root_.reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        zelfield* from = columns[i];
        if (from == nullptr) continue;
        unsigned char descriptor[dbf::kDescriptorSize] = {};
        from->get_field(ev, descriptor);
        zelfield* copy = make_field_for(descriptor);
        if (from->get_type(ev) == 'M') static_cast<zelmemo*>(copy)->change_mdbt(ev, memo_file_);
        copy->set_field(ev, descriptor, nullptr);
        fld_root_.push_back(copy);
    }
    field_count_ = static_cast<int32_t>(fld_root_.size());
    return rc;
}

// ---- the columns ------------------------------------------------------------------------
int16_t zeldbf::addfld(Environment* ev, zelfield* field) {
    ZEL_TRACE("zeldbf", "addfld");
    if (field == nullptr) return fail(ev, kNoField, "No field given");
    const char* name = field->get_name(ev);
    for (zelfield* f : fld_root_)
        if (f && ascii::equal_ignoring_case(f->get_name(ev), name))
            return fail(ev, codes::kFieldNameInUse, "Field name in use");
    for (const auto& f : pending_fields_)
        if (ascii::equal_ignoring_case(f->get_name(ev), name))
            return fail(ev, codes::kFieldNameInUse, "Field name in use");
    int64_t size = static_cast<int64_t>(column_length(ev, field));
    if (definition_state_ != 0) size += _get_new_record_size(ev);
    if (size > 256) return fail(ev, codes::kRecordSizeTooLarge, "Record size too large");
    pending_fields_.emplace_back(field);
    _set_new_record_size(ev, static_cast<int32_t>(size));
    if (definition_state_ == 0) definition_state_ = 1;
    return 0;
}

int16_t zeldbf::dropfld(Environment* ev, zelfield* field) {
    ZEL_TRACE("zeldbf", "dropfld");
    const char* name = field ? field->get_name(ev) : "";
    for (zelfield* f : fld_root_) {
        if (f && ascii::equal_ignoring_case(f->get_name(ev), name)) {
            if (definition_state_ == 0) definition_state_ = 1;
            return 0;
        }
    }
    if (!msg_) msg_.reset(new char[kMessageSize]());
    std::snprintf(msg_.get(), kMessageSize, "Unknown field");
    return codes::kUnknownColumn;
}

int16_t zeldbf::modifyfld(Environment* ev, zelfield* field) {
    ZEL_TRACE("zeldbf", "modifyfld");
    const char* name = field ? field->get_name(ev) : "";
    for (zelfield* f : fld_root_) {
        if (f && ascii::equal_ignoring_case(f->get_name(ev), name)) {
            if (definition_state_ == 0) definition_state_ = 1;
            return 0;
        }
    }
    return fail(ev, codes::kUnknownFieldDefinition, "Unknown field");
}

// ---- DBFdefined -----------------------------------------------------------------------------
// Creates the memo file of this table's name in the given layout.
int16_t zeldbf::add_memo_file(Environment* ev, bool dbase_iv_layout, dbt** out) {
    dbt* memo;
    errno = 0;
    if (dbase_iv_layout) {
        auto* iv = som_new<dbt_iv>();
        iv->dbtiv_create(ev, filename_, 512);
        memo = iv;
    } else {
        memo = som_new<dbt>();
        memo->create(ev, filename_);
    }
    int err = errno;
    bool made = memo->is_open();
    // The dBASE IV header must be on disk for the file to be of use.
    if (made && dbase_iv_layout) {
        io::File probe;
        made = probe.open_existing(memo->memo_path(), true) && probe.length() >= 24;
        if (!made) err = errno != 0 ? errno : EIO;
    }
    // A dBASE III memo file starts with its header block, the next free
    // block (1) in its first word, as other programs expect of it; the
    // memo object then keeps that word up to date.
    if (made && !dbase_iv_layout) {
        unsigned char block0[dbt::kBlock3] = {};
        io::encode_u32(block0, 1);
        io::File head;
        made = head.open_existing(memo->memo_path()) && head.write_all(0, block0, sizeof(block0)) && head.close();
        if (!made) err = errno != 0 ? errno : EIO;
        memo->tclose(ev);
        if (made) {
            memo->topen(ev, filename_);
            made = memo->is_open();
            if (!made) err = errno != 0 ? errno : EIO;
        }
    }
    if (!made) {
        std::string path = memo->memo_path();
        if (memo->is_open()) {
            memo->tclose(ev);
            io::remove_path(path.c_str());
        }
        delete memo;
        return fail(ev, kMemoNotCreated, "Memo file (%s) could not be created rc = %3.3d", path.c_str(),
                    err);
    }
    *out = memo;
    return 0;
}

int16_t zeldbf::DBFdefined(Environment* ev) {
    ZEL_TRACE("zeldbf", "DBFdefined");
    if (!msg_) msg_.reset(new char[kMessageSize]());
    if (definition_state_ == 0)
        return fail(ev, codes::kNoChanges, "No changes applied to database for definitions");
    const bool memo_existing = has_memo_column(ev, fld_root_.data(), fld_root_.size());
    bool memo_added = false;
    for (const auto& f : pending_fields_)
        if (f->get_type(ev) == 'M') memo_added = true;

    if (definition_state_ == 1) {
        // An open table: its file stays as it is; a first memo column gets
        // the memo file it will need.
        if (!memo_existing && memo_added) {
            if (read_only_) return read_only_refusal(ev);
            std::vector<std::string> own{filename_};
            for (ndx* index : indexes_.all)
                if (ndxfile* file = index ? index->get_nfile(ev) : nullptr) own.emplace_back(file->get_ndxname(ev));
            std::string memo_path = memo_name_of(filename_);
            if (int16_t rc = refuse_own_file(ev, memo_path.c_str(), own); rc != 0) return rc;
            dbt* memo = nullptr;
            int16_t rc = add_memo_file(ev, header_[dbf::kProductionIndex] != 0, &memo);
            if (rc != 0) return rc;
            if (owned_memo_) owned_memo_->tclose(ev);
            delete owned_memo_;
            owned_memo_ = memo;
            memo_file_ = memo;
        }
        pending_fields_.clear();
        definition_state_ = 0;
        return 0;
    }
    return write_new_table(ev);
}

// The new table a definition writes: its layout, the files beside it, its
// header and descriptors, then the table object describing it.
class zeldbf::NewTable {
public:
    NewTable(zeldbf& table, Environment* ev) : t_(table), ev_(ev) {}
    int16_t plan();
    int16_t check_files();
    int16_t create_files();
    int16_t write_header();
    void adopt();
    int16_t result() const { return result_; }

private:
    void remove_table_file() {
        t_.file_->handle.close();
        io::remove_path(t_.filename_);
    }

    zeldbf& t_;
    Environment* ev_;
    std::vector<zelfield*> kept_;
    std::vector<zelfield*> dropped_;
    bool foxpro_ = false;
    bool vfp_ = false;
    bool memo_ = false;
    bool production_ = false;
    int64_t rec_length_ = 1;
    int64_t header_length_ = 0;
    unsigned char version_ = 0;
    std::string memo_path_;
    std::string mdx_path_;
    dbt* memo_object_ = nullptr;
    int16_t result_ = 0;
};

// The kept columns (the existing ones in order, then the added ones), the
// record and header lengths, the version byte and the files beside.
int16_t zeldbf::NewTable::plan() {
    for (zelfield* f : t_.fld_root_) (f->get_status(ev_) == 'D' ? dropped_ : kept_).push_back(f);
    for (const auto& f : t_.pending_fields_) (f->get_status(ev_) == 'D' ? dropped_ : kept_).push_back(f.get());
    // A copy of a FoxPro table stays a FoxPro table (with an .fpt memo file
    // and, in Visual FoxPro, the backlink area).
    const unsigned char source_version = t_.header_[dbf::kVersion];
    foxpro_ = dbf::is_foxpro(source_version);
    vfp_ = dbf::is_visual_foxpro(source_version);
    // Visual FoxPro references memos with 4-byte block numbers: memo columns
    // added with dBASE's ten digits take four bytes.
    if (vfp_)
        for (const auto& f : t_.pending_fields_)
            if (f->get_type(ev_) == 'M' && f->get_length(ev_) == 10) f->set_length(ev_, 4);
    for (zelfield* f : kept_) {
        rec_length_ += static_cast<int64_t>(column_length(ev_, f));
        if (f->get_type(ev_) == 'M') memo_ = true;
    }
    header_length_ = 32 * static_cast<int64_t>(kept_.size()) + 33 + (vfp_ ? static_cast<int64_t>(dbf::kVfpBacklink) : 0);
    if (kept_.empty()) return t_.fail(ev_, kNoColumns, "No fields in definition");
    if (rec_length_ > 65535)
        return t_.fail(ev_, kRecordTooLong, "Record size too large (%ld bytes, at most 65535)",
                       static_cast<long>(rec_length_));
    if (header_length_ > 65535)
        return t_.fail(ev_, kHeaderTooLong, "Too many fields (%ld, header length at most 65535)",
                       static_cast<long>(kept_.size()));

    production_ = !foxpro_ && t_.header_[dbf::kProductionIndex] != 0;
    version_ = vfp_          ? source_version
               : foxpro_     ? (memo_ ? dbf::kVersionFoxMemo : dbf::kVersionNoMemo)
               : !memo_      ? dbf::kVersionNoMemo
               : production_ ? dbf::kVersionMemo4
                             : dbf::kVersionMemo3;
    memo_path_ = foxpro_ ? fpt::memo_name_of(t_.filename_) : memo_name_of(t_.filename_);
    mdx_path_ = production_ ? production_index_name(t_.filename_) : std::string();
    return 0;
}

// None of the new files is a file of the definition's source, and a memo
// file or production index of the new name belongs to something else: it is
// never overwritten.
int16_t zeldbf::NewTable::check_files() {
    for (const std::string* p : {&memo_path_, &mdx_path_}) {
        if (p->empty() || (p == &memo_path_ && !memo_)) continue;
        if (int16_t rc = t_.refuse_own_file(ev_, p->c_str(), t_.protected_paths_); rc != 0) return rc;
    }
    if (int16_t rc = t_.refuse_own_file(ev_, t_.filename_, t_.protected_paths_); rc != 0) return rc;
    if (memo_ && (memo_path_ == t_.filename_ || io::same_file(memo_path_.c_str(), t_.filename_)))
        return t_.fail(ev_, kOwnFile, ZEL_OWN_OUTPUT_TEXT, memo_path_.c_str());
    for (const std::string* p : {&memo_path_, &mdx_path_}) {
        if (p->empty() || (p == &memo_path_ && !memo_)) continue;
        struct stat st;
        if (::stat(p->c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
            return t_.fail(ev_, kBesideExists, "File (%s) beside the new table exists already", p->c_str());
    }
    return 0;
}

// The table file, its memo file and its production index (a production
// index not made leaves the table without one: a warning).
int16_t zeldbf::NewTable::create_files() {
    errno = 0;
    if (!t_.file_->handle.create_truncate(t_.filename_))
        return t_.fail(ev_, codes::kDefinitionOpen, ZEL_OPEN_FAILED_TEXT, errno);
    if (memo_ && foxpro_) {
        auto* made = som_new<fpt>();
        errno = 0;
        if (!made->create_file(t_.filename_, fpt::kDefaultBlock)) {
            int err = errno;
            delete made;
            remove_table_file();
            return t_.fail(ev_, kMemoNotCreated, "Memo file (%s) could not be created rc = %3.3d", memo_path_.c_str(),
                           err);
        }
        memo_object_ = made;
    } else if (memo_) {
        int16_t rc = t_.add_memo_file(ev_, version_ == dbf::kVersionMemo4, &memo_object_);
        if (rc != 0) {
            remove_table_file();
            return rc;
        }
    }
    if (int16_t mdx_rc = production_ ? create_production_index(t_.filename_) : 0; mdx_rc != 0) {
        result_ = t_.fail(ev_, kNoProductionIndex, "Production index of %s not created (rc = %d), the table has none",
                          t_.filename_, mdx_rc);
        t_.header_[dbf::kProductionIndex] = 0;
    }
    return 0;
}

// The header, the descriptors and the terminator, then the end mark; on a
// failure the new files are removed.
int16_t zeldbf::NewTable::write_header() {
    unsigned char* header = t_.header_;
    header[dbf::kVersion] = version_;
    // A FoxPro table starts without its structural CDX: add_tag (or
    // add_tags_like) makes the file and sets bit 0x01.
    if (foxpro_) header[dbf::kProductionIndex] = static_cast<unsigned char>(header[dbf::kProductionIndex] & ~0x01);
    if (vfp_)
        header[dbf::kProductionIndex] = static_cast<unsigned char>(
            memo_ ? header[dbf::kProductionIndex] | 0x02 : header[dbf::kProductionIndex] & ~0x02);
    io::encode_u32(header + dbf::kRecordCount, 0);
    header[12] = header[13] = 0;
    io::encode_u16(header + dbf::kHeaderLength, static_cast<uint16_t>(header_length_));
    io::encode_u16(header + dbf::kRecordLength, static_cast<uint16_t>(rec_length_));
    t_.data_offset_ = static_cast<int32_t>(header_length_);
    t_.dbase_iv_ = version_ == dbf::kVersionMemo4 ? 1 : version_ == dbf::kVersionMemo3 ? 0 : production_;

    // The descriptors and the terminator in one write.
    std::vector<unsigned char> area(dbf::kDescriptorSize * kept_.size() + 1 + (vfp_ ? dbf::kVfpBacklink : 0), 0);
    uint32_t displacement = 1;
    for (size_t i = 0; i < kept_.size(); ++i) {
        unsigned char* d = area.data() + i * dbf::kDescriptorSize;
        kept_[i]->get_field(ev_, d);
        // Visual FoxPro descriptors give the column's place in the record.
        if (vfp_) io::encode_u32(d + 12, displacement);
        displacement += static_cast<uint32_t>(column_length(ev_, kept_[i]));
    }
    area[dbf::kDescriptorSize * kept_.size()] = dbf::kTerminator;

    // The record operations write through an open table.
    const bool was_read_only = t_.read_only_;
    t_.read_only_ = false;
    t_.open_ok_ = true;
    int16_t rc = t_.update_db_header(ev_);
    if (rc == 0) {
        errno = 0;
        if (!t_.write_file_bytes(dbf::kHeaderSize, area.data(), area.size()))
            rc = t_.fail(ev_, kDefinitionWrite, "Unable to write new table %s rc = %3.3d", t_.filename_, errno);
    }
    if (rc == 0) rc = t_.goto_rec(ev_, 1);
    if (rc == 0) rc = t_.mark_eof(ev_);
    t_.open_ok_ = false;
    t_.read_only_ = was_read_only;
    if (rc != 0) {
        remove_table_file();
        if (memo_object_) {
            memo_object_->tclose(ev_);
            io::remove_path(memo_path_.c_str());
            delete memo_object_;
        }
    }
    return rc;
}

// The object now describes the new table: its columns, bound to no record,
// and its memo file. Close it, then Open the file for records.
void zeldbf::NewTable::adopt() {
    for (zelfield* f : dropped_) delete f;
    for (auto& f : t_.pending_fields_) f.release();
    t_.pending_fields_.clear();
    t_.fld_root_ = std::move(kept_);
    t_.field_count_ = static_cast<int32_t>(t_.fld_root_.size());
    if (memo_object_) {
        delete t_.owned_memo_;
        t_.owned_memo_ = memo_object_;
        t_.memo_file_ = memo_object_;
        t_.change_memo_dbt(ev_);
    }
    t_.protected_paths_.clear();
    t_.record_count_ = 0;
    t_.current_record_ = 0;
    t_.definition_state_ = 0;
}

int16_t zeldbf::write_new_table(Environment* ev) {
    NewTable table(*this, ev);
    if (int16_t rc = table.plan(); rc != 0) return rc;
    if (int16_t rc = table.check_files(); rc != 0) return rc;
    if (int16_t rc = table.create_files(); rc != 0) return rc;
    if (int16_t rc = table.write_header(); rc != 0) return rc;
    table.adopt();
    return table.result();
}

}  // namespace zel
