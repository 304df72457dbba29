// Handles that close themselves: whatever a step opens is released on every
// way out of it, a failure included. Move-only. Any thread.
#pragma once
#include <windows.h>

// A kernel handle (a file, a process, a pipe end, a mutex): closed with
// CloseHandle. Both NULL and INVALID_HANDLE_VALUE mean none, as Windows'
// functions give one or the other.
class unique_handle
{
  public:
    unique_handle() = default;
    explicit unique_handle(HANDLE h) : h_(h)
    {
    }
    unique_handle(unique_handle &&other) noexcept : h_(other.release())
    {
    }
    unique_handle &operator=(unique_handle &&other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    unique_handle(const unique_handle &) = delete;
    unique_handle &operator=(const unique_handle &) = delete;
    ~unique_handle()
    {
        reset();
    }

    HANDLE get() const
    {
        return h_;
    }
    bool valid() const
    {
        return h_ != NULL && h_ != INVALID_HANDLE_VALUE;
    }
    // Gives the handle up without closing it.
    HANDLE release()
    {
        HANDLE h = h_;
        h_ = INVALID_HANDLE_VALUE;
        return h;
    }
    // Closes the handle held (if any) and holds h instead.
    void reset(HANDLE h = INVALID_HANDLE_VALUE)
    {
        if (valid())
            CloseHandle(h_);
        h_ = h;
    }

  private:
    HANDLE h_ = INVALID_HANDLE_VALUE;
};

// A directory search (FindFirstFileW): closed with FindClose.
class find_handle
{
  public:
    explicit find_handle(HANDLE h) : h_(h)
    {
    }
    find_handle(const find_handle &) = delete;
    find_handle &operator=(const find_handle &) = delete;
    ~find_handle()
    {
        if (valid())
            FindClose(h_);
    }
    HANDLE get() const
    {
        return h_;
    }
    bool valid() const
    {
        return h_ != INVALID_HANDLE_VALUE;
    }

  private:
    HANDLE h_;
};
