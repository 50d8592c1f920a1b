// zdbf: shows the structure and the records of a DBF table.
//   zdbf info FILE
//   zdbf dump FILE [--fields A,B] [--skip-deleted] [--memo-width N]
//   zdbf create | sort | export | import | pack ...  (zdbf COMMAND --help)
#include <zeldbf/zeldbf.h>

#include <cctype>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

const char* kUsage =
    "usage: zdbf [--dbase4-length] COMMAND FILE [options]\n"
    "\n"
    "commands:\n"
    "  info FILE   the table's version, date, counts, lengths, fields and memo file\n"
    "  dump FILE   one line per record: number, deletion mark, every field's value\n"
    "  index create TABLE FILE.ndx EXPR   create and fill an NDX index\n"
    "  index dump FILE.ndx                anchor fields, then every key and record\n"
    "  index check TABLE FILE.ndx...      tree shape, key order, one entry per record\n"
    "  index tags TABLE                   the tags of the table's production index\n"
    "  index add-tag TABLE NAME EXPR      define and fill a tag of the production index\n"
    "  index drop-tag TABLE NAME          drop a tag of the production index\n"
    "  find TABLE FILE.ndx KEY            the first record whose key is not below KEY\n"
    "  (FILE.ndx may also name a tag of the table's production index)\n"
    "  create FILE FIELDS | --like OTHER  a new empty table\n"
    "  sort TABLE OUT KEYS                a copy of TABLE in the order of KEYS\n"
    "  export TABLE OUT (--csv | --delimiter C)   records as delimited text\n"
    "  import TABLE IN (--csv | --delimiter C)    records appended from delimited text\n"
    "  pack TABLE [FILE.ndx...]           remove deleted records (memo file, indexes too)\n"
    "\n"
    "  --dbase4-length  dBASE IV memo length words count the 8 block header bytes\n"
    "                   (as dBASE IV writes them)\n"
    "  zdbf COMMAND --help  shows the options of a command\n";

const char* kInfoUsage =
    "usage: zdbf info FILE\n"
    "Prints the version byte and flavour, the date of last update, the record count,\n"
    "header and record length, every field (name, type, length, decimals), the memo\n"
    "file (name, layout, block size) and the production index flag.\n";

const char* kDumpUsage =
    "usage: zdbf dump FILE [--fields NAME,NAME] [--skip-deleted] [--memo-width N]\n"
    "Prints one line per record: its number, '*' for a deleted record (else a blank),\n"
    "then every field's value separated by '|'. Memo texts are shown with CR, LF,\n"
    "tab and '\\' escaped.\n"
    "  --fields NAME,...  only these fields, in this order\n"
    "  --skip-deleted     leave out deleted records\n"
    "  --memo-width N     cut memo texts to N characters\n"
    "  --index FILE.ndx   records in the order of that NDX index (or tag of the\n"
    "                     table's production index)\n";

const char* kIndexUsage =
    "usage: zdbf index create TABLE FILE.ndx EXPR\n"
    "       zdbf index dump FILE.ndx\n"
    "       zdbf index check TABLE FILE.ndx [FILE.ndx...]\n"
    "       zdbf index dump (TABLE | FILE.mdx) TAG\n"
    "       zdbf index tags TABLE\n"
    "       zdbf index add-tag TABLE NAME EXPR\n"
    "       zdbf index drop-tag TABLE NAME\n"
    "create: makes FILE.ndx over the fields named in EXPR (NAME+CITY) and fills it.\n"
    "dump:   prints the anchor (root, next block, key length, keys per node, type,\n"
    "        entry size, unique flag, key expression), then one line per entry in\n"
    "        key order: the key ('|' around character keys, the value of a numeric\n"
    "        key) and its record number.\n"
    "check:  checks every index against the table: the tree is well formed, keys\n"
    "        ascend, every record has exactly one entry with its current key, no\n"
    "        entry names a missing record. Exit status 0 only when all of that holds.\n"
    "        A name that is a tag of the table's production index checks that tag;\n"
    "        check TABLE alone checks every tag.\n"
    "tags:   one line per tag of the production index: name, key expression, key\n"
    "        type (C or N; dBASE IV numeric or date keys are shown as such), key\n"
    "        length and 'unique' or '-'.\n"
    "add-tag: defines tag NAME over EXPR in TABLE's production index and fills it.\n"
    "drop-tag: removes tag NAME; the tags behind it move down a slot.\n";

const char* kFindUsage =
    "usage: zdbf find TABLE FILE.ndx KEY\n"
    "Prints the first record whose key in FILE.ndx is not below KEY (a shorter\n"
    "character key matches every key that begins with it; a numeric index takes a\n"
    "number, one over a date field a date as YYYYMMDD), as dump prints it. Exit\n"
    "status 1 when there is none.\n";

int report(zel::Environment& ev, const char* what) {
    std::fprintf(stderr, "zdbf: %s: error %d: %s\n", what, ev.error_code(), ev.error_message());
    return 1;
}

const char* flavour(unsigned char version, bool dbase_iv) {
    switch (version) {
        case 0x03: return dbase_iv ? "dBASE IV without memo" : "dBASE III without memo";
        case 0x83: return "dBASE III with memo";
        case 0x8B: return "dBASE IV with memo";
        default: return "unsupported version, read as a table without memo";
    }
}

// Warnings after which a table can be used: unsupported version, memo file
// or production index missing, fewer records than the header counts.
bool usable(int16_t rc) {
    return rc == 0 || rc == 4 || rc == 5 || rc == 7 || rc == zel::index_codes::kProductionIndexMissing;
}

// Commands that only read open the table read-only: the files stay
// byte-identical.
int open_table(zel::Environment& ev, zel::zeldbf& table, const char* file) {
    table.set_read_only(true);
    int16_t rc = table.Open(&ev, file);
    if (rc != 0 && rc != 4 && rc != 5 && rc != 6 && rc != 7 && rc != zel::index_codes::kProductionIndexMissing)
        return report(ev, file);
    if (rc != 0) std::fprintf(stderr, "zdbf: warning %d: %s\n", ev.error_code(), ev.error_message());
    return 0;
}

int info(const char* file) {
    zel::Environment ev;
    zel::zeldbf table;
    if (open_table(ev, table, file) != 0) {
        table.Close(&ev);
        return 1;
    }
    const unsigned char* h = table.get_header(&ev);
    std::printf("file:              %s\n", file);
    std::printf("version:           0x%02X (%s)\n", h[0], flavour(h[0], table.is_dbase_iv()));
    std::printf("last update:       %04d-%02d-%02d\n", 1900 + h[1], h[2], h[3]);
    std::printf("records:           %d\n", table._get_record_count(&ev));
    std::printf("header length:     %d\n", h[8] | (h[9] << 8));
    std::printf("record length:     %d\n", h[10] | (h[11] << 8));
    std::printf("production index:  %s\n", h[28] ? "yes" : "no");
    zel::MemoFileInfo memo{};
    if (table.memo_file_info(&memo))
        std::printf("memo file:         %s (%s layout, %d-byte blocks%s%s)\n", memo.path,
                    memo.dbase_iv_layout ? "dBASE IV" : "dBASE III", memo.block_size,
                    memo.length_includes_header ? ", lengths include header" : "",
                    memo.open ? "" : ", not open");
    else
        std::printf("memo file:         none\n");
    std::printf("fields:            %d\n", table._get_field_count(&ev));
    std::printf("  %-10s %-4s %6s %4s\n", "name", "type", "length", "dec");
    for (int32_t i = 0; i < table._get_field_count(&ev); ++i) {
        zel::zelfield* f = table.field(&ev, i);
        char type = f->get_type(&ev);
        std::printf("  %-10s %-4c %6d %4d\n", f->get_name(&ev), type >= 0x20 ? type : '?',
                    f->get_length(&ev), f->get_dec_point(&ev));
    }
    table.Close(&ev);
    return 0;
}

// Memo bytes on one line: CR, LF, tab and backslash as \r \n \t \\, other
// control bytes (NUL included) as \xNN.
std::string escape_memo(const char* text, size_t length, long width) {
    std::string out;
    size_t shown = 0;
    for (size_t i = 0; i < length && (width < 0 || shown < static_cast<size_t>(width)); ++i, ++shown) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\\': out += "\\\\"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char hex[8];
                    std::snprintf(hex, sizeof(hex), "\\x%02X", c);
                    out += hex;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

// A tag of the table's production index of that name, or null.
zel::mdx* tag_named(zel::Environment& ev, zel::zeldbf& table, const char* name) {
    for (int i = 0; i < table.index_count(); ++i) {
        auto* t = dynamic_cast<zel::mdx*>(table.index_at(i));
        if (t && t->ready() && strcasecmp(t->get_dosname(&ev), name) == 0) return t;
    }
    return nullptr;
}

// Makes `name` the table's active index: a tag of its production index, or
// else an NDX file attached for it.
bool use_named_index(zel::Environment& ev, zel::zeldbf& table, const char* name) {
    if (tag_named(ev, table, name)) return table.use_index(&ev, name) != 0;
    return table.attach_index(&ev, name) == 0 && table.use_index(&ev, name) != 0;
}

int dump(const char* file, int argc, char** argv) {
    std::vector<std::string> names;
    bool skip_deleted = false;
    long memo_width = -1;
    const char* index_file = nullptr;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--skip-deleted") {
            skip_deleted = true;
        } else if (a == "--fields" && i + 1 < argc) {
            std::string list = argv[++i];
            size_t start = 0;
            while (start <= list.size()) {
                size_t comma = list.find(',', start);
                if (comma == std::string::npos) comma = list.size();
                if (comma > start) names.push_back(list.substr(start, comma - start));
                start = comma + 1;
            }
        } else if (a == "--index" && i + 1 < argc) {
            index_file = argv[++i];
        } else if (a == "--memo-width" && i + 1 < argc) {
            char* end = nullptr;
            memo_width = std::strtol(argv[++i], &end, 10);
            if (*end || memo_width < 0) {
                std::fprintf(stderr, "zdbf: --memo-width needs a number of characters\n");
                return 2;
            }
        } else {
            std::fprintf(stderr, "zdbf: unknown option '%s'\n%s", a.c_str(), kDumpUsage);
            return 2;
        }
    }
    zel::Environment ev;
    zel::zeldbf table;
    if (open_table(ev, table, file) != 0) {
        table.Close(&ev);
        return 1;
    }
    if (index_file && !use_named_index(ev, table, index_file)) {
        report(ev, index_file);
        table.Close(&ev);
        return 1;
    }
    std::vector<zel::zelfield*> fields;
    if (names.empty()) {
        for (int32_t i = 0; i < table._get_field_count(&ev); ++i) fields.push_back(table.field(&ev, i));
    } else {
        for (const std::string& n : names) {
            zel::zelfield* f = table.field_by_name(&ev, n.c_str());
            if (!f) {
                std::fprintf(stderr, "zdbf: no field named '%s' in %s\n", n.c_str(), file);
                table.Close(&ev);
                return 1;
            }
            fields.push_back(f);
        }
    }
    while (table.Read(&ev) == 0) {
        bool deleted = table._get_deleted(&ev) != 0;
        if (deleted && skip_deleted) continue;
        std::printf("%d %c", table._get_current_record(&ev), deleted ? '*' : ' ');
        for (zel::zelfield* f : fields) {
            std::fputc('|', stdout);
            if (f->get_type(&ev) == 'M') {
                auto* memo = static_cast<zel::zelmemo*>(f);
                const char* text = memo->get_buffer(&ev);
                size_t length = text ? static_cast<size_t>(memo->get_memo_length(&ev)) : 0;
                std::fputs(escape_memo(text ? text : "", length, memo_width).c_str(), stdout);
            } else {
                const char* v = f->get(&ev);
                std::fwrite(v, 1, v ? std::strlen(v) : 0, stdout);
            }
        }
        std::fputc('\n', stdout);
    }
    table.Close(&ev);
    return 0;
}

void print_record(zel::Environment& ev, zel::zeldbf& table) {
    std::printf("%d %c", table._get_current_record(&ev), table._get_deleted(&ev) ? '*' : ' ');
    for (int32_t i = 0; i < table._get_field_count(&ev); ++i) {
        zel::zelfield* f = table.field(&ev, i);
        std::fputc('|', stdout);
        if (f->get_type(&ev) == 'M') continue;
        const char* v = f->get(&ev);
        std::fwrite(v, 1, v ? std::strlen(v) : 0, stdout);
    }
    std::fputc('\n', stdout);
}

int index_create(const char* table_file, const char* index_file, const char* expression) {
    zel::Environment ev;
    zel::zeldbf table;
    int16_t rc = table.Open(&ev, table_file);
    if (!usable(rc)) {
        report(ev, table_file);
        table.Close(&ev);
        return 1;
    }
    rc = table.createindex(&ev, index_file, expression);
    if (rc != 0) report(ev, index_file);
    int16_t crc = table.Close(&ev);
    if (crc != 0 && rc == 0) return report(ev, table_file);
    return rc != 0 ? 1 : 0;
}

// Every key and record number of an index in key order: a numeric key as
// its value, a character key between bars with control bytes escaped.
int16_t print_entries(zel::Environment& ev, zel::ndx& index, bool numeric, size_t key_length) {
    struct Printer {
        bool numeric;
        size_t length;
    } printer{numeric, key_length};
    return index.walk(
        &ev,
        [](void* ctx, const unsigned char* key, int32_t record) {
            auto* p = static_cast<Printer*>(ctx);
            if (p->numeric) {
                double v;
                std::memcpy(&v, key, 8);
                std::printf("%.17g %d\n", v, record);
            } else {
                std::fputc('|', stdout);
                std::fputs(escape_memo(reinterpret_cast<const char*>(key), p->length, -1).c_str(), stdout);
                std::printf("| %d\n", record);
            }
            return true;
        },
        &printer);
}

int index_dump(const char* index_file) {
    zel::Environment ev;
    auto* file = zel::som_new<zel::ndxfile>();
    file->set_read_only(true);
    if (file->mopen(&ev, index_file) != 0) {
        delete file;
        return report(ev, index_file);
    }
    zel::ndx index;
    index.adopt_nfile(true);
    if (index.set_file_only(&ev, file) != 0) return report(ev, index_file);
    const unsigned char* a = index.anchor();
    auto u16 = [a](int at) { return static_cast<unsigned>(a[at] | (a[at + 1] << 8)); };
    auto u32 = [a](int at) {
        return static_cast<unsigned long>(a[at]) | (static_cast<unsigned long>(a[at + 1]) << 8) |
               (static_cast<unsigned long>(a[at + 2]) << 16) | (static_cast<unsigned long>(a[at + 3]) << 24);
    };
    const bool numeric = u16(16) != 0;
    std::printf("root block: %lu\nnext block: %lu\nkey length: %u\nkeys per node: %u\n", u32(0), u32(4),
                u16(12), u16(14));
    std::printf("key type: %s\nentry size: %u\nunique: %s\nkey expression: %s\n",
                numeric ? "numeric" : "character", u16(18), a[23] ? "yes" : "no", index.key_expression());
    int16_t rc = print_entries(ev, index, numeric, u16(12));
    if (rc != 0) return report(ev, index_file);
    return 0;
}

// False (with a message) when the table has a production index of which
// the MDX file or a tag could not be opened.
bool production_index_whole(zel::Environment& ev, zel::zeldbf& table, const char* table_file) {
    if (table.get_header(&ev)[28] == 0) return true;
    zel::mdxfile* file = table.production_index();
    int kept = 0;
    for (int i = 0; i < table.index_count(); ++i)
        if (auto* t = dynamic_cast<zel::mdx*>(table.index_at(i)); t && t->ready() && t->get_mfile() == file) ++kept;
    if (file && kept == file->get_tag_count(&ev)) return true;
    std::fprintf(stderr, "zdbf: %s: production index %s\n", table_file,
                 file ? "has tags that cannot be opened" : "cannot be opened");
    return false;
}

int index_check(const char* table_file, int count, char** files) {
    zel::Environment ev;
    zel::zeldbf table;
    if (open_table(ev, table, table_file) != 0) {
        table.Close(&ev);
        return 1;
    }
    int status = production_index_whole(ev, table, table_file) ? 0 : 1;
    int checked = 0;
    std::vector<zel::mdx*> every_tag;
    if (count == 0)
        for (int i = 0; i < table.index_count(); ++i)
            if (auto* t = dynamic_cast<zel::mdx*>(table.index_at(i)); t && t->ready()) every_tag.push_back(t);
    for (zel::mdx* t : every_tag) {
        std::string problems;
        ++checked;
        if (t->check(&ev, &table, &problems)) {
            std::printf("%s: ok\n", t->get_dosname(&ev));
        } else {
            std::printf("%s: damaged\n%s", t->get_dosname(&ev), problems.c_str());
            status = 1;
        }
    }
    for (int i = 0; i < count; ++i) {
        if (zel::mdx* t = tag_named(ev, table, files[i])) {
            std::string problems;
            ++checked;
            if (t->check(&ev, &table, &problems)) {
                std::printf("%s: ok\n", files[i]);
            } else {
                std::printf("%s: damaged\n%s", files[i], problems.c_str());
                status = 1;
            }
            continue;
        }
        if (table.attach_index(&ev, files[i]) != 0) {
            std::printf("%s: cannot be attached: error %d: %s\n", files[i], ev.error_code(), ev.error_message());
            status = 1;
            continue;
        }
        zel::ndx* index = table.index_at(table.index_count() - 1);
        std::string problems;
        ++checked;
        if (index->check(&ev, &table, &problems)) {
            std::printf("%s: ok\n", files[i]);
        } else {
            std::printf("%s: damaged\n%s", files[i], problems.c_str());
            status = 1;
        }
    }
    if (checked == 0) {
        std::fprintf(stderr, "zdbf: %s: no index checked\n", table_file);
        status = 1;
    }
    table.Close(&ev);
    return status;
}

int find_key(const char* table_file, const char* index_file, const char* key) {
    zel::Environment ev;
    zel::zeldbf table;
    if (open_table(ev, table, table_file) != 0) {
        table.Close(&ev);
        return 1;
    }
    if (!use_named_index(ev, table, index_file)) {
        report(ev, index_file);
        table.Close(&ev);
        return 1;
    }
    int16_t rc = table.find(&ev, key);
    if (rc == 0) print_record(ev, table);
    else std::fprintf(stderr, "zdbf: %s: %s\n", key, ev.error_message());
    table.Close(&ev);
    return rc == 0 ? 0 : 1;
}

// ---- create, sort, export, import, pack -----------------------------------------------
const char* kCreateUsage =
    "usage: zdbf create FILE FIELDS [--no-production-index | --memo3 | --memo4]\n"
    "       zdbf create FILE --like OTHER.dbf [--drop A,B] [--add FIELDS] [same options]\n"
    "Writes a new empty table. FIELDS is a comma-separated list of NAME:TYPE[:LEN[:DEC]],\n"
    "e.g. NAME:C:20,AGE:N:3,BALANCE:N:10:2,BORN:D,OK:L,NOTE:M (types C N F D L M; C,\n"
    "N and F need a length; the added lengths may total at most 256 bytes).\n"
    "The production index flag is set unless --no-production-index is given; with a\n"
    "memo column it decides the memo layout: dBASE IV (flag set, version 0x8B) or\n"
    "dBASE III (flag clear, 0x83). --memo4 and --memo3 choose the layout (and so the\n"
    "flag). --like copies the columns and header of OTHER.dbf (no records); --drop\n"
    "leaves columns out, --add appends new ones. FILE must not exist.\n";

const char* kSortUsage =
    "usage: zdbf sort TABLE OUT KEYS\n"
    "Writes OUT, a copy of TABLE with every record (deleted ones too) in the order of\n"
    "KEYS: field names joined by + or -, each optionally led by its direction\n"
    "(-AMOUNT+NAME: AMOUNT descending, then NAME ascending). A table with memo\n"
    "columns gets a copy of its memo file beside OUT.\n";

const char* kExportUsage =
    "usage: zdbf export TABLE OUT (--delimiter C | --csv)\n"
    "--delimiter C: one line per record, the field texts separated by the byte C\n"
    "  (\\t or tab for a tab), CR LF line ends, no header, no quoting.\n"
    "--csv: RFC 4180 CSV with a header line of field names; values without\n"
    "  trailing blanks, quoted where needed.\n";

const char* kImportUsage =
    "usage: zdbf import TABLE IN (--delimiter C | --csv)\n"
    "Appends one record per line of IN, in the format export writes. With --csv the\n"
    "header line's names are matched to the fields (any order; fields it does not\n"
    "name are left blank).\n";

const char* kPackUsage =
    "usage: zdbf pack TABLE [FILE.ndx...]\n"
    "Removes the deleted records of TABLE, packs its memo file and rebuilds its\n"
    "production index and the NDX indexes named.\n";


bool parse_delimiter(const char* text, char* out) {
    std::string t = text;
    if (t == "\\t" || t == "tab") *out = '\t';
    else if (t.size() == 1) *out = t[0];
    else return false;
    return true;
}

// NAME:TYPE[:LEN[:DEC]] -> a new field object, or null with a message.
zel::zelfield* make_field(zel::Environment& ev, const std::string& field_text, std::string* why) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t colon = field_text.find(':', start);
        parts.push_back(field_text.substr(start, colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    if (parts.size() < 2 || parts[1].size() != 1) {
        *why = "field '" + field_text + "': expected NAME:TYPE[:LEN[:DEC]]";
        return nullptr;
    }
    std::string name = parts[0];
    char type = static_cast<char>(std::toupper(static_cast<unsigned char>(parts[1][0])));
    auto number = [&](size_t i, long* value) {
        if (i >= parts.size()) return false;
        char* end = nullptr;
        *value = std::strtol(parts[i].c_str(), &end, 10);
        return !parts[i].empty() && *end == '\0';
    };
    long length = 0, decimals = 0;
    bool has_length = number(2, &length);
    if (parts.size() > 2 && !has_length) {
        *why = "field '" + field_text + "': bad length";
        return nullptr;
    }
    if (parts.size() > 3 && !number(3, &decimals)) {
        *why = "field '" + field_text + "': bad decimals";
        return nullptr;
    }
    std::vector<char> checked(name.begin(), name.end());
    checked.push_back('\0');
    zel::zelfield probe;
    if (probe.add_field(&ev, checked.data()) != 0) {
        *why = "field '" + field_text + "': bad name (a letter, then letters, digits or _, at most 10)";
        return nullptr;
    }
    switch (type) {
        case 'C':
            if (!has_length || length < 1 || length > 255 || parts.size() > 3) break;
            {
                auto* f = zel::som_new<zel::zelcharacter>();
                f->define(&ev, checked.data(), static_cast<int16_t>(length));
                return f;
            }
        case 'N':
        case 'F':
            if (!has_length || length < 1 || length > 255 || decimals < 0 ||
                (decimals > 0 && decimals > length - 2) || parts.size() > 4)
                break;
            {
                auto* f = zel::som_new<zel::zelnumeric>();
                f->define(&ev, checked.data(), static_cast<int16_t>(length), static_cast<int16_t>(decimals));
                if (type == 'F') f->set_type(&ev, 'F');
                return f;
            }
        case 'D':
        case 'L':
        case 'M':
            if (parts.size() > 2) break;
            if (type == 'D') {
                auto* f = zel::som_new<zel::zeldate>();
                f->define(&ev, checked.data());
                return f;
            }
            if (type == 'L') {
                auto* f = zel::som_new<zel::zellogical>();
                f->define(&ev, checked.data());
                return f;
            }
            {
                auto* f = zel::som_new<zel::zelmemo>();
                f->define(&ev, checked.data());
                return f;
            }
        default:
            *why = "field '" + field_text + "': unknown type (C, N, F, D, L or M)";
            return nullptr;
    }
    *why = "field '" + field_text + "': bad length or decimals for its type";
    return nullptr;
}

std::vector<std::string> split_list(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        std::string item = text.substr(start, comma - start);
        if (!item.empty()) out.push_back(item);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

int create_table(int argc, char** argv) {
    if (argc < 2) {
        std::fputs(kCreateUsage, stderr);
        return 2;
    }
    const char* file = argv[0];
    std::string fields_text, like, drop, add;
    int production = -1;  // -1: as the definition starts
    int i = 1;
    if (std::strcmp(argv[1], "--like") == 0) {
        if (argc < 3) {
            std::fputs(kCreateUsage, stderr);
            return 2;
        }
        like = argv[2];
        i = 3;
    } else {
        fields_text = argv[1];
        i = 2;
    }
    for (; i < argc; ++i) {
        std::string a = argv[i];
        int want = -1;
        if (a == "--no-production-index" || a == "--memo3") want = 0;
        else if (a == "--production-index" || a == "--memo4") want = 1;
        else if (a == "--drop" && !like.empty() && i + 1 < argc) drop = argv[++i];
        else if (a == "--add" && !like.empty() && i + 1 < argc) add = argv[++i];
        else {
            std::fprintf(stderr, "zdbf: unknown option '%s'\n%s", a.c_str(), kCreateUsage);
            return 2;
        }
        if (want >= 0) {
            if (production >= 0 && production != want) {
                std::fprintf(stderr, "zdbf: conflicting options\n%s", kCreateUsage);
                return 2;
            }
            production = want;
        }
    }
    zel::Environment ev;
    zel::zeldbf table;
    std::vector<std::unique_ptr<zel::zelfield>> fields;
    std::string why;
    for (const std::string& field_text : split_list(like.empty() ? fields_text : add)) {
        zel::zelfield* f = make_field(ev, field_text, &why);
        if (!f) {
            std::fprintf(stderr, "zdbf: %s\n", why.c_str());
            return 2;
        }
        fields.emplace_back(f);
    }
    if (like.empty() && fields.empty()) {
        std::fprintf(stderr, "zdbf: no fields given\n%s", kCreateUsage);
        return 2;
    }
    zel::zeldbf source;
    int16_t rc;
    size_t next = 0;
    if (like.empty()) {
        rc = table.defineDBF(&ev, nullptr, file, fields[0].get());
        if (rc == 0) fields[next++].release();
    } else {
        source.set_read_only(true);
        rc = source.Open(&ev, like.c_str());
        if (!usable(rc)) {
            report(ev, like.c_str());
            source.Close(&ev);
            return 1;
        }
        rc = table.defineDBFusing(&ev, nullptr, file, &source);
        if (rc == 4) rc = 0;
        for (const std::string& name : split_list(drop)) {
            if (rc != 0) break;
            zel::zelfield* f = table.field_by_name(&ev, name.c_str());
            if (f) f->set_status(&ev, 'D');
            if (!f || table.dropfld(&ev, f) != 0) {
                std::fprintf(stderr, "zdbf: --drop %s: no such field in %s\n", name.c_str(), like.c_str());
                source.Close(&ev);
                return 1;
            }
        }
    }
    if (rc == zel::zeldbf::kNameExists) {
        std::fprintf(stderr, "zdbf: %s: %s\n", file, table.message());
        source.Close(&ev);
        return 1;
    }
    for (; rc == 0 && next < fields.size(); ++next) {
        rc = table.addfld(&ev, fields[next].get());
        if (rc == 0) fields[next].release();
    }
    if (rc == 0 && production >= 0) table.get_header(&ev)[28] = static_cast<unsigned char>(production);
    if (rc == 0) rc = table.DBFdefined(&ev);
    source.Close(&ev);
    if (rc == zel::zeldbf::kNoProductionIndex) {
        std::fprintf(stderr, "zdbf: warning %d: %s\n", ev.error_code(), ev.error_message());
        rc = 0;
    }
    if (rc != 0) report(ev, file);
    table.Close(&ev);
    return rc != 0 ? 1 : 0;
}

int sort_table(const char* table_file, const char* out, const char* keys) {
    zel::Environment ev;
    zel::zeldbf table;
    if (open_table(ev, table, table_file) != 0) {
        table.Close(&ev);
        return 1;
    }
    int16_t rc = table.sort(&ev, out, keys);
    if (rc != 0) report(ev, out);
    table.Close(&ev);
    return rc != 0 ? 1 : 0;
}

int delimited(bool is_export, int argc, char** argv) {
    const char* usage = is_export ? kExportUsage : kImportUsage;
    bool csv = false;
    char delimiter = 0;
    bool have = false;
    if (argc == 3 && std::strcmp(argv[2], "--csv") == 0) {
        csv = have = true;
    } else if (argc == 4 && std::strcmp(argv[2], "--delimiter") == 0) {
        have = parse_delimiter(argv[3], &delimiter);
    }
    if (!have) {
        std::fputs(usage, stderr);
        return 2;
    }
    zel::Environment ev;
    zel::zeldbf table;
    int16_t rc;
    if (is_export) {
        if (open_table(ev, table, argv[0]) != 0) {
            table.Close(&ev);
            return 1;
        }
        rc = csv ? table.export_csv(&ev, argv[1]) : table.export_(&ev, argv[1], delimiter);
    } else {
        rc = table.Open(&ev, argv[0]);
        if (!usable(rc)) {
            report(ev, argv[0]);
            table.Close(&ev);
            return 1;
        }
        rc = csv ? table.import_csv(&ev, argv[1]) : table.import(&ev, argv[1], delimiter);
    }
    if (rc != 0) report(ev, argv[1]);
    int16_t crc = table.Close(&ev);
    if (crc != 0 && rc == 0) return report(ev, argv[0]);
    return rc != 0 ? 1 : 0;
}

int pack_table(int argc, char** argv) {
    zel::Environment ev;
    zel::zeldbf table;
    int16_t rc = table.Open(&ev, argv[0]);
    if (!usable(rc)) {
        report(ev, argv[0]);
        table.Close(&ev);
        return 1;
    }
    for (int i = 1; i < argc; ++i) {
        if (table.attach_index(&ev, argv[i]) != 0) {
            report(ev, argv[i]);
            table.Close(&ev);
            return 1;
        }
    }
    rc = table.Pack(&ev);
    if (rc != 0) report(ev, argv[0]);
    int16_t crc = table.Close(&ev);
    if (crc != 0 && rc == 0) return report(ev, argv[0]);
    return rc != 0 ? 1 : 0;
}

// Commands of this group: -1 when `command` is none of them.
int bulk_command(const std::string& command, int i, int argc, char** argv) {
    const char* usage = command == "create"   ? kCreateUsage
                        : command == "sort"   ? kSortUsage
                        : command == "export" ? kExportUsage
                        : command == "import" ? kImportUsage
                        : command == "pack"   ? kPackUsage
                                              : nullptr;
    if (!usage) return -1;
    if (i < argc && (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0)) {
        std::fputs(usage, stdout);
        return 0;
    }
    int n = argc - i;
    char** args = argv + i;
    if (command == "create") return create_table(n, args);
    if (command == "sort") {
        if (n != 3) {
            std::fputs(usage, stderr);
            return 2;
        }
        return sort_table(args[0], args[1], args[2]);
    }
    if (command == "pack") {
        if (n < 1) {
            std::fputs(usage, stderr);
            return 2;
        }
        return pack_table(n, args);
    }
    return delimited(command == "export", n, args);
}

bool wants_help(int i, int argc, char** argv) {
    return i < argc && (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0);
}

// ---- production index tags ---------------------------------------------------------------
const char* key_type_text(zel::mdx& t) {
    if (t.foreign_form()) return std::strcmp(t.foreign_form(), "date") == 0 ? "D (dBASE IV date)" : "N (dBASE IV numeric)";
    return t.key_type() == 'N' ? "N" : "C";
}

void print_tag_entries(zel::Environment& ev, zel::mdx& t, int16_t* rc) {
    const unsigned char* h = t.get_header(&ev);
    auto u16 = [h](int at) { return static_cast<unsigned>(h[at] | (h[at + 1] << 8)); };
    auto u32 = [h](int at) {
        return static_cast<unsigned long>(h[at]) | (static_cast<unsigned long>(h[at + 1]) << 8) |
               (static_cast<unsigned long>(h[at + 2]) << 16) | (static_cast<unsigned long>(h[at + 3]) << 24);
    };
    const bool numeric = t.key_type() == 'N' && !t.foreign_form();
    std::printf("tag: %s\nroot block: %lu\ntag size: %lu\nkey length: %u\nkeys per node: %u\n",
                t.get_dosname(&ev), u32(0), u32(4), u16(12), u16(14));
    std::printf("key type: %s\nitem length: %u\nunique: %s\nkey expression: %s\n",
                numeric ? "numeric" : t.foreign_form() ? key_type_text(t) : "character", u16(18),
                (h[8] & 2) ? "yes" : "no", t.tag_expression());
    *rc = print_entries(ev, t, numeric, u16(12));
}

// index dump TABLE TAG, or FILE.mdx TAG (the file alone).
int tag_dump(const char* file, const char* tag) {
    zel::Environment ev;
    const size_t n = std::strlen(file);
    int16_t rc = 0;
    if (n > 4 && strcasecmp(file + n - 4, ".mdx") == 0) {
        zel::mdxfile mfile;
        mfile.set_read_only(true);
        if (mfile.mopen(&ev, file) != 0) return report(ev, file);
        mfile.read_anchor(&ev, nullptr);
        if (mfile.check_header(&ev) != 0) return report(ev, file);
        const int16_t slot = mfile.find_tag(&ev, tag);
        if (slot < 0) {
            std::fprintf(stderr, "zdbf: %s: no tag %s\n", file, tag);
            return 1;
        }
        zel::mdx t;
        t.set_tag_pos(&ev, slot);
        if (t.set_file_only(&ev, &mfile) != 0) return report(ev, tag);
        print_tag_entries(ev, t, &rc);
        return rc != 0 ? report(ev, tag) : 0;
    }
    zel::zeldbf table;
    if (open_table(ev, table, file) != 0) {
        table.Close(&ev);
        return 1;
    }
    zel::mdx* t = tag_named(ev, table, tag);
    if (!t) {
        std::fprintf(stderr, "zdbf: %s: no tag %s\n", file, tag);
        table.Close(&ev);
        return 1;
    }
    print_tag_entries(ev, *t, &rc);
    int status = rc != 0 ? report(ev, tag) : 0;
    table.Close(&ev);
    return status;
}

int index_tags(const char* table_file) {
    zel::Environment ev;
    zel::zeldbf table;
    if (open_table(ev, table, table_file) != 0) {
        table.Close(&ev);
        return 1;
    }
    if (!table.production_index()) {
        std::fprintf(stderr, "zdbf: %s: no production index\n", table_file);
        table.Close(&ev);
        return 1;
    }
    for (int i = 0; i < table.index_count(); ++i) {
        auto* t = dynamic_cast<zel::mdx*>(table.index_at(i));
        if (!t || !t->ready()) continue;
        std::printf("%-10s %-30s %-3s %3u %s\n", t->get_dosname(&ev), t->tag_expression(), key_type_text(*t),
                    t->get_key_length(&ev), t->is_unique_key(&ev) ? "unique" : "-");
    }
    const bool whole = production_index_whole(ev, table, table_file);
    table.Close(&ev);
    return whole ? 0 : 1;
}

int tag_change(const char* table_file, const char* name, const char* expression) {
    zel::Environment ev;
    zel::zeldbf table;
    int16_t rc = table.Open(&ev, table_file);
    if (!usable(rc)) {
        report(ev, table_file);
        table.Close(&ev);
        return 1;
    }
    rc = expression ? table.add_tag(&ev, name, expression) : table.drop_tag(&ev, name);
    if (rc != 0) report(ev, name);
    int16_t crc = table.Close(&ev);
    if (crc != 0 && rc == 0) return report(ev, table_file);
    return rc == 0 ? 0 : 1;
}

int index_command(int i, int argc, char** argv) {
    if (i >= argc || wants_help(i, argc, argv)) {
        std::fputs(kIndexUsage, i >= argc ? stderr : stdout);
        return i >= argc ? 2 : 0;
    }
    std::string sub = argv[i++];
    if (wants_help(i, argc, argv)) {
        std::fputs(kIndexUsage, stdout);
        return 0;
    }
    if (sub == "create" && argc - i == 3) return index_create(argv[i], argv[i + 1], argv[i + 2]);
    if (sub == "dump" && argc - i == 1) return index_dump(argv[i]);
    if (sub == "dump" && argc - i == 2) return tag_dump(argv[i], argv[i + 1]);
    if (sub == "check" && argc - i >= 1) return index_check(argv[i], argc - i - 1, argv + i + 1);
    if (sub == "tags" && argc - i == 1) return index_tags(argv[i]);
    if (sub == "add-tag" && argc - i == 3) return tag_change(argv[i], argv[i + 1], argv[i + 2]);
    if (sub == "drop-tag" && argc - i == 2) return tag_change(argv[i], argv[i + 1], nullptr);
    std::fputs(kIndexUsage, stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int i = 1;
    if (i < argc && std::strcmp(argv[i], "--dbase4-length") == 0) {
        zel::set_dbase4_memo_length_includes_header(true);
        ++i;
    }
    if (i >= argc || std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
        std::fputs(kUsage, i >= argc ? stderr : stdout);
        return i >= argc ? 2 : 0;
    }
    std::string command = argv[i++];
    if (command == "index") return index_command(i, argc, argv);
    if (int rc = bulk_command(command, i, argc, argv); rc >= 0) return rc;
    if (command == "find") {
        if (wants_help(i, argc, argv)) {
            std::fputs(kFindUsage, stdout);
            return 0;
        }
        if (argc - i != 3) {
            std::fputs(kFindUsage, stderr);
            return 2;
        }
        return find_key(argv[i], argv[i + 1], argv[i + 2]);
    }
    const char* usage = command == "info" ? kInfoUsage : command == "dump" ? kDumpUsage : nullptr;
    if (!usage) {
        std::fprintf(stderr, "zdbf: unknown command '%s'\n%s", command.c_str(), kUsage);
        return 2;
    }
    if (i < argc && (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0)) {
        std::fputs(usage, stdout);
        return 0;
    }
    if (i >= argc) {
        std::fputs(usage, stderr);
        return 2;
    }
    const char* file = argv[i++];
    if (command == "info") {
        if (i < argc) {
            std::fprintf(stderr, "zdbf: unknown option '%s'\n%s", argv[i], kInfoUsage);
            return 2;
        }
        return info(file);
    }
    return dump(file, argc - i, argv + i);
}
