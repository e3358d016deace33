// The filter fields.
#include "filterbar.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpressionValidator>
#include <QSpinBox>
#include <QTimer>

namespace VnTrcView {
namespace {

std::uint32_t idOf(const QLineEdit* edit)
{
    bool ok = false;
    const qulonglong id = edit->text().trimmed().toULongLong(&ok);
    return ok && id <= 0xFFFFFFFFull ? std::uint32_t(id) : 0u;
}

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

FilterBar::FilterBar(QWidget* parent)
    : QWidget(parent)
    , m_modules(new QLineEdit(this))
    , m_levelMin(new QSpinBox(this))
    , m_levelMax(new QSpinBox(this))
    , m_pid(idEdit(tr("process"), this))
    , m_tid(idEdit(tr("thread"), this))
    , m_text(new QLineEdit(this))
    , m_regex(new QCheckBox(tr("Regex"), this))
    , m_ignoreCase(new QCheckBox(tr("Ignore case"), this))
    , m_settle(new QTimer(this))
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(4, 2, 4, 2);
    m_modules->setPlaceholderText(tr("modules, e.g. Alarms, Screens"));
    m_modules->setToolTip(
        tr("Show the lines of these modules only (comma-separated, case does not matter)"));
    m_modules->setClearButtonEnabled(true);
    m_levelMin->setRange(1, 8);
    m_levelMax->setRange(1, 8);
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
    layout->addWidget(new QLabel(tr("Level"), this));
    layout->addWidget(m_levelMin);
    layout->addWidget(new QLabel(QStringLiteral("–"), this));
    layout->addWidget(m_levelMax);
    layout->addWidget(m_pid);
    layout->addWidget(m_tid);
    layout->addWidget(m_text, 3);
    layout->addWidget(m_regex);
    layout->addWidget(m_ignoreCase);

    m_settle->setSingleShot(true);
    m_settle->setInterval(kSettleMs);
    connect(m_settle, &QTimer::timeout, this, [this] { emit changed(settings()); });
    for (QLineEdit* edit : { m_modules, m_pid, m_tid, m_text })
        connect(edit, &QLineEdit::textChanged, this, &FilterBar::schedule);
    for (QSpinBox* box : { m_levelMin, m_levelMax })
        connect(box, qOverload<int>(&QSpinBox::valueChanged), this, &FilterBar::schedule);
    for (QCheckBox* box : { m_regex, m_ignoreCase })
        connect(box, &QCheckBox::toggled, this, &FilterBar::schedule);
}

void FilterBar::schedule()
{
    m_settle->start();
}

FilterSettings FilterBar::settings() const
{
    FilterSettings s;
    for (const QString& name : m_modules->text().split(QLatin1Char(','))) {
        const QString trimmed = name.trimmed();
        if (!trimmed.isEmpty())
            s.modules.append(trimmed.toUtf8());
    }
    s.levelMin = std::min(m_levelMin->value(), m_levelMax->value());
    s.levelMax = std::max(m_levelMin->value(), m_levelMax->value());
    s.pid = idOf(m_pid);
    s.tid = idOf(m_tid);
    s.text = m_text->text();
    s.regex = m_regex->isChecked();
    s.ignoreCase = m_ignoreCase->isChecked();
    return s;
}

void FilterBar::setSettings(const FilterSettings& s)
{
    QStringList modules;
    for (const QByteArray& m : s.modules)
        modules.append(QString::fromUtf8(m));
    m_modules->setText(modules.join(QStringLiteral(", ")));
    m_levelMin->setValue(s.levelMin);
    m_levelMax->setValue(s.levelMax);
    m_pid->setText(s.pid ? QString::number(s.pid) : QString());
    m_tid->setText(s.tid ? QString::number(s.tid) : QString());
    m_text->setText(s.text);
    m_regex->setChecked(s.regex);
    m_ignoreCase->setChecked(s.ignoreCase);
}

void FilterBar::setError(const QString& error)
{
    m_text->setStyleSheet(
        error.isEmpty() ? QString() : QStringLiteral("QLineEdit { background: #ffd0d0; }"));
    m_text->setToolTip(error.isEmpty() ? tr("Show the lines whose message contains this text (or "
                                            "matches it as a regular expression)")
                                       : tr("Not a valid regular expression: %1").arg(error));
}

} // namespace VnTrcView
