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
constexpr int kMaxTerms = 100;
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
const KeyRules kNdxDefineRules = {{{codes::kUnknownKeyDefinition, "Unknown field specified in key file define"},
                                   {codes::kMemoKeyField, "Can't make memo field part of a key"},
                                   {codes::kLogicalKeyField, "Can't make logical field part of a key"},
                                   {codes::kFloatKeyField, "Can't make float field part of a key"},
                                   {kRefuse, kTooMany},
                                   {0, nullptr},
                                   {0, nullptr}},
                                  true,
                                  false};
const KeyRules kMdxOpenRules = {{{codes::kTagUnknownKeyField, "Unknown field specified in key file open (%s)\n"},
                                 {kRefuse, "field %s of type M in the key"},
                                 {kRefuse, "field %s of type L in the key"},
                                 {0, nullptr},
                                 {kRefuse, kTooMany},
                                 {kRefuse, "field %s longer than a key"},
                                 {0, nullptr}},
                                false,
                                true};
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
struct Parser {
    const char* p;
    std::string why;

    void blanks() {
        while (*p == ' ' || *p == '\t') ++p;
    }
    bool fail(const char* what) {
        if (why.empty()) why = what;
        return false;
    }
    bool name(std::string* out) {
        blanks();
        const char* start = p;
        while ((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') || *p == '_') ++p;
        out->assign(start, static_cast<size_t>(p - start));
        return !out->empty();
    }
    bool number(int32_t* out) {
        blanks();
        if (*p < '0' || *p > '9') return fail("a number expected");
        int64_t v = 0;
        while (*p >= '0' && *p <= '9') {
            v = v * 10 + (*p++ - '0');
            if (v > 1000) return fail("a number above 1000");
        }
        *out = static_cast<int32_t>(v);
        return true;
    }
    bool expect(char c) {
        blanks();
        if (*p != c) return fail(c == ')' ? "')' expected" : c == ',' ? "',' expected" : "'(' expected");
        ++p;
        return true;
    }
    bool optional(char c) {
        blanks();
        if (*p != c) return false;
        ++p;
        return true;
    }
    bool term(KeyNode* out, int depth) {
        if (depth > 8) return fail("functions nested too deep");
        std::string word;
        if (!name(&word)) return fail("a field name expected");
        blanks();
        if (*p != '(') {
            out->kind = KeyNode::Kind::kField;
            out->name = word;
            return true;
        }
        ++p;
        std::string upper = word;
        for (char& c : upper) c = ascii::upper(c);
        out->args.emplace_back();
        if (!term(&out->args.back(), depth + 1)) return false;
        if (upper == "UPPER") {
            out->kind = KeyNode::Kind::kUpper;
        } else if (upper == "DTOS") {
            out->kind = KeyNode::Kind::kDtos;
        } else if (upper == "STR") {
            out->kind = KeyNode::Kind::kStr;
            out->a = 10;
            if (optional(',')) {
                if (!number(&out->a)) return false;
                if (optional(',') && !number(&out->b)) return false;
            }
            if (out->a < 1 || out->a > kMaxKey) return fail("STR length outside 1 to 255");
            if (out->b >= out->a) return fail("STR decimals not below its length");
        } else if (upper == "SUBSTR") {
            out->kind = KeyNode::Kind::kSubstr;
            if (!expect(',') || !number(&out->a)) return false;
            if (optional(',') && !number(&out->b)) return false;
            if (out->a < 1) return fail("SUBSTR start below 1");
        } else if (upper == "LEFT") {
            out->kind = KeyNode::Kind::kLeft;
            if (!expect(',') || !number(&out->a)) return false;
        } else {
            return fail("a function other than UPPER, DTOS, STR, SUBSTR, LEFT");
        }
        return expect(')');
    }
};
}  // namespace

bool parse_key_expression(const char* text, KeyNode* out, std::string* why) {
    Parser parser{text ? text : "", {}};
    *out = KeyNode{};
    out->kind = KeyNode::Kind::kConcat;
    for (;;) {
        out->args.emplace_back();
        if (!parser.term(&out->args.back(), 0)) break;
        parser.blanks();
        if (*parser.p == '\0') return true;
        if (*parser.p != '+') {
            parser.fail("'+' expected");
            break;
        }
        ++parser.p;
    }
    if (why) *why = parser.why;
    return false;
}

// ---- binding ---------------------------------------------------------------------------------------
namespace {
zelfield* field_named(Environment* ev, zeldbf* table, const char* name) {
    RecordSource& source = record_source_of(*table);
    const int32_t count = source.field_count(ev);
    for (int32_t i = 0; i < count; ++i) {
        zelfield* f = source.field_at(ev, i);
        if (f && ascii::equal_ignoring_case(f->get_name(ev), name)) return f;
    }
    return nullptr;
}

int32_t term_length(const KeyNode& n, FieldKey key, int32_t field_length);

// The operand of a text function: a character field, or another function.
int32_t text_length(const KeyNode& n, FieldKey key, int32_t field_length) {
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
        case KeyNode::Kind::kDtos: return n.args[0].kind == KeyNode::Kind::kField && key == FieldKey::kDate ? 8 : -1;
        case KeyNode::Kind::kStr:
            return n.args[0].kind == KeyNode::Kind::kField && (key == FieldKey::kNumber || key == FieldKey::kFloat)
                       ? n.a
                       : -1;
        case KeyNode::Kind::kSubstr: {
            const int32_t inner = text_length(n.args[0], key, field_length);
            if (inner < 0) return -1;
            const int32_t rest = inner - (n.a - 1);
            if (rest <= 0) return 0;
            return n.b > 0 && n.b < rest ? n.b : rest;
        }
        case KeyNode::Kind::kLeft: {
            const int32_t inner = text_length(n.args[0], key, field_length);
            if (inner < 0) return -1;
            return n.a < inner ? n.a : inner;
        }
        case KeyNode::Kind::kConcat: return -1;
    }
    return -1;
}

const KeyNode* field_of(const KeyNode& n) {
    const KeyNode* at = &n;
    while (at->kind != KeyNode::Kind::kField) {
        if (at->args.empty()) return nullptr;
        at = &at->args[0];
    }
    return at;
}

// Splits at the "+" outside parentheses: the pieces as written.
std::vector<std::string> pieces_of(const char* text) {
    std::vector<std::string> out(1);
    int depth = 0;
    for (const char* p = text ? text : ""; *p; ++p) {
        if (*p == '(') ++depth;
        if (*p == ')') --depth;
        if (*p == '+' && depth == 0) out.emplace_back();
        else out.back() += *p;
    }
    return out;
}
}  // namespace

int16_t KeyExpression::bind(Environment* ev, const char* text, zeldbf* table, const KeyRules& rules, Raise raise,
                            void* ctx) {
    terms_.clear();
    understood_ = false;
    why_.clear();
    tree_ = KeyNode{};
    tree_.kind = KeyNode::Kind::kConcat;
    auto problem = [&](KeyProblem what, const char* piece) -> int16_t {
        const KeyRule& r = rules.rule[static_cast<int>(what)];
        if (r.code == 0) return 0;
        return raise(ctx, r.code, r.text, piece);
    };
    // Terms as written; a function term is parsed, a name stays as it is
    // (the define steps name a piece with blanks as an unknown field).
    int32_t total = 0;
    for (std::string piece : pieces_of(text)) {
        if (rules.trim_names)
            while (!piece.empty() && piece.back() == ' ') piece.pop_back();
        if (rules.skip_empty_terms && piece.empty()) continue;
        KeyNode node;
        if (piece.find('(') != std::string::npos || piece.find(')') != std::string::npos) {
            KeyNode parsed;
            std::string why;
            if (!parse_key_expression(piece.c_str(), &parsed, &why) || parsed.args.size() != 1) {
                why_ = why.empty() ? "not one term" : why;
                return 0;
            }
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
    for (const KeyNode& node : tree_.args) {
        const KeyNode* named = field_of(node);
        zelfield* f = named ? field_named(ev, table, named->name.c_str()) : nullptr;
        if (!f) {
            const int16_t rc = raise(ctx, rules.rule[0].code, rules.rule[0].text, named ? named->name.c_str() : "");
            if (rc != 0) return rc;
            continue;
        }
        const char* piece = named->name.c_str();
        const char type = f->get_type(ev);
        const FieldKey key = field_type(type).key;
        const int32_t flen = f->get_length(ev);
        int16_t rc = 0;
        if (key == FieldKey::kMemo) rc = problem(KeyProblem::kMemoField, piece);
        if (rc == 0 && key == FieldKey::kLogical) rc = problem(KeyProblem::kLogicalField, piece);
        if (rc == 0 && key == FieldKey::kFloat) rc = problem(KeyProblem::kFloatField, piece);
        if (rc == 0 && terms_.size() >= static_cast<size_t>(kMaxTerms)) rc = problem(KeyProblem::kTooManyFields, piece);
        if (rc == 0 && (flen < 1 || flen > kMaxKey)) rc = problem(KeyProblem::kFieldTooLong, piece);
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
            double v = data ? number::parse_double(data, static_cast<size_t>(t.length)) : 0.0;
            // Halves round away from zero, as dBASE rounds them.
            if (n.b <= 15 && std::isfinite(v)) {
                const double scale = std::pow(10.0, n.b);
                const double scaled = std::round(v * scale);
                if (std::fabs(scaled) < 1e17) v = scaled / scale;
            }
            char text[320];
            const int len = std::snprintf(text, sizeof text, "%*.*f", n.a, n.b, v);
            if (len < 0 || len > n.a) std::memset(out, '*', static_cast<size_t>(want));
            else std::memcpy(out, text, static_cast<size_t>(want));
            return;
        }
        case KeyNode::Kind::kSubstr:
        case KeyNode::Kind::kLeft: {
            const int32_t inner = term_length(n.args[0], field_type(t.type).key, t.length);
            unsigned char whole[kMaxKey + 1];
            eval(n.args[0], t, data, whole, inner);
            const int32_t from = n.kind == KeyNode::Kind::kSubstr ? n.a - 1 : 0;
            std::memcpy(out, whole + from, static_cast<size_t>(want));
            return;
        }
        case KeyNode::Kind::kConcat: return;
    }
}
}  // namespace

void KeyExpression::build(unsigned char* out) const { build(out, nullptr, nullptr, 0); }

void KeyExpression::build(unsigned char* out, const char* record, const char* bound, size_t length) const {
    size_t at = 0;
    for (const KeyTerm& t : terms_) {
        const int32_t n = t.plain ? t.length : t.key_length;
        eval(*t.node, t, rebased(t.data, record, bound, length), out + at, n);
        at += static_cast<size_t>(n);
    }
    out[at] = '\0';
}

}  // namespace zel::index
