// The object frame: raising errors, class registration, creation, trace lines.
#include <functional>
#include <regex>

#include "memo/dbt.h"
#include "test_util.h"

using namespace zel;

// Code 0 means no error: the environment stays as it was constructed, and both accessors return
// null even though a text was passed.
TEST(RaiseError, CodeZeroSetsNothing) {
    Environment ev;
    raise_error(&ev, 0, "ignored");
    EXPECT_EQ(ev._major(), NO_EXCEPTION);
    EXPECT_EQ(ev.exception_id(), nullptr);
    EXPECT_EQ(ev.exception_value(), nullptr);
}

// The text sits in a local array, not a literal, so that it can be changed after the raise. Had
// only the pointer been kept, the message would now read "Xirst failure".
TEST(RaiseError, RecordsCodeAndCopyOfText) {
    Environment ev;
    char text[] = "first failure";
    raise_error(&ev, 1005, text);
    text[0] = 'X';
    ASSERT_EQ(ev._major(), USER_EXCEPTION);
    EXPECT_STREQ(ev.exception_id(), "::zeldbf::zeldbf_error");
    EXPECT_EQ(ev.exception_value()->code, 1005);
    EXPECT_STREQ(ev.exception_value()->message, "first failure");
}

// Errors do not stack: after 1800 and then 1020, only 1020 and its text can be read.
// exception_free returns the environment to its empty state, where error_code() gives 0.
TEST(RaiseError, SecondRaiseReplacesFirst) {
    Environment ev;
    raise_error(&ev, 1800, "inner");
    raise_error(&ev, 1020, "outer");
    EXPECT_EQ(ev.error_code(), 1020);
    EXPECT_STREQ(ev.error_message(), "outer");
    ev.exception_free();
    EXPECT_EQ(ev._major(), NO_EXCEPTION);
    EXPECT_EQ(ev.error_code(), 0);
}

// Repeated calls, SOMInitModule and the class data must all yield the same pointer, because class
// objects are compared by address.
TEST(Classes, RegistrationIsIdempotentAndVersioned) {
    SOMClass* first = zeldbfNewClass(0, 0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(zeldbfNewClass(0, 0), first);
    EXPECT_EQ(SOMInitModule(0, 0), first);
    EXPECT_EQ(zeldbfClassData.classObject, first);
    EXPECT_STREQ(first->somGetName(), "zeldbf");
    EXPECT_EQ(first->major_version(), 0);
    EXPECT_EQ(first->minor_version(), 0);
    EXPECT_EQ(zeldbfNewClass(1, 0), nullptr);  // no such version
    EXPECT_EQ(SOMObjectNewClass(1, 5), first->somGetParent());
}

TEST(Classes, TreeAndNames) {
    struct Case {
        SOMObject* obj;
        const char* name;
        const char* base;
    };
    // This array owns the objects while the cases below hold raw pointers into it, so it has to
    // outlive them, and its order must match the indexes used there.
    std::unique_ptr<SOMObject> objs[] = {
        std::unique_ptr<SOMObject>(som_new<zelfield>()),  std::unique_ptr<SOMObject>(som_new<zelcharacter>()),
        std::unique_ptr<SOMObject>(som_new<zellogical>()), std::unique_ptr<SOMObject>(som_new<zeldate>()),
        std::unique_ptr<SOMObject>(som_new<zelnumeric>()), std::unique_ptr<SOMObject>(som_new<zelmemo>()),
        std::unique_ptr<SOMObject>(som_new<list>()),       std::unique_ptr<SOMObject>(som_new<dbt>()),
        std::unique_ptr<SOMObject>(som_new<dbt_iv>()),     std::unique_ptr<SOMObject>(som_new<zeldbf>()),
    };
    const Case cases[] = {
        {objs[0].get(), "zelfield", "SOMObject"},   {objs[1].get(), "zelcharacter", "zelfield"},
        {objs[2].get(), "zellogical", "zelfield"},  {objs[3].get(), "zeldate", "zelfield"},
        {objs[4].get(), "zelnumeric", "zelfield"},  {objs[5].get(), "zelmemo", "zelfield"},
        {objs[6].get(), "list", "SOMObject"},       {objs[7].get(), "dbt", "SOMObject"},
        {objs[8].get(), "dbt_iv", "dbt"},           {objs[9].get(), "zeldbf", "SOMObject"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(c.obj->somGetClassName(), c.name);
        EXPECT_STREQ(c.obj->somGetClass()->somGetName(), c.name);
        EXPECT_STREQ(c.obj->somGetClass()->somGetParent()->somGetName(), c.base) << c.name;
        EXPECT_TRUE(c.obj->somIsA(SOMObject::somClass()));
    }
    // somIsA accepts an ancestor but not a descendant: a zelmemo is a zelfield, a plain zelfield
    // is not a zelmemo.
    EXPECT_TRUE(objs[5]->somIsA(zelfield::somClass()));
    EXPECT_FALSE(objs[0]->somIsA(zelmemo::somClass()));
}

// som_new_uninit skips the default initialisers, so usingfilename and define have to bring the
// object into use. message() must already give an empty string, not null, before that.
TEST(Classes, CreationWithoutInitialisationThenInitializer) {
    dbftest::TempDir dir;
    dbftest::Table t;
    t.fields = dbftest::schema("NAME C 5");
    t.records = {{"abc"}};
    dbftest::write_table(dir.file("t.dbf"), t);
    Environment ev;
    std::unique_ptr<zeldbf> table(som_new_uninit<zeldbf>());
    EXPECT_STREQ(table->message(), "");
    EXPECT_EQ(table->usingfilename(&ev, nullptr, dir.file("t.dbf").c_str()), 0);
    EXPECT_EQ(table->_get_record_count(&ev), 1);
    table->Close(&ev);

    // define stores the name in upper case: "city" comes back as "CITY".
    std::unique_ptr<zelcharacter> field(som_new_uninit<zelcharacter>());
    field->define(&ev, "city", 12);
    EXPECT_STREQ(field->get_name(&ev), "CITY");
    EXPECT_EQ(field->get_length(&ev), 12);
}

namespace {
// Runs `work` with tracing on and returns the lines printed.
std::vector<std::string> traced(const std::function<void()>& work) {
    FILE* out = std::tmpfile();
    set_trace_output(out);
    set_trace_level(1);
    work();
    // Level and output are global, so both are reset before the file is closed; otherwise a later
    // trace line would go to a closed stream.
    set_trace_level(0);
    set_trace_output(nullptr);
    // A stream that was written needs repositioning before it is read. The temporary file vanishes
    // when it is closed.
    std::rewind(out);
    std::vector<std::string> lines;
    char buf[512];
    while (std::fgets(buf, sizeof(buf), out)) lines.push_back(buf);
    std::fclose(out);
    return lines;
}
}  // namespace

TEST(Trace, OneLinePerOperationInTheFixedFormat) {
    dbftest::TempDir dir;
    dbftest::Table t;
    t.fields = dbftest::schema("NAME C 5");
    t.records = {{"abc"}, {"def"}};
    dbftest::write_table(dir.file("t.dbf"), t);
    Environment ev;
    zeldbf table;
    EXPECT_TRUE(traced([&] {}).empty());
    ASSERT_EQ(table.Open(&ev, dir.file("t.dbf").c_str()), 0);

    // Nothing at level 0.
    table.GoTo(&ev, 1);
    auto lines = traced([&] { table.GoTo(&ev, 2); });
    // The source line number is matched as any digits, so edits to the library do not break the
    // test. regex_match covers the whole text, including the blank before the newline.
    std::regex form("\"[a-z_]+\\.cpp\": [0-9]+:\tIn ([a-z_]+):([A-Za-z_]+) \n");
    std::vector<std::string> ops;
    for (const std::string& l : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, form)) << l;
        ops.push_back(m[1].str() + ":" + m[2].str());
    }
    // Lines come in the order the calls are entered, outermost first: one GoTo reaches down to the
    // field's buffer.
    std::vector<std::string> expected = {"zeldbf:GoTo", "zeldbf:go_to", "zeldbf:read_rec",
                                         "zelfield:read_buffer"};
    EXPECT_EQ(ops, expected);

    // Operations whose trace lines carry another name.
    struct Case {
        std::function<void()> op;
        const char* line;
    };
    // The second case asks for a column the table lacks; the line is expected all the same.
    const Case cases[] = {
        {[&] { table.field(&ev, 0); }, "zeldbf:dbffield"},
        {[&] { table.field_by_name(&ev, "nothing"); }, "zeldbf:dbffield"},
        {[&] { table.update_db_header(&ev); }, "zeldbf:update_rec"},
    };
    for (const Case& c : cases) {
        // Only the first line is checked, since an operation may trace nested calls after its own.
        auto l = traced(c.op);
        ASSERT_FALSE(l.empty());
        EXPECT_NE(l[0].find(c.line), std::string::npos) << l[0];
    }
    // Creation runs the default initialisers root first, freeing the
    // destructors most derived first.
    auto life = traced([] { delete som_new<zelmemo>(); });
    std::vector<std::string> order;
    // Cuts away the file name and source line, keeping what follows "In ", trailing blank and
    // newline included.
    for (const std::string& l : life) order.push_back(l.substr(l.find("In ") + 3));
    EXPECT_EQ(order, (std::vector<std::string>{"zelfield:somDefaultInit \n", "zelmemo:somDefaultInit \n",
                                               "zelmemo:somUninit \n", "zelfield:somUninit \n"}));
    // The two lines left are the somUninit ones of zelmemo and zelfield.
    EXPECT_TRUE(traced([] { delete som_new_uninit<zelmemo>(); }).size() == 2);  // no initialisers

    auto pack = traced([&] { table.Pack(&ev); });
    ASSERT_FALSE(pack.empty());
    // The blank after "pack" keeps a longer method name from matching.
    EXPECT_NE(pack[0].find("zeldbf:pack "), std::string::npos);
    table.Close(&ev);
}
