// The entry: setup_main reads the command line, makes the home ready,
// and runs the install (or only the launch) with the window or without it.
// Apart from wWinMain (main.cpp), so that tests link all that the exe runs.
#include "app/app.h"
#include "text/cmdline_text.h"
#include "app/version.h"
#include "base/crash_point.h"
#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include <stdlib.h>
#include <wchar.h>
#include "home/home.h"
#include "home/home_make.h"
#include "text/home_text.h"
#include "home/layout.h"
#include "install/install.h"
#include "install/lent.h"
#include "launch/launch.h"

static const wchar_t k_home_message[] =
    L"The Builder home is unavailable or its portable marker is invalid. For a new portable install, put "
    L"this setup in a writable folder and start it with --portable.";

static char16_t *u16(wchar_t *s)
{
    return reinterpret_cast<char16_t *>(s);
}

static const char16_t *u16(const wchar_t *s)
{
    return reinterpret_cast<const char16_t *>(s);
}

static int play(const char16_t *args)
{
    while (*args == u' ')
        args++;
    wchar_t folder[k_path_chars];
    play_folder(args + 6, u16(folder));
    wchar_t line[k_child_line_chars];
    format_text(line, k_child_line_chars, L"\"%ls\\bin\\velmorin.exe\"", folder);
    _wputenv_s(L"VELMORIN_NO_UPDATE_CHECK", L"1");
    HANDLE game;
    if (!folder[0] || !start_process(line, folder, NULL, 0, &game)) {
        log_line(L"--play: no built game in \"%ls\"", folder);
        say_error(L"No built game to start. Build it first (the game folder needs bin\\velmorin.exe).");
        return 1;
    }
    DWORD code;
    int ok = wait_process(game, &code);
    log_line(L"--play: %ls ended with %ld", line, ok ? (long)code : -1L);
    return ok ? (int)code : 1;
}

// Starts the installed Builder of the home (NULL: none) with launch_installed:
// 1 when it started, 0 when the run goes on without it, -1 when the run ends
// (shown): in a portable home a path that does not fit ends it, since the
// user chose where that home lies and must hear so.
static int launch_or_stop(const vb_home *home, const wchar_t *args)
{
    // A run stopped hard in the middle of an update may have left the
    // installed version without folders it lent: they go back first.
    if (home)
        heal_home(home->path);
    int started = launch_installed(home, args);
    if (started < 0 && home && home->portable) {
        show_failure(path_too_long(1, L"").message());
        return -1;
    }
    return started > 0;
}

void installed_tag(const vb_home *home, wchar_t tag[k_tag_bytes])
{
    tag[0] = 0;
    home_layout layout;
    wchar_t version[k_path_chars], proof[k_path_chars], lent[k_path_chars], exe[k_path_chars];
    char name[k_tag_bytes];
    if (!home || !lay_out_home(home->path, home->portable, &layout).ok())
        return;
    current_tag(layout.versions, name);
    wchar_t wide[k_tag_bytes];
    if (!name[0] || !utf8_to_wide(name, wide, k_tag_bytes))
        return;
    if (!version_path(&layout, wide, version).ok() || !in_version(&layout, version, k_installed_name, proof).ok() ||
        !in_version(&layout, version, k_lent_name, lent).ok() ||
        !in_version(&layout, version, L"VelmorinBuilder\\VelmorinBuilder.exe", exe).ok())
        return;
    // A version that lent folders to an update is not whole until it has
    // them back; one without installed.txt was never finished.
    DWORD installed = GetFileAttributesW(proof);
    if (installed == INVALID_FILE_ATTRIBUTES || (installed & FILE_ATTRIBUTE_DIRECTORY) ||
        GetFileAttributesW(lent) != INVALID_FILE_ATTRIBUTES || !builder_ready(exe))
        return;
    wcscpy_s(tag, k_tag_bytes, wide);
}

// The user chose the installed Builder over the run (the window's button, or
// Yes in the failure's box): started as --launch starts it, with the setup's
// own arguments; the window is gone by now.
static int start_installed_instead(const vb_home *home, const wchar_t *args)
{
    // The run got as far as starting the Builder it installed: that one is
    // the Builder of this start.
    if (!claim_builder_start()) {
        log_line(L"the run was starting the Builder it installed: no second Builder is started");
        return 0;
    }
    if (launch_installed(home, args) > 0)
        return 0;
    show_failure(L"The installed Velmorin Builder could not be started. Run the setup again to repair it.");
    return 1;
}

// The first lines of an install run's log: the setup, its mode and
// arguments, and the home.
static void log_run_start(const wchar_t *self, const setup_options *options, const vb_home *home)
{
    log_line(L"VelmorinBuilder-Setup " VELMORIN_FILE_VERSION L" at %ls, %ls%ls; arguments: %ls", self,
             options->launch ? L"--launch" : L"install", options->headless ? L", headless" : L"",
             reinterpret_cast<const wchar_t *>(options->args));
    if (home)
        // The kind decides what the setup may touch there (a folder chosen
        // by hand may hold the user's own files), so the supporter reads it
        // first, then how the folder was found.
        log_line(L"home %ls: %ls, %hs", home->path,
                 home->portable  ? L"a portable home"
                 : home->by_hand ? L"a folder chosen by hand"
                                 : L"the per-user home",
                 home->how ? home->how : "found by discovery");
    else
        log_line(L"no usable home");
}

static int game_launcher(const vb_home *home, const wchar_t *self)
{
    wchar_t folder[k_path_chars];
    wcscpy_s(folder, ARRAYSIZE(folder), self);
    cut_last_piece(folder);
    wchar_t args[k_cmdline_chars];
    format_text(args, k_cmdline_chars, L"--launch \"%ls\"", folder);
    int launched = launch_or_stop(home, args);
    if (launched != 0)
        return launched > 0 ? 0 : 1;
    wchar_t game[k_path_chars];
    wchar_t line[k_child_line_chars];
    int fits = home_path(game, L"%ls\\bin\\velmorin.exe", folder) >= 0;
    if (!fits && home && home->portable) {
        show_failure(path_too_long(1, game).message());
        return 1;
    }
    if (fits) {
        format_text(line, k_child_line_chars, L"\"%ls\"", game);
        if (start_process(line, folder, NULL, 0, NULL)) {
            log_line(L"game launcher: started %ls", line);
            return 0;
        }
    }
    log_line(L"game launcher: no game at %ls\\bin\\velmorin.exe", folder);
    MessageBoxW(NULL,
                L"The game (bin\\velmorin.exe) is missing from this folder. Build it again with the Velmorin "
                L"Builder.",
                L"Velmorin", MB_ICONERROR | MB_OK);
    return 1;
}

int setup_main(HINSTANCE inst, const wchar_t *cmdline, int show)
{
    // Libraries come from the system folder only, never from the folder that
    // holds the setup (often Downloads, where anyone can drop a DLL).
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    // The only reading of the command line; the worker gets the record.
    static setup_options options;
    read_options(u16(cmdline ? cmdline : L""), &options);
    report_init(options.headless);
    int portable = options.portable;
    if (options.play) {
        log_to(NULL, NULL);
        return play(options.args);
    }
    if (options.headless)
        show = SW_HIDE;

    wchar_t self[k_path_chars];
    DWORD n = GetModuleFileNameW(NULL, self, k_path_chars);
    int self_ok = n >= 1 && n < k_path_chars;
    if (!self_ok)
        self[0] = 0;
    const wchar_t *name = wcsrchr(self, L'\\');
    name = name ? name + 1 : self;
    int game = self_ok && _wcsicmp(name, L"velmorin.exe") == 0;

    // The run's home: chosen here, once, and handed to the worker.
    static install_request request;
    request.options = &options;
    request.home_ok = choose_home(&request.home, portable, self, self_ok, game);
    if (!request.home_ok)
        memset(&request.home, 0, sizeof request.home);
    const vb_home *home = request.home_ok ? &request.home : NULL;
    log_to(home ? home->path : NULL, k_log_name);

    if (game && !options.dashes)
        return game_launcher(home, self);
    if (options.launch) {
        int launched = launch_or_stop(home, reinterpret_cast<const wchar_t *>(options.args));
        if (launched != 0)
            return launched > 0 ? 0 : 1;
        log_line(L"--launch: no complete installed Builder in %ls; installing", home ? home->path : L"(none)");
    }
    log_run_start(self, &options, home);
    if (!home) {
        show_failure(k_home_message);
        return 1;
    }

    if (!window_create(inst, show)) {
        show_failure(failure(L"The setup window could not be created (error %lu).", GetLastError()).message());
        return 1;
    }
    // Decided before the worker starts: from then on it may move the home's
    // folders, and the window's thread reads none of them while it does.
    if (!options.headless) {
        wchar_t tag[k_tag_bytes];
        installed_tag(home, tag);
        window_offer(home, tag);
    }
    HANDLE worker = CreateThread(NULL, 0, work, &request, 0, NULL);
    if (!worker) {
        show_failure(failure(L"The setup could not start its work (error %lu).", GetLastError()).message());
        return 1;
    }
    int code = window_loop();
    // The user closed the window, or chose the installed Builder, while the
    // run went on: what it borrowed from the installed version goes back
    // before the process ends, and the run moves nothing after that.
    if (!run_ended() && WaitForSingleObject(worker, 0) == WAIT_TIMEOUT)
        abandon_run(window_chose_installed() ? L"the run was given up for the installed Builder"
                                             : L"the window was closed before the run ended");
    CloseHandle(worker);
    if (window_chose_installed())
        return start_installed_instead(home, reinterpret_cast<const wchar_t *>(options.args));
    return code;
}
