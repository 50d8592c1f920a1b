// zeldbf: dBASE key expressions as SQL index expressions, and the indexes an
// export makes.
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sql/sql_internal.h"
#include "util/ascii.h"
#include "zeldbf/codepage.h"
#include "zeldbf/index.h"
#include "zeldbf/table.h"

namespace zel {

namespace {

// A small recursive-descent reader of key expressions. Each part is read
// into its SQL text and its dBASE type: 'C' character, 'N' number, 'D' date.
// The expression is text in the table's code page (`codepage`, 0 for
// none): its literals go into the SQL as UTF-8.
class KeyMapper {
public:
    KeyMapper(const char* text, const std::vector<SqlColumn>& columns, SqlDialect dialect, int codepage)
        : p_(text), columns_(columns), dialect_(dialect), codepage_(codepage) {}

    // The expression as index elements: the character parts of a top-level
    // + each become an element of their own, so NAME+CITY indexes
    // (name, city), which orders as the joined key does. A literal part
    // (TRIM(NAME)+"-"+DTOS(DAY)) is the same in every key: it adds nothing
    // to the order and is left out, which also keeps a bare constant out of
    // the index (neither PostgreSQL nor SQLite takes one as an element). A
    // key of literals alone is not mapped.
    bool map(std::vector<std::string>* elements, std::vector<bool>* plain, std::string* why) {
        std::vector<Part> parts;
        Part first;
        if (!primary(&first)) return failed(why);
        parts.push_back(first);
        bool numeric_sum = false;
        std::string sum = first.sql;
        for (;;) {
            skip_space();
            if (*p_ == '\0') break;
            if (*p_ != '+') {
                error_ = *p_ == '-' ? "'-' joins are not mapped" : std::string("unexpected '") + *p_ + "'";
                return failed(why);
            }
            ++p_;
            Part next;
            if (!primary(&next)) return failed(why);
            if (!join_types(parts.back().type, next.type, &numeric_sum)) return failed(why);
            parts.push_back(next);
            if (numeric_sum) sum = "(" + sum + " + " + next.sql + ")";
        }
        if (numeric_sum) {
            elements->push_back(sum);
            plain->push_back(false);
        } else {
            for (const Part& part : parts) {
                if (part.literal) continue;
                elements->push_back(part.sql);
                plain->push_back(part.plain);
            }
            if (elements->empty()) {
                error_ = "the key is a constant";
                return failed(why);
            }
        }
        return true;
    }

private:
    struct Part {
        std::string sql;
        char type = 'C';
        bool plain = false;    // a column alone
        bool literal = false;  // quoted text alone (in parentheses, or + of such)
    };

    bool failed(std::string* why) {
        if (why) *why = error_.empty() ? "cannot be read" : error_;
        return false;
    }

    bool join_types(char left, char right, bool* numeric_sum) {
        if (left == 'C' && right == 'C') return true;
        if (left == 'N' && right == 'N') {
            *numeric_sum = true;
            return true;
        }
        error_ = "'+' of these types is not mapped";
        return false;
    }

    void skip_space() {
        while (*p_ == ' ' || *p_ == '\t') ++p_;
    }

    // Bytes past ASCII count as letters: field names in the table's code
    // page (cp866 Cyrillic, ...) stand in its keys as the same bytes.
    static bool letter(char c) {
        return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || static_cast<unsigned char>(c) >= 0x80;
    }

    bool word(std::string* out) {
        skip_space();
        if (!letter(*p_)) return false;
        out->clear();
        while (letter(*p_) || std::isdigit(static_cast<unsigned char>(*p_))) out->push_back(*p_++);
        return true;
    }

    bool expect(char c) {
        skip_space();
        if (*p_ != c) {
            error_ = std::string("'") + c + "' expected";
            return false;
        }
        ++p_;
        return true;
    }

    bool integer(long* out) {
        skip_space();
        if (!std::isdigit(static_cast<unsigned char>(*p_))) {
            error_ = "a whole number expected";
            return false;
        }
        long v = 0;
        while (std::isdigit(static_cast<unsigned char>(*p_)) && v < 100000) v = v * 10 + (*p_++ - '0');
        *out = v;
        return true;
    }

    // A full expression inside parentheses or as a function argument.
    bool inner(Part* out) {
        if (!primary(out)) return false;
        for (;;) {
            skip_space();
            if (*p_ != '+') return true;
            ++p_;
            Part next;
            if (!primary(&next)) return false;
            bool numeric_sum = false;
            if (!join_types(out->type, next.type, &numeric_sum)) return false;
            out->sql = numeric_sum ? "(" + out->sql + " + " + next.sql + ")" : out->sql + " || " + next.sql;
            out->plain = false;
            out->literal = out->literal && next.literal;
        }
    }

    bool primary(Part* out) {
        skip_space();
        if (*p_ == '\'' || *p_ == '"') {
            char q = *p_++;
            const char* start = p_;
            while (*p_ && *p_ != q) ++p_;
            if (*p_ != q) {
                error_ = "unterminated text";
                return false;
            }
            std::string text;
            sqlx::utf8_of(codepage_, start, static_cast<size_t>(p_ - start), text);
            ++p_;
            std::string lit = "'";
            for (char c : text) {
                if (c == '\'') lit.push_back('\'');
                lit.push_back(c);
            }
            out->sql = lit + "'";
            out->type = 'C';
            out->literal = true;
            return true;
        }
        if (*p_ == '(') {
            ++p_;
            if (!inner(out) || !expect(')')) return false;
            out->sql = "(" + out->sql + ")";
            out->plain = false;
            return true;
        }
        std::string name;
        if (!word(&name)) {
            error_ = *p_ ? std::string("unexpected '") + *p_ + "'" : "expression ends early";
            return false;
        }
        skip_space();
        if (*p_ == '-' && p_[1] == '>') {
            error_ = "alias->field is not mapped";
            return false;
        }
        if (*p_ == '(') {
            ++p_;
            return function(name, out);
        }
        for (const SqlColumn& c : columns_) {
            if (ascii::equal_ignoring_case(c.field_name.c_str(), name.c_str())) return column(c, out);
        }
        error_ = "no field " + name;
        return false;
    }

    std::string ident(const std::string& name) const {
        return dialect_ == SqlDialect::PostgreSQL ? sql_identifier(name) : sqlx::quote_identifier(name);
    }

    bool column(const SqlColumn& c, Part* out) {
        out->sql = ident(c.name);
        out->plain = true;
        switch (c.type) {
            case SqlType::Varchar:
            case SqlType::Text:
                if (c.dbf_type == 'M') break;
                out->type = 'C';
                return true;
            case SqlType::Numeric:
            case SqlType::Integer:
            case SqlType::BigInt:
            case SqlType::Double:
                out->type = 'N';
                return true;
            case SqlType::Date:
                out->type = 'D';
                return true;
            default:
                break;
        }
        error_ = "field " + c.field_name + " of type " + std::string(1, c.dbf_type) + " is not mapped in keys";
        return false;
    }

    bool argument(Part* out, char type, const char* fn) {
        if (!inner(out)) return false;
        if (out->type != type) {
            error_ = std::string(fn) + " of a value of another type";
            return false;
        }
        return true;
    }

    bool function(std::string name, Part* out) {
        for (char& c : name) c = ascii::upper(c);
        const bool pg = dialect_ == SqlDialect::PostgreSQL;
        Part a;
        out->plain = false;
        if (name == "UPPER" || name == "LOWER" || name == "TRIM" || name == "RTRIM" || name == "LTRIM" ||
            name == "ALLTRIM") {
            if (!argument(&a, 'C', name.c_str()) || !expect(')')) return false;
            const char* fn = name == "UPPER"   ? "upper"
                             : name == "LOWER" ? "lower"
                             : name == "LTRIM" ? "ltrim"
                             : name == "ALLTRIM" ? (pg ? "btrim" : "trim")
                                                 : "rtrim";
            out->sql = std::string(fn) + "(" + a.sql + ")";
            out->type = 'C';
            return true;
        }
        if (name == "DTOS") {
            if (!argument(&a, 'D', "DTOS") || !expect(')')) return false;
            // to_char is not immutable in PostgreSQL, so an index cannot use
            // it: the digits are built from the date's parts.
            out->sql = pg ? "(lpad(extract(year from " + a.sql + ")::text, 4, '0') || lpad(extract(month from " +
                                a.sql + ")::text, 2, '0') || lpad(extract(day from " + a.sql +
                                ")::text, 2, '0'))"
                          : "strftime('%Y%m%d', " + a.sql + ")";
            out->type = 'C';
            return true;
        }
        if (name == "STR") {
            if (!argument(&a, 'N', "STR")) return false;
            long len = 10, dec = 0;
            skip_space();
            if (*p_ == ',') {
                ++p_;
                if (!integer(&len)) return false;
                skip_space();
                if (*p_ == ',') {
                    ++p_;
                    if (!integer(&dec)) return false;
                }
            }
            if (!expect(')')) return false;
            if (len < 1 || len > 255 || dec > 15) {
                error_ = "STR length out of range";
                return false;
            }
            out->sql = pg ? "lpad(round((" + a.sql + ")::numeric, " + std::to_string(dec) + ")::text, " +
                                std::to_string(len) + ")"
                          : "printf('%" + std::to_string(len) + "." + std::to_string(dec) + "f', " + a.sql + ")";
            out->type = 'C';
            return true;
        }
        if (name == "SUBSTR" || name == "LEFT") {
            if (!argument(&a, 'C', name.c_str()) || !expect(',')) return false;
            long first = 1, count = -1;
            if (name == "SUBSTR") {
                if (!integer(&first)) return false;
                skip_space();
                if (*p_ == ',') {
                    ++p_;
                    if (!integer(&count)) return false;
                }
            } else if (!integer(&count)) {
                return false;
            }
            if (!expect(')')) return false;
            if (first < 1) {
                error_ = "SUBSTR start below 1";
                return false;
            }
            out->sql = "substr(" + a.sql + ", " + std::to_string(first) +
                       (count >= 0 ? ", " + std::to_string(count) : std::string()) + ")";
            out->type = 'C';
            return true;
        }
        error_ = "function " + name + "() is not mapped";
        return false;
    }

    const char* p_;
    const std::vector<SqlColumn>& columns_;
    SqlDialect dialect_;
    int codepage_;
    std::string error_;
};

// The index elements of a key: one SQL text, elements separated by commas.
bool map_key(const char* expression, const std::vector<SqlColumn>& columns, SqlDialect dialect, int codepage,
             std::string* sql, bool* all_plain, std::string* why) {
    std::vector<std::string> elements;
    std::vector<bool> plain;
    KeyMapper mapper(expression ? expression : "", columns, dialect, codepage);
    if (!mapper.map(&elements, &plain, why)) return false;
    sql->clear();
    *all_plain = true;
    for (size_t i = 0; i < elements.size(); ++i) {
        if (i > 0) *sql += ", ";
        if (plain[i]) {
            *sql += elements[i];
        } else {
            *sql += "(" + elements[i] + ")";
            *all_plain = false;
        }
    }
    return true;
}

std::string lower(std::string s) {
    for (char& c : s) c = ascii::lower(c);
    return s;
}

std::string base_name(const std::string& path) {
    std::string base = path;
    size_t slash = base.find_last_of('/');
    if (slash != std::string::npos) base.erase(0, slash + 1);
    size_t dot = base.find_last_of('.');
    if (dot != std::string::npos && dot > 0) base.erase(dot);
    return base;
}

}  // namespace

bool sql_key_expression(const char* expression, const std::vector<SqlColumn>& columns, SqlDialect dialect,
                        std::string* sql, std::string* why) {
    bool plain = false;
    std::string out, reason;
    if (!map_key(expression, columns, dialect, 0, &out, &plain, &reason)) {
        if (why) *why = reason;
        return false;
    }
    if (sql) *sql = out;
    return true;
}

namespace sqlx {

int16_t plan_indexes(Environment* ev, zeldbf& table, const std::vector<SqlColumn>& columns,
                     const SqlExportOptions& options, const std::string& table_name, SqlDialect dialect,
                     std::vector<IndexPlan>& out) {
    out.clear();
    // Tag names and key expressions are text in the table's code page: the
    // script holds them (index names, comments) as UTF-8.
    const int codepage = text_codepage(table);
    auto add = [&](const std::string& key_name, const std::string& source, const char* expression) {
        IndexPlan plan;
        std::string base = lower(table_name + "_" + key_name);
        // Cut on a character boundary: half a UTF-8 character would make
        // the script no UTF-8.
        if (base.size() > 60) base.resize(text::utf8_prefix(base.data(), base.size(), 60));
        plan.name = base;
        for (int n = 2;; ++n) {
            bool taken = false;
            for (const IndexPlan& o : out) taken = taken || o.name == plan.name;
            if (!taken) break;
            plan.name = base + "_" + std::to_string(n);
        }
        plan.source = source;
        std::string e = expression ? expression : "";
        while (!e.empty() && (e.back() == ' ' || e.back() == '\0')) e.pop_back();
        plan.mapped = map_key(e.c_str(), columns, dialect, codepage, &plan.sql, &plan.plain_columns, &plan.why);
        utf8_of(codepage, e.data(), e.size(), plan.expression);
        // The reason may quote the expression's bytes.
        const std::string why = plan.why;
        utf8_of(codepage, why.data(), why.size(), plan.why);
        out.push_back(std::move(plan));
    };
    for (int i = 0; i < table.index_count(); ++i) {
        ndx* index = table.index_at(i);
        if (!index || !index->ready()) continue;
        if (auto* tag = dynamic_cast<mdx*>(index)) {
            const char* raw = tag->tag_name();
            std::string tag_name;
            utf8_of(codepage, raw, std::strlen(raw), tag_name);
            add(tag_name, "tag " + tag_name, tag->tag_expression());
        } else {
            const char* file = index->get_nfile(ev) ? index->get_nfile(ev)->get_ndxname(ev) : "";
            add(base_name(file), std::string("NDX ") + file, index->key_expression());
        }
    }
    for (const std::string& file : options.ndx_files) {
        auto* nfile = som_new<ndxfile>();
        nfile->set_read_only(true);
        if (nfile->mopen(ev, file.c_str()) != 0) {
            delete nfile;
            return fail(ev, sql_codes::kBadArgument, "Index (%s) refused: %s", file.c_str(), "cannot be opened");
        }
        ndx index;
        index.adopt_nfile(true);
        if (index.set_file_only(ev, nfile) != 0)
            return fail(ev, sql_codes::kBadArgument, "Index (%s) refused: %s", file.c_str(), ev->error_message());
        add(base_name(file), "NDX " + file, index.key_expression());
    }
    return 0;
}

}  // namespace sqlx

}  // namespace zel
