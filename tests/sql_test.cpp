// The SQL export: column types, values, key expressions, identifiers, the
// script's text and its refusals. Loading into real databases is in
// tests/interop/sql_interop.py.
#include <gtest/gtest.h>
#include <zeldbf/codepage.h>
#include <zeldbf/sql.h>
#include <zeldbf/zeldbf.h>

#include <cstring>
#include <string>
#include <vector>

#include "dbf_builder.h"
#include "io/file.h"
#include "test_util.h"

namespace {

using testutil::OpenTable;

std::string le(uint64_t v, int n) {
    std::string s;
    // Low byte first, as the binary fields store numbers: 0xFFFFFFFE in 4 bytes gives FE FF FF FF.
    // n may be at most 8, since a shift by 64 bits or more is undefined.
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return s;
}

std::string slurp(const std::string& path) {
    auto b = dbftest::read_file(path);
    // Built from the range, not from a C string, so NUL bytes in the file do not cut the text
    // short.
    return std::string(b.begin(), b.end());
}

TEST(SqlTypes, EachFieldTypeMapsToItsColumn) {
    dbftest::TempDir dir;
    dbftest::Table t;
    // The widths of the N fields sit on the limits: 9 digits still fit integer, 10 to 18 need
    // bigint, and 19 falls back to numeric. BAD has more decimals than length, so its precision is
    // raised to decimals plus one: numeric(6,5).
    t.fields = dbftest::schema(
        "C1 C 20, N9 N 9, N10 N 10, N18 N 18, N19 N 19, AMT N 10.2, FL F 20.18, BAD N 3.5, D D 8, L L 1, "
        "I I 4, Y Y 8.4, T T 8, B B 8, V V 12, G G 10, X X 4");
    t.records = {{}};
    dbftest::write_table(dir.file("t.dbf"), t);
    OpenTable o(dir.file("t.dbf"));
    std::vector<zel::SqlColumn> cols;
    // The last argument is false here because there are no memo fields whose contents would have
    // to choose between text and bytea; BinaryMemosAreBytea passes true.
    ASSERT_EQ(zel::sql_columns(&o.ev, *o.table, cols, false), 0);
    const char* want[] = {"varchar(20)", "integer",   "bigint",  "bigint",        "numeric(19,0)",
                          "numeric(10,2)", "numeric(20,18)", "numeric(6,5)", "date", "boolean",
                          "integer",     "numeric(19,4)", "timestamp", "double precision", "varchar(12)",
                          "bytea",       "bytea"};
    // The count must be asserted first, since the loop uses the index of cols to read want.
    ASSERT_EQ(cols.size(), std::size(want));
    for (size_t i = 0; i < cols.size(); ++i) EXPECT_EQ(zel::sql_type_name(cols[i]), want[i]) << cols[i].field_name;
    EXPECT_EQ(cols[0].name, "c1");
}

TEST(SqlTypes, NamesAreLowerCaseAndUnique) {
    dbftest::TempDir dir;
    dbftest::Table t;
    // The second NAME forces a new column name, because a table cannot hold two columns of the
    // same name.
    t.fields = dbftest::schema("NAME C 3, ORDER C 3, NAME C 3, _NULLFLAGS 0 1");
    t.records = {{}};
    dbftest::write_table(dir.file("t.dbf"), t);
    OpenTable o(dir.file("t.dbf"));
    std::vector<zel::SqlColumn> cols;
    ASSERT_EQ(zel::sql_columns(&o.ev, *o.table, cols, false), 0);
    ASSERT_EQ(cols.size(), 3u);  // the null flag field is no column
    EXPECT_EQ(cols[0].name, "name");
    // The name is kept bare even for a reserved word; quoting it is left to sql_identifier when
    // the script is written.
    EXPECT_EQ(cols[1].name, "order");
    EXPECT_EQ(cols[2].name, "name_2");
}

TEST(SqlIdentifier, QuotesWhereNeeded) {
    EXPECT_EQ(zel::sql_identifier("name"), "name");
    EXPECT_EQ(zel::sql_identifier("_a1"), "_a1");
    EXPECT_EQ(zel::sql_identifier("order"), "\"order\"");
    // PostgreSQL folds an unquoted name to lower case, so a name with a capital must be quoted to
    // keep its spelling. Quoting is also needed for a reserved word, a blank, a leading digit and
    // an empty name, and a quote inside is doubled.
    EXPECT_EQ(zel::sql_identifier("Name"), "\"Name\"");
    EXPECT_EQ(zel::sql_identifier("live people"), "\"live people\"");
    EXPECT_EQ(zel::sql_identifier("1st"), "\"1st\"");
    EXPECT_EQ(zel::sql_identifier("a\"b"), "\"a\"\"b\"");
    EXPECT_EQ(zel::sql_identifier(""), "\"\"");
}

// One record per case: the stored bytes of a field and the value they give.
struct ValueCase {
    const char* schema;
    // A std::string, because binary fields hold NUL bytes that would end a C string.
    std::string stored;
    zel::SqlValue::Kind kind;
    std::string text;      // Decimal, Text, Date, Timestamp, Bytes
    int64_t integer = 0;   // Integer, Boolean
    // Tells a damaged value from a blank one: both give Null, but only the damaged one sets this.
    bool invalid = false;
};

TEST(SqlValues, StoredBytesGiveTypedValues) {
    using K = zel::SqlValue::Kind;
    // Y holds an integer with four implied decimals: 123456789 is 12345.6789 and -1 is -0.0001. T
    // holds a day number and the milliseconds since midnight: 45296789 is 12 h (43200000), 34 min
    // (2040000) and 56.789 s. 86400000 is one past the last millisecond of a day and so invalid,
    // while eight zero bytes are a plain Null. Blanks, zeros in a date and a lone point are Null
    // too, but stars, inner blanks and a 29 February 2023 are invalid.
    const ValueCase cases[] = {
        {"V N 7.2", "  12.50", K::Decimal, "12.50"},
        {"V N 7.2", "    .5 ", K::Decimal, "0.5"},
        {"V N 7.2", "   -.5 ", K::Decimal, "-0.5"},
        {"V N 7.2", "    +3.", K::Decimal, "3"},
        {"V N 7.2", "       ", K::Null, ""},
        {"V N 7.2", "      .", K::Null, ""},
        {"V N 7.2", "   ****", K::Null, "", 0, true},
        {"V N 7.2", "  1 2  ", K::Null, "", 0, true},
        {"V N 7.2", "1234567", K::Null, "", 0, true},  // more digits than numeric(7,2) holds
        {"V F 10.2", "  1.5e+03", K::Decimal, "1.5e3"},
        {"V N 5", "  -42", K::Integer, "", -42},
        {"V N 5", "  1.5", K::Null, "", 0, true},
        {"V N 12", "123456789012", K::Integer, "", 123456789012},
        {"V D 8", "20240229", K::Date, "2024-02-29"},
        {"V D 8", "20230229", K::Null, "", 0, true},
        {"V D 8", "2024013 ", K::Null, "", 0, true},
        {"V D 8", "        ", K::Null, ""},
        {"V D 8", "00000000", K::Null, ""},
        {"V L 1", "T", K::Boolean, "", 1},
        {"V L 1", "y", K::Boolean, "", 1},
        {"V L 1", "N", K::Boolean, "", 0},
        {"V L 1", "?", K::Null, ""},
        {"V L 1", " ", K::Null, ""},
        {"V C 8", "a\tb\\  ", K::Text, "a\tb\\"},
        {"V C 6", "Caf\xe9 ", K::Text, "Caf\xc3\xa9"},  // not UTF-8: read as Windows-1252
        {"V C 6", "\x80\x85\x9f  ", K::Text, "\xe2\x82\xac\xe2\x80\xa6\xc5\xb8"},
        {"V C 6", "\xc3\xa9t\xc3\xa9", K::Text, "\xc3\xa9t\xc3\xa9"},  // UTF-8 stays
        {"V I 4", le(0xFFFFFFFEu, 4), K::Integer, "", -2},
        {"V Y 8", le(static_cast<uint64_t>(-1), 8), K::Decimal, "-0.0001"},
        {"V Y 8", le(123456789, 8), K::Decimal, "12345.6789"},
        {"V T 8", le(2460370, 4) + le(45296789, 4), K::Timestamp, "2024-02-29 12:34:56.789"},
        {"V T 8", std::string(8, '\0'), K::Null, ""},
        {"V T 8", le(2460370, 4) + le(86400000, 4), K::Null, "", 0, true},
        {"V X 3", std::string("a\0b", 3), K::Bytes, std::string("a\0b", 3)},
    };
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(std::string(c.schema) + " [" + c.stored + "]");
        // A new directory for each case, so that no table of an earlier case is left under the
        // same name.
        dbftest::TempDir dir;
        dbftest::Table t;
        t.fields = dbftest::schema(c.schema);
        t.records = {{c.stored}};
        dbftest::write_table(dir.file("t.dbf"), t);
        OpenTable o(dir.file("t.dbf"));
        std::vector<zel::SqlColumn> cols;
        ASSERT_EQ(zel::sql_columns(&o.ev, *o.table, cols, false), 0);
        // sql_value reads the current record, so the table must stand on record 1 before the call.
        ASSERT_EQ(o->GoTo(&o.ev, 1), 0);
        zel::SqlValue v;
        zel::sql_value(&o.ev, *o.table, cols[0], v);
        EXPECT_EQ(v.kind, c.kind);
        EXPECT_EQ(v.invalid, c.invalid);
        // Only the member that belongs to the kind is compared: integer for Integer and Boolean,
        // text for the other kinds except Null, which fills neither with a value to check.
        if (c.kind == K::Integer || c.kind == K::Boolean) { EXPECT_EQ(v.integer, c.integer); }
        if (c.kind != K::Null && c.kind != K::Integer && c.kind != K::Boolean) { EXPECT_EQ(v.text, c.text); }
    }
}

TEST(SqlValues, DoubleField) {
    dbftest::TempDir dir;
    dbftest::Table t;
    t.fields = dbftest::schema("B B 8");
    double d = -1.25e-3;
    uint64_t bits;
    // Copying the bytes gives the bit pattern of the double without a conversion; le then lays it
    // out low byte first, as the field stores it.
    std::memcpy(&bits, &d, sizeof d);
    // The second record has all exponent bits set and no fraction bits, which is positive
    // infinity.
    t.records = {{le(bits, 8)}, {le(0x7FF0000000000000ull, 8)}};
    dbftest::write_table(dir.file("t.dbf"), t);
    OpenTable o(dir.file("t.dbf"));
    std::vector<zel::SqlColumn> cols;
    ASSERT_EQ(zel::sql_columns(&o.ev, *o.table, cols, false), 0);
    zel::SqlValue v;
    ASSERT_EQ(o->GoTo(&o.ev, 1), 0);
    zel::sql_value(&o.ev, *o.table, cols[0], v);
    EXPECT_EQ(v.kind, zel::SqlValue::Real);
    // Exact equality is right here: the same eight bytes go in and come out, with no decimal text
    // between them.
    EXPECT_EQ(v.real, d);
    ASSERT_EQ(o->GoTo(&o.ev, 2), 0);
    zel::sql_value(&o.ev, *o.table, cols[0], v);
    EXPECT_TRUE(v.invalid);  // an infinity is no value a database takes
}

// One key expression and the index elements expected in each dialect. In the table below, an
// expression one dialect refuses is refused by the other too.
struct KeyCase {
    const char* expression;
    const char* postgres;  // null: not mapped
    const char* sqlite;
};

TEST(SqlKeys, ExpressionsMapToIndexElements) {
    // The columns are filled in by hand because sql_key_expression works on the column list alone
    // and needs no open table. Its lookups use field_name, its output uses name, and dbf_type and
    // type decide which functions and joins are accepted.
    zel::SqlColumn name, city, amt, qty, born, note, word;
    name.field_name = "NAME", name.name = "name", name.dbf_type = 'C', name.type = zel::SqlType::Varchar;
    city.field_name = "CITY", city.name = "city", city.dbf_type = 'C', city.type = zel::SqlType::Varchar;
    amt.field_name = "AMT", amt.name = "amt", amt.dbf_type = 'N', amt.type = zel::SqlType::Numeric;
    // The field is called ORDER so that the cases also show a reserved word being quoted in
    // PostgreSQL.
    qty.field_name = "ORDER", qty.name = "order", qty.dbf_type = 'N', qty.type = zel::SqlType::Integer;
    born.field_name = "BORN", born.name = "born", born.dbf_type = 'D', born.type = zel::SqlType::Date;
    // A memo field is in the list to show that it is refused by its type, not as an unknown name.
    note.field_name = "NOTE", note.name = "note", note.dbf_type = 'M', note.type = zel::SqlType::Text;
    // ИМЯ as a cp866 table stores it; the column name is UTF-8.
    word.field_name = "\x88\x8c\x9f", word.name = "\xd0\x98\xd0\x9c\xd0\xaf", word.dbf_type = 'C',
    word.type = zel::SqlType::Varchar;
    const std::vector<zel::SqlColumn> cols = {name, city, amt, qty, born, note, word};
    // PostgreSQL takes only immutable functions in an index, and to_char is not one, so the text
    // is put together from extract and lpad. Padding to 4, 2 and 2 digits gives 20240229 for 29
    // February 2024, which sorts as the date does.
    const std::string dtos_pg =
        "(lpad(extract(year from born)::text, 4, '0') || lpad(extract(month from born)::text, 2, '0') || "
        "lpad(extract(day from born)::text, 2, '0'))";
    // A + at the top level splits text into separate index elements, while inside a function it
    // becomes ||. A sum of numbers stays one element. Field names match in either letter case. STR
    // without sizes means length 10 and no decimals, and LEFT(CITY,4) becomes substr from 1.
    // PostgreSQL quotes names where needed, SQLite quotes all columns. SQLite has no lpad of its
    // own in many builds, so its STR uses printf. SUBSTR from 0 and a join of text with a number
    // are refused.
    const KeyCase cases[] = {
        {"NAME", "name", "\"name\""},
        {"name + City ", "name, city", "\"name\", \"city\""},
        {"ORDER", "\"order\"", "\"order\""},
        {"UPPER(NAME)", "(upper(name))", "(upper(\"name\"))"},
        {"UPPER(NAME+CITY)", "(upper(name || city))", "(upper(\"name\" || \"city\"))"},
        {"STR(AMT,10,2)", "(lpad(round((amt)::numeric, 2)::text, 10))", "(printf('%10.2f', \"amt\"))"},
        {"STR(ORDER)", "(lpad(round((\"order\")::numeric, 0)::text, 10))", "(printf('%10.0f', \"order\"))"},
        {"SUBSTR(NAME,2,3)", "(substr(name, 2, 3))", "(substr(\"name\", 2, 3))"},
        {"SUBSTR(NAME,2)", "(substr(name, 2))", "(substr(\"name\", 2))"},
        {"LEFT(CITY,4)+NAME", "(substr(city, 1, 4)), name", "(substr(\"city\", 1, 4)), \"name\""},
        {"AMT+ORDER", "((amt + \"order\"))", "((\"amt\" + \"order\"))"},
        // Literal parts of a top-level + are left out: a bare constant is no
        // index element either database takes.
        {"'X'+NAME", "name", "\"name\""},
        {"NAME+\"-\"+(\"/\")+CITY+'.'", "name, city", "\"name\", \"city\""},
        {"UPPER(NAME+\"it's\")", "(upper(name || 'it''s'))", "(upper(\"name\" || 'it''s'))"},
        {"UPPER(\"x\")+NAME", "(upper('x')), name", "(upper('x')), \"name\""},
        {"LOWER(NAME+\"\xe9\")", "(lower(name || '\xc3\xa9'))", "(lower(\"name\" || '\xc3\xa9'))"},
        {"\x88\x8c\x9f+name", "\"\xd0\x98\xd0\x9c\xd0\xaf\", name", "\"\xd0\x98\xd0\x9c\xd0\xaf\", \"name\""},
        {"\"-\"", nullptr, nullptr},
        {"'a'+(\"b\"+'c')", nullptr, nullptr},
        {"RTRIM(NAME)+LOWER(CITY)", "(rtrim(name)), (lower(city))", "(rtrim(\"name\")), (lower(\"city\"))"},
        {"IIF(AMT>0,NAME,CITY)", nullptr, nullptr},
        {"NAME+AMT", nullptr, nullptr},
        {"NAME-CITY", nullptr, nullptr},
        {"NOTE", nullptr, nullptr},
        {"NOPE", nullptr, nullptr},
        {"UPPER(AMT)", nullptr, nullptr},
        {"T->NAME", nullptr, nullptr},
        {"UPPER(NAME", nullptr, nullptr},
        {"SUBSTR(NAME,0,2)", nullptr, nullptr},
        {"", nullptr, nullptr},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.expression);
        std::string sql, why;
        bool pg = zel::sql_key_expression(c.expression, cols, zel::SqlDialect::PostgreSQL, &sql, &why);
        // sql is printed when the outcome is not the expected one, to show what was mapped by
        // mistake.
        EXPECT_EQ(pg, c.postgres != nullptr) << sql;
        // Checking the pointer as well keeps a null expectation from being compared with a
        // std::string, which would read through it.
        if (pg && c.postgres) { EXPECT_EQ(sql, c.postgres); }
        // A refusal must give its reason, because the export puts it into the script and the
        // warnings.
        if (!pg) { EXPECT_FALSE(why.empty()); }
        bool lite = zel::sql_key_expression(c.expression, cols, zel::SqlDialect::SQLite, &sql, &why);
        EXPECT_EQ(lite, c.sqlite != nullptr);
        if (lite && c.sqlite) { EXPECT_EQ(sql, c.sqlite); }
    }
    std::string sql, why;
    // The DTOS cases stand apart from the table because their expected text is joined at run time
    // from dtos_pg, while KeyCase holds plain literals.
    ASSERT_TRUE(zel::sql_key_expression("DTOS(BORN)+NAME", cols, zel::SqlDialect::PostgreSQL, &sql, &why));
    // dtos_pg has its own parentheses from the join; the outer pair is the one an index needs
    // around an expression.
    EXPECT_EQ(sql, "(" + dtos_pg + "), name");
    ASSERT_TRUE(zel::sql_key_expression("DTOS(BORN)", cols, zel::SqlDialect::SQLite, &sql, &why));
    EXPECT_EQ(sql, "(strftime('%Y%m%d', \"born\"))");
    ASSERT_TRUE(zel::sql_key_expression("TRIM(NAME)+\"-\"+DTOS(BORN)", cols, zel::SqlDialect::PostgreSQL, &sql, &why));
    // The "-" between the two parts is dropped, as it is the same in each key and does not change
    // the order.
    EXPECT_EQ(sql, "(rtrim(name)), (" + dtos_pg + ")");
    // With its literal left out, nothing remains to index, so the key is refused instead of giving
    // an empty element list.
    EXPECT_FALSE(zel::sql_key_expression("' '", cols, zel::SqlDialect::SQLite, &sql, &why));
    EXPECT_EQ(why, "the key is a constant");
    // The reason is the first thing met reading the text from the left.
    const std::pair<const char*, const char*> refusals[] = {
        {"IIF(\"x", "function IIF() is not mapped"},
        {"UPPER(AMT,", "UPPER of a value of another type"},
        {"STR(AMT,X)", "a whole number expected"},
        {"STR(AMT,300", "')' expected"},
        {"STR(AMT,300)", "STR length out of range"},
        {"SUBSTR(NAME 2)", "',' expected"},
        {"(1A", "unexpected '1'"},
        {"NAME+", "expression ends early"},
        {"NAME-CITY", "'-' joins are not mapped"},
        {"NAME CITY", "unexpected 'C'"},
        {"'open", "unterminated text"},
        {"T->NAME", "alias->field is not mapped"},
        {"NOTE+X(", "field NOTE of type M is not mapped in keys"},
        {"NAME+AMT", "'+' of these types is not mapped"},
    };
    // The exact text matters, as it shows the order of the checks. STR(AMT,300 without its end
    // reports the missing parenthesis and the closed form reports the range, so the range is
    // checked after the parenthesis. UPPER(AMT, reports the type, which is therefore checked
    // before it. NOTE+X( names NOTE, though X is unknown as well.
    for (const auto& [expression, reason] : refusals) {
        EXPECT_FALSE(zel::sql_key_expression(expression, cols, zel::SqlDialect::PostgreSQL, &sql, &why)) << expression;
        EXPECT_EQ(why, reason) << expression;
    }
}

TEST(SqlScript, CopyTextEscapesAndNulls) {
    dbftest::TempDir dir;
    dbftest::Table t;
    t.fields = dbftest::schema("NAME C 12, AMT N 6.2, BORN D, OK L");
    // The first record holds the tab and backslash that COPY gives a meaning to, the second a line
    // feed and a carriage return. Empty AMT and BORN and the "?" must all come out as NULL.
    t.records = {{"a\tb\\c", "", "", "?"}, {"x\ny\rz", "  1.50", "19991231", "T"}, {"gone", "", "", "F"}};
    t.deleted = {false, false, true};
    // The file name has capitals and a blank because the table name is taken from it: it is put in
    // lower case and then needs quotes.
    dbftest::write_table(dir.file("Pe ople.dbf"), t);
    OpenTable o(dir.file("Pe ople.dbf"));
    ASSERT_EQ(o.rc, 0);
    zel::SqlExportReport report;
    zel::SqlExportOptions options;
    options.skip_deleted = true;
    ASSERT_EQ(zel::export_sql(&o.ev, *o.table, dir.file("out.sql").c_str(), options, &report), 0);
    // The third record is marked deleted and is not counted.
    EXPECT_EQ(report.rows, 2);
    EXPECT_EQ(report.indexes, 0);
    EXPECT_TRUE(report.warnings.empty());
    const std::string s = slurp(dir.file("out.sql"));
    EXPECT_NE(s.find("CREATE TABLE \"pe ople\" (\n    name varchar(12),\n    amt numeric(6,2),\n"
                     "    born date,\n    ok boolean\n);\n"),
              std::string::npos)
        << s;
    // Tab, backslash, line feed and carriage return are written as \t, \\, \n and \r, since raw
    // ones would split a column or a row. \N is NULL, and the line \. ends the data.
    EXPECT_NE(s.find("COPY \"pe ople\" (name, amt, born, ok) FROM stdin;\n"
                     "a\\tb\\\\c\t\\N\t\\N\t\\N\n"
                     "x\\ny\\rz\t1.50\t1999-12-31\tt\n\\.\n"),
              std::string::npos)
        << s;
    // First and last find agree, so the script does not open a second transaction.
    EXPECT_EQ(s.find("BEGIN;"), s.rfind("BEGIN;"));
    // COMMIT comes last, so a load that stops before it leaves nothing in the database.
    EXPECT_EQ(s.substr(s.size() - 8), "COMMIT;\n");
    EXPECT_EQ(s.find("gone"), std::string::npos);

    // Fresh options drop skip_deleted, so the deleted record is exported this time, as the count
    // of 3 and the row "gone" show.
    options = {};
    options.table_name = "all rows";
    ASSERT_EQ(zel::export_sql(&o.ev, *o.table, dir.file("all.sql").c_str(), options, &report), 0);
    EXPECT_EQ(report.rows, 3);
    EXPECT_NE(slurp(dir.file("all.sql")).find("gone\t\\N\t\\N\tf\n"), std::string::npos);
}

TEST(SqlScript, InvalidValuesAreNullWithAWarning) {
    dbftest::TempDir dir;
    dbftest::Table t;
    t.fields = dbftest::schema("AMT N 4, BORN D");
    // Stars as a program writes them for a number too wide for its field, and a date with month
    // 13.
    t.records = {{"****", "20231301"}};
    dbftest::write_table(dir.file("t.dbf"), t);
    OpenTable o(dir.file("t.dbf"));
    zel::SqlExportReport report;
    ASSERT_EQ(zel::export_sql(&o.ev, *o.table, dir.file("t.sql").c_str(), {}, &report), 0);
    // The count is of values, not records: one record gives two.
    EXPECT_EQ(report.invalid_values, 2);
    ASSERT_EQ(report.warnings.size(), 2u);
    EXPECT_EQ(report.warnings[0], "record 1: AMT holds no valid N value, written as NULL");
    // The record itself is kept; only its two damaged values become NULL.
    EXPECT_NE(slurp(dir.file("t.sql")).find("\\N\t\\N\n"), std::string::npos);
}

TEST(SqlScript, BinaryMemosAreBytea) {
    dbftest::TempDir dir;
    dbftest::Table t;
    t.version = 0x83;
    t.fields = dbftest::schema("NOTE M, PIC M");
    // NUL bytes at the end of a text are padding; one before the end makes binary data.
    auto blocks = dbftest::write_dbt3(dir.file("t.dbt"), {std::string("text\0\0", 6), std::string("\x01\0\\", 3)});
    // A dBASE III memo field holds the number of its first block as text, so the numbers returned
    // by write_dbt3 go into the record.
    t.records = {{std::to_string(blocks[0]), std::to_string(blocks[1])}};
    dbftest::write_table(dir.file("t.dbf"), t);
    OpenTable o(dir.file("t.dbf"));
    ASSERT_EQ(o.rc, 0);
    std::vector<zel::SqlColumn> cols;
    // With true, the memo contents are read to choose the type: NOTE becomes text and PIC bytea,
    // though both are M fields.
    ASSERT_EQ(zel::sql_columns(&o.ev, *o.table, cols, true), 0);
    ASSERT_EQ(cols.size(), 2u);
    EXPECT_EQ(zel::sql_type_name(cols[0]), "text");
    EXPECT_EQ(zel::sql_type_name(cols[1]), "bytea");
    ASSERT_EQ(zel::export_sql(&o.ev, *o.table, dir.file("t.sql").c_str(), {}, nullptr), 0);
    // The bytes 01 00 5C are \x01005c in bytea's hex form, and COPY needs that backslash doubled.
    // The two NULs that padded the text are gone.
    EXPECT_NE(slurp(dir.file("t.sql")).find("text\t\\\\x01005c\n"), std::string::npos) << slurp(dir.file("t.sql"));
}

// A table in code page 866 (language driver 0x65) whose production index
// has tags of the given names (made over NAME), their key expressions then
// replaced by `keys`: the library's own key builder takes neither literals
// nor TRIM, dBASE programs write both.
void write_cp866_table(const std::string& path, const std::vector<std::pair<std::string, std::string>>& keys) {
    dbftest::Table t;
    t.fields = dbftest::schema("\x88\x8c\x9f C 10, NAME C 8, DAY D");  // ИМЯ
    t.records = {{"\x88\xa2\xa0\xad", "Bo ", "20240131"}};          // Иван
    // The header must announce a production index only when one will be made; without keys the
    // table stands alone.
    t.production_flag = keys.empty() ? 0 : 1;
    std::vector<unsigned char> bytes = dbftest::build(t);
    // Byte 29 of the header is the language driver. It is set in the built bytes before the file
    // is written, so that the index is made and the table opened under code page 866.
    bytes[29] = 0x65;
    dbftest::write_file(path, bytes);
    if (keys.empty()) return;
    zel::Environment ev;
    zel::mdx maker;
    maker.create(&ev, path.c_str());
    // A failed ASSERT returns from this helper only; the calling test goes on and meets the
    // problem at its own check of Open.
    ASSERT_EQ(ev.error_code(), 0);
    {
        zel::zeldbf z;
        ASSERT_EQ(z.Open(&ev, path.c_str()), 0);
        // NAME is a key the library accepts and serves as a stand-by until the bytes are replaced.
        // The stored keys stay those of NAME, so these tags are fit for reading their expressions,
        // not for searching.
        for (const auto& k : keys) ASSERT_EQ(z.add_tag(&ev, k.first.c_str(), "NAME"), 0);
        // The table must be closed before the index file is read back and changed, so that the
        // library does not hold it open or write to it later.
        z.Close(&ev);
    }
    // Replaces the last four characters, so the path must end in a three-letter extension such as
    // .dbf.
    const std::string mdx_path = path.substr(0, path.size() - 4) + ".mdx";
    std::vector<unsigned char> m = dbftest::read_file(mdx_path);
    for (size_t i = 0; i < keys.size(); ++i) {
        // Tag table entries from byte 544, 32 bytes each: the tag header's
        // block (512-byte units) first; the expression at its byte 24.
        const size_t entry = 544 + 32 * i;
        ASSERT_LT(entry + 4, m.size());
        // The block number is three bytes, low byte first: 04 00 00 would be block 4, at byte
        // 2048.
        const size_t header = 512 * (m[entry] | m[entry + 1] << 8 | m[entry + 2] << 16);
        ASSERT_LE(header + 24 + 100, m.size());
        // Clearing first removes the rest of the old expression and leaves a NUL after the new
        // one. A key must therefore be shorter than the 100 bytes checked and cleared here.
        std::memset(&m[header + 24], 0, 100);
        std::memcpy(&m[header + 24], keys[i].second.data(), keys[i].second.size());
    }
    dbftest::write_file(mdx_path, m);
}

// Field names, literals and comments are UTF-8 like the values, and a key
// with literals indexes its other parts.
TEST(SqlScript, CodePageNamesAndLiteralKeys) {
    dbftest::TempDir dir;
    // The first two tags can be mapped; DASH is a constant and ODD uses IIF, so they must be left
    // out with a comment in the script.
    write_cp866_table(dir.file("t.dbf"),
                      {{"NDAY", "TRIM(NAME)+\"-\"+DTOS(DAY)"},
                       {"WORD", "UPPER(\x88\x8c\x9f+\"\x86\")"},  // UPPER(ИМЯ+"Ж")
                       {"DASH", "(\"-\x86\")"},
                       {"ODD", "IIF(\x88\x8c\x9f=\"\x86\",1,2)"}});
    OpenTable o(dir.file("t.dbf"));
    ASSERT_EQ(o.rc, 0) << o.ev.error_message();
    ASSERT_EQ(o->codepage(), 866);
    zel::SqlExportReport report;
    ASSERT_EQ(zel::export_sql(&o.ev, *o.table, dir.file("t.sql").c_str(), {}, &report), 0);
    const std::string s = slurp(dir.file("t.sql"));
    const std::string dtos =
        "(lpad(extract(year from day)::text, 4, '0') || lpad(extract(month from day)::text, 2, '0') || "
        "lpad(extract(day from day)::text, 2, '0'))";
    // One unbroken text, so the find also checks the order: table, rows, indexes, then the tags
    // left out, then COMMIT. The quoted names and literals were cp866 bytes in the files and are
    // UTF-8 here.
    const std::string want =
        "CREATE TABLE t (\n    \"\xd0\x98\xd0\x9c\xd0\xaf\" varchar(10),\n    name varchar(8),\n"
        "    day date\n);\n\n"
        "COPY t (\"\xd0\x98\xd0\x9c\xd0\xaf\", name, day) FROM stdin;\n"
        "\xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd\tBo\t2024-01-31\n\\.\n\n"
        "CREATE INDEX t_nday ON t ((rtrim(name)), (" + dtos + "));\n"
        "CREATE INDEX t_word ON t ((upper(\"\xd0\x98\xd0\x9c\xd0\xaf\" || '\xd0\x96')));\n"
        "-- tag DASH ((\"-\xd0\x96\")) left out: the key is a constant\n"
        "-- tag ODD (IIF(\xd0\x98\xd0\x9c\xd0\xaf=\"\xd0\x96\",1,2)) left out: function IIF() is not mapped\n"
        "\nCOMMIT;\n";
    EXPECT_NE(s.find(want), std::string::npos) << s;
    // Checks the whole script, because one byte left in cp866, even in a comment, would make a
    // UTF-8 load fail.
    EXPECT_TRUE(zel::text::valid_utf8(s.data(), s.size()));
    EXPECT_EQ(report.indexes, 2);
    ASSERT_EQ(report.warnings.size(), 2u);
    EXPECT_EQ(report.warnings[0], "tag DASH ((\"-\xd0\x96\")) left out: the key is a constant");
    // Index names are cut to 60 bytes on a character boundary.
    zel::SqlExportOptions options;
    options.table_name = "x";
    for (int i = 0; i < 30; ++i) options.table_name += "\xd0\x96";  // Ж: 61 bytes in all
    ASSERT_EQ(zel::export_sql(&o.ev, *o.table, dir.file("long.sql").c_str(), options, &report), 0);
    const std::string l = slurp(dir.file("long.sql"));
    EXPECT_TRUE(zel::text::valid_utf8(l.data(), l.size()));
    // The name is 1 + 30 * 2 = 61 bytes, so a cut at 60 would split the last letter. The boundary
    // before it is at 1 + 29 * 2 = 59.
    const std::string cut = options.table_name.substr(0, 59);
    EXPECT_NE(l.find("CREATE INDEX \"" + cut + "\" ON"), std::string::npos) << l;
    // The cut removes the tag names, so both indexes would be called the same; the second gets _2,
    // which makes 61 bytes and still fits PostgreSQL's limit of 63.
    EXPECT_NE(l.find("CREATE INDEX \"" + cut + "_2\" ON"), std::string::npos) << l;

    // SQLite support is optional in a build, so the rest runs only where it is present.
    if (!zel::sqlite_export_available()) return;
    ASSERT_EQ(zel::export_sqlite(&o.ev, *o.table, dir.file("t.db").c_str(), {}, &report), 0);
    // The same report has been through earlier exports and still says 2, so an export starts its
    // counts anew.
    EXPECT_EQ(report.indexes, 2);
    EXPECT_EQ(report.warnings.size(), 2u);
}

TEST(SqlScript, Refusals) {
    dbftest::TempDir dir;
    dbftest::Table t;
    t.fields = dbftest::schema("NAME C 4");
    t.records = {{"a"}};
    dbftest::write_table(dir.file("t.dbf"), t);
    {
        OpenTable o(dir.file("t.dbf"));
        // The target is the table's own file; writing there would destroy the source while it is
        // being read.
        EXPECT_EQ(zel::export_sql(&o.ev, *o.table, dir.file("t.dbf").c_str(), {}, nullptr), 1645);
        EXPECT_EQ(o.ev.error_code(), 1645);
        // The directory does not exist, so the script cannot be created.
        EXPECT_EQ(zel::export_sql(&o.ev, *o.table, dir.file("none/x.sql").c_str(), {}, nullptr), 1660);
        zel::SqlExportOptions options;
        options.ndx_files = {dir.file("missing.ndx")};
        // An index file asked for by name but not found is an error, not a warning as for a tag
        // that cannot be mapped.
        EXPECT_EQ(zel::export_sql(&o.ev, *o.table, dir.file("x.sql").c_str(), options, nullptr), 1675);
        // The refused export onto the table must not have emptied it.
        EXPECT_FALSE(dbftest::read_file(dir.file("t.dbf")).empty());
    }
    zel::Environment ev;
    zel::zeldbf closed;
    EXPECT_EQ(zel::export_sql(&ev, closed, dir.file("c.sql").c_str(), {}, nullptr), 1002);
    // Without SQLite support the answer is 1670 even for a closed table, so that check comes
    // before the one for an open table.
    EXPECT_EQ(zel::export_sqlite(&ev, closed, dir.file("c.db").c_str(), {}, nullptr),
              zel::sqlite_export_available() ? 1002 : 1670);
}

}  // namespace

namespace {

struct FailOps {
    zel::io::Op op;
    bool on = false;
};

// The hook is called for file operations with the context given to set_fault_hook. A fault without
// an error lets the operation go through; EIO makes it fail as a broken disk would.
zel::io::Fault fail_op(zel::io::Op op, void* context) {
    auto* f = static_cast<FailOps*>(context);
    zel::io::Fault fault;
    if (f->on && op == f->op) fault.error = EIO;
    return fault;
}

// A failed read or write leaves no script behind: one cut short would load
// as if it were whole.
TEST(SqlScript, FailuresLeaveNoScript) {
    dbftest::TempDir dir;
    dbftest::Table t;
    t.fields = dbftest::schema("NAME C 4");
    for (int i = 0; i < 100; ++i) t.records.push_back({std::to_string(i)});
    dbftest::write_table(dir.file("t.dbf"), t);
    for (zel::io::Op op : {zel::io::Op::read, zel::io::Op::write}) {
        SCOPED_TRACE(static_cast<int>(op));
        // The table is opened anew for each operation, so that the second round does not start
        // from the failed state of the first.
        OpenTable o(dir.file("t.dbf"));
        ASSERT_EQ(o.rc, 0);
        FailOps fail{op};
        zel::io::set_fault_hook(fail_op, &fail);
        // Switched on only after the table is open, so the failure meets the export and not Open.
        fail.on = true;
        int16_t rc = zel::export_sql(&o.ev, *o.table, dir.file("t.sql").c_str(), {}, nullptr);
        fail.on = false;
        // The hook holds the address of a local variable, so it must be removed before fail goes
        // out of scope.
        zel::io::set_fault_hook(nullptr, nullptr);
        EXPECT_EQ(rc, op == zel::io::Op::write ? 1660 : o.ev.error_code());
        // Needed for the read round, where the line above compares the code with the environment's
        // and would also pass if both were 0.
        EXPECT_NE(rc, 0);
        EXPECT_FALSE(zel::io::path_exists(dir.file("t.sql").c_str()));
    }
}

}  // namespace
