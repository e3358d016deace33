// Pieces shared by the commands of vntrcctl: messages and exit codes, argument
// parsing; module lookup, bit names and switching from the switching library.
//
// Threading: the tool is single-threaded; nothing here is meant for other threads.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include "area/vntrcstate_p.h"
#include "vntrcswitching.h"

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
using VnTrcSwitching::escapeControls;
using VnTrcSwitching::reordersText;
using VnTrcSwitching::utf8Sequence;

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
// Writes "vntrcctl: COMMAND: message", the command's usage line and a pointer to its
// help to standard error and returns UsageError.
int usage(const char* command, const QByteArray& message);
// The usage line of the command that runs (set by main).
void setSynopsis(const char* synopsis);

// A decimal number within [min, max], or nothing.
std::optional<long long> parseNumber(const QByteArray& text, long long min, long long max);

// Fails with a message when the process has no shared trace area; true when it has one.
bool requireArea();

// Module lookup, bit names and switching come from the shared switching library.
using VnTrcInternal::commonFlagsWord;
using VnTrcSwitching::allModules;
using VnTrcSwitching::BitNames;
using VnTrcSwitching::didYouMean;
using VnTrcSwitching::editDistance;
using VnTrcSwitching::findModule;
using VnTrcSwitching::findModuleForgiving;
using VnTrcSwitching::levelOf;
using VnTrcSwitching::ModuleRef;
using VnTrcSwitching::parseSwitch;
using VnTrcSwitching::readBitNames;
using VnTrcSwitching::resolveBit;
using VnTrcSwitching::resolveBits;
using VnTrcSwitching::switchBit;
using VnTrcSwitching::switchLevel;
using VnTrcSwitching::updateWord;

} // namespace VnTrcCtl
