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
    "  --memo-width N     cut memo texts to N characters\n";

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
