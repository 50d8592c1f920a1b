// ndxfile: the open NDX file and its block transfers (layout in ndx_format.h).
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "frame/raise.h"
#include "index/ndx_format.h"
#include "index/node.h"
#include "io/file.h"
#include "zeldbf/index.h"

namespace zel {

// Moves whole 512-byte blocks between an index file and memory. mopen, mcreate or _set_handle
// first supplies the file; after that the anchor travels as a raw image, and other blocks through
// a node's area, placed by the node's block number. Failed opens, creates and writes go through
// fail and return its code, while a short read shows only in last_read_complete_.
ZEL_CLASS_DEF(ndxfile, SOMObjectNewClass)

ndxfile::ndxfile() : file_(std::make_unique<io::File>()) { ZEL_TRACE("ndxfile", "somDefaultInit"); }
ndxfile::ndxfile(som_uninit_t) : SOMObject(som_uninit), file_(std::make_unique<io::File>()) {}
ndxfile::~ndxfile() { ZEL_TRACE("ndxfile", "somUninit"); }

bool ndxfile::is_open() const { return file_->is_open(); }
bool ndxfile::sync_file() const { return file_->sync(); }

uint64_t ndxfile::writes_by_others() const { return file_ ? file_->foreign_writes() : 0; }

// The text is built in the member msg_, so it outlives this call; returning code lets a caller
// raise and return in one statement.
int16_t ndxfile::fail(Environment* ev, int16_t code, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    frame::raise_formatted(ev, code, msg_, sizeof msg_, fmt, args);
    va_end(args);
    return code;
}

int16_t ndxfile::mopen(Environment* ev, const char* path) {
    ZEL_TRACE("ndxfile", "mopen");
    if (!path) path = "";
    errno = 0;
    if (!file_->open_existing(path, read_only_)) {
        handle_ = -1;
        return fail(ev, codes::kNdxOpen, "Dos open error %3.3d for file %s", errno, path);
    }
    handle_ = file_->fd();
    set_ndxname(ev, path);
    return 0;
}

int32_t ndxfile::_get_handle(Environment*) { return handle_; }

void ndxfile::_set_handle(Environment*, int32_t handle) {
    // A handle that file_ already holds is not adopted again. A negative one is only recorded in
    // handle_ and leaves file_ as it was.
    if (handle >= 0 && handle != file_->fd()) file_->adopt(handle);
    handle_ = handle;
}

int16_t ndxfile::mclose(Environment*) {
    ZEL_TRACE("ndxfile", "mclose");
    file_->close();
    handle_ = -1;
    return 0;
}

const char* ndxfile::get_ndxname(Environment*) { return ndx_name_; }

void ndxfile::set_ndxname(Environment*, const char* path) {
    std::snprintf(ndx_name_, sizeof ndx_name_, "%s", path ? path : "");
}

int16_t ndxfile::read_anchor(Environment*, unsigned char* image) {
    ZEL_TRACE("ndxfile", "read_anchor");
    // The method returns 0 even after a short read, so callers must check last_read_complete_
    // before relying on image.
    last_read_complete_ = file_->read_exact(0, image, ndxfmt::kBlockSize);
    return 0;
}

int16_t ndxfile::get_index_rec(Environment*, node* n) {
    ZEL_TRACE("ndxfile", "get_index_rec");
    const int64_t offset = static_cast<int64_t>(n->block()) * ndxfmt::kBlockSize;
    // A block number of 0 or below counts as an incomplete read without touching the file, so the
    // anchor is never loaded as a node.
    last_read_complete_ = n->block() > 0 && file_->read_exact(offset, n->area(), ndxfmt::kBlockSize);
    return 0;
}

int16_t ndxfile::write_anchor(Environment* ev, const unsigned char* image) {
    ZEL_TRACE("ndxfile", "write_anchor");
    errno = 0;
    if (!file_->write_all(0, image, ndxfmt::kBlockSize)) {
        return fail(ev, codes::kNdxAnchorWrite, "Dos write anchor error %3.3d for file %s", errno, ndx_name_);
    }
    return 0;
}

int16_t ndxfile::write_node(Environment* ev, node* n) {
    ZEL_TRACE("ndxfile", "write_node");
    errno = 0;
    // Block 0 is the anchor: a node is never written there.
    if (n->block() <= 0) {
        // No system call has run yet, so errno is set by hand to give the message a code.
        errno = EINVAL;
        return fail(ev, codes::kNdxNodeSeek, "Dos seek node error %3.3d for file %s", errno, ndx_name_);
    }
    const int64_t offset = static_cast<int64_t>(n->block()) * ndxfmt::kBlockSize;
    if (!file_->write_all(offset, n->area(), ndxfmt::kBlockSize)) {
        return fail(ev, codes::kNdxNodeWrite, "Dos write node error %3.3d for file %s", errno, ndx_name_);
    }
    return 0;
}

void ndxfile::change_file_size(Environment*, int32_t blocks) {
    ZEL_TRACE("ndxfile", "change_file_size");
    if (blocks >= 0) file_->set_length(static_cast<int64_t>(blocks) * ndxfmt::kBlockSize);
}

int16_t ndxfile::mcreate(Environment* ev, const char* path) {
    ZEL_TRACE("ndxfile", "mcreate");
    errno = 0;
    if (!path || !file_->create_truncate(path)) {
        return fail(ev, codes::kNdxSystem, "system rc = %d", errno);
    }
    handle_ = file_->fd();
    return 0;
}

int64_t ndxfile::file_blocks() const {
    int64_t length = file_->length();
    // Counts whole blocks: 1300 bytes give 2. Without the test, a length of -1 would divide to 0
    // and look like an empty file.
    return length < 0 ? -1 : length / ndxfmt::kBlockSize;
}

}  // namespace zel
