// The module panel: tree of modules and bits, written through the shared switches.
#include "modulepanel.h"
#include "vntrc/vntrccondition.h"

#include "area/vntrcatomic_p.h"
#include "vntrcswitching.h"

#include <QHeaderView>
#include <QSpinBox>
#include <QTimer>

namespace VnTrcView {
namespace {

// Mirrors the trace words of all modules in a tree and writes the user's switches back into them.
// A timer calls refresh(), which rebuilds the rows when the module list differs from m_rows and
// then lets showWord() copy each word's value into its check boxes and level box. In the other
// direction, a changed check box or level box reaches its handler, which changes the word through
// VnTrcSwitching and calls showWord() to read back the result. Both directions touch the same
// widgets, so m_updating is set while the panel writes them and the handlers return early.
constexpr int kBits = VnTrcCondition::kBitCount;
constexpr int kModuleRole = Qt::UserRole + 1;
constexpr int kBitRole = Qt::UserRole + 2;
constexpr int kMaxShownChars = 200; // names and descriptions come from shared files

// Text of the strings file shown in one line.
QString shown(const QByteArray& bytes)
{
    // The cut in bytes keeps a huge name from being decoded whole. A UTF-8 character takes at most
    // 4 bytes, so the first 800 bytes still hold 200 characters when the text has that many.
    QString text = QString::fromUtf8(bytes.left(kMaxShownChars * 4)).left(kMaxShownChars);
    for (QChar& c : text)
        if (c.category() == QChar::Other_Control)
            c = QChar(0xFFFD);
    return text;
}

QString hexWord(unsigned word)
{
    return QStringLiteral("0x%1").arg(word, 8, 16, QLatin1Char('0'));
}

} // namespace

ModulePanel::ModulePanel(QWidget* parent)
    : QTreeWidget(parent)
    , m_timer(new QTimer(this))
{
    setColumnCount(3);
    setHeaderLabels({ tr("Module / bit"), tr("Level"), tr("Word") });
    header()->setSectionResizeMode(NameColumn, QHeaderView::Stretch);
    header()->setSectionResizeMode(LevelColumn, QHeaderView::ResizeToContents);
    header()->setSectionResizeMode(WordColumn, QHeaderView::ResizeToContents);
    header()->setStretchLastSection(false);
    setUniformRowHeights(true);
    connect(this, &QTreeWidget::itemChanged, this, &ModulePanel::onItemChanged);
    connect(m_timer, &QTimer::timeout, this, &ModulePanel::refresh);
    m_timer->start(kRefreshMs);
    refresh();
}

void ModulePanel::refresh()
{
    const QList<VnTrcSwitching::ModuleRef> modules = VnTrcSwitching::allModules();
    QList<QByteArray> names;
    QList<unsigned*> words;
    for (const VnTrcSwitching::ModuleRef& m : modules) {
        names.append(m.name);
        words.append(m.puBits);
    }
    // Order and word addresses count as well as names, because a row keeps the pointer it reads
    // and writes through. An unchanged list skips the rebuild, which would throw away the
    // selection and a level box in use.
    bool same = names.size() == m_rows.size();
    for (int i = 0; same && i < names.size(); ++i)
        same = names[i] == m_rows[i].name && words[i] == m_rows[i].word;
    if (!same)
        rebuild(names, words);
    for (ModuleRow& row : m_rows)
        showWord(row);
}

void ModulePanel::rebuild(const QList<QByteArray>& names, const QList<unsigned*>& words)
{
    // Expansion is remembered by name, since clear() deletes the items that hold it and a module
    // may get another index.
    QList<QByteArray> expanded;
    for (const ModuleRow& row : m_rows)
        if (row.item->isExpanded())
            expanded.append(row.name);
    // Filling the items emits itemChanged, which onItemChanged() must not take for a click.
    m_updating = true;
    clear();
    m_rows.clear();
    for (int i = 0; i < names.size(); ++i) {
        ModuleRow row;
        row.name = names[i];
        row.word = words[i];
        row.item = new QTreeWidgetItem(this);
        row.item->setText(NameColumn, shown(row.name));
        row.item->setData(NameColumn, kModuleRole, row.name);
        row.item->setData(NameColumn, kBitRole, -1);
        row.item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        const VnTrcSwitching::BitNames bitNames = VnTrcSwitching::readBitNames(row.name);
        for (int bit = 0; bit < kBits; ++bit) {
            auto* child = new QTreeWidgetItem(row.item);
            QString label = QString::number(bit).rightJustified(2);
            if (bitNames.named(bit))
                label += QStringLiteral("  ") + shown(bitNames.names[bit]);
            child->setText(NameColumn, label);
            if (!bitNames.descriptions[bit].isEmpty())
                child->setToolTip(NameColumn, shown(bitNames.descriptions[bit]));
            child->setData(NameColumn, kModuleRole, row.name);
            child->setData(NameColumn, kBitRole, bit);
            child->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
            // An item shows a check box once it has a check state; refresh() puts in the real one
            // through showWord() right after the rebuild.
            child->setCheckState(NameColumn, Qt::Unchecked);
            if (!bitNames.named(bit))
                child->setForeground(
                    NameColumn, palette().brush(QPalette::Disabled, QPalette::Text));
        }
        row.level = new QSpinBox(this);
        // Set before the signal is connected: a new spin box holds 0, and the range moves it to 1.
        row.level->setRange(1, 8);
        row.level->setToolTip(
            tr("Trace level of %1: statements of this level and more important ones are traced")
                .arg(shown(row.name)));
        row.level->setAccessibleName(tr("Level of %1").arg(shown(row.name)));
        setItemWidget(row.item, LevelColumn, row.level);
        // The handler gets the index, not the local row or an address inside m_rows, which can
        // move as the list grows. The index stays right because a rebuild replaces rows and level
        // boxes together.
        const int index = i;
        connect(row.level, qOverload<int>(&QSpinBox::valueChanged), this,
            [this, index](int level) { onLevelChanged(index, level); });
        row.item->setExpanded(expanded.contains(row.name));
        m_rows.append(row);
    }
    m_updating = false;
}

void ModulePanel::showWord(ModuleRow& row)
{
    // One load serves the hex text, the check boxes and the level, so they agree even if another
    // process changes the word meanwhile.
    const unsigned word = VnAtomic::load(*row.word);
    m_updating = true;
    row.item->setText(WordColumn, hexWord(word));
    for (int bit = 0; bit < kBits; ++bit) {
        const Qt::CheckState state = (word & (1u << bit)) ? Qt::Checked : Qt::Unchecked;
        QTreeWidgetItem* child = row.item->child(bit);
        if (child->checkState(NameColumn) != state)
            child->setCheckState(NameColumn, state);
    }
    const int level = VnTrcSwitching::levelOf(word);
    if (row.level->value() != level) {
        const QSignalBlocker block(row.level);
        row.level->setValue(level);
    }
    m_updating = false;
}

void ModulePanel::onItemChanged(QTreeWidgetItem* item, int column)
{
    if (m_updating || column != NameColumn)
        return;
    const int bit = item->data(NameColumn, kBitRole).toInt();
    const QByteArray name = item->data(NameColumn, kModuleRole).toByteArray();
    for (ModuleRow& row : m_rows) {
        if (row.name != name || bit < 0 || bit >= kBits)
            continue;
        const bool on = item->checkState(NameColumn) == Qt::Checked;
        VnTrcSwitching::switchBit(*row.word, bit, on);
        showWord(row);
        emit switched(tr("%1: bit %2 %3").arg(shown(name)).arg(bit).arg(on ? tr("on") : tr("off")));
        return;
    }
}

void ModulePanel::onLevelChanged(int moduleIndex, int level)
{
    if (m_updating || moduleIndex < 0 || moduleIndex >= m_rows.size())
        return;
    ModuleRow& row = m_rows[moduleIndex];
    VnTrcSwitching::switchLevel(*row.word, level);
    showWord(row);
    emit switched(tr("%1: level %2").arg(shown(row.name)).arg(level));
}

QTreeWidgetItem* ModulePanel::itemFor(const QByteArray& module, int bit) const
{
    // A bit at or above kBits gives null, as an unknown module does.
    for (const ModuleRow& row : m_rows)
        if (row.name == module)
            return bit < 0 ? row.item : (bit < kBits ? row.item->child(bit) : nullptr);
    return nullptr;
}

QByteArray ModulePanel::currentModule() const
{
    const QTreeWidgetItem* item = currentItem();
    return item ? item->data(NameColumn, kModuleRole).toByteArray() : QByteArray();
}

bool ModulePanel::switchBits(
    const QByteArray& module, const QByteArray& bits, bool on, QString* error)
{
    for (ModuleRow& row : m_rows) {
        if (row.name != module)
            continue;
        QByteArray why;
        // The whole comma-separated text goes in as one entry. It is resolved before the first
        // switch, so a text that cannot be resolved changes no bit.
        const std::optional<unsigned> mask = VnTrcSwitching::resolveBits(
            VnTrcSwitching::readBitNames(module), { bits.trimmed() }, why);
        if (!mask) {
            *error = QString::fromUtf8(why);
            return false;
        }
        // For "0,4-6" the mask is 0x71, and bits 0, 4, 5 and 6 are switched. Each has its own
        // switchBit() call, so another process can see some of them changed before the rest.
        for (int bit = 0; bit < kBits; ++bit)
            if (*mask & (1u << bit))
                VnTrcSwitching::switchBit(*row.word, bit, on);
        showWord(row);
        emit switched(tr("%1: bits %2 %3")
                          .arg(shown(module), shown(bits.simplified()), on ? tr("on") : tr("off")));
        return true;
    }
    *error = tr("no module is selected in the panel");
    return false;
}

QSpinBox* ModulePanel::levelBoxFor(const QByteArray& module) const
{
    for (const ModuleRow& row : m_rows)
        if (row.name == module)
            return row.level;
    return nullptr;
}

} // namespace VnTrcView
