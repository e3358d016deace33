/*
 * Sorts a command's raw arguments into option values, plain arguments or one error text, all
 * within the constructor. With a declare function CLI11 does the parsing; without one the
 * arguments are copied as they stand. Parse errors are kept as text for usageError() and not
 * thrown on. A help request ends the work early, so the argument list may then be incomplete.
 */
#include "ctlcli.h"

#include <regex>

namespace VnTrcCtl {

CommandLine::CommandLine(const char* command, int argc, char** argv, DeclareOptions declare)
    : m_command(command)
    , m_app(std::string(), command)
{
    if (declare)
        parseWithOptions(argc, argv, declare);
    else
        takeAsTheyAre(argc, argv);
}

void CommandLine::takeAsTheyAre(int argc, char** argv)
{
    bool dashes = false;
    for (int i = 0; i < argc; ++i) {
        const QByteArray a(argv[i]);
        // Only the first "--" is dropped: after it, "--help" and a second "--" are ordinary
        // arguments.
        if (!dashes && a == "--") {
            dashes = true;
            continue;
        }
        if (!dashes && (a == "--help" || a == "-h")) {
            m_help = true;
            return;
        }
        m_arguments.append(a);
    }
}

void CommandLine::parseWithOptions(int argc, char** argv, DeclareOptions declare)
{
    // Removes CLI11's built-in help flag, which would throw on "--help"; the flag added below only
    // sets m_help.
    m_app.set_help_flag();
    // Unknown options land in remaining() instead of throwing, so the error can carry a spelling
    // hint.
    m_app.allow_extras(true);
    m_app.add_flag("-h,--help", m_help);
    declare(m_app);
    m_app.add_option("arguments", m_positionals);
    // CLI11 takes the arguments last first.
    std::vector<std::string> args;
    for (int i = argc; i-- > 0;)
        args.emplace_back(argv[i]);
    try {
        m_app.parse(args);
    } catch (const CLI::ParseError& e) {
        // A value can only be missing after the last argument: name the option as typed.
        m_error = describeParseError(e, argc > 0 ? argv[argc - 1] : "");
        return;
    }
    if (m_help)
        return;
    std::vector<std::string> extras = m_app.remaining();
    if (!extras.empty() && extras.front() == "--")
        extras.erase(extras.begin());
    if (!extras.empty()) {
        const std::string& first = extras.front();
        // A lone "-" counts as an argument, not as an option.
        m_error = first.size() > 1 && first[0] == '-'
            ? unknownOption(first)
            : "unexpected argument \"" + QByteArray::fromStdString(first) + '"';
        return;
    }
    for (const std::string& p : m_positionals)
        m_arguments.append(QByteArray::fromStdString(p));
}

QByteArray CommandLine::unknownOption(const std::string& option) const
{
    // "--lnes=2" is looked up as "--lnes"; without "=", find() gives npos and the whole text
    // stays.
    const std::string name = option.substr(0, option.find('='));
    QList<QByteArray> known;
    for (const CLI::Option* o : m_app.get_options()) {
        for (const std::string& l : o->get_lnames())
            known.append("--" + QByteArray::fromStdString(l));
        for (const std::string& s : o->get_snames())
            known.append("-" + QByteArray::fromStdString(s));
    }
    const QByteArray typed = QByteArray::fromStdString(name);
    // Only long options get a hint.
    const QByteArray hint = name.rfind("--", 0) == 0 ? didYouMean(known, typed) : QByteArray();
    return "unknown option \"" + typed + '"' + (hint.isEmpty() ? QByteArray() : " (" + hint + ")");
}

int CommandLine::usageError() const
{
    return usage(m_command, m_error);
}

QByteArray describeParseError(const CLI::ParseError& error, const std::string& lastArgument)
{
    const std::string what = error.what();
    // "--lines: 1 required N missing": the option was given without its value.
    static const std::regex missing("^(-{1,2}[^:]+): \\d+ required (\\S+) missing$");
    std::smatch m;
    // With "-n" typed last, the message above becomes "-n needs a value (N)"; a last argument
    // without a dash falls back to CLI11's "--lines". Other messages pass unchanged.
    if (std::regex_match(what, m, missing))
        return QByteArray::fromStdString(
            (lastArgument.rfind('-', 0) == 0 ? lastArgument : m[1].str()) + " needs a value ("
            + m[2].str() + ")");
    return QByteArray::fromStdString(what);
}

} // namespace VnTrcCtl
