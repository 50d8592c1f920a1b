// Test helper: a table of records with unique ids and memos derived from the
// ids, written to disk with dbf_builder and read back through the library, so
// the fault, crash and concurrency suites can compare what the files hold
// with what was committed.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <zeldbf/zeldbf.h>

#include <cstdio>
#include <string>
#include <vector>

#include "dbf_builder.h"

namespace tablemodel {

struct Rec {
    int id = 0;
    std::string name;
    std::string memo;
    bool deleted = false;
    bool operator==(const Rec&) const = default;
};

inline bool has_memo(unsigned char version) { return version == 0x83 || version == 0x8B; }

// The indexes of the index scenarios over a table of ID N 8, NAME C 10: a
// production index of three tags (TNAME, TID, TBOTH), or two NDX files in
// `dir` (a.ndx over NAME, b.ndx over ID). The table's production flag must
// already say which.
inline void make_scenario_indexes(const std::string& table, const std::string& dir, bool with_mdx) {
    zel::Environment ev;
    if (with_mdx) {
        zel::mdx maker;
        maker.create(&ev, table.c_str());
    }
    zel::zeldbf z;
    EXPECT_EQ(z.Open(&ev, table.c_str()), 0);
    if (with_mdx) {
        EXPECT_EQ(z.add_tag(&ev, "TNAME", "NAME"), 0);
        EXPECT_EQ(z.add_tag(&ev, "TID", "ID"), 0);
        EXPECT_EQ(z.add_tag(&ev, "TBOTH", "NAME+ID"), 0);
    } else {
        EXPECT_EQ(z.createindex(&ev, (dir + "/a.ndx").c_str(), "NAME"), 0);
        EXPECT_EQ(z.createindex(&ev, (dir + "/b.ndx").c_str(), "ID"), 0);
    }
    z.Close(&ev);
}

// The memo of a record: derived from its id, of a length that varies with the
// id (some take several blocks, every fifth is empty).
inline std::string memo_of(int id, const char* tag = "m") {
    if (id % 5 == 4) return "";
    size_t len = 12 + static_cast<size_t>(id * 37 % 700);
    std::string unit = std::string(tag) + std::to_string(id) + ";";
    std::string out;
    while (out.size() < len) out += unit;
    out.resize(len);
    return out;
}

inline std::string name_of(int id) { return "N" + std::to_string(id); }

inline const char* schema_text(unsigned char version) {
    return has_memo(version) ? "ID N 8, NAME C 10, NOTE M" : "ID N 8, NAME C 10";
}

// Writes DIR/t.dbf (and DIR/t.dbt for the memo versions) holding `recs`.
inline void write_tables(const std::string& dir, unsigned char version, const std::vector<Rec>& recs) {
    dbftest::Table t;
    t.version = version;
    t.fields = dbftest::schema(schema_text(version));
    std::vector<std::string> texts;
    for (const Rec& r : recs)
        if (!r.memo.empty()) texts.push_back(r.memo);
    std::vector<int> blocks;
    if (version == 0x83) blocks = dbftest::write_dbt3(dir + "/t.dbt", texts);
    if (version == 0x8B) blocks = dbftest::write_dbt4(dir + "/t.dbt", texts);
    size_t next = 0;
    for (const Rec& r : recs) {
        std::vector<std::string> row = {std::to_string(r.id), r.name};
        if (has_memo(version)) row.push_back(r.memo.empty() ? "" : std::to_string(blocks[next++]));
        t.records.push_back(row);
        t.deleted.push_back(r.deleted);
    }
    dbftest::write_table(dir + "/t.dbf", t);
}

// The current record as the field objects show it.
inline Rec current(zel::Environment* ev, zel::zeldbf* t, bool memo) {
    Rec r;
    r.id = static_cast<zel::zelnumeric*>(t->field_by_name(ev, "ID"))->get_long(ev);
    const char* n = t->field_by_name(ev, "NAME")->get(ev);
    r.name = n ? n : "";
    while (!r.name.empty() && r.name.back() == ' ') r.name.pop_back();
    if (memo) {
        auto* m = static_cast<zel::zelmemo*>(t->field_by_name(ev, "NOTE"));
        const char* b = m->get_buffer(ev);
        int32_t len = m->get_memo_length(ev);
        r.memo = b && len > 0 ? std::string(b, static_cast<size_t>(len)) : "";
    }
    r.deleted = t->_get_deleted(ev) != 0;
    return r;
}

// Every record of an open table, by GoTo; false (with `why`) when one cannot
// be read.
inline bool read_all(zel::Environment* ev, zel::zeldbf* t, bool memo, std::vector<Rec>& out,
                     std::string* why = nullptr) {
    out.clear();
    int32_t n = t->_get_record_count(ev);
    for (int32_t i = 1; i <= n; ++i) {
        int16_t rc = t->GoTo(ev, i);
        if (rc != 0) {
            if (why) *why = "GoTo(" + std::to_string(i) + ") = " + std::to_string(rc) + " " + t->message();
            return false;
        }
        out.push_back(current(ev, t, memo));
    }
    return true;
}

inline std::vector<Rec> live_of(const std::vector<Rec>& recs) {
    std::vector<Rec> out;
    for (const Rec& r : recs)
        if (!r.deleted) out.push_back(r);
    return out;
}

inline std::string describe(const std::vector<Rec>& recs, size_t max = 12) {
    std::string s = std::to_string(recs.size()) + " records:";
    for (size_t i = 0; i < recs.size() && i < max; ++i) {
        const Rec& r = recs[i];
        s += " [" + std::string(r.deleted ? "*" : "") + std::to_string(r.id) + " " + r.name + " memo " +
             std::to_string(r.memo.size()) + "B";
        if (!r.memo.empty()) s += " '" + r.memo.substr(0, 12) + "'";
        s += "]";
    }
    if (recs.size() > max) s += " ...";
    return s;
}

// Names in `dir` other than the table and its memo file.
inline std::vector<std::string> leftovers(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != ".." && n != "t.dbf" && n != "t.dbt") out.push_back(n);
        }
        ::closedir(d);
    }
    return out;
}

inline std::string join(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += (s.empty() ? "" : ", ") + x;
    return s;
}

// The header's record count against the bytes the file holds: "" when the
// file holds every record the header counts.
inline std::string header_problem(const std::string& path) {
    std::vector<unsigned char> b = dbftest::read_file(path);
    if (b.size() < 32) return "file of " + std::to_string(b.size()) + " bytes";
    uint32_t count = dbftest::le32(b, 4);
    uint16_t hl = dbftest::le16(b, 8), rl = dbftest::le16(b, 10);
    uint64_t need = hl + static_cast<uint64_t>(count) * rl;
    if (b.size() < need)
        return "header counts " + std::to_string(count) + " records, file of " + std::to_string(b.size()) +
               " bytes holds " + std::to_string(rl ? (b.size() - hl) / rl : 0);
    return "";
}

}  // namespace tablemodel
