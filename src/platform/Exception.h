#pragma once
// The program's exception base. Log lines name an exception by its class, as in
// "[EIdSocksSvrAccessDenied] Exception: ...", so each class states its own name rather
// than relying on compiler name mangling.

#include <exception>
#include <stdexcept>
#include <string>

class Exception : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    virtual const char* ClassName() const { return "Exception"; }
};

// Declares `class Name : public Base` with the base's constructors and its own ClassName.
#define QV_DECLARE_EXCEPTION(Name, Base)                         \
    class Name : public Base {                                   \
    public:                                                      \
        using Base::Base;                                        \
        const char* ClassName() const override { return #Name; } \
    }

// Declares `class Name : public Base` whose message is always `text`.
#define QV_DECLARE_FIXED_EXCEPTION(Name, Base, text)             \
    class Name : public Base {                                   \
    public:                                                      \
        Name() : Base(text) {}                                   \
        const char* ClassName() const override { return #Name; } \
    }

// The class name of any exception: ours by ClassName, a standard one as "Exception".
inline const char* ExceptionClassName(const std::exception& e) {
    if (auto* ours = dynamic_cast<const Exception*>(&e)) return ours->ClassName();
    return "Exception";
}
