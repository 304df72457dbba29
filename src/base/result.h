// What a step of a run gives back: it went its way, or it failed with the
// message the user is to see (and the Windows error behind it, 0 when none).
// Steps return a result and never end the run themselves; the run ends in one
// place, its top (the install's work, the entry), which hands a failure to
// fail (report.h). Everything a step holds is owned by types that release
// themselves (handles.h), so a failure releases it on its way out. Any thread.
#pragma once
#include <stdarg.h>
#include <windows.h>

class [[nodiscard]] result
{
  public:
    // Went its way.
    result() = default;
    result(result &&other) noexcept;
    result &operator=(result &&other) noexcept;
    result(const result &) = delete;
    result &operator=(const result &) = delete;
    ~result();

    bool ok() const
    {
        return text_ == nullptr;
    }
    bool failed() const
    {
        return text_ != nullptr;
    }
    // The message; "" when the step went its way.
    const wchar_t *message() const;
    // The Windows error behind the failure, 0 when none was named.
    DWORD error() const
    {
        return error_;
    }

    // Adds text to the end of a failure's message (cut to 1023 characters
    // in all); nothing for a step that went its way.
    void append(const wchar_t *text);

    // A failure with the message (printf-style, cut to 1023 characters).
    friend result failure(const wchar_t *fmt, ...);
    // The same with the Windows error behind it.
    friend result failure_code(DWORD error, const wchar_t *fmt, ...);

  private:
    static result vformat(DWORD error, const wchar_t *fmt, va_list args);
    wchar_t *text_ = nullptr;
    DWORD error_ = 0;
};

result failure(const wchar_t *fmt, ...);
result failure_code(DWORD error, const wchar_t *fmt, ...);

// Gives a failure of the expression back to the caller at once.
#define RETURN_IF_FAILED(expr)                                                                                        \
    do {                                                                                                               \
        result step_result_ = (expr);                                                                                  \
        if (step_result_.failed())                                                                                     \
            return step_result_;                                                                                       \
    } while (0)
