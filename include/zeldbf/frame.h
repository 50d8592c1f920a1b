// The object frame: class objects and their registration, the root class
// SOMObject, the Environment that carries errors back to the caller, the
// ErrorRecord, the one raise routine and the trace line.
//
// The frame is a thin layer over C++: virtual functions are the dispatch, a
// class's default initialisation is its constructor, destruction is its
// destructor. Each class declares its class record with ZEL_CLASS_DECL in its
// body and defines it with ZEL_CLASS_DEF in its source file; nothing in the
// frame changes when a class joins.
//
// Creating objects:
//   auto* t = zel::som_new<zel::zeldbf>();            // default initialisation
//   auto* t = zel::som_new_uninit<zel::zeldbf>();     // storage only, then
//   t->usingfilename(&ev, nullptr, "ORDERS.DBF");      // ... one initializer
//   zel::som_free(t);                                  // or plain delete
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "zeldbf/export.h"

namespace zel {

// ---- allocator of the object model (error records and their texts) ----
ZELDBF_API void* SOMMalloc(size_t size);
ZELDBF_API void SOMFree(void* ptr);

// ---- exceptions -------------------------------------------------------------
enum exception_type { NO_EXCEPTION = 0, USER_EXCEPTION = 1, SYSTEM_EXCEPTION = 2 };

// Name of every exception the library raises.
extern ZELDBF_API const char* const ex_zeldbf_error;  // "::zeldbf::zeldbf_error"
// Declared by the field classes; nothing is raised under it.
extern ZELDBF_API const char* const ex_zelfield_error;  // "::zelfield::zelfield_error"

// Parameter of every raised exception. Allocated with SOMMalloc at the raise;
// owned by the Environment from then on.
struct ErrorRecord {
    int32_t code;
    char* message;
};

// The caller's environment record. The library only ever sets an exception in
// it; the caller reads and clears it. At most one exception is kept: a new
// one releases the previous record.
class ZELDBF_API Environment {
public:
    Environment() = default;
    ~Environment();
    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;

    exception_type _major() const { return major_; }
    // Exception name, or nullptr when there is none.
    const char* exception_id() const { return major_ == NO_EXCEPTION ? nullptr : name_; }
    // Parameter of the exception, or nullptr.
    ErrorRecord* exception_value() const { return record_; }
    // Convenience accessors: the code (0 when none) and message ("" when none).
    int32_t error_code() const { return record_ ? record_->code : 0; }
    const char* error_message() const {
        return record_ && record_->message ? record_->message : "";
    }
    // Releases the exception and its record.
    void exception_free();
    // Sets an exception, releasing any earlier one. Takes ownership of `param`.
    void set_exception(exception_type major, const char* name, ErrorRecord* param);

private:
    exception_type major_ = NO_EXCEPTION;
    const char* name_ = nullptr;
    ErrorRecord* record_ = nullptr;
};

// Records `code` and a copy of `text` in `ev` as a user exception named
// "::zeldbf::zeldbf_error". Code 0 records nothing. A null `ev` is ignored.
ZELDBF_API void raise_error(Environment* ev, int32_t code, const char* text);

// ---- trace --------------------------------------------------------------------
namespace frame {
extern ZELDBF_API int trace_level_value;  // read on entry to every operation
}
ZELDBF_API void set_trace_level(int level);
inline int trace_level() { return frame::trace_level_value; }
// Where trace lines go (stdout when never set).
ZELDBF_API void set_trace_output(FILE* out);
ZELDBF_API void trace_line(const char* file, int line, const char* cls, const char* op);

#define ZEL_TRACE(cls, op)                                          \
    do {                                                            \
        if (::zel::trace_level() > 0)                               \
            ::zel::trace_line(__FILE__, __LINE__, cls, op);         \
    } while (0)

// ---- class objects ----------------------------------------------------------
class ZELDBF_API SOMClass {
public:
    SOMClass(const char* name, SOMClass* parent, int32_t major, int32_t minor)
        : name_(name), parent_(parent), major_(major), minor_(minor) {}
    const char* somGetName() const { return name_; }
    SOMClass* somGetParent() const { return parent_; }
    int32_t major_version() const { return major_; }
    int32_t minor_version() const { return minor_; }
    // A request for major 0 accepts any version; otherwise majors must match
    // and the class's minor version must be at least the one requested.
    bool somCheckVersion(int32_t major, int32_t minor) const;
    // True when this class is `other` or derives from it.
    bool somDescendedFrom(const SOMClass* other) const;

private:
    const char* name_;
    SOMClass* parent_;
    int32_t major_;
    int32_t minor_;
};

// Class record of a class: its class object once registered.
struct SOMClassData {
    SOMClass* classObject;
};

// Auxiliary class record: how an object's instance data for the class is
// reached. Instance data is the C++ subobject of that class, so the record
// holds the size of the class's part.
struct SOMCClassData {
    SOMClass* classObject;
    size_t instanceSize;
};

namespace frame {
// Registers (once) the class described, after its base; returns the class
// object or nullptr when an existing class object does not satisfy the
// requested version.
ZELDBF_API SOMClass* register_class(SOMClassData& record, const char* name,
                                    SOMClass* (*register_base)(int32_t, int32_t), int32_t major, int32_t minor);
}  // namespace frame

struct som_uninit_t {
    explicit som_uninit_t() = default;
};
inline constexpr som_uninit_t som_uninit{};

// Declares the class record of `cls` inside its class body.
#define ZEL_CLASS_DECL(cls)                                                  \
public:                                                                      \
    static ::zel::SOMClass* somClass();                                      \
    ::zel::SOMClass* somGetClass() const override { return somClass(); }     \
    const char* somGetClassName() const override { return #cls; }

// Default initialisation and destruction of a class with no work of its own
// besides the trace line.
#define ZEL_TRACED_LIFETIME(cls)                                             \
    cls() { ZEL_TRACE(#cls, "somDefaultInit"); }                             \
    ~cls() override { ZEL_TRACE(#cls, "somUninit"); }

// Defines the class record, the registration function and somClass() of a
// class whose base class registers with `base_newclass`.
#define ZEL_CLASS_DEF(cls, base_newclass)                                    \
    ::zel::SOMClassData cls##ClassData = {nullptr};                          \
    ::zel::SOMClass* cls##NewClass(int32_t major, int32_t minor) {           \
        return ::zel::frame::register_class(cls##ClassData, #cls,            \
                                            base_newclass, major, minor);    \
    }                                                                        \
    ::zel::SOMClass* cls::somClass() {                                       \
        if (cls##ClassData.classObject == nullptr) cls##NewClass(0, 0);      \
        return cls##ClassData.classObject;                                   \
    }

// ---- the root class ---------------------------------------------------------
class ZELDBF_API SOMObject {
public:
    SOMObject() = default;
    explicit SOMObject(som_uninit_t) {}
    virtual ~SOMObject() = default;
    SOMObject(const SOMObject&) = delete;
    SOMObject& operator=(const SOMObject&) = delete;

    static SOMClass* somClass();
    virtual SOMClass* somGetClass() const { return somClass(); }
    virtual const char* somGetClassName() const { return "SOMObject"; }
    bool somIsA(const SOMClass* cls) const { return somGetClass()->somDescendedFrom(cls); }
};

extern ZELDBF_API SOMClassData SOMObjectClassData;
ZELDBF_API SOMClass* SOMObjectNewClass(int32_t major, int32_t minor);

// Creation with default initialisation: registers the class on first use,
// then runs the constructors, root first.
template <class T>
T* som_new() {
    T::somClass();
    return new T();
}

// Creation without initialisation: storage and class only, every field zero.
// One initializer of the class must be called next.
template <class T>
T* som_new_uninit() {
    T::somClass();
    return new T(som_uninit);
}

// Frees an object: destructors run most derived first.
inline void som_free(SOMObject* obj) { delete obj; }

// Module entry: registers zeldbf (and through it SOMObject).
ZELDBF_API SOMClass* SOMInitModule(int32_t major, int32_t minor);

}  // namespace zel

// Declares the class record and registration function of `cls` at namespace
// scope, next to the class; ZEL_CLASS_EXTERN_INTERNAL for a class outside
// the public API, whose records a shared library keeps hidden.
#define ZEL_CLASS_EXTERN(cls)                             \
    extern ZELDBF_API ::zel::SOMClassData cls##ClassData; \
    ZELDBF_API ::zel::SOMClass* cls##NewClass(int32_t major, int32_t minor)
#define ZEL_CLASS_EXTERN_INTERNAL(cls)         \
    extern ::zel::SOMClassData cls##ClassData; \
    ::zel::SOMClass* cls##NewClass(int32_t major, int32_t minor)
