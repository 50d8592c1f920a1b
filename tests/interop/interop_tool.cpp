// Test program for the interop suite, built on the public API:
//   interop_tool dump [--dbase4-length-text-only] FILE   the table as JSON (opened read-only)
//   interop_tool pack [--dbase4-length-text-only] FILE   opens the table for writing and packs it
//   interop_tool edit DIR                      tables changed here, with the
//                                              values each should hold
// JSON: {"fields": [[name, type], ...], "live": [row, ...], "deleted": [row, ...]}
// where a row maps field names to the values as stored: character text without
// trailing blanks, numbers and dates as their text (null when blank), the
// logical letter, memo bytes (every one of them, NUL included). Control bytes
// and bytes from 0x7F up are written as \u00XX, so the JSON holds each byte as
// one character.
#include <zeldbf/zeldbf.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dbf_builder.h"

namespace {

using Row = std::map<std::string, std::optional<std::string>>;

// Holds one table's contents, and to_json gives it the same form whether dump read it from a file
// or an edit function listed it by hand. fields keeps the table's order, while a Row is a
// std::map, so its names come out sorted and both sides agree on their order.
struct Doc {
    std::vector<std::pair<std::string, char>> fields;
    std::vector<Row> live, deleted;
};

std::string quote(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        char buf[8];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            std::snprintf(buf, sizeof(buf), "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

std::string to_json(const Doc& d) {
    std::string out = "{\"fields\": [";
    for (size_t i = 0; i < d.fields.size(); ++i) {
        out += i ? ", [" : "[";
        out += quote(d.fields[i].first);
        out += ", ";
        out += quote(std::string(1, d.fields[i].second));
        out += "]";
    }
    out += "]";
    for (const char* part : {"live", "deleted"}) {
        const auto& rows = std::strcmp(part, "live") == 0 ? d.live : d.deleted;
        out += ", ";
        out += quote(part);
        out += ": [";
        for (size_t r = 0; r < rows.size(); ++r) {
            out += r ? ", {" : "{";
            size_t i = 0;
            for (const auto& [name, value] : rows[r]) {
                out += i++ ? ", " : "";
                out += quote(name);
                out += ": ";
                // A missing value becomes null and an empty string becomes "", which keeps a blank
                // number apart from an empty text or memo.
                out += value ? quote(*value) : "null";
            }
            out += "}";
        }
        out += "]";
    }
    return out + "}\n";
}

// Drops blanks and NUL bytes in any mix, from the end only. The argument is a copy, so the
// caller's string stays as it was.
std::string rstrip(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    return s;
}

// A text of blanks alone gives "", which value_of turns into null; "   -42" gives "-42".
std::string strip(const std::string& s) {
    size_t a = s.find_first_not_of(' ');
    return a == std::string::npos ? "" : rstrip(s.substr(a));
}

// Reads memos through their own buffer and length, and the other types from the field's stored
// bytes. Only N, F and D can give null: a blank text gives "", and so does a memo without a
// buffer.
std::optional<std::string> value_of(zel::Environment& ev, zel::zelfield* f) {
    char type = f->get_type(&ev);
    if (type == 'M') {
        auto* memo = static_cast<zel::zelmemo*>(f);
        const char* t = memo->get_buffer(&ev);
        if (!t) return std::string();
        // The length comes from the memo and not from a search for the first NUL, so a memo with
        // NUL bytes inside is kept whole.
        return std::string(t, static_cast<size_t>(memo->get_memo_length(&ev)));
    }
    std::string raw(f->get(&ev), static_cast<size_t>(f->get_length(&ev)));
    switch (type) {
        case 'N':
        case 'F':
        case 'D': {
            std::string v = strip(raw);
            if (v.empty()) return std::nullopt;
            return v;
        }
        // The letter is not stripped, so a blank logical stays one blank instead of becoming "".
        case 'L': return raw;
        default: return rstrip(raw);
    }
}

// Opens the table; warnings (4 to 7) go to stderr and the table stays open.
bool open_table(zel::Environment& ev, zel::zeldbf& table, const char* file) {
    int16_t rc = table.Open(&ev, file);
    if (rc != 0 && (rc < 4 || rc > 7)) {
        std::fprintf(stderr, "open %s: %d %s\n", file, ev.error_code(), ev.error_message());
        return false;
    }
    if (rc != 0) std::fprintf(stderr, "warning %d: %s\n", ev.error_code(), ev.error_message());
    return true;
}

// Status 1 means the table did not open and 3 that Pack failed; main keeps 2 for a wrong command
// line. The error is printed before Close, which works on the same Environment.
int pack(const char* file) {
    zel::Environment ev;
    zel::zeldbf table;
    if (!open_table(ev, table, file)) return 1;
    int16_t rc = table.Pack(&ev);
    if (rc != 0) std::fprintf(stderr, "pack %s: %d %s\n", file, ev.error_code(), ev.error_message());
    table.Close(&ev);
    return rc == 0 ? 0 : 3;
}

int dump(const char* file) {
    zel::Environment ev;
    zel::zeldbf table;
    // Must come before the open, as the mode decides how the file is opened.
    table.set_read_only(true);
    if (!open_table(ev, table, file)) return 1;
    Doc d;
    for (int32_t i = 0; i < table._get_field_count(&ev); ++i) {
        zel::zelfield* f = table.field(&ev, i);
        d.fields.emplace_back(f->get_name(&ev), f->get_type(&ev));
    }
    // Read hands out deleted records too, so the mark of each record decides which list gets it.
    // Both lists keep the order of reading.
    while (table.Read(&ev) == 0) {
        Row row;
        for (int32_t i = 0; i < table._get_field_count(&ev); ++i) {
            zel::zelfield* f = table.field(&ev, i);
            row[f->get_name(&ev)] = value_of(ev, f);
        }
        (table._get_deleted(&ev) ? d.deleted : d.live).push_back(row);
    }
    table.Close(&ev);
    // Nothing is printed until the whole table is read, so a table that does not open leaves
    // stdout empty.
    std::fputs(to_json(d).c_str(), stdout);
    return 0;
}

// ---- edits ------------------------------------------------------------------------
struct Editor {
    // ev is declared before table, so it is built first and destroyed last; the Close in the
    // destructor needs both.
    zel::Environment ev;
    zel::zeldbf table;
    // Stays set once any step fails. The later steps still run and print their own errors, and the
    // edit functions test it once, after the last step.
    bool failed = false;
    explicit Editor(const std::string& path) {
        // Every nonzero code is a failure here, also the warnings 4 to 7 that open_table lets
        // pass.
        if (table.Open(&ev, path.c_str()) != 0) fail("open");
    }
    ~Editor() { table.Close(&ev); }
    void fail(const char* what) {
        std::fprintf(stderr, "%s failed: %d %s\n", what, ev.error_code(), ev.error_message());
        failed = true;
    }
    // Callers pass lower-case names for fields that the schema declares in upper case. They cast
    // the result to the class of the field's type, so each cast has to agree with the schema.
    zel::zelfield* f(const char* name) { return table.field_by_name(&ev, name); }
    void check(int16_t rc, const char* what) {
        if (rc != 0) fail(what);
    }
};

Row row(std::initializer_list<std::pair<const char*, std::optional<std::string>>> values) {
    Row r;
    for (auto& [k, v] : values) r[k] = v;
    return r;
}

void write_expect(const std::string& path, const Doc& d) {
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // on return.
    std::ofstream(path) << to_json(d);
}

// A plain table: append, update, delete, undelete; one copy packed.
bool edit_plain(const std::string& dir) {
    // Both rounds make the same edits on a new table, and only the second packs it. Inside the
    // loop, pack is this flag and hides the function of that name.
    for (bool pack : {false, true}) {
        std::string name = pack ? "plain_packed" : "plain";
        dbftest::Table t;
        t.fields = dbftest::schema("NAME C 12, QTY N 6, PRICE N 9.2, DAY D, OK L");
        t.records = {{"alpha", "1", "1.50", "20000101", "T"},
                     {"beta", "2", "2.50", "19991231", "F"},
                     {"gamma", "3", "3.50", "20240229", "T"},
                     {"delta", "4", "4.50", "19700101", "F"}};
        dbftest::write_table(dir + "/" + name + ".dbf", t);
        Editor e(dir + "/" + name + ".dbf");
        auto* qty = static_cast<zel::zelnumeric*>(e.f("qty"));
        auto* price = static_cast<zel::zelnumeric*>(e.f("price"));
        auto* day = static_cast<zel::zeldate*>(e.f("day"));
        auto* ok = static_cast<zel::zellogical*>(e.f("ok"));
        e.f("name")->put(&e.ev, "epsilon");
        qty->put_long(&e.ev, -42);
        price->put_float(&e.ev, 1234.25f);
        e.f("day")->put(&e.ev, "20261222");
        ok->put_boolean(&e.ev, 1);
        // Four records were written to the file, so this append becomes record 5 and the next one
        // record 6, the numbers that the steps below count on.
        e.check(e.table.Write(&e.ev), "append");
        e.f("name")->put(&e.ev, "zeta");
        qty->put_long(&e.ev, 0);
        // An empty text blanks the field, which the expected row shows as null, while the quantity
        // 0 above is stored as "0".
        e.f("price")->put(&e.ev, "");
        e.f("day")->put(&e.ev, "");
        ok->put_boolean(&e.ev, 0);
        e.check(e.table.Write(&e.ev), "append");
        e.check(e.table.GoTo(&e.ev, 2), "goto");
        // GoTo loaded record 2, so the fields not put here keep their values: its quantity stays 2
        // and its day 19991231.
        e.f("name")->put(&e.ev, "beta changed");
        // 99.99 has no exact float; the field's two decimals round it back to 99.99. The 1234.25
        // above is exact.
        price->put_float(&e.ev, 99.99f);
        e.check(e.table.Update(&e.ev), "update");
        e.check(e.table.GoTo(&e.ev, 3), "goto");
        // Changes the year alone: 20240229 becomes 20280229, a valid day because 2028 is a leap
        // year too.
        day->put_year(&e.ev, 2028);
        e.check(e.table.Update(&e.ev), "update");
        e.check(e.table.GoTo(&e.ev, 1), "goto");
        e.check(e.table.Delete(&e.ev), "delete");
        e.check(e.table.GoTo(&e.ev, 4), "goto");
        e.check(e.table.Delete(&e.ev), "delete");
        e.check(e.table.Undelete(&e.ev), "undelete");
        e.check(e.table.GoTo(&e.ev, 6), "goto");
        e.check(e.table.Delete(&e.ev), "delete");
        if (pack) e.check(e.table.Pack(&e.ev), "pack");
        // Leaves before the expected values are written, so a failed edit has no new expect file.
        if (e.failed) return false;

        Doc d;
        d.fields = {{"NAME", 'C'}, {"QTY", 'N'}, {"PRICE", 'N'}, {"DAY", 'D'}, {"OK", 'L'}};
        d.live = {row({{"NAME", "beta changed"}, {"QTY", "2"}, {"PRICE", "99.99"}, {"DAY", "19991231"}, {"OK", "F"}}),
                  row({{"NAME", "gamma"}, {"QTY", "3"}, {"PRICE", "3.50"}, {"DAY", "20280229"}, {"OK", "T"}}),
                  row({{"NAME", "delta"}, {"QTY", "4"}, {"PRICE", "4.50"}, {"DAY", "19700101"}, {"OK", "F"}}),
                  row({{"NAME", "epsilon"}, {"QTY", "-42"}, {"PRICE", "1234.25"}, {"DAY", "20261222"}, {"OK", "T"}})};
        // Records 1 and 6 end up deleted, while record 4 was undeleted and is live. Pack removes
        // the two, so the packed copy expects no deleted rows and the same live ones.
        if (!pack)
            d.deleted = {row({{"NAME", "alpha"}, {"QTY", "1"}, {"PRICE", "1.50"}, {"DAY", "20000101"}, {"OK", "T"}}),
                         row({{"NAME", "zeta"}, {"QTY", "0"}, {"PRICE", std::nullopt}, {"DAY", std::nullopt}, {"OK", "F"}})};
        write_expect(dir + "/" + name + ".expect.json", d);
    }
    return true;
}

std::string tag(size_t n) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "t%zu", n);
    return buf;
}

std::vector<std::string> memo_texts() {
    std::vector<std::string> texts;
    // Lengths around a 512-byte block: 504 and the 8-byte header of a dBASE IV memo fill one
    // exactly, and 510 or 511 leave room for two end bytes or one. 100000 needs more than 195
    // blocks.
    for (size_t n : {0, 1, 496, 497, 503, 504, 510, 511, 512, 100000}) {
        std::string s;
        // The length shifts the pattern, so memos of nearby lengths start with different letters
        // (496 with c, 497 with d) and a mix-up shows.
        for (size_t i = 0; i < n; ++i) s += static_cast<char>('a' + (i * 7 + n) % 26);
        texts.push_back(s);
    }
    texts.push_back("line one\r\nline two\r\n");
    texts.push_back("\r\n");
    return texts;
}

// Memo tables of both layouts written here: appends, an update (two memos
// changed, one cleared), a delete and (in the packed copies) a pack. The
// memo4t tables are written with the dBASE IV text-only length setting.
bool edit_memo(const std::string& dir) {
    struct Variant {
        const char* name;
        unsigned char version;
        bool with_header;
        bool pack;
    };
    const Variant variants[] = {
        {"memo3", 0x83, false, false}, {"memo3_packed", 0x83, false, true},
        {"memo4", 0x8B, true, false}, {"memo4_packed", 0x8B, true, true},
        {"memo4t", 0x8B, false, false}, {"memo4t_packed", 0x8B, false, true},
    };
    for (const Variant& v : variants) {
        std::string base = dir + "/" + v.name;
        dbftest::Table t;
        t.version = v.version;
        t.fields = dbftest::schema("ID N 4, NOTE M, TAG C 6");
        dbftest::write_table(base + ".dbf", t);
        if (v.version == 0x83)
            dbftest::write_dbt3(base + ".dbt", {});
        else
            dbftest::write_dbt4(base + ".dbt", {}, 512, v.with_header);
        Editor e(base + ".dbf");
        // Set before the first memo is written, so that the lengths in the file follow the variant
        // and agree with the header setting given to write_dbt4.
        e.table.set_memo_length_includes_header(v.with_header);
        auto texts = memo_texts();
        auto* id = static_cast<zel::zelnumeric*>(e.f("id"));
        for (size_t i = 0; i < texts.size(); ++i) {
            id->put_long(&e.ev, static_cast<int32_t>(i + 1));
            e.f("note")->set_buffer(&e.ev, texts[i].data());
            e.f("tag")->put(&e.ev, tag(i + 1).c_str());
            e.check(e.table.Write(&e.ev), "append");
        }
        // Rewrite two memos out of record order, delete one record.
        std::string changed = "changed memo\r\n";
        // Record 7 shrinks from 510 bytes to 14 and record 2 grows from 1 to 14. texts follows
        // each change, with record r at index r - 1.
        for (int32_t r : {7, 2}) {
            e.check(e.table.GoTo(&e.ev, r), "goto");
            e.f("note")->set_buffer(&e.ev, changed.data());
            e.check(e.table.Update(&e.ev), "update");
            texts[static_cast<size_t>(r - 1)] = changed;
        }
        std::string cleared;
        e.check(e.table.GoTo(&e.ev, 5), "goto");
        e.f("note")->set_buffer(&e.ev, cleared.data());
        e.check(e.table.Update(&e.ev), "update");
        // A cleared memo is expected as "" and not null, as value_of reads it. Record 5 held 503
        // bytes before.
        texts[4] = cleared;
        e.check(e.table.GoTo(&e.ev, 3), "goto");
        e.check(e.table.Delete(&e.ev), "delete");
        if (v.pack) e.check(e.table.Pack(&e.ev), "pack");
        if (e.failed) return false;
        Doc d;
        d.fields = {{"ID", 'N'}, {"NOTE", 'M'}, {"TAG", 'C'}};
        for (size_t i = 0; i < texts.size(); ++i) {
            Row r = row({{"ID", std::to_string(i + 1)}, {"NOTE", texts[i]}, {"TAG", tag(i + 1)}});
            // Index 2 is record 3, the deleted one. The packed copies lose it, but the other rows
            // keep their stored ID, so the IDs run 1, 2, 4 and on.
            if (i == 2) {
                if (!v.pack) d.deleted.push_back(r);
            } else {
                d.live.push_back(r);
            }
        }
        write_expect(base + ".expect.json", d);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    bool is_dump = argc >= 3 && std::strcmp(argv[1], "dump") == 0;
    if (is_dump || (argc >= 3 && std::strcmp(argv[1], "pack") == 0)) {
        int i = 2;
        if (std::strcmp(argv[i], "--dbase4-length-text-only") == 0) {
            zel::set_dbase4_memo_length_includes_header(false);
            ++i;
        }
        // Exactly one argument has to remain. With the option but no file, i is 3 and argc is 3,
        // so the usage text follows.
        if (i + 1 == argc) return is_dump ? dump(argv[i]) : pack(argv[i]);
    }
    if (argc == 3 && std::strcmp(argv[1], "edit") == 0)
        return edit_plain(argv[2]) && edit_memo(argv[2]) ? 0 : 1;
    std::fprintf(stderr, "usage: interop_tool dump|pack [--dbase4-length-text-only] FILE | edit DIR\n");
    return 2;
}
