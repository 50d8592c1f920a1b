// Test helper: writes DBF tables and memo files from a compact description,
// with knobs for damaged variants, so tests never depend on large opaque
// fixtures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dbftest {

struct Field {
    std::string name;
    char type;
    int length;
    int decimals = 0;
};

// "NAME C 10, AMOUNT N 10.2, WHEN D, OK L, NOTE M"
std::vector<Field> schema(const std::string& text);

struct Table {
    unsigned char version = 0x03;
    std::vector<Field> fields;
    // Values per record; each is padded to its field (C, D, L left-justified
    // with blanks, N and F right-justified, M as ten zero-padded digits when
    // numeric). A value of exactly the field's length is taken as it is.
    std::vector<std::vector<std::string>> records;
    std::vector<bool> deleted;  // per record, missing entries are live
    unsigned char production_flag = 0;
    unsigned char year = 126, month = 1, day = 2;
    // Damage knobs.
    std::optional<int> header_length;
    std::optional<int> record_length;
    std::optional<uint32_t> record_count;
    int bytes_after_terminator = 0;
    bool terminator = true;
    bool end_marker = true;
};

std::vector<unsigned char> build(const Table& t);

void write_file(const std::string& path, const std::vector<unsigned char>& bytes);
std::vector<unsigned char> read_file(const std::string& path);
void write_table(const std::string& path, const Table& t);

// Memo files: each text becomes one memo; the block numbers used are returned.
std::vector<int> write_dbt3(const std::string& path, const std::vector<std::string>& texts);
// length_with_header: the length word counts the 8 header bytes (dBASE IV);
// else it holds the text length and each memo takes the blocks the library's
// text-only writer gave it ((length + 8) / block size + 1).
std::vector<int> write_dbt4(const std::string& path, const std::vector<std::string>& texts,
                            int block_size = 512, bool length_with_header = false);

// A fresh temporary directory, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Directory of the fixtures other programs wrote (tests/fixtures, or the
// ZELDBF_FIXTURES environment variable), or "" when it is absent.
std::string fixtures_dir();

uint32_t le32(const std::vector<unsigned char>& b, size_t at);
uint16_t le16(const std::vector<unsigned char>& b, size_t at);

}  // namespace dbftest
