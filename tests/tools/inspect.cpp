// Window inspector for the end-to-end tests. It runs in the same Wine session
// (same wineserver, same desktop) as the program under test and reports the
// program's windows as JSON on standard output.
//
//   inspect.exe list
//       every top-level window: class, title, process id, visibility.
//   inspect.exe find CLASS [TITLE|-] [TIMEOUT_MS]
//       waits for a top-level window of that class (and title, unless "-")
//       and describes it with all its child controls.
//   inspect.exe keep-desktop STOPFILE
//       holds one hidden window until STOPFILE is gone. Wine starts its
//       desktop process (explorer.exe) for the first window and ends it when
//       the last window is gone; keeping one window for the whole test
//       session spares every windowed test that start, and keeps the desktop
//       process out of the tests' job objects.
//   inspect.exe close CLASS [TIMEOUT_MS]
//       waits for a top-level window of that class and closes it as its
//       caption's close button does (WM_CLOSE), then waits until it is gone.
//   inspect.exe dismiss CAPTION [TIMEOUT_MS]
//       waits for a message box (dialog class "#32770") with that caption,
//       describes it (its static controls hold the message text), presses its
//       OK button (No in a box that asks Yes or No) and waits until it is
//       gone.
//   inspect.exe answer CAPTION yes|no [TIMEOUT_MS]
//       the same for a box that asks: presses Yes or No.
//   inspect.exe wait-child CLASS CHILD_CLASS [TIMEOUT_MS]
//       waits for a top-level window of that class that has a direct child
//       of CHILD_CLASS (a button that shows later, say) and describes it.
//   inspect.exe click CLASS CHILD_CLASS [TIMEOUT_MS]
//       the same, then clicks that child as a user does (BM_CLICK), and
//       waits until the window is gone ("closed").
//   inspect.exe sign-in CAPTION USER PASSWORD remember|once [TIMEOUT_MS]
//       waits for Windows' credential dialog (a dialog with that caption
//       and a password field), describes it, types the user name and the
//       password, ticks or clears its "remember" box, presses OK and waits
//       until it is gone.
//
// Exit code 0 when the window was found (and, for dismiss, closed), 1 when
// the time ran out (the JSON then says "found": false), 2 for bad usage.
//
// describe() is the one place that knows what is reported about a window;
// checks of further properties (the progress bar's state, fonts) go there.
#include "tool_json.h"
#include <commctrl.h>
#include <shellapi.h>

static int send_text(HWND w, wchar_t *buf, int cap)
{
    // WM_GETTEXT is marshalled across processes by the system, unlike a
    // plain read of a foreign window's memory; the time limit keeps a hung
    // program from hanging the inspector.
    DWORD_PTR got = 0;
    buf[0] = 0;
    if (!SendMessageTimeoutW(w, WM_GETTEXT, (WPARAM)cap, (LPARAM)buf, SMTO_ABORTIFHUNG, 2000, &got))
        return InternalGetWindowText(w, buf, cap);
    buf[cap - 1] = 0;
    return (int)got;
}

static LRESULT send_plain(HWND w, UINT msg, WPARAM wp, LPARAM lp)
{
    DWORD_PTR r = 0;
    if (!SendMessageTimeoutW(w, msg, wp, lp, SMTO_ABORTIFHUNG, 2000, &r))
        return 0;
    return (LRESULT)r;
}

static void describe(json_buf *b, HWND w, int depth);

static void describe_font(json_buf *b, HWND w)
{
    // Measured with Wine 8.0: WM_GETFONT sent from another process gives 0
    // even for a control with a font set (in the same process it gives the
    // font), so "font" is null here for the program's controls. Checking
    // the program's font needs code inside its process (a hook DLL).
    HFONT font = (HFONT)send_plain(w, WM_GETFONT, 0, 0);
    json_key(b, "font");
    if (!font) {
        json_lit(b, "null");
        return;
    }
    LOGFONTW lf;
    memset(&lf, 0, sizeof lf);
    // GDI objects belong to their process; this read can fail for a font of
    // the inspected program, and then only the handle is reported.
    if (GetObjectW(font, sizeof lf, &lf) != (int)sizeof lf) {
        json_fmt(b, "{\"handle\":%llu}", (unsigned long long)(ULONG_PTR)font);
        return;
    }
    json_fmt(b, "{\"handle\":%llu,\"height\":%ld,\"weight\":%ld,\"face\":", (unsigned long long)(ULONG_PTR)font,
             (long)lf.lfHeight, (long)lf.lfWeight);
    json_wstr(b, lf.lfFaceName);
    json_lit(b, "}");
}

struct child_walk {
    json_buf *b;
    HWND parent;
    int depth;
    int count;
};

static BOOL CALLBACK add_child(HWND c, LPARAM lp)
{
    child_walk *walk = (child_walk *)lp;
    // EnumChildWindows goes through all descendants; only direct children
    // here, their own children come through their description.
    if (GetParent(c) != walk->parent)
        return TRUE;
    if (walk->count++)
        json_lit(walk->b, ",");
    describe(walk->b, c, walk->depth + 1);
    return TRUE;
}

static void describe(json_buf *b, HWND w, int depth)
{
    wchar_t cls[256];
    static wchar_t text[8192];
    cls[0] = 0;
    GetClassNameW(w, cls, 256);
    send_text(w, text, 8192);
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    RECT r, cr;
    memset(&r, 0, sizeof r);
    memset(&cr, 0, sizeof cr);
    GetWindowRect(w, &r);
    GetClientRect(w, &cr);

    json_fmt(b, "{\"hwnd\":%llu,", (unsigned long long)(ULONG_PTR)w);
    json_key(b, "class");
    json_wstr(b, cls);
    json_lit(b, ",");
    json_key(b, "text");
    json_wstr(b, text);
    json_fmt(b, ",\"pid\":%lu,\"id\":%ld,\"owner\":%llu,", (unsigned long)pid, (long)GetDlgCtrlID(w),
             (unsigned long long)(ULONG_PTR)GetWindow(w, GW_OWNER));
    json_fmt(b, "\"style\":%lu,\"exstyle\":%lu,", (unsigned long)GetWindowLongW(w, GWL_STYLE),
             (unsigned long)GetWindowLongW(w, GWL_EXSTYLE));
    json_fmt(b, "\"visible\":%s,\"enabled\":%s,", IsWindowVisible(w) ? "true" : "false",
             IsWindowEnabled(w) ? "true" : "false");
    json_fmt(b, "\"rect\":[%ld,%ld,%ld,%ld],\"client\":[%ld,%ld],", (long)r.left, (long)r.top, (long)r.right,
             (long)r.bottom, (long)cr.right, (long)cr.bottom);
    describe_font(b, w);
    if (!_wcsicmp(cls, PROGRESS_CLASSW)) {
        long low = (long)send_plain(w, PBM_GETRANGE, TRUE, 0);
        long high = (long)send_plain(w, PBM_GETRANGE, FALSE, 0);
        long pos = (long)send_plain(w, PBM_GETPOS, 0, 0);
        json_fmt(b, ",\"progress\":{\"low\":%ld,\"high\":%ld,\"pos\":%ld}", low, high, pos);
    }
    json_lit(b, ",\"children\":[");
    if (depth < 4) {
        child_walk walk = {b, w, depth, 0};
        EnumChildWindows(w, add_child, (LPARAM)&walk);
    }
    json_lit(b, "]}");
}

struct top_find {
    const wchar_t *cls;
    const wchar_t *title;
    HWND found;
};

static BOOL CALLBACK match_top(HWND w, LPARAM lp)
{
    top_find *f = (top_find *)lp;
    wchar_t cls[256];
    wchar_t title[1024];
    cls[0] = 0;
    title[0] = 0;
    GetClassNameW(w, cls, 256);
    if (wcscmp(cls, f->cls) != 0)
        return TRUE;
    InternalGetWindowText(w, title, 1024);
    if (f->title && wcscmp(title, f->title) != 0)
        return TRUE;
    f->found = w;
    return FALSE;
}

static HWND wait_window(const wchar_t *cls, const wchar_t *title, DWORD timeout_ms)
{
    DWORD start = GetTickCount();
    for (;;) {
        top_find f = {cls, title, NULL};
        EnumWindows(match_top, (LPARAM)&f);
        if (f.found)
            return f.found;
        if (GetTickCount() - start >= timeout_ms)
            return NULL;
        Sleep(20);
    }
}

static BOOL CALLBACK add_top(HWND w, LPARAM lp)
{
    json_buf *b = (json_buf *)lp;
    wchar_t cls[256];
    wchar_t title[1024];
    cls[0] = 0;
    title[0] = 0;
    GetClassNameW(w, cls, 256);
    InternalGetWindowText(w, title, 1024);
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    if (b->len > 1)
        json_lit(b, ",");
    json_fmt(b, "{\"hwnd\":%llu,\"pid\":%lu,\"visible\":%s,", (unsigned long long)(ULONG_PTR)w, (unsigned long)pid,
             IsWindowVisible(w) ? "true" : "false");
    json_key(b, "class");
    json_wstr(b, cls);
    json_lit(b, ",");
    json_key(b, "text");
    json_wstr(b, title);
    json_lit(b, "}");
    return TRUE;
}

static int keep_desktop(const wchar_t *stop_file)
{
    HWND w = CreateWindowExW(0, L"STATIC", L"velmorin-test-keeper", WS_POPUP, 0, 0, 1, 1, NULL, NULL, NULL, NULL);
    if (!w)
        return 1;
    for (;;) {
        DWORD a = GetFileAttributesW(stop_file);
        if (a == INVALID_FILE_ATTRIBUTES)
            break;
        MSG msg;
        while (PeekMessageW(&msg, NULL, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        MsgWaitForMultipleObjects(0, NULL, FALSE, 100, QS_ALLINPUT);
    }
    DestroyWindow(w);
    return 0;
}

static void out(json_buf *b);

struct child_find {
    HWND parent;
    const wchar_t *cls;
    HWND found;
};

static BOOL CALLBACK match_child(HWND c, LPARAM lp)
{
    child_find *f = (child_find *)lp;
    wchar_t cls[256];
    cls[0] = 0;
    GetClassNameW(c, cls, 256);
    if (GetParent(c) != f->parent || _wcsicmp(cls, f->cls) != 0)
        return TRUE;
    f->found = c;
    return FALSE;
}

// A top-level window of cls with a direct child of child_cls, both found
// within the time; NULL otherwise.
static HWND wait_with_child(const wchar_t *cls, const wchar_t *child_cls, DWORD timeout_ms, HWND *child)
{
    DWORD start = GetTickCount();
    for (;;) {
        HWND w = wait_window(cls, NULL, 0);
        if (w) {
            child_find f = {w, child_cls, NULL};
            EnumChildWindows(w, match_child, (LPARAM)&f);
            if (f.found) {
                *child = f.found;
                return w;
            }
        }
        if (GetTickCount() - start >= timeout_ms)
            return NULL;
        Sleep(20);
    }
}

static int wait_gone(HWND w, DWORD timeout)
{
    DWORD start = GetTickCount();
    while (IsWindow(w) && GetTickCount() - start < timeout)
        Sleep(20);
    return !IsWindow(w);
}

// Presses one of a message box's buttons as the button itself does, and
// reports the box and whether it went.
static int press_box(json_buf *b, const wchar_t *caption, int button, DWORD timeout)
{
    HWND w = wait_window(L"#32770", caption, timeout);
    if (!w) {
        json_lit(b, "{\"found\":false}");
        out(b);
        return 1;
    }
    json_lit(b, "{\"found\":true,\"window\":");
    describe(b, w, 0);
    // A box with only OK ends with IDOK; one that asks Yes or No has no OK,
    // and "dismiss" then gives the answer that keeps things as they are.
    if (button == IDOK && !GetDlgItem(w, IDOK) && GetDlgItem(w, IDNO))
        button = IDNO;
    HWND pressed = GetDlgItem(w, button);
    const char *name = button == IDYES ? "\"yes\"" : button == IDNO ? "\"no\"" : "\"ok\"";
    json_fmt(b, ",\"pressed\":%s", pressed ? name : "null");
    PostMessageW(w, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), (LPARAM)pressed);
    int gone = wait_gone(w, timeout);
    json_fmt(b, ",\"closed\":%s}", gone ? "true" : "false");
    out(b);
    return gone ? 0 : 1;
}

// The credential dialog's controls (credui's own dialog).
enum { k_cred_user = 101, k_cred_password = 102, k_cred_save = 104 };

static int sign_in(json_buf *b, const wchar_t *caption, const wchar_t *user, const wchar_t *password, int remember,
                   DWORD timeout)
{
    DWORD start = GetTickCount();
    HWND w = NULL;
    while (!(w = wait_window(L"#32770", caption, 0)) || !GetDlgItem(w, k_cred_password)) {
        if (GetTickCount() - start >= timeout) {
            json_lit(b, "{\"found\":false}");
            out(b);
            return 1;
        }
        Sleep(20);
    }
    json_lit(b, "{\"found\":true,\"window\":");
    describe(b, w, 0);
    // The user name box is an editable combo box: its edit holds the text.
    HWND user_box = GetDlgItem(w, k_cred_user);
    HWND user_edit = (HWND)send_plain(user_box, CBEM_GETEDITCONTROL, 0, 0);
    send_plain(user_edit ? user_edit : user_box, WM_SETTEXT, 0, (LPARAM)user);
    send_plain(GetDlgItem(w, k_cred_password), WM_SETTEXT, 0, (LPARAM)password);
    send_plain(GetDlgItem(w, k_cred_save), BM_SETCHECK, remember ? BST_CHECKED : BST_UNCHECKED, 0);
    PostMessageW(w, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), (LPARAM)GetDlgItem(w, IDOK));
    int gone = wait_gone(w, timeout);
    json_fmt(b, ",\"closed\":%s}", gone ? "true" : "false");
    out(b);
    return gone ? 0 : 1;
}

static int usage(void)
{
    const char msg[] = "usage: inspect.exe list | find CLASS [TITLE|-] [TIMEOUT_MS] | dismiss CAPTION [TIMEOUT_MS] | answer CAPTION yes|no [TIMEOUT_MS] | wait-child CLASS CHILD_CLASS [TIMEOUT_MS] | click CLASS CHILD_CLASS [TIMEOUT_MS] | close CLASS [TIMEOUT_MS] | sign-in CAPTION USER PASSWORD remember|once [TIMEOUT_MS] | keep-desktop STOPFILE\n";
    DWORD done;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), msg, sizeof msg - 1, &done, NULL);
    return 2;
}

static void out(json_buf *b)
{
    json_lit(b, "\n");
    json_write(b, GetStdHandle(STD_OUTPUT_HANDLE));
}

int main(void)
{
    int argc = 0;
    wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv || argc < 2)
        return usage();
    json_buf b = {0, 0, 0};

    if (!wcscmp(argv[1], L"list")) {
        json_lit(&b, "[");
        EnumWindows(add_top, (LPARAM)&b);
        json_lit(&b, "]");
        out(&b);
        return 0;
    }
    if (!wcscmp(argv[1], L"find") && argc >= 3) {
        const wchar_t *title = argc >= 4 && wcscmp(argv[3], L"-") ? argv[3] : NULL;
        DWORD timeout = argc >= 5 ? wcstoul(argv[4], NULL, 10) : 10000;
        HWND w = wait_window(argv[2], title, timeout);
        if (!w) {
            json_lit(&b, "{\"found\":false}");
            out(&b);
            return 1;
        }
        json_lit(&b, "{\"found\":true,\"window\":");
        describe(&b, w, 0);
        json_lit(&b, "}");
        out(&b);
        return 0;
    }
    if (!wcscmp(argv[1], L"keep-desktop") && argc >= 3)
        return keep_desktop(argv[2]);
    if (!wcscmp(argv[1], L"close") && argc >= 3) {
        DWORD timeout = argc >= 4 ? wcstoul(argv[3], NULL, 10) : 10000;
        HWND w = wait_window(argv[2], NULL, timeout);
        if (!w) {
            json_lit(&b, "{\"found\":false}");
            out(&b);
            return 1;
        }
        PostMessageW(w, WM_CLOSE, 0, 0);
        DWORD start = GetTickCount();
        while (IsWindow(w) && GetTickCount() - start < timeout)
            Sleep(20);
        json_fmt(&b, "{\"found\":true,\"closed\":%s}", IsWindow(w) ? "false" : "true");
        out(&b);
        return IsWindow(w) ? 1 : 0;
    }
    if (!wcscmp(argv[1], L"dismiss") && argc >= 3)
        return press_box(&b, argv[2], IDOK, argc >= 4 ? wcstoul(argv[3], NULL, 10) : 10000);
    if (!wcscmp(argv[1], L"answer") && argc >= 4 && (!wcscmp(argv[3], L"yes") || !wcscmp(argv[3], L"no")))
        return press_box(&b, argv[2], !wcscmp(argv[3], L"yes") ? IDYES : IDNO,
                         argc >= 5 ? wcstoul(argv[4], NULL, 10) : 10000);
    if (!wcscmp(argv[1], L"sign-in") && argc >= 6 && (!wcscmp(argv[5], L"remember") || !wcscmp(argv[5], L"once")))
        return sign_in(&b, argv[2], argv[3], argv[4], !wcscmp(argv[5], L"remember"),
                       argc >= 7 ? wcstoul(argv[6], NULL, 10) : 15000);
    if ((!wcscmp(argv[1], L"wait-child") || !wcscmp(argv[1], L"click")) && argc >= 4) {
        DWORD timeout = argc >= 5 ? wcstoul(argv[4], NULL, 10) : 10000;
        HWND child = NULL;
        HWND w = wait_with_child(argv[2], argv[3], timeout, &child);
        if (!w) {
            json_lit(&b, "{\"found\":false}");
            out(&b);
            return 1;
        }
        json_lit(&b, "{\"found\":true,\"window\":");
        describe(&b, w, 0);
        if (!wcscmp(argv[1], L"click")) {
            // The button's own click: it sends its parent BN_CLICKED.
            send_plain(child, BM_CLICK, 0, 0);
            json_fmt(&b, ",\"closed\":%s", wait_gone(w, timeout) ? "true" : "false");
        }
        json_lit(&b, "}");
        out(&b);
        return 0;
    }
    return usage();
}
