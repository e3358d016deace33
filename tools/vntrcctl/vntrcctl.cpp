// vntrcctl: the control tool of the tracing system. Lists modules and their bits,
// switches bits, levels, the central switch and the filters, loads, saves and activates
// key-bit-set files, reads and sets the output settings and shows the state of the
// shared trace area. Every change goes through the library's own operations on the
// shared area that this process attaches to when the library loads.
#include "ctlcommands.h"

#include <cstdio>
#include <cstring>

namespace {

using namespace VnTrcCtl;

struct Command {
    const char* name;
    int (*run)(const Args& args);
    const char* synopsis;
    const char* help;
};

const Command kCommands[] = {
    { "modules", cmdModules, "modules [--all] | modules --bit-names MODULE",
        "Lists every module of the shared area: name, bits word, level and the bits that are\n"
        "on, with their names from the module's strings file.\n"
        "  --all                  list every named bit of each module with its state and\n"
        "                         description\n"
        "  --bit-names MODULE     one line \"BIT<TAB>NAME\" per named bit (shell completion)\n" },
    { "set", cmdSet, "set MODULE BIT|NAME on|off",
        "Switches one trace bit of a registered module. BIT is a number from 0 to 27; NAME is\n"
        "a bit name that must match exactly one bit of the module (quote names with blanks).\n"
        "The bits of module \"VNTrc\" are the common flags, e.g.\n"
        "  vntrcctl set VNTrc \"! datasink: file\" on\n" },
    { "level", cmdLevel, "level MODULE LEVEL",
        "Sets the level of a registered module, 1 (most important only) to 8 (everything).\n"
        "A statement of level L is traced when L <= the module's level.\n" },
    { "on", cmdOn, "on", "Central switch: clears \"! tracing off\", so switched-on bits trace.\n" },
    { "off", cmdOff, "off", "Central switch: sets \"! tracing off\"; no statement traces.\n" },
    { "filter", cmdFilter, "filter pid|tid ID | filter off",
        "Lets only one process (pid) or one thread (tid, the kernel thread id) trace, or\n"
        "switches the filter off again.\n" },
    { "save", cmdSave, "save [--trace-file] FILE",
        "Writes the running configuration (every module's bits and level, with bit names and\n"
        "descriptions as comments) to the key-bit-set file FILE.\n"
        "  --trace-file   also write the trace file path (FileSinkPath)\n" },
    { "load", cmdLoad, "load [--dry-run] FILE",
        "Loads the key-bit-set file FILE: every module is switched off, then exactly the bits\n"
        "and levels of the file are switched on; its output settings are stored. FILE must\n"
        "exist (a relative path is taken from the current directory). Prints what was\n"
        "loaded and warns about lines it cannot use and modules that no process registered.\n"
        "  --dry-run   show the words and settings that would change; change nothing\n" },
    { "activate", cmdActivate, "activate [FILE]",
        "Loads FILE, or without it the default key bit set \"vntrc_keybitset.ini\" of the\n"
        "configuration directory, then starts the trace server if needed, switches the file\n"
        "sink on and tracing on.\n" },
    { "deactivate", cmdDeactivate, "deactivate",
        "Switches every module off and tells the trace server to end.\n" },
    { "backup", cmdBackup, "backup [--force]",
        "Saves the running configuration, output settings included, as the backup\n"
        "\"vntrc_keybitset.bak\". An existing backup is kept unless --force is given.\n" },
    { "restore", cmdRestore, "restore", "Loads the backup and removes it.\n" },
    { "settings", cmdSettings, "settings | settings set NAME VALUE",
        "Shows the output settings: the live copies in the shared area and the values stored\n"
        "in the settings file. 'settings set' changes one; the names are VN_TRC_SHM_BUFFER_SIZE,\n"
        "VN_TRC_FILESIZE, VN_TRC_TRACE_NUM_FILES, VN_TRC_EXTENDED_BITS (0..3),\n"
        "VN_TRC_FILE_QUEUE_SIZE, VN_TRC_STDOUT_QUEUE_SIZE, VN_TRC_TRACE_VIEW_HISTORY_SIZE,\n"
        "VN_TRC_TRACE_VIEW_QUEUE_SIZE, VN_TRC_TRACE_FILE, VN_TRC_SYSLOG_TARGET (unix:/dev/log,\n"
        "udp://HOST:PORT, tcp://HOST:PORT, or \"\" for off), VN_TRC_JOURNAL (0 or 1) and\n"
        "VN_TRC_FORWARD_QUEUE_SIZE (KiB). A running trace server is told to read them again.\n" },
    { "log", cmdLog, "log [OPTIONS]",
        "Prints the trace: the trace file of the output settings (VN_TRC_TRACE_FILE) with its\n"
        "rotations, oldest first. Filters combine; markers (lost, dropped lines) always pass.\n"
        "  --file PATH        read PATH (and PATH.1, PATH.2, ...) instead\n"
        "  -f, --follow       keep printing new lines, across rotations (like tail -F);\n"
        "                     starts with the last 10 lines unless -n says otherwise\n"
        "  -n, --lines N      only the last N lines (that pass the filters)\n"
        "  -m, --module M     lines of module M (case-insensitive; repeat for several)\n"
        "  --level N          lines of level N or more important (1..8)\n"
        "  --pid ID|NAME      lines of that process id (or process name)\n"
        "  --tid ID           lines of that thread id\n"
        "  --grep TEXT        lines whose message contains TEXT\n"
        "  -E, --regex RE     lines whose message matches the regular expression RE\n"
        "  -i, --ignore-case  --grep and --regex ignore case\n"
        "  --since T, --until T  lines from/until T: HH:MM[:SS[.mmm]], optionally after\n"
        "                     YYYY-MM-DD (the date counts for lines that carry one)\n"
        "  --json             one JSON object per line, the items as fields; markers as\n"
        "                     {\"marker\": \"lost\"} etc.\n"
        "  --no-prefix        leave out the prefix items (host, module, time, ...)\n"
        "Filters on an item drop the lines that lack it (e.g. --level needs the\n"
        "\"! add: traceBit/traceLevel\" suffix). On a terminal, control characters are\n"
        "shown escaped.\n" },
    { "status", cmdStatus, "status",
        "Shows the area file, its size, line slots, ring fill, writers in flight, whether a\n"
        "trace server is present, the filter id and the common flag bits that are on.\n" },
};

void printProgramHelp()
{
    std::printf("Usage: vntrcctl COMMAND [ARGUMENTS]\n"
                "Controls the machine-wide trace: modules, bits, levels, key bit sets, output\n"
                "settings. Works on the shared area of the trace directory given by VN_HMI_DIRS.\n"
                "\nCommands:\n");
    for (const Command& c : kCommands)
        std::printf("  %s\n", c.synopsis);
    std::printf("\n'vntrcctl COMMAND --help' describes a command. Exit status: 0 success,\n"
                "1 failure, 2 wrong usage.\n");
}

void printCommandHelp(const Command& c)
{
    std::printf("Usage: vntrcctl %s\n%s", c.synopsis, c.help);
}

bool isHelp(const char* arg)
{
    return !std::strcmp(arg, "--help") || !std::strcmp(arg, "-h");
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        printProgramHelp();
        return UsageError;
    }
    if (isHelp(argv[1]) || !std::strcmp(argv[1], "help")) {
        if (argc > 2)
            for (const Command& c : kCommands)
                if (!std::strcmp(argv[2], c.name)) {
                    printCommandHelp(c);
                    return Success;
                }
        printProgramHelp();
        return Success;
    }
    if (!std::strcmp(argv[1], "--version")) {
        std::printf("vntrcctl %s\n", VNTRC_PROJECT_VERSION);
        return Success;
    }
    for (const Command& c : kCommands) {
        if (std::strcmp(argv[1], c.name) != 0)
            continue;
        Args args;
        for (int i = 2; i < argc; ++i) {
            if (isHelp(argv[i])) {
                printCommandHelp(c);
                return Success;
            }
            args.append(QByteArray(argv[i]));
        }
        const int rc = c.run(args);
        std::fflush(stdout);
        return rc;
    }
    std::fprintf(stderr, "vntrcctl: unknown command \"%s\" (see 'vntrcctl --help')\n", argv[1]);
    return UsageError;
}
