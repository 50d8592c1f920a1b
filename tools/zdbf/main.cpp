// zdbf: shows the structure and the records of a DBF table.
//   zdbf info FILE
//   zdbf dump FILE [--fields A,B] [--skip-deleted] [--memo-width N]
#include <zeldbf/zeldbf.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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
    "  find TABLE FILE.ndx KEY            the first record whose key is not below KEY\n"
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
    "  --index FILE.ndx   records in the order of that NDX index\n";

const char* kIndexUsage =
    "usage: zdbf index create TABLE FILE.ndx EXPR\n"
    "       zdbf index dump FILE.ndx\n"
    "       zdbf index check TABLE FILE.ndx [FILE.ndx...]\n"
    "create: makes FILE.ndx over the fields named in EXPR (NAME+CITY) and fills it.\n"
    "dump:   prints the anchor (root, next block, key length, keys per node, type,\n"
    "        entry size, unique flag, key expression), then one line per entry in\n"
    "        key order: the key ('|' around character keys, the value of a numeric\n"
    "        key) and its record number.\n"
    "check:  checks every index against the table: the tree is well formed, keys\n"
    "        ascend, every record has exactly one entry with its current key, no\n"
    "        entry names a missing record. Exit status 0 only when all of that holds.\n";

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

// Commands that only read open the table read-only: the files stay
// byte-identical.
int open_table(zel::Environment& ev, zel::zeldbf& table, const char* file) {
    table.set_read_only(true);
    int16_t rc = table.Open(&ev, file);
    if (rc != 0 && rc != 4 && rc != 5 && rc != 6 && rc != 7) return report(ev, file);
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
    if (index_file && (table.attach_index(&ev, index_file) != 0 || table.use_index(&ev, index_file) == 0)) {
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
    if (rc != 0 && rc != 4 && rc != 5 && rc != 7) {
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
    struct Printer {
        bool numeric;
        size_t length;
    } printer{numeric, u16(12)};
    int16_t rc = index.walk(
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
    if (rc != 0) return report(ev, index_file);
    return 0;
}

int index_check(const char* table_file, int count, char** files) {
    zel::Environment ev;
    zel::zeldbf table;
    if (open_table(ev, table, table_file) != 0) {
        table.Close(&ev);
        return 1;
    }
    int status = 0;
    for (int i = 0; i < count; ++i) {
        if (table.attach_index(&ev, files[i]) != 0) {
            std::printf("%s: cannot be attached: error %d: %s\n", files[i], ev.error_code(), ev.error_message());
            status = 1;
            continue;
        }
        zel::ndx* index = table.index_at(table.index_count() - 1);
        std::string problems;
        if (index->check(&ev, &table, &problems)) {
            std::printf("%s: ok\n", files[i]);
        } else {
            std::printf("%s: damaged\n%s", files[i], problems.c_str());
            status = 1;
        }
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
    if (table.attach_index(&ev, index_file) != 0 || table.use_index(&ev, index_file) == 0) {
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

bool wants_help(int i, int argc, char** argv) {
    return i < argc && (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0);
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
    if (sub == "check" && argc - i >= 2) return index_check(argv[i], argc - i - 1, argv + i + 1);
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
