// Real files and folders for the Windows-side tests: each test gets a fresh
// folder under the Wine prefix's temp folder, removed again afterwards.
#pragma once
#include <string>
#include <windows.h>

std::wstring temp_folder(const wchar_t *tag);
// 1 when anything (a file, a folder, a link) has the name.
bool exists(const std::wstring &path);
void remove_tree(const std::wstring &path);
void write_bytes(const std::wstring &path, const std::string &bytes);
std::string read_bytes(const std::wstring &path);
void make_dirs(const std::wstring &path);
std::wstring widen(const std::string &s);
std::string narrow(const std::wstring &s);
// Sends this process's standard error into a new file: a death test's child
// reports there, and the parent reads the file afterwards.
void errors_to(const std::wstring &path);
// A folder symbolic link made on the Unix side: Wine's CreateSymbolicLinkW
// reports success and makes nothing, while a Unix link shows as a folder with
// FILE_ATTRIBUTE_REPARSE_POINT, as a link does on Windows.
bool make_link(const std::wstring &link, const std::wstring &target);
