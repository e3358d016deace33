// ModulePanel: every module of the shared area with its 28 bits as check boxes (named
// as in the module's strings file, the description as tooltip) and its level. A change
// is written at once to the module's word through the same switches as `vntrcctl set`
// and `level`, so it takes effect in every process; changes made elsewhere show at the
// next refresh.
//
// Threading: GUI thread only.
#pragma once

#include <QByteArray>
#include <QList>
#include <QTreeWidget>

class QSpinBox;
class QTimer;

namespace VnTrcView {

class ModulePanel : public QTreeWidget {
    Q_OBJECT
public:
    enum Column { NameColumn, LevelColumn, WordColumn };
    static constexpr int kRefreshMs = 500;

    explicit ModulePanel(QWidget* parent = nullptr);

    // Reads the module table and the words again.
    void refresh();
    // The tree item of a module's bit, or of the module itself with bit -1.
    QTreeWidgetItem* itemFor(const QByteArray& module, int bit = -1) const;
    QSpinBox* levelBoxFor(const QByteArray& module) const;
    // The module of the current item (a module or one of its bits); empty for none.
    QByteArray currentModule() const;
    // Switches bits of a module given as vntrcctl takes them: numbers, ranges, names,
    // comma-separated ("3", "0,4-6", "io"), so that bits without a name can be switched
    // too. False with the reason in error.
    bool switchBits(const QByteArray& module, const QByteArray& bits, bool on, QString* error);

signals:
    // After the user switched something: "Module: bit 3 on", for the status bar.
    void switched(const QString& what);

private:
    struct ModuleRow {
        QByteArray name;
        unsigned* word = nullptr;
        QTreeWidgetItem* item = nullptr;
        QSpinBox* level = nullptr;
    };

    void rebuild(const QList<QByteArray>& names, const QList<unsigned*>& words);
    void showWord(ModuleRow& row);
    void onItemChanged(QTreeWidgetItem* item, int column);
    void onLevelChanged(int moduleIndex, int level);

    QList<ModuleRow> m_rows;
    QTimer* m_timer;
    bool m_updating = false; // the panel itself changes check states
};

} // namespace VnTrcView
