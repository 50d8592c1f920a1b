// zeldbf: a FoxPro table's structural compound index. Open takes up
// TABLE.cdx when header byte 28 has bit 0x01 set, with every tag in the
// index list (tag directory order); from there on the tags follow the
// record operations through the same seams as every other index. Tag
// changes, rebuilds and packs write the whole file anew, as a new file
// beside the old one that is renamed over it once whole (the directory
// header and its tag headers first, each tag's tree behind them).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "io/file.h"
#include "table/dbf_format.h"
#include "table/table_file.h"
#include "util/ascii.h"
#include "zeldbf/cdx.h"
#include "zeldbf/table.h"

namespace zel {

namespace {
constexpr unsigned char kStructuralCdx = 0x01;

// TABLE.cdx beside the table: that name, else one differing only in
// letter case. Empty when there is none.
std::string beside_path(const char* table_name, const char* extension, bool must_exist) {
    const std::string name = table_name;
    const size_t dot = name.find_last_of('.');
    const size_t slash = name.find_last_of('/');
    const std::string stem =
        (dot == std::string::npos || (slash != std::string::npos && dot < slash)) ? name : name.substr(0, dot);
    const std::string path = stem + extension;
    return must_exist ? dbf::file_in_any_case(path) : path;
}

// Lets go of the table's lock when a rewrite of the file is over (shared mode).
struct LockHeld {
    const io::File* handle;  // null: no lock to let go of
    ~LockHeld() {
        if (handle) handle->unlock();
    }
};
std::string structural_cdx_path(const char* table_name, bool must_exist) {
    return beside_path(table_name, ".cdx", must_exist);
}
}  // namespace

// A table of another version whose byte 28 is set (FoxBASE+ and Harbour
// write 0x03 tables with a structural CDX): the CDX counts when no MDX file
// is beside it and a CDX file is.
bool zeldbf::cdx_instead_of_mdx() const {
    if (header_[dbf::kProductionIndex] == 0) return false;
    return beside_path(filename_, ".mdx", true).empty() && !structural_cdx_path(filename_, true).empty();
}

// A first CDX moved into place by a writer that died before its table's
// header said so: a writable Open beside the stale marker that named the
// new file (gone since, renamed to TABLE.cdx) sets the flag now.
bool zeldbf::cdx_first_left_in_place() {
    if (read_only_ || indexes_.vanished.empty() || !dbf::is_foxpro(header_[0])) return false;
    const std::string path = structural_cdx_path(filename_, false);
    if (!io::path_exists(path.c_str())) return false;
    const std::string stem = io::real_path(path.c_str()) + ".";
    bool named = false;
    for (const std::string& n : indexes_.vanished)
        named = named || (n.compare(0, stem.size(), stem) == 0 && n.size() > stem.size() + 4 &&
                          n.compare(n.size() - 4, 4, ".cx~") == 0);
    if (!named) return false;
    // (Open has not finished: the one byte is written as it is.)
    header_[dbf::kProductionIndex] = static_cast<unsigned char>(header_[dbf::kProductionIndex] | kStructuralCdx);
    return write_file_bytes(dbf::kProductionIndex, header_ + dbf::kProductionIndex, 1);
}

void zeldbf::open_structural_cdx(Environment* ev, int16_t* result) {
    if ((header_[dbf::kProductionIndex] & kStructuralCdx) == 0 && !cdx_first_left_in_place()) return;
    auto warn = [&](const char* path, const char* why, int16_t code = index_codes::kProductionIndexMissing) {
        if (*result != 0) return;
        fail(ev, code, "Production index (%s) could not be used (%s), processing will continue.", path, why);
        *result = code;
    };
    const std::string path = structural_cdx_path(filename_, true);
    if (path.empty()) return warn(filename_, "no structural CDX file");
    if (io::same_file(path.c_str(), filename_)) return warn(path.c_str(), "it is the table");
    auto* file = som_new<cdxfile>();
    file->set_read_only(read_only_);
    Environment quiet;
    if (file->open_file(&quiet, path.c_str()) != 0) {
        warn(path.c_str(), file->message());
        file->mclose(ev);
        delete file;
        return;
    }
    indexes_.cdx_file = file;
    std::string refused;
    int16_t refused_code = index_codes::kProductionIndexMissing;
    for (const cdxfile::Tag& tag : file->tags()) {
        auto* t = som_new<cdx>();
        Environment tag_ev;
        const int16_t rc = t->open_tag(&tag_ev, file, tag, this);
        if (rc != 0) {
            if (refused.empty()) refused = t->message()[0] ? t->message() : file->message();
            if (rc == index_codes::kTagFieldMissing) refused_code = index_codes::kTagFieldMissing;
            delete t;
            continue;
        }
        append_index(t, true);
    }
    while (!refused.empty() && refused.back() == '\n') refused.pop_back();
    if (!refused.empty()) warn(path.c_str(), refused.c_str(), refused_code);
}

// A stale marker: the tags are rebuilt, or (read-only) not used.
void zeldbf::repair_structural_cdx(Environment* ev, int16_t* result) {
    IndexSet& s = indexes_;
    int16_t rc = 0;
    // A marker of an earlier version named the CDX among the NDX files.
    marker_forget(s.cdx_file->get_ndxname(ev));
    if (!s.stale_read_only) {
        rc = rebuild_indexes(ev);
        if (rc != 0) s.dirty = true;
    }
    if (!s.stale_read_only && rc == 0) return;
    std::vector<ndx*> tags;
    for (ndx* x : s.all)
        if (auto* t = dynamic_cast<cdx*>(x); t && t->file() == s.cdx_file) tags.push_back(x);
    for (ndx* x : tags) {
        const bool owned = std::find(s.owned.begin(), s.owned.end(), x) != s.owned.end();
        unlink_index(x);
        if (owned) delete x;
    }
    if (*result == 0) {
        fail(ev, index_codes::kProductionIndexMissing,
             "Production index (%s) could not be used (it may be out of step with the table; open the table for "
             "writing to rebuild it), processing will continue.",
             s.cdx_file->get_ndxname(ev));
        *result = index_codes::kProductionIndexMissing;
    }
}

// Writes the CDX file anew with `tags` (each over the records as they are
// now) as a new file beside the old one, moved over it once whole: the
// directory header takes the first two blocks, each tag its header and tree
// behind, the directory's own tree last. A failure leaves the old file and
// every tag as they were.
int16_t zeldbf::cdx_rewrite(Environment* ev, std::vector<cdx*> tags) {
    cdxfile* file = indexes_.cdx_file;
    if (!file) return 0;
    for (cdx* t : tags)
        if (t->unwritable()) return t->refuse_write(ev);
    const int32_t current = current_record_;
    std::string fresh_path;
    int64_t logged_at = -1;
    int16_t rc = cdx_begin_rewrite(ev, &fresh_path, &logged_at);
    if (rc != 0) {
        indexes_.dirty = true;
        return rc;
    }
    std::vector<uint32_t> headers;
    for (cdx* t : tags) headers.push_back(t->header_offset());
    // The directory header's two blocks first.
    rc = file->cut(ev, 1024);
    std::vector<cdxfile::Tag> entries;
    indexes_.busy = true;
    for (cdx* t : tags) {
        if (rc != 0) break;
        const uint32_t at = file->allocate();
        if (at == 0 || file->allocate() == 0) {
            rc = fail(ev, index_codes::kFull, "Index (%s) is full: %s", file->get_ndxname(ev), "the file reaches 4 GiB");
            break;
        }
        t->place(file, at);
        rc = t->Reindex(ev, this);
        cdxfile::Tag e;
        e.name = t->tag_name();
        e.header = at;
        entries.push_back(e);
    }
    indexes_.busy = false;
    if (rc == 0) rc = file->write_directory(ev, entries);
    const bool first = !file->is_open_before_rewrite();
    if (rc == 0) rc = file->commit_rewrite(ev);
    else file->abandon_rewrite();
    if (rc == 0 && first) rc = cdx_flag_first(ev);
    if (rc != 0 && file->kept_new_file()) {
        // The new file stayed under the name (whole, a rebuild due at the
        // next Open) though the change could not be made sure: no tag of
        // this object writes into it before the table is opened again.
        for (ndx* x : indexes_.all)
            if (auto* t = dynamic_cast<cdx*>(x))
                t->refuse_writes("its CDX file could not be made sure; open the table again");
        indexes_.dirty = true;
    } else if (rc != 0) {
        // Every tag goes back to its header in the old file.
        Environment quiet;
        for (size_t i = 0; i < tags.size(); ++i) {
            tags[i]->place(file, headers[i]);
            if (headers[i] != 0) tags[i]->reload(&quiet);
        }
        indexes_.dirty = true;
    }
    cdx_end_rewrite(fresh_path, logged_at);
    reread_current(ev, current);
    return rc;
}

int16_t zeldbf::cdx_begin_rewrite(Environment* ev, std::string* fresh_path, int64_t* logged_at) {
    cdxfile* file = indexes_.cdx_file;
    if (int16_t rc = mark_indexes(ev); rc != 0) return rc;
    if (int16_t rc = file->write_held(ev); rc != 0) return rc;
    // A name of this process's own (a name a dead process left is skipped);
    // it is in the marker before the file exists.
    static std::atomic<unsigned> serial{0};
    auto fresh = std::make_unique<io::File>();
    for (int tries = 0; tries < 16; ++tries) {
        *fresh_path = std::string(file->get_ndxname(ev)) + "." + std::to_string(::getpid()) + "-" +
                      std::to_string(++serial) + ".cx~";
        if (int16_t rc = marker_log_file(ev, *fresh_path, logged_at); rc != 0) return rc;
        errno = 0;
        if (fresh->create_new(fresh_path->c_str())) break;
        const int err = errno ? errno : EIO;
        marker_unlog_tags(ev, *logged_at);
        *logged_at = -1;
        if (err != EEXIST || tries == 15) {
            fresh_path->clear();
            return fail(ev, codes::kNdxCreate, "NDXFile Create failed");
        }
    }
    // A first CDX takes the table's permissions (begin_rewrite gives a new
    // file the old one's).
    if (!file->is_open()) fresh->copy_permissions(file_->handle);
    file->begin_rewrite(std::move(fresh), *fresh_path);
    return 0;
}

void zeldbf::cdx_end_rewrite(const std::string& fresh_path, int64_t logged_at) {
    if (fresh_path.empty()) return;
    // Gone once renamed; left by a failure, it goes now (or, when it cannot,
    // its line stays for whoever next finds the marker unheld).
    errno = 0;
    if (io::remove_path(fresh_path.c_str()) || errno == ENOENT) {
        Environment quiet;
        marker_unlog_tags(&quiet, logged_at);
    }
}

void zeldbf::follow_cdx_directory(Environment* ev) {
    cdxfile* file = indexes_.cdx_file;
    if (!file) return;
    Environment quiet;
    // Another writer's rewrite moved a new file over the one held.
    file->follow_replacement(&quiet, shared_);
    file->refresh_length();
    if (file->read_directory(&quiet) != 0) return;
    const std::vector<cdxfile::Tag> tags = file->tags();
    for (const cdxfile::Tag& tag : tags) {
        bool held = false;
        for (ndx* x : indexes_.all)
            if (auto* t = dynamic_cast<cdx*>(x); t && t->file() == file && tag.name == t->tag_name()) held = true;
        if (held) continue;
        auto* t = som_new<cdx>();
        Environment tag_ev;
        if (t->open_tag(&tag_ev, file, tag, this) != 0) {
            delete t;
            continue;
        }
        append_index(t, true);
    }
    (void)ev;
}

int16_t zeldbf::follow_replaced_cdx(Environment* ev) {
    cdxfile* file = indexes_.cdx_file;
    if (!file || !file->replaced()) return 0;
    follow_cdx_directory(ev);
    for (ndx* x : indexes_.all)
        if (auto* t = dynamic_cast<cdx*>(x); t && t->file() == file && t->ready()) {
            Environment quiet;
            t->reload(&quiet);
        }
    return 0;
}

int16_t zeldbf::cdx_lock_for_rewrite(Environment* ev) {
    if (!shared_) return 0;
    int16_t rc = lock_table_exclusive(ev);
    if (rc != 0) return rc;
    rc = refresh_record_count(ev);
    if (rc == 0) rc = reload_indexes(ev);
    if (rc != 0) file_->handle.unlock();
    return rc;
}

int16_t zeldbf::cdx_add_tag(Environment* ev, const char* name, const char* expression) {
    if (!open_ok_) return not_open(ev);
    if (read_only_) return read_only_refusal(ev);
    std::string tag = name ? name : "";
    for (char& c : tag) c = ascii::upper(c);
    bool valid = !tag.empty() && tag.size() <= 10 && ((tag[0] >= 'A' && tag[0] <= 'Z') || tag[0] == '_');
    for (char c : tag) valid = valid && ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
    if (!valid)
        return fail(ev, codes::kBadTagName, "Invalid tag name");
    if (int16_t rc = cdx_lock_for_rewrite(ev); rc != 0) return rc;
    const LockHeld unlock{shared_ ? &file_->handle : nullptr};
    std::vector<cdx*> tags;
    for (ndx* x : indexes_.all)
        if (auto* t = dynamic_cast<cdx*>(x); t && indexes_.cdx_file && t->file() == indexes_.cdx_file) {
            if (ascii::equal_ignoring_case(t->tag_name(), tag.c_str()))
                return fail(ev, codes::kTagNameInUse, "Tag name already in use.");
            tags.push_back(t);
        }
    // The expression's FOR clause, when one is given.
    std::string key = expression ? expression : "";
    std::string for_clause;
    std::string upper = key;
    for (char& c : upper) c = ascii::upper(c);
    if (const size_t at = upper.find(" FOR "); at != std::string::npos) {
        for_clause = key.substr(at + 5);
        key = key.substr(0, at);
    }
    // --descending and --unique of the tool (the flags of the next tag made).
    const unsigned flags = ndx::new_index_flags();
    auto* t = som_new<cdx>();
    int16_t rc = t->define(ev, tag.c_str(), key.c_str(), for_clause.c_str(), (flags & ndx::kNewDescending) != 0,
                           (flags & ndx::kNewUnique) != 0, this);
    if (rc != 0) {
        delete t;
        return rc;
    }
    return cdx_add_defined(ev, tags, {t});
}

// Writes the file anew with `tags` (this table's) and `made` (defined, not
// yet placed), making the file when there is none; `made` is owned here.
int16_t zeldbf::cdx_add_defined(Environment* ev, std::vector<cdx*> tags, const std::vector<cdx*>& made) {
    auto drop_made = [&] {
        for (cdx* t : made) delete t;
    };
    int16_t rc = mark_indexes(ev);
    if (rc != 0) {
        drop_made();
        return rc;
    }
    // A first CDX: the file is made by the rewrite (under its own name until
    // it is whole).
    const bool first = !indexes_.cdx_file;
    if (first) {
        auto* file = som_new<cdxfile>();
        file->set_ndxname(ev, structural_cdx_path(filename_, false).c_str());
        indexes_.cdx_file = file;
    }
    for (cdx* t : made) {
        t->place(indexes_.cdx_file, 0);
        tags.push_back(t);
    }
    rc = cdx_rewrite(ev, tags);
    if (rc != 0) {
        drop_made();
        if (first) {
            delete indexes_.cdx_file;
            indexes_.cdx_file = nullptr;
        }
        return rc;
    }
    for (cdx* t : made) append_index(t, true);
    // (A first CDX set the flag in its rewrite; a table of another version
    // whose byte 28 named the CDX gets the FoxPro bit too.)
    if ((header_[dbf::kProductionIndex] & kStructuralCdx) == 0) {
        header_[dbf::kProductionIndex] = static_cast<unsigned char>(header_[dbf::kProductionIndex] | kStructuralCdx);
        rc = update_db_header(ev);
    }
    return rc;
}

// A first CDX, just moved into place, counts once the table's header says
// so (while the marker still names its new file, so that a kill before the
// header is written is finished by the next Open); when the header cannot
// be written the file goes again.
int16_t zeldbf::cdx_flag_first(Environment* ev) {
    const unsigned char flags = header_[dbf::kProductionIndex];
    header_[dbf::kProductionIndex] = static_cast<unsigned char>(flags | kStructuralCdx);
    const int16_t rc = update_db_header(ev);
    if (rc != 0) {
        header_[dbf::kProductionIndex] = flags;
        io::remove_path(indexes_.cdx_file->get_ndxname(ev));
    }
    return rc;
}

int16_t zeldbf::add_tags_like(Environment* ev, zeldbf* source, std::string* left_out) {
    if (left_out) left_out->clear();
    if (!open_ok_) return not_open(ev);
    if (read_only_) return read_only_refusal(ev);
    if (!source || !source->indexes_.cdx_file) return 0;
    if (int16_t rc = cdx_lock_for_rewrite(ev); rc != 0) return rc;
    const LockHeld unlock{shared_ ? &file_->handle : nullptr};
    std::vector<cdx*> tags;
    for (ndx* x : indexes_.all)
        if (auto* t = dynamic_cast<cdx*>(x); t && indexes_.cdx_file && t->file() == indexes_.cdx_file) tags.push_back(t);
    std::vector<cdx*> made;
    for (ndx* x : source->indexes_.all) {
        auto* from = dynamic_cast<cdx*>(x);
        if (!from || from->file() != source->indexes_.cdx_file) continue;
        bool taken = false;
        for (cdx* t : tags) taken = taken || ascii::equal_ignoring_case(t->tag_name(), from->tag_name());
        for (cdx* t : made) taken = taken || ascii::equal_ignoring_case(t->tag_name(), from->tag_name());
        if (taken) continue;
        const CdxTagInfo& info = from->info();
        auto* t = som_new<cdx>();
        Environment quiet;
        if (t->define(&quiet, from->tag_name(), from->tag_expression(), from->for_expression(), info.descending,
                      info.unique, this, info.candidate) != 0) {
            delete t;
            if (left_out) *left_out += (left_out->empty() ? "" : ", ") + std::string(from->tag_name());
            continue;
        }
        made.push_back(t);
    }
    if (made.empty()) return 0;
    return cdx_add_defined(ev, tags, made);
}

int16_t zeldbf::cdx_drop_tag(Environment* ev, const char* name) {
    if (!open_ok_) return not_open(ev);
    if (!read_only_)
        if (int16_t rc = cdx_lock_for_rewrite(ev); rc != 0) return rc;
    const LockHeld unlock{shared_ && !read_only_ ? &file_->handle : nullptr};
    cdx* dropped = nullptr;
    std::vector<cdx*> kept;
    for (ndx* x : indexes_.all)
        if (auto* t = dynamic_cast<cdx*>(x); t && indexes_.cdx_file && t->file() == indexes_.cdx_file) {
            if (name && ascii::equal_ignoring_case(t->tag_name(), name)) dropped = t;
            else kept.push_back(t);
        }
    if (!dropped) return fail(ev, codes::kTagNotFound, "tag not found");
    if (read_only_) return read_only_refusal(ev);
    if (int16_t rc = mark_indexes(ev); rc != 0) return rc;
    // The tag leaves the list once the file without it is in place.
    if (int16_t rc = cdx_rewrite(ev, kept); rc != 0) return rc;
    const bool owned = std::find(indexes_.owned.begin(), indexes_.owned.end(), dropped) != indexes_.owned.end();
    unlink_index(dropped);
    if (owned) delete dropped;
    return 0;
}

}  // namespace zel
