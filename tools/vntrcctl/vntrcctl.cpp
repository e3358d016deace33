// vntrcctl: the control tool of the tracing system. Lists modules and their bits,
// switches bits, levels, the central switch and the filters, loads, saves and activates
// key-bit-set files, reads and sets the output settings and shows the state of the
// shared trace area. Every change goes through the library's own operations on the
// shared area, which this process attaches to once the command is known to need it: a
// command that only reads attaches only to an area that exists.
#include "ctlcommands.h"
#include "ctlserver.h"
#include "ctltracedir.h"

#include "load/vntrcload_p.h"

#include <cstdio>
#include <cstring>

namespace {

using namespace VnTrcCtl;

// Runs before the library's initialisers: the library's load then leaves the attach to
// main, which first looks at the trace directory.
void deferLibraryLoad(int, char**, char**)
{
    // The dynamic loader calls this before any constructor has run, in this program or in a shared
    // library. Code added here must therefore not use objects with static initialisers, its own or
    // the library's.
    VnTrcInternal::deferLoad();
}
// Entries of .preinit_array run ahead of the initialisers of every loaded shared library; an
// ordinary static constructor of this program would come after them, too late to defer the load.
// The linker accepts this section only in an executable, so the entry cannot move into a shared
// library. Nothing refers to the pointer by name: "used" keeps the compiler from dropping it.
__attribute__((section(".preinit_array"), used)) void (*const kDeferLibraryLoad)(
    int, char**, char**)
    = deferLibraryLoad;

// One row of the command table. Rows are filled by position, so a new or moved field means
// changing every row of kCommands.
struct Command {
    // Compared exactly, case included. areaUse() picks a command's access by the same text, so a
    // renamed command must be renamed there too, or it falls through to AreaUse::Change.
    const char* name;
    // Called with the arguments the parser leaves over, once the trace directory is ready; the
    // result becomes the exit status of the process.
    int (*run)(const Args& args);
    DeclareOptions declare; // nullptr: the command has no options
    // Starts with the command's name and has no line end: printCommandHelp() puts "Usage: vntrcctl
    // " before it and the line end after it.
    const char* synopsis;
    // The first line must stand alone as a summary, since the program help shows only that. The
    // text ends with a line end of its own, because nothing is printed after it.
    const char* help;
};

// The order here is the order in the program help and in --help-all. A new command that only reads
// needs an entry in areaUse() as well.
const Command kCommands[] = {
    { "modules", cmdModules, declareModules,
        "modules [--all] [--json] | modules --bit-names MODULE",
        "Lists the modules with their bits word, level and the bits that are on.\n"
        "Names of the bits come from each module's strings file.\n"
        "  --all                list every named bit of each module with its state and\n"
        "                       description\n"
        "  --json               one JSON document (fields in docs/vntrcctl.md)\n"
        "  --bit-names MODULE   one line \"BIT<TAB>NAME\" per named bit (shell completion)\n" },
    { "set", cmdSet, declareSet, "set [--create] MODULE BIT|NAME|LIST... on|off",
        "Switches trace bits of a registered module on or off.\n"
        "MODULE matches ignoring case when that is unique. BIT is a number from 0 to 27; NAME\n"
        "a bit name, matched ignoring case, blanks and punctuation, as a whole, as the part\n"
        "after its last \": \" or as a unique beginning of either; LIST is bits, ranges and\n"
        "names separated by commas (\"0,1,3-5\"). on/off may also be 1/0 or true/false.\n"
        "The bits of module \"VNTrc\" are the common flags, e.g.\n"
        "  vntrcctl set VNTrc \"! datasink: file\" on     (or: set vntrc file on)\n"
        "  vntrcctl set VNTrc timestamp \"module name\" on\n"
        "Switching on a sink that the trace server serves (file, traceView, stdout) starts\n"
        "the server when none runs; the command fails, saying why, when none comes up.\n"
        "  --create   register MODULE when no program has registered it yet (its name\n"
        "             exactly as given, bits by number): the program finds the bits set\n"
        "             when it registers the module later, while the trace area lives\n" },
    { "level", cmdLevel, nullptr, "level MODULE LEVEL",
        "Sets the level of a registered module, 1 (most important only) to 8 (everything).\n"
        "A statement of level L is traced when L <= the module's level; the bits stay.\n" },
    { "on", cmdOn, nullptr, "on",
        "Central switch: clears \"! tracing off\", so switched-on bits trace.\n" },
    { "off", cmdOff, nullptr, "off",
        "Central switch: sets \"! tracing off\"; no statement traces.\n" },
    { "filter", cmdFilter, nullptr, "filter pid|tid ID | filter off",
        "Lets only one process (pid) or one thread (tid) trace, or lifts the filter.\n"
        "The thread id is the kernel's thread id.\n" },
    { "save", cmdSave, declareSave, "save [--trace-file] FILE",
        "Writes the running configuration to the key-bit-set file FILE.\n"
        "Every module's bits and level are written, with bit names and descriptions as comments.\n"
        "  --trace-file   also write the trace file path (FileSinkPath)\n" },
    { "load", cmdLoad, declareLoad, "load [--dry-run] FILE",
        "Loads the key-bit-set file FILE: every module off, then on as the file says.\n"
        "Its output settings are stored. FILE must exist (a relative path is taken from the\n"
        "current directory). Prints what was loaded and warns about lines it cannot use and\n"
        "modules that no process registered.\n"
        "  --dry-run   show the words and settings that would change; change nothing\n" },
    { "activate", cmdActivate, nullptr, "activate [FILE]",
        "Loads a key bit set, switches the file sink and tracing on, starts the server.\n"
        "Without FILE the default key bit set \"vntrc_keybitset.ini\" of the configuration\n"
        "directory is loaded. Fails, saying why, when no trace server comes up.\n" },
    { "deactivate", cmdDeactivate, nullptr, "deactivate",
        "Switches every module off and tells the trace server to end.\n" },
    { "backup", cmdBackup, declareBackup, "backup [--force]",
        "Saves the running configuration, output settings included, as the backup.\n"
        "The backup is \"vntrc_keybitset.bak\"; an existing one is kept unless --force is "
        "given.\n" },
    { "restore", cmdRestore, nullptr, "restore", "Loads the backup and removes it.\n" },
    { "settings", cmdSettings, nullptr, "settings | settings set NAME VALUE",
        "Shows the output settings, or changes one with 'settings set'.\n"
        "Shown are the live copies in the shared area and the values stored in the settings\n"
        "file; a setting that is not stored shows the default in effect, marked \"(default)\".\n"
        "The names are VN_TRC_SHM_BUFFER_SIZE,\n"
        "VN_TRC_FILESIZE, VN_TRC_TRACE_NUM_FILES, VN_TRC_EXTENDED_BITS (0..3),\n"
        "VN_TRC_FILE_QUEUE_SIZE, VN_TRC_STDOUT_QUEUE_SIZE, VN_TRC_TRACE_VIEW_HISTORY_SIZE,\n"
        "VN_TRC_TRACE_VIEW_QUEUE_SIZE, VN_TRC_TRACE_FILE, VN_TRC_SYSLOG_TARGET (unix:/dev/log,\n"
        "udp://HOST:PORT, tcp://HOST:PORT, or \"\" for off), VN_TRC_JOURNAL (0 or 1) and\n"
        "VN_TRC_FORWARD_QUEUE_SIZE (KiB). A running trace server is told to read them again.\n" },
    { "log", cmdLog, declareLog, "log [OPTIONS]",
        "Prints the trace: the trace file of the output settings (VN_TRC_TRACE_FILE) with its\n"
        "rotations, oldest first. Filters combine; markers (lost, dropped lines) always pass.\n"
        "  --file PATH        read PATH (and PATH.1, PATH.2, ...) instead; a central\n"
        "                     collector's file of RFC 5424 messages (one a line) too;\n"
        "                     repeat for several files, merged into one time order\n"
        "  --host NAME        lines of host NAME (case-insensitive; repeat or give\n"
        "                     NAME,NAME for several)\n"
        "  -f, --follow       keep printing new lines, across rotations (like tail -F);\n"
        "                     starts with the last 10 lines unless -n says otherwise\n"
        "  -n, --lines N      only the last N lines (that pass the filters), read from\n"
        "                     the end of the files\n"
        "  -r, --reverse      newest first\n"
        "  -m, --module M     lines of module M (case-insensitive; repeat for several)\n"
        "  --level N          lines of level N or more important (1..8)\n"
        "  --pid ID|NAME      lines of that process id (or process name)\n"
        "  --tid ID           lines of that thread id\n"
        "  --grep TEXT        lines whose message contains TEXT\n"
        "  -E, --regex RE     lines whose message matches the regular expression RE\n"
        "  -i, --ignore-case  --grep and --regex ignore case\n"
        "  --since T, --until T  lines from/until T: now, today, yesterday, \"5 min ago\"\n"
        "                     (s, min, h, d, w; also -5min), ISO 8601 as 2026-12-25T10:00[:SS]\n"
        "                     with or without a zone (Z, +01:00; a blank for T), YYYY-MM-DD\n"
        "                     (its midnight), or HH:MM[:SS[.mmm]] (that time on any day).\n"
        "                     The lines carry their process's local time; a line without a\n"
        "                     date is put on its day by the files' dates\n"
        "  -o, --output MODE  short (the lines as written), cat (the message only), json\n"
        "                     (one object per line), json-pretty, verbose (every item)\n"
        "  --json             the same as -o json; markers as {\"marker\": \"lost\"} etc.\n"
        "  --utc              JSON and verbose times in UTC (else local time, with offset)\n"
        "  --no-prefix        leave out the prefix items (host, module, time, ...)\n"
        "  --no-pager         on a terminal, print directly instead of through the pager\n"
        "On a terminal the lines go through a pager (less -FRX, or the command in\n"
        "VNTRC_PAGER or PAGER, split at blanks, \"\" or \"cat\" for none), level 1 in red,\n"
        "level 2 in yellow, markers inverse (NO_COLOR: no colour), control characters\n"
        "escaped. Filters on an item drop the lines that lack it (e.g. --level needs the\n"
        "\"! add: traceBit/traceLevel\" suffix).\n" },
    { "status", cmdStatus, declareStatus, "status [--json]",
        "Shows the state of the shared area and of the trace server.\n"
        "Area file, size, line slots, ring fill, writers in flight; the server's pid, trace\n"
        "file, lines read, places marked lost and last drain; the filter id and the common\n"
        "flag bits that are on. Exits 1, saying why, when no trace server runs.\n"
        "  --json   one JSON document (fields in docs/vntrcctl.md)\n" },
};

const char kShortUsage[] = "Usage: vntrcctl COMMAND [ARGUMENTS]   (see 'vntrcctl --help')\n";

// The first line of a command's help says what it does.
QByteArray summary(const Command& c)
{
    // For "restore" the line end is the last character, so the summary is the whole text without
    // it; for "level" it is the part up to "the bits stay."'s preceding line.
    const char* end = std::strchr(c.help, '\n');
    // The length leaves the line end out, since printProgramHelp() adds its own. A text without
    // one is taken whole.
    return end ? QByteArray(c.help, int(end - c.help)) : QByteArray(c.help);
}

// Goes to stdout, as help that was asked for; the short usage after a mistake goes to stderr
// instead.
void printProgramHelp()
{
    // This text is itself the printf format, as is the closing one below: a percent sign added to
    // either must be doubled.
    std::printf("Usage: vntrcctl COMMAND [ARGUMENTS]\n"
                "Controls the machine-wide trace: modules, bits, levels, key bit sets, output\n"
                "settings. Works on the shared area of the trace directory given by VN_HMI_DIRS.\n"
                "\nCommands:\n");
    // Names are padded to 12 columns. The longest now is "deactivate" with 10; one longer than 12
    // would push its summary out of line.
    for (const Command& c : kCommands)
        std::printf("  %-12s %s\n", c.name, summary(c).constData());
    std::printf("\n'vntrcctl COMMAND --help' describes a command ('vntrcctl --help-all' every\n"
                "one), 'vntrcctl --version' shows the "
                "version. Options take GNU forms: --lines=2, -n2, bundled flags (-fi), '--'\n"
                "before arguments that start with '-'.\n"
                "Exit status: 0 success, 1 failure, 2 wrong usage (a command line that cannot\n"
                "be right: unknown option, bit 28, level 0, ...).\n"
                "A command that changes the area makes the trace directory inside the HMI\n"
                "directory; one whose HMI directory is missing (a typo in VN_HMI_DIRS?) is\n"
                "refused unless VNTRC_CREATE_DIRS=1 is set.\n");
}

void printCommandHelp(const Command& c)
{
    // Synopsis and help are passed as arguments, not as the format, so a percent sign in the table
    // prints as it stands.
    std::printf("Usage: vntrcctl %s\n%s", c.synopsis, c.help);
}

// Used for the first argument of the program only. Help asked for after a command name is found by
// CommandLine and answered in runCommand().
bool isHelp(const char* arg)
{
    return !std::strcmp(arg, "--help") || !std::strcmp(arg, "-h");
}

// How a command uses the shared area: only reading, it must not create one.
AreaUse areaUse(const Command& c, const CommandLine& line)
{
    // The log reads trace files and the output settings, never the shared area.
    if (!std::strcmp(c.name, "log"))
        return AreaUse::None;
    // save and backup count as readers because the configuration they write goes to a file of its
    // own; with no area there is nothing to save, and Read makes them fail instead of creating an
    // empty one.
    for (const char* reader : { "modules", "status", "save", "backup" })
        if (!std::strcmp(c.name, reader))
            return AreaUse::Read;
    // "settings" alone reads, "settings set NAME VALUE" changes. The list is tested for being
    // empty first, because first() must not be called on an empty list.
    if (!std::strcmp(c.name, "settings"))
        return !line.arguments().isEmpty() && line.arguments().first() == "set" ? AreaUse::Change
                                                                                : AreaUse::Read;
    // A dry run promises to change nothing, and that includes not creating the trace directory.
    // The name is tested first, so the option is looked up only on a line parsed for load.
    if (!std::strcmp(c.name, "load") && line.app().count("--dry-run"))
        return AreaUse::Read;
    // Whatever is not named above may create the trace directory, for example set, on, restore or
    // a load without --dry-run. A reading command forgotten above would therefore create one too.
    return AreaUse::Change;
}

// The match is exact, so "Set" or "sta" finds nothing and main() answers with a suggestion. The
// pointer leads into the static table and stays valid for the whole run.
const Command* findCommand(const char* name)
{
    for (const Command& c : kCommands)
        if (!std::strcmp(name, c.name))
            return &c;
    return nullptr;
}

// argc and argv start after the command's name. The order matters: the line is parsed and judged
// before the trace directory is touched, so neither a help request nor a wrong command line
// creates anything.
int runCommand(const Command& c, int argc, char** argv)
{
    const CommandLine line(c.name, argc, argv, c.declare);
    setSynopsis(c.synopsis);
    // Asked before ok(), so a line that wants help gets it and exits with Success even where the
    // rest of the line would be refused.
    if (line.wantsHelp()) {
        printCommandHelp(c);
        return Success;
    }
    if (!line.ok())
        return line.usageError();
    // The library's load was put off at program start; this is the step after which it attaches,
    // so nothing before it may rely on the shared area. A failure has been reported by then and
    // only its code is passed on.
    if (const int rc = prepareTraceDirectory(c.name, areaUse(c, line)); rc != Success)
        return rc;
    const int rc = c.run(line.arguments());
    // Buffered output goes out here, before main() returns and the exit-time destructors run.
    std::fflush(stdout);
    return rc;
}

} // namespace

// Help and version are answered without runCommand(), the only caller of prepareTraceDirectory()
// here, so they work with no usable trace directory.
int main(int argc, char** argv)
{
    // Must come first: everything below reads argv[1].
    if (argc < 2) {
        std::fputs(kShortUsage, stderr);
        return UsageError;
    }
    if (isHelp(argv[1]) || !std::strcmp(argv[1], "help")) {
        // "help set" and "--help set" both print the help of set. A name that matches no command
        // falls through to the program help, also with Success.
        if (argc > 2)
            for (const Command& c : kCommands)
                if (!std::strcmp(argv[2], c.name)) {
                    printCommandHelp(c);
                    return Success;
                }
        printProgramHelp();
        return Success;
    }
    if (!std::strcmp(argv[1], "--help-all")) {
        // Every command's help in one text (the man page is made from it).
        printProgramHelp();
        for (const Command& c : kCommands) {
            std::printf("\n");
            printCommandHelp(c);
        }
        return Success;
    }
    if (!std::strcmp(argv[1], "--version")) {
        std::printf("vntrcctl %s\n", VNTRC_PROJECT_VERSION);
        return Success;
    }
    // The program name and the command are skipped: for "vntrcctl set VNTrc 3 on" argc is 5, and
    // the command gets 3 arguments starting at "VNTrc".
    if (const Command* c = findCommand(argv[1]))
        return runCommand(*c, argc - 2, argv + 2);
    // Decides only the wording and the candidates for the hint. An empty first argument has the
    // terminating zero here and counts as a command.
    const bool option = argv[1][0] == '-';
    QList<QByteArray> names;
    if (option)
        names = { "--help", "--version" };
    else
        for (const Command& c : kCommands)
            names.append(c.name);
    // An empty result means there is no suggestion, and the brackets are then left out of the
    // message.
    const QByteArray hint = didYouMean(names, argv[1]);
    // The user's text is escaped so that control characters in it do not reach the terminal. The
    // constData() pointers belong to temporaries that live until the end of this statement, so
    // they must not be stored in variables ahead of the call.
    std::fprintf(stderr, "vntrcctl: unknown %s \"%s\"%s\n%s", option ? "option" : "command",
        escapeControls(argv[1]).constData(),
        hint.isEmpty() ? "" : (" (" + escapeControls(hint) + ")").constData(), kShortUsage);
    return UsageError;
}
