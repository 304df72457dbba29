#include <gtest/gtest.h>
#include "app/app.h"
#include <commctrl.h>
#include <utility>

// The progress window in this process: what it is made of, and how it
// follows the two messages of the worker.
namespace
{

class progress_window : public testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_EQ(1, window_create(GetModuleHandleW(NULL), SW_HIDE));
    }
    void TearDown() override
    {
        if (IsWindow(g_win))
            DestroyWindow(g_win);
        pump();
        g_win = NULL;
    }
    static void pump()
    {
        MSG msg;
        while (PeekMessageW(&msg, NULL, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
};

TEST_F(progress_window, class_styles_geometry_and_controls)
{
    wchar_t text[128];
    GetClassNameW(g_win, text, 128);
    EXPECT_STREQ(L"VelmorinSetup", text);
    GetWindowTextW(g_win, text, 128);
    EXPECT_STREQ(L"Velmorin Builder setup", text);
    // The system adds WS_CLIPSIBLINGS to every top-level window.
    EXPECT_EQ(0xCA0000u, (DWORD)GetWindowLongW(g_win, GWL_STYLE) & 0xFFFF0000u & ~(DWORD)WS_CLIPSIBLINGS);
    EXPECT_EQ(0u, (DWORD)GetWindowLongW(g_win, GWL_STYLE) & (WS_THICKFRAME | WS_MAXIMIZEBOX));
    RECT r;
    GetWindowRect(g_win, &r);
    EXPECT_EQ(460, r.right - r.left);
    EXPECT_EQ(140, r.bottom - r.top);
    EXPECT_EQ((GetSystemMetrics(SM_CXSCREEN) - 460) / 2, r.left);
    EXPECT_EQ((GetSystemMetrics(SM_CYSCREEN) - 140) / 2, r.top);
    EXPECT_FALSE(IsWindowVisible(g_win)) << "shown with the show value, hidden after --cli";

    struct {
        HWND w;
        const wchar_t *cls;
        DWORD style;
        RECT at;
    } controls[] = {
        {g_text, L"Static", WS_CHILD | WS_VISIBLE | SS_LEFT, {16, 16, 428, 38}},
        {g_bar, L"msctls_progress32", WS_CHILD | WS_VISIBLE | PBS_MARQUEE, {16, 48, 428, 68}},
    };
    for (auto &c : controls) {
        EXPECT_EQ(g_win, GetParent(c.w));
        GetClassNameW(c.w, text, 128);
        EXPECT_EQ(0, _wcsicmp(c.cls, text)) << "class";
        EXPECT_EQ(c.style, (DWORD)GetWindowLongW(c.w, GWL_STYLE) & 0xFFFF00FFu);
        RECT cr;
        GetWindowRect(c.w, &cr);
        MapWindowPoints(NULL, g_win, (POINT *)&cr, 2);
        POINT origin = {0, 0};
        ClientToScreen(g_win, &origin);
        EXPECT_EQ(c.at.right - c.at.left, cr.right - cr.left);
        EXPECT_EQ(c.at.bottom - c.at.top, cr.bottom - cr.top);
        RECT in_client;
        GetWindowRect(c.w, &in_client);
        EXPECT_EQ(c.at.left, in_client.left - origin.x);
        EXPECT_EQ(c.at.top, in_client.top - origin.y);
    }
    GetWindowTextW(g_text, text, 128);
    EXPECT_STREQ(L"Starting...", text);

    // The font is checked here, in the window's process: sent from another
    // one, WM_GETFONT gives 0 under Wine (tests/tools/inspect.cpp).
    LOGFONTW lf;
    HFONT font = (HFONT)SendMessageW(g_text, WM_GETFONT, 0, 0);
    ASSERT_NE((HFONT)NULL, font);
    ASSERT_EQ((int)sizeof lf, GetObjectW(font, sizeof lf, &lf));
    EXPECT_STREQ(L"Segoe UI", lf.lfFaceName);
    EXPECT_EQ(-15, lf.lfHeight);
    EXPECT_EQ(FW_NORMAL, lf.lfWeight);
    EXPECT_EQ(CLEARTYPE_QUALITY, lf.lfQuality);
    EXPECT_EQ(DEFAULT_CHARSET, lf.lfCharSet);
    EXPECT_FALSE(lf.lfItalic || lf.lfUnderline || lf.lfStrikeOut);
}

TEST_F(progress_window, status_shows_the_latest_line_and_the_percentage)
{
    status(L"first");
    status(L"Downloading part %d of %d (%llu MB)...", 1, 3, 12ULL);
    pump();
    wchar_t text[128];
    GetWindowTextW(g_text, text, 128);
    EXPECT_STREQ(L"Downloading part 1 of 3 (12 MB)...", text);

    struct {
        LONG percent;
        int pos;
    } steps[] = {{0, 0}, {100, 100}, {37, 37}};
    for (auto &s : steps) {
        progress(s.percent);
        pump();
        EXPECT_EQ(s.pos, (int)SendMessageW(g_bar, PBM_GETPOS, 0, 0)) << s.percent;
        EXPECT_FALSE(GetWindowLongW(g_bar, GWL_STYLE) & PBS_MARQUEE) << s.percent;
    }
    progress(-1);
    pump();
    EXPECT_TRUE(GetWindowLongW(g_bar, GWL_STYLE) & PBS_MARQUEE) << "a negative percentage runs the marquee";
}

// The download reports its percentage for every read: only a new one may
// wake the window, while every status line does, and whatever message the
// window gets shows the latest line and percentage together. A step without
// a pump has its message taken away unread, so the next one alone must
// bring the window up to date.
TEST_F(progress_window, only_what_changed_wakes_the_window_and_it_shows_the_latest)
{
    struct {
        const wchar_t *line; // a status line, else a percentage
        LONG percent;
        bool wakes;
        bool pump;
        const wchar_t *shown;
        int pos; // -1: the marquee
    } steps[] = {
        {L"Downloading part 2 of 3 (64 MB)...", 0, true, true, L"Downloading part 2 of 3 (64 MB)...", -1},
        {NULL, -1, false, true, L"Downloading part 2 of 3 (64 MB)...", -1},
        {NULL, 0, true, true, L"Downloading part 2 of 3 (64 MB)...", 0},
        {NULL, 0, false, true, L"Downloading part 2 of 3 (64 MB)...", 0},
        {NULL, 1, true, true, L"Downloading part 2 of 3 (64 MB)...", 1},
        {NULL, 1, false, true, L"Downloading part 2 of 3 (64 MB)...", 1},
        {NULL, 2, true, false, L"Downloading part 2 of 3 (64 MB)...", 1},
        {L"Part 2 of 3: the download server didn't answer (503). Trying again in 1 s...", 0, true, true,
         L"Part 2 of 3: the download server didn't answer (503). Trying again in 1 s...", 2},
        {L"Part 2 of 3: the download server didn't answer (503). Trying again in 1 s...", 0, true, true,
         L"Part 2 of 3: the download server didn't answer (503). Trying again in 1 s...", 2},
        {NULL, 2, false, true, L"Part 2 of 3: the download server didn't answer (503). Trying again in 1 s...", 2},
        {NULL, 100, true, false, L"Part 2 of 3: the download server didn't answer (503). Trying again in 1 s...", 2},
        {NULL, -1, true, false, L"Part 2 of 3: the download server didn't answer (503). Trying again in 1 s...", 2},
        {L"Unpacking part 2 of 3...", 0, true, true, L"Unpacking part 2 of 3...", -1},
        {NULL, -1, false, true, L"Unpacking part 2 of 3...", -1},
    };
    int i = 0;
    for (auto &s : steps) {
        MSG waiting;
        while (PeekMessageW(&waiting, g_win, WM_SETUP_STATUS, WM_SETUP_STATUS, PM_REMOVE))
            ;
        if (s.line)
            status(L"%ls", s.line);
        else
            progress(s.percent);
        EXPECT_EQ(s.wakes, PeekMessageW(&waiting, g_win, WM_SETUP_STATUS, WM_SETUP_STATUS, PM_NOREMOVE) != 0)
            << "step " << i;
        if (s.pump)
            pump();
        wchar_t text[128];
        GetWindowTextW(g_text, text, 128);
        EXPECT_STREQ(s.shown, text) << "step " << i;
        bool marquee = (GetWindowLongW(g_bar, GWL_STYLE) & PBS_MARQUEE) != 0;
        EXPECT_EQ(s.pos < 0, marquee) << "step " << i;
        if (s.pos >= 0) {
            EXPECT_EQ(s.pos, (int)SendMessageW(g_bar, PBM_GETPOS, 0, 0)) << "step " << i;
        }
        i++;
    }
}

// What the status line paints, beside its text and across its whole
// height: the window's background, the same as the window around it.
TEST_F(progress_window, status_line_paints_on_the_window_background)
{
    SetWindowTextW(g_text, L"Downloading part 1 of 3 (12 MB)...");
    RECT r;
    GetClientRect(g_win, &r);
    HDC screen = GetDC(NULL);
    HDC dc = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, r.right, r.bottom);
    ReleaseDC(NULL, screen);
    HGDIOBJ old = SelectObject(dc, bitmap);
    const COLORREF window = GetSysColor(COLOR_WINDOW);
    ASSERT_NE(GetSysColor(COLOR_3DFACE), window) << "the two backgrounds must differ for this test";
    SendMessageW(g_win, WM_PRINT, (WPARAM)dc, PRF_CLIENT | PRF_ERASEBKGND);
    EXPECT_EQ(window, GetPixel(dc, 8, 8)) << "the window around the controls";
    // The status line (412 x 22) painted on its own: its text is short and
    // on the left.
    SendMessageW(g_text, WM_PRINT, (WPARAM)dc, PRF_CLIENT | PRF_ERASEBKGND);
    for (POINT p : {POINT{404, 1}, POINT{404, 11}, POINT{404, 21}, POINT{300, 11}})
        EXPECT_EQ(window, GetPixel(dc, p.x, p.y)) << p.x << "," << p.y;
    SelectObject(dc, old);
    DeleteObject(bitmap);
    DeleteDC(dc);
}

// A control's place in its window's client area.
static RECT in_client(HWND w)
{
    RECT r;
    GetWindowRect(w, &r);
    MapWindowPoints(NULL, g_win, (POINT *)&r, 2);
    return r;
}

// The window as WM_DPICHANGED leaves it: at the DPI of the monitor it moved
// to, where the system suggests.
static void move_to_dpi(int dpi)
{
    RECT suggested = {40, 30, 40 + MulDiv(460, dpi, 96), 30 + MulDiv(140, dpi, 96)};
    SendMessageW(g_win, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), (LPARAM)&suggested);
}

// With a version installed, the window offers it once the list has not come
// 5 s after it was asked for (the timer's tick stands for the 5 s here); a
// click ends the loop with 0 and the choice. A list in hand by then shows
// nothing. Placed before the tests that end the run: finish_run marks the
// process's one run ended, and an ended run offers nothing.
TEST_F(progress_window, the_installed_version_is_offered_below_the_bar_when_no_list_came)
{
    static vb_home home;
    window_offer(&home, L"1.1");
    RECT before;
    GetWindowRect(g_win, &before);
    SendMessageW(g_win, WM_SETUP_ASKING, 0, 0);
    EXPECT_EQ((HWND)NULL, g_start) << "not before the 5 s";
    SendMessageW(g_win, WM_TIMER, 1, 0);
    ASSERT_NE((HWND)NULL, g_start);
    wchar_t text[128];
    GetWindowTextW(g_start, text, 128);
    EXPECT_STREQ(L"Start Velmorin Builder 1.1", text);
    GetClassNameW(g_start, text, 128);
    EXPECT_EQ(0, _wcsicmp(L"Button", text));
    EXPECT_EQ((DWORD)(WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON),
              (DWORD)GetWindowLongW(g_start, GWL_STYLE) & 0xFFFF00FFu);
    RECT bar = in_client(g_bar), button = in_client(g_start), client, after;
    GetClientRect(g_win, &client);
    GetWindowRect(g_win, &after);
    EXPECT_EQ(bar.left, button.left);
    EXPECT_EQ(bar.bottom + 12, button.top);
    EXPECT_EQ(28, button.bottom - button.top);
    EXPECT_LE(button.bottom + 12, client.bottom) << "the window grew to hold it";
    EXPECT_EQ(before.bottom - before.top + 40, after.bottom - after.top);
    EXPECT_EQ(before.right - before.left, after.right - after.left);
    EXPECT_EQ(before.top, after.top);
    EXPECT_EQ(SendMessageW(g_text, WM_GETFONT, 0, 0), SendMessageW(g_start, WM_GETFONT, 0, 0));

    SendMessageW(g_start, BM_CLICK, 0, 0);
    EXPECT_EQ(0, window_loop());
    EXPECT_EQ(1, window_chose_installed());
    EXPECT_FALSE(IsWindow(g_win));

    // The list in hand before the 5 s are up: no button, and the window as
    // it was.
    ASSERT_EQ(1, window_create(GetModuleHandleW(NULL), SW_HIDE));
    EXPECT_EQ(0, window_chose_installed());
    list_in_hand();
    SendMessageW(g_win, WM_SETUP_ASKING, 0, 0);
    SendMessageW(g_win, WM_TIMER, 1, 0);
    EXPECT_EQ((HWND)NULL, g_start);
    GetWindowRect(g_win, &after);
    EXPECT_EQ(140, after.bottom - after.top);
    window_offer(NULL, NULL);
}

TEST_F(progress_window, the_run_end_closes_the_window_with_its_code_and_closing_early_is_failure)
{
    for (int code : {0, 7, 1}) {
        if (!IsWindow(g_win)) {
            ASSERT_EQ(1, window_create(GetModuleHandleW(NULL), SW_HIDE));
        }
        finish_run(code);
        EXPECT_EQ(code, window_loop()) << "returns once the window is destroyed";
        EXPECT_FALSE(IsWindow(g_win));
    }
    // The user closing the window (WM_CLOSE, as the close button sends) ends
    // the loop as well, without the run's end: that is no success.
    ASSERT_EQ(1, window_create(GetModuleHandleW(NULL), SW_HIDE));
    PostMessageW(g_win, WM_CLOSE, 0, 0);
    EXPECT_EQ(1, window_loop());
    EXPECT_FALSE(IsWindow(g_win));
}

// Every status line the program forms, at its longest: 16 parts, sizes of
// five digits, a three-digit status and the longest wait.
static const wchar_t *const k_longest_lines[] = {
    L"Starting...",
    L"Looking for the latest Velmorin Builder...",
    L"The download server didn't answer (503). Trying again in 999 s...",
    L"Waiting for another Velmorin Builder setup to finish...",
    L"Downloading part 16 of 16 (99999 MB)...",
    L"Downloading part 16 of 16 (99999 MB, 99999 MB already here)...",
    L"Part 16 of 16: the download server didn't answer (503). Trying again in 999 s...",
    L"Part 16 of 16 unchanged: kept from the installed version",
    L"Unpacking part 16 of 16...",
    L"Starting the Velmorin Builder...",
};

// Each line shows whole: the status line, in its own font, is as tall as
// the line wrapped at its width needs, and the bar and the window make room
// for it.
TEST_F(progress_window, every_status_line_fits_at_96_and_144_dpi)
{
    for (int dpi : {96, 144}) {
        if (dpi != 96) {
            DestroyWindow(g_win);
            pump();
            ASSERT_EQ(1, window_create(GetModuleHandleW(NULL), SW_HIDE));
            move_to_dpi(dpi);
        }
        ASSERT_EQ(dpi, window_dpi());
        for (const wchar_t *line : k_longest_lines) {
            status(L"%ls", line);
            pump();
            wchar_t shown[k_status_chars];
            GetWindowTextW(g_text, shown, k_status_chars);
            EXPECT_STREQ(line, shown) << dpi;
            RECT box;
            GetClientRect(g_text, &box);
            HDC dc = GetDC(g_text);
            HGDIOBJ old = SelectObject(dc, (HFONT)SendMessageW(g_text, WM_GETFONT, 0, 0));
            RECT need = {0, 0, box.right, 0};
            DrawTextW(dc, line, -1, &need, DT_CALCRECT | DT_WORDBREAK | DT_EXPANDTABS);
            TEXTMETRICW tm;
            GetTextMetricsW(dc, &tm);
            SelectObject(dc, old);
            ReleaseDC(g_text, dc);
            EXPECT_LE(need.right, box.right) << dpi << " " << testing::PrintToString(line);
            EXPECT_LE(need.bottom, box.bottom) << dpi << " " << testing::PrintToString(line);
            EXPECT_LE(need.bottom, 2 * tm.tmHeight) << "two lines at most: " << dpi;
            RECT text = in_client(g_text), bar = in_client(g_bar), client;
            GetClientRect(g_win, &client);
            EXPECT_GE(bar.top, text.bottom) << dpi;
            EXPECT_LE(bar.bottom, client.bottom) << dpi;
        }
    }
}

// At 144 DPI the window, its controls and its font are 1.5 times their size
// at 96 DPI, with and without a second line of status and the button.
TEST_F(progress_window, sizes_at_144_dpi_are_one_and_a_half_times_those_at_96)
{
    struct {
        int text_height;
        int button_width;
    } cases[] = {{0, 0}, {40, 0}, {0, 200}, {40, 200}};
    for (auto &c : cases) {
        window_layout at96, at144;
        lay_out_window(96, c.text_height, c.button_width, &at96);
        lay_out_window(144, c.text_height * 3 / 2, c.button_width * 3 / 2, &at144);
        EXPECT_EQ(at96.width * 3 / 2, at144.width);
        EXPECT_EQ(at96.height * 3 / 2, at144.height);
        for (auto pair : {std::make_pair(at96.text, at144.text), std::make_pair(at96.bar, at144.bar),
                          std::make_pair(at96.button, at144.button)}) {
            EXPECT_EQ(pair.first.left * 3 / 2, pair.second.left);
            EXPECT_EQ(pair.first.top * 3 / 2, pair.second.top);
            EXPECT_EQ(pair.first.right * 3 / 2, pair.second.right);
            EXPECT_EQ(pair.first.bottom * 3 / 2, pair.second.bottom);
        }
    }
    window_layout today;
    lay_out_window(96, 0, 0, &today);
    EXPECT_EQ(460, today.width);
    EXPECT_EQ(140, today.height);

    // The window itself, moved to a monitor of 144 DPI.
    move_to_dpi(144);
    RECT r;
    GetWindowRect(g_win, &r);
    EXPECT_EQ(690, r.right - r.left);
    EXPECT_EQ(210, r.bottom - r.top);
    EXPECT_EQ(40, r.left);
    EXPECT_EQ(30, r.top);
    RECT text = in_client(g_text), bar = in_client(g_bar);
    EXPECT_EQ(24, text.left);
    EXPECT_EQ(24, text.top);
    EXPECT_EQ(618, text.right - text.left);
    EXPECT_EQ(33, text.bottom - text.top);
    EXPECT_EQ(24, bar.left);
    EXPECT_EQ(72, bar.top);
    EXPECT_EQ(618, bar.right - bar.left);
    EXPECT_EQ(30, bar.bottom - bar.top);
    LOGFONTW lf;
    ASSERT_EQ((int)sizeof lf, GetObjectW((HFONT)SendMessageW(g_text, WM_GETFONT, 0, 0), sizeof lf, &lf));
    EXPECT_EQ(-23, lf.lfHeight) << "15 px at 96 DPI, rounded";
    EXPECT_STREQ(L"Segoe UI", lf.lfFaceName);
}

} // namespace
