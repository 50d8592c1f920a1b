// Key expressions: parser, binding rules per format, key builder (see
// key_expr.h).
#include "index/key_expr.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "index/record_source.h"
#include "util/ascii.h"
#include "util/number.h"
#include "zeldbf/fields.h"

namespace zel::index {

namespace {
// bind() tests this on the terms read and again on the terms bound. The text in kTooMany spells
// the number out, so the two have to change together.
constexpr int kMaxTerms = 100;
// Bounds one field, the STR length and the running total in bind(). eval() also sizes its scratch
// buffer from it, which is why term_length() turns longer fields away.
constexpr int32_t kMaxKey = 255;

const char* const kTooMany = "key expression names more than 100 fields";
}  // namespace

// ---- the rule tables -------------------------------------------------------------------------------
// Rows in KeyProblem order: unknown field, memo, logical, float, too many
// terms, field too long, key too long.
const KeyRules kNdxOpenRules = {{{codes::kUnknownKeyField, "Unknown field specified in key file open (%s)\n"},
                                 {kRefuse, "memo field %s in the key"},
                                 {0, nullptr},
                                 {0, nullptr},
                                 {kRefuse, kTooMany},
                                 {kRefuse, "field %s longer than a key"},
                                 {0, nullptr}},
                                true,
                                true};
// Blanks stay on names here, so "A +B" looks up "A " and raises the unknown-field code, while an
// empty piece is still skipped. Both size limits have code 0 and raise nothing at this step.
const KeyRules kNdxDefineRules = {{{codes::kUnknownKeyDefinition, "Unknown field specified in key file define"},
                                   {codes::kMemoKeyField, "Can't make memo field part of a key"},
                                   {codes::kLogicalKeyField, "Can't make logical field part of a key"},
                                   {codes::kFloatKeyField, "Can't make float field part of a key"},
                                   {kRefuse, kTooMany},
                                   {0, nullptr},
                                   {0, nullptr}},
                                  true,
                                  false};
// Empty pieces count here: "A+" gives "A" and "", and the empty name is raised as an unknown
// field.
const KeyRules kMdxOpenRules = {{{codes::kTagUnknownKeyField, "Unknown field specified in key file open (%s)\n"},
                                 {kRefuse, "field %s of type M in the key"},
                                 {kRefuse, "field %s of type L in the key"},
                                 {0, nullptr},
                                 {kRefuse, kTooMany},
                                 {kRefuse, "field %s longer than a key"},
                                 {0, nullptr}},
                                false,
                                true};
// The count and both size limits share one code and text, so a caller cannot tell from them which
// limit was met.
const KeyRules kMdxDefineRules = {{{codes::kTagUnknownField, "Unknown field specified in key file define(%s)\n"},
                                   {codes::kTagMemoField, "Can't make memo field part of a key\n"},
                                   {codes::kTagLogicalField, "Can't make logical field part of a key\n"},
                                   {codes::kTagFloatField, "Can't make float field part of a key\n"},
                                   {codes::kTagKeyTooLong, "Key length too long"},
                                   {codes::kTagKeyTooLong, "Key length too long"},
                                   {codes::kTagKeyTooLong, "Key length too long"}},
                                  false,
                                  false};

// ---- the parser ------------------------------------------------------------------------------------
namespace {
using Kind = KeyNode::Kind;

struct FunctionName {
    const char* name;
    Kind kind;
};
// A name added here parses at once, but an index refuses it until index_function(), term_length()
// and eval() know its kind; call() needs a case too if it takes numbers.
constexpr FunctionName kFunctions[] = {{"UPPER", Kind::kUpper}, {"LOWER", Kind::kLower},   {"TRIM", Kind::kTrim},
                                       {"RTRIM", Kind::kRtrim}, {"LTRIM", Kind::kLtrim},   {"ALLTRIM", Kind::kAlltrim},
                                       {"DTOS", Kind::kDtos},   {"STR", Kind::kStr},       {"SUBSTR", Kind::kSubstr},
                                       {"LEFT", Kind::kLeft}};

// The whole name has to match. An unlisted one still gets a kind, so that call() can read its
// operand before stopping on the fault.
Kind function_kind(const std::string& name) {
    for (const FunctionName& f : kFunctions)
        if (ascii::equal_ignoring_case(f.name, name.c_str())) return f.kind;
    return Kind::kFunction;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// A digit may come first, so a bare 12 reads as a name. The cast matters where plain char is
// signed: bytes from 0x80 up would compare as negative.
bool name_byte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || digit(c) || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}

// Walks one NUL-terminated text, which must outlive the reader. A step returns true with p after
// what it read, or false with the fault set on the node being filled. Callers pass false straight
// up, so a tree holds at most one fault.
struct Reader {
    const char* p;

    void blanks() {
        while (*p == ' ' || *p == '\t') ++p;
    }
    static bool stop(KeyNode* n, KeyFault fault, char at) {
        n->fault = fault;
        n->at = at;
        return false;
    }
    // Blanks are skipped even when c is absent, so p may have moved after a false return.
    bool optional(char c) {
        blanks();
        if (*p != c) return false;
        ++p;
        return true;
    }
    // `at` holds the byte that was wanted, whereas kNumber, kOperand and kJoin store the byte
    // found. index_numbers() relies on this to tell a missing ',' from a missing ')'.
    bool expect(KeyNode* n, char c) { return optional(c) || stop(n, KeyFault::kExpected, c); }
    // Digits are read while the value is below 100000 (what follows is left
    // for the next step to refuse).
    bool number(KeyNode* n, int32_t* out) {
        blanks();
        if (!digit(*p)) return stop(n, KeyFault::kNumber, *p);
        // The limit is tested before each digit, so the value stays at or below 999999 and cannot
        // overflow. "1234567" gives 123456 and leaves the "7".
        int32_t v = 0;
        while (digit(*p) && v < 100000) v = v * 10 + (*p++ - '0');
        *out = v;
        // Counts only numbers really written, so index_numbers() range-checks those and not the
        // defaults.
        ++n->numbers;
        return true;
    }
    // operand ("+" operand)*: one node for one operand, a kConcat for more;
    // stops before any other byte.
    bool expression(KeyNode* out) {
        if (!operand(out)) return false;
        blanks();
        // A lone operand stays bare: UPPER(A) has the field node as its argument, UPPER(A+B) a
        // kConcat. index_term() depends on that difference.
        if (*p != '+') return true;
        // The first operand was read straight into *out before a "+" was seen. It moves down to
        // args[0], and *out is reset so that its old name and numbers do not stay on the new
        // parent.
        KeyNode first = std::move(*out);
        *out = KeyNode{};
        out->kind = Kind::kConcat;
        out->args.push_back(std::move(first));
        while (*p == '+') {
            ++p;
            // The node is added before it is read, so a failed operand stays in the tree with its
            // fault. The pointer from back() is good only until the next emplace_back(), and
            // operand() has returned by then.
            out->args.emplace_back();
            if (!operand(&out->args.back())) return false;
            blanks();
        }
        return true;
    }
    bool operand(KeyNode* out) {
        blanks();
        // A text ends only at the kind of quote that opened it, so 'a"b' is one literal; there is
        // no escape for the quote itself.
        if (*p == '\'' || *p == '"') {
            const char quote = *p++;
            const char* start = p;
            while (*p && *p != quote) ++p;
            out->kind = Kind::kLiteral;
            out->name.assign(start, static_cast<size_t>(p - start));
            if (*p != quote) return stop(out, KeyFault::kUnterminated, '\0');
            ++p;
            return true;
        }
        if (*p == '(') {
            ++p;
            out->kind = Kind::kGroup;
            out->args.emplace_back();
            return expression(&out->args.back()) && expect(out, ')');
        }
        const char* start = p;
        while (name_byte(*p)) ++p;
        if (p == start) {
            // The default kind is kField, so without this an absent operand would look like a
            // field with an empty name.
            out->kind = Kind::kMissing;
            return stop(out, KeyFault::kOperand, *p);
        }
        out->name.assign(start, static_cast<size_t>(p - start));
        blanks();
        // The node stays a kField that carries the fault; index_term() reads it as a term cut off
        // after the name.
        if (*p == '-' && p[1] == '>') return stop(out, KeyFault::kAlias, '-');
        // Blanks were skipped first, so "UPPER (A)" is still a call. Without a "(" the node keeps
        // its default kind, kField.
        if (*p != '(') return true;
        ++p;
        return call(out);
    }
    // A function's operand and numbers, after its "(".
    bool call(KeyNode* out) {
        out->kind = function_kind(out->name);
        // Set before the numbers are read, so STR(N) has length 10 and a written length replaces
        // it.
        if (out->kind == Kind::kStr) out->a = 10;
        out->args.emplace_back();
        if (!expression(&out->args.back())) return false;
        switch (out->kind) {
            case Kind::kStr:
                if (optional(',')) {
                    if (!number(out, &out->a)) return false;
                    if (optional(',') && !number(out, &out->b)) return false;
                }
                break;
            case Kind::kSubstr:
                if (!expect(out, ',') || !number(out, &out->a)) return false;
                if (optional(',') && !number(out, &out->b)) return false;
                break;
            case Kind::kLeft:
                if (!expect(out, ',') || !number(out, &out->a)) return false;
                break;
            // Only the operand has been read by now: for FOO(A,1) the reader stops at the ",".
            case Kind::kFunction: return stop(out, KeyFault::kUnknownFunction, '\0');
            default: break;
        }
        return expect(out, ')');
    }
};
}  // namespace

bool parse_key_expression(const char* text, KeyNode* out) {
    // A null text reads as empty, which fails with a kMissing operand.
    Reader reader{text ? text : ""};
    *out = KeyNode{};
    // Unlike in expression(), the root is a kConcat even over one operand, so callers can take
    // args[0] without testing the kind.
    out->kind = Kind::kConcat;
    for (;;) {
        out->args.emplace_back();
        if (!reader.operand(&out->args.back())) return false;
        reader.blanks();
        if (*reader.p == '\0') return true;
        // The operand before this byte is complete, so the fault goes on the root: "A B" reads A
        // and stops at the B.
        if (*reader.p != '+') return Reader::stop(out, KeyFault::kJoin, *reader.p);
        ++reader.p;
    }
}

// ---- the part of the grammar an index builds keys from ----------------------------------------------
namespace {
// How an index reads a term of the tree: `why` when it refuses it; `cut`
// when its term ends before the tree's does (a '+' inside a function's
// operand, a name byte past ASCII), so that what follows is for the caller
// to refuse.
struct IndexRead {
    const char* why = nullptr;
    bool cut = false;
};

IndexRead refused(const char* why) { return IndexRead{why, false}; }

bool index_function(Kind k) {
    return k == Kind::kUpper || k == Kind::kDtos || k == Kind::kStr || k == Kind::kSubstr || k == Kind::kLeft;
}

// The refusal of a function's numbers and closing parenthesis, in the
// order the index meets them; null when they are right.
const char* index_numbers(const KeyNode& n) {
    // Written values are tested before the fault, so "STR(N,2000" reports the number and not the
    // missing parenthesis. The order of these tests decides the reason given when several apply.
    const int32_t values[2] = {n.a, n.b};
    for (int i = 0; i < n.numbers && i < 2; ++i)
        if (values[i] > 1000) return "a number above 1000";
    if (n.fault == KeyFault::kNumber) return "a number expected";
    if (n.fault == KeyFault::kExpected && n.at == ',') return "',' expected";
    if (n.kind == Kind::kStr && (n.a < 1 || n.a > kMaxKey)) return "STR length outside 1 to 255";
    // Decimals default to 0, so STR(N,1) passes while STR(N,5,5) is refused.
    if (n.kind == Kind::kStr && n.b >= n.a) return "STR decimals not below its length";
    if (n.kind == Kind::kSubstr && n.a < 1) return "SUBSTR start below 1";
    if (n.fault == KeyFault::kExpected) return "')' expected";
    return nullptr;
}

IndexRead index_term(const KeyNode& n, int depth) {
    // depth counts the functions above n: eight of them put the field at depth 8, which passes,
    // and a ninth is refused.
    if (depth > 8) return refused("functions nested too deep");
    if (n.kind == Kind::kConcat) {
        // This reading ends at the "+", so only the first operand is judged; a refusal inside it
        // is met earlier in the text and wins over the cut.
        const IndexRead first = index_term(n.args[0], depth);
        return first.why ? first : IndexRead{nullptr, true};
    }
    if (n.kind == Kind::kMissing || n.kind == Kind::kLiteral || n.kind == Kind::kGroup || n.name.empty() ||
        static_cast<unsigned char>(n.name[0]) >= 0x80)
        return refused("a field name expected");
    for (char c : n.name)
        if (static_cast<unsigned char>(c) >= 0x80) return IndexRead{nullptr, true};
    if (n.kind == Kind::kField) return IndexRead{nullptr, n.fault == KeyFault::kAlias};
    // The operand is judged before the function itself, so LOWER(STR(N,0)) is refused for the STR
    // length. args[0] exists because call() adds it before reading anything.
    const IndexRead inner = index_term(n.args[0], depth + 1);
    if (inner.why) return inner;
    if (!index_function(n.kind)) return refused("a function other than UPPER, DTOS, STR, SUBSTR, LEFT");
    // Names what the function wanted where its operand broke off: UPPER(A+B) gives "')' expected",
    // LEFT(A+B,1) gives "',' expected".
    if (inner.cut) return refused(n.kind == Kind::kSubstr || n.kind == Kind::kLeft ? "',' expected" : "')' expected");
    // index_numbers() returns null for good numbers, so this is also how a function term passes.
    return refused(index_numbers(n));
}

// Null when an index builds keys from the tree of one piece of a key (one
// term), the reason otherwise.
const char* index_reading(const KeyNode& tree) {
    for (const KeyNode& term : tree.args) {
        const IndexRead read = index_term(term, 0);
        if (read.why) return read.why;
        if (read.cut) return "'+' expected";
    }
    if (tree.fault == KeyFault::kJoin) return "'+' expected";
    return tree.args.size() == 1 ? nullptr : "not one term";
}
}  // namespace

// ---- binding ---------------------------------------------------------------------------------------
namespace {
// Linear search in table order; the first match wins and null means no such field.
zelfield* field_named(Environment* ev, zeldbf* table, const char* name) {
    RecordSource& source = record_source_of(*table);
    const int32_t count = source.field_count(ev);
    for (int32_t i = 0; i < count; ++i) {
        zelfield* f = source.field_at(ev, i);
        if (f && ascii::equal_ignoring_case(f->get_name(ev), name)) return f;
    }
    return nullptr;
}

// Declared ahead because text_length() and term_length() call each other, going down the tree.
int32_t term_length(const KeyNode& n, FieldKey key, int32_t field_length);

// The operand of a text function: a character field, or another function.
int32_t text_length(const KeyNode& n, FieldKey key, int32_t field_length) {
    // UPPER over a date field gives -1, while UPPER(DTOS(D)) goes on to term_length() and gives 8.
    if (n.kind == KeyNode::Kind::kField) return key == FieldKey::kCharacter ? field_length : -1;
    return term_length(n, key, field_length);
}

// Characters a term gives, or -1 when its functions do not fit its field
// (a field longer than a key is never a function's operand).
int32_t term_length(const KeyNode& n, FieldKey key, int32_t field_length) {
    if (field_length < 0 || field_length > kMaxKey) return -1;
    switch (n.kind) {
        case KeyNode::Kind::kField: return key == FieldKey::kDate ? 8 : field_length;
        case KeyNode::Kind::kUpper: return text_length(n.args[0], key, field_length);
        // DTOS and STR must stand directly on a field: DTOS(UPPER(D)) gives -1.
        case KeyNode::Kind::kDtos: return n.args[0].kind == KeyNode::Kind::kField && key == FieldKey::kDate ? 8 : -1;
        case KeyNode::Kind::kStr:
            return n.args[0].kind == KeyNode::Kind::kField && (key == FieldKey::kNumber || key == FieldKey::kFloat)
                       ? n.a
                       : -1;
        case KeyNode::Kind::kSubstr: {
            const int32_t inner = text_length(n.args[0], key, field_length);
            if (inner < 0) return -1;
            // Over 10 characters, SUBSTR(A,4,3) has a rest of 10 - 3 = 7 and gives 3; without the
            // length it gives 7. A start of 12 leaves -1, and the term then adds nothing, which is
            // a valid 0 and not a misfit.
            const int32_t rest = inner - (n.a - 1);
            if (rest <= 0) return 0;
            return n.b > 0 && n.b < rest ? n.b : rest;
        }
        case KeyNode::Kind::kLeft: {
            const int32_t inner = text_length(n.args[0], key, field_length);
            if (inner < 0) return -1;
            // A short operand is not padded: LEFT(A,20) over 10 characters gives 10.
            return n.a < inner ? n.a : inner;
        }
        default: return -1;  // no key is built from the other forms
    }
    return -1;
}

const KeyNode* field_of(const KeyNode& n) {
    const KeyNode* at = &n;
    // bind() passes plain names or terms that index_reading() accepted, in which each function has
    // one operand, so this reaches the term's only field.
    while (at->kind != KeyNode::Kind::kField) {
        if (at->args.empty()) return nullptr;
        at = &at->args[0];
    }
    return at;
}

// Splits at the "+" outside parentheses: the pieces as written.
std::vector<std::string> pieces_of(const char* text) {
    // Starting with one piece makes empty text a single empty name; "A++B" gives "A", "" and "B".
    // The rules decide whether the empty ones count.
    std::vector<std::string> out(1);
    int depth = 0;
    for (const char* p = text ? text : ""; *p; ++p) {
        if (*p == '(') ++depth;
        if (*p == ')') --depth;
        // "LEFT(A+B,2)+C" splits into "LEFT(A+B,2)" and "C"; the inner "+" stays for the parser to
        // judge.
        if (*p == '+' && depth == 0) out.emplace_back();
        else out.back() += *p;
    }
    return out;
}
}  // namespace

int16_t KeyExpression::bind(Environment* ev, const char* text, zeldbf* table, const KeyRules& rules, Raise raise,
                            void* ctx) {
    // Cleared first so that an early return cannot leave another expression's terms behind. The
    // terms point into tree_, so both go together.
    terms_.clear();
    understood_ = false;
    why_.clear();
    tree_ = KeyNode{};
    tree_.kind = KeyNode::Kind::kConcat;
    auto problem = [&](KeyProblem what, const char* piece) -> int16_t {
        const KeyRule& r = rules.rule[static_cast<int>(what)];
        // Code 0 means allowed. raise may also return 0, and binding then goes on in the same way.
        if (r.code == 0) return 0;
        return raise(ctx, r.code, r.text, piece);
    };
    // Terms as written; a function term is parsed, a name stays as it is
    // (the define steps name a piece with blanks as an unknown field).
    int32_t total = 0;
    for (std::string piece : pieces_of(text)) {
        if (rules.trim_names)
            while (!piece.empty() && piece.back() == ' ') piece.pop_back();
        // Tested after the trimming, so under the NDX open rules the blank piece of "A+ +B" is
        // skipped too.
        if (rules.skip_empty_terms && piece.empty()) continue;
        KeyNode node;
        // A piece without parentheses bypasses the parser, so quoted text standing alone is looked
        // up as a field name.
        if (piece.find('(') != std::string::npos || piece.find(')') != std::string::npos) {
            KeyNode parsed;
            parse_key_expression(piece.c_str(), &parsed);
            // The parser's result can be ignored because its fault is in the tree. A refusal
            // raises no code: bind() returns 0 with why_ set, understood_ false and no terms.
            if (const char* why = index_reading(parsed)) {
                why_ = why;
                return 0;
            }
            // args[0] is the whole term, since index_reading() accepts only a tree with exactly
            // one.
            node = std::move(parsed.args[0]);
        } else {
            node.kind = KeyNode::Kind::kField;
            node.name = piece;
        }
        tree_.args.push_back(std::move(node));
    }
    if (tree_.args.size() > static_cast<size_t>(kMaxTerms)) {
        int16_t rc = problem(KeyProblem::kTooManyFields, "");
        if (rc != 0) return rc;
    }
    // Binding waits until tree_ is complete: terms_ keep addresses of its nodes, which a growing
    // args vector could move.
    for (const KeyNode& node : tree_.args) {
        const KeyNode* named = field_of(node);
        zelfield* f = named ? field_named(ev, table, named->name.c_str()) : nullptr;
        if (!f) {
            const int16_t rc = raise(ctx, rules.rule[0].code, rules.rule[0].text, named ? named->name.c_str() : "");
            if (rc != 0) return rc;
            // When raise returns 0 for an unknown field, its term is left out and the others are
            // still bound.
            continue;
        }
        const char* piece = named->name.c_str();
        const char type = f->get_type(ev);
        const FieldKey key = field_type(type).key;
        const int32_t flen = f->get_length(ev);
        int16_t rc = 0;
        // Each test runs only while rc is 0, so the first problem that raise answers with a code
        // ends the binding.
        if (key == FieldKey::kMemo) rc = problem(KeyProblem::kMemoField, piece);
        if (rc == 0 && key == FieldKey::kLogical) rc = problem(KeyProblem::kLogicalField, piece);
        if (rc == 0 && key == FieldKey::kFloat) rc = problem(KeyProblem::kFloatField, piece);
        if (rc == 0 && terms_.size() >= static_cast<size_t>(kMaxTerms)) rc = problem(KeyProblem::kTooManyFields, piece);
        if (rc == 0 && (flen < 1 || flen > kMaxKey)) rc = problem(KeyProblem::kFieldTooLong, piece);
        // Counts the field's full length even under a function: after 100 characters, LEFT(A,5)
        // over a 200-byte field makes 300 here, although total grows by only 5 below.
        if (rc == 0 && total + flen > kMaxKey) rc = problem(KeyProblem::kKeyTooLong, piece);
        if (rc != 0) return rc;
        KeyTerm t;
        t.field = f;
        t.type = type;
        t.length = flen;
        t.data = f->get_data_ptr(ev);
        t.node = &node;
        t.plain = node.kind == KeyNode::Kind::kField;
        t.key_length = t.plain ? flen : term_length(node, key, flen);
        // The first reason is kept and the loop goes on, so later terms can still raise their
        // field problems.
        if (t.key_length < 0 && why_.empty()) why_ = "a function that does not fit its field";
        total += t.plain ? flen : (t.key_length > 0 ? t.key_length : 0);
        terms_.push_back(t);
    }
    understood_ = why_.empty();
    return 0;
}

bool KeyExpression::plain() const {
    for (const KeyTerm& t : terms_)
        if (!t.plain) return false;
    return true;
}

// Meaningful only when understood() is true: a term whose functions do not fit holds -1 and would
// lower the sum.
int32_t KeyExpression::key_length() const {
    int32_t n = 0;
    for (const KeyTerm& t : terms_) n += t.plain ? t.length : t.key_length;
    return n;
}

namespace {
// Writes the term's characters (exactly term_length of them) to `out`; the
// field's bytes are at `data` (null: blanks).
void eval(const KeyNode& n, const KeyTerm& t, const char* data, unsigned char* out, int32_t want) {
    if (want <= 0) return;
    switch (n.kind) {
        case KeyNode::Kind::kField:
        case KeyNode::Kind::kDtos: {
            // DTOS copies the field's bytes as a plain field does; bytes missing up to `want`
            // become blanks.
            const int32_t have = t.length < want ? t.length : want;
            if (data) std::memcpy(out, data, static_cast<size_t>(have));
            else std::memset(out, ' ', static_cast<size_t>(have));
            if (have < want) std::memset(out + have, ' ', static_cast<size_t>(want - have));
            return;
        }
        case KeyNode::Kind::kUpper: {
            eval(n.args[0], t, data, out, want);
            for (int32_t i = 0; i < want; ++i) out[i] = static_cast<unsigned char>(ascii::upper(static_cast<char>(out[i])));
            return;
        }
        case KeyNode::Kind::kStr: {
            // Without data the value is 0, so STR writes a right-aligned zero and not blanks.
            double v = data ? number::parse_double(data, static_cast<size_t>(t.length)) : 0.0;
            // Halves round away from zero, as dBASE rounds them.
            if (n.b <= 15 && std::isfinite(v)) {
                // With 2 decimals 0.125 scales to 12.5, rounds to 13 and becomes 0.13; formatting
                // alone can turn such a tie into 0.12.
                const double scale = std::pow(10.0, n.b);
                const double scaled = std::round(v * scale);
                if (std::fabs(scaled) < 1e17) v = scaled / scale;
            }
            // A result that fits has at most 255 characters and so is whole in here. For a longer
            // one snprintf still returns the full length, which leads to the asterisks.
            char text[320];
            const int len = std::snprintf(text, sizeof text, "%*.*f", n.a, n.b, v);
            // The format pads to n.a, so len equals n.a when the number fits. 1234 in STR(N,3) has
            // length 4 and gives "***".
            if (len < 0 || len > n.a) std::memset(out, '*', static_cast<size_t>(want));
            else std::memcpy(out, text, static_cast<size_t>(want));
            return;
        }
        case KeyNode::Kind::kSubstr:
        case KeyNode::Kind::kLeft: {
            // The operand is built whole, then cut. The length has to come from term_length()
            // again, since `want` covers only the cut part.
            const int32_t inner = term_length(n.args[0], field_type(t.type).key, t.length);
            unsigned char whole[kMaxKey + 1];
            eval(n.args[0], t, data, whole, inner);
            // For the date bytes 20240315, SUBSTR(DTOS(D),5,2) copies 2 bytes from offset 4, "03".
            // term_length() has already kept offset plus `want` within the operand.
            const int32_t from = n.kind == KeyNode::Kind::kSubstr ? n.a - 1 : 0;
            std::memcpy(out, whole + from, static_cast<size_t>(want));
            return;
        }
        default: return;
    }
}
}  // namespace

// With a null record rebased() returns each term's own pointer, so the key comes from the table's
// record buffer.
void KeyExpression::build(unsigned char* out) const { build(out, nullptr, nullptr, 0); }

// Call it only when understood() is true: a key_length of -1 would move the write position
// backwards.
void KeyExpression::build(unsigned char* out, const char* record, const char* bound, size_t length) const {
    size_t at = 0;
    for (const KeyTerm& t : terms_) {
        const int32_t n = t.plain ? t.length : t.key_length;
        eval(*t.node, t, rebased(t.data, record, bound, length), out + at, n);
        at += static_cast<size_t>(n);
    }
    // Goes one byte past the key, so `out` needs key_length() + 1 bytes.
    out[at] = '\0';
}

}  // namespace zel::index
