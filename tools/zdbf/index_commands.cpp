// zdbf: the index commands: index create, dump, check, tags, add-tag,
// drop-tag, and find.
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common.h"
#include "output.h"
#include "zeldbf/calendar.h"
#include "zeldbf/ntx.h"

namespace zdbf {

namespace {

// Shared by all the index subcommands in kIndexCommands, so a change to the options or output of
// one of them has to be carried into this text as well.
const char* kIndexUsage =
    "usage: zdbf index create TABLE FILE.ndx|FILE.ntx EXPR [--descending] [--unique] [--force]\n"
    "       zdbf index dump FILE.ndx|FILE.ntx\n"
    "       zdbf index check TABLE FILE.ndx [FILE.ndx...]\n"
    "       zdbf index dump (TABLE | FILE.mdx) TAG\n"
    "       zdbf index tags TABLE\n"
    "       zdbf index add-tag TABLE NAME EXPR [--descending] [--unique]\n"
    "       zdbf index drop-tag TABLE NAME\n"
    "create: makes FILE.ndx over the fields named in EXPR (NAME+CITY) and fills it\n"
    "        (a name ending in .ntx makes a Clipper NTX file; NDX and NTX files are\n"
    "        told apart by their content wherever an index file is named).\n"
    "        --descending: keys descend (anchor byte 8 = 0x18, as TDbf marks it);\n"
    "        --unique: one entry per key, the first record's (byte 23 = 1).\n"
    "        An existing FILE is refused unless --force is given.\n"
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
    "add-tag: defines tag NAME over EXPR in TABLE's production index and fills it;\n"
    "        a character tag keeps the order of the table's language driver.\n"
    "        --descending, --unique: flags 0x08 and 0x40 (byte 23 = 1) as dBASE IV.\n"
    "drop-tag: removes tag NAME; the tags behind it move down a slot.\n";

const char* kFindUsage =
    "usage: zdbf find TABLE FILE.ndx KEY [--all | --exact | --near] [--json]\n"
    "Seeks KEY as dBASE's SEEK does and prints the first record found, as dump\n"
    "prints it (memo texts too). A character key matches every key that starts\n"
    "with it, compared as the index compares keys: an index over UPPER(...) is\n"
    "searched with KEY in upper case, a tag under a case-insensitive language\n"
    "driver holds 'smith' and 'SMITH' equal. A numeric index takes a number, one\n"
    "over a date field a date (YYYYMMDD or YYYY-MM-DD); they match by value.\n"
    "(FILE.ndx may also name a tag of the table's production index.)\n"
    "  --all    every matching record, in index order\n"
    "  --exact  only a record whose key is KEY itself (padded with blanks)\n"
    "  --near   the first record whose key is not below KEY, matching or not\n"
    "  --json   records as dump --json writes them\n"
    "Exit status 0 found, 1 none, 2 an error (no such index or tag, a key that is\n"
    "not a number or date for that index). --encoding NAME and --raw as for dump.\n";

// Takes no flags for --descending or --unique: run_index_create has already left them in zel::ndx
// through set_new_index_flags, so that call must come first. An error is reported before
// open.close(), because the Environment that holds it comes from the open table.
int index_create(const char* table_file, const char* index_file, const char* expression) {
    OpenTable open(table_file, OpenTable::kWritable);
    if (!open.ok()) return open.close(1);
    zel::Environment& ev = open.ev();
    zel::zeldbf& table = open.table();
    int16_t rc;
    Progress progress("index create");
    // Cleared so that a value left over from opening the table cannot be mistaken for one set by
    // createindex.
    errno = 0;
    rc = table.createindex(&ev, index_file, expression);
    progress.stop();
    if (rc != 0) report(ev, index_file);
    return open.close(rc != 0 ? 1 : 0);
}

// Every key and record number of an index in key order: a numeric key as
// its value, a character key between bars with control bytes escaped.
int16_t print_entries(zel::Environment& ev, zel::ndx& index, bool numeric, size_t key_length) {
    // The callback given to walk is a lambda without captures, so what it needs travels through
    // the void* context in this struct. The struct lives on the stack, which is enough because it
    // is used only while walk runs.
    struct Printer {
        bool numeric;
        size_t length;
        zel::ndx* index;
    } printer{numeric, key_length, &index};
    return index.walk(
        &ev,
        [](void* ctx, const unsigned char* key, int32_t record) {
            auto* p = static_cast<Printer*>(ctx);
            if (p->numeric) {
                // Seventeen significant digits are enough to tell any two doubles apart, so keys
                // that differ only in the last bit still print differently. The price is that 0.1
                // shows as 0.10000000000000001.
                std::printf("%.17g %d\n", p->index->key_value(key), record);
            } else {
                std::fputc('|', stdout);
                // The key goes in with its length rather than as a C string, so the printed width
                // follows the index's key length and does not depend on a terminating zero.
                std::fputs(escape_memo(reinterpret_cast<const char*>(key), p->length, -1).c_str(), stdout);
                std::printf("| %d\n", record);
            }
            return true;
        },
        &printer);
}

// A Clipper NTX file: its header fields, then every key (as stored, numbers
// and dates as their text) and record number in key order.
int ntx_dump(const char* index_file) {
    // Ownership of the file object changes halfway. Until adopt_nfile(true) a failure has to
    // delete it here; after that call no path deletes it by hand, and adding a delete there would
    // risk freeing it twice.
    zel::Environment ev;
    auto* file = zel::som_new<zel::ntxfile>();
    file->set_read_only(true);
    if (file->mopen(&ev, index_file) != 0) {
        delete file;
        return report(ev, index_file);
    }
    zel::ntx index;
    index.adopt_nfile(true);
    if (index.set_file_only(&ev, file) != 0) return report(ev, index_file);
    const zel::NtxHeader h = index.header_fields();
    std::printf("signature: %u\nversion: %u\nroot page: %lu\nfree page: %lu\nitem size: %u\nkey size: %u\n",
                h.signature, h.version, static_cast<unsigned long>(h.root), static_cast<unsigned long>(h.free_page),
                h.item_size, h.key_size);
    std::printf("decimals: %u\nitems per page: %u\nhalf page: %u\nunique: %s\nkey expression: %s\n", h.decimals,
                h.max_items, h.half_page, h.unique ? "yes" : "no", index.ntx_expression());
    // Passing false for numeric sends every NTX key down the text branch, so a number appears
    // between bars as its stored digits and not as a converted value.
    int16_t rc = print_entries(ev, index, false, h.key_size);
    if (rc != 0) return report(ev, index_file);
    return 0;
}

int index_dump(const char* index_file) {
    // The NTX test has to come before the file is opened as an NDX, since everything below reads
    // it through the NDX anchor. From here the steps match ntx_dump, including the point at which
    // the index adopts the file.
    if (zel::ntx::is_ntx_file(index_file)) return ntx_dump(index_file);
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
    const zel::NdxAnchor a = index.anchor_fields();
    std::printf("root block: %lu\nnext block: %lu\nkey length: %u\nkeys per node: %u\n",
                static_cast<unsigned long>(a.root_block), static_cast<unsigned long>(a.next_block), a.key_length,
                a.keys_per_node);
    std::printf("key type: %s\nentry size: %u\nunique: %s\nkey expression: %s\n",
                a.numeric ? "numeric" : "character", a.entry_size, a.unique ? "yes" : "no", index.key_expression());
    // The anchor's numeric flag decides how every key is printed: through key_value when it is
    // set, otherwise as key_length characters of text.
    int16_t rc = print_entries(ev, index, a.numeric, a.key_length);
    if (rc != 0) return report(ev, index_file);
    return 0;
}

// False (with a message) when the table has a production index of which
// the MDX file or a tag could not be opened.
bool production_index_whole(zel::Environment& ev, zel::zeldbf& table, const char* table_file) {
    // Works by counting: the tags that belong to the production file and are open in the table
    // must equal the number the file itself lists. With three tags listed and two open, the answer
    // is false. Tables without a production index pass, so callers need not test for one first.
    const zel::TableHeader h = table.header_fields();
    // A structural CDX: every tag of its directory is open.
    if (zel::cdxfile* cdx = table.structural_index()) {
        size_t kept = 0;
        // The comparison with cdx leaves out tags that come from some other CDX file, which would
        // otherwise make up for a missing one in the count.
        for (int i = 0; i < table.index_count(); ++i)
            if (auto* t = dynamic_cast<zel::cdx*>(table.index_at(i)); t && t->file() == cdx) ++kept;
        if (kept == cdx->tags().size()) return true;
        std::fprintf(stderr, "zdbf: %s: structural CDX has tags that cannot be opened\n", table_file);
        return false;
    }
    // Version bytes 0x30 to 0x3F and 0xF5 take this path. It is reached only when no structural
    // index is open, so a set low bit in production_index means one was expected and failed. For
    // example, 0x03 gives the message, while 0x02 falls through to the return of true below.
    const bool foxpro = (h.version & 0xF0) == 0x30 || h.version == 0xF5;
    if (foxpro && (h.production_index & 0x01)) {
        std::fprintf(stderr, "zdbf: %s: structural CDX cannot be opened\n", table_file);
        return false;
    }
    // FoxPro's other flags in byte 28 name no MDX file.
    if (!h.production_index || foxpro) return true;
    zel::mdxfile* file = table.production_index();
    int kept = 0;
    for (int i = 0; i < table.index_count(); ++i)
        if (auto* t = dynamic_cast<zel::mdx*>(table.index_at(i)); t && t->ready() && t->get_mfile() == file) ++kept;
    // The test of file comes first because the pointer is null when the MDX could not be opened;
    // the message below uses the same pointer to choose its wording.
    if (file && kept == file->get_tag_count(&ev)) return true;
    std::fprintf(stderr, "zdbf: %s: production index %s\n", table_file,
                 file ? "has tags that cannot be opened" : "cannot be opened");
    return false;
}

// With no names given it checks every open tag of the table; with names it takes each in turn as a
// tag or a file. One bad index sets the status to 1 but does not end the run, so the output covers
// all of them.
int index_check(const char* table_file, int count, char** files) {
    OpenTable open(table_file, OpenTable::kReadOnly);
    if (!open.ok()) return open.close(1);
    zel::Environment& ev = open.ev();
    zel::zeldbf& table = open.table();
    // Checking TABLE alone judges its production index whole; naming
    // files or tags judges those alone.
    int status = count > 0 || production_index_whole(ev, table, table_file) ? 0 : 1;
    int checked = 0;
    // MDX and CDX tags are gathered as plain ndx pointers, so one loop can check both kinds. An
    // MDX tag that is not ready is left out here; production_index_whole has already counted it as
    // missing and set the status to 1.
    std::vector<zel::ndx*> every_tag;
    if (count == 0) {
        for (int i = 0; i < table.index_count(); ++i) {
            if (auto* t = dynamic_cast<zel::mdx*>(table.index_at(i)); t && t->ready()) every_tag.push_back(t);
            else if (auto* c = dynamic_cast<zel::cdx*>(table.index_at(i))) every_tag.push_back(c);
        }
    }
    for (zel::ndx* t : every_tag) {
        std::string problems;
        ++checked;
        if (t->check(&ev, &table, &problems)) {
            std::printf("%s: ok\n", t->get_dosname(&ev));
        } else {
            // The problems text follows directly on its own lines, and nothing is added after it,
            // so check has to supply the line breaks itself.
            std::printf("%s: damaged\n%s", t->get_dosname(&ev), problems.c_str());
            status = 1;
        }
    }
    for (int i = 0; i < count; ++i) {
        // The order of lookup settles a clash of names: an MDX tag wins, then a CDX tag, and only
        // a name that is neither is taken as an index file.
        zel::ndx* t = tag_named(ev, table, files[i]);
        if (!t) t = cdx_tag_named(ev, table, files[i]);
        if (t) {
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
        // A file has to be attached to the table before it can be checked. If that fails, the loop
        // moves on to the next name with the status already at 1.
        if (table.attach_index(&ev, files[i]) != 0) {
            std::printf("%s: cannot be attached: error %d: %s\n", files[i], ev.error_code(),
                        message_text(ev.error_message()).c_str());
            status = 1;
            continue;
        }
        // Relies on attach_index having put the new index last in the table's list. Indexes
        // attached for earlier names stay in that list, so a fixed position would not do.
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
    // Tells an empty production index from a run that had nothing to judge. The first keeps status
    // 0, and only when no names were given and the index was found whole. Any other run that
    // checked nothing ends with 1, for example when the only file named could not be attached.
    if (checked == 0 && status == 0 && count == 0 && table.production_index() &&
        table.production_index()->get_tag_count(&ev) == 0) {
        // A production index without tags is whole: nothing in it to check
        // (index tags lists none and succeeds too).
        std::fprintf(stderr, "zdbf: %s: production index has no tags\n", table_file);
    } else if (checked == 0) {
        std::fprintf(stderr, "zdbf: %s: no index checked\n", table_file);
        status = 1;
    }
    return open.close(status);
}

// A date search text as YYYYMMDD: given so or as YYYY-MM-DD.
std::string date_digits(const char* key) {
    // Only the shape is tested, not the digits: 2024-03-15 is cut into 2024, 03 and 15 and becomes
    // 20240315. Text of any other shape comes back unchanged, so the caller must still pass the
    // result through valid_date.
    std::string k = key;
    if (k.size() == 10 && k[4] == '-' && k[7] == '-') k = k.substr(0, 4) + k.substr(5, 2) + k.substr(8, 2);
    return k;
}

// A date as YYYYMMDD that the calendar has.
bool valid_date(const char* key) { return zel::calendar::real_yyyymmdd(key, std::strlen(key)); }

// Declared ahead because date_field_keys needs it before its definition further down.
const char* expression_of(zel::ndx& index);

// A character index over one date field (or DTOS of it): its keys are
// YYYYMMDD, and a search date may be given as YYYY-MM-DD.
bool date_field_keys(zel::Environment& ev, zel::zeldbf& table, zel::ndx& index) {
    // An index with numeric keys is ruled out at once, and so is one without an expression, since
    // a null pointer must not reach the std::string below.
    if (index.is_numeric_key(&ev) != 0 || !expression_of(index)) return false;
    std::string e = expression_of(index);
    // Blanks around the expression are cut off first, so that the DTOS( test sees its first letter
    // and the closing bracket is really the last character. An expression of blanks alone has no
    // first position and gives false.
    const size_t a = e.find_first_not_of(' '), b = e.find_last_not_of(' ');
    if (a == std::string::npos) return false;
    e = e.substr(a, b - a + 1);
    // Takes the text between the brackets: DTOS(BORN) has 10 characters, so 4 are kept from
    // position 5, giving BORN. The size must be above 6 because DTOS() alone has exactly 6 and
    // names no field.
    if (e.size() > 6 && strncasecmp(e.c_str(), "DTOS(", 5) == 0 && e.back() == ')') e = e.substr(5, e.size() - 6);
    // The whole remaining text is looked up as one field name, which is how an index over a single
    // date field is told from one over a longer expression such as BORN+NAME.
    zel::zelfield* f = table.field_by_name(&ev, e.c_str());
    return f && f->get_type(&ev) == 'D';
}

// A search text the index can take: any text for a character index, a
// number for a numeric one, a date (YYYYMMDD or YYYY-MM-DD) when its keys
// are dates.
bool valid_search_key(zel::Environment& ev, zel::ndx& index, const char* key) {
    // (A dBASE IV date tag has date keys without the numeric flag.)
    if (index.date_keys()) return valid_date(key);
    // Text for a character index is accepted as it is, so a character index over a date field
    // passes here with any text. That is why find_key tests such dates itself before calling this.
    if (index.is_numeric_key(&ev) == 0) return true;
    char* end = nullptr;
    // strtod leaves end at the first character it could not use. If that is still the start, there
    // was no number at all; otherwise only blanks may follow, so '12 ' is accepted and '12abc' is
    // not.
    std::strtod(key, &end);
    if (end == key) return false;
    while (*end == ' ') ++end;
    return *end == '\0';
}

// The key expression of any kind of index.
const char* expression_of(zel::ndx& index) {
    // The derived kinds are tried first, each with its own accessor; key_expression is the
    // fallback for a plain NDX. A new kind of index needs its own line here, or it would be asked
    // through the NDX accessor.
    if (auto* t = dynamic_cast<zel::mdx*>(&index)) return t->tag_expression();
    if (auto* c = dynamic_cast<zel::cdx*>(&index)) return c->tag_expression();
    if (auto* n = dynamic_cast<zel::ntx*>(&index)) return n->ntx_expression();
    return index.key_expression();
}

// run_find refuses near together with exact or all, so find_key never has to weigh them against
// each other. exact and all may be combined and then give every record whose key is the given one.
struct FindOptions {
    bool exact = false;  // the key itself
    bool all = false;    // every match, in index order
    bool near = false;   // the first key not below KEY, whatever it is
    bool json = false;
};

// Takes no record number: it prints the record the table currently stands on. The iterator in
// find_key must therefore have moved the table first, and nothing may move it between that step
// and this call.
void print_found(zel::Environment& ev, zel::zeldbf& table, bool json) {
    if (!json) {
        print_record(ev, table);
        return;
    }
    std::vector<zel::zelfield*> fields;
    for (int32_t i = 0; i < table._get_field_count(&ev); ++i) fields.push_back(table.field(&ev, i));
    std::string line;
    put_json_record(line, ev, table, fields, -1, true);
    // Written by length and not as a C string, so the output does not stop at a zero byte should
    // the line contain one.
    std::fwrite(line.data(), 1, line.size(), stdout);
}

// Exit status 0 found, 1 not found, 2 error.
int find_key(const char* table_file, const char* index_file, const char* given, const FindOptions& o) {
    OpenTable open(table_file, OpenTable::kReadOnly);
    if (!open.ok()) return open.close(2);
    zel::Environment& ev = open.ev();
    zel::zeldbf& table = open.table();
    if (!use_named_index(ev, table, index_file)) {
        report(ev, index_file);
        return open.close(2);
    }
    zel::ndx* index = table.active_index();
    // Two kinds of index take dates: one that says so itself through date_keys, and a character
    // index over a date field, recognised by its expression. Both need the search text without
    // hyphens, because 2024-03-15 would not match a key stored as 20240315.
    const bool dates = index->date_keys() || date_field_keys(ev, table, *index);
    std::string search = dates ? date_digits(given) : std::string(given);
    // Covers only the character index over a date field. An index with date_keys is left to
    // valid_search_key just below, which tests the same calendar rule.
    if (dates && !index->date_keys() && !valid_date(search.c_str())) {
        std::fprintf(stderr, "zdbf: %s: '%s' is not a date (YYYYMMDD or YYYY-MM-DD)\n", index_file, given);
        return open.close(2);
    }
    if (!valid_search_key(ev, *index, search.c_str())) {
        std::fprintf(stderr, "zdbf: %s: '%s' is not a %s key\n", index_file, given,
                     index->date_keys() ? "date (YYYYMMDD or YYYY-MM-DD)" : "numeric");
        return open.close(2);
    }
    // The layer makes the key as the index makes its own (the table's code
    // page, UPPER() letters) and walks the keys from the first not below it.
    const zel::cxx::KeyMatch match =
        o.near ? zel::cxx::KeyMatch::from : o.exact ? zel::cxx::KeyMatch::exact : zel::cxx::KeyMatch::prefix;
    // The index is named again here, although use_named_index has already selected it. Failures of
    // the search are caught around begin() below, not at this call.
    zel::cxx::RecordRange found = open.cxx().seek(index_file, search, match);
    zel::cxx::RecordIterator at;
    try {
        at = found.begin();
    } catch (const zel::cxx::Error& e) {
        // These two codes mean the key text itself could not be converted, so the message names
        // the key and the table's code page. Every other error goes through the general report.
        // Both end with 2, since the search gave no answer.
        if (e.code() == zel::codes::kUnmappableText || e.code() == zel::codes::kBadUtf8)
            std::fprintf(stderr, "zdbf: %s: key '%s' cannot be written in code page %d\n", table_file, given,
                         table.codepage());
        else
            report(e, index_file);
        return open.close(2);
    }
    // An empty range means no match, which is status 1 and not an error. Scripts can thus tell a
    // missing key from a failed search, which gives 2.
    if (at == std::default_sentinel) {
        std::fprintf(stderr, "zdbf: %s: %s: %s '%s'\n", table_file, index_file,
                     o.near ? "no key at or above" : o.exact ? "no key" : "no key starting with", given);
        return open.close(1);
    }
    // The first match is printed outside the loop because the loop advances before it prints.
    print_found(ev, table, o.json);
    // Without --all the iterator is never advanced, so exactly one record is printed. This also
    // holds for --near, whose range would otherwise run on to the end of the index. Moving on can
    // throw, so the loop has its own try; records printed before the error stay in the output.
    try {
        while (o.all && ++at != std::default_sentinel) print_found(ev, table, o.json);
    } catch (const zel::cxx::Error& e) {
        // One is added to the status that report() gives, because for this command 1 already means
        // not found and an error has to be told apart from it.
        return open.close(report(e, table_file) + 1);
    }
    return open.close(0);
}

// ---- production index tags ---------------------------------------------------------------
const char* key_type_text(zel::mdx& t) {
    // foreign_form is null for a tag without a dBASE IV key form, so it is tested before the
    // string is compared. For other tags, any key type except N is shown as C.
    if (t.foreign_form()) return std::strcmp(t.foreign_form(), "date") == 0 ? "D (dBASE IV date)" : "N (dBASE IV numeric)";
    return t.key_type() == 'N' ? "N" : "C";
}

// The result of the walk goes back through rc and is not reported here, since the two callers hold
// their Environment and close their files in different ways.
void print_tag_entries(zel::Environment& ev, zel::mdx& t, int16_t* rc) {
    const zel::MdxTagHeader h = t.tag_header();
    // Type D counts as numeric too, so date keys of such a tag are printed as values and not as
    // text between bars.
    const bool numeric = h.key_type == 'N' || h.key_type == 'D';
    std::printf("tag: %s\nroot block: %lu\ntag size: %lu\nkey length: %u\nkeys per node: %u\n",
                t.get_dosname(&ev), static_cast<unsigned long>(h.root_block), static_cast<unsigned long>(h.tag_size),
                h.key_length, h.keys_per_node);
    std::printf("key type: %s\nitem length: %u\nunique: %s\nkey expression: %s\n",
                t.foreign_form() ? key_type_text(t) : numeric ? "numeric" : "character", h.item_length,
                t.is_unique_key(&ev) ? "yes" : "no", t.tag_expression());
    *rc = print_entries(ev, t, numeric, h.key_length);
}

// index dump TABLE TAG, or FILE.mdx TAG (the file alone).
int tag_dump(const char* file, const char* tag) {
    // This Environment serves only the branch for a bare MDX file. The table branch uses the one
    // in OpenTable, and mixing them would report an error from the wrong place.
    zel::Environment ev;
    const size_t n = std::strlen(file);
    int16_t rc = 0;
    // The ending alone chooses the branch, in either letter case. The length must be above 4, so a
    // name that is nothing but the ending is treated as a table.
    if (n > 4 && strcasecmp(file + n - 4, ".mdx") == 0) {
        // Unlike the files in index_dump, this one is a local object and the index is not told to
        // adopt it. It is declared before t, so t is destroyed first and never outlives the file
        // it uses.
        zel::mdxfile mfile;
        mfile.set_read_only(true);
        if (mfile.mopen(&ev, file) != 0) return report(ev, file);
        if (mfile.reread_header(&ev) != 0) return report(ev, file);
        const int16_t slot = mfile.find_tag(&ev, tag);
        if (slot < 0) {
            std::fprintf(stderr, "zdbf: %s: no tag %s\n", file, tag);
            return 1;
        }
        zel::mdx t;
        // The slot is set before the file is handed over, so that the tag knows which entry of the
        // file it stands for when set_file_only runs.
        t.set_tag_pos(&ev, slot);
        if (t.set_file_only(&ev, &mfile) != 0) return report(ev, tag);
        print_tag_entries(ev, t, &rc);
        return rc != 0 ? report(ev, tag) : 0;
    }
    OpenTable open(file, OpenTable::kReadOnly);
    if (!open.ok()) return open.close(1);
    zel::zeldbf& table = open.table();
    // A CDX tag is looked for first and has its own print-out, because its header holds fields the
    // MDX form lacks here, such as candidate and the FOR expression. Only if there is none is the
    // name tried as an MDX tag.
    if (zel::cdx* c = cdx_tag_named(open.ev(), table, tag)) {
        const zel::CdxTagInfo& info = c->info();
        std::printf("tag: %s\nheader: %lu\nroot: %lu\nkey length: %u\nkey type: %c\n", c->get_dosname(&open.ev()),
                    static_cast<unsigned long>(c->header_offset()), static_cast<unsigned long>(info.root),
                    info.key_length, info.key_type);
        std::printf("unique: %s\ncandidate: %s\ndescending: %s\nkey expression: %s\nfor: %s\n",
                    info.unique ? "yes" : "no", info.candidate ? "yes" : "no", info.descending ? "yes" : "no",
                    c->tag_expression(), c->for_expression());
        // Keys of type C and L are printed as text between bars; every other type goes through
        // key_value.
        const bool numeric = info.key_type != 'C' && info.key_type != 'L';
        rc = print_entries(open.ev(), *c, numeric, info.key_length);
        return open.close(rc != 0 ? report(open.ev(), tag) : 0);
    }
    zel::mdx* t = tag_named(open.ev(), table, tag);
    if (!t) {
        std::fprintf(stderr, "zdbf: %s: no tag %s\n", file, tag);
        return open.close(1);
    }
    print_tag_entries(open.ev(), *t, &rc);
    // The error is reported before the table is closed, because it is held in the table's
    // Environment.
    int status = rc != 0 ? report(open.ev(), tag) : 0;
    return open.close(status);
}

int index_tags(const char* table_file) {
    OpenTable open(table_file, OpenTable::kReadOnly);
    if (!open.ok()) return open.close(1);
    zel::Environment& ev = open.ev();
    zel::zeldbf& table = open.table();
    // A table with a structural CDX is listed entirely in this branch. The tags that did open are
    // printed first, and a missing one is then reported by production_index_whole, which turns the
    // exit status to 1.
    if (table.structural_index()) {
        for (int i = 0; i < table.index_count(); ++i) {
            auto* t = dynamic_cast<zel::cdx*>(table.index_at(i));
            if (!t) continue;
            const zel::CdxTagInfo& info = t->info();
            // Candidate takes precedence over unique, so a tag with both flags shows only the
            // first. The other parts are appended: a unique, descending tag with a condition reads
            // 'unique descending for AGE>17'.
            std::string flags = info.candidate ? "candidate" : info.unique ? "unique" : "-";
            if (info.descending) flags += " descending";
            if (*t->for_expression()) flags += std::string(" for ") + t->for_expression();
            std::printf("%-10s %-30s %-3c %3u %s\n", t->get_dosname(&ev), t->tag_expression(), info.key_type,
                        info.key_length, flags.c_str());
        }
        return open.close(production_index_whole(ev, table, table_file) ? 0 : 1);
    }
    if (!table.production_index()) {
        std::fprintf(stderr, "zdbf: %s: no production index\n", table_file);
        return open.close(1);
    }
    for (int i = 0; i < table.index_count(); ++i) {
        auto* t = dynamic_cast<zel::mdx*>(table.index_at(i));
        // Tags that are not ready are skipped silently here; the call at the end finds the count
        // too low and reports them.
        if (!t || !t->ready()) continue;
        std::printf("%-10s %-30s %-3s %3u %s\n", t->get_dosname(&ev), t->tag_expression(), key_type_text(*t),
                    t->get_key_length(&ev), t->is_unique_key(&ev) ? "unique" : "-");
    }
    // Only a remark on stderr. The status still comes from production_index_whole, where zero open
    // tags equal zero listed ones, so an empty index succeeds.
    if (table.production_index()->get_tag_count(&ev) == 0)
        std::fprintf(stderr, "zdbf: %s: production index has no tags\n", table_file);
    return open.close(production_index_whole(ev, table, table_file) ? 0 : 1);
}

// Serves both add-tag and drop-tag: a null expression means drop. For add-tag the flags are not
// passed in but were stored in zel::ndx by new_index_options beforehand.
int tag_change(const char* table_file, const char* name, const char* expression) {
    OpenTable open(table_file, OpenTable::kWritable);
    if (!open.ok()) return open.close(1);
    zel::Environment& ev = open.ev();
    zel::zeldbf& table = open.table();
    int16_t rc;
    Progress progress(expression ? "index add-tag" : "index drop-tag");
    errno = 0;
    rc = expression ? table.add_tag(&ev, name, expression) : table.drop_tag(&ev, name);
    progress.stop();
    if (rc != 0) report(ev, name);
    return open.close(rc == 0 ? 0 : 1);
}

// ---- the command table's entries ------------------------------------------------------------
// Takes --descending and --unique out of the operands (the flags of the
// next index or tag made); false for another option.
bool new_index_options(int argc, char** argv, std::vector<char*>* operands, bool* force = nullptr) {
    // Also returns false unless exactly three operands remain, which is what both callers index
    // without further checks. --force is known only when the caller passes a place for it, so
    // index add-tag refuses it like any unknown option.
    unsigned flags = 0;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--descending") == 0) flags |= zel::ndx::kNewDescending;
        else if (std::strcmp(argv[i], "--unique") == 0) flags |= zel::ndx::kNewUnique;
        else if (force && std::strcmp(argv[i], "--force") == 0) *force = true;
        else if (argv[i][0] == '-' && argv[i][1] == '-') return false;
        else operands->push_back(argv[i]);
    }
    // Stored even when no flag was given, so a value from an earlier call does not linger. The
    // setting is shared by all of zel::ndx and stays in force after this function returns.
    zel::ndx::set_new_index_flags(flags);
    return operands->size() == 3;
}

int run_index_create(int argc, char** argv) {
    std::vector<char*> o;
    bool force = false;
    if (!new_index_options(argc, argv, &o, &force))
        return usage_error(kIndexUsage, "index create takes TABLE FILE.ndx EXPR [--descending] [--unique] [--force]");
    // An index file is replaced only when asked, as export and sort replace theirs.
    if (refuse_existing(o[1], force)) return 1;
    // A lower-case copy used only to test the ending, so People.NTX is recognised while the file
    // is created under the name as typed. The cast to unsigned char is needed because tolower is
    // undefined for negative values other than EOF.
    std::string file = o[1];
    for (char& c : file) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (zel::ndx::new_index_flags() != 0 && file.size() > 4 && file.compare(file.size() - 4, 4, ".ntx") == 0) {
        std::fputs("zdbf: --descending and --unique make NDX files and MDX tags, not NTX files\n", stderr);
        return 2;
    }
    return index_create(o[0], o[1], o[2]);
}
// The argument count picks the form: one names an index file, two name a table or MDX file and a
// tag. The table below limits it to these two cases.
int run_index_dump(int argc, char** argv) { return argc == 1 ? index_dump(argv[0]) : tag_dump(argv[0], argv[1]); }
// Everything after the table name is passed on as index names; with none the count is 0, which
// makes index_check look at every tag.
int run_index_check(int argc, char** argv) { return index_check(argv[0], argc - 1, argv + 1); }
int run_index_tags(int, char** argv) { return index_tags(argv[0]); }
int run_add_tag(int argc, char** argv) {
    std::vector<char*> o;
    if (!new_index_options(argc, argv, &o)) {
        return usage_error(kIndexUsage);
    }
    return tag_change(o[0], o[1], o[2]);
}
// Reads two arguments unchecked, relying on the limits of 2 and 2 in kIndexCommands.
int run_drop_tag(int, char** argv) { return tag_change(argv[0], argv[1], nullptr); }
// Options may stand anywhere among the operands. Only a double hyphen marks an option, so a
// negative number such as -5 can be given as KEY.
int run_find(int argc, char** argv) {
    std::vector<char*> operands;
    FindOptions o;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--exact") == 0) o.exact = true;
        else if (std::strcmp(argv[i], "--all") == 0) o.all = true;
        else if (std::strcmp(argv[i], "--near") == 0) o.near = true;
        else if (std::strcmp(argv[i], "--json") == 0) o.json = true;
        else if (argv[i][0] == '-' && argv[i][1] == '-') return unknown_option(kFindUsage, argv[i]);
        else operands.push_back(argv[i]);
    }
    if (operands.size() != 3) return usage_error(kFindUsage, "needs TABLE, FILE.ndx and KEY");
    if (o.near && (o.exact || o.all)) return usage_error(kFindUsage, "--near goes with neither --exact nor --all");
    return find_key(operands[0], operands[1], operands[2], o);
}

}  // namespace

// The two numbers in each row are the least and most arguments, options included: index create has
// 3 operands and 3 options, hence 3 and 6. The -1 for index check leaves the number of names open.
// A new option means raising the upper number too, and the row of nulls must stay last as the end
// mark.
const Command kIndexCommands[] = {
    {"index", "create", kIndexUsage, 3, 6, run_index_create},
    {"index", "dump", kIndexUsage, 1, 2, run_index_dump},
    {"index", "check", kIndexUsage, 1, -1, run_index_check},
    {"index", "tags", kIndexUsage, 1, 1, run_index_tags},
    {"index", "add-tag", kIndexUsage, 3, 5, run_add_tag},
    {"index", "drop-tag", kIndexUsage, 2, 2, run_drop_tag},
    {"find", nullptr, kFindUsage, 3, 7, run_find},
    {nullptr, nullptr, nullptr, 0, 0, nullptr},
};

}  // namespace zdbf
