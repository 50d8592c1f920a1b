// Pieces the seed makers of the index fuzz targets share: the corpus
// directory of the command line, patching bytes of a seed, appending a
// table's records one at a time, a single-file index (NDX, NTX) built over
// the table of ndx_fuzz.h, and a production index of tags (MDX, CDX).
#pragma once

#include <zeldbf/zeldbf.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "dbf_builder.h"
#include "ndx_fuzz.h"

namespace fuzz::seeds {

namespace fs = std::filesystem;

// The corpus directory a seed maker writes, its first argument (made when
// missing); an empty path after a usage line naming `arguments` when there
// is none.
inline fs::path corpus_dir(int argc, char** argv, const char* arguments) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s %s\n", argv[0], arguments);
        return {};
    }
    fs::path dir = argv[1];
    fs::create_directories(dir);
    return dir;
}

// Overwrites the bytes at `at` (as far as the file reaches).
inline void patch(const fs::path& file, size_t at, const std::string& bytes) {
    auto b = dbftest::read_file(file.string());
    for (size_t i = 0; i < bytes.size() && at + i < b.size(); ++i) b[at + i] = static_cast<unsigned char>(bytes[i]);
    dbftest::write_file(file.string(), b);
}

// Appends the first `count` records of `source` through Write, one at a time.
inline bool append_records(zel::Environment* ev, zel::zeldbf& t, const dbftest::Table& source, int count) {
    for (int i = 0; i < count && i < static_cast<int>(source.records.size()); ++i) {
        for (int f = 0; f < t._get_field_count(ev); ++f)
            t.field(ev, f)->put(ev, source.records[static_cast<size_t>(i)][static_cast<size_t>(f)].c_str());
        if (t.Write(ev) != 0) return false;
    }
    return true;
}

// Builds `expression` into the index file `name` (its extension picks the
// format) over a fresh copy of the table (bulk build), or over an empty copy
// that then takes `appends` records one at a time; copies it to `out`.
inline bool make_index(const dbftest::TempDir& tmp, const fs::path& out, const char* name, const char* expression,
                       int appends = -1) {
    dbftest::Table table = ndx_fuzz_table();
    const std::string dbf = tmp.file("seed.dbf");
    const std::string file = tmp.file(name);
    const dbftest::Table source = table;
    if (appends >= 0) {
        table.records.clear();
        table.deleted.clear();
    }
    dbftest::write_table(dbf, table);
    zel::Environment ev;
    zel::zeldbf t;
    if (t.Open(&ev, dbf.c_str()) != 0 || t.createindex(&ev, file.c_str(), expression) != 0) {
        std::fprintf(stderr, "cannot index %s\n", expression);
        return false;
    }
    if (!append_records(&ev, t, source, appends)) return false;
    t.Close(&ev);
    fs::copy_file(file, out, fs::copy_options::overwrite_existing);
    return true;
}

struct TagDefinition {
    const char* name;
    const char* expression;
};

// `tags` added to a fresh copy of `table` (tmp's seed.dbf) whose production
// index is the file `index_name`, copied to `out`; with `appends` >= 0 the
// tags are added to an empty copy that then takes that many of the table's
// records one at a time. `before_open(dbf)` runs on the written table before
// it is opened, `finish(ev, t)` on the open table after the tags and the
// appends; either fails the seed by returning false.
template <class BeforeOpen, class Finish>
bool make_tag_file(const dbftest::TempDir& tmp, const fs::path& out, dbftest::Table table, const char* index_name,
                   const std::vector<TagDefinition>& tags, int appends, BeforeOpen before_open, Finish finish) {
    const dbftest::Table source = table;
    if (appends >= 0) {
        table.records.clear();
        table.deleted.clear();
    }
    const std::string dbf = tmp.file("seed.dbf");
    const std::string file = tmp.file(index_name);
    std::error_code ignored;
    fs::remove(file, ignored);
    dbftest::write_table(dbf, table);
    if (!before_open(dbf)) return false;
    zel::Environment ev;
    zel::zeldbf t;
    if (t.Open(&ev, dbf.c_str()) != 0) {
        std::fprintf(stderr, "cannot open %s\n", dbf.c_str());
        return false;
    }
    for (const TagDefinition& tag : tags) {
        if (t.add_tag(&ev, tag.name, tag.expression) != 0) {
            std::fprintf(stderr, "cannot add tag %s (%s): %d %s\n", tag.name, tag.expression, ev.error_code(),
                         ev.error_message());
            return false;
        }
    }
    if (!append_records(&ev, t, source, appends) || !finish(&ev, t)) return false;
    t.Close(&ev);
    fs::copy_file(file, out, fs::copy_options::overwrite_existing);
    return true;
}

}  // namespace fuzz::seeds
