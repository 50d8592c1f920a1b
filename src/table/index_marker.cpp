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
// 5035.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "io/coding.h"
#include "table/dbf_format.h"
#include "table/table_file.h"
#include "zeldbf/index.h"
#include "zeldbf/table.h"

namespace zel {

namespace {
constexpr const char* kMarkerSuffix = ".ix~";
constexpr const char* kMarkerHead = "zeldbf indexes in flux\n";
// The line a writer whose index step failed leaves in the marker, so that
// the last writer out keeps the marker for the next Open's rebuild.
constexpr const char* kOutOfStepLine = "!";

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

std::string marker_path(const char* table_name) { return io::real_path(table_name) + kMarkerSuffix; }
}  // namespace

int16_t zeldbf::mark_indexes(Environment* ev, const char* extra) {
    IndexSet& s = indexes_;
    std::vector<std::string> names;
    for (ndx* x : s.all) {
        if (dynamic_cast<mdx*>(x)) continue;
        if (ndxfile* f = x->get_nfile(ev); f && f->get_ndxname(ev)[0]) names.push_back(absolute_name(f->get_ndxname(ev)));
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
    const std::string line = name + "\n";
    const int64_t end = file_->marker.length();
    errno = 0;
    if (end < 0 || !file_->marker.write_all(end, line.data(), line.size()) || !file_->marker.sync())
        return fail(ev, index_codes::kMarkerWrite, "Index marker (%s) could not be written rc = %3.3d",
                    marker_path(filename_).c_str(), errno ? errno : EIO);
    return 0;
}

void zeldbf::marker_at_open(Environment*) {
    IndexSet& s = indexes_;
    s.marked = s.dirty = s.repair_production = s.stale_read_only = false;
    s.stale.clear();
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
    // Held by a writer that is still at work: its indexes are being kept.
    const bool stale = writable ? file.try_lock_own(true) : file.unlocked_by_others();
    if (!stale) return;
    // Nothing in it: a writer made it and has not locked it yet, or stopped
    // before its first line was written. Either way no index was changed
    // under it (the first line is written and synced before any change).
    if (file.length() == 0) return;
    s.stale = read_names(file);
    // The out-of-step line asks for the rebuild that follows; it names no file.
    const size_t named = s.stale.size();
    s.stale.erase(std::remove(s.stale.begin(), s.stale.end(), std::string(kOutOfStepLine)), s.stale.end());
    s.repair_production = true;
    if (!writable) {
        s.stale_read_only = true;
        return;
    }
    // This writer does the rebuild now: the request is taken (a rebuild that
    // fails marks the indexes out of step again at Close).
    if (s.stale.size() != named) {
        std::string text = kMarkerHead;
        for (const std::string& n : s.stale) text += n + "\n";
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
    if (alone) {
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

}  // namespace zel
