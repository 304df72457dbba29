// The sizes of the buffers that names, paths and addresses travel in, counted
// in elements with the terminating 0. Plain C++, no windows.h: the readers of
// outside input include this too and also build natively.
#pragma once
#include <stddef.h>

// A path in the ordinary form: at most 259 characters (Windows' MAX_PATH).
constexpr unsigned k_path_chars = 260;
// A path in the extended-length form (\\?\...), for the deletion of trees
// whose paths grew past 259 characters.
constexpr unsigned k_long_path_chars = 32768;
// A version tag, and the first line of a version record: at most 127 bytes.
constexpr unsigned k_tag_bytes = 128;
// A download, setup-list or release API address: at most 1023 bytes.
constexpr unsigned k_url_bytes = 1024;
// A SHA-256 digest as 64 lower-case hex digits.
constexpr unsigned k_sha256_text = 65;
// The setup's own command line, as the run keeps it.
constexpr unsigned k_cmdline_chars = 2048;
// A command line the setup starts a program with: the Builder's quoted path,
// a space and the setup's own command line; a game's; tar's with its paths.
constexpr unsigned k_child_line_chars = 4096;
// A status line.
constexpr unsigned k_status_chars = 512;
// A fatal error's message.
constexpr unsigned k_message_chars = 1024;

// The longest folder in which a file (or folder) of this name still has a
// path of at most 259 characters: the folder, a backslash and the name.
template <typename C, size_t N> constexpr size_t room_for(const C (&)[N])
{
    return k_path_chars - 1 - N;
}
