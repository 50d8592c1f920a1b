// zdbf: the helpers every kind of command uses.
#include "common.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace zdbf {

namespace {

// Codes raised when a system call failed: errno then holds the reason.
bool system_failure(int code) {
    using namespace zel::codes;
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

std::string message_text(const char* message) {
    std::string text = message ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

int report(zel::Environment& ev, const char* what) {
    const int err = errno;
    std::string text = message_text(ev.error_message());
    if (err != 0 && system_failure(ev.error_code())) text += std::string(" (") + std::strerror(err) + ")";
    std::fprintf(stderr, "zdbf: %s: error %d: %s\n", what, ev.error_code(), text.c_str());
    return 1;
}

bool usable(int16_t rc) {
    using namespace zel::codes;
    return rc == 0 || rc == kVersionNotSupported || rc == kMemoMissing || rc == kRecordsMissing ||
           rc == kProductionIndexMissing || rc == kTagUnknownKeyField;
}

TextOptions g_text;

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
            argv[out++] = argv[i];
        }
    }
    argc = out;
    return 0;
}

void apply_text_options(zel::zeldbf& table) {
    if (g_text.codepage != 0) table.set_codepage(g_text.codepage);
    table.set_text_conversion(!g_text.raw);
}

bool typed_column(zel::zelfield* f) {
    return dynamic_cast<zel::zelinteger*>(f) || dynamic_cast<zel::zelcurrency*>(f) ||
           dynamic_cast<zel::zeldatetime*>(f) || dynamic_cast<zel::zeldouble*>(f) ||
           f->get_type(nullptr) == 'V' || f->is_nullable();
}

void field_text(zel::Environment& ev, zel::zeldbf& table, zel::zelfield* f, std::string& out) {
    const bool memo = f->get_type(&ev) == 'M';
    if (!g_text.raw && (table.codepage() != 0 || (!memo && typed_column(f)))) {
        f->get_text(&ev, out);
        return;
    }
    if (memo) {
        auto* m = static_cast<zel::zelmemo*>(f);
        const char* text = m->get_buffer(&ev);
        out.assign(text ? text : "", text ? static_cast<size_t>(m->get_memo_length(&ev)) : 0);
        return;
    }
    const char* v = f->get(&ev);
    out.assign(v ? v : "");
}

OpenTable::OpenTable(const char* file, Mode mode) : file_(file) {
    errno = 0;
    apply_text_options(table_);
    if (mode == kReadOnly) {
        table_.set_read_only(true);
        int16_t rc = table_.Open(&ev_, file);
        if (!usable(rc) && rc != zel::codes::kOpenedReadOnly) {
            report(ev_, file);
            return;
        }
        if (rc != 0)
            std::fprintf(stderr, "zdbf: warning %d: %s\n", ev_.error_code(), message_text(ev_.error_message()).c_str());
    } else {
        int16_t rc = table_.Open(&ev_, file);
        if (!usable(rc)) {
            report(ev_, file);
            return;
        }
        if (rc != 0 && mode == kEdit)
            std::fprintf(stderr, "zdbf: warning %d: %s\n", ev_.error_code(), message_text(ev_.error_message()).c_str());
    }
    ok_ = true;
}

OpenTable::~OpenTable() {
    if (!closed_) table_.Close(&ev_);
}

int OpenTable::close(int status) {
    closed_ = true;
    int16_t crc = table_.Close(&ev_);
    if (crc != 0 && status == 0 && ok_) return report(ev_, file_);
    return status;
}

std::string escape_memo(const char* text, size_t length, long width) {
    std::string out;
    size_t shown = 0;
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // UTF-8 continuation bytes belong to the character before them.
        if ((c & 0xC0) != 0x80) {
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
        if (f->get_type(&ev) == 'M')
            std::fputs(escape_memo(text.data(), text.size(), -1).c_str(), stdout);
        else
            std::fwrite(text.data(), 1, text.size(), stdout);
    }
    std::fputc('\n', stdout);
}

bool wants_help(int i, int argc, char** argv) {
    return i < argc && (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0);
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

bool refuse_existing(const char* path, bool force) {
    struct stat st;
    if (force || ::stat(path, &st) != 0) return false;
    std::fprintf(stderr, "zdbf: %s: exists; give --force to overwrite it\n", path);
    return true;
}

int take_index_files(int argc, char** argv, int i, std::vector<const char*>* files) {
    if (i + 1 >= argc) return -1;
    files->push_back(argv[++i]);
    while (i + 1 < argc) {
        const size_t n = std::strlen(argv[i + 1]);
        if (n <= 4 || strcasecmp(argv[i + 1] + n - 4, ".ndx") != 0) break;
        files->push_back(argv[++i]);
    }
    return i;
}

bool attach_indexes(zel::Environment& ev, zel::zeldbf& table, const std::vector<const char*>& files) {
    for (const char* f : files) {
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
    if (!isatty(STDERR_FILENO)) return;
    what_ = what;
    status_ = std::move(status);
    thread_ = std::thread([this] { run(); });
}

Progress::~Progress() { stop(); }

void Progress::stop() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
    }
    wake_.notify_all();
    thread_.join();
    if (shown_) std::fputs("\r\x1b[K", stderr);
}

void Progress::run() {
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    std::unique_lock<std::mutex> lock(mutex_);
    if (wake_.wait_for(lock, std::chrono::seconds(2), [this] { return done_; })) return;
    do {
        const long seconds = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(clock::now() - start).count());
        std::string status = status_ ? status_() : std::string();
        std::fprintf(stderr, "\r\x1b[Kzdbf: %s%s%s, %ld s", what_.c_str(), status.empty() ? "" : ": ", status.c_str(),
                     seconds);
        std::fflush(stderr);
        shown_ = true;
    } while (!wake_.wait_for(lock, std::chrono::seconds(1), [this] { return done_; }));
}

long file_size(const char* path) {
    struct stat st;
    return ::stat(path, &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

}  // namespace zdbf
