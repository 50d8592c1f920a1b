// zdbf: the table commands: info, dump and create.
#include <cctype>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common.h"

namespace zdbf {

namespace {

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

const char* flavour(unsigned char version, bool dbase_iv) {
    switch (version) {
        case 0x03: return dbase_iv ? "dBASE IV without memo" : "dBASE III without memo";
        case 0x83: return "dBASE III with memo";
        case 0x8B: return "dBASE IV with memo";
        default: return "unsupported version, read as a table without memo";
    }
}

int info(int argc, char** argv) {
    const char* file = argv[0];
    if (argc > 1) {
        std::fprintf(stderr, "zdbf: unknown option '%s'\n%s", argv[1], kInfoUsage);
        return 2;
    }
    OpenTable open(file, OpenTable::kReadOnly);
    if (!open.ok()) return open.close(1);
    zel::Environment& ev = open.ev();
    zel::zeldbf& table = open.table();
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
    return open.close(0);
}

int dump(int argc, char** argv) {
    const char* file = argv[0];
    --argc;
    ++argv;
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
    OpenTable open(file, OpenTable::kReadOnly);
    if (!open.ok()) return open.close(1);
    zel::Environment& ev = open.ev();
    zel::zeldbf& table = open.table();
    if (index_file && !use_named_index(ev, table, index_file)) {
        report(ev, index_file);
        return open.close(1);
    }
    std::vector<zel::zelfield*> fields;
    if (names.empty()) {
        for (int32_t i = 0; i < table._get_field_count(&ev); ++i) fields.push_back(table.field(&ev, i));
    } else {
        for (const std::string& n : names) {
            zel::zelfield* f = table.field_by_name(&ev, n.c_str());
            if (!f) {
                std::fprintf(stderr, "zdbf: no field named '%s' in %s\n", n.c_str(), file);
                return open.close(1);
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
    return open.close(0);
}

// ---- create -----------------------------------------------------------------------------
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

}  // namespace

const Command kTableCommands[] = {
    {"info", nullptr, kInfoUsage, 1, -1, info},
    {"dump", nullptr, kDumpUsage, 1, -1, dump},
    {"create", nullptr, kCreateUsage, 2, -1, create_table},
    {nullptr, nullptr, nullptr, 0, 0, nullptr},
};

}  // namespace zdbf
