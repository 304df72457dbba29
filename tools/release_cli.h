// What the commands of velmorin-release share: the messages and exit codes,
// files read, hashed and written whole, counts in words, and the setup's own
// judgement of a list, told field by field. Each command's entry is here too,
// with the file that holds it.
#pragma once
#include <stdio.h>
#include <string>
#include <vector>
#include "text/setup_list.h"
#include "release_check.h"

// Prints "velmorin-release: why" on standard error and returns 1, the exit
// code of a refusal.
int refuse(const std::string &why);
// Prints the usage on standard error and returns 2, the exit code of a wrong use.
int usage();
// The usage lines alone, to the given stream.
void print_usage(FILE *to);

// The whole file into text; false when it cannot be read.
bool read_file(const std::string &path, std::string &text);
// The file's SHA-256 as 64 lowercase hex digits and its size; false when it
// cannot be read.
bool hash_file(const std::string &path, std::string &hex, unsigned long long &size);
// Writes the bytes to path through a temporary file renamed over it, so
// that path is either as it was or whole: 0 when written, else 1 after the
// message that names the file that could not be written.
int write_whole(const std::string &path, const std::string &bytes);
// The last piece of a path or address.
std::string base_name(const std::string &path);
// A pin as people see it in output: enough to tell keys apart.
std::string pin_head(const std::string &pin);
// "1 part", "2 parts": a count in words that agree with it.
std::string counted(unsigned long long n, const char *one, const char *many);

// Why no setup can be asked for the tag with its --tag, "" when one can: the
// characters that the setup's command line reader takes, and the names that
// a version folder may have.
std::string tag_problem(const std::string &tag);
// The rules of the list's names, as messages end them.
extern const char k_run_rule[];
extern const char k_dir_rule[];
extern const char k_rename_rule[];
extern const char k_url_rule[];

// Reads the text as the setup does into list: 0 when the setup accepts it,
// else 1 after the message that names the field, the part and the rule.
int check_text(const std::string &text, setup_list &list);
// Runs the install in memory over the archives (archives[k] is the file of
// part k + 1), printing each finding; 1 when a finding refuses the release.
int simulate(const setup_list &list, const std::vector<std::string> &archives, check_result &r);

// The commands: argv[1] is the command's name. Each returns the exit code.
int make_command(int argc, char **argv);   // make_command.cpp
int check_command(int argc, char **argv);  // check_command.cpp
int keygen_command(int argc, char **argv); // key_commands.cpp
int pin_command(int argc, char **argv);    // key_commands.cpp
