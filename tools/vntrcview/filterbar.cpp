// The filter fields.
#include "filterbar.h"

#include <QCheckBox>
#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpressionValidator>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>

namespace VnTrcView {
namespace {

// Turns a set of input fields into a FilterSettings value and back. An edit in a field restarts
// the m_settle timer, and when it runs out, settings() reads the fields afresh and changed()
// carries the result. setSettings() goes the other way by writing the fields, so it triggers the
// same signals and timer. parseMoment() is the one reader of time texts: settings() takes its
// values, while timeError() and setError() use its verdict to explain and colour bad input.
std::uint32_t idOf(const QLineEdit* edit)
{
    bool ok = false;
    const qulonglong id = edit->text().trimmed().toULongLong(&ok);
    // An empty or too large number becomes 0, which the filter takes as "any": 4294967295 is kept,
    // 4294967296 gives 0.
    return ok && id <= 0xFFFFFFFFull ? std::uint32_t(id) : 0u;
}

// The validator allows ten digits, as many as the largest 32-bit id has. It does not check the
// value, so 9999999999 can be typed and idOf() has to turn it into 0.
QLineEdit* idEdit(const QString& placeholder, QWidget* parent)
{
    auto* edit = new QLineEdit(parent);
    edit->setPlaceholderText(placeholder);
    edit->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,10}")), edit));
    edit->setMaximumWidth(90);
    edit->setClearButtonEnabled(true);
    return edit;
}

} // namespace

// The widgets are created in the initializer list, then set up, laid out in two rows and connected
// last. Owner of them all is this widget, through the parent passed to each.
FilterBar::FilterBar(QWidget* parent)
    : QWidget(parent)
    , m_modules(new QLineEdit(this))
    , m_hosts(new QLineEdit(this))
    , m_levelMin(new QSpinBox(this))
    , m_levelMax(new QSpinBox(this))
    , m_pid(idEdit(tr("process"), this))
    , m_tid(idEdit(tr("thread"), this))
    , m_text(new QLineEdit(this))
    , m_regex(new QCheckBox(tr("Regex"), this))
    , m_ignoreCase(new QCheckBox(tr("Ignore case"), this))
    , m_from(new QLineEdit(this))
    , m_to(new QLineEdit(this))
    , m_lastMinutes(new QSpinBox(this))
    , m_error(new QLabel(this))
    , m_settle(new QTimer(this))
{
    auto* rows = new QVBoxLayout(this);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    auto* layout = new QHBoxLayout;
    layout->setContentsMargins(4, 2, 4, 2);
    rows->addLayout(layout);
    m_modules->setPlaceholderText(tr("modules, e.g. Alarms, Screens"));
    m_modules->setToolTip(
        tr("Show the lines of these modules only (comma-separated, case does not matter)"));
    m_modules->setClearButtonEnabled(true);
    m_hosts->setPlaceholderText(tr("hosts"));
    m_hosts->setToolTip(
        tr("Show the lines of these hosts only (comma-separated, case does not matter)"));
    m_hosts->setClearButtonEnabled(true);
    m_hosts->setObjectName(QStringLiteral("hostFilter"));
    m_levelMin->setRange(1, 8);
    m_levelMax->setRange(1, 8);
    // The full range 1 to 8 equals the defaults of FilterSettings, so a bar nobody touched gives
    // settings that pass everything.
    m_levelMin->setValue(1);
    m_levelMax->setValue(8);
    m_levelMin->setToolTip(tr("Most important level shown (1 is the most important)"));
    m_levelMax->setToolTip(tr("Least important level shown"));
    m_pid->setToolTip(tr("Show the lines of this process id only"));
    m_tid->setToolTip(tr("Show the lines of this thread id only"));
    m_text->setPlaceholderText(tr("text in the message"));
    m_text->setToolTip(tr(
        "Show the lines whose message contains this text (or matches it as a regular expression)"));
    m_text->setClearButtonEnabled(true);
    m_regex->setToolTip(tr("The text is a regular expression"));
    m_ignoreCase->setToolTip(tr("Upper and lower case match each other"));

    layout->addWidget(new QLabel(tr("Filter:"), this));
    layout->addWidget(m_modules, 2);
    layout->addWidget(m_hosts, 1);
    layout->addWidget(new QLabel(tr("Level"), this));
    layout->addWidget(m_levelMin);
    layout->addWidget(new QLabel(QStringLiteral("–"), this));
    layout->addWidget(m_levelMax);
    layout->addWidget(m_pid);
    layout->addWidget(m_tid);
    layout->addWidget(m_text, 3);
    layout->addWidget(m_regex);
    layout->addWidget(m_ignoreCase);

    auto* timeRow = new QHBoxLayout;
    timeRow->setContentsMargins(4, 0, 4, 2);
    rows->addLayout(timeRow);
    const QString momentHelp = tr("A time of day (14:05, 14:05:30) or a date and time "
                                  "(2026-03-09 14:05); empty: no bound");
    for (QLineEdit* edit : { m_from, m_to }) {
        edit->setPlaceholderText(tr("hh:mm[:ss] or date"));
        edit->setToolTip(momentHelp);
        edit->setClearButtonEnabled(true);
        edit->setMaximumWidth(170);
    }
    // Up to one week, 10080 minutes. The minimum 0 is displayed as "off", because a spin box shows
    // its special text at the lowest value.
    m_lastMinutes->setRange(0, 7 * 24 * 60);
    m_lastMinutes->setSpecialValueText(tr("off"));
    m_lastMinutes->setSuffix(tr(" min"));
    m_lastMinutes->setToolTip(
        tr("Show the lines of the last N minutes before the filter was set (instead of from/to)"));
    m_error->setStyleSheet(QStringLiteral("QLabel { color: #b00000; }"));
    m_error->setTextInteractionFlags(Qt::TextSelectableByMouse);
    timeRow->addWidget(new QLabel(tr("Time from"), this));
    timeRow->addWidget(m_from);
    timeRow->addWidget(new QLabel(tr("to"), this));
    timeRow->addWidget(m_to);
    timeRow->addWidget(new QLabel(tr("or the last"), this));
    timeRow->addWidget(m_lastMinutes);
    timeRow->addSpacing(12);
    timeRow->addWidget(m_error, 1);

    m_settle->setSingleShot(true);
    m_settle->setInterval(kSettleMs);
    // The settings are read when the timer fires, not when it is started, so they hold the latest
    // state of all fields.
    connect(m_settle, &QTimer::timeout, this, [this] { emit changed(settings()); });
    // Connected after the starting values were set, so building the bar does not announce a
    // change.
    for (QLineEdit* edit : { m_modules, m_hosts, m_pid, m_tid, m_text, m_from, m_to })
        connect(edit, &QLineEdit::textChanged, this, &FilterBar::schedule);
    for (QSpinBox* box : { m_levelMin, m_levelMax, m_lastMinutes })
        connect(box, qOverload<int>(&QSpinBox::valueChanged), this, &FilterBar::schedule);
    for (QCheckBox* box : { m_regex, m_ignoreCase })
        connect(box, &QCheckBox::toggled, this, &FilterBar::schedule);
}

// Starting a running timer begins its interval again. Keys at 0, 100 and 200 ms thus give one
// changed() at about 450 ms.
void FilterBar::schedule()
{
    m_settle->start();
}

FilterSettings FilterBar::settings() const
{
    FilterSettings s;
    for (const QString& name : m_modules->text().split(QLatin1Char(','))) {
        const QString trimmed = name.trimmed();
        // Empty pieces are dropped, so "Alarms, ,Screens," gives two names, and a field with only
        // commas does not filter at all.
        if (!trimmed.isEmpty())
            s.modules.append(trimmed.toUtf8());
    }
    for (const QString& name : m_hosts->text().split(QLatin1Char(','))) {
        const QString trimmed = name.trimmed();
        if (!trimmed.isEmpty())
            s.hosts.append(trimmed.toUtf8());
    }
    // The two boxes may be set in either order: 6 and 3 give the range 3 to 6 instead of one that
    // matches nothing.
    s.levelMin = std::min(m_levelMin->value(), m_levelMax->value());
    s.levelMax = std::max(m_levelMin->value(), m_levelMax->value());
    s.pid = idOf(m_pid);
    s.tid = idOf(m_tid);
    s.text = m_text->text();
    s.regex = m_regex->isChecked();
    s.ignoreCase = m_ignoreCase->isChecked();
    // The result is not looked at here: a text that is no time leaves date and time null, which is
    // an open bound. timeError() is there to tell the user about it.
    parseMoment(m_from->text(), s.fromDate, s.fromTime);
    parseMoment(m_to->text(), s.toDate, s.toTime);
    s.lastMinutes = m_lastMinutes->value();
    return s;
}

bool FilterBar::parseMoment(const QString& text, QDate& date, QTime& time)
{
    // Both outputs are reset first, so a time of day without a date leaves the date null and
    // nothing from an earlier call stays.
    date = QDate();
    time = QTime();
    const QString t = text.trimmed();
    if (t.isEmpty())
        return true;
    // Times of day are tried before dates, and the forms with a single H take an hour such as
    // 9:05.
    for (const char* format : { "HH:mm:ss.zzz", "HH:mm:ss", "HH:mm", "H:mm:ss", "H:mm" }) {
        time = QTime::fromString(t, QLatin1String(format));
        if (time.isValid())
            return true;
    }
    // The whole text has to fit a format, so the order of these does not change the result. A date
    // alone gives the time 00:00.
    for (const char* format : { "yyyy-MM-dd HH:mm:ss", "yyyy-MM-dd HH:mm", "yyyy-MM-ddTHH:mm:ss",
             "yyyy-MM-ddTHH:mm", "yyyy-MM-dd" }) {
        const QDateTime moment = QDateTime::fromString(t, QLatin1String(format));
        if (moment.isValid()) {
            date = moment.date();
            time = moment.time();
            return true;
        }
    }
    // On failure both outputs are null, as for an empty text; only the return value tells the two
    // apart.
    time = QTime();
    return false;
}

QString FilterBar::timeError() const
{
    QDate date;
    QTime time;
    // The first bad field is reported, so with both wrong the message names the "from" text until
    // that is mended.
    for (const QLineEdit* edit : { m_from, m_to })
        if (!parseMoment(edit->text(), date, time))
            return tr("\"%1\" is not a time: give hh:mm, hh:mm:ss or yyyy-MM-dd hh:mm")
                .arg(edit->text().trimmed());
    return QString();
}

// Each field whose value changes starts the settle timer, so changed() follows once, after the
// last of them, if anything differed.
void FilterBar::setSettings(const FilterSettings& s)
{
    QStringList modules;
    for (const QByteArray& m : s.modules)
        modules.append(QString::fromUtf8(m));
    m_modules->setText(modules.join(QStringLiteral(", ")));
    QStringList hosts;
    for (const QByteArray& h : s.hosts)
        hosts.append(QString::fromUtf8(h));
    m_hosts->setText(hosts.join(QStringLiteral(", ")));
    m_levelMin->setValue(s.levelMin);
    m_levelMax->setValue(s.levelMax);
    // 0 means any process and is shown as an empty field, which idOf() reads back as 0.
    m_pid->setText(s.pid ? QString::number(s.pid) : QString());
    m_tid->setText(s.tid ? QString::number(s.tid) : QString());
    m_text->setText(s.text);
    m_regex->setChecked(s.regex);
    m_ignoreCase->setChecked(s.ignoreCase);
    // Writes a text that parseMoment() can read back, such as "14:05:30" or "2026-03-09 14:05:30".
    // Without a valid time the field stays empty, even when there is a date.
    const auto moment = [](const QDate& date, const QTime& time) {
        if (!time.isValid())
            return QString();
        const QString t = time.toString(QStringLiteral("HH:mm:ss"));
        return date.isValid() ? date.toString(Qt::ISODate) + QLatin1Char(' ') + t : t;
    };
    m_from->setText(moment(s.fromDate, s.fromTime));
    m_to->setText(moment(s.toDate, s.toTime));
    m_lastMinutes->setValue(s.lastMinutes);
}

// The caller passes only the message; which field is at fault is worked out here. Each time field
// is parsed again, and the text field is blamed only when both of them are good.
void FilterBar::setError(const QString& error)
{
    static const QString red = QStringLiteral("QLineEdit { background: #ffd0d0; }");
    const bool timeBad = !timeError().isEmpty();
    for (QLineEdit* edit : { m_from, m_to }) {
        QDate date;
        QTime time;
        edit->setStyleSheet(parseMoment(edit->text(), date, time) ? QString() : red);
    }
    const bool textBad = !error.isEmpty() && !timeBad;
    // An empty style sheet takes the red away again, so a call with an empty error also clears
    // earlier marks.
    m_text->setStyleSheet(textBad ? red : QString());
    m_text->setToolTip(textBad ? tr("Not a valid regular expression: %1").arg(error)
                               : tr("Show the lines whose message contains this text (or "
                                    "matches it as a regular expression)"));
    m_error->setText(error);
    m_error->setToolTip(error);
}

} // namespace VnTrcView
