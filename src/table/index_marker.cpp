// zeldbf: the "indexes in flux" marker. While a table with indexes is
// being changed, a small file beside it (TABLE.ix~, from the table's
// resolved name) says that its indexes may be out of step with it:
//
//   zeldbf indexes in flux\n
//   /absolute/name/of/an.ndx\n      one line per NDX file it covers
//
// The production index (MDX) of the table is always covered. The marker is
// written and synced once, before the first change (Write, Update, Pack,
// createindex, add_tag, drop_tag, reindex) after Open or after it was
// removed; the records written after that cost nothing more. Close syncs
// every index file and the table and then removes the marker, unless an
// index step failed since (the indexes may be wrong) or another writer
// still holds it.
//
// Writers hold a shared lock on the marker that belongs to their open file
// (so that table objects of one process and other processes count alike).
// A marker that exists while nobody holds it was left by a writer that did
// not finish (killed, or an index step failed): the next Open rebuilds the
// production index's tags, and each NDX file it names is rebuilt when it is
// attached. On a table opened read-only nothing can be rebuilt: the tags
// are not kept (warning 10) and attaching a named NDX file is refused with
// 5035. A reader beside live writers treats an index step one of them left
// open by dying inside it (no lock held on the table) as such a marker.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "io/coding.h"
#include "table/dbf_format.h"
#include "table/table_file.h"
#include "zeldbf/cdx.h"
#include "zeldbf/fields.h"
#include "zeldbf/index.h"
#include "zeldbf/table.h"

namespace zel {

namespace {
constexpr const char* kMarkerSuffix = ".ix~";
constexpr const char* kMarkerHead = "zeldbf indexes in flux\n";
// The line a writer whose index step failed leaves in the marker, so that
// the last writer out keeps the marker for the next Open's rebuild.
constexpr const char* kOutOfStepLine = "!";
// The first line while a shared-mode writer is inside an index step (under
// the table's exclusive lock): as long as the head, so that one write turns
// it either way. A survivor that takes the lock and finds it knows the
// writer of that step died before finishing it.
constexpr const char* kStepHead = "zeldbf index step open\n";
constexpr size_t kHeadSize = 23;
static_assert(std::char_traits<char>::length(kMarkerHead) == kHeadSize &&
              std::char_traits<char>::length(kStepHead) == kHeadSize);

// The line that logs the production index's tag table before drop_tag
// changes it: "tags N " and the N descriptors of 32 bytes in hexadecimal.
// Only a line of exactly that length counts.
constexpr const char* kTagLogPrefix = "tags ";
constexpr size_t kDescriptorBytes = 32;

std::string tag_log_line(const std::vector<unsigned char>& log) {
    static const char digits[] = "0123456789abcdef";
    std::string line = kTagLogPrefix + std::to_string(log.size() / kDescriptorBytes) + " ";
    for (unsigned char b : log) {
        line += digits[b >> 4];
        line += digits[b & 15];
    }
    return line;
}

// The line that names a file made beside the table for a moment (a CDX
// written anew under another name before it is renamed over the old one).
constexpr const char* kFileLinePrefix = "file ";

// Takes the lines naming such files out of `lines`, removing the files
// (`remove`: nobody holds the marker, so no writer is making them now);
// the names of those already gone go to *vanished.
void take_out_named_files(std::vector<std::string>* lines, bool remove, std::vector<std::string>* vanished) {
    const size_t prefix = std::char_traits<char>::length(kFileLinePrefix);
    auto named = [&](const std::string& n) { return n.compare(0, prefix, kFileLinePrefix) == 0; };
    for (const std::string& n : *lines) {
        if (!named(n) || n.size() <= prefix + 1 || n[prefix] != '/') continue;
        if (!io::path_exists(n.c_str() + prefix)) {
            if (vanished) vanished->push_back(n.substr(prefix));
        } else if (remove) {
            io::remove_path(n.c_str() + prefix);
        }
    }
    lines->erase(std::remove_if(lines->begin(), lines->end(), named), lines->end());
}

// The descriptors a tag-log line holds; empty for any other line.
std::vector<unsigned char> parse_tag_log(const std::string& line) {
    std::vector<unsigned char> out;
    const size_t prefix = std::char_traits<char>::length(kTagLogPrefix);
    if (line.compare(0, prefix, kTagLogPrefix) != 0) return out;
    const size_t space = line.find(' ', prefix);
    if (space == std::string::npos || space == prefix || space > prefix + 2) return out;
    int count = 0;
    for (size_t i = prefix; i < space; ++i) {
        if (line[i] < '0' || line[i] > '9') return out;
        count = count * 10 + (line[i] - '0');
    }
    if (count < 1 || count > 47 || line.size() - space - 1 != static_cast<size_t>(count) * kDescriptorBytes * 2)
        return out;
    auto nibble = [](char c) { return c >= '0' && c <= '9' ? c - '0' : (c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1); };
    for (size_t i = space + 1; i + 1 < line.size(); i += 2) {
        const int hi = nibble(line[i]), lo = nibble(line[i + 1]);
        if (hi < 0 || lo < 0) return {};
        out.push_back(static_cast<unsigned char>(hi << 4 | lo));
    }
    return out;
}

// The marker's first line is the one of an index step left open.
bool step_head(const io::File& file) {
    char head[kHeadSize];
    return file.read_exact(0, head, sizeof head) && std::memcmp(head, kStepHead, sizeof head) == 0;
}

// The tag table the last valid tag-log line of the marker holds (empty
// when there is none).
std::vector<unsigned char> logged_tags(const std::vector<std::string>& lines) {
    std::vector<unsigned char> log;
    for (const std::string& n : lines)
        if (std::vector<unsigned char> one = parse_tag_log(n); !one.empty()) log = std::move(one);
    return log;
}

// A writer inside its index step holds the table's exclusive lock and
// turns the marker's first line back before it lets go: under a shared lock
// of the table (which waits for a live step to end), a first line that
// still says a step is open was left by a writer that died inside it. A
// lock that cannot be had counts as such a step too.
bool step_left_by_dead_writer(const io::File& table, const io::File& marker) {
    if (!table.lock_shared()) return true;
    const bool dead = step_head(marker);
    table.unlock();
    return dead;
}

// An absolute name for a file that may not exist yet: its directory
// resolved, then its own name.
std::string absolute_name(const char* path) {
    if (io::path_exists(path)) return io::real_path(path);
    std::string name = path;
    const size_t slash = name.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : name.substr(0, slash));
    const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    std::string resolved = io::real_path(dir.c_str());
    if (resolved.empty() || resolved.back() != '/') resolved += '/';
    return resolved + base;
}

// The lines of the marker after its first, as names.
std::vector<std::string> read_names(const io::File& file) {
    std::vector<std::string> out;
    const int64_t length = file.length();
    if (length <= 0 || length > (1 << 20)) return out;
    std::string text(static_cast<size_t>(length), '\0');
    const ssize_t got = file.read_full(0, text.data(), text.size());
    if (got <= 0) return out;
    text.resize(static_cast<size_t>(got));
    size_t at = text.find('\n');
    while (at != std::string::npos && at + 1 < text.size()) {
        const size_t end = text.find('\n', at + 1);
        if (end == std::string::npos) break;  // a line cut short is not a name
        if (end > at + 1) out.push_back(text.substr(at + 1, end - at - 1));
        at = end;
    }
    return out;
}

// Appends `text` and a line end to the marker and syncs it; *at (when
// given) is where the line starts. False with errno set on failure.
bool append_line(const io::File& marker, const std::string& text, int64_t* at) {
    const std::string line = text + "\n";
    const int64_t end = marker.length();
    errno = 0;
    if (end < 0 || !marker.write_all(end, line.data(), line.size()) || !marker.sync()) {
        if (errno == 0) errno = EIO;
        return false;
    }
    if (at) *at = end;
    return true;
}

std::string marker_path(const char* table_name) { return io::real_path(table_name) + kMarkerSuffix; }
}  // namespace

int16_t zeldbf::mark_indexes(Environment* ev, const char* extra) {
    IndexSet& s = indexes_;
    std::vector<std::string> names;
    for (ndx* x : s.all) {
        if (dynamic_cast<mdx*>(x)) continue;
        if (ndxfile* f = x->get_nfile(ev); f && f != s.cdx_file && f->get_ndxname(ev)[0])
            names.push_back(absolute_name(f->get_ndxname(ev)));
    }
    if (extra) names.push_back(absolute_name(extra));
    if (s.marked) {
        for (const std::string& n : names)
            if (int16_t rc = marker_add(ev, n.c_str()); rc != 0) return rc;
        return 0;
    }
    const std::string path = marker_path(filename_);
    auto refuse = [&](int err) {
        file_->marker.close();
        return fail(ev, index_codes::kMarkerWrite, "Index marker (%s) could not be written rc = %3.3d", path.c_str(),
                    err);
    };
    bool locked = false;
    for (int opened = 0; opened < 8 && !locked; ++opened) {
        errno = 0;
        if (!file_->marker.open_existing(path.c_str()) && !file_->marker.create_new(path.c_str()) &&
            !(errno == EEXIST && file_->marker.open_existing(path.c_str())))
            return refuse(errno);
        // An Open repairing the indexes, or the last writer removing the
        // marker, holds it exclusively for a moment.
        for (int tries = 0; tries < 400 && !locked; ++tries) {
            locked = file_->marker.try_lock_own(false);
            if (!locked && errno != EAGAIN && errno != EACCES) break;
            if (!locked) ::usleep(5000);
        }
        if (!locked) return refuse(errno);
        // Removed while we waited: a lock on it protects nothing; take the
        // marker anew.
        if (file_->marker.unlinked()) {
            file_->marker.close();
            locked = false;
        }
    }
    if (!locked) return refuse(EAGAIN);
    std::string text;
    const std::vector<std::string> present = read_names(file_->marker);
    if (file_->marker.length() <= 0) text = kMarkerHead;
    for (const std::string& n : names)
        if (std::find(present.begin(), present.end(), n) == present.end() && text.find(n + "\n") == std::string::npos)
            text += n + "\n";
    const int64_t end = file_->marker.length();
    errno = 0;
    if (end < 0 || (!text.empty() && !file_->marker.write_all(end, text.data(), text.size())) || !file_->marker.sync())
        return refuse(errno ? errno : EIO);
    s.marked = true;
    return 0;
}

int16_t zeldbf::marker_add(Environment* ev, const char* ndx_path) {
    IndexSet& s = indexes_;
    if (!s.marked || !file_->marker.is_open()) return 0;
    const std::string name = absolute_name(ndx_path);
    const std::vector<std::string> present = read_names(file_->marker);
    if (std::find(present.begin(), present.end(), name) != present.end()) return 0;
    if (!append_line(file_->marker, name, nullptr))
        return fail(ev, index_codes::kMarkerWrite, "Index marker (%s) could not be written rc = %3.3d",
                    marker_path(filename_).c_str(), errno ? errno : EIO);
    return 0;
}

void zeldbf::marker_at_open(Environment*) {
    IndexSet& s = indexes_;
    s.marked = s.dirty = s.repair_production = s.stale_read_only = s.step_open = s.tags_unsettled = false;
    s.stale.clear();
    s.tag_log.clear();
    s.vanished.clear();
    const std::string path = marker_path(filename_);
    if (!io::path_exists(path.c_str())) return;
    io::File file;
    file.set_cached(false);  // written by other processes
    bool writable = !read_only_ && file.open_existing(path.c_str());
    if (!writable && !file.open_existing(path.c_str(), true)) {
        // A marker that cannot even be read: every index counts as stale.
        s.repair_production = true;
        s.stale_read_only = true;
        s.stale.push_back("*");
        return;
    }
    // Held by a writer that is still at work: its indexes are being kept,
    // unless a reader finds an index step that a writer left open by dying
    // inside it (the others repair it at their next step; until then the
    // indexes it touched may be half-changed).
    bool stale = writable ? file.try_lock_own(true) : file.unlocked_by_others();
    if (!stale && !writable && step_head(file)) stale = step_left_by_dead_writer(file_->handle, file);
    if (!stale) return;
    // Nothing in it: a writer made it and has not locked it yet, or stopped
    // before its first line was written. Either way no index was changed
    // under it (the first line is written and synced before any change).
    // A writable Open removes it (a writer about to lock it finds it gone
    // and makes it anew).
    if (file.length() == 0) {
        if (writable) io::remove_path(path.c_str());
        return;
    }
    const bool step_left_open = step_head(file);
    s.stale = read_names(file);
    // The out-of-step line asks for the rebuild that follows; it names no
    // file, and neither does a logged tag table (the last one is put back).
    const size_t named = s.stale.size();
    s.stale.erase(std::remove(s.stale.begin(), s.stale.end(), std::string(kOutOfStepLine)), s.stale.end());
    for (const std::string& n : s.stale)
        if (std::vector<unsigned char> log = parse_tag_log(n); !log.empty()) s.tag_log = std::move(log);
    s.stale.erase(std::remove_if(s.stale.begin(), s.stale.end(),
                                 [](const std::string& n) { return n.compare(0, 5, kTagLogPrefix) == 0; }),
                  s.stale.end());
    take_out_named_files(&s.stale, writable, &s.vanished);
    s.repair_production = true;
    if (!writable) {
        s.stale_read_only = true;
        return;
    }
    // This writer does the rebuild now: the request is taken (a rebuild that
    // fails marks the indexes out of step again at Close).
    if (s.stale.size() != named || step_left_open || !s.tag_log.empty()) {
        std::string text = kMarkerHead;
        for (const std::string& n : s.stale) text += n + "\n";
        // The log stays until its table is back in the file.
        if (!s.tag_log.empty()) text += tag_log_line(s.tag_log) + "\n";
        // Text first, then the length: a failure leaves the old names whole.
        if (file.write_all(0, text.data(), text.size()) && file.set_length(static_cast<int64_t>(text.size())))
            file.sync();
    }
    file_->marker = std::move(file);
    s.marked = true;
}

void zeldbf::marker_repair_production(Environment* ev, int16_t* result) {
    IndexSet& s = indexes_;
    if (!s.repair_production) return;
    s.repair_production = false;
    if (s.cdx_file) repair_structural_cdx(ev, result);
    mdxfile* file = s.mdx_file;
    int16_t rc = 0;
    if (file && !s.stale_read_only) {
        rc = rebuild_indexes(ev);
        if (rc != 0) s.dirty = true;
    }
    if (file && (s.stale_read_only || rc != 0)) {
        // Tags that may be out of step are never used.
        std::vector<ndx*> tags;
        for (ndx* x : s.all)
            if (auto* t = dynamic_cast<mdx*>(x); t && t->get_mfile() == file) tags.push_back(x);
        for (ndx* x : tags) {
            const bool owned = std::find(s.owned.begin(), s.owned.end(), x) != s.owned.end();
            unlink_index(x);
            if (owned) delete x;
        }
        if (*result == 0) {
            if (rc != 0)
                fail(ev, index_codes::kProductionIndexMissing,
                     "Production index (%s) could not be used (it could not be rebuilt, rc = %d), processing will "
                     "continue.",
                     file->get_ndxname(ev), rc);
            else
                fail(ev, index_codes::kProductionIndexMissing,
                     "Production index (%s) could not be used (it may be out of step with the table; open the table "
                     "for writing to rebuild it), processing will continue.",
                     file->get_ndxname(ev));
            *result = index_codes::kProductionIndexMissing;
        }
    }
    for (ndx* x : s.all) x->set_repair(false);
    // Other writers may join now.
    if (file_->marker.is_open()) file_->marker.try_lock_own(false);
}

bool zeldbf::marker_names(const char* ndx_path) const {
    const IndexSet& s = indexes_;
    if (s.stale.empty()) return false;
    if (s.stale.front() == "*") return true;
    return std::find(s.stale.begin(), s.stale.end(), absolute_name(ndx_path)) != s.stale.end();
}

void zeldbf::marker_forget(const char* ndx_path) {
    const std::string name = absolute_name(ndx_path);
    indexes_.stale.erase(std::remove(indexes_.stale.begin(), indexes_.stale.end(), name), indexes_.stale.end());
}

int16_t zeldbf::marker_at_close(Environment* ev) {
    IndexSet& s = indexes_;
    if (!s.marked) return 0;
    s.marked = false;
    if (!file_->marker.is_open()) return 0;
    if (!s.dirty) {
        // Every index file and the table on the device before the marker goes.
        std::vector<ndxfile*> files;
        for (ndx* x : s.all)
            if (ndxfile* f = x->get_nfile(ev); f && f->is_open() && std::find(files.begin(), files.end(), f) == files.end())
                files.push_back(f);
        if (s.mdx_file && std::find(files.begin(), files.end(), s.mdx_file) == files.end()) files.push_back(s.mdx_file);
        for (ndxfile* f : files)
            if (!f->sync_file()) s.dirty = true;
        if (!file_->handle.sync()) s.dirty = true;
    }
    const std::string path = marker_path(filename_);
    if (s.dirty) {
        // Other writers may still close cleanly after us: they must keep it.
        const std::string line = std::string(kOutOfStepLine) + "\n";
        const int64_t end = file_->marker.length();
        errno = 0;
        const bool kept = end >= 0 && file_->marker.write_all(end, line.data(), line.size()) && file_->marker.sync();
        const int err = errno ? errno : EIO;
        file_->marker.close();
        if (!kept)
            return fail(ev, index_codes::kMarkerWrite, "Index marker (%s) could not be written rc = %3.3d",
                        path.c_str(), err);
        return 0;
    }
    // The last writer out removes it (or leaves the names still to rebuild).
    // Two writers closing at the same moment may each see the other's lock:
    // each then lets go of its own and asks once more on a fresh descriptor,
    // so that the later of the two finds it alone.
    bool alone = file_->marker.try_lock_own(true);
    if (!alone) {
        file_->marker.close();
        if (!file_->marker.open_existing(path.c_str())) return 0;  // removed by the other
        alone = file_->marker.try_lock_own(true) && !file_->marker.unlinked();
    }
    const std::vector<std::string> lines = alone ? read_names(file_->marker) : std::vector<std::string>{};
    if (alone && std::find(lines.begin(), lines.end(), kOutOfStepLine) != lines.end()) alone = false;
    // A writer that died inside its index step and that nobody repaired
    // after: the next Open rebuilds.
    if (alone && step_head(file_->marker)) alone = false;
    if (alone) {
        std::vector<std::string> named = lines;
        take_out_named_files(&named, true, nullptr);
        if (s.stale.empty()) {
            io::remove_path(path.c_str());
        } else {
            std::string text = kMarkerHead;
            for (const std::string& n : s.stale) text += n + "\n";
            // Text first, then the length: a failure leaves the old names whole.
            if (file_->marker.write_all(0, text.data(), text.size()) &&
                file_->marker.set_length(static_cast<int64_t>(text.size())))
                file_->marker.sync();
        }
    }
    file_->marker.close();
    return 0;
}

// ---- index steps of shared-mode writers ----------------------------------------------------
int16_t zeldbf::marker_step_begins(Environment* ev) {
    IndexSet& s = indexes_;
    if (!shared_ || s.step_open || !file_->marker.is_open() || !file_->handle.holds_lock()) return 0;
    errno = 0;
    if (!file_->marker.write_all(0, kStepHead, kHeadSize))
        return fail(ev, index_codes::kMarkerWrite, "Index marker (%s) could not be written rc = %3.3d",
                    marker_path(filename_).c_str(), errno ? errno : EIO);
    s.step_open = true;
    return 0;
}

void zeldbf::marker_step_ends() {
    IndexSet& s = indexes_;
    if (!s.step_open) return;
    s.step_open = false;
    // A head that cannot be written back only costs the next step a rebuild.
    if (file_->marker.is_open()) file_->marker.write_all(0, kMarkerHead, kHeadSize);
}

bool zeldbf::marker_step_left_open() {
    if (file_->marker.is_open()) return step_head(file_->marker);
    const std::string path = marker_path(filename_);
    if (!io::path_exists(path.c_str())) return false;
    io::File file;
    file.set_cached(false);
    return file.open_existing(path.c_str(), true) && step_head(file);
}

// Under the table's exclusive lock, before the step that took it uses any
// index: another writer died inside its index step (its record may be
// written and not counted, or counted with some keys not inserted). Every
// index is rebuilt from the table as the files hold it now, with the record
// count, index roots, tag table and block counters read again first. The
// fields keep the values the caller gave them (memo texts are not read).
int16_t zeldbf::repair_after_dead_step(Environment* ev) {
    IndexSet& s = indexes_;
    if (!shared_ || read_only_ || s.busy || s.step_open || (s.all.empty() && !s.mdx_file && !s.cdx_file)) return 0;
    if (!marker_step_left_open()) return 0;
    const size_t length = static_cast<size_t>(record_length()) + 1;
    for (zelfield* f : fld_root_)
        if (!f->somIsA(zelmemo::somClass())) f->set_filedata(ev);
    std::vector<char> kept(record_.get(), record_.get() + length);
    const int32_t current = current_record_;
    const unsigned char deleted = deleted_;
    int16_t rc = refresh_record_count(ev);
    if (rc == 0) rc = mark_indexes(ev);
    if (rc == 0) {
        if (file_->uncached_indexes != index_count_) apply_cache_mode(ev);
        Environment quiet;
        if (mdxfile* file = s.mdx_file) {
            // The dead step may have counted blocks it never wrote.
            file->read_anchor(&quiet, nullptr);
            file->grow_to_counted_blocks();
            file->reread_header(&quiet);
            // A drop_tag that died while it moved descriptors logged the
            // tag table before: it goes back before the tags are read.
            rc = put_back_logged_tags(ev, file);
            if (rc == 0) follow_tag_table(ev);
        }
        if (rc == 0 && s.cdx_file) follow_cdx_directory(ev);
        // Roots that point past the file are rebuilt all the same.
        for (ndx* x : s.all)
            if (rc == 0 && x->ready()) x->reload(&quiet);
        s.keep_fields = true;
        if (rc == 0) rc = rebuild_indexes(ev);
        s.keep_fields = false;
    }
    std::memcpy(record_.get(), kept.data(), length);
    current_record_ = current;
    deleted_ = deleted;
    for (size_t i = 0; i < fld_root_.size(); ++i)
        if (lazy_fields_[i]) fld_root_[i]->mark_stale();
    if (rc != 0) {
        s.dirty = true;
        return rc;
    }
    // An NDX file the marker names that this table has not attached keeps
    // the marker for the next Open, which rebuilds it when it is attached.
    std::vector<std::string> attached;
    for (ndx* x : s.all)
        if (ndxfile* f = dynamic_cast<mdx*>(x) ? nullptr : x->get_nfile(ev); f && f->get_ndxname(ev)[0])
            attached.push_back(absolute_name(f->get_ndxname(ev)));
    bool unrepaired = false;
    for (const std::string& n : read_names(file_->marker))
        if (!n.empty() && n[0] == '/' && std::find(attached.begin(), attached.end(), n) == attached.end())
            unrepaired = true;
    errno = 0;
    const std::string line = std::string(kOutOfStepLine) + "\n";
    const int64_t end = file_->marker.length();
    if ((unrepaired && (end < 0 || !file_->marker.write_all(end, line.data(), line.size()) || !file_->marker.sync())) ||
        !file_->marker.write_all(0, kMarkerHead, kHeadSize)) {
        s.dirty = true;
        return fail(ev, index_codes::kMarkerWrite, "Index marker (%s) could not be written rc = %3.3d",
                    marker_path(filename_).c_str(), errno ? errno : EIO);
    }
    return 0;
}

// Under the table's exclusive lock: the tag table the marker logged (by a
// writer that died inside its drop_tag) written back, and the log taken out
// of the marker (the rest of the marker as it was, the head unchanged). 0
// when there is no log or it is back; the code otherwise.
int16_t zeldbf::put_back_logged_tags(Environment* ev, mdxfile* file) {
    const std::vector<std::string> lines = read_names(file_->marker);
    const std::vector<unsigned char> log = logged_tags(lines);
    if (log.empty()) return 0;
    const int16_t rc = file->put_tag_table(ev, log.data(), static_cast<int16_t>(log.size() / kDescriptorBytes));
    if (rc != 0) return rc;
    file->read_anchor(ev, nullptr);
    // This table may have read the tags while they were half moved (its
    // Open came after the death): every tag object takes its slot again.
    IndexSet& s = indexes_;
    const int16_t count = file->get_tag_count(ev);
    int16_t bound = 0;
    for (ndx* x : s.all) {
        auto* tag = dynamic_cast<mdx*>(x);
        if (!tag || tag->get_mfile() != file) continue;
        Environment quiet;
        if (tag->get_tag_pos(&quiet) >= count || tag->set(&quiet, file, this) != 0)
            tag->refuse_writes("another writer's tag change did not finish; open the table again");
        else
            bound = std::max<int16_t>(bound, static_cast<int16_t>(tag->get_tag_pos(&quiet) + 1));
    }
    s.tags_seen = bound;
    std::string rest;
    for (const std::string& n : lines)
        if (parse_tag_log(n).empty() && n.compare(0, 5, kTagLogPrefix) != 0) rest += n + "\n";
    // The lines first, then the length: a failure leaves the log (and the
    // next repair or Open puts the same table back).
    errno = 0;
    if (!file_->marker.write_all(static_cast<int64_t>(kHeadSize), rest.data(), rest.size()) ||
        !file_->marker.set_length(static_cast<int64_t>(kHeadSize + rest.size())) || !file_->marker.sync())
        return fail(ev, index_codes::kMarkerWrite, "Index marker (%s) could not be written rc = %3.3d",
                    marker_path(filename_).c_str(), errno ? errno : EIO);
    return 0;
}

void zeldbf::marker_put_back_tags(Environment* ev, mdxfile* file) {
    IndexSet& s = indexes_;
    if (s.tag_log.empty() || read_only_ || !file_->marker.is_open()) return;
    const auto count = static_cast<int16_t>(s.tag_log.size() / kDescriptorBytes);
    if (file->put_tag_table(ev, s.tag_log.data(), count) != 0) {
        s.dirty = true;
        return;
    }
    file->read_anchor(ev, nullptr);
    s.tag_log.clear();
    // Open wrote the marker as its head, the names, then the log: the log
    // is cut off.
    int64_t length = static_cast<int64_t>(kHeadSize);
    for (const std::string& n : s.stale) length += static_cast<int64_t>(n.size()) + 1;
    if (!file_->marker.set_length(length) || !file_->marker.sync()) s.dirty = true;
}

int16_t zeldbf::marker_log_tags(Environment* ev, int64_t* log_at, std::vector<unsigned char>* log) {
    mdxfile* file = indexes_.mdx_file;
    const int16_t count = file ? file->get_tag_count(ev) : 0;
    *log_at = -1;
    log->clear();
    if (!file_->marker.is_open() || count < 1 || count > 47) return 0;
    log->resize(static_cast<size_t>(count) * kDescriptorBytes);
    for (int16_t slot = 0; slot < count; ++slot) {
        errno = 0;
        if (file->read_descriptor(ev, slot, log->data() + static_cast<size_t>(slot) * kDescriptorBytes) !=
            static_cast<int32_t>(kDescriptorBytes))
            return fail(ev, codes::kMdxNodeRead, "Dos read node error %3.3d for mdx file ", errno ? errno : EIO);
    }
    const int64_t end = file_->marker.length();
    if (!append_line(file_->marker, tag_log_line(*log), log_at)) {
        const int err = errno ? errno : EIO;
        // A line cut short would run into the next one written.
        if (end >= 0) file_->marker.set_length(end);
        return fail(ev, index_codes::kMarkerWrite, "Index marker (%s) could not be written rc = %3.3d",
                    marker_path(filename_).c_str(), err);
    }
    return 0;
}

bool zeldbf::marker_undo_tags(const std::vector<unsigned char>& log, int64_t log_at) {
    mdxfile* file = indexes_.mdx_file;
    if (log_at < 0 || !file || log.empty()) return false;
    Environment quiet;
    if (file->put_tag_table(&quiet, log.data(), static_cast<int16_t>(log.size() / kDescriptorBytes)) != 0)
        return false;
    file->read_anchor(&quiet, nullptr);
    return marker_unlog_tags(&quiet, log_at) == 0;
}

int16_t zeldbf::marker_log_file(Environment* ev, const std::string& path, int64_t* log_at) {
    *log_at = -1;
    if (!file_->marker.is_open()) return 0;
    const int64_t end = file_->marker.length();
    if (!append_line(file_->marker, kFileLinePrefix + absolute_name(path.c_str()), log_at)) {
        const int err = errno ? errno : EIO;
        if (end >= 0) file_->marker.set_length(end);
        return fail(ev, index_codes::kMarkerWrite, "Index marker (%s) could not be written rc = %3.3d",
                    marker_path(filename_).c_str(), err);
    }
    return 0;
}

int16_t zeldbf::marker_unlog_tags(Environment* ev, int64_t log_at) {
    if (log_at < 0 || !file_->marker.is_open()) return 0;
    errno = 0;
    if (!file_->marker.set_length(log_at) || !file_->marker.sync())
        return fail(ev, index_codes::kMarkerWrite, "Index marker (%s) could not be written rc = %3.3d",
                    marker_path(filename_).c_str(), errno ? errno : EIO);
    return 0;
}

int16_t zeldbf::repair_before_search(Environment* ev) {
    // Also a writer that has not written yet (and holds no marker) repairs.
    if (!shared_ || read_only_ || indexes_.busy || !marker_step_left_open()) return 0;
    // The lock repairs (or finds the step still going on, then ended).
    int16_t rc = lock_for_write(ev, false);
    if (rc == 0) unlock_after_write();
    return rc;
}

}  // namespace zel
