#pragma once
// A report-style list: one row per item, a caption and sub-items in further columns, under a header
// of column captions. The user selects a whole row, one at most, and edits nothing; the list is
// never sorted.
//
// Captions are kept as the bytes they were given (file names) and shown decoded from the system's
// encoding for file names, an overlong one by its start and end (see DisplayText.h). Rows cost a few
// dozen bytes each beside their texts: a manifest of 100,000 files makes 100,000 rows, and only the
// rows on screen are ever decoded for display.
#include <memory>
#include <string>

#include "platform/Controls.h"

class TListView : public TControl {
public:
    explicit TListView(TControl* parent = nullptr);
    ~TListView() override;

    // Adds a column of this width in pixels; alignment applies to its header and its cells.
    void AddColumn(const std::string& caption, int width, TAlignment alignment = TAlignment::taLeftJustify);
    int ColumnCount() const;

    int ItemCount() const;
    void Clear();
    // Adds a row with this caption and an empty sub-item in every further column; returns its index.
    int AddItem(const std::string& caption);
    std::string Caption(int index) const;
    // Sub-item 0 is the second column. Texts are UTF-8. A new text is the item's at once; the screen
    // shows it at the next refresh, at most every DisplayRefreshMs, so a cell that changes with every
    // block of a download costs no repaint per block. A cell that does not exist is left alone.
    void SetSubItem(int index, int subItem, const std::string& text);
    std::string SubItem(int index, int subItem) const;
    // Makes row index the current and only selected row and scrolls the list so that it is in view,
    // so that the list follows a run down however long it is.
    void ShowRow(int index);

private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
};
