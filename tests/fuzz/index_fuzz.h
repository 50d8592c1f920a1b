// Shared pieces of the NDX, NTX and MDX fuzz targets: the searches, the walks
// in key order, the edits that keep every index in step, the checks, the
// walk of one index's tree without a table, and the whole run of an input
// that is one index file (NDX, NTX) or a production index of tags (MDX, CDX).
// They all run on the table of ndx_fuzz.h (or cdx_fuzz.h's FoxPro form of it).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "ndx_fuzz.h"

namespace fuzz {

constexpr int kMaxIndexSteps = 512;

// Search texts: prefixes, texts longer than any key, numbers whose "%f" text
// is hundreds of characters, dates, and the input's own first bytes.
inline void search(zel::Environment* ev, zel::zeldbf& t, const uint8_t* data, size_t size) {
    static const char* const texts[] = {"",      "alpha",  "b",   "zzzz", "   ",      "12.25",    "-3",
                                        "1e308", "-1e308", "nan", "Bern", "20260315", "19000101", "gamma 3"};
    static const std::string long_texts[] = {std::string(150, 'x'), std::string(320, '9')};
    for (const char* text : texts)
        if (t.find(ev, text) == 0) read_fields(ev, t);
    for (const std::string& text : long_texts)
        if (t.find(ev, text.c_str()) == 0) read_fields(ev, t);
    std::string raw(reinterpret_cast<const char*>(data), size < 120 ? size : 120);
    raw.resize(std::strlen(raw.c_str()));
    if (t.find(ev, raw.c_str()) == 0) read_fields(ev, t);
}

// Makes `name` the active index; then key order forward from the first key,
// back from the end, and back and forth from a record reached by GoTo.
// False when the index cannot be made active.
inline bool walk_key_order(zel::Environment* ev, zel::zeldbf& t, const char* name) {
    if (t.use_index(ev, name) <= 0) return false;
    int steps = 0;
    while (steps++ < kMaxIndexSteps && t.Read(ev) == 0) read_fields(ev, t);
    steps = 0;
    while (steps++ < kMaxIndexSteps && t.Read_prev(ev) == 0) read_fields(ev, t);
    if (t.GoTo(ev, kNdxTableRecords / 2) == 0) {
        for (int i = 0; i < 8 && t.Read(ev) == 0; ++i) read_fields(ev, t);
        for (int i = 0; i < 16 && t.Read_prev(ev) == 0; ++i) read_fields(ev, t);
    }
    return true;
}

// Appends (new values, then a copy of record 1: equal keys), a key change of
// a record found through the index `search_index`, key changes of records
// reached by number in record order, and a delete.
inline void edit_records(zel::Environment* ev, zel::zeldbf& t, const char* search_index, std::string& memo_text) {
    put_fields(ev, t, memo_text.data());
    t.Write(ev);
    if (t.GoTo(ev, 1) == 0) t.Write(ev);
    if (t.use_index(ev, search_index) > 0 && t.find(ev, "beta") == 0) {
        put_fields(ev, t, memo_text.data());
        t.Update(ev);
    }
    t.use_index(ev, "");
    for (int32_t r : {2, 7, kNdxTableRecords}) {
        if (t.GoTo(ev, r) != 0) continue;
        if (zel::zelfield* f = t.field(ev, r % 6)) f->put(ev, r % 2 ? "alpha" : "20270101");
        t.Update(ev);
    }
    if (t.GoTo(ev, 5) == 0) t.Delete(ev);
}

// Every index of the table that follows the records, checked against it.
inline void check_indexes(zel::Environment* ev, zel::zeldbf& t) {
    for (int i = 0; i < t.index_count(); ++i) {
        zel::ndx* x = t.index_at(i);
        if (!x || !x->ready()) continue;
        std::string report;
        consume_value(x->check(ev, &t, &report));
        consume(report.c_str());
    }
}

// The tree of an index set up on its file alone (set_file_only), walked and
// checked as the index tools read it.
inline void walk_tree_alone(zel::Environment* ev, zel::ndx& x) {
    int left = 4 * kMaxIndexSteps;
    x.walk(
        ev,
        [](void* ctx, const unsigned char* key, int32_t record) {
            int* remaining = static_cast<int*>(ctx);
            // Widened first: a record number may be anything up to 2^31 - 1.
            consume_value(static_cast<long>(key[0]) + record);
            return --*remaining > 0;
        },
        &left);
    std::string report;
    consume_value(x.check(ev, nullptr, &report));
}

// Opens the table `file` (read-only, or for writing), hands it to
// `body(ev, table)` and closes it, whether it opened or not.
template <class Body>
void with_table(const std::string& file, bool read_only, Body body) {
    zel::Environment ev;
    zel::zeldbf t;
    if (read_only) t.set_read_only(true);
    t.Open(&ev, file.c_str());
    body(&ev, t);
    t.Close(&ev);
}

// The changes a table opened read-only refuses: an update, an append, a new
// tag (with `tags`: the table has a production index) and a rebuild.
inline void refused_changes(zel::Environment* ev, zel::zeldbf& t, bool tags) {
    if (t.GoTo(ev, 1) == 0) t.Update(ev);
    t.Write(ev);
    if (tags) t.add_tag(ev, "MORE", "CITY");
    t.reindex(ev);
}

// The names of the tags the table opened, in list order (an index list
// may change under the walks, so the names are taken first).
inline std::vector<std::string> tag_names(zel::Environment* ev, zel::zeldbf& t) {
    std::vector<std::string> names;
    for (int i = 0; i < t.index_count(); ++i)
        if (zel::ndx* x = t.index_at(i)) names.emplace_back(x->get_dosname(ev));
    return names;
}

// Every tag walked in key order and searched, then record order again.
inline void walk_all_tags(zel::Environment* ev, zel::zeldbf& t, const uint8_t* data, size_t size) {
    for (const std::string& name : tag_names(ev, t))
        if (walk_key_order(ev, t, name.c_str())) search(ev, t, data, size);
    t.use_index(ev, "");
}

// One input of the MDX and CDX targets, the production index `index_name`
// of the table `table_bytes`, through the table: opened read-only (walks and
// searches work, every change is refused); opened for writing (every tag
// walked, searched and checked, appended to, updated, deleted from, changed
// by a second table object that adds and drops a tag, given the tag
// `new_tag` placed after whatever the file claims to hold, packed, checked
// and its first tag dropped); and opened again and checked. The caller then
// walks the input's tags without a table.
inline void run_tag_file(const uint8_t* data, size_t size, const std::vector<unsigned char>& table_bytes,
                         const char* index_name, const char* new_tag) {
    clear_work_dir();
    const std::string table_file = path("t.dbf");
    write_file(table_file, table_bytes.data(), table_bytes.size());
    write_file(path(index_name), data, size);
    with_table(table_file, true, [&](zel::Environment* ev, zel::zeldbf& t) {
        if (t.index_count() == 0) return;
        walk_all_tags(ev, t, data, size);
        refused_changes(ev, t, true);
    });
    std::string memo_text = "memo";
    with_table(table_file, false, [&](zel::Environment* ev, zel::zeldbf& t) {
        if (t.index_count() == 0) return;
        walk_all_tags(ev, t, data, size);
        check_indexes(ev, t);
        const std::vector<std::string> names = tag_names(ev, t);
        edit_records(ev, t, names.front().c_str(), memo_text);
        // A second table object of the process changes the same files and
        // the tag table; the first follows it.
        with_table(table_file, false, [&](zel::Environment* bev, zel::zeldbf& b) {
            std::string other_text = "other";
            if (b.index_count() > 0) edit_records(bev, b, names.front().c_str(), other_text);
            b.add_tag(bev, "OTHER", "CITY");
            walk_all_tags(ev, t, data, size);
            edit_records(ev, t, names.front().c_str(), memo_text);
            b.drop_tag(bev, "OTHER");
            edit_records(ev, t, names.front().c_str(), memo_text);
        });
        t.add_tag(ev, "MORE", new_tag);
        walk_all_tags(ev, t, data, size);
        check_indexes(ev, t);
        t.Pack(ev);
        walk_all_tags(ev, t, data, size);
        check_indexes(ev, t);
        t.drop_tag(ev, names.front().c_str());
        check_indexes(ev, t);
    });
    // Opened again after the writes: what they left is read back.
    with_table(table_file, false, [&](zel::Environment* ev, zel::zeldbf& t) {
        if (t.index_count() == 0) return;
        walk_all_tags(ev, t, data, size);
        check_indexes(ev, t);
    });
    // The input again, as the walks above may have changed the file.
    write_file(path(index_name), data, size);
}

// One input of the NDX and NTX targets: `index_name` the file's name in the
// work directory, File and Index the classes that read its tree alone.
template <class File, class Index>
int run_single_index(const uint8_t* data, size_t size, const char* index_name) {
    static const std::vector<unsigned char> table_bytes = dbftest::build(ndx_fuzz_table());
    clear_work_dir();
    const std::string table_file = path("t.dbf");
    const std::string index_file = path(index_name);
    write_file(table_file, table_bytes.data(), table_bytes.size());
    write_file(index_file, data, size);
    // Read-only: searches and walks work, every change is refused.
    with_table(table_file, true, [&](zel::Environment* ev, zel::zeldbf& t) {
        if (t.attach_index(ev, index_file.c_str()) != 0) return;
        walk_key_order(ev, t, index_file.c_str());
        search(ev, t, data, size);
        refused_changes(ev, t, false);
    });
    std::string memo_text = "memo";
    with_table(table_file, false, [&](zel::Environment* ev, zel::zeldbf& t) {
        if (t.attach_index(ev, index_file.c_str()) != 0) return;
        walk_key_order(ev, t, index_file.c_str());
        search(ev, t, data, size);
        edit_records(ev, t, index_file.c_str(), memo_text);
        walk_key_order(ev, t, index_file.c_str());
        check_indexes(ev, t);
        // A second table object of the process writes the same files; the
        // first follows what it did to the tree.
        with_table(table_file, false, [&](zel::Environment* bev, zel::zeldbf& b) {
            if (b.attach_index(bev, index_file.c_str()) != 0) return;
            std::string other_text = "other";
            edit_records(bev, b, index_file.c_str(), other_text);
            walk_key_order(ev, t, index_file.c_str());
            edit_records(ev, t, index_file.c_str(), memo_text);
            check_indexes(ev, t);
        });
        t.Pack(ev);
        walk_key_order(ev, t, index_file.c_str());
        check_indexes(ev, t);
    });
    {
        // The tree alone, as the index tools read it.
        zel::Environment ev;
        File file;
        file.set_read_only(true);
        if (file.mopen(&ev, index_file.c_str()) == 0) {
            Index x;
            if (x.set_file_only(&ev, &file) == 0) walk_tree_alone(&ev, x);
            x.close_index(&ev);
        }
    }
    return 0;
}

}  // namespace fuzz
