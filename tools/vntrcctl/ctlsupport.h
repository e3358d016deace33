// Pieces shared by the commands of vntrcctl: messages and exit codes, argument
// parsing, module lookup and the bit names of a module.
//
// Threading: the tool is single-threaded; nothing here is meant for other threads.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace VnTrcCtl {

using Args = QList<QByteArray>;

// Exit codes of the tool.
enum Exit : int { Success = 0, Failure = 1, UsageError = 2 };

// Writes one line to standard output.
void print(const QByteArray& line);
inline void print(const QString& line)
{
    print(line.toUtf8());
}
inline void print(const char* line)
{
    print(QByteArray(line));
}
// Text from the shared area, a strings file or a trace line made safe for a terminal:
// when standard output is a terminal, control characters (C0, DEL, C1 in UTF-8) are
// shown as "\xNN" (tab stays), so that no byte of another user's text can move the
// cursor or send escape sequences. Unchanged when standard output is not a terminal.
QByteArray terminalSafe(const QByteArray& text);
// The same as a pure function, for the tests and for other streams.
QByteArray escapeControls(const QByteArray& text);

// Writes "vntrcctl: message" to standard error and returns Failure.
int fail(const QByteArray& message);
inline int fail(const QString& message)
{
    return fail(message.toUtf8());
}
inline int fail(const char* message)
{
    return fail(QByteArray(message));
}
// Writes "vntrcctl COMMAND: message" and a pointer to the command's help to standard
// error and returns UsageError.
int usage(const char* command, const QByteArray& message);

// A decimal number within [min, max], or nothing.
std::optional<long long> parseNumber(const QByteArray& text, long long min, long long max);

// Fails with a message when the process has no shared trace area; true when it has one.
bool requireArea();

// A module record of the shared area, found by its exact name.
struct ModuleRef {
    QByteArray name;
    unsigned* puBits = nullptr;
};
// The module of that name, or nothing (the caller reports).
std::optional<ModuleRef> findModule(const QByteArray& name);
// Every module of the table in table order.
QList<ModuleRef> allModules();

// The bit names and descriptions of a module, from its strings file.
struct BitNames {
    bool bKnown = false; // the strings file was read
    QByteArray names[28];
    QByteArray descriptions[28];

    // True when bit i has a name of its own (not empty, not "?").
    bool named(int bit) const;
    // "3 \"io\"", or "3" for a bit without a name.
    QByteArray label(int bit) const;
};
BitNames readBitNames(const QByteArray& module);

// Resolves BIT|NAME of a module: a number 0..27, or a bit name that matches exactly
// one bit. Returns the bit, or nothing with the reason in error.
std::optional<int> resolveBit(const BitNames& names, const QByteArray& spec, QByteArray& error);

// Atomic read-modify-write of a shared word: the new value is (old AND NOT clearMask)
// OR setMask, applied with compare-and-swap so that concurrent changes of other bits
// are kept. Returns the new value.
unsigned updateWord(unsigned& word, unsigned clearMask, unsigned setMask);

// The switches of a module word, shared by the commands and the trace-view window. A
// bit changes by atomic OR or AND, the level field (1..8) by updateWord, so that a
// concurrent change of another bit of the word is never lost. Both return the new word.
unsigned switchBit(unsigned& word, int bit, bool on);
unsigned switchLevel(unsigned& word, int level);
// The level (1..8) a module word holds.
int levelOf(unsigned word);

// The common flags word through the library's own object (null without it).
unsigned* commonFlagsWord();

} // namespace VnTrcCtl
