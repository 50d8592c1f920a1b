// zdbf: the helpers every kind of command uses.
#include "common.h"

#include <strings.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zdbf {

namespace {

// Codes raised when a system call failed: errno then holds the reason.
bool system_failure(int code) {
    using namespace zel::codes;
    // Only these codes get errno's text. A successful call does not reset errno, so for other
    // codes its value could be left over from something unrelated.
    static const int kCodes[] = {kFileNotFound, kOpenFailed, kDescriptorRead, kLockFailed, kFlagWrite,
                                 kExportOpen, kExportWrite, kImportOpen, kImportRead, kSortOpen,
                                 kMemoNotCreated, kDefinitionWrite, kRecordWrite, kMemoCopy, kRecordRead,
                                 kRecordWriteFailed, kReposition, kUpdateWriteFailed, kEndMarkWrite,
                                 kHeaderReread, kHeaderWrite, kPackFailed, kPackIncomplete, kNdxOpen,
                                 kNdxSystem, kNdxAnchorWrite, kNdxNodeSeek, kNdxNodeWrite, kMemoClose,
                                 kMemoWrite3};
    for (int c : kCodes)
        if (c == code) return true;
    return false;
}

}  // namespace

// A null message gives an empty string. Only the end is trimmed: "bad header \r\n" becomes "bad
// header", while line breaks inside the text stay.
std::string message_text(const char* message) {
    std::string text = message ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

int report(zel::Environment& ev, const char* what) {
    // Saved first, since building the text below makes calls that may change errno.
    const int err = errno;
    std::string text = message_text(ev.error_message());
    if (err != 0 && system_failure(ev.error_code())) text += std::string(" (") + std::strerror(err) + ")";
    std::fprintf(stderr, "zdbf: %s: error %d: %s\n", what, ev.error_code(), text.c_str());
    return 1;
}

// The error object carries its own system error number, so the current errno is not consulted and
// may have changed since the throw.
int report(const zel::cxx::Error& error, const char* what) {
    std::string text = message_text(error.what());
    if (error.os_error() != 0 && system_failure(error.code()))
        text += std::string(" (") + std::strerror(error.os_error()) + ")";
    std::fprintf(stderr, "zdbf: %s: error %d: %s\n", what, error.code(), text.c_str());
    return 1;
}

bool usable(int16_t rc) {
    using namespace zel::codes;
    // kOpenedReadOnly is not in this list; the OpenTable constructor accepts it separately, and
    // just for commands that asked to read.
    return rc == 0 || rc == kVersionNotSupported || rc == kMemoMissing || rc == kRecordsMissing ||
           rc == kProductionIndexMissing || rc == kTagUnknownKeyField;
}

TextOptions g_text;

// Compacts argv in place: `out` never passes `i`, so no argument is overwritten before it is read.
// {"--raw", "a.dbf"} leaves argv[0] = "a.dbf" and argc = 1. On a return of 2, argc is unchanged
// and argv may already be partly shifted, so the arguments must not be parsed after that.
int take_text_options(int& argc, char** argv) {
    int out = 0;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--raw") == 0) {
            g_text.raw = true;
        } else if (std::strcmp(argv[i], "--encoding") == 0 && i + 1 < argc) {
            const char* name = argv[++i];
            if (strcasecmp(name, "utf-8") == 0 || strcasecmp(name, "utf8") == 0) {
                g_text.raw = true;  // UTF-8 text is shown as it is stored
                continue;
            }
            g_text.codepage = zel::codepage_from_name(name);
            if (g_text.codepage == 0 || !zel::codepage_supported(g_text.codepage)) {
                std::fprintf(stderr, "zdbf: --encoding %s: no code page of that name can be converted\n", name);
                return 2;
            }
        } else {
            // An "--encoding" that is the last argument, with no name after it, also lands here
            // and stays for the command to deal with.
            argv[out++] = argv[i];
        }
    }
    argc = out;
    return 0;
}

bool typed_column(zel::zelfield* f) {
    return zel::typed_text_column(f->get_type(nullptr), static_cast<unsigned>(f->get_length(nullptr))) ||
           f->is_nullable();
}

void field_text(zel::Environment& ev, zel::zeldbf& table, zel::zelfield* f, std::string& out) {
    const bool memo = f->get_type(&ev) == 'M';
    // With code page 0 a typed column still goes through get_text, but a memo does not: it falls
    // to the stored bytes below. --raw sends every column there.
    if (!g_text.raw && (table.codepage() != 0 || (!memo && typed_column(f)))) {
        f->get_text(&ev, out);
        return;
    }
    if (memo) {
        auto* m = static_cast<zel::zelmemo*>(f);
        const char* text = m->get_buffer(&ev);
        // The length comes from the memo itself, not from a terminator, so NUL bytes inside the
        // memo are kept. A null buffer gives empty text.
        out.assign(text ? text : "", text ? static_cast<size_t>(m->get_memo_length(&ev)) : 0);
        return;
    }
    const char* v = f->get(&ev);
    out.assign(v ? v : "");
}

namespace {

// Overwrites these three settings whatever the caller put in them; the caller's other options pass
// through.
zel::cxx::Options with_text_options(zel::cxx::Options options, OpenTable::Mode mode) {
    options.read_only = mode == OpenTable::kReadOnly;
    options.codepage = g_text.codepage;
    options.raw = g_text.raw;
    return options;
}

}  // namespace

// A table that cannot be used is reported here and leaves ok_ false, so a caller tests ok() before
// touching the table. `file` is kept as a pointer and must outlive this object.
OpenTable::OpenTable(const char* file, Mode mode, zel::cxx::Options options)
    : table_(zel::cxx::Table::try_open(file, with_text_options(options, mode))), file_(file) {
    const int16_t rc = static_cast<int16_t>(table_.open_status().code);
    zel::Environment& ev = table_.environment();
    // A table that could only be opened read-only is good enough for a reading command, but a
    // command that means to write stops here.
    if (!usable(rc) && !(mode == kReadOnly && rc == zel::codes::kOpenedReadOnly)) {
        report(ev, file);
        return;
    }
    // kWritable goes on without a word; kReadOnly and kEdit say the warning first.
    if (rc != 0 && mode != kWritable) warn(ev.error_code(), message_text(ev.error_message()));
    ok_ = true;
}

int OpenTable::close(int status) {
    if (!ok_) return status;
    try {
        table_.close();
    } catch (const zel::cxx::Error& e) {
        // If the command has already failed, its own status stands and the close error is dropped.
        if (status == 0) return report(e, file_);
    }
    return status;
}

std::string escape_memo(const char* text, size_t length, long width) {
    std::string out;
    size_t shown = 0;
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // UTF-8 continuation bytes belong to the character before them.
        if ((c & 0xC0) != 0x80) {
            // Tested only where a new character starts, so a multi-byte character is never cut.
            // With width 1, "é" followed by a newline gives both bytes of "é": C3 counts as one,
            // A9 is not counted, and the newline then ends the loop. An escape such as \n counts
            // as one character though it prints as two.
            if (width >= 0 && shown >= static_cast<size_t>(width)) break;
            ++shown;
        }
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

// Compares names without regard to case and passes over indexes of another kind, as well as tags
// that are not ready().
zel::mdx* tag_named(zel::Environment& ev, zel::zeldbf& table, const char* name) {
    for (int i = 0; i < table.index_count(); ++i) {
        auto* t = dynamic_cast<zel::mdx*>(table.index_at(i));
        if (t && t->ready() && strcasecmp(t->get_dosname(&ev), name) == 0) return t;
    }
    return nullptr;
}

zel::cdx* cdx_tag_named(zel::Environment& ev, zel::zeldbf& table, const char* name) {
    for (int i = 0; i < table.index_count(); ++i) {
        auto* t = dynamic_cast<zel::cdx*>(table.index_at(i));
        if (t && strcasecmp(t->get_dosname(&ev), name) == 0) return t;
    }
    return nullptr;
}

bool use_named_index(zel::Environment& ev, zel::zeldbf& table, const char* name) {
    // Tags are looked up first, so a tag wins over an NDX file of the same name and nothing is
    // attached for it. The two calls signal success in opposite ways: attach_index with 0,
    // use_index with nonzero.
    if (tag_named(ev, table, name) || cdx_tag_named(ev, table, name)) return table.use_index(&ev, name) != 0;
    return table.attach_index(&ev, name) == 0 && table.use_index(&ev, name) != 0;
}

void print_record(zel::Environment& ev, zel::zeldbf& table) {
    std::printf("%d %c", table._get_current_record(&ev), table._get_deleted(&ev) ? '*' : ' ');
    std::string text;
    for (int32_t i = 0; i < table._get_field_count(&ev); ++i) {
        zel::zelfield* f = table.field(&ev, i);
        std::fputc('|', stdout);
        field_text(ev, table, f, text);
        // Memo text may hold line breaks, so it is escaped to keep the record on one line. Other
        // fields are written by length, without escaping.
        if (f->get_type(&ev) == 'M')
            std::fputs(escape_memo(text.data(), text.size(), -1).c_str(), stdout);
        else
            std::fwrite(text.data(), 1, text.size(), stdout);
    }
    std::fputc('\n', stdout);
}

bool wants_help(int i, int argc, char** argv) {
    // `i` may be equal to argc, when no argument is left; the answer is then false.
    return i < argc && (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0);
}

int usage_error(const char* usage, const std::string& what) {
    std::string name = "zdbf";
    // Takes the one word after "zdbf ": "usage: zdbf dump FILE" gives "dump". A usage text without
    // "zdbf " leaves the name as "zdbf".
    if (const char* p = std::strstr(usage, "zdbf "); p) {
        p += 5;
        size_t n = std::strcspn(p, " \n");
        name.assign(p, n);
    }
    std::fprintf(stderr, "zdbf: %s: %s (zdbf help %s shows the usage)\n", name.c_str(),
                 what.empty() ? "wrong arguments" : what.c_str(), name.c_str());
    return 2;
}

int unknown_option(const char* usage, const char* option) {
    return usage_error(usage, std::string("unknown option '") + option + "'");
}

bool g_quiet = false;

void warn(int code, const std::string& message) {
    if (!g_quiet) std::fprintf(stderr, "zdbf: warning %d: %s\n", code, message.c_str());
}

void warn(const std::string& message) {
    if (!g_quiet) std::fprintf(stderr, "zdbf: warning: %s\n", message.c_str());
}

bool is_standard(const char* path) { return path && std::strcmp(path, "-") == 0; }

namespace {

// A new private directory under $TMPDIR (or /tmp), or empty (said).
std::string temporary_directory(const char* what) {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the six X's with a unique ending.
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/zdbf.XXXXXX";
    // mkdtemp writes the final name into its argument, so it needs a writable, NUL-terminated
    // copy.
    std::vector<char> buffer(dir.begin(), dir.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data())) {
        std::fprintf(stderr, "zdbf: %s: cannot make a temporary directory: %s\n", what, std::strerror(errno));
        return std::string();
    }
    return buffer.data();
}

// Copies `in` to its end, at most `limit` bytes; false (errno EFBIG when
// the input goes on past the limit) when it cannot.
bool copy_all(int in, int out, uint64_t limit) {
    char chunk[65536];
    uint64_t copied = 0;
    for (;;) {
        const ssize_t n = ::read(in, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        // Zero is the end of the input and counts as success; a negative result fails with errno
        // as read() left it.
        if (n <= 0) return n == 0;
        copied += static_cast<uint64_t>(n);
        // Checked before the write, so `out` never receives more than `limit` bytes. Input of
        // exactly `limit` bytes passes; one byte more fails.
        if (copied > limit) {
            errno = EFBIG;
            return false;
        }
        // write() may take less than it was given: if 4 of 10 bytes go out, the next round sends 6
        // from chunk + 4.
        for (ssize_t put = 0; put < n;) {
            const ssize_t w = ::write(out, chunk + put, static_cast<size_t>(n - put));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            put += w;
        }
    }
}

}  // namespace

OutputSpool::OutputSpool(const char* path) {
    if (!is_standard(path)) {
        path_ = path;
        ok_ = true;
        return;
    }
    dir_ = temporary_directory("standard output");
    // The reason has already been printed; ok_ stays false and tells the caller to stop.
    if (dir_.empty()) return;
    path_ = dir_ + "/output";
    ok_ = true;
}

OutputSpool::~OutputSpool() {
    // An empty dir_ means path_ is the user's own file, which must not be removed. Otherwise the
    // file goes before the directory, because rmdir takes only an empty one.
    if (dir_.empty()) return;
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
}

// Reads the temporary file back by its path, so the command must have flushed or closed its own
// handle on it before this call.
int OutputSpool::finish(int status) {
    if (dir_.empty() || status != 0) return status;
    // The copy writes straight to the descriptor, past stdio's buffer. Text printed earlier has to
    // leave that buffer first or it would come out after the copy.
    if (std::fflush(stdout) != 0) {
        std::fprintf(stderr, "zdbf: standard output: %s\n", std::strerror(errno));
        return 1;
    }
    const int in = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    errno = 0;
    const bool copied = in >= 0 && copy_all(in, STDOUT_FILENO, UINT64_MAX);
    const int err = errno;
    if (in >= 0) ::close(in);
    if (copied) return status;
    // A copy can fail with errno still 0, as when write() returns 0; that is shown as an I/O
    // error.
    std::fprintf(stderr, "zdbf: standard output: %s\n", std::strerror(err ? err : EIO));
    return 1;
}

Spool::Spool(const char* path, const char* suffix, bool stream)
    : name_(is_standard(path) ? "standard input" : path) {
    // Files and devices are read by position where they are, and so is a
    // pipe or socket when the command reads it as a stream (an import, with
    // its line limit); otherwise a pipe is copied, at most kSpoolLimit bytes.
    // Standard input is read as /dev/stdin.
    struct stat st;
    const bool standard = is_standard(path);
    const int probe = standard ? ::fstat(STDIN_FILENO, &st) : ::stat(path, &st);
    // When the probe fails the path is passed on unchanged, so the failure shows up when the
    // command opens it.
    if (stream || probe != 0 || (!S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode))) {
        path_ = standard ? "/dev/stdin" : path;  // (a missing file: the command says so)
        ok_ = true;
        return;
    }
    // Standard input is used through the descriptor already open, which is why the close calls
    // below leave it alone.
    const int in = is_standard(path) ? STDIN_FILENO : ::open(path, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        std::fprintf(stderr, "zdbf: %s: %s\n", name_, std::strerror(errno));
        return;
    }
    dir_ = temporary_directory(name_);
    if (dir_.empty()) {
        if (in != STDIN_FILENO) ::close(in);
        return;
    }
    path_ = dir_ + "/input" + suffix;
    // O_EXCL refuses a file that already exists, and mode 0600 keeps the copied data to the owner.
    const int out = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    bool done = out >= 0 && copy_all(in, out, kSpoolLimit);
    if (!done) std::fprintf(stderr, "zdbf: %s: cannot be copied to a temporary file: %s\n", name_, std::strerror(errno));
    // close() can be the first to tell of a write that failed late, so an error here also makes
    // the copy unusable.
    if (out >= 0 && ::close(out) != 0) done = false;
    if (in != STDIN_FILENO) ::close(in);
    ok_ = done;
}

Spool::~Spool() {
    // dir_ is set once the directory exists, so a copy that broke off halfway is removed too.
    if (dir_.empty()) return;
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
}

// Empty items are dropped and spaces are kept: "a,,b," gives "a" and "b".
std::vector<std::string> split_list(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        // For the last item `comma` is npos; the count is then far larger than what remains, and
        // substr stops at the end of the text.
        std::string item = text.substr(start, comma - start);
        if (!item.empty()) out.push_back(item);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

bool refuse_existing(const char* path, bool force) {
    struct stat st;
    // A stat that fails for whatever reason, not just a missing file, counts as nothing to
    // overwrite.
    if (force || ::stat(path, &st) != 0) return false;
    std::fprintf(stderr, "zdbf: %s: exists; give --force to overwrite it\n", path);
    return true;
}

// The first argument is taken whatever its ending. With {"--index", "a", "b.NDX", "c.dbf"} and i =
// 0, "a" and "b.NDX" are taken and 2 is returned. The list holds argv's own pointers, not copies.
int take_index_files(int argc, char** argv, int i, std::vector<const char*>* files) {
    if (i + 1 >= argc) return -1;
    files->push_back(argv[++i]);
    while (i + 1 < argc) {
        const size_t n = std::strlen(argv[i + 1]);
        // The length test also keeps the pointer inside the string; a bare ".ndx" ends the list.
        if (n <= 4 || strcasecmp(argv[i + 1] + n - 4, ".ndx") != 0) break;
        files->push_back(argv[++i]);
    }
    return i;
}

bool attach_indexes(zel::Environment& ev, zel::zeldbf& table, const std::vector<const char*>& files) {
    for (const char* f : files) {
        // Cleared so that report() does not add the system error of some earlier call. Files
        // attached before a failure stay attached.
        errno = 0;
        if (table.attach_index(&ev, f) != 0) {
            report(ev, f);
            return false;
        }
    }
    return true;
}

// ---- progress --------------------------------------------------------------------------------
Progress::Progress(const char* what, std::function<std::string()> status) {
    // Without a terminal no thread is started, and stop() then finds nothing to join.
    if (!isatty(STDERR_FILENO)) return;
    what_ = what;
    status_ = std::move(status);
    // Started last: run() reads what_ and status_ at once from the other thread, so they must be
    // set by now.
    thread_ = std::thread([this] { run(); });
}

// The thread must be joined before its member is destroyed; destroying a joinable std::thread ends
// the program.
Progress::~Progress() { stop(); }

void Progress::stop() {
    if (!thread_.joinable()) return;
    {
        // Setting done_ under the mutex keeps run() from missing the wake-up between its test and
        // its wait. The lock is released before join(), since run() needs it to return.
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
    }
    wake_.notify_all();
    thread_.join();
    // shown_ is read without the lock because the thread has ended. A second stop() returns at the
    // top.
    if (shown_) std::fputs("\r\x1b[K", stderr);
}

void Progress::run() {
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    std::unique_lock<std::mutex> lock(mutex_);
    // A command that ends within two seconds returns here, with nothing drawn and nothing to
    // clear.
    if (wake_.wait_for(lock, std::chrono::seconds(2), [this] { return done_; })) return;
    do {
        const long seconds = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(clock::now() - start).count());
        // Called with the mutex held, so a slow status_ makes stop() wait for it, and one that
        // called stop() itself would block.
        std::string status = status_ ? status_() : std::string();
        // Returns to the line's start and clears it, so a shorter text leaves no remains of a
        // longer one. With what_ "sort", no status and 3 seconds it reads "zdbf: sort, 3 s".
        std::fprintf(stderr, "\r\x1b[Kzdbf: %s%s%s, %ld s", what_.c_str(), status.empty() ? "" : ": ", status.c_str(),
                     seconds);
        std::fflush(stderr);
        shown_ = true;
    } while (!wake_.wait_for(lock, std::chrono::seconds(1), [this] { return done_; }));
}

// Gives -1 when stat fails, which keeps that apart from an empty file's 0.
long file_size(const char* path) {
    struct stat st;
    return ::stat(path, &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

}  // namespace zdbf
