// Commands that show and switch module words: modules, set, level, on, off, filter.
// Single bits change by atomic OR and AND, the level field by compare-and-swap, so a
// concurrent change of another bit of the same word is never lost.
#include "ctlcommands.h"

#include "ctlserver.h"

#include "area/vntrcatomic_p.h"
#include "area/vntrcprivate_p.h"
#include "area/vntrcregistry_p.h"
#include "frontend/vntrcown_p.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <cstring>

namespace VnTrcCtl {
namespace {

QByteArray hexWord(unsigned word)
{
    // Padding to eight digits gives a 32-bit word one fixed width: 0x21 is shown as 0x00000021.
    return "0x" + QByteArray::number(word, 16).rightJustified(8, '0');
}

// "0 \"init\", 5 \"io\"", or "-" when no bit is on.
QByteArray bitsOnList(unsigned word, const BitNames& names)
{
    QByteArray list;
    for (int bit = 0; bit < VnTrcCondition::kBitCount; ++bit)
        if (word & (1u << bit))
            list += (list.isEmpty() ? "" : ", ") + names.label(bit);
    return list.isEmpty() ? QByteArray("-") : list;
}

// The width comes from the longest name in the list, so the columns line up. The word is passed by
// value: the hex form, the level and the bit list all describe the same load, even if another
// process changes the module meanwhile.
void printModuleLine(const ModuleRef& m, unsigned word, const BitNames& names, int width)
{
    print(m.name.leftJustified(width) + "  " + hexWord(word) + "  level "
        + QByteArray::number(levelOf(word)) + "  on: " + bitsOnList(word, names));
}

void printModuleDetails(const ModuleRef& m, unsigned word, const BitNames& names)
{
    print(m.name + "  " + hexWord(word) + "  level " + QByteArray::number(levelOf(word)));
    if (!names.bKnown) {
        print(QByteArray("    (no strings file: bit names unknown)"));
        return;
    }
    for (int bit = 0; bit < VnTrcCondition::kBitCount; ++bit) {
        // A bit that is on but has no name gets no line of its own; it shows only in the hex word
        // of the heading.
        if (!names.named(bit))
            continue;
        const QByteArray state = (word & (1u << bit)) ? "on " : "off";
        QByteArray line = "    " + QByteArray::number(bit).rightJustified(2) + " " + state + "  "
            + names.names[bit];
        if (!names.descriptions[bit].isEmpty())
            line += ": " + names.descriptions[bit];
        print(line);
    }
}

// Why a module of that name cannot be switched yet, for a name the table does not hold.
QByteArray notRegisteredYet(const char* command)
{
    // The text starts with a semicolon because failModule appends it to the error of the lookup.
    // The set command gets its own advice, as it is the one that can register a module through
    // --create.
    QByteArray why = "; it appears when the program that defines it first runs, and keeps its "
                     "bits from then on while the trace area lives";
    if (!std::strcmp(command, "set"))
        return why
            + ": run the program once, or register the module now with 'vntrcctl set --create "
              "MODULE BIT... on', and the program finds its bits set when it registers";
    return why
        + ": run the program once, then switch its bits (or register it with 'vntrcctl set "
          "--create')";
}

bool isUnknownModule(const QByteArray& error)
{
    // The kind of error is known only by the start of its text. If the lookup words this message
    // differently, the advice in failModule disappears and set --create refuses every new name.
    return error.startsWith("unknown module");
}

// Reports why findModuleForgiving found no module.
void failModule(const char* command, QByteArray error)
{
    if (isUnknownModule(error))
        error += notRegisteredYet(command);
    fail(QByteArray(command) + ": " + error);
}

// Finds MODULE or reports it; unknown names are registered only by set --create.
std::optional<ModuleRef> moduleArgument(const char* command, const QByteArray& name)
{
    // The error is reported here, so a caller that gets nothing back only returns Failure and adds
    // no message.
    QByteArray error;
    std::optional<ModuleRef> m = findModuleForgiving(name, error);
    if (!m)
        failModule(command, error);
    return m;
}

// The module names that set --create accepts: those a key bit set can hold.
bool storableModuleName(const QByteArray& name, QByteArray& error)
{
    // The result depends on error being empty at the end, and cmdSet passes in the text left by
    // the failed lookup, so it is cleared first. The UTF-8 test is a round trip: an invalid byte
    // such as 0xFF becomes U+FFFD and comes back as three other bytes, so the comparison fails.
    error.clear();
    if (name.isEmpty())
        error = "a module name cannot be empty";
    else if (QString::fromUtf8(name).toUtf8() != name)
        error = "the module name \"" + escapeControls(name) + "\" is not valid UTF-8";
    return error.isEmpty();
}

// Registers module name in the shared area (its record only: the bits wait there for
// the program that defines the module). Reports and returns nothing when it cannot.
std::optional<ModuleRef> registerModule(const QByteArray& name)
{
    const VnTrcInternal::ModuleRecordResult record
        = VnTrcInternal::findOrAddModule(name.constData());
    // Null bits mean that no record could be had. The message counts the registered modules
    // afresh, and the caller must stop, as there is no word to switch.
    if (!record.bits) {
        fail("set: cannot register module \"" + escapeControls(name)
            + "\": the module table of the trace area is full ("
            + QByteArray::number(allModules().size())
            + " modules registered); only a new trace area has room for more");
        return std::nullopt;
    }
    // With any other outcome nothing is announced, and the caller goes on with the bits of the
    // record it was given.
    if (record.outcome == VnTrcInternal::ModuleRecord::Added) {
        print(escapeControls(name)
            + ": registered (no program has registered it yet; it finds these bits when it "
              "does)");
        // A record stays as long as the area: a mistyped name is worth a word.
        QList<QByteArray> others;
        // The table is read after the registration, so the new name is left out; otherwise it
        // could be suggested as its own closest match.
        for (const ModuleRef& m : allModules())
            if (m.name != name)
                others.append(m.name);
        const QByteArray hint = didYouMean(others, name);
        if (!hint.isEmpty())
            std::fprintf(stderr,
                "vntrcctl: set: note: \"%s\" is a new module (%s); its record stays while "
                "the trace area lives\n",
                escapeControls(name).constData(), escapeControls(hint).constData());
    }
    return ModuleRef { name, record.bits };
}

// Without all, the array holds the bits that are on, named or not. With all, it also holds named
// bits that are off. For word 0x5 with names for bits 0 and 1, the first form lists 0 and 2, the
// second 0, 1 and 2. Bits that are off and unnamed appear in neither.
QJsonArray bitsJson(unsigned word, const BitNames& names, bool all)
{
    QJsonArray bits;
    for (int bit = 0; bit < VnTrcCondition::kBitCount; ++bit) {
        const bool on = (word & (1u << bit)) != 0;
        if (!on && !(all && names.named(bit)))
            continue;
        QJsonObject b;
        b["bit"] = bit;
        // A default QJsonValue is null, so an unnamed bit keeps its name key with a null value and
        // readers find the same keys in each entry.
        b["name"]
            = names.named(bit) ? QJsonValue(QString::fromUtf8(names.names[bit])) : QJsonValue();
        if (all) {
            b["on"] = on;
            b["description"] = QString::fromUtf8(names.descriptions[bit]);
        }
        bits.append(b);
    }
    return bits;
}

// The bitsOn array is there in both forms, and --all adds the longer bits array beside it. The
// word is written as a hex string, in the same form as the text output.
QJsonObject moduleJson(const ModuleRef& m, unsigned word, const BitNames& names, bool all)
{
    QJsonObject o;
    o["name"] = QString::fromUtf8(m.name);
    o["word"] = QString::fromLatin1(hexWord(word));
    o["level"] = levelOf(word);
    o["bitNamesKnown"] = names.bKnown;
    o["bitsOn"] = bitsJson(word, names, false);
    if (all)
        o["bits"] = bitsJson(word, names, true);
    return o;
}

// The sinks of the common flags that the server serves.
constexpr unsigned kServerSinks
    = VnTrcFlag::SinkFile | VnTrcFlag::SinkTraceView | VnTrcFlag::SinkStdout;

bool isCommonFlags(const ModuleRef& m)
{
    // The address is compared, not the name, so the test holds however the module was looked up.
    return m.puBits && m.puBits == &commonFlagsWord();
}

} // namespace

// "BIT<TAB>NAME" for every named bit of one module, for shell completion.
int printBitNames(const QByteArray& module)
{
    const std::optional<ModuleRef> m = moduleArgument("modules", module);
    if (!m)
        return Failure;
    const BitNames names = readBitNames(m->name);
    // A module without a known strings file prints nothing and still succeeds, so completion
    // simply has no candidates.
    for (int bit = 0; names.bKnown && bit < VnTrcCondition::kBitCount; ++bit)
        if (names.named(bit))
            print(QByteArray::number(bit) + '\t' + escapeControls(names.names[bit]));
    return Success;
}

namespace {
// The parser keeps references to these fields from declareModules on and fills them while parsing,
// so they must outlive that function. cmdModules reads them afterwards. The optional tells an
// absent --bit-names from one given with an empty value.
struct ModulesOptions {
    bool all = false;
    bool json = false;
    std::optional<std::string> bitNames;
} g_modules;
} // namespace

void declareModules(CLI::App& app)
{
    app.add_flag("--all", g_modules.all);
    app.add_flag("--json", g_modules.json);
    app.add_option("--bit-names", g_modules.bitNames)->type_name("MODULE");
}

int cmdModules(const Args& args)
{
    if (!args.isEmpty())
        return usage("modules", "unexpected argument \"" + args.first() + '"');
    // This request is answered first and alone: --all and --json have no effect beside it.
    if (g_modules.bitNames)
        return requireArea() ? printBitNames(QByteArray::fromStdString(*g_modules.bitNames))
                             : Failure;
    const bool all = g_modules.all;
    const bool json = g_modules.json;
    if (!requireArea())
        return Failure;
    const QList<ModuleRef> modules = allModules();
    if (json) {
        QJsonArray list;
        // Each word is loaded once, so the fields of one entry agree with each other. The modules
        // are read one after another, so the list as a whole is not a snapshot of one moment.
        for (const ModuleRef& m : modules)
            list.append(moduleJson(m, VnAtomic::load(*m.puBits), readBitNames(m.name), all));
        QJsonObject doc;
        doc["modules"] = list;
        // The indented JSON text already ends with a newline; print would add a second one.
        std::fputs(QJsonDocument(doc).toJson(QJsonDocument::Indented).constData(), stdout);
        return Success;
    }
    int width = 0;
    for (const ModuleRef& m : modules)
        width = std::max(width, int(m.name.size()));
    for (const ModuleRef& m : modules) {
        const unsigned word = VnAtomic::load(*m.puBits);
        const BitNames names = readBitNames(m.name);
        if (all)
            printModuleDetails(m, word, names);
        else
            printModuleLine(m, word, names, width);
    }
    return Success;
}

namespace {
struct SetOptions {
    bool create = false;
} g_set;
} // namespace

void declareSet(CLI::App& app)
{
    app.add_flag("--create", g_set.create);
}

// The steps go from harmless to lasting: the syntax is checked before the area is attached, the
// module and the bits are resolved before anything is registered, and the word changes last. A
// usage error therefore leaves the area's module words as they were.
int cmdSet(const Args& args)
{
    if (args.size() < 3)
        return usage("set", "expects MODULE BIT|NAME|LIST... on|off");
    const std::optional<bool> on = parseSwitch(args.last());
    if (!on)
        return usage("set",
            "the last argument must be on or off (or 1/0, true/false), not \""
                + escapeControls(args.last()) + '"');
    if (!requireArea())
        return Failure;
    QByteArray error;
    std::optional<ModuleRef> m = findModuleForgiving(args[0], error);
    // Only an unknown name may be created; any other lookup error stays an error even with
    // --create. For a module that exists, --create changes nothing.
    const bool create = !m && g_set.create && isUnknownModule(error);
    if (!m && !create) {
        failModule("set", error);
        return Failure;
    }
    const QByteArray name = m ? m->name : args[0];
    if (create && !storableModuleName(name, error))
        return usage("set", "cannot register the module: " + error);
    // The bits are checked before a module is registered, so a wrong bit registers nothing.
    const std::optional<unsigned> mask
        = resolveBits(readBitNames(name), args.mid(1, args.size() - 2), error);
    // The mask is built from the arguments between the module and the switch. For "MODULE 3 5 on"
    // there are four arguments, so mid(1, 2) yields 3 and 5, and the mask is 0x28.
    if (!mask)
        return usage("set", escapeControls(name) + ": " + error);
    // The assignment inside the condition fills m for a new module, so from here on m holds a
    // module on both paths.
    if (create && !(m = registerModule(name)))
        return Failure;
    // With mask 0x28, on sets bits 3 and 5, and off keeps all but those through 0xFFFFFFD7.
    if (*on)
        VnAtomic::orBits(*m->puBits, *mask);
    else
        VnAtomic::andBits(*m->puBits, ~*mask);
    QByteArray bits;
    // The list is rebuilt from the mask, so it is in ascending order and free of repeats: the
    // arguments 5 3 5 are reported as "bits 3,5".
    for (int bit = 0; bit < VnTrcCondition::kBitCount; ++bit)
        if (*mask & (1u << bit))
            bits += (bits.isEmpty() ? "" : ",") + QByteArray::number(bit);
    // The word is loaded again after the change, so it can already show what another process did
    // in between.
    print(m->name + ": bit" + (bits.contains(',') ? "s " : " ") + bits + (*on ? " on" : " off")
        + ", word " + hexWord(VnAtomic::load(*m->puBits)));
    // A sink of the server switched on: the server must run, or nothing arrives.
    if (*on && isCommonFlags(*m) && (*mask & kServerSinks)) {
        // Only sinks named in this call lead here, not ones that were on before. The start comes
        // first and the check after it. If the check fails, its code becomes the exit code, but
        // the bits stay on.
        VnTrcPrivate::startTraceServer();
        const int rc = requireServer("set");
        if (rc == Success && (*mask & VnTrcFlag::SinkTraceView))
            noteWindowWithoutDisplay();
        return rc;
    }
    return Success;
}

int cmdLevel(const Args& args)
{
    if (args.size() != 2)
        return usage("level", "expects MODULE LEVEL");
    // Text that is no number and a number out of range, such as 0 or 9, give the same empty
    // result. The range also makes the later conversion to int lossless.
    const std::optional<long long> level = parseNumber(args[1], 1, 8);
    if (!level)
        return usage("level", "the level must be a number from 1 to 8, not \"" + args[1] + '"');
    if (!requireArea())
        return Failure;
    const std::optional<ModuleRef> m = moduleArgument("level", args[0]);
    if (!m)
        return Failure;
    const unsigned word = switchLevel(*m->puBits, int(*level));
    print(m->name + ": level " + QByteArray::number(*level) + ", word " + hexWord(word));
    return Success;
}

namespace {

// The flag is inverted: TracingOff set means no tracing, so on clears it and off sets it. No other
// bit is touched, so module bits and levels are still there after an off and on.
int centralSwitch(const char* command, const Args& args, bool on)
{
    if (!args.isEmpty())
        return usage(command, "takes no arguments");
    if (!requireArea())
        return Failure;
    unsigned& common = commonFlagsWord();
    if (on)
        VnAtomic::andBits(common, ~VnTrcFlag::TracingOff);
    else
        VnAtomic::orBits(common, VnTrcFlag::TracingOff);
    print(QByteArray("tracing ") + (on ? "on" : "off") + " (common flags "
        + hexWord(VnAtomic::load(common)) + ")");
    return Success;
}

} // namespace

int cmdOn(const Args& args)
{
    return centralSwitch("on", args, true);
}
int cmdOff(const Args& args)
{
    return centralSwitch("off", args, false);
}

int cmdFilter(const Args& args)
{
    // The arguments are turned into a flag and an id before the area is attached. An empty id is
    // what stands for off further down.
    unsigned select = 0;
    std::optional<long long> id;
    if (args.size() == 1 && args[0] == "off") {
        select = 0;
    } else if (args.size() == 2 && (args[0] == "pid" || args[0] == "tid")) {
        select = args[0] == "pid" ? VnTrcFlag::FilterProcess : VnTrcFlag::FilterThread;
        // The upper limit is the largest 32-bit value, so the id fits the unsigned word it is
        // stored in; 0 is refused.
        id = parseNumber(args[1], 1, 0xFFFFFFFFLL);
        if (!id)
            return usage(
                "filter", "the id must be a number from 1 to 4294967295, not \"" + args[1] + '"');
    } else {
        return usage("filter", "expects pid ID, tid ID or off");
    }
    if (!requireArea())
        return Failure;
    unsigned& common = commonFlagsWord();
    const unsigned filters = VnTrcFlag::FilterProcess | VnTrcFlag::FilterThread;
    if (id) {
        // The id first, so the filter never applies to a stale id.
        VnAtomic::store(VnTrcInternal::ownModuleObj()->filterId(), unsigned(*id));
        // Both kinds of filter share one stored id, so the other kind is cleared before the chosen
        // one is set. For pid, filters without select leaves FilterThread, and only that flag is
        // removed; a process filter that was already on stays on throughout.
        VnAtomic::andBits(common, ~(filters & ~select));
        VnAtomic::orBits(common, select);
        print("filter: only "
            + QByteArray(select == VnTrcFlag::FilterProcess ? "process " : "thread ")
            + QByteArray::number(*id) + " traces");
    } else {
        // Only the flags are cleared; the stored id remains and is overwritten by the next pid or
        // tid.
        VnAtomic::andBits(common, ~filters);
        print(QByteArray("filter off"));
    }
    return Success;
}

} // namespace VnTrcCtl
