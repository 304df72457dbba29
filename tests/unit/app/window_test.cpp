#include <gtest/gtest.h>
#include "app/app.h"
#include <commctrl.h>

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

} // namespace
