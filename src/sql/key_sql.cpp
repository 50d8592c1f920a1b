// zeldbf: dBASE key expressions as SQL index expressions, and the indexes an
// export makes.
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "index/key_expr.h"
#include "sql/sql_internal.h"
#include "util/ascii.h"
#include "zeldbf/codepage.h"
#include "zeldbf/index.h"
#include "zeldbf/table.h"

namespace zel {

namespace {

using index::KeyFault;
using index::KeyNode;
using Kind = index::KeyNode::Kind;

// Maps the tree of a key expression (the index's grammar) to SQL. Each part
// is mapped to its SQL text and its dBASE type: 'C' character, 'N' number,
// 'D' date. The tree is walked in the order its text reads, so the first
// thing not mapped (or where reading stopped) is the reason given. The
// expression is text in the table's code page (`codepage`, 0 for none): its
// literals go into the SQL as UTF-8.
class KeyMapper {
public:
    KeyMapper(const std::vector<SqlColumn>& columns, SqlDialect dialect, int codepage)
        : columns_(columns), dialect_(dialect), codepage_(codepage) {}

    // The expression as index elements: the character parts of a top-level
    // + each become an element of their own, so NAME+CITY indexes
    // (name, city), which orders as the joined key does. A literal part
    // (TRIM(NAME)+"-"+DTOS(DAY)) is the same in every key: it adds nothing
    // to the order and is left out, which also keeps a bare constant out of
    // the index (neither PostgreSQL nor SQLite takes one as an element). A
    // key of literals alone is not mapped.
    bool map(const KeyNode& tree, std::vector<std::string>* elements, std::vector<bool>* plain, std::string* why) {
        std::vector<Part> parts;
        bool numeric_sum = false;
        std::string sum;
        for (const KeyNode& node : tree.args) {
            Part next;
            if (!primary(node, &next)) return failed(why);
            if (parts.empty()) {
                sum = next.sql;
            } else {
                if (!join_types(parts.back().type, next.type, &numeric_sum)) return failed(why);
                if (numeric_sum) sum = "(" + sum + " + " + next.sql + ")";
            }
            parts.push_back(next);
        }
        if (tree.fault != KeyFault::kNone) {
            stopped(tree);
            return failed(why);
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

    // The reason where reading the expression stopped, at node `n`.
    bool stopped(const KeyNode& n) {
        switch (n.fault) {
            case KeyFault::kOperand:
                error_ = n.at ? std::string("unexpected '") + n.at + "'" : "expression ends early";
                break;
            case KeyFault::kExpected: error_ = std::string("'") + n.at + "' expected"; break;
            case KeyFault::kNumber: error_ = "a whole number expected"; break;
            case KeyFault::kUnterminated: error_ = "unterminated text"; break;
            case KeyFault::kJoin:
                error_ = n.at == '-' ? "'-' joins are not mapped" : std::string("unexpected '") + n.at + "'";
                break;
            case KeyFault::kAlias: error_ = "alias->field is not mapped"; break;
            case KeyFault::kUnknownFunction:
            case KeyFault::kNone: break;
        }
        return false;
    }

    // Sets *numeric_sum but does not clear it, so callers start it at false. Dates are refused
    // even with each other; DTOS turns them into text that can be joined.
    bool join_types(char left, char right, bool* numeric_sum) {
        if (left == 'C' && right == 'C') return true;
        if (left == 'N' && right == 'N') {
            *numeric_sum = true;
            return true;
        }
        error_ = "'+' of these types is not mapped";
        return false;
    }

    // A full expression inside parentheses or as a function argument.
    bool inner(const KeyNode& n, Part* out) {
        if (n.kind != Kind::kConcat) return primary(n, out);
        if (!primary(n.args[0], out)) return false;
        for (size_t i = 1; i < n.args.size(); ++i) {
            Part next;
            if (!primary(n.args[i], &next)) return false;
            bool numeric_sum = false;
            if (!join_types(out->type, next.type, &numeric_sum)) return false;
            out->sql = numeric_sum ? "(" + out->sql + " + " + next.sql + ")" : out->sql + " || " + next.sql;
            out->plain = false;
            out->literal = out->literal && next.literal;
        }
        return true;
    }

    bool primary(const KeyNode& n, Part* out) {
        switch (n.kind) {
            case Kind::kLiteral: return literal(n, out);
            case Kind::kGroup:
                if (!inner(n.args[0], out)) return false;
                if (n.fault != KeyFault::kNone) return stopped(n);
                out->sql = "(" + out->sql + ")";
                out->plain = false;
                return true;
            case Kind::kMissing:
            case Kind::kConcat: return stopped(n);
            default: break;
        }
        // Names begin with a letter (or a byte past ASCII) here.
        if (n.name[0] >= '0' && n.name[0] <= '9') {
            error_ = std::string("unexpected '") + n.name[0] + "'";
            return false;
        }
        if (n.kind != Kind::kField) return function(n, out);
        if (n.fault != KeyFault::kNone) return stopped(n);
        for (const SqlColumn& c : columns_) {
            if (ascii::equal_ignoring_case(c.field_name.c_str(), n.name.c_str())) return column(c, out);
        }
        error_ = "no field " + n.name;
        return false;
    }

    bool literal(const KeyNode& n, Part* out) {
        if (n.fault != KeyFault::kNone) return stopped(n);
        std::string text;
        sqlx::utf8_of(codepage_, n.name.data(), n.name.size(), text);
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

    std::string ident(const std::string& name) const {
        return dialect_ == SqlDialect::PostgreSQL ? sql_identifier(name) : sqlx::quote_identifier(name);
    }

    bool column(const SqlColumn& c, Part* out) {
        out->sql = ident(c.name);
        out->plain = true;
        switch (c.type) {
            case SqlType::Varchar:
            case SqlType::Text:
                // A memo is exported as text too, but is refused as a key, so it leaves the switch
                // for the error below.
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

    // The function's operand, of `type`, and the rest of its call read.
    bool argument(const KeyNode& n, Part* out, char type, const std::string& fn) {
        if (!inner(n.args[0], out)) return false;
        if (out->type != type) {
            error_ = fn + " of a value of another type";
            return false;
        }
        return n.fault == KeyFault::kNone || stopped(n);
    }

    bool function(const KeyNode& n, Part* out) {
        std::string name = n.name;
        for (char& c : name) c = ascii::upper(c);
        const bool pg = dialect_ == SqlDialect::PostgreSQL;
        Part a;
        out->plain = false;
        out->type = 'C';
        switch (n.kind) {
            case Kind::kUpper:
            case Kind::kLower:
            case Kind::kTrim:
            case Kind::kRtrim:
            case Kind::kLtrim:
            case Kind::kAlltrim: {
                if (!argument(n, &a, 'C', name)) return false;
                const char* fn = n.kind == Kind::kUpper     ? "upper"
                                 : n.kind == Kind::kLower   ? "lower"
                                 : n.kind == Kind::kLtrim   ? "ltrim"
                                 : n.kind == Kind::kAlltrim ? (pg ? "btrim" : "trim")
                                                            : "rtrim";
                out->sql = std::string(fn) + "(" + a.sql + ")";
                return true;
            }
            case Kind::kDtos:
                if (!argument(n, &a, 'D', name)) return false;
                // to_char is not immutable in PostgreSQL, so an index cannot
                // use it: the digits are built from the date's parts.
                out->sql = pg ? "(lpad(extract(year from " + a.sql + ")::text, 4, '0') || lpad(extract(month from " +
                                    a.sql + ")::text, 2, '0') || lpad(extract(day from " + a.sql +
                                    ")::text, 2, '0'))"
                              : "strftime('%Y%m%d', " + a.sql + ")";
                return true;
            case Kind::kStr: return str(n, out);
            case Kind::kSubstr:
            case Kind::kLeft: return substr(n, out, name);
            default: break;
        }
        error_ = "function " + name + "() is not mapped";
        return false;
    }

    bool str(const KeyNode& n, Part* out) {
        Part a;
        if (!argument(n, &a, 'N', "STR")) return false;
        const long len = n.numbers >= 1 ? n.a : 10, dec = n.numbers >= 2 ? n.b : 0;
        if (len < 1 || len > 255 || dec > 15) {
            error_ = "STR length out of range";
            return false;
        }
        out->sql = dialect_ == SqlDialect::PostgreSQL
                       ? "lpad(round((" + a.sql + ")::numeric, " + std::to_string(dec) + ")::text, " +
                             std::to_string(len) + ")"
                       : "printf('%" + std::to_string(len) + "." + std::to_string(dec) + "f', " + a.sql + ")";
        return true;
    }

    bool substr(const KeyNode& n, Part* out, const std::string& name) {
        Part a;
        if (!argument(n, &a, 'C', name)) return false;
        const bool left = n.kind == Kind::kLeft;
        const long first = left ? 1 : n.a, count = left ? n.a : n.numbers >= 2 ? n.b : -1;
        if (first < 1) {
            error_ = "SUBSTR start below 1";
            return false;
        }
        out->sql = "substr(" + a.sql + ", " + std::to_string(first) +
                   (count >= 0 ? ", " + std::to_string(count) : std::string()) + ")";
        return true;
    }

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
    KeyNode tree;
    index::parse_key_expression(expression, &tree);
    KeyMapper mapper(columns, dialect, codepage);
    if (!mapper.map(tree, &elements, &plain, why)) return false;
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

// The directory goes first, so a dot in it cannot be taken for the extension.
// "/data/orders.old.ndx" gives "orders.old", and a leading dot, as in ".keys", is kept.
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
