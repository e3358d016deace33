// Shared pieces of the commands: messages, parsing, module lookup, bit names.
#include "ctlsupport.h"

#include <unistd.h>

#include "vntrc/vntrcconfig.h"
#include "area/vntrcarea_p.h"
#include "frontend/vntrcown_p.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

namespace VnTrcCtl {

QByteArray escapeControls(const QByteArray& text)
{
    static const char hex[] = "0123456789abcdef";
    QByteArray out;
    out.reserve(text.size());
    for (int i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // C1 controls arrive in UTF-8 as 0xC2 0x80..0x9F.
        const bool c1 = c == 0xC2 && i + 1 < text.size()
                        && static_cast<unsigned char>(text[i + 1]) >= 0x80
                        && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if ((c < 0x20 && c != '\t') || c == 0x7F || c1) {
            const unsigned char shown = c1 ? static_cast<unsigned char>(text[++i]) : c;
            out += "\\x";
            out += hex[shown >> 4];
            out += hex[shown & 0xF];
        } else {
            out += char(c);
        }
    }
    return out;
}

QByteArray terminalSafe(const QByteArray& text)
{
    static const bool tty = isatty(STDOUT_FILENO) == 1;
    return tty ? escapeControls(text) : text;
}

void print(const QByteArray& line)
{
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
}

int fail(const QByteArray& message)
{
    std::fprintf(stderr, "vntrcctl: %s\n", message.constData());
    return Failure;
}

int usage(const char* command, const QByteArray& message)
{
    std::fprintf(stderr, "vntrcctl %s: %s\n(see 'vntrcctl %s --help')\n", command,
        message.constData(), command);
    return UsageError;
}

std::optional<long long> parseNumber(const QByteArray& text, long long min, long long max)
{
    bool ok = false;
    const long long value = text.toLongLong(&ok, 10);
    if (!ok || value < min || value > max)
        return std::nullopt;
    return value;
}

bool requireArea()
{
    if (VnTrcInternal::attached())
        return true;
    fail("no shared trace area is attached (trace directory " + VnTrc::getDirectory().toUtf8()
        + "; see $TMPDIR/VnTrcDebug.txt)");
    return false;
}

std::optional<ModuleRef> findModule(const QByteArray& name)
{
    if (name.isEmpty() || !VnTrcInternal::attached())
        return std::nullopt;
    unsigned* bits = nullptr;
    const char* found = VnTrc::findModule(name.constData(), &bits);
    if (!bits)
        return std::nullopt;
    return ModuleRef { QByteArray(found), bits };
}

QList<ModuleRef> allModules()
{
    QList<ModuleRef> modules;
    if (!VnTrcInternal::attached())
        return modules;
    unsigned* bits = nullptr;
    for (char* name = VnTrc::getFirstModule(&bits); *name; name = VnTrc::getNextModule(name, &bits))
        modules.append(ModuleRef { QByteArray(name), bits });
    return modules;
}

bool BitNames::named(int bit) const
{
    return !names[bit].isEmpty() && names[bit] != "?";
}

QByteArray BitNames::label(int bit) const
{
    QByteArray text = QByteArray::number(bit);
    if (named(bit))
        text += " \"" + names[bit] + '"';
    return text;
}

BitNames readBitNames(const QByteArray& module)
{
    BitNames result;
    unsigned word1 = 0;
    unsigned word2 = 0;
    result.bKnown = VnTrcConfig::readStrings(
        QString::fromUtf8(module), result.names, result.descriptions, word1, word2);
    return result;
}

std::optional<int> resolveBit(const BitNames& names, const QByteArray& spec, QByteArray& error)
{
    bool isNumber = false;
    const long long number = spec.toLongLong(&isNumber, 10);
    if (isNumber) {
        if (number < 0 || number > 27) {
            error = "bit " + spec + " is out of range: bits are numbered 0 to 27";
            return std::nullopt;
        }
        return int(number);
    }
    if (!names.bKnown) {
        error = "bit names of this module are unknown (no strings file): give the bit number";
        return std::nullopt;
    }
    QList<int> matches;
    for (int bit = 0; bit < 28; ++bit)
        if (names.names[bit] == spec)
            matches.append(bit);
    if (matches.isEmpty()) {
        error = "no bit is named \"" + spec + "\" (see 'vntrcctl modules --all')";
        return std::nullopt;
    }
    if (matches.size() > 1) {
        QByteArray list;
        for (int bit : matches)
            list += (list.isEmpty() ? "" : ", ") + QByteArray::number(bit);
        error = "the name \"" + spec + "\" matches bits " + list + ": give the bit number";
        return std::nullopt;
    }
    return matches.first();
}

unsigned updateWord(unsigned& word, unsigned clearMask, unsigned setMask)
{
    std::atomic_ref<unsigned> ref(word);
    unsigned old = ref.load(std::memory_order_relaxed);
    unsigned next = (old & ~clearMask) | setMask;
    while (!ref.compare_exchange_weak(old, next, std::memory_order_relaxed))
        next = (old & ~clearMask) | setMask;
    return next;
}

namespace {
constexpr unsigned kLevelMask = 0x70000000u;
constexpr int kLevelShift = 28;
} // namespace

unsigned switchBit(unsigned& word, int bit, bool on)
{
    const unsigned mask = 1u << (bit & 31);
    if (on)
        VnAtomic::orBits(word, mask);
    else
        VnAtomic::andBits(word, ~mask);
    return VnAtomic::load(word);
}

unsigned switchLevel(unsigned& word, int level)
{
    const int clamped = std::clamp(level, 1, 8);
    return updateWord(word, kLevelMask, unsigned(clamped - 1) << kLevelShift);
}

int levelOf(unsigned word)
{
    return int((word & kLevelMask) >> kLevelShift) + 1;
}

unsigned* commonFlagsWord()
{
    VnTrc* own = VnTrcInternal::ownModuleObj();
    if (!own || !VnTrcInternal::attached())
        return nullptr;
    return &own->commonBits();
}

} // namespace VnTrcCtl
