// Module lookup, bit names and the atomic switches of a module word.
#include "vntrcswitching.h"

#include <cstdio>

#include "area/vntrcareaformat_p.h"
#include "area/vntrcstate_p.h"
#include "frontend/vntrcown_p.h"
#include "vntrc/vntrcconfig.h"

#include <QPair>

#include <algorithm>
#include <atomic>
#include <vector>

namespace VnTrcSwitching {

// Needs i < size, since the first byte is read unchecked. The lead byte gives the length and the
// top bits, and each following byte adds six more: E2 80 AE becomes 0x202E. *codePoint is written
// only for a valid sequence.
int utf8Sequence(const char* text, size_t size, size_t i, char32_t* codePoint)
{
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
    const unsigned char c = byte(0);
    if (c < 0x80) {
        *codePoint = c;
        return 1;
    }
    int length = 0;
    char32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        cp = c & 0x07;
    } else {
        return 0; // a continuation byte, 0xC0/0xC1 (overlong) or past 0xF4
    }
    if (i + size_t(length) > size)
        return 0;
    for (int k = 1; k < length; ++k) {
        if ((byte(size_t(k)) & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (byte(size_t(k)) & 0x3F);
    }
    // The smallest code point that needs each length, indexed by length. E0 80 AF decodes to 0x2F,
    // below 0x800, so this overlong form is refused here; its lead byte alone does not show it.
    const char32_t least[] = { 0, 0, 0x80, 0x800, 0x10000 };
    if (cp < least[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    *codePoint = cp;
    return length;
}

bool reordersText(char32_t c)
{
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E)
        || (c >= 0x2066 && c <= 0x2069);
}

// A byte that starts no valid sequence is escaped alone and the scan resumes at the next byte, so
// one broken byte does not swallow the valid text after it.
QByteArray escapeControls(const QByteArray& text)
{
    static const char hex[] = "0123456789abcdef";
    QByteArray out;
    out.reserve(text.size());
    const auto escapeByte = [&](unsigned char b) {
        out += "\\x";
        out += hex[b >> 4];
        out += hex[b & 0xF];
    };
    for (size_t i = 0; i < size_t(text.size());) {
        char32_t cp = 0;
        const int length = utf8Sequence(text.constData(), size_t(text.size()), i, &cp);
        if (length == 0) {
            escapeByte(static_cast<unsigned char>(text.constData()[i]));
            ++i;
            continue;
        }
        if ((cp < 0x20 && cp != '\t') || cp == 0x7F) {
            escapeByte(static_cast<unsigned char>(cp));
        } else if (cp >= 0x80 && cp <= 0x9F) {
            // The two UTF-8 bytes of a C1 character become one escape: C2 9B is shown as \x9b, the
            // same as a lone 9B byte.
            escapeByte(static_cast<unsigned char>(cp)); // C1, shown by its code as before
        } else if (reordersText(cp)) {
            // The characters reordersText accepts lie below 0x10000, so four digits are enough and
            // the text fits shown.
            char shown[16];
            std::snprintf(shown, sizeof shown, "\\u%04x", unsigned(cp));
            out += shown;
        } else {
            out.append(text.constData() + i, qsizetype(length));
        }
        i += size_t(length);
    }
    return out;
}

std::optional<ModuleRef> findModule(const QByteArray& name)
{
    if (name.isEmpty() || !VnTrcInternal::attached())
        return std::nullopt;
    unsigned* bits = nullptr;
    const char* found = VnTrc::findModule(name.constData(), &bits);
    if (!bits)
        return std::nullopt;
    // The name is copied, while puBits points at the module's own word, so a switch through it
    // takes effect there.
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

// bit indexes the array directly, so it must be from 0 to kBitCount - 1.
bool BitNames::named(int bit) const
{
    return !names[bit].isEmpty() && names[bit] != "?";
}

// The name goes in as it is, control characters included; resolveBit escapes the finished label
// before putting it in an error.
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

namespace {

constexpr int kBitCount = VnTrcCondition::kBitCount;
constexpr int kSuggestions = 3;

// Lower-case letters and digits only: "! add: timestamp" -> "addtimestamp".
QByteArray normalized(const QByteArray& text)
{
    QByteArray out;
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        // Bytes from 0x80 up are kept unchanged, so names beyond ASCII still compare, but without
        // case folding.
        if ((u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || u >= 0x80)
            out += c;
        else if (u >= 'A' && u <= 'Z')
            out += char(u - 'A' + 'a');
    }
    return out;
}

// The part of a bit name after its last ": ", which people type on its own.
QByteArray nameTail(const QByteArray& name)
{
    const int colon = name.lastIndexOf(": ");
    return colon < 0 ? name : name.mid(colon + 2);
}

// last goes between the final two items: with " or ", three items read "a", "b" or "c".
QByteArray quotedList(const QList<QByteArray>& items, const char* last)
{
    QByteArray text;
    for (int i = 0; i < items.size(); ++i) {
        if (i > 0)
            text += i + 1 == items.size() ? last : ", ";
        text += '"' + escapeControls(items[i]) + '"';
    }
    return text;
}

// The named bits whose names pass the test, at the first tier that finds any.
QList<int> matchBits(const BitNames& names, const QByteArray& given)
{
    // Each tier runs only when the one before found nothing. With bits named "io" and "iostat",
    // "IO" matches just the first in the second tier and never gets to the prefixes. Several bits
    // may match in one tier; the caller decides what that means.
    QList<int> found;
    for (int bit = 0; bit < kBitCount; ++bit)
        if (!names.names[bit].isEmpty() && names.names[bit] == given)
            found.append(bit);
    if (!found.isEmpty())
        return found;
    const QByteArray typed = normalized(given);
    // Text of punctuation alone normalizes to nothing, and an empty prefix would match every named
    // bit.
    if (typed.isEmpty())
        return found;
    for (int bit = 0; bit < kBitCount; ++bit)
        if (names.named(bit)
            && (normalized(names.names[bit]) == typed
                || normalized(nameTail(names.names[bit])) == typed))
            found.append(bit);
    if (!found.isEmpty())
        return found;
    for (int bit = 0; bit < kBitCount; ++bit)
        if (names.named(bit)
            && (normalized(names.names[bit]).startsWith(typed)
                || normalized(nameTail(names.names[bit])).startsWith(typed)))
            found.append(bit);
    return found;
}

// Has three outcomes: nothing when text is not a number, -1 with error set when the number is out
// of range, else the bit. Callers must test for -1, because it comes in a filled optional.
std::optional<int> bitNumber(const QByteArray& text, QByteArray& error)
{
    bool isNumber = false;
    const long long number = text.toLongLong(&isNumber, 10);
    if (!isNumber)
        return std::nullopt;
    if (number < 0 || number >= kBitCount) {
        error = "bit " + text + " is out of range: bits are numbered 0 to "
            + QByteArray::number(kBitCount - 1);
        return -1;
    }
    return int(number);
}

} // namespace

// Levenshtein distance with a single row kept: after step i, row[j] is the distance between the
// first i bytes of a and the first j bytes of b. "tiem" and "tim" give 1.
int editDistance(const QByteArray& a, const QByteArray& b)
{
    std::vector<int> row(size_t(b.size()) + 1);
    for (int j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (int i = 1; i <= a.size(); ++i) {
        // diagonal keeps the previous row's value at j - 1, which is already overwritten in row
        // when position j needs it.
        int diagonal = row[0];
        row[0] = i;
        for (int j = 1; j <= b.size(); ++j) {
            const int above = row[j];
            row[j] = std::min(
                { row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1) });
            diagonal = above;
        }
    }
    return row[b.size()];
}

QByteArray didYouMean(const QList<QByteArray>& candidates, const QByteArray& typed)
{
    const QByteArray key = normalized(typed);
    QList<QPair<int, QByteArray>> scored;
    for (const QByteArray& c : candidates) {
        // Also against the beginning of the name: people type the start of a name.
        const QByteArray full = normalized(c);
        const QByteArray tail = normalized(nameTail(c));
        int d = std::min(editDistance(key, full), editDistance(key, tail));
        // Beginnings of about the typed length are compared at a cost of 1 more, so a whole name
        // wins over an equally close beginning. "tiem" is far from "timestamp" as a whole but 1
        // edit from "tim", which makes 2 and is still accepted.
        for (int length = std::max(1, int(key.size()) - 1); length <= key.size() + 1; ++length)
            d = std::min({ d, editDistance(key, full.left(length)) + 1,
                editDistance(key, tail.left(length)) + 1 });
        // Keys of up to 8 bytes may differ by 2, longer ones by a third of their length: 12 bytes
        // allow 4.
        if (d <= std::max(2, int(key.size()) / 3))
            scored.append({ d, c });
    }
    // The stable sort keeps equally close candidates in the order they were given.
    std::stable_sort(scored.begin(), scored.end(),
        [](const auto& a, const auto& b) { return a.first < b.first; });
    QList<QByteArray> best;
    for (const auto& s : scored)
        if (best.size() < kSuggestions && !best.contains(s.second))
            best.append(s.second);
    return best.isEmpty() ? QByteArray() : "did you mean " + quotedList(best, " or ") + "?";
}

std::optional<int> resolveBit(const BitNames& names, const QByteArray& given, QByteArray& error)
{
    // A number is tried first and never looked up as a name, so bits can be given without a
    // strings file. At -1 bitNumber has already set error.
    if (const std::optional<int> number = bitNumber(given, error))
        return *number < 0 ? std::nullopt : number;
    if (!names.bKnown) {
        error = "bit names of this module are unknown (no strings file): give the bit number";
        return std::nullopt;
    }
    const QList<int> matches = matchBits(names, given);
    if (matches.isEmpty()) {
        QList<QByteArray> all;
        for (int bit = 0; bit < kBitCount; ++bit)
            if (names.named(bit))
                all.append(names.names[bit]);
        const QByteArray hint = didYouMean(all, given);
        error = "no bit is named \"" + escapeControls(given) + "\" ("
            + (hint.isEmpty() ? QByteArray("see 'vntrcctl modules --all'") : hint) + ")";
        return std::nullopt;
    }
    // Several matches are refused, since taking the first could switch a bit the user did not
    // mean.
    if (matches.size() > 1) {
        QByteArray list;
        for (int bit : matches)
            list += (list.isEmpty() ? "" : ", ") + escapeControls(names.label(bit));
        error = "the name \"" + escapeControls(given) + "\" matches bits " + list
            + ": give more of the name or the bit number";
        return std::nullopt;
    }
    return matches.first();
}

std::optional<unsigned> resolveBits(
    const BitNames& names, const QList<QByteArray>& givenArgs, QByteArray& error)
{
    // Bits gather here over all arguments: "0,1,3-5" gives 0x3B. The first item that fails ends
    // the call with nothing, so a partly built mask is never returned. No arguments give 0.
    unsigned mask = 0;
    for (const QByteArray& given : givenArgs) {
        // A whole name first: bit names may hold commas and dashes themselves.
        QByteArray ignored;
        if (names.bKnown && !given.contains(',') && bitNumber(given, ignored) == std::nullopt
            && matchBits(names, given).size() == 1) {
            mask |= 1u << matchBits(names, given).first();
            continue;
        }
        for (const QByteArray& rawItem : given.split(',')) {
            const QByteArray item = rawItem.trimmed();
            // The search starts at index 1 so that the minus of "-3" stays with the number, which
            // resolveBit then reports as out of range.
            const int dash = item.indexOf('-', 1);
            QByteArray rangeError;
            // A range needs a number on both sides, so "read-write" falls through to the name
            // lookup. An end that is out of range still counts as a number here: "3-99" fails as a
            // range and is not tried as a name.
            if (dash > 0 && bitNumber(item.left(dash), rangeError)
                && bitNumber(item.mid(dash + 1), rangeError)) {
                // The ends are read again, now with the caller's error, which the test above left
                // untouched.
                const std::optional<int> from = bitNumber(item.left(dash), error);
                const std::optional<int> to = bitNumber(item.mid(dash + 1), error);
                if (*from < 0 || *to < 0)
                    return std::nullopt;
                if (*from > *to) {
                    error = "the range " + item + " runs backwards";
                    return std::nullopt;
                }
                for (int bit = *from; bit <= *to; ++bit)
                    mask |= 1u << bit;
                continue;
            }
            // An empty item, as in "1,,2", resolves to no bit and fails the whole call.
            const std::optional<int> bit = resolveBit(names, item, error);
            if (!bit)
                return std::nullopt;
            mask |= 1u << *bit;
        }
    }
    return mask;
}

std::optional<bool> parseSwitch(const QByteArray& text)
{
    const QByteArray t = text.toLower();
    if (t == "on" || t == "1" || t == "true" || t == "yes")
        return true;
    if (t == "off" || t == "0" || t == "false" || t == "no")
        return false;
    return std::nullopt;
}

std::optional<ModuleRef> findModuleForgiving(const QByteArray& name, QByteArray& error)
{
    // The exact name goes first, so modules that differ only in case can each still be reached.
    if (std::optional<ModuleRef> exact = findModule(name))
        return exact;
    const QList<ModuleRef> modules = allModules();
    QList<ModuleRef> sameIgnoringCase;
    QList<QByteArray> allNames;
    for (const ModuleRef& m : modules) {
        allNames.append(m.name);
        if (m.name.toLower() == name.toLower())
            sameIgnoringCase.append(m);
    }
    if (sameIgnoringCase.size() == 1)
        return sameIgnoringCase.first();
    if (sameIgnoringCase.size() > 1) {
        QList<QByteArray> names;
        for (const ModuleRef& m : sameIgnoringCase)
            names.append(m.name);
        error = "module \"" + escapeControls(name)
            + "\" is ambiguous: " + quotedList(names, " and ") + " differ only in case";
        return std::nullopt;
    }
    const QByteArray hint = didYouMean(allNames, name);
    error = "unknown module \"" + escapeControls(name) + "\" ("
        + (hint.isEmpty()
                ? QByteArray("modules appear when a process registers them; see 'vntrcctl modules'")
                : hint)
        + ")";
    return std::nullopt;
}

unsigned updateWord(unsigned& word, unsigned clearMask, unsigned setMask)
{
    std::atomic_ref<unsigned> ref(word);
    unsigned old = ref.load(std::memory_order_relaxed);
    // Clearing comes before setting, so a bit in both masks ends up set.
    unsigned next = (old & ~clearMask) | setMask;
    // A failed exchange puts the current value in old, so next is worked out again from it and the
    // other writer's change is kept. The weak form may also fail when nothing changed; the loop
    // covers both.
    while (!ref.compare_exchange_weak(old, next, std::memory_order_relaxed))
        next = (old & ~clearMask) | setMask;
    return next;
}

namespace {
using VnTrcCondition::kLevelMask;
using VnTrcCondition::kLevelShift;
} // namespace

unsigned switchBit(unsigned& word, int bit, bool on)
{
    // The & 31 keeps the shift defined for any int; numbers past 31 wrap, so 33 means bit 1.
    const unsigned mask = 1u << (bit & 31);
    if (on)
        VnAtomic::orBits(word, mask);
    else
        VnAtomic::andBits(word, ~mask);
    // The word is loaded again after the change, so the result may already hold another writer's
    // switches. updateWord instead returns exactly the value it stored.
    return VnAtomic::load(word);
}

unsigned switchLevel(unsigned& word, int level)
{
    // Levels 1 to 8 are stored as 0 to 7: 12 is clamped to 8 and stored as 7. The whole field
    // changes in one exchange, because clearing and setting it in two steps would show other
    // threads a wrong level in between.
    const int clamped = std::clamp(level, 1, 8);
    return updateWord(word, kLevelMask, unsigned(clamped - 1) << kLevelShift);
}

int levelOf(unsigned word)
{
    // Adds back the 1 that switchLevel takes off, so a field of zero reads as level 1.
    return int((word & kLevelMask) >> kLevelShift) + 1;
}

} // namespace VnTrcSwitching
