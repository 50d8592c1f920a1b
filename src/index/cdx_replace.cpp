// zeldbf: a CDX file written anew beside the old one and moved over it.
//
// Adding or dropping a tag, a pack and a rebuild write every tag of a
// structural CDX afresh. Written in place, a process killed half way would
// leave a file no later open could read. Instead the new file is written
// under another name beside the old one (the table's code names it in the
// indexes-in-flux marker first, so that a file left by a kill is removed),
// synced, and renamed over the old file; then the directory is synced. Up
// to the rename the old file is whole and in use by everyone else; from
// the rename on the new one is. Other objects of the process see the old
// file marked replaced, other processes see it unlinked, and both open the
// file again by name at their next step.
#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "io/file.h"
#include "zeldbf/cdx.h"
#include "zeldbf/codes.h"

namespace zel {

void cdxfile::begin_rewrite(std::unique_ptr<io::File> fresh, const std::string& fresh_path) {
    fresh->set_cached(file_->cached());
    if (file_->is_open()) fresh->copy_permissions(*file_);
    before_ = std::move(file_);
    file_ = std::move(fresh);
    handle_ = file_->fd();
    fresh_path_ = fresh_path;
    kept_new_ = false;
    tags_before_ = tags_;
    length_before_ = length_;
    length_ = 0;
}

void cdxfile::abandon_rewrite() {
    if (!before_) return;
    held_.clear();
    write_held_blocks();  // nothing held: takes this file off the holders' list
    file_ = std::move(before_);
    handle_ = file_->fd();
    tags_ = tags_before_;
    length_ = length_before_;
    fresh_path_.clear();
}

bool cdxfile::is_open_before_rewrite() const { return before_ ? before_->is_open() : file_->is_open(); }

int16_t cdxfile::commit_rewrite(Environment* ev) {
    if (!before_) return 0;
    auto failed = [&](int err) {
        return fail(ev, codes::kNdxNodeWrite, "Dos write node error %3.3d for file %s", err ? err : EIO, ndx_name_);
    };
    errno = 0;
    if (!write_held_blocks() || !file_->sync() || !io::rename_path(fresh_path_.c_str(), ndx_name_)) {
        const int err = errno;
        abandon_rewrite();
        return failed(err);
    }
    // From here on the name holds the new file.
    before_->mark_replaced();
    if (io::sync_directory_of(ndx_name_)) {
        before_.reset();
        fresh_path_.clear();
        return 0;
    }
    const int err = errno;
    // The rename may not last: the old bytes go back under the name, so
    // that a failure leaves the file as it was. When even that fails the
    // new file stays in use (it is whole; the marker keeps a rebuild due).
    if (put_back_before()) {
        abandon_rewrite();
        io::File again;
        again.set_cached(file_->cached());
        if (again.open_existing(ndx_name_, read_only_)) {
            *file_ = std::move(again);
            handle_ = file_->fd();
        }
    } else {
        before_.reset();
        fresh_path_.clear();
        kept_new_ = true;
    }
    return failed(err);
}

bool cdxfile::put_back_before() const {
    // A first file: there was none under the name.
    if (!before_->is_open()) {
        if (!io::remove_path(ndx_name_)) return false;
        io::sync_directory_of(ndx_name_);
        return true;
    }
    // The name the new file had is free again (and named in the marker).
    io::File copy;
    errno = 0;
    if (!copy.create_new(fresh_path_.c_str())) return false;
    copy.copy_permissions(*before_);
    const int64_t length = before_->length();
    std::vector<unsigned char> buffer(64 * 1024);
    bool ok = length >= 0;
    for (int64_t at = 0; ok && at < length;) {
        const size_t n = static_cast<size_t>(std::min<int64_t>(length - at, static_cast<int64_t>(buffer.size())));
        ok = before_->read_exact(at, buffer.data(), n) && copy.write_all(at, buffer.data(), n);
        at += static_cast<int64_t>(n);
    }
    if (!ok || !copy.sync() || !io::rename_path(fresh_path_.c_str(), ndx_name_)) {
        const int err = errno ? errno : EIO;
        copy.close();
        io::remove_path(fresh_path_.c_str());
        errno = err;
        return false;
    }
    // Whichever rename the device keeps, the name holds a whole file, and
    // the marker keeps the rebuild due.
    io::sync_directory_of(ndx_name_);
    return true;
}

bool cdxfile::replaced() const { return file_ && file_->is_open() && !before_ && file_->replaced(); }

int16_t cdxfile::follow_replacement(Environment* ev, bool by_anyone) {
    if (!file_ || !file_->is_open() || before_) return 0;
    if (!file_->replaced() && !(by_anyone && file_->unlinked())) return 0;
    // Blocks held for the old file are of no use to anyone now.
    held_.clear();
    write_held_blocks();
    io::File again;
    errno = 0;
    if (!again.open_existing(ndx_name_, read_only_))
        return fail(ev, codes::kNdxOpen, "Dos open error %3.3d for file %s", errno, ndx_name_);
    *file_ = std::move(again);
    handle_ = file_->fd();
    return read_directory(ev);
}

}  // namespace zel
