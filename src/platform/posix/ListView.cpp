/*
 * Shows a TListModel in a QTreeView set up as a flat, read-only table with one selectable row.
 * Rows and columns enter the model at once; texts for further columns wait in TImpl::Pending until
 * the single-shot Refresh timer moves them into the model. A burst of SetSubItem calls therefore
 * repaints at most once per DisplayRefreshMs. SubItem reads Pending before the model, so a text
 * reads back as it was set before it is shown.
 */
#include "platform/ListView.h"

#include <deque>
#include <stdexcept>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include <QAbstractTableModel>
#include <QHeaderView>
#include <QTimer>
#include <QTreeView>

#include "base/CompactStrings.h"
#include "platform/posix/DisplayText.h"
#include "platform/posix/QtWidgetOf.h"

// The rows as the screen shows them: the caption's bytes, decoded when a row is painted, and per
// further column the texts shown (UTF-8), held from the first text set in that column on. Rows are
// announced one by one, as the list grows; the captions are held in one block of bytes, a few bytes
// a row beside their own.
namespace {

class TListModel : public QAbstractTableModel {
public:
    struct TColumn {
        QString Caption;
        Qt::Alignment Alignment;
    };

    // A valid parent means a child, and the list has none: the table is flat.
    int rowCount(const QModelIndex& parent = QModelIndex()) const override {
        return parent.isValid() ? 0 : static_cast<int>(FCaptions.size());
    }
    int columnCount(const QModelIndex& parent = QModelIndex()) const override {
        return parent.isValid() ? 0 : static_cast<int>(FColumns.size());
    }

    QVariant data(const QModelIndex& index, int role) const override {
        // Indexes outside the table, left stale by a Clear, yield no data.
        if (!index.isValid() || index.row() >= rowCount() || index.column() >= columnCount()) return {};
        const std::size_t row = static_cast<std::size_t>(index.row());
        const int column = index.column();
        if (role == Qt::DisplayRole) {
            if (column == 0) return Shown(row);
            // FCells has no entry for the caption column, so column c of the table is FCells[c -
            // 1].
            const std::string& text = Cell(index.row(), column - 1);
            return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
        }
        // The first column takes the style's own alignment, the others their header's.
        if (role == Qt::TextAlignmentRole && column > 0)
            return static_cast<int>(FColumns[static_cast<std::size_t>(column)].Alignment | Qt::AlignVCenter);
        return {};
    }

    QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
        if (orientation != Qt::Horizontal || section < 0 || section >= columnCount()) return {};
        const TColumn& column = FColumns[static_cast<std::size_t>(section)];
        if (role == Qt::DisplayRole) return column.Caption;
        if (role == Qt::TextAlignmentRole) return static_cast<int>(column.Alignment | Qt::AlignVCenter);
        return {};
    }

    Qt::ItemFlags flags(const QModelIndex& index) const override {
        if (!index.isValid()) return Qt::NoItemFlags;
        return Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemNeverHasChildren;
    }

    // The first column holds the captions and gets no FCells entry; each later column starts with
    // an empty deque, read as all its texts being empty.
    void AddColumn(const QString& caption, Qt::Alignment alignment) {
        const int column = columnCount();
        beginInsertColumns(QModelIndex(), column, column);
        FColumns.push_back({caption, alignment});
        if (column > 0) FCells.emplace_back();
        endInsertColumns();
    }

    int AddRow(const std::string& caption) {
        const int row = rowCount();
        beginInsertRows(QModelIndex(), row, row);
        FCaptions.push_back(caption);
        // Only columns that already hold texts grow, keeping each nonempty deque exactly one entry
        // per row; empty ones stay empty until SetCell fills them.
        for (std::deque<std::string>& cells : FCells)
            if (!cells.empty()) cells.emplace_back();
        // A line too long to paint whole is shortened once, not at every paint. A caption of at most
        // that many bytes decodes to no more characters than it has bytes.
        if (caption.size() > ShortenedLineMax)
            FShortened.emplace(row, ShortenedLine(QString::fromLocal8Bit(caption.data(), static_cast<qsizetype>(caption.size()))));
        endInsertRows();
        return row;
    }

    // The columns stay; captions, shortened lines and every column's texts go, and shrink_to_fit
    // returns the captions block's memory.
    void Clear() {
        beginResetModel();
        FCaptions.clear();
        FCaptions.shrink_to_fit();
        for (std::deque<std::string>& cells : FCells) cells.clear();
        FShortened.clear();
        endResetModel();
    }

    std::string Caption(int row) const {
        // Unlike Cell, this checks the row itself and throws std::out_of_range; the result is a
        // copy of the stored bytes.
        if (row < 0 || static_cast<std::size_t>(row) >= FCaptions.size()) throw std::out_of_range("no such row");
        return std::string(FCaptions[static_cast<std::size_t>(row)]);
    }
    const std::string& Cell(int row, int subItem) const {
        // Precondition: row and subItem are in range, as data and TListView::SubItem check first;
        // an empty column answers with this shared empty string.
        static const std::string none;
        const std::deque<std::string>& cells = FCells[static_cast<std::size_t>(subItem)];
        return cells.empty() ? none : cells[static_cast<std::size_t>(row)];
    }
    void SetCell(int row, int subItem, const std::string& text) {
        std::deque<std::string>& cells = FCells[static_cast<std::size_t>(subItem)];
        // The first text in a column gives every existing row an empty text, so the deque matches
        // the row count.
        if (cells.empty()) cells.resize(FCaptions.size());
        cells[static_cast<std::size_t>(row)] = text;
        // The model index is subItem + 1 because column 0 is the caption.
        const QModelIndex cell = index(row, subItem + 1);
        Q_EMIT dataChanged(cell, cell, {Qt::DisplayRole});
    }

private:
    QString Shown(std::size_t row) const {
        // A shortened line is kept per row; any other caption is decoded from the local 8-bit
        // encoding at each paint.
        const auto shortened = FShortened.find(static_cast<int>(row));
        if (shortened != FShortened.end()) return shortened->second;
        const std::string_view caption = FCaptions[row];
        return QString::fromLocal8Bit(caption.data(), static_cast<qsizetype>(caption.size()));
    }

    std::vector<TColumn> FColumns;
    TCompactStrings FCaptions;
    std::vector<std::deque<std::string>> FCells;  // per column after the first: per row, or none yet
    std::unordered_map<int, QString> FShortened;   // rows whose caption is shown shortened
};

}  // namespace

struct TListView::TImpl {
    TListModel Model;
    // Keyed by (row, subItem): a later text for the same cell replaces the earlier one before it
    // is shown.
    std::map<std::pair<int, int>, std::string> Pending;  // texts set but not shown yet
    QTimer Refresh;                                      // single shot: shows Pending at display rate

    void ShowPending() {
        for (const auto& [cell, text] : Pending)
            if (cell.first < Model.rowCount()) Model.SetCell(cell.first, cell.second, text);
        Pending.clear();
    }
};

namespace {

// taLeftJustify, and any value not listed, align left.
Qt::Alignment QtAlignment(TAlignment alignment) {
    switch (alignment) {
        case TAlignment::taRightJustify: return Qt::AlignRight;
        case TAlignment::taCenter: return Qt::AlignHCenter;
        case TAlignment::taLeftJustify: break;
    }
    return Qt::AlignLeft;
}

}  // namespace

TListView::TListView(TControl* parent)
    : TControl(parent, std::make_unique<TNativeControl>(new QTreeView(QtParentWidget(parent)))),
      FImpl(std::make_unique<TImpl>()) {
    QTreeView* view = QtWidgetOf<QTreeView>(*this);
    view->setModel(&FImpl->Model);
    view->setRootIsDecorated(false);
    view->setItemsExpandable(false);
    view->setUniformRowHeights(true);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setSelectionMode(QAbstractItemView::SingleSelection);
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view->setSortingEnabled(false);
    view->header()->setSectionsMovable(false);
    view->header()->setStretchLastSection(false);
    view->header()->setSectionsClickable(false);
    FImpl->Refresh.setSingleShot(true);
    FImpl->Refresh.setInterval(DisplayRefreshMs);
    // With the view as context, the connection ends when the view is destroyed, so no timeout
    // reaches a destroyed TImpl through the captured pointer.
    QObject::connect(&FImpl->Refresh, &QTimer::timeout, view, [impl = FImpl.get()] { impl->ShowPending(); });
}

TListView::~TListView() {
    // The view lets go of the model before the model goes.
    if (QTreeView* view = QtWidgetOf<QTreeView>(*this)) view->setModel(nullptr);
}

void TListView::AddColumn(const std::string& caption, int width, TAlignment alignment) {
    FImpl->Model.AddColumn(QString::fromUtf8(caption.data(), static_cast<qsizetype>(caption.size())), QtAlignment(alignment));
    // The column exists in the model first, so its index, the new count less one, is valid for the
    // width.
    QtWidgetOf<QTreeView>(*this)->setColumnWidth(FImpl->Model.columnCount() - 1, width);
}

int TListView::ColumnCount() const { return FImpl->Model.columnCount(); }

int TListView::ItemCount() const { return FImpl->Model.rowCount(); }

void TListView::Clear() {
    // Pending goes first, so no text aimed at an old row reaches a new row with the same number.
    FImpl->Pending.clear();
    FImpl->Model.Clear();
}

int TListView::AddItem(const std::string& caption) { return FImpl->Model.AddRow(caption); }

std::string TListView::Caption(int index) const { return FImpl->Model.Caption(index); }

void TListView::SetSubItem(int index, int subItem, const std::string& text) {
    // Out-of-range cells are ignored; column 0 is the caption, so with 3 columns subItem may be 0
    // or 1.
    if (index < 0 || index >= ItemCount() || subItem < 0 || subItem + 1 >= ColumnCount()) return;
    FImpl->Pending[{index, subItem}] = text;
    // Only an idle timer is started, so the first call of a burst sets the time and the texts are
    // shown at most DisplayRefreshMs later.
    if (!FImpl->Refresh.isActive()) FImpl->Refresh.start();
}

std::string TListView::SubItem(int index, int subItem) const {
    const auto pending = FImpl->Pending.find({index, subItem});
    // Pending only holds cells that passed the range check when they were set.
    if (pending != FImpl->Pending.end()) return pending->second;
    if (index < 0 || index >= ItemCount() || subItem < 0 || subItem + 1 >= ColumnCount()) return {};
    return FImpl->Model.Cell(index, subItem);
}

void TListView::ShowRow(int index) {
    if (index < 0 || index >= ItemCount()) return;
    QTreeView* view = QtWidgetOf<QTreeView>(*this);
    const QModelIndex row = FImpl->Model.index(index, 0);
    // The row is made current before scrolling so that the scroll targets the row now selected.
    view->setCurrentIndex(row);  // in single selection, also the one selected row
    view->scrollTo(row, QAbstractItemView::EnsureVisible);
}
