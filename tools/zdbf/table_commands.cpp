// zdbf: the table commands: info, dump, create, and the record edits
// append, update, delete and undelete.
#include <cctype>
#include <cerrno>
#include <climits>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common.h"
#include "output.h"

namespace zdbf {

namespace {

// main prints this text for help, and info passes it to unknown_option when it meets an argument
// it does not take.
const char* kInfoUsage =
    "usage: zdbf info FILE [--json]\n"
    "Prints the version byte and flavour, the date of last update ('none' when the\n"
    "header holds none), the record count, header and record length, every field\n"
    "(name, type, length, decimals), the memo file (name, layout, block size) and the\n"
    "production index flag. --json: the same as one JSON object (file, version,\n"
    "flavour, last_update, records, header_length, record_length,\n"
    "production_index, language_driver, codepage, memo_file, fields).\n";

const char* kDumpUsage =
    "usage: zdbf dump FILE|- [--fields NAME,NAME] [--memo-width N] [--json | --csv] [--include-deleted]\n"
    "Prints one line per record: its number, '*' for a deleted record (else a blank),\n"
    "then every field's value separated by '|'. Memo texts are shown with CR, LF,\n"
    "tab and '\\' escaped.\n"
    "  --fields NAME,...  only these fields, in this order\n"
    "  --skip-deleted     leave out deleted records (--json and --csv always do,\n"
    "                     unless --include-deleted is given)\n"
    "  --include-deleted  --json, --csv: deleted records too, with a _deleted\n"
    "                     field (true or false), the last CSV column\n"
    "  --memo-width N     cut memo texts to N characters\n"
    "  --index FILE.ndx   records in the order of that NDX index (or tag of the\n"
    "                     table's production index)\n"
    "  --json             JSON Lines: one object a record with _recno, _deleted and\n"
    "                     the fields by name; numbers as numbers, dates as\n"
    "                     \"YYYY-MM-DD\", logicals true/false, blank values of\n"
    "                     typed columns null, memos as text; memo values of\n"
    "                     bytes (pictures, G P and blob columns) as\n"
    "                     {\"base64\": \"...\"}\n"
    "  --csv              CSV (RFC 4180) with a header line of field names; memo\n"
    "                     values of bytes as base64:BASE64 (import reads it back)\n"
    "Text is written as UTF-8 when the table's code page is known:\n"
    "  --encoding NAME    the table's text is in this code page (866, cp1252, ...),\n"
    "                     whatever its header says\n"
    "  --raw              the stored bytes, not converted to UTF-8 (in --json, a\n"
    "                     byte that is no part of UTF-8 becomes the character\n"
    "                     U+0080..U+00FF of its value: the output stays UTF-8)\n";

// Version 0x03 is shared by two flavours, so the byte alone does not settle it and the caller
// passes what the table found out about itself. For the other versions `dbase_iv` is ignored.
const char* flavour(unsigned char version, bool dbase_iv) {
    switch (version) {
        case 0x03: return dbase_iv ? "dBASE IV without memo" : "dBASE III without memo";
        case 0x83: return "dBASE III with memo";
        case 0x8B: return "dBASE IV with memo";
        case 0x02: return "FoxBASE";
        case 0xFB: return "FoxBASE+";
        case 0xF5: return "FoxPro 2 with memo";
        case 0x30: return "Visual FoxPro";
        case 0x31: return "Visual FoxPro with autoincrement";
        case 0x32: return "Visual FoxPro with varchar or varbinary";
        default: return "unsupported version, read as a table without memo";
    }
}

// info --json: the same facts as one JSON object.
void info_json(zel::Environment& ev, zel::zeldbf& table, const char* file) {
    // The object is built whole in `out` and written with one call at the end. Text that comes
    // from outside (path, names, type letter) goes through put_json_string; the rest is numbers
    // and fixed words that need no escaping.
    const zel::TableHeader h = table.header_fields();
    std::string out = "{\"file\":";
    put_json_string(out, file, std::strlen(file));
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02X", h.version);
    out += ",\"version\":\"" + std::string(hex) + "\",\"flavour\":";
    const char* kind = flavour(h.version, table.is_dbase_iv());
    put_json_string(out, kind, std::strlen(kind));
    // Year 0 stands for a header without a date. It is written as null, where the plain form
    // prints "none".
    if (h.year == 0) {
        out += ",\"last_update\":null";
    } else {
        char date[16];
        std::snprintf(date, sizeof date, "%04d-%02d-%02d", h.year, h.month, h.day);
        out += ",\"last_update\":\"" + std::string(date) + "\"";
    }
    out += ",\"records\":" + std::to_string(table._get_record_count(&ev));
    out += ",\"header_length\":" + std::to_string(h.header_length);
    out += ",\"record_length\":" + std::to_string(h.record_length);
    // True for versions 0x30 to 0x3F and for 0xF5. Their header flag byte has other meanings, so
    // it must not be read as a sign of an MDX file. The plain form in info applies the same test;
    // keep the two alike.
    const bool foxpro = (h.version & 0xF0) == 0x30 || h.version == 0xF5;
    // The value has two kinds: the string "structural CDX" when the table has one, otherwise a
    // bare true or false.
    out += std::string(",\"production_index\":") +
           (table.structural_index() ? "\"structural CDX\"" : h.production_index && !foxpro ? "true" : "false");
    out += ",\"language_driver\":" + std::to_string(h.language_driver);
    const int cp = table.codepage();
    // Code page 0 means unknown and is written as null. The raw language driver byte is printed
    // beside it, so the cause can still be seen.
    out += ",\"codepage\":" + (cp != 0 ? std::to_string(cp) : std::string("null"));
    zel::MemoFileInfo memo{};
    if (table.memo_file_info(&memo)) {
        out += ",\"memo_file\":{\"path\":";
        put_json_string(out, memo.path, std::strlen(memo.path));
        out += std::string(",\"layout\":\"") + (memo.foxpro_layout ? "FoxPro" : memo.dbase_iv_layout ? "dBASE IV" : "dBASE III") +
               "\",\"block_size\":" + std::to_string(memo.block_size) +
               ",\"length_includes_header\":" + (memo.length_includes_header ? "true" : "false") +
               ",\"open\":" + (memo.open ? "true" : "false") + "}";
    } else {
        out += ",\"memo_file\":null";
    }
    out += ",\"fields\":[";
    for (int32_t i = 0; i < table._get_field_count(&ev); ++i) {
        zel::zelfield* f = table.field(&ev, i);
        if (i > 0) out.push_back(',');
        out += "{\"name\":";
        const char* name = f->get_name(&ev);
        put_json_string(out, name, std::strlen(name));
        const char type = f->column_letter();
        out += ",\"type\":";
        // A type below 0x20 is shown as '?', so that a damaged header puts no control character
        // into the output.
        const char letter[2] = {type >= 0x20 ? type : '?', '\0'};
        put_json_string(out, letter, 1);
        out += ",\"length\":" + std::to_string(f->get_length(&ev)) + ",\"decimals\":" + std::to_string(f->get_dec_point(&ev)) + "}";
    }
    out += "]}\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
}

// Reads the options first, then opens the table read-only and prints either form. Once the table
// object exists, each return goes through open.close, whose result becomes the exit status.
int info(int argc, char** argv) {
    const char* file = argv[0];
    bool json = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--json") == 0) json = true;
        else return unknown_option(kInfoUsage, argv[i]);
    }
    OpenTable open(file, OpenTable::kReadOnly);
    if (!open.ok()) return open.close(1);
    zel::Environment& ev = open.ev();
    zel::zeldbf& table = open.table();
    if (json) {
        info_json(ev, table, file);
        return open.close(0);
    }
    const zel::TableHeader h = table.header_fields();
    std::printf("file:              %s\n", file);
    std::printf("version:           0x%02X (%s)\n", h.version, flavour(h.version, table.is_dbase_iv()));
    // A zero year means the header holds no date, so month and day are not printed either.
    if (h.year == 0)
        std::printf("last update:       none\n");
    else
        std::printf("last update:       %04d-%02d-%02d\n", h.year, h.month, h.day);
    std::printf("records:           %d\n", table._get_record_count(&ev));
    std::printf("header length:     %d\n", h.header_length);
    std::printf("record length:     %d\n", h.record_length);
    // FoxPro's flags in byte 28 (structural CDX, memo, database) name no MDX file.
    const bool foxpro = (h.version & 0xF0) == 0x30 || h.version == 0xF5;
    std::printf("production index:  %s\n", table.structural_index()   ? "yes (structural CDX)"
                                            : h.production_index && !foxpro ? "yes"
                                                                              : "no");
    if (int cp = table.codepage(); cp != 0)
        std::printf("code page:         %d (%s, language driver 0x%02X)\n", cp,
                    zel::codepage_name(cp) ? zel::codepage_name(cp) : "?", h.language_driver);
    else
        std::printf("code page:         unknown (language driver 0x%02X)\n", h.language_driver);
    zel::MemoFileInfo memo{};
    // A memo file can be known by name and still not be open. The line is then printed with ", not
    // open" at its end.
    if (table.memo_file_info(&memo))
        std::printf("memo file:         %s (%s layout, %d-byte blocks%s%s)\n", memo.path,
                    memo.foxpro_layout ? "FoxPro" : memo.dbase_iv_layout ? "dBASE IV" : "dBASE III", memo.block_size,
                    memo.length_includes_header ? ", lengths include header" : "",
                    memo.open ? "" : ", not open");
    else
        std::printf("memo file:         none\n");
    std::printf("fields:            %d\n", table._get_field_count(&ev));
    std::printf("  %-10s %-4s %6s %4s\n", "name", "type", "length", "dec");
    for (int32_t i = 0; i < table._get_field_count(&ev); ++i) {
        zel::zelfield* f = table.field(&ev, i);
        // Uses the column's own letter, as the JSON form does, with '?' in place of control
        // characters that would upset the terminal.
        char type = f->column_letter();
        std::printf("  %-10s %-4c %6d %4d\n", f->get_name(&ev), type >= 0x20 ? type : '?',
                    f->get_length(&ev), f->get_dec_point(&ev));
    }
    return open.close(0);
}

// What dump was asked for.
struct DumpArgs {
    // The order given is the order of output. A name given twice is kept twice and yields two
    // columns.
    std::vector<std::string> names;
    bool skip_deleted = false;
    bool include_deleted = false;  // --json and --csv: deleted records too, with _deleted
    // -1 means no limit. parse_dump_args refuses negative numbers from the user, so -1 can only be
    // this default.
    long memo_width = -1;
    // Points into argv; null means the records are read without an index.
    const char* index_file = nullptr;
    // kText also means that no format has been chosen yet, which parse_dump_args relies on to
    // refuse a second one.
    enum { kText, kJson, kCsv } format = kText;
};

// 0, or 2 (said) for an option dump does not take.
int parse_dump_args(int argc, char** argv, DumpArgs* out) {
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--skip-deleted") {
            out->skip_deleted = true;
        } else if (a == "--include-deleted") {
            out->include_deleted = true;
        } else if ((a == "--json" || a == "--csv") && out->format == DumpArgs::kText) {
            // Taken only while the format is still kText. A second --json or --csv fails that test
            // and ends at unknown_option, so the two cannot be combined.
            out->format = a == "--json" ? DumpArgs::kJson : DumpArgs::kCsv;
        } else if (a == "--fields" && i + 1 < argc) {
            std::string list = argv[++i];
            size_t start = 0;
            // Empty items are skipped: "A,,B" gives A and B. For its 4 characters start runs 0, 2,
            // 3 and 5, and 5 ends the loop; the last item takes the end of the list as its comma.
            while (start <= list.size()) {
                size_t comma = list.find(',', start);
                if (comma == std::string::npos) comma = list.size();
                if (comma > start) out->names.push_back(list.substr(start, comma - start));
                start = comma + 1;
            }
        } else if (a == "--index" && i + 1 < argc) {
            out->index_file = argv[++i];
        } else if (a == "--memo-width" && i + 1 < argc) {
            char* end = nullptr;
            out->memo_width = std::strtol(argv[++i], &end, 10);
            // Any character left after the digits refuses the value, so "12x" is an error rather
            // than 12. Zero is accepted.
            if (*end || out->memo_width < 0) {
                std::fprintf(stderr, "zdbf: --memo-width needs a number of characters\n");
                return 2;
            }
        } else {
            return unknown_option(kDumpUsage, a.c_str());
        }
    }
    return 0;
}

// One record as dump writes it in the format asked for.
void dump_record(zel::Environment& ev, zel::zeldbf& table, const zel::cxx::Record& record,
                 const std::vector<zel::zelfield*>& fields, const DumpArgs& args, std::string& line) {
    // The caller lends one string for all records, so it is emptied here and its memory is used
    // again.
    line.clear();
    if (args.format == DumpArgs::kJson) {
        // put_json_record takes the number and the mark from the table, not from `record`. The two
        // agree only while the table stands on that record, as it must for the field values too.
        put_json_record(line, ev, table, fields, args.memo_width, args.include_deleted);
    } else if (args.format == DumpArgs::kCsv) {
        for (size_t k = 0; k < fields.size(); ++k) {
            if (k > 0) line.push_back(',');
            put_csv_value(line, ev, table, fields[k], args.memo_width);
        }
        // The mark is the last column, matching "_deleted" at the end of the header line that dump
        // writes. The comma is left out when there is no field before it.
        if (args.include_deleted) line += std::string(fields.empty() ? "" : ",") + (record.deleted() ? "true" : "false");
        line += "\r\n";
    } else {
        // The mark takes two characters either way: record 7 starts as "7 *" when deleted and as
        // "7" with two blanks otherwise.
        line = std::to_string(record.number()) + (record.deleted() ? " *" : "  ");
        std::string text;
        for (zel::zelfield* f : fields) {
            line.push_back('|');
            // The plain form takes the text as field_text gives it, without the trimming of the
            // JSON and CSV forms. Only memos are escaped, so that their line ends cannot break the
            // one line per record.
            field_text(ev, table, f, text);
            if (f->get_type(&ev) == 'M')
                line += escape_memo(text.data(), text.size(), args.memo_width);
            else
                line.append(text.data(), text.size());
        }
        line.push_back('\n');
    }
    std::fwrite(line.data(), 1, line.size(), stdout);
}

// The work goes in a fixed order: options, input, index, fields, CSV header, records. Everything
// that can be refused by name is checked before the first byte of output.
int dump(int argc, char** argv) {
    const char* file = argv[0];
    DumpArgs args;
    if (int rc = parse_dump_args(argc - 1, argv + 1, &args); rc != 0) return rc;
    // A table on standard input is read from a copy (tables are read by position).
    Spool spool(file, ".dbf");
    if (!spool.ok()) return 1;
    // `spool` is declared before `open` and so is destroyed after it: a copy made from standard
    // input outlives the table that reads it. Messages below use `file`, the name the user gave,
    // not this path.
    OpenTable open(spool.path(), OpenTable::kReadOnly);
    if (!open.ok()) return open.close(1);
    zel::Environment& ev = open.ev();
    zel::zeldbf& table = open.table();
    // The index has to be chosen before each_record runs, which is given the same name to walk the
    // records in its order.
    if (args.index_file && !use_named_index(ev, table, args.index_file)) {
        report(ev, args.index_file);
        return open.close(1);
    }
    std::vector<zel::zelfield*> fields;
    if (args.names.empty()) {
        for (int32_t i = 0; i < table._get_field_count(&ev); ++i) fields.push_back(table.field(&ev, i));
    } else {
        for (const std::string& n : args.names) {
            // The names are resolved once, before any output. A misspelt one ends the command with
            // no header line or record written.
            zel::zelfield* f = table.field_by_name(&ev, n.c_str());
            if (!f) {
                std::fprintf(stderr, "zdbf: no field named '%s' in %s\n", n.c_str(), file);
                return open.close(1);
            }
            fields.push_back(f);
        }
    }
    std::string line;
    // The header line does not depend on the records, so an empty table still gives one. Names are
    // quoted by the same CSV rules as values.
    if (args.format == DumpArgs::kCsv) {
        for (size_t k = 0; k < fields.size(); ++k) {
            if (k > 0) line.push_back(',');
            const char* name = fields[k]->get_name(&ev);
            put_csv_text(line, name, std::strlen(name));
        }
        if (args.include_deleted) line += fields.empty() ? "_deleted" : ",_deleted";
        line += "\r\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
    }
    // The typed forms leave deleted records out unless asked for them.
    const bool skip = args.skip_deleted || (args.format != DumpArgs::kText && !args.include_deleted);
    // each_record drives the reading and hands over one record at a time. The callback only
    // filters and writes, and what each_record returns becomes the status.
    const int rc = each_record(open, args.index_file, [&](const zel::cxx::Record& r) {
        if (!(skip && r.deleted())) dump_record(ev, table, r, fields, args, line);
    });
    return open.close(rc);
}

// ---- create -----------------------------------------------------------------------------
const char* kCreateUsage =
    "usage: zdbf create FILE FIELDS [--no-production-index | --memo3 | --memo4] [--codepage N]\n"
    "       zdbf create FILE --like OTHER.dbf [--drop A,B] [--add FIELDS] [same options]\n"
    "Writes a new empty table. FIELDS is a comma-separated list of NAME:TYPE[:LEN[:DEC]],\n"
    "e.g. NAME:C:20,AGE:N:3,BALANCE:N:10:2,BORN:D,OK:L,NOTE:M (types C N F D L M; C,\n"
    "N and F need a length; the added lengths may total at most 256 bytes).\n"
    "The production index flag is set unless --no-production-index is given; with a\n"
    "memo column it decides the memo layout: dBASE IV (flag set, version 0x8B) or\n"
    "dBASE III (flag clear, 0x83). --memo4 and --memo3 choose the layout (and so the\n"
    "flag). --like copies the columns and header of OTHER.dbf (no records); --drop\n"
    "leaves columns out, --add appends new ones. FILE must not exist.\n"
    "--codepage N sets the language driver byte for code page N (437, 850, 866,\n"
    "1251, 1252, ...); --like keeps the one of OTHER.dbf unless it is given.\n";

// NAME:TYPE[:LEN[:DEC]] -> a new field object, or null with a message.
zel::zelfield* make_field(zel::Environment& ev, const std::string& field_text, std::string* why) {
    // Empty parts are kept, unlike in the --fields list: "NAME:C:" gives three parts, the last one
    // empty, and is refused below as a bad length.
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
    // Type letters are accepted in either case; "age:n:3" defines the same type as "age:N:3".
    char type = static_cast<char>(std::toupper(static_cast<unsigned char>(parts[1][0])));
    // False both for a part that is absent and for one that is not wholly a number, so the callers
    // also look at parts.size() to tell the two apart.
    auto number = [&](size_t i, long* value) {
        if (i >= parts.size()) return false;
        char* end = nullptr;
        *value = std::strtol(parts[i].c_str(), &end, 10);
        return !parts[i].empty() && *end == '\0';
    };
    long length = 0, decimals = 0;
    bool has_length = number(2, &length);
    // An absent length is no error at this point, since "BORN:D" needs none; "AGE:N:x" has the
    // part but no number in it and stops here.
    if (parts.size() > 2 && !has_length) {
        *why = "field '" + field_text + "': bad length";
        return nullptr;
    }
    if (parts.size() > 3 && !number(3, &decimals)) {
        *why = "field '" + field_text + "': bad decimals";
        return nullptr;
    }
    // A writable copy ending in NUL. Both the probe below and the final definition are given this
    // buffer rather than the string.
    std::vector<char> checked(name.begin(), name.end());
    checked.push_back('\0');
    // A throwaway field that serves only to have the library judge the name. It is dropped when
    // the function returns and never joins a table.
    zel::zelfield probe;
    if (probe.add_field(&ev, checked.data()) != 0) {
        *why = "field '" + field_text + "': bad name (a letter, then letters, digits or _, at most 10)";
        return nullptr;
    }
    const zel::FieldType& described = zel::field_type(type);
    if (described.define == zel::FieldDefine::kNone) {
        *why = "field '" + field_text + "': unknown type (C, N, F, D, L or M)";
        return nullptr;
    }
    // definition_fits is told whether length and decimals were given, so an absent number is not
    // mistaken for a 0 that was typed. A fifth part, as in "A:N:5:2:1", is refused here as well.
    // Keep this check before the casts to int16_t below, which could otherwise change a large
    // length.
    if (parts.size() > 4 || !zel::definition_fits(type, parts.size() > 2, length, parts.size() > 3, decimals)) {
        *why = "field '" + field_text + "': bad length or decimals for its type";
        return nullptr;
    }
    // The new field belongs to the caller; create_table puts it into a unique_ptr at once.
    return described.define_new(&ev, checked.data(), static_cast<int16_t>(length), static_cast<int16_t>(decimals));
}

// What create was asked for.
struct CreateArgs {
    // Either fields_text or like is filled, never both. drop and add are accepted only together
    // with like.
    std::string fields_text, like, drop, add;
    // 0 clears the flag and 1 sets it; both --memo3 and --memo4 end up here, since the flag
    // decides the memo layout.
    int production = -1;       // -1: as the definition starts
    int language_driver = -1;  // --codepage: header byte 29
};

// The operands and options after FILE: -1, or the exit status (said).
int parse_create_args(int argc, char** argv, CreateArgs* out) {
    std::string& fields_text = out->fields_text;
    std::string& like = out->like;
    std::string& drop = out->drop;
    std::string& add = out->add;
    int& production = out->production;
    int& language_driver = out->language_driver;
    int i = 1;
    // argv[1] is read without a check, so the caller must make sure that argc is at least 2, as
    // create_table does.
    if (std::strcmp(argv[1], "--like") == 0) {
        if (argc < 3) {
            return usage_error(kCreateUsage);
        }
        like = argv[2];
        i = 3;
    } else {
        fields_text = argv[1];
        i = 2;
    }
    for (; i < argc; ++i) {
        std::string a = argv[i];
        // Stays -1 for options that say nothing about the production index flag, so the check at
        // the end of the loop passes them over.
        int want = -1;
        if (a == "--no-production-index" || a == "--memo3") want = 0;
        else if (a == "--production-index" || a == "--memo4") want = 1;
        else if (a == "--drop" && !like.empty() && i + 1 < argc) drop = argv[++i];
        else if (a == "--add" && !like.empty() && i + 1 < argc) add = argv[++i];
        else if (a == "--codepage" && i + 1 < argc) {
            // Fails both for a name that is no known code page and for a code page without a
            // driver byte. The message prints argv[i] after the step, which is the name as typed.
            int cp = zel::codepage_from_name(argv[++i]);
            language_driver = zel::language_driver_of_codepage(cp);
            if (cp == 0 || language_driver == 0) {
                std::fprintf(stderr, "zdbf: --codepage %s: no language driver for that code page\n", argv[i]);
                return 2;
            }
        } else {
            return unknown_option(kCreateUsage, a.c_str());
        }
        // Repeating the same wish is allowed: --memo3 with --no-production-index asks for 0 twice.
        // --memo3 with --memo4 asks for 0 and then 1 and is refused.
        if (want >= 0) {
            if (production >= 0 && production != want) {
                return usage_error(kCreateUsage, "conflicting options");
            }
            production = want;
        }
    }
    return -1;
}

// Builds the column objects, starts the definition from the first column or from OTHER.dbf, adds
// the remaining columns, sets the header bytes, completes and closes the file, and finally copies
// structural CDX tags. `rc` carries the first failure, and the later steps run only while it is 0.
int create_table(int argc, char** argv) {
    if (argc < 2) {
        return usage_error(kCreateUsage);
    }
    const char* file = argv[0];
    CreateArgs args;
    if (int rc = parse_create_args(argc, argv, &args); rc >= 0) return rc;
    const std::string& like = args.like;
    const std::string& drop = args.drop;
    const int production = args.production;
    const int language_driver = args.language_driver;
    zel::Environment ev;
    zel::zeldbf table;
    // Owns each column until the table has accepted it. After that it must be released here, or it
    // would be freed twice.
    std::vector<std::unique_ptr<zel::zelfield>> fields;
    std::string why;
    // With --like the list holds only the --add columns and may be empty. It is parsed in full
    // before the table is defined, so a bad definition is refused before any work on FILE starts.
    for (const std::string& field_text : split_list(like.empty() ? args.fields_text : args.add)) {
        zel::zelfield* f = make_field(ev, field_text, &why);
        if (!f) {
            std::fprintf(stderr, "zdbf: %s\n", why.c_str());
            return 2;
        }
        fields.emplace_back(f);
    }
    if (like.empty() && fields.empty()) {
        return usage_error(kCreateUsage, "no fields given");
    }
    // Stays open until the end of the function, because its structural tags are read after the new
    // table has been closed.
    zel::zeldbf source;
    int16_t rc;
    // Index of the first column not yet handed to the table: 1 after a successful defineDBF, which
    // takes the first column itself, and 0 with --like.
    size_t next = 0;
    if (like.empty()) {
        rc = table.defineDBF(&ev, nullptr, file, fields[0].get());
        // Released only on success; after a failure the unique_ptr still owns the field and frees
        // it.
        if (rc == 0) fields[next++].release();
    } else {
        source.set_read_only(true);
        rc = source.Open(&ev, like.c_str());
        // The code from Open is judged by usable(), not compared with 0, and is then overwritten
        // by the definition below.
        if (!usable(rc)) {
            report(ev, like.c_str());
            source.Close(&ev);
            return 1;
        }
        rc = table.defineDBFusing(&ev, nullptr, file, &source);
        // This code is not taken as a failure here: the definition made from the other table is
        // used and the steps below go on.
        if (rc == zel::codes::kVersionNotSupported) rc = 0;
        for (const std::string& name : split_list(drop)) {
            if (rc != 0) break;
            zel::zelfield* f = table.field_by_name(&ev, name.c_str());
            // Without a field of that name both calls are skipped. The message below then covers
            // an unknown name and a failing dropfld alike.
            if (f) f->set_status(&ev, 'D');
            if (!f || table.dropfld(&ev, f) != 0) {
                std::fprintf(stderr, "zdbf: --drop %s: no such field in %s\n", name.c_str(), like.c_str());
                source.Close(&ev);
                return 1;
            }
        }
    }
    // An existing FILE gets a line of its own with the table's message. The return comes before
    // any column is added or DBFdefined is called.
    if (rc == zel::codes::kNameExists) {
        std::fprintf(stderr, "zdbf: %s: %s\n", file, table.message());
        source.Close(&ev);
        return 1;
    }
    // Stops at the first column the table refuses. That one and those after it remain owned by
    // `fields` and are freed with it.
    for (; rc == 0 && next < fields.size(); ++next) {
        rc = table.addfld(&ev, fields[next].get());
        if (rc == 0) fields[next].release();
    }
    // Both header settings are made before DBFdefined completes the definition. -1 leaves each as
    // the definition started it, which with --like means as in OTHER.dbf.
    if (rc == 0 && production >= 0) table.set_production_index_flag(production != 0);
    if (rc == 0 && language_driver > 0) table.set_language_driver(static_cast<unsigned char>(language_driver));
    if (rc == 0) rc = table.DBFdefined(&ev);
    // The table is kept when only its production index could not be had: the user gets a warning
    // and the command still counts as done.
    if (rc == zel::codes::kNoProductionIndex) {
        warn(ev.error_code(), message_text(ev.error_message()));
        rc = 0;
    }
    if (rc != 0) report(ev, file);
    // Cleared so that a value left by an earlier call cannot be mistaken for the cause of a
    // failing Close.
    errno = 0;
    // The header's last write happens at Close.
    if (table.Close(&ev) != 0 && rc == 0) rc = static_cast<int16_t>(report(ev, file));
    // A FoxPro table's structural CDX: the same tags, over no records.
    if (rc == 0 && !like.empty() && source.structural_index()) {
        // A second object opens the finished file, since `table` has been closed by now.
        zel::zeldbf made;
        std::string left_out;
        rc = made.Open(&ev, file);
        if (rc == 0) rc = made.add_tags_like(&ev, &source, &left_out);
        // `left_out` is looked at whatever `rc` says. Dropping a column that a tag's key names
        // costs that tag, which is a warning and does not change the exit status.
        if (rc != 0) report(ev, file);
        if (!left_out.empty())
            std::fprintf(stderr, "zdbf: warning: tags %s of %s left out (their keys name dropped columns)\n",
                         left_out.c_str(), like.c_str());
        if (made.Close(&ev) != 0 && rc == 0) rc = static_cast<int16_t>(report(ev, file));
    }
    // Runs without --like too, where `source` was never opened.
    source.Close(&ev);
    // Library codes can be any number, so they are folded into the exit status 1 that the usage
    // text promises.
    return rc != 0 ? 1 : 0;
}

// ---- record edits: append, update, delete, undelete --------------------------------------------
const char* kAppendUsage =
    "usage: zdbf append TABLE NAME=VALUE... [--index FILE.ndx...] [--truncate | --as-is]\n"
    "Appends a record with these values (the other fields blank) and prints its\n"
    "record number. Values are checked as import checks them: numbers that fit the\n"
    "field, dates as YYYYMMDD or YYYY-MM-DD, logicals T F Y N ?, text no longer than\n"
    "the field (--truncate cuts it); --as-is stores the text as given. The memo\n"
    "file, the production index and the NDX files named with --index follow.\n";

const char* kUpdateUsage =
    "usage: zdbf update TABLE RECNO NAME=VALUE... [--index FILE.ndx...] [--truncate | --as-is]\n"
    "Changes these fields of record RECNO (the others keep their values), checked as\n"
    "append checks them. The memo file, the production index and the NDX files\n"
    "named with --index follow.\n";

// One text serves both commands; mark_records prints it whichever of the two was called.
const char* kDeleteUsage =
    "usage: zdbf delete TABLE RECNO... [--index FILE.ndx...]\n"
    "       zdbf undelete TABLE RECNO... [--index FILE.ndx...]\n"
    "Sets (delete) or clears (undelete) the deletion mark of these records; pack\n"
    "then removes the deleted ones.\n";

// The options and operands of an edit command after TABLE.
struct EditArgs {
    // The pointers lead into argv, not to copies, and stay good for the whole run.
    std::vector<const char*> operands;  // RECNO or NAME=VALUE, in order
    std::vector<const char*> indexes;
    // Only --truncate and --as-is are set here; edit_options passes them on to the table.
    zel::ImportOptions options;
};

// 0, or 2 (said with `usage`) for an unknown option.
int parse_edit_args(int argc, char** argv, const char* usage, bool values, EditArgs* out) {
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--index") {
            // The result is the position of the last argument taken, so the loop's own step moves
            // on to the next one. A negative result means that no file followed.
            i = take_index_files(argc, argv, i, &out->indexes);
            if (i < 0) {
                return usage_error(usage, "--index needs a file");
            }
        } else if (values && a == "--truncate") {
            // Taken only when the command stores values. For delete and undelete `values` is
            // false, and the option ends as an unknown one.
            out->options.truncate = true;
        } else if (values && a == "--as-is") {
            out->options.as_is = true;
        } else if (a.size() > 1 && a[0] == '-' && !std::isdigit(static_cast<unsigned char>(a[1]))) {
            // A minus sign before a digit is no option: "-5" becomes an operand, and record_number
            // then refuses it as a record number. A lone "-" is an operand too.
            return unknown_option(usage, a.c_str());
        } else {
            out->operands.push_back(argv[i]);
            continue;
        }
    }
    return 0;
}

// A record number operand: 1 and up.
bool record_number(const char* text, int32_t* out) {
    char* end = nullptr;
    // strtol reports an overflow only through errno and leaves errno alone on success, so it has
    // to be cleared first.
    errno = 0;
    long v = std::strtol(text, &end, 10);
    // Refuses "", "12x", "0", "-5" and 2147483648, which is one more than an int32_t holds. `*out`
    // is written only for a number that passes.
    if (end == text || *end || errno != 0 || v < 1 || v > INT32_MAX) return false;
    *out = static_cast<int32_t>(v);
    return true;
}

// Stores NAME=VALUE operands into the fields of a draft record, in order:
// 0, or 1 (said) for an unknown field or a refused value.
int put_values(OpenTable& open, zel::cxx::Draft& draft, const std::vector<const char*>& assignments) {
    // Stops at the first refusal. The values before it have reached only the draft, and the
    // callers return without committing it.
    for (const char* item : assignments) {
        // The first '=' divides name and value, so a value may contain more of them: "NOTE=a=b"
        // stores "a=b" in NOTE. "NOTE=" passes an empty value.
        const char* eq = std::strchr(item, '=');
        std::string name(item, eq ? static_cast<size_t>(eq - item) : std::strlen(item));
        try {
            // An operand without '=' is raised as an unknown field, so the handler below reports
            // it with the same words as a misspelt name.
            if (!eq) throw zel::cxx::Error(zel::codes::kNoSuchField, name);
            draft.set_text(name, eq + 1);
        } catch (const zel::cxx::Error& e) {
            // A refusal is asked for first because it carries the field, the reason and the value.
            // An unknown field has a message of its own, and any other error goes to report.
            if (const zel::cxx::Error::Refusal* r = e.refusal())
                std::fprintf(stderr, "zdbf: %s: field %s: %s: '%s'\n", open.file(), r->field.c_str(), r->reason.c_str(),
                             r->value.c_str());
            else if (e.code() == zel::codes::kNoSuchField)
                std::fprintf(stderr, "zdbf: %s: no field named '%s'\n", open.file(), name.c_str());
            else
                report(e, open.file());
            return 1;
        }
    }
    return 0;
}

// "zdbf: FILE: record N: error CODE: MESSAGE".
int record_error(OpenTable& open, int32_t record, const zel::cxx::Error& e) {
    // Names the record as well as the file, since delete and undelete work through several and the
    // user must see which one failed.
    std::fprintf(stderr, "zdbf: %s: record %d: error %d: %s\n", open.file(), record, e.code(),
                 message_text(e.what()).c_str());
    return 1;
}

// Turns the options read from the command line into those the table is opened with. Anything else
// in zel::cxx::Options keeps its default.
zel::cxx::Options edit_options(const EditArgs& args) {
    zel::cxx::Options options;
    options.truncate = args.options.truncate;
    options.as_is = args.options.as_is;
    return options;
}

// Values are gathered in a draft and stored by one commit, so a refused value leaves the table
// without a half-filled record.
int append_record(int argc, char** argv) {
    EditArgs args;
    if (int rc = parse_edit_args(argc - 1, argv + 1, kAppendUsage, true, &args); rc != 0) return rc;
    if (args.operands.empty()) {
        return usage_error(kAppendUsage);
    }
    OpenTable open(argv[0], OpenTable::kEdit, edit_options(args));
    if (!open.ok()) return open.close(1);
    // The indexes have to be attached before the commit, or they would not follow the new record.
    if (!attach_indexes(open.ev(), open.table(), args.indexes)) return open.close(1);
    try {
        zel::cxx::Draft draft = open.cxx().draft();
        if (put_values(open, draft, args.operands) != 0) return open.close(1);
        draft.commit();
    } catch (const zel::cxx::Error& e) {
        report(e, open.file());
        return open.close(1);
    }
    // The new record is the last one, so after the commit the record count is its number: a table
    // of 41 records prints 42.
    std::printf("%u\n", open.cxx().size());
    return open.close(0);
}

int update_record(int argc, char** argv) {
    EditArgs args;
    if (int rc = parse_edit_args(argc - 1, argv + 1, kUpdateUsage, true, &args); rc != 0) return rc;
    int32_t record = 0;
    // Needs the record number and at least one NAME=VALUE. The first operand is the number
    // wherever options stand among the operands.
    if (args.operands.size() < 2 || !record_number(args.operands[0], &record)) {
        return usage_error(kUpdateUsage);
    }
    OpenTable open(argv[0], OpenTable::kEdit, edit_options(args));
    if (!open.ok()) return open.close(1);
    if (!attach_indexes(open.ev(), open.table(), args.indexes)) return open.close(1);
    // An optional lets the draft be made inside the try block and still live after it. Failing to
    // reach the record is reported with its number, while a failing commit is reported for the
    // file.
    std::optional<zel::cxx::Draft> draft;
    try {
        draft.emplace(open.cxx().draft(static_cast<uint32_t>(record)));
    } catch (const zel::cxx::Error& e) {
        record_error(open, record, e);
        return open.close(1);
    }
    // Leaves out the record number, which put_values would take for an assignment without '='.
    const std::vector<const char*> assignments(args.operands.begin() + 1, args.operands.end());
    if (put_values(open, *draft, assignments) != 0) return open.close(1);
    try {
        draft->commit();
    } catch (const zel::cxx::Error& e) {
        report(e, open.file());
        return open.close(1);
    }
    return open.close(0);
}

// Works for both commands; `deleting` chooses between setting and clearing the mark.
int mark_records(int argc, char** argv, bool deleting) {
    EditArgs args;
    if (int rc = parse_edit_args(argc - 1, argv + 1, kDeleteUsage, false, &args); rc != 0) return rc;
    std::vector<int32_t> records;
    // All numbers are checked before the table is opened, so "delete TABLE 3 x" changes nothing,
    // not even record 3.
    for (const char* item : args.operands) {
        int32_t record = 0;
        if (!record_number(item, &record)) {
            return usage_error(kDeleteUsage, std::string("'") + item + "' is not a record number");
        }
        records.push_back(record);
    }
    if (records.empty()) {
        return usage_error(kDeleteUsage);
    }
    OpenTable open(argv[0], OpenTable::kEdit);
    if (!open.ok()) return open.close(1);
    if (!attach_indexes(open.ev(), open.table(), args.indexes)) return open.close(1);
    // Records are marked one by one in the order given. An error ends the run at that record:
    // those before it have already been handled, and those after it are not touched.
    for (int32_t record : records) {
        try {
            if (deleting)
                open.cxx().remove(static_cast<uint32_t>(record));
            else
                open.cxx().restore(static_cast<uint32_t>(record));
        } catch (const zel::cxx::Error& e) {
            record_error(open, record, e);
            return open.close(1);
        }
    }
    return open.close(0);
}

// The command table takes functions of argc and argv alone, so these two wrappers supply the flag.
int delete_records(int argc, char** argv) { return mark_records(argc, argv, true); }
int undelete_records(int argc, char** argv) { return mark_records(argc, argv, false); }

}  // namespace

// The counts cover all arguments after the command's name, options included; -1 sets no upper
// limit. update needs 3 (TABLE, RECNO, one NAME=VALUE), so main refuses "update T 5" before
// update_record runs. The functions rely on this when they read argv[0] unchecked. The last entry,
// with a null name, ends main's search and must stay last.
const Command kTableCommands[] = {
    {"info", nullptr, kInfoUsage, 1, -1, info},
    {"dump", nullptr, kDumpUsage, 1, -1, dump},
    {"create", nullptr, kCreateUsage, 2, -1, create_table},
    {"append", nullptr, kAppendUsage, 2, -1, append_record},
    {"update", nullptr, kUpdateUsage, 3, -1, update_record},
    {"delete", nullptr, kDeleteUsage, 2, -1, delete_records},
    {"undelete", nullptr, kDeleteUsage, 2, -1, undelete_records},
    {nullptr, nullptr, nullptr, 0, 0, nullptr},
};

}  // namespace zdbf
