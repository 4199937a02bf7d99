#pragma once
// A report-style list: one row per item, a caption and sub-items in further columns. Captions are
// kept as the bytes they were given (file names) and shown decoded from the locale's encoding (an
// overlong one by its start and end).
//
// The rows live in a model of the list's own, a few dozen bytes each: a manifest of 100,000 files
// makes 100,000 rows, and an item object per cell, with its signals, would cost more time and memory
// than everything else the program does before its first request. Only the rows on screen are ever
// decoded for display.
#include <map>
#include <memory>
#include <string>
#include <utility>

#include <QTimer>
#include <QTreeView>

class TListModel;

class TListView : public QTreeView {
    Q_OBJECT
public:
    explicit TListView(QWidget* parent = nullptr);
    ~TListView() override;

    // Adds a column; alignment applies to its header and its cells.
    void AddColumn(const QString& caption, int width, Qt::Alignment alignment = Qt::AlignLeft);
    int ColumnCount() const;

    int ItemCount() const;
    void Clear();
    // Adds a row with this caption and an empty sub-item in every further column; returns its index.
    int AddItem(const std::string& caption);
    std::string Caption(int index) const;
    // Sub-item 0 is the second column. Texts are UTF-8. A new text is the item's at once; the screen
    // shows it at the next refresh, at most every DisplayRefreshMs, so a cell that changes with every block
    // of a download costs no repaint per block.
    void SetSubItem(int index, int subItem, const std::string& text);
    std::string SubItem(int index, int subItem) const;
    // Makes row index the current and only selected row and scrolls the list so that it is in view,
    // so that the list follows a run down however long it is.
    void ShowRow(int index);

private:
    void ShowPending();

    std::unique_ptr<TListModel> FModel;
    std::map<std::pair<int, int>, std::string> FPending;
    QTimer FRefresh;
};
