// Switching the modules of the shared trace area, shared by vntrcctl and the trace-view
// window: module lookup, the bit names of a module, resolving a bit given by number or
// name, and the atomic switches of a module word. Error texts are made for people and
// have control characters of the shared names escaped.
//
// Threading: the lookups read the shared area and the strings files without locks, as
// every process does; the switches are atomic and may run in any thread.
#pragma once

#include "vntrc/vntrccondition.h"

#include <QByteArray>
#include <QList>

#include <optional>

namespace VnTrcSwitching {

// Text from the shared area, a strings file or a trace line with its control
// characters (C0, DEL, C1 in UTF-8) shown as "\xNN" (tab stays), every byte that is
// not part of valid UTF-8 (a lone 0x9b is a terminal's CSI) as "\xNN" too, and the
// characters that reorder text on screen (bidirectional embeddings, overrides and
// isolates, U+202E ...) as "\u202e".
QByteArray escapeControls(const QByteArray& text);

// The length of the valid UTF-8 sequence at text[i] (1..4) and its code point, or 0
// for a byte that does not start one (overlong forms, surrogates and code points past
// U+10FFFF are not valid).
int utf8Sequence(const char* text, size_t size, size_t i, char32_t* codePoint);
// Characters that change the order or direction in which a terminal shows text.
bool reordersText(char32_t c);

// A module record of the shared area, found by its exact name.
struct ModuleRef {
    QByteArray name;
    unsigned* puBits = nullptr;
};
// The module of that name, or nothing (the caller reports).
std::optional<ModuleRef> findModule(const QByteArray& name);
// Every module of the table in table order.
QList<ModuleRef> allModules();
// The module of that name: exact, else the one module whose name matches ignoring case.
// Nothing with the reason (and the closest names) in error.
std::optional<ModuleRef> findModuleForgiving(const QByteArray& name, QByteArray& error);

// The bit names and descriptions of a module, from its strings file.
struct BitNames {
    bool bKnown = false; // the strings file was read
    QByteArray names[VnTrcCondition::kBitCount];
    QByteArray descriptions[VnTrcCondition::kBitCount];

    // True when bit i has a name of its own (not empty, not "?").
    bool named(int bit) const;
    // "3 \"io\"", or "3" for a bit without a name.
    QByteArray label(int bit) const;
};
BitNames readBitNames(const QByteArray& module);

// Resolves BIT|NAME of a module: a number 0..27, or a bit name. Names match exactly,
// else ignoring case, blanks and punctuation, as the whole name or as the part after
// its last ": " ("timestamp" for "! add: timestamp"), else as a unique prefix of either.
// Returns the bit, or nothing with the reason (and the closest names) in error.
std::optional<int> resolveBit(const BitNames& names, const QByteArray& given, QByteArray& error);
// Several bits: each argument is a bit as above or a list of numbers, ranges and names
// separated by commas ("0,1,3-5"). Returns the mask of the bits, or nothing with error.
std::optional<unsigned> resolveBits(
    const BitNames& names, const QList<QByteArray>& givenArgs, QByteArray& error);
// on/off/1/0/true/false/yes/no, in any case.
std::optional<bool> parseSwitch(const QByteArray& text);

// Edit distance (insertions, deletions, substitutions) of two byte strings.
int editDistance(const QByteArray& a, const QByteArray& b);
// "did you mean "a" or "b"?" for the candidates closest to typed, "" when none is close.
QByteArray didYouMean(const QList<QByteArray>& candidates, const QByteArray& typed);

// Atomic read-modify-write of a shared word: the new value is (old AND NOT clearMask)
// OR setMask, applied with compare-and-swap so that concurrent changes of other bits
// are kept. Returns the new value.
unsigned updateWord(unsigned& word, unsigned clearMask, unsigned setMask);
// The switches of a module word. A bit changes by atomic OR or AND, the level field
// (1..8) by updateWord, so that a concurrent change of another bit of the word is never
// lost. Both return the new word.
unsigned switchBit(unsigned& word, int bit, bool on);
unsigned switchLevel(unsigned& word, int level);
// The level (1..8) a module word holds.
int levelOf(unsigned word);

} // namespace VnTrcSwitching
