// zdbf: shows, edits, indexes and converts DBF tables.
//   zdbf COMMAND ARGUMENTS...   (zdbf --help; zdbf COMMAND --help)
// The commands are kept by kind: table_commands.cpp (info, dump, create,
// append, update, delete, undelete),
// index_commands.cpp (index ..., find) and bulk_commands.cpp (sort, export,
// import, pack); each file lists its commands in a table this file routes by.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <string>

#include "common.h"

namespace {

const char* kUsage =
    "usage: zdbf [--quiet] [--dbase4-length-text-only] COMMAND FILE [options]\n"
    "       zdbf --version | --help | help COMMAND\n"
    "\n"
    "commands:\n"
    "  info FILE   the table's version, date, counts, lengths, fields and memo file\n"
    "              (--json: one JSON object)\n"
    "  dump FILE   one line per record: number, deletion mark, every field's value\n"
    "              (--json: typed JSON Lines, --csv: CSV with a header line)\n"
    "  append TABLE NAME=VALUE...         append a record, print its number\n"
    "  update TABLE RECNO NAME=VALUE...   change fields of a record\n"
    "  delete TABLE RECNO...              mark records deleted (undelete: clear)\n"
    "  index create TABLE FILE.ndx EXPR   create and fill an NDX index\n"
    "              (--descending, --unique; also for add-tag; --force replaces)\n"
    "  index dump FILE.ndx                anchor fields, then every key and record\n"
    "  index check TABLE FILE.ndx...      tree shape, key order, one entry per record\n"
    "  index tags TABLE                   the tags of the table's production index\n"
    "  index add-tag TABLE NAME EXPR      define and fill a tag of the production index\n"
    "  index drop-tag TABLE NAME          drop a tag of the production index\n"
    "  find TABLE FILE.ndx KEY [--all]    records whose key starts with KEY (SEEK)\n"
    "  (FILE.ndx may also name a tag of the table's production index)\n"
    "  create FILE FIELDS | --like OTHER  a new empty table\n"
    "  sort TABLE OUT KEYS                a copy of TABLE in the order of KEYS\n"
    "  export TABLE OUT (--csv | --delimiter C)   records as delimited text\n"
    "  export TABLE OUT (--sql | --sqlite) [--table NAME]  a PostgreSQL script or SQLite file\n"
    "  import TABLE IN (--csv | --delimiter C)    records appended from delimited text\n"
    "  pack TABLE [FILE.ndx...]           remove deleted records (memo file, indexes too)\n"
    "  help [COMMAND]                     this text, or the options of a command\n"
    "\n"
    "  FILE '-': standard input (dump, import) or standard output (export).\n"
    "  --quiet, -q  no warnings (a missing memo file or index, ...); errors are\n"
    "               still reported\n"
    "  --dbase4-length-text-only  dBASE IV memo length words hold the text length\n"
    "                   alone, in reading and writing (by default they count the 8\n"
    "                   block header bytes, as dBASE IV writes them)\n"
    "  zdbf help COMMAND (or zdbf COMMAND --help) shows the options of a command\n"
    "\n"
    "exit status: 0 done; 1 failed (find: no match; index check: damage found;\n"
    "import: a line refused); 2 a usage error (find: any error).\n";

const zdbf::Command* const kKinds[] = {zdbf::kTableCommands, zdbf::kIndexCommands, zdbf::kBulkCommands};

// The first entry of that name whose sub-command is `sub` (any when null)
// and, when count >= 0, that takes `count` operands; or null.
const zdbf::Command* lookup(const char* name, const char* sub, int count) {
    for (const zdbf::Command* kind : kKinds)
        for (const zdbf::Command* c = kind; c->name; ++c)
            if (std::strcmp(c->name, name) == 0 && (!sub || (c->sub && std::strcmp(c->sub, sub) == 0)) &&
                (count < 0 || (count >= c->min_args && (c->max_args < 0 || count <= c->max_args))))
                return c;
    return nullptr;
}

// Output that did not reach standard output (a full disk, a closed pipe)
// makes a command that succeeded fail: with 2 for find, whose 1 means "not
// found", with 1 for every other.
int finished(const char* name, int rc) {
    errno = 0;
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return rc;
    std::fprintf(stderr, "zdbf: standard output: %s\n", std::strerror(errno ? errno : EIO));
    if (rc != 0) return rc;
    return std::strcmp(name, "find") == 0 ? 2 : 1;
}

// zdbf help [COMMAND]: the usage of the tool or of one command.
int help(int argc, char** argv) {
    if (argc == 0) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    const zdbf::Command* command = lookup(argv[0], nullptr, -1);
    if (!command) {
        std::fprintf(stderr, "zdbf: help: no command '%s' (zdbf --help lists them)\n", argv[0]);
        return 2;
    }
    std::fputs(command->usage, stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // --quiet may stand anywhere: it is taken out before the command sees
    // its arguments ("--" ends the search, for a value "--quiet").
    int kept = 1;
    bool ended = false;
    for (int k = 1; k < argc; ++k) {
        if (!ended && (std::strcmp(argv[k], "--quiet") == 0 || std::strcmp(argv[k], "-q") == 0)) {
            zdbf::g_quiet = true;
            continue;
        }
        if (std::strcmp(argv[k], "--") == 0) ended = true;
        argv[kept++] = argv[k];
    }
    argc = kept;
    argv[argc] = nullptr;
    int i = 1;
    if (i < argc && std::strcmp(argv[i], "--dbase4-length-text-only") == 0) {
        zel::set_dbase4_memo_length_includes_header(false);
        ++i;
    }
    if (i >= argc) {
        std::fputs("zdbf: no command given (zdbf --help lists them)\n", stderr);
        return 2;
    }
    if (zdbf::wants_help(i, argc, argv)) {
        std::fputs(kUsage, stdout);
        return finished("help", 0);
    }
    if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-V") == 0) {
        std::printf("zdbf %s\n", ZELDBF_VERSION);
        return finished("version", 0);
    }
    const char* name = argv[i++];
    if (std::strcmp(name, "help") == 0) return finished(name, help(argc - i, argv + i));
    const zdbf::Command* command = lookup(name, nullptr, -1);
    if (!command) {
        std::fprintf(stderr, "zdbf: unknown %s '%s' (zdbf --help lists the commands)\n",
                     name[0] == '-' ? "option" : "command", name);
        return 2;
    }
    if (command->sub) {
        // A group: its sub-command comes next; every entry has the group's usage.
        if (i >= argc) return zdbf::usage_error(command->usage, "needs a sub-command");
        if (zdbf::wants_help(i, argc, argv)) {
            std::fputs(command->usage, stdout);
            return 0;
        }
        const char* sub = argv[i++];
        if (zdbf::wants_help(i, argc, argv)) {
            std::fputs(command->usage, stdout);
            return 0;
        }
        if (const zdbf::Command* c = lookup(name, sub, argc - i)) return finished(name, c->run(argc - i, argv + i));
        if (!lookup(name, sub, -1)) return zdbf::usage_error(command->usage, std::string("no sub-command '") + sub + "'");
        return zdbf::usage_error(command->usage, std::string("wrong number of arguments for ") + name + " " + sub);
    }
    if (zdbf::wants_help(i, argc, argv)) {
        std::fputs(command->usage, stdout);
        return 0;
    }
    int n = argc - i;
    // Commands that read or write field text take --raw and --encoding NAME.
    for (const char* text_command : {"dump", "find", "export", "import", "append", "update"})
        if (std::strcmp(name, text_command) == 0 && zdbf::take_text_options(n, argv + i) != 0) return 2;
    if (!lookup(name, nullptr, n)) return zdbf::usage_error(command->usage, "wrong number of arguments");
    return finished(name, command->run(n, argv + i));
}
