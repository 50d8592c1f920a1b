// The block cache under every read of the file layer: fixed blocks of the
// files the process has open, kept in a process-wide pool whose memory never
// exceeds its budget (block bytes and bookkeeping together), whatever the
// files say.
//
// Blocks are kBlockSize bytes at multiples of kBlockSize in their file and
// are known by the file's identity (the FileState every File of the process
// on one file shares) and their number. A block read at the end of the file
// holds only the bytes the file had (its valid length); bytes past that are
// always read from the file again, so a file that grows is seen growing.
//
// Replacement is CLOCK with a twist: a block read again after other blocks
// came in gets its reference mark, which saves it once from the clock hand;
// a scan, which reads each block a few times in a row and never again, gets
// no marks, so it does not push out what is read over and over (the root
// and upper levels of index trees, small tables).
//
// Coherence: every write and length change made through the layer is
// applied to the cached blocks of its file (the layer calls wrote and
// truncated), so within the process a read sees every write of any object.
// A fill records the file's write count before it reads and inserts nothing
// when a write came in between. Other processes' writes are not seen: files
// shared with other processes are kept out (see File::set_cached and the
// rule about reads under a lock in file.cpp).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "io/file.h"

namespace zel::io::cache {

constexpr size_t kBlockSize = 1024;
// Reads longer than this go to the file directly: they are scans, and the
// blocks they would bring in would push out the blocks that are read again.
constexpr size_t kLargestCachedRead = 16 * 1024;

// Reads `n` bytes at `offset` through the cache, filling missing blocks
// from `fd`. Returns the bytes read (short only at the end of the file) or
// -1 with errno set. Counts each system call it makes with `count`.
ssize_t read(FileState& state, int fd, int64_t offset, void* buf, size_t n, void (*count)());

// `n` bytes at `offset` were written to the file of `state`.
void wrote(FileState& state, int64_t offset, const void* buf, size_t n);
// The file of `state` was cut or extended to `length`.
void truncated(FileState& state, int64_t length);
// Drops every block of the file of `state`.
void forget(FileState& state);

}  // namespace zel::io::cache
