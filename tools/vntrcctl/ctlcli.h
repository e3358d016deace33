// The command line of vntrcctl: CLI11 parses each command's options (GNU style:
// "--lines=2", "-n2", bundled flags "-fi", "--" before arguments that start with "-"),
// the commands read the values from their own option structs.
//
//   CommandLine line("log", argc - 2, argv + 2, declareLog);
//   if (line.wantsHelp()) ...; if (!line.ok()) return line.usageError();
//   return cmdLog(line.arguments());
//
// Threading: the tool is single-threaded.
#pragma once

#include "ctlsupport.h"

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace VnTrcCtl {

// Declares a command's options on its CLI11 app (values go to the command's options).
using DeclareOptions = void (*)(CLI::App& app);

class CommandLine {
public:
    // declare: the command's options; nullptr for a command without options, whose
    // arguments are taken as they are ("--help" and a first "--" aside).
    CommandLine(const char* command, int argc, char** argv, DeclareOptions declare);

    bool wantsHelp() const { return m_help; }
    bool ok() const { return m_error.isEmpty(); }
    // Prints the message, the usage line and the pointer to the help; returns UsageError.
    int usageError() const;
    // The arguments that are not options, in order.
    const Args& arguments() const { return m_arguments; }
    // The command's app after parsing (count() of an option, ...).
    const CLI::App& app() const { return m_app; }

private:
    void parseWithOptions(int argc, char** argv, DeclareOptions declare);
    void takeAsTheyAre(int argc, char** argv);
    QByteArray unknownOption(const std::string& option) const;

    const char* m_command;
    CLI::App m_app;
    bool m_help = false;
    std::vector<std::string> m_positionals;
    Args m_arguments;
    QByteArray m_error;
};

// The message of a CLI11 parse error in the tool's words ("--lines needs a value").
// lastArgument names the option whose value is missing as the user typed it.
QByteArray describeParseError(const CLI::ParseError& error, const std::string& lastArgument);

} // namespace VnTrcCtl
