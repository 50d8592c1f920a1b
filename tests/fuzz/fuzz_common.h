// Shared pieces of the fuzz targets: a private working directory (the
// library works on files, so every input is written to a file first) and the
// walks that touch every record and every field value through the public API.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <zeldbf/zeldbf.h>

#include "memo/dbt.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace fuzz {

// Made once per process with mkdtemp and removed with its files at exit.
// The files in it are overwritten by each run.
inline const std::string& work_dir() {
    static const std::string dir = [] {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zeldbf-fuzz-XXXXXX";
        if (!::mkdtemp(tmpl.data())) {
            std::perror("mkdtemp");
            std::abort();
        }
        return tmpl;
    }();
    static const bool cleanup_registered = [] {
        std::atexit([] {
            std::string d = work_dir();
            if (DIR* h = ::opendir(d.c_str())) {
                while (dirent* e = ::readdir(h))
                    if (e->d_name[0] != '.') ::unlink((d + "/" + e->d_name).c_str());
                ::closedir(h);
            }
            ::rmdir(d.c_str());
        });
        return true;
    }();
    (void)cleanup_registered;
    return dir;
}

// Every target reads memos of at most 1 MB: a damaged memo file header can
// send new memos up to 2 GB past a short file's end, after which lengths
// that were past the end are in the file, and converting tens of megabytes
// of such a memo on every walk is time spent on no parsing.
inline const bool memo_limit_set = [] {
    zel::set_memo_size_limit(size_t{1} << 20);
    return true;
}();

inline std::string path(const char* name) { return work_dir() + "/" + name; }

// Removes whatever an earlier run left (temporary files of an interrupted
// pack, say), so that each run starts from its own input only.
inline void clear_work_dir() {
    const std::string& d = work_dir();
    if (DIR* h = ::opendir(d.c_str())) {
        while (dirent* e = ::readdir(h))
            if (e->d_name[0] != '.') ::unlink((d + "/" + e->d_name).c_str());
        ::closedir(h);
    }
}

inline void write_file(const std::string& file, const void* data, size_t size) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        std::perror(file.c_str());
        std::abort();
    }
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n <= 0) {
            std::perror(file.c_str());
            std::abort();
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    ::close(fd);
}

// Keeps the optimiser from dropping reads whose results are not used, and
// touches every byte a getter hands out so that an overrun shows.
inline volatile long g_sink;
inline void consume(const char* text) {
    if (!text) return;
    unsigned long h = 0;
    for (const char* p = text; *p; ++p) h = h * 31 + static_cast<unsigned char>(*p);
    g_sink = static_cast<long>(h);
}
inline void consume_value(long v) { g_sink = v; }
// Memo values are bytes: every one of the `length` the field claims.
inline void consume_bytes(const char* data, int32_t length) {
    if (!data || length <= 0) return;
    unsigned long h = 0;
    for (int32_t i = 0; i < length; ++i) h = h * 31 + static_cast<unsigned char>(data[i]);
    g_sink = static_cast<long>(h);
}
inline volatile float g_float_sink;
inline void consume_float(float v) { g_float_sink = v; }

// Every value of the current record, through get, the value buffer and the
// typed getters.
inline void read_fields(zel::Environment* ev, zel::zeldbf& t) {
    int32_t n = t._get_field_count(ev);
    for (int32_t i = 0; i < n; ++i) {
        zel::zelfield* f = t.field(ev, i);
        if (!f) continue;
        consume(f->get(ev));
        consume(f->get_buffer(ev));
        consume(f->get_name(ev));
        consume_value(f->get_type(ev) + f->get_length(ev) + f->get_dec_point(ev));
        // The value as UTF-8 text and its null flag.
        std::string text;
        f->get_text(ev, text);
        consume(text.c_str());
        consume_value(f->is_null(ev));
        if (auto* num = dynamic_cast<zel::zelnumeric*>(f)) {
            consume_value(num->get_long(ev));
            consume_float(num->get_float(ev));
        } else if (auto* day = dynamic_cast<zel::zeldate*>(f)) {
            consume_value(day->get_year(ev) + day->get_month(ev) + day->get_day(ev));
        } else if (auto* flag = dynamic_cast<zel::zellogical*>(f)) {
            consume_value(flag->get_boolean(ev));
        } else if (auto* memo = dynamic_cast<zel::zelmemo*>(f)) {
            consume_value(memo->get_blocks(ev));
            consume_bytes(memo->get_buffer(ev), memo->get_memo_length(ev));
        }
    }
    consume_value(t._get_deleted(ev) + t._get_current_record(ev));
}

// Forward from the first record, backward from the last, and a few jumps,
// reading every field of each record reached. Bounded so that a table of
// many tiny records stays fast.
inline void walk(zel::Environment* ev, zel::zeldbf& t) {
    constexpr int kMaxSteps = 512;
    int32_t count = t._get_record_count(ev);
    int steps = 0;
    t.GoTo(ev, 0);
    while (steps++ < kMaxSteps && t.Read(ev) == 0) read_fields(ev, t);
    steps = 0;
    if (t.GoTo(ev, count) == 0) read_fields(ev, t);
    while (steps++ < kMaxSteps && t.Read_prev(ev) == 0) read_fields(ev, t);
    for (int32_t r : {1, count / 2 + 1, count, count + 1, 0, -1, INT32_MAX})
        if (t.GoTo(ev, r) == 0) read_fields(ev, t);
}

// New values for every column of the current record: text, numbers, a
// date, a flag, and for memo columns the caller's text `memo_text`.
inline void put_fields(zel::Environment* ev, zel::zeldbf& t, char* memo_text) {
    int32_t n = t._get_field_count(ev);
    for (int32_t i = 0; i < n; ++i) {
        zel::zelfield* f = t.field(ev, i);
        if (!f) continue;
        if (auto* num = dynamic_cast<zel::zelnumeric*>(f)) {
            if (i % 2) num->put_long(ev, -12345);
            else num->put_float(ev, 3.25f);
        } else if (auto* day = dynamic_cast<zel::zeldate*>(f)) {
            day->put_year(ev, 2026);
            day->put_month(ev, 12);
            day->put_day(ev, 31);
        } else if (auto* flag = dynamic_cast<zel::zellogical*>(f)) {
            flag->put_boolean(ev, 'T');
        } else if (dynamic_cast<zel::zelmemo*>(f)) {
            if (memo_text) f->set_buffer(ev, memo_text);
        } else {
            f->put(ev, "fuzzed value that is longer than most columns");
        }
    }
}

}  // namespace fuzz
