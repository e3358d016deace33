// TraceWindow: the trace-view window. The table of lines with its filter and search
// bars in the middle, the module panel beside it, and the menus for sources, lines
// and key-bit-set files.
//
// Threading: GUI thread only.
#pragma once

#include "linefilter.h"

#include <QMainWindow>

#include <memory>

class QAction;
class QCheckBox;
class QLabel;
class QLineEdit;
class QMenu;
class QTableView;
class QTimer;

namespace VnTrcView {

class FilterBar;
class LineSource;
class ModulePanel;
class TraceModel;

class TraceWindow : public QMainWindow {
    Q_OBJECT
public:
    // The name under which the geometry is kept in the settings store.
    static const QString& windowName();

    explicit TraceWindow(qsizetype maxLines, QWidget* parent = nullptr);
    ~TraceWindow() override;

    // Replaces the source of the lines; the lines held so far are cleared.
    void setSource(std::unique_ptr<LineSource> source);
    void openTraceFile(const QString& path);
    // Several files (stations) merged into one time order.
    void openTraceFiles(const QStringList& paths);
    void connectLive();
    // Opens the module panel on a module (its bits shown).
    void showModule(const QByteArray& name);

    TraceModel* model() const { return m_model; }
    QTableView* table() const { return m_table; }
    LineSource* source() const { return m_source.get(); }
    bool isFollowing() const;

    // Restores the geometry stored under windowName(); false when there is none.
    bool restoreStoredGeometry();
    void storeGeometry() const;

    // The selected rows' lines, each ended by "\n", in row order.
    QByteArray selectedText() const;

    // Shows only the lines that pass settings, with the filter bar set to them.
    void showOnly(const FilterSettings& settings);

signals:
    // The row menu is about to open (for the tests, which cannot click a popup).
    void rowMenuAboutToShow(QMenu* menu);

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void buildMenus();
    void buildSearchBar();
    QWidget* buildModuleSide();
    void applyFilter(const FilterSettings& settings);
    void find(bool forward);
    void copySelection();
    void saveShown();
    void openFileDialog();
    void configLoad();
    void configSave();
    void configActivate();
    void configDeactivate();
    void configBackup();
    void configRestore();
    void configDone(const QString& message);
    void updateCounts();
    void fitNumberColumn();
    void showRowMenu(const QPoint& at);
    void updateMarkerSpans();
    void updateColumns();
    void chooseColumn(int column, bool shown);
    void columnsAutomatic();
    static QString columnKey(int column);
    void watchScrolling();

    TraceModel* m_model;
    QTableView* m_table;
    FilterBar* m_filterBar;
    ModulePanel* m_panel;
    QWidget* m_searchBar = nullptr;
    QLineEdit* m_searchEdit = nullptr;
    QLineEdit* m_bitsEdit = nullptr;
    QCheckBox* m_searchRegex = nullptr;
    QAction* m_followAction = nullptr;
    QLabel* m_countLabel;
    QLabel* m_sourceLabel;
    std::unique_ptr<LineSource> m_source;
    bool m_pinned = true; // the view sits at the end and stays there as lines arrive
    bool m_resetting = false;
    QTimer* m_spanTimer = nullptr;
    QAction* m_columnActions[16] = {}; // View > Columns, by column
    bool m_droppingTold = false; // the status bar said that the oldest lines leave
};

} // namespace VnTrcView
