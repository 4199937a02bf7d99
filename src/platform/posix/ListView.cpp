#include "platform/posix/ListView.h"

#include <deque>
#include <unordered_map>
#include <vector>

#include <QAbstractTableModel>
#include <QHeaderView>

#include "platform/posix/DisplayText.h"

// The rows as the screen shows them: the caption's bytes, decoded when a row is painted, and per
// further column the texts shown (UTF-8), held from the first text set in that column on. Rows are
// announced one by one, as the list grows; they are kept in blocks, so that a long list grows
// without copies and without room to spare.
class TListModel : public QAbstractTableModel {
public:
    struct TColumn {
        QString Caption;
        Qt::Alignment Alignment;
    };

    int rowCount(const QModelIndex& parent = QModelIndex()) const override {
        return parent.isValid() ? 0 : static_cast<int>(FCaptions.size());
    }
    int columnCount(const QModelIndex& parent = QModelIndex()) const override {
        return parent.isValid() ? 0 : static_cast<int>(FColumns.size());
    }

    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || index.row() >= rowCount() || index.column() >= columnCount()) return {};
        const std::size_t row = static_cast<std::size_t>(index.row());
        const int column = index.column();
        if (role == Qt::DisplayRole) {
            if (column == 0) return Shown(row);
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
        for (std::deque<std::string>& cells : FCells)
            if (!cells.empty()) cells.emplace_back();
        // A line too long to paint whole is shortened once, not at every paint. A caption of at most
        // that many bytes decodes to no more characters than it has bytes.
        if (caption.size() > ShortenedLineMax)
            FShortened.emplace(row, ShortenedLine(QString::fromLocal8Bit(caption.data(), static_cast<qsizetype>(caption.size()))));
        endInsertRows();
        return row;
    }

    void Clear() {
        beginResetModel();
        FCaptions.clear();
        for (std::deque<std::string>& cells : FCells) cells.clear();
        FShortened.clear();
        endResetModel();
    }

    const std::string& Caption(int row) const { return FCaptions.at(static_cast<std::size_t>(row)); }
    const std::string& Cell(int row, int subItem) const {
        static const std::string none;
        const std::deque<std::string>& cells = FCells[static_cast<std::size_t>(subItem)];
        return cells.empty() ? none : cells[static_cast<std::size_t>(row)];
    }
    void SetCell(int row, int subItem, const std::string& text) {
        std::deque<std::string>& cells = FCells[static_cast<std::size_t>(subItem)];
        if (cells.empty()) cells.resize(FCaptions.size());
        cells[static_cast<std::size_t>(row)] = text;
        const QModelIndex cell = index(row, subItem + 1);
        Q_EMIT dataChanged(cell, cell, {Qt::DisplayRole});
    }

private:
    QString Shown(std::size_t row) const {
        const auto shortened = FShortened.find(static_cast<int>(row));
        if (shortened != FShortened.end()) return shortened->second;
        const std::string& caption = FCaptions[row];
        return QString::fromLocal8Bit(caption.data(), static_cast<qsizetype>(caption.size()));
    }

    std::vector<TColumn> FColumns;
    std::deque<std::string> FCaptions;
    std::vector<std::deque<std::string>> FCells;  // per column after the first: per row, or none yet
    std::unordered_map<int, QString> FShortened;   // rows whose caption is shown shortened
};

TListView::TListView(QWidget* parent) : QTreeView(parent), FModel(std::make_unique<TListModel>()) {
    setModel(FModel.get());
    setRootIsDecorated(false);
    setItemsExpandable(false);
    setUniformRowHeights(true);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSortingEnabled(false);
    header()->setSectionsMovable(false);
    header()->setStretchLastSection(false);
    header()->setSectionsClickable(false);
    FRefresh.setSingleShot(true);
    FRefresh.setInterval(DisplayRefreshMs);
    connect(&FRefresh, &QTimer::timeout, this, [this] { ShowPending(); });
}

TListView::~TListView() {
    setModel(nullptr);  // the view lets go of the model before the model goes
}

void TListView::AddColumn(const QString& caption, int width, Qt::Alignment alignment) {
    FModel->AddColumn(caption, alignment);
    setColumnWidth(FModel->columnCount() - 1, width);
}

int TListView::ColumnCount() const { return FModel->columnCount(); }

int TListView::ItemCount() const { return FModel->rowCount(); }

void TListView::Clear() {
    FPending.clear();
    FModel->Clear();
}

int TListView::AddItem(const std::string& caption) { return FModel->AddRow(caption); }

std::string TListView::Caption(int index) const { return FModel->Caption(index); }

void TListView::SetSubItem(int index, int subItem, const std::string& text) {
    if (index < 0 || index >= ItemCount() || subItem < 0 || subItem + 1 >= ColumnCount()) return;
    FPending[{index, subItem}] = text;
    if (!FRefresh.isActive()) FRefresh.start();
}

std::string TListView::SubItem(int index, int subItem) const {
    const auto pending = FPending.find({index, subItem});
    if (pending != FPending.end()) return pending->second;
    if (index < 0 || index >= ItemCount() || subItem < 0 || subItem + 1 >= ColumnCount()) return {};
    return FModel->Cell(index, subItem);
}

void TListView::ShowRow(int index) {
    if (index < 0 || index >= ItemCount()) return;
    const QModelIndex row = FModel->index(index, 0);
    setCurrentIndex(row);  // in single selection, also the one selected row
    scrollTo(row, QAbstractItemView::EnsureVisible);
}

void TListView::ShowPending() {
    for (const auto& [cell, text] : FPending)
        if (cell.first < ItemCount()) FModel->SetCell(cell.first, cell.second, text);
    FPending.clear();
}
