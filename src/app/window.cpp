// The progress window: its creation, layout at the monitor's DPI, the
// button that offers the installed Builder, and the message loop that shows
// what the worker reports. The window's thread only.
#include "app/app.h"
#include <commctrl.h>
#include "base/log.h"
#include "launch/launch.h"

HWND g_win;
HWND g_text;
HWND g_bar;
HWND g_start;
// The run's exit code: set by the run's end. A window that closes without it
// (a fatal error, or the user closing it mid-run) must not report success.
static int g_end_code = 1;
// The DPI the window is laid out for, its font at that DPI, the status
// line's height (it only grows, so that the bar does not jump back and forth
// between a retry line and the next short one) and the button's width (0
// while it is not shown).
static int g_dpi = 96;
static HFONT g_font;
static int g_text_height;
static int g_button_width;
// The home whose installed version the window may offer, and that version's
// tag, decided before the worker started ("" when there is none to offer).
static const vb_home *g_offer_home;
static wchar_t g_offer_tag[k_tag_bytes];
// The user chose the installed Builder (the button, or Yes in the failure's
// box): setup_main starts it once the window is gone.
static int g_chose_installed;

static const UINT_PTR k_offer_timer = 1;
static const int k_start_id = 100;

static int scaled(int pixels, int dpi)
{
    return MulDiv(pixels, dpi, 96);
}

void lay_out_window(int dpi, int text_height, int button_width, window_layout *out)
{
    int line = scaled(22, dpi);
    int text = text_height > line ? text_height : line;
    int left = scaled(16, dpi), width = scaled(412, dpi);
    out->text = {left, left, left + width, left + text};
    int bar = out->text.bottom + scaled(10, dpi);
    out->bar = {left, bar, left + width, bar + scaled(20, dpi)};
    int button = out->bar.bottom + scaled(12, dpi);
    int button_height = button_width > 0 ? scaled(28, dpi) : 0;
    out->button = {left, button, left + button_width, button + button_height};
    out->width = scaled(460, dpi);
    out->height = scaled(140, dpi) + (text - line) + (button_width > 0 ? button_height + scaled(12, dpi) : 0);
}

// The DPI of the monitor that shows the window (of the system's before it
// exists). The calls came with Windows 10; the setup also starts where they
// are missing, and there the screen's DPI holds for every window.
typedef UINT(WINAPI *dpi_of_window)(HWND);
typedef UINT(WINAPI *dpi_of_system)(void);

static int current_dpi(HWND win)
{
    HMODULE user = GetModuleHandleW(L"user32.dll");
    dpi_of_window for_window = user ? (dpi_of_window)(void (*)(void))GetProcAddress(user, "GetDpiForWindow") : NULL;
    dpi_of_system for_system = user ? (dpi_of_system)(void (*)(void))GetProcAddress(user, "GetDpiForSystem") : NULL;
    UINT dpi = 0;
    if (win && for_window)
        dpi = for_window(win);
    else if (for_system)
        dpi = for_system();
    if (dpi == 0) {
        HDC screen = GetDC(NULL);
        dpi = (UINT)GetDeviceCaps(screen, LOGPIXELSY);
        ReleaseDC(NULL, screen);
    }
    return dpi > 0 ? (int)dpi : 96;
}

static HFONT make_font(int dpi)
{
    return CreateFontW(-scaled(15, dpi), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                       CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_DONTCARE, L"Segoe UI");
}

// The size text takes in the window's font: wrapped at width (0: one line),
// as the status line's static control draws it.
static SIZE text_extent(const wchar_t *text, int width)
{
    HDC dc = GetDC(g_win);
    HGDIOBJ old = SelectObject(dc, g_font);
    RECT r = {0, 0, width, 0};
    UINT how = width > 0 ? DT_WORDBREAK | DT_EXPANDTABS : DT_SINGLELINE;
    DrawTextW(dc, text, -1, &r, DT_CALCRECT | how);
    SelectObject(dc, old);
    ReleaseDC(g_win, dc);
    SIZE size = {r.right - r.left, r.bottom - r.top};
    return size;
}

static int button_width_for(const wchar_t *label)
{
    int width = text_extent(label, 0).cx + scaled(32, g_dpi);
    int widest = scaled(412, g_dpi);
    return width < widest ? width : widest;
}

// Puts the controls where the layout says and sizes the window around them,
// its top left corner at (x, y).
static void place_controls(int x, int y)
{
    window_layout l;
    lay_out_window(g_dpi, g_text_height, g_start ? g_button_width : 0, &l);
    SetWindowPos(g_win, NULL, x, y, l.width, l.height, SWP_NOZORDER | SWP_NOACTIVATE);
    struct {
        HWND w;
        RECT at;
    } controls[] = {{g_text, l.text}, {g_bar, l.bar}, {g_start, l.button}};
    for (auto &c : controls)
        if (c.w)
            SetWindowPos(c.w, NULL, c.at.left, c.at.top, c.at.right - c.at.left, c.at.bottom - c.at.top,
                         SWP_NOZORDER | SWP_NOACTIVATE);
}

static void grow_in_place(void)
{
    RECT r;
    GetWindowRect(g_win, &r);
    place_controls(r.left, r.top);
}

// A line that needs more lines than the status line has makes it taller.
static void fit_text(const wchar_t *line)
{
    window_layout l;
    lay_out_window(g_dpi, 0, 0, &l);
    int needed = text_extent(line, l.text.right - l.text.left).cy;
    if (needed > g_text_height) {
        g_text_height = needed;
        grow_in_place();
    }
}

static void show_progress(void)
{
    wchar_t line[k_status_chars];
    status_read(line);
    fit_text(line);
    SetWindowTextW(g_text, line);
    LONG percent = progress_read();
    // A bar with the marquee style ignores positions (Windows and Wine alike),
    // so the style goes while a percentage shows and comes back with the
    // marquee.
    LONG style = GetWindowLongW(g_bar, GWL_STYLE);
    if (percent < 0) {
        SetWindowLongW(g_bar, GWL_STYLE, style | PBS_MARQUEE);
        SendMessageW(g_bar, PBM_SETMARQUEE, 1, 30);
    } else {
        SendMessageW(g_bar, PBM_SETMARQUEE, 0, 0);
        SetWindowLongW(g_bar, GWL_STYLE, style & ~PBS_MARQUEE);
        SendMessageW(g_bar, PBM_SETPOS, (WPARAM)percent, 0);
    }
}

static void start_label(wchar_t out[k_tag_bytes + 32])
{
    format_text(out, k_tag_bytes + 32, L"Start Velmorin Builder %ls", g_offer_tag);
}

// No list yet, so the installed version is one click away below the bar.
static void offer_installed(void)
{
    wchar_t label[k_tag_bytes + 32];
    start_label(label);
    g_start =
        CreateWindowExW(0, L"BUTTON", label, WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 0, 0, 0, 0, g_win,
                        (HMENU)(INT_PTR)k_start_id, (HINSTANCE)GetWindowLongPtrW(g_win, GWLP_HINSTANCE), NULL);
    if (!g_start)
        return;
    SendMessageW(g_start, WM_SETFONT, (WPARAM)g_font, 1);
    g_button_width = button_width_for(label);
    grow_in_place();
    log_line(L"no setup list 5 s after asking for it: the window offers the installed Builder %ls", g_offer_tag);
}

static void choose_installed(HWND win)
{
    g_chose_installed = 1;
    g_end_code = 0;
    DestroyWindow(win);
}

// The failure's box. With a version installed it also offers to start that
// one: the worker has ended, so nothing moves the home's folders while this
// looks at them.
static void show_failure_box(HWND win, const wchar_t *text)
{
    wchar_t tag[k_tag_bytes];
    tag[0] = 0;
    if (g_offer_home)
        installed_tag(g_offer_home, tag);
    if (!tag[0]) {
        MessageBoxW(win, text, k_setup_caption, MB_ICONERROR | MB_OK);
        g_end_code = 1;
        return;
    }
    static wchar_t asked[k_message_chars + k_path_chars + k_tag_bytes + 80];
    format_text(asked, (int)ARRAYSIZE(asked), L"%ls\n\nStart the installed Velmorin Builder %ls instead?", text, tag);
    if (MessageBoxW(win, asked, k_setup_caption, MB_ICONERROR | MB_YESNO) == IDYES) {
        log_line(L"the user chose to start the installed Builder %ls", tag);
        g_chose_installed = 1;
        g_end_code = 0;
    } else {
        g_end_code = 1;
    }
}

// The window moved to a monitor of another DPI (or that monitor's DPI
// changed): font, controls and window follow it, at the place Windows
// suggests.
static void follow_dpi(int dpi, const RECT *suggested)
{
    if (dpi <= 0 || dpi == g_dpi)
        return;
    g_dpi = dpi;
    HFONT old = g_font;
    g_font = make_font(dpi);
    SendMessageW(g_text, WM_SETFONT, (WPARAM)g_font, 1);
    if (g_start)
        SendMessageW(g_start, WM_SETFONT, (WPARAM)g_font, 1);
    if (old)
        DeleteObject(old);
    wchar_t line[k_status_chars];
    GetWindowTextW(g_text, line, k_status_chars);
    window_layout l;
    lay_out_window(g_dpi, 0, 0, &l);
    g_text_height = text_extent(line, l.text.right - l.text.left).cy;
    if (g_start) {
        wchar_t label[k_tag_bytes + 32];
        start_label(label);
        g_button_width = button_width_for(label);
    }
    place_controls(suggested->left, suggested->top);
}

LRESULT CALLBACK wndproc(HWND win, UINT msg, WPARAM wp, LPARAM lp)
{
    switch (msg) {
    case WM_DESTROY:
        KillTimer(win, k_offer_timer);
        PostQuitMessage(0);
        return 0;
    case WM_SETUP_DONE:
        g_end_code = (int)wp;
        DestroyWindow(win);
        return 0;
    case WM_SETUP_FAIL:
        // The worker has ended; the box is modal over the window, which
        // closes once the user has answered it.
        show_failure_box(win, (const wchar_t *)lp);
        HeapFree(GetProcessHeap(), 0, (void *)lp);
        DestroyWindow(win);
        return 0;
    case WM_SETUP_STATUS:
        show_progress();
        return 0;
    case WM_SETUP_ASKING:
        // The user waits for the list from now on; with a version installed,
        // 5 s of that is enough to offer it.
        if (g_offer_tag[0])
            SetTimer(win, k_offer_timer, 5000, NULL);
        return 0;
    case WM_TIMER:
        if (wp != k_offer_timer)
            break;
        KillTimer(win, k_offer_timer);
        if (!list_arrived() && !run_ended() && !g_start)
            offer_installed();
        return 0;
    case WM_COMMAND:
        // A run that ended its own way has started its Builder already.
        if (LOWORD(wp) == k_start_id && HIWORD(wp) == BN_CLICKED && g_start && !run_ended()) {
            log_line(L"the user chose to start the installed Builder %ls", g_offer_tag);
            choose_installed(win);
            return 0;
        }
        break;
    case WM_DPICHANGED:
        follow_dpi(LOWORD(wp), (const RECT *)lp);
        return 0;
    case WM_CTLCOLORSTATIC:
        // The status line paints on the window's own background, not on the
        // dialog grey that a static control takes by default.
        SetBkColor((HDC)wp, GetSysColor(COLOR_WINDOW));
        return (LRESULT)GetSysColorBrush(COLOR_WINDOW);
    }
    return DefWindowProcW(win, msg, wp, lp);
}

void window_offer(const vb_home *home, const wchar_t *tag)
{
    g_offer_home = home;
    wcscpy_s(g_offer_tag, ARRAYSIZE(g_offer_tag), tag ? tag : L"");
}

int window_chose_installed(void)
{
    return g_chose_installed;
}

int window_create(HINSTANCE inst, int show)
{
    INITCOMMONCONTROLSEX icc = {sizeof icc, ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&icc);

    WNDCLASSW wc;
    memset(&wc, 0, sizeof wc);
    wc.lpfnWndProc = wndproc;
    wc.hInstance = inst;
    wc.hIcon = LoadIconW(inst, MAKEINTRESOURCEW(1));
    wc.hCursor = LoadCursorW(NULL, MAKEINTRESOURCEW(32512));
    wc.hbrBackground = (HBRUSH)(COLOR_WINDOW + 1);
    wc.lpszClassName = L"VelmorinSetup";
    RegisterClassW(&wc);

    g_dpi = current_dpi(NULL);
    g_text_height = 0;
    g_button_width = 0;
    g_start = NULL;
    g_chose_installed = 0;
    window_layout l;
    lay_out_window(g_dpi, 0, 0, &l);
    int x = (GetSystemMetrics(SM_CXSCREEN) - l.width) / 2;
    int y = (GetSystemMetrics(SM_CYSCREEN) - l.height) / 2;
    g_win = CreateWindowExW(0, L"VelmorinSetup", k_setup_caption, WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, x, y,
                            l.width, l.height, NULL, NULL, inst, NULL);
    if (!g_win)
        return 0;
    g_end_code = 1;
    report_window(g_win);
    g_text = CreateWindowExW(0, L"STATIC", L"Starting...", WS_CHILD | WS_VISIBLE | SS_LEFT, l.text.left, l.text.top,
                             l.text.right - l.text.left, l.text.bottom - l.text.top, g_win, NULL, inst, NULL);
    g_bar = CreateWindowExW(0, L"msctls_progress32", NULL, WS_CHILD | WS_VISIBLE | PBS_MARQUEE, l.bar.left, l.bar.top,
                            l.bar.right - l.bar.left, l.bar.bottom - l.bar.top, g_win, NULL, inst, NULL);
    HFONT old = g_font;
    g_font = make_font(g_dpi);
    if (old)
        DeleteObject(old);
    SendMessageW(g_text, WM_SETFONT, (WPARAM)g_font, 1);
    SendMessageW(g_bar, PBM_SETMARQUEE, 1, 30);
    // A window on a monitor of another DPI than the system's takes that one.
    int dpi = current_dpi(g_win);
    if (dpi != g_dpi) {
        window_layout at;
        lay_out_window(dpi, 0, 0, &at);
        RECT r = {(GetSystemMetrics(SM_CXSCREEN) - at.width) / 2, (GetSystemMetrics(SM_CYSCREEN) - at.height) / 2, 0,
                  0};
        follow_dpi(dpi, &r);
    }
    ShowWindow(g_win, show);
    return 1;
}

int window_dpi(void)
{
    return g_dpi;
}

int window_loop(void)
{
    MSG msg;
    while (GetMessageW(&msg, NULL, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return g_end_code;
}
