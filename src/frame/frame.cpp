// The object frame: error records, the Environment, raise_error, trace output
// and the class registry.
#include "zeldbf/frame.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "frame/raise.h"

namespace zel {

// Implements the runtime the classes share: errors recorded in an Environment, trace lines and a
// registry of class objects. raise_error builds a heap record and hands it to the Environment,
// which holds one error at a time and frees the previous one. A class object is made on its first
// register_class call, after its base class, so somDescendedFrom can follow the parent links up to
// the root. Trace settings and the class store are process-wide and used without a lock.
const char* const ex_zeldbf_error = "::zeldbf::zeldbf_error";
const char* const ex_zelfield_error = "::zelfield::zelfield_error";

// A request for zero bytes asks for one, so a null result means failure and not an empty block.
void* SOMMalloc(size_t size) { return std::malloc(size == 0 ? 1 : size); }
void SOMFree(void* ptr) { std::free(ptr); }

Environment::~Environment() { exception_free(); }

void Environment::exception_free() {
    // Message and record are freed separately, so both must come from SOMMalloc. The name is just
    // dropped, so it has to be a string that outlives the error.
    if (record_) {
        SOMFree(record_->message);
        SOMFree(record_);
    }
    record_ = nullptr;
    name_ = nullptr;
    major_ = NO_EXCEPTION;
}

void Environment::set_exception(exception_type major, const char* name, ErrorRecord* param) {
    exception_free();
    major_ = major;
    name_ = name;
    record_ = param;
}

// The text is copied, so a caller may pass a stack buffer. With code 0 or a null ev nothing is
// recorded and an earlier error stays in place.
void raise_error(Environment* ev, int32_t code, const char* text) {
    if (code == 0 || ev == nullptr) return;
    if (text == nullptr) text = "";
    auto* rec = static_cast<ErrorRecord*>(SOMMalloc(sizeof(ErrorRecord)));
    rec->code = code;
    size_t n = std::strlen(text) + 1;
    rec->message = static_cast<char*>(SOMMalloc(n));
    std::memcpy(rec->message, text, n);
    ev->set_exception(USER_EXCEPTION, ex_zeldbf_error, rec);
}

int32_t frame::raise_formatted(Environment* ev, int32_t code, char* buffer, size_t size, const char* fmt,
                               va_list args) {
    std::vsnprintf(buffer, size, fmt, args);
    raise_error(ev, code, buffer);
    return code;
}

// ---- trace ------------------------------------------------------------------
namespace frame {
int trace_level_value = 0;
}  // namespace frame

namespace {
FILE* g_trace_out = nullptr;
}  // namespace

void set_trace_level(int level) { frame::trace_level_value = level; }
void set_trace_output(FILE* out) { g_trace_out = out; }

void trace_line(const char* file, int line, const char* cls, const char* op) {
    const char* base = std::strrchr(file, '/');
    base = base ? base + 1 : file;
    std::fprintf(g_trace_out ? g_trace_out : stdout, "\"%s\": %d:\tIn %s:%s \n", base, line,
                 cls, op);
}

// ---- classes -----------------------------------------------------------------
bool SOMClass::somCheckVersion(int32_t major, int32_t minor) const {
    // Major 0 accepts any version. Otherwise the majors must match and the minor is a minimum: a
    // class at 1.5 passes for 1.4 and fails for 1.6.
    if (major == 0) return true;
    return major == major_ && minor_ >= minor;
}

bool SOMClass::somDescendedFrom(const SOMClass* other) const {
    for (const SOMClass* c = this; c; c = c->parent_)
        if (c == other) return true;
    return false;
}

namespace frame {

// Class objects live for the rest of the process; a deque never moves them.
static std::deque<SOMClass>& class_store() {
    static std::deque<SOMClass> store;
    return store;
}

SOMClass* register_class(SOMClassData& record, const char* name,
                         SOMClass* (*register_base)(int32_t, int32_t), int32_t major,
                         int32_t minor) {
    if (record.classObject) {
        return record.classObject->somCheckVersion(major, minor) ? record.classObject : nullptr;
    }
    // Every class of the library is at version 0.0; the root is at 1.5.
    SOMClass* parent = register_base ? register_base(0, 0) : nullptr;
    int32_t own_major = register_base ? 0 : 1;
    int32_t own_minor = register_base ? 0 : 5;
    // The object is stored before the version check, so a refused request returns null but leaves
    // the class registered for later calls.
    record.classObject = &class_store().emplace_back(name, parent, own_major, own_minor);
    if (!record.classObject->somCheckVersion(major, minor)) return nullptr;
    return record.classObject;
}

}  // namespace frame

SOMClassData SOMObjectClassData = {nullptr};

SOMClass* SOMObjectNewClass(int32_t major, int32_t minor) {
    return frame::register_class(SOMObjectClassData, "SOMObject", nullptr, major, minor);
}

SOMClass* SOMObject::somClass() {
    if (SOMObjectClassData.classObject == nullptr) SOMObjectNewClass(0, 0);
    return SOMObjectClassData.classObject;
}

}  // namespace zel
