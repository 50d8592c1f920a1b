// zdbf: the helpers every kind of command uses.
#include "common.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

namespace zdbf {

int report(zel::Environment& ev, const char* what) {
    std::fprintf(stderr, "zdbf: %s: error %d: %s\n", what, ev.error_code(), ev.error_message());
    return 1;
}

bool usable(int16_t rc) {
    return rc == 0 || rc == 4 || rc == 5 || rc == 7 || rc == zel::index_codes::kProductionIndexMissing;
}

OpenTable::OpenTable(const char* file, Mode mode) : file_(file) {
    if (mode == kReadOnly) {
        table_.set_read_only(true);
        int16_t rc = table_.Open(&ev_, file);
        if (rc != 0 && rc != 4 && rc != 5 && rc != 6 && rc != 7 && rc != zel::index_codes::kProductionIndexMissing) {
            report(ev_, file);
            return;
        }
        if (rc != 0) std::fprintf(stderr, "zdbf: warning %d: %s\n", ev_.error_code(), ev_.error_message());
    } else {
        int16_t rc = table_.Open(&ev_, file);
        if (!usable(rc)) {
            report(ev_, file);
            return;
        }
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

zel::mdx* tag_named(zel::Environment& ev, zel::zeldbf& table, const char* name) {
    for (int i = 0; i < table.index_count(); ++i) {
        auto* t = dynamic_cast<zel::mdx*>(table.index_at(i));
        if (t && t->ready() && strcasecmp(t->get_dosname(&ev), name) == 0) return t;
    }
    return nullptr;
}

bool use_named_index(zel::Environment& ev, zel::zeldbf& table, const char* name) {
    if (tag_named(ev, table, name)) return table.use_index(&ev, name) != 0;
    return table.attach_index(&ev, name) == 0 && table.use_index(&ev, name) != 0;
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

}  // namespace zdbf
