// Release tooling for the people who publish releases: the command line of
// velmorin-release and its commands' dispatch. pack writes a part's zip so
// that the same files always give the same bytes (pack.cpp); make writes a
// release's setup list and the maps of its archives (make_command.cpp);
// check holds a finished list against the archives beside it
// (check_command.cpp); keygen and pin keep the publisher's key
// (key_commands.cpp). Every name, checksum and address goes through the very
// code that the setup reads the list with, and make and check run the
// install in memory over the archives' entries (release_check.cpp), so a
// release that would install broken is refused before users try it.
//
//   velmorin-release pack ARCHIVE PATH...
//   velmorin-release make --tag TAG --run RUN --base URL [--out FILE] [--sign KEYFILE]
//                         --part ARCHIVE DIR RENAME_FROM RENAME_TO ...
//   velmorin-release check [--dir FOLDER] [--key PIN]... [--exe EXE [--ca ROOTS]] [LIST]
//   velmorin-release keygen KEYFILE
//   velmorin-release pin KEYFILE
//   velmorin-release --help | --version
//
// Exit codes: 0 done (warnings may have been printed), 1 refused (nothing
// written), 2 usage. Help and the version go to standard output, since they
// were asked for; a wrong use prints the usage on standard error.
#include <string.h>
#include "pack.h"
#include "release_cli.h"

namespace
{

int help()
{
    printf("velmorin-release %s: packs, makes, signs and checks a release of the Velmorin Builder.\n\n",
           VELMORIN_FILE_VERSION);
    print_usage(stdout);
    printf("\n"
           "  pack    writes ARCHIVE, a zip of the files and folders at PATH..., named as given (run it in the\n"
           "          staging folder); the same files always give the same bytes\n"
           "  make    writes the setup list (FILE, velmorin-setup.txt by default) and beside each archive its map.\n"
           "          TAG: letters, digits and . _ - (what a setup's --tag takes); RUN: the Builder's exe in the\n"
           "          version folder; URL: the https:// address the archives and maps are uploaded under; DIR: \".\"\n"
           "          for the version folder; RENAME_FROM, RENAME_TO: the archive's top folder and its name in\n"
           "          the version, \"-\" for none. --sign signs the list with KEYFILE, at the time\n"
           "          SOURCE_DATE_EPOCH gives, else now\n"
           "  check   holds LIST against the archives and maps in FOLDER (default: the list's folder), runs the\n"
           "          install in memory and reports every problem; --key PIN (or \"CURRENT,NEW\") refuses a list\n"
           "          that no given pin signed; --exe checks the exe's Authenticode signature against ROOTS\n"
           "  keygen  makes the publisher's key in KEYFILE, a new file, and prints its pin on the last line\n"
           "  pin     prints the pin of the key in KEYFILE, as setups are built with it (VELMORIN_LIST_KEYS)\n"
           "\n"
           "Exit codes: 0 done (warnings may have been printed), 1 refused (nothing written), 2 usage.\n");
    return 0;
}

bool asks_help(const char *arg)
{
    return strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0;
}

int pack_command(int argc, char **argv)
{
    if (argc < 4)
        return usage();
    for (int i = 2; i < argc; i++)
        if (argv[i][0] == '-')
            return usage();
    std::vector<std::string> paths(argv + 3, argv + argc);
    pack_result r;
    std::string why = pack_zip(argv[2], paths, &r);
    if (!why.empty())
        return refuse(why);
    printf("%s: %s and %s, %llu bytes\n", argv[2], counted(r.files, "file", "files").c_str(),
           counted(r.folders, "folder", "folders").c_str(), r.bytes);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return usage();
    const char *command = argv[1];
    if (asks_help(command) || strcmp(command, "help") == 0)
        return argc == 2 || strcmp(command, "help") == 0 ? help() : usage();
    if (strcmp(command, "--version") == 0) {
        if (argc != 2)
            return usage();
        printf("velmorin-release %s\n", VELMORIN_FILE_VERSION);
        return 0;
    }
    static const struct {
        const char *name;
        int (*run)(int argc, char **argv);
    } commands[] = {{"pack", pack_command},
                    {"make", make_command},
                    {"check", check_command},
                    {"keygen", keygen_command},
                    {"pin", pin_command}};
    for (const auto &c : commands) {
        if (strcmp(command, c.name) != 0)
            continue;
        // "COMMAND --help" anywhere: no value of an option is "--help".
        for (int i = 2; i < argc; i++)
            if (strcmp(argv[i], "--help") == 0 || (i == 2 && asks_help(argv[i])))
                return help();
        return c.run(argc, argv);
    }
    return usage();
}
