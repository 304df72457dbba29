// Starts a program with an exact command line, the way Explorer or a shell on
// Windows would, and reports how it ended.
//
// Why not "wine setup.exe args...": Wine joins its Unix arguments into a
// command line with its own quoting, so tabs, quotes, leading blanks and long
// lines would not reach the program as the test wrote them. Here the test
// writes the whole line into an order file and CreateProcessW gets it verbatim.
//
// Usage: launch.exe ORDERFILE   (a Windows path; the order file is UTF-8)
//
// The order is a sequence of NUL-terminated key and value strings:
//   app        program to start (lpApplicationName); empty for none
//   line       the command line, exactly
//   dir        working folder; absent: the launcher's own
//   stdin, stdout, stderr
//              a file for that standard handle (stdin is opened for reading,
//              the others are created empty); a handle without a key is
//              null, so an order without any of the three starts the program
//              with no standard handles at all, as Explorer does
//   set        "NAME=VALUE" put into the environment the program inherits
//   unset      "NAME" removed from it
//   show       wShowWindow value passed with STARTF_USESHOWWINDOW
//   timeout_ms how long to wait for the program (default 30000); after that
//              it and everything it started are ended
//   drain_ms   after the program ended, how long to wait for the processes it
//              started (default 10000). 0: do not wait and leave them running.
//   begun      file created just before the program is started, so that a
//              launcher that failed can be told apart from one that started
//              the program
//   result     file that receives the outcome as one JSON object:
//              {"started","error","pid","exit","timed_out",
//               "drained"}
//
// The program runs in a job object, so that the launcher can tell when its
// children (a Builder or game stand-in) are done and a test reads their
// records only after they are complete, and so that nothing a test started
// outlives it.
#include "tool_json.h"

struct order {
    const wchar_t *app;
    const wchar_t *line;
    const wchar_t *dir;
    const wchar_t *in;
    const wchar_t *out;
    const wchar_t *err;
    const wchar_t *result;
    const wchar_t *begun;
    int has_show;
    WORD show;
    DWORD timeout_ms;
    DWORD drain_ms;
};

static void die(const char *what)
{
    char msg[256];
    _snprintf(msg, sizeof msg - 1, "launch: %s (error %lu)\n", what, (unsigned long)GetLastError());
    msg[sizeof msg - 1] = 0;
    DWORD done;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), msg, (DWORD)strlen(msg), &done, NULL);
    ExitProcess(2);
}

static wchar_t *read_order(const wchar_t *path, size_t *units)
{
    HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (h == INVALID_HANDLE_VALUE)
        die("cannot open the order file");
    DWORD size = GetFileSize(h, NULL);
    char *bytes = (char *)malloc(size + 1);
    DWORD got = 0;
    if (!bytes || !ReadFile(h, bytes, size, &got, NULL) || got != size)
        die("cannot read the order file");
    CloseHandle(h);
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes, (int)size, NULL, 0);
    if (n <= 0 && size > 0)
        die("the order file is not UTF-8");
    wchar_t *w = (wchar_t *)calloc((size_t)n + 1, sizeof(wchar_t));
    if (!w)
        die("out of memory");
    if (size > 0)
        MultiByteToWideChar(CP_UTF8, 0, bytes, (int)size, w, n);
    free(bytes);
    *units = (size_t)n;
    return w;
}

static void parse_order(wchar_t *w, size_t units, order *s)
{
    memset(s, 0, sizeof *s);
    s->timeout_ms = 30000;
    s->drain_ms = 10000;
    size_t i = 0;
    while (i < units) {
        const wchar_t *key = w + i;
        i += wcslen(key) + 1;
        if (i > units)
            die("an order key has no value");
        wchar_t *value = w + i;
        i += wcslen(value) + 1;
        if (!wcscmp(key, L"app"))
            s->app = value[0] ? value : NULL;
        else if (!wcscmp(key, L"line"))
            s->line = value;
        else if (!wcscmp(key, L"dir"))
            s->dir = value;
        else if (!wcscmp(key, L"stdin"))
            s->in = value;
        else if (!wcscmp(key, L"stdout"))
            s->out = value;
        else if (!wcscmp(key, L"stderr"))
            s->err = value;
        else if (!wcscmp(key, L"result"))
            s->result = value;
        else if (!wcscmp(key, L"begun"))
            s->begun = value;
        else if (!wcscmp(key, L"timeout_ms"))
            s->timeout_ms = wcstoul(value, NULL, 10);
        else if (!wcscmp(key, L"drain_ms"))
            s->drain_ms = wcstoul(value, NULL, 10);
        else if (!wcscmp(key, L"show")) {
            s->has_show = 1;
            s->show = (WORD)wcstoul(value, NULL, 10);
        } else if (!wcscmp(key, L"set")) {
            wchar_t *eq = wcschr(value + 1, L'='); // a name may start with '='
            if (!eq)
                die("a set entry has no '='");
            *eq = 0;
            if (!SetEnvironmentVariableW(value, eq + 1))
                die("cannot set a variable");
        } else if (!wcscmp(key, L"unset")) {
            SetEnvironmentVariableW(value, NULL);
        } else
            die("unknown order key");
    }
    if (!s->line || !s->result)
        die("the order needs a line and a result");
}

static HANDLE open_std(const wchar_t *path, int input)
{
    if (!path)
        return NULL;
    SECURITY_ATTRIBUTES sa = {sizeof sa, NULL, TRUE};
    HANDLE h = input ? CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, NULL)
                     : CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, CREATE_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, NULL);
    if (h == INVALID_HANDLE_VALUE)
        die("cannot open a standard handle file");
    return h;
}

static DWORD job_active(HANDLE job)
{
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info;
    memset(&info, 0, sizeof info);
    if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info, NULL))
        return (DWORD)-1;
    return info.ActiveProcesses;
}

static void write_result(const order *s, int started, DWORD error, DWORD pid, DWORD code, int timed_out, int drained)
{
    json_buf b = {0, 0, 0};
    json_fmt(&b, "{\"started\":%s,\"error\":%lu,\"pid\":%lu,\"exit\":%lu,\"timed_out\":%s,", started ? "true" : "false",
             (unsigned long)error, (unsigned long)pid, (unsigned long)code, timed_out ? "true" : "false");
    json_fmt(&b, "\"drained\":%s}\n", drained ? "true" : "false");
    HANDLE h = CreateFileW(s->result, GENERIC_WRITE, FILE_SHARE_READ, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (h == INVALID_HANDLE_VALUE)
        die("cannot write the result file");
    json_write(&b, h);
    CloseHandle(h);
    free(b.p);
}

int main(void)
{
    // The order file's path is the rest of the launcher's own command line.
    wchar_t *cl = GetCommandLineW();
    if (*cl == L'"') {
        cl = wcschr(cl + 1, L'"');
        cl = cl ? cl + 1 : (wchar_t *)L"";
    } else {
        while (*cl && *cl != L' ' && *cl != L'\t')
            cl++;
    }
    while (*cl == L' ' || *cl == L'\t')
        cl++;
    wchar_t path[1024];
    wcsncpy(path, cl, 1023);
    path[1023] = 0;
    size_t n = wcslen(path);
    while (n && (path[n - 1] == L' ' || path[n - 1] == L'"'))
        path[--n] = 0;
    if (path[0] == L'"')
        memmove(path, path + 1, n * sizeof(wchar_t));

    size_t units = 0;
    wchar_t *text = read_order(path, &units);
    order s;
    parse_order(text, units, &s);

    HANDLE job = CreateJobObjectW(NULL, NULL);
    if (!job)
        die("cannot create a job object");
    if (s.drain_ms) {
        // Whatever is left when the launcher goes is ended with it.
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION lim;
        memset(&lim, 0, sizeof lim);
        lim.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        SetInformationJobObject(job, JobObjectExtendedLimitInformation, &lim, sizeof lim);
    }

    STARTUPINFOW si;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = open_std(s.in, 1);
    si.hStdOutput = open_std(s.out, 0);
    si.hStdError = open_std(s.err, 0);
    if (s.has_show) {
        si.dwFlags |= STARTF_USESHOWWINDOW;
        si.wShowWindow = s.show;
    }
    PROCESS_INFORMATION pi;
    memset(&pi, 0, sizeof pi);
    // CreateProcessW may write into the command line buffer: give it a copy.
    size_t line_len = wcslen(s.line);
    wchar_t *line = (wchar_t *)calloc(line_len + 1, sizeof(wchar_t));
    if (!line)
        die("out of memory");
    memcpy(line, s.line, line_len * sizeof(wchar_t));
    if (s.begun) {
        HANDLE h = CreateFileW(s.begun, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
        if (h == INVALID_HANDLE_VALUE)
            die("cannot write the begun file");
        CloseHandle(h);
    }
    BOOL ok = CreateProcessW(s.app, line, NULL, NULL, TRUE, CREATE_SUSPENDED, NULL, s.dir, &si, &pi);
    if (!ok) {
        write_result(&s, 0, GetLastError(), 0, 0, 0, 1);
        return 0;
    }
    if (si.hStdInput)
        CloseHandle(si.hStdInput);
    if (si.hStdOutput)
        CloseHandle(si.hStdOutput);
    if (si.hStdError)
        CloseHandle(si.hStdError);
    if (!AssignProcessToJobObject(job, pi.hProcess)) {
        TerminateProcess(pi.hProcess, 1);
        die("cannot put the program into the job");
    }
    ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);

    int timed_out = WaitForSingleObject(pi.hProcess, s.timeout_ms) != WAIT_OBJECT_0;
    if (timed_out) {
        TerminateJobObject(job, 259);
        WaitForSingleObject(pi.hProcess, 5000);
    }
    DWORD code = 0;
    if (!GetExitCodeProcess(pi.hProcess, &code))
        code = (DWORD)-1;
    int drained = 0;
    if (s.drain_ms && !timed_out) {
        DWORD start = GetTickCount();
        while (job_active(job) != 0 && GetTickCount() - start < s.drain_ms)
            Sleep(10);
        drained = job_active(job) == 0;
        if (!drained)
            TerminateJobObject(job, 259);
    }
    write_result(&s, 1, 0, pi.dwProcessId, code, timed_out, drained);
    CloseHandle(pi.hProcess);
    return 0;
}
