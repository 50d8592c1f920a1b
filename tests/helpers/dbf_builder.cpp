/*
 * Builds DBF tables and their memo files as byte vectors and puts them on disk for the tests. A
 * Table goes through build, which derives the header numbers from the fields and records unless
 * the Table overrides them, and write_table hands the bytes to write_file. The memo writers return
 * block numbers that the caller stores as text in the M fields, so the memo file comes before the
 * records that point into it. Multi-byte header numbers are little-endian, written by put16 and
 * put32 and read back by le16 and le32.
 */
#include "dbf_builder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace dbftest {

namespace {
// The vector must already reach at + 1, since nothing here grows it; bits of v above the low 16
// are dropped.
void put16(std::vector<unsigned char>& b, size_t at, uint32_t v) {
    b[at] = static_cast<unsigned char>(v);
    b[at + 1] = static_cast<unsigned char>(v >> 8);
}
void put32(std::vector<unsigned char>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<unsigned char>(v >> (8 * i));
}
// Empty text does not count as digits, so pad leaves an empty memo pointer blank instead of
// filling it with zeros.
bool all_digits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}
// Text too long for the field loses its right end, numbers included: "1234" in an N 3 field
// becomes "123". The text "12" becomes " 12" there and "0000000012" in an M field.
std::string pad(const Field& f, const std::string& v) {
    size_t n = static_cast<size_t>(f.length);
    if (v.size() == n) return v;
    std::string s = v.substr(0, n);
    if (f.type == 'M' && all_digits(s)) return std::string(n - s.size(), '0') + s;
    if (f.type == 'N' || f.type == 'F') return std::string(n - s.size(), ' ') + s;
    return s + std::string(n - s.size(), ' ');
}
}  // namespace

// at() throws std::out_of_range when the bytes end early, so a short file is not read past its
// end.
uint32_t le32(const std::vector<unsigned char>& b, size_t at) {
    return static_cast<uint32_t>(b.at(at)) | (static_cast<uint32_t>(b.at(at + 1)) << 8) |
           (static_cast<uint32_t>(b.at(at + 2)) << 16) | (static_cast<uint32_t>(b.at(at + 3)) << 24);
}
uint16_t le16(const std::vector<unsigned char>& b, size_t at) {
    return static_cast<uint16_t>(b.at(at) | (b.at(at + 1) << 8));
}

std::vector<Field> schema(const std::string& text) {
    std::vector<Field> out;
    std::stringstream all(text);
    std::string item;
    while (std::getline(all, item, ',')) {
        std::stringstream one(item);
        Field f;
        std::string size;
        one >> f.name >> f.type >> size;
        // These lengths hold when the text gives no size; a size replaces them, and a C or N
        // without one stays at 0.
        switch (f.type) {
            case 'D': f.length = 8; break;
            case 'L': f.length = 1; break;
            case 'M': f.length = 10; break;
            default: f.length = 0;
        }
        if (!size.empty()) {
            size_t dot = size.find('.');
            f.length = std::stoi(size.substr(0, dot));
            if (dot != std::string::npos) f.decimals = std::stoi(size.substr(dot + 1));
        }
        out.push_back(f);
    }
    return out;
}

std::vector<unsigned char> build(const Table& t) {
    int record_length = 1;
    for (const Field& f : t.fields) record_length += f.length;
    // 32 bytes of file header, 32 per field and one for the terminator, so two fields give 97.
    int header_length = static_cast<int>(32 * t.fields.size() + 33) + t.bytes_after_terminator;
    // An override changes just the number in the header. The records below are still laid out by
    // the field lengths, which is how header and data come to disagree.
    int hl = t.header_length.value_or(header_length);
    int rl = t.record_length.value_or(record_length);
    uint32_t count = t.record_count.value_or(static_cast<uint32_t>(t.records.size()));

    std::vector<unsigned char> b(32, 0);
    b[0] = t.version;
    b[1] = t.year;
    b[2] = t.month;
    b[3] = t.day;
    put32(b, 4, count);
    put16(b, 8, static_cast<uint32_t>(hl));
    put16(b, 10, static_cast<uint32_t>(rl));
    b[28] = t.production_flag;
    for (const Field& f : t.fields) {
        std::vector<unsigned char> d(32, 0);
        // A name of 11 bytes or more fills its slot with no NUL after it; a shorter one ends in
        // the zeros already there.
        std::memcpy(d.data(), f.name.data(), std::min<size_t>(f.name.size(), 11));
        d[11] = static_cast<unsigned char>(f.type);
        d[16] = static_cast<unsigned char>(f.length);
        d[17] = static_cast<unsigned char>(f.decimals);
        b.insert(b.end(), d.begin(), d.end());
    }
    if (t.terminator) b.push_back(0x0D);
    for (int i = 0; i < t.bytes_after_terminator; ++i) b.push_back(0);
    for (size_t r = 0; r < t.records.size(); ++r) {
        bool del = r < t.deleted.size() && t.deleted[r];
        b.push_back(del ? '*' : ' ');
        for (size_t i = 0; i < t.fields.size(); ++i) {
            std::string v = pad(t.fields[i], i < t.records[r].size() ? t.records[r][i] : "");
            b.insert(b.end(), v.begin(), v.end());
        }
    }
    if (t.end_marker) b.push_back(0x1A);
    return b;
}

void write_file(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A failed open leaves the stream failed too, so this one check covers both.
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::vector<unsigned char> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

void write_table(const std::string& path, const Table& t) { write_file(path, build(t)); }

// Block 0 is the header, so the first memo gets block 1. The two end bytes need room as well: 510
// bytes of text fill one block, 511 take two.
std::vector<int> write_dbt3(const std::string& path, const std::vector<std::string>& texts) {
    std::vector<unsigned char> b(512, 0);
    std::vector<int> blocks;
    for (const std::string& s : texts) {
        blocks.push_back(static_cast<int>(b.size() / 512));
        b.insert(b.end(), s.begin(), s.end());
        b.push_back(0x1A);
        b.push_back(0x1A);
        b.resize((b.size() + 511) / 512 * 512, 0);
    }
    put32(b, 0, static_cast<uint32_t>(b.size() / 512));
    write_file(path, b);
    return blocks;
}

// With 512-byte blocks a text of 504 bytes takes one block when counted (504 + 8 fills it exactly)
// and two when text-only (512 / 512 + 1). The block size must be at least 24, because the header's
// size word occupies bytes 20 to 23.
std::vector<int> write_dbt4(const std::string& path, const std::vector<std::string>& texts,
                            int block_size, bool length_with_header) {
    size_t bs = static_cast<size_t>(block_size);
    std::vector<unsigned char> b(bs, 0);
    std::vector<int> blocks;
    for (const std::string& s : texts) {
        size_t at = b.size();
        blocks.push_back(static_cast<int>(at / bs));
        b.resize(at + 8, 0);
        put32(b, at, 0x0008FFFF);
        put32(b, at + 4, static_cast<uint32_t>(s.size() + (length_with_header ? 8 : 0)));
        b.insert(b.end(), s.begin(), s.end());
        // Text-only memos take (length + 8) / block size + 1 blocks, as the
        // library's writer gave them; counted ones the blocks they fill.
        if (length_with_header)
            b.resize((b.size() + bs - 1) / bs * bs, 0);
        else
            b.resize(at + ((s.size() + 8) / bs + 1) * bs, 0);
    }
    put32(b, 0, static_cast<uint32_t>(b.size() / bs));
    put32(b, 20, static_cast<uint32_t>(block_size));
    write_file(path, b);
    return blocks;
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zeldbf-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable copy that ends in NUL.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    // With ec a failed removal is dropped instead of thrown, since an exception leaving a
    // destructor ends the program.
    std::filesystem::remove_all(path_, ec);
}

std::string fixtures_dir() {
    const char* env = std::getenv("ZELDBF_FIXTURES");
    // The variable wins even when its directory is absent: the result is then "", not the built-in
    // directory.
    std::string dir = env ? env : ZELDBF_FIXTURES_DIR;
    struct stat st;
    return ::stat(dir.c_str(), &st) == 0 ? dir : "";
}

}  // namespace dbftest
