// zdbf: what the commands share: the command table, the guard that opens
// and closes a table, error reports and the printing helpers.
#pragma once

#include <zeldbf/cxx.hpp>
#include <zeldbf/zeldbf.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zdbf {

// One command of the tool. A group (index) has one entry per sub-command;
// `min_args`/`max_args` count the operands after the (sub-)command name
// (max -1: any number).
struct Command {
    const char* name;
    const char* sub;    // sub-command of a group, or null
    const char* usage;  // the text of --help
    int min_args;
    int max_args;
    int (*run)(int argc, char** argv);
};

// The command tables of each kind, ended by an entry with a null name.
extern const Command kTableCommands[];
extern const Command kIndexCommands[];
extern const Command kBulkCommands[];

// "zdbf: WHAT: error CODE: MESSAGE" on stderr, the system's error text
// beside a code raised by a failed system call; returns 1.
int report(zel::Environment& ev, const char* what);
// The same line for an error of the zel::cxx layer.
int report(const zel::cxx::Error& error, const char* what);
// A library message without the line ends some of them carry.
std::string message_text(const char* message);

// Warnings after which a table can be used: unsupported version, memo file
// or production index missing, fewer records than the header counts.
bool usable(int16_t rc);

// Opens a table for one command through zel::cxx (the Table closes it when
// the command ends). Commands that only read open it read-only (the files
// stay byte-identical) and report the warnings they go on after; writing
// commands open it for writing. A table that cannot be used is reported
// with its file name. `options` carries what the command adds (--truncate,
// --as-is); the text options (--raw, --encoding) are added here.
class OpenTable {
public:
    // kEdit: writable, and the warnings it goes on after are said (a record
    // edit on a table whose memo file or production index is missing).
    enum Mode { kReadOnly, kWritable, kEdit };
    OpenTable(const char* file, Mode mode, zel::cxx::Options options = {});
    OpenTable(const OpenTable&) = delete;
    OpenTable& operator=(const OpenTable&) = delete;

    bool ok() const { return ok_; }
    zel::cxx::Table& cxx() { return table_; }
    zel::Environment& ev() { return table_.environment(); }
    zel::zeldbf& table() { return table_.base(); }
    const char* file() const { return file_; }
    // Closes the table: `status` unchanged, or 1 (reported) when the close
    // fails after a command that succeeded.
    int close(int status);

private:
    zel::cxx::Table table_;
    const char* file_;
    bool ok_ = false;
};

// Text options of the commands that read or write field text (dump, find,
// export, import, append, update): --raw (the stored bytes, no conversion)
// and --encoding NAME (the code page the table's text is in, whatever its
// header says). Taken out of the arguments before the command sees them and
// applied by OpenTable to every table it opens.
struct TextOptions {
    bool raw = false;
    int codepage = 0;
};
extern TextOptions g_text;
// Takes --raw and --encoding NAME out of argv; 2 (said on stderr) for a bad name.
int take_text_options(int& argc, char** argv);
// FoxPro's binary, variable-length and nullable columns, whose values are
// shown as text even when the code page is unknown.
bool typed_column(zel::zelfield* f);
// A field's value as the tool shows it: UTF-8 text when the table's code
// page is known (or the column is a typed one) and --raw was not given,
// else the stored bytes; a memo's whole text.
void field_text(zel::Environment& ev, zel::zeldbf& table, zel::zelfield* f, std::string& out);

// Memo bytes on one line: CR, LF, tab and backslash as \r \n \t \\, other
// control bytes (NUL included) as \xNN; at most `width` characters (-1 all).
std::string escape_memo(const char* text, size_t length, long width);

// A tag of the table's production index of that name, or null.
zel::mdx* tag_named(zel::Environment& ev, zel::zeldbf& table, const char* name);
// The tag of that name of a FoxPro table's structural CDX, or null.
zel::cdx* cdx_tag_named(zel::Environment& ev, zel::zeldbf& table, const char* name);

// Makes `name` the table's active index: a tag of its production index, or
// else an NDX file attached for it.
bool use_named_index(zel::Environment& ev, zel::zeldbf& table, const char* name);

// Calls `each(const zel::cxx::Record&)` for every record of the table in
// record order, or in the order of the active index named `index`: 0, or 1
// (reported with the table's name) for a read that fails.
template <class F>
int each_record(OpenTable& open, const char* index, F&& each) {
    try {
        for (const zel::cxx::Record& r : index ? open.cxx().records(index) : open.cxx().records()) each(r);
    } catch (const zel::cxx::Error& e) {
        return report(e, open.file());
    }
    return 0;
}

// The current record as dump prints it.
void print_record(zel::Environment& ev, zel::zeldbf& table);

bool wants_help(int i, int argc, char** argv);

// A usage error: one line on stderr, "zdbf: COMMAND: WHAT (zdbf help
// COMMAND shows the usage)", the command taken from `usage`'s first line
// ("usage: zdbf NAME ..."); returns 2. An empty `what` says "wrong arguments".
int usage_error(const char* usage, const std::string& what = std::string());
// "unknown option 'X'" as a usage error.
int unknown_option(const char* usage, const char* option);

// --quiet: warnings after which a command goes on are not printed.
extern bool g_quiet;
// "zdbf: warning CODE: MESSAGE" on stderr unless --quiet was given.
void warn(int code, const std::string& message);
void warn(const std::string& message);  // "zdbf: warning: MESSAGE"

// "-" names standard input (or output) where a file is read (or written)
// as a stream.
bool is_standard(const char* path);
// An input file: a file or device as it is; a pipe (standard input "-" or
// a named one) or socket as it is when it is read as a stream, else copied
// into a temporary file that is removed when this ends. `name` is the name
// messages use.
class Spool {
public:
    // `suffix`: the temporary file's extension (".dbf" for a table);
    // `stream`: the command reads the input from start to end, so a pipe
    // is read where it is.
    Spool(const char* path, const char* suffix, bool stream = false);
    // The most a pipe is copied: a table of 4 GiB (more is refused).
    static constexpr uint64_t kSpoolLimit = uint64_t{4} << 30;
    ~Spool();
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;
    bool ok() const { return ok_; }
    const char* path() const { return path_.c_str(); }
    const char* name() const { return name_; }

private:
    std::string path_;
    std::string dir_;
    const char* name_;
    bool ok_ = false;
};
// Where a command writes a stream: the file named, or for "-" a temporary
// file copied to standard output by finish() (the file is written whole
// before any of it is sent; standard output is never truncated or
// reopened, so output a shell redirect already holds stays).
class OutputSpool {
public:
    explicit OutputSpool(const char* path);
    ~OutputSpool();
    OutputSpool(const OutputSpool&) = delete;
    OutputSpool& operator=(const OutputSpool&) = delete;
    bool ok() const { return ok_; }
    bool standard() const { return !dir_.empty(); }
    const char* path() const { return path_.c_str(); }
    // After a command that succeeded (`status` 0): copies the temporary
    // file to standard output; 1 (said) when that fails, else `status`.
    int finish(int status);

private:
    std::string path_;
    std::string dir_;
    bool ok_ = false;
};

// True (and said on stderr) when `path` exists and --force was not given.
bool refuse_existing(const char* path, bool force);
// After "--index" at argv[i]: takes the next argument and every following
// one ending in .ndx into *files; the index of the last one taken, or -1
// when none follows.
int take_index_files(int argc, char** argv, int i, std::vector<const char*>* files);
// Attaches every file; false (reported) at the first that cannot be.
bool attach_indexes(zel::Environment& ev, zel::zeldbf& table, const std::vector<const char*>& files);
long file_size(const char* path);

// A progress line on stderr while a long command runs: nothing for the
// first two seconds or when stderr is not a terminal, then once a second
// "zdbf: WHAT: STATUS, N s" in place; the line is cleared when it ends.
// `status` runs on the progress thread and must only look at files.
class Progress {
public:
    Progress(const char* what, std::function<std::string()> status = nullptr);
    ~Progress();
    void stop();

private:
    void run();
    std::string what_;
    std::function<std::string()> status_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    bool shown_ = false;
};
std::vector<std::string> split_list(const std::string& text);

}  // namespace zdbf
