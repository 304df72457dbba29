// The result type's owned message (result.h): moves, copies of the text,
// and the failure that stands in when no memory is left for one.
#include <wchar.h>
#include "base/result.h"
#include "base/sizes.h"
#include "base/text.h"

// A message that could not be copied still ends the run as a failure.
static wchar_t k_no_memory[] = L"The setup ran out of memory.";

result::result(result &&other) noexcept : text_(other.text_), error_(other.error_)
{
    other.text_ = nullptr;
    other.error_ = 0;
}

result &result::operator=(result &&other) noexcept
{
    // Self-assignment would otherwise free the very message about to be taken over.
    if (this != &other) {
        this->~result();
        text_ = other.text_;
        error_ = other.error_;
        other.text_ = nullptr;
        other.error_ = 0;
    }
    return *this;
}

result::~result()
{
    // k_no_memory is static storage shared by results, so it must not reach HeapFree.
    if (text_ && text_ != k_no_memory)
        HeapFree(GetProcessHeap(), 0, text_);
    text_ = nullptr;
}

const wchar_t *result::message() const
{
    return text_ ? text_ : L"";
}

void result::append(const wchar_t *text)
{
    if (!text_ || text_ == k_no_memory)
        return;
    size_t len = wcslen(text_);
    // The room left shrinks with the message: after 1000 characters, 24 remain, so 23 more and the
    // terminator fit.
    format_text(text_ + len, (int)(k_message_chars - len), L"%ls", text);
}

result result::vformat(DWORD error, const wchar_t *fmt, va_list args)
{
    result r;
    r.error_ = error;
    r.text_ = (wchar_t *)HeapAlloc(GetProcessHeap(), 0, k_message_chars * sizeof(wchar_t));
    if (!r.text_)
        r.text_ = k_no_memory;
    else
        format_cut(r.text_, k_message_chars, fmt, args);
    return r;
}

result failure(const wchar_t *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    result r = result::vformat(0, fmt, args);
    va_end(args);
    return r;
}

result failure_code(DWORD error, const wchar_t *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    result r = result::vformat(error, fmt, args);
    va_end(args);
    return r;
}
