/*
 * Builds the list on a QTreeWidget without tree decoration: each row is a top-level item, column 0
 * holds the caption, and sub-item n sits in column n+1. SetSubItem only records a text in FPending
 * and starts a single-shot timer. When the timer fires, ShowPending writes every pending cell and
 * empties FPending. SubItem looks in FPending first, so a reader sees a new text before the screen
 * does. Clear empties FPending too, so no old text lands in the new rows.
 */
#include "platform/ListView.h"

#include <QHeaderView>

#include "platform/DisplayText.h"

namespace {
constexpr int CaptionBytesRole = Qt::UserRole;
}

TListView::TListView(QWidget* parent) : QTreeWidget(parent) {
    setColumnCount(0);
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

void TListView::AddColumn(const QString& caption, int width, Qt::Alignment alignment) {
    const int column = columnCount();
    setColumnCount(column + 1);
    QTreeWidgetItem* head = headerItem();
    head->setText(column, caption);
    head->setTextAlignment(column, alignment | Qt::AlignVCenter);
    setColumnWidth(column, width);
}

void TListView::Clear() {
    FPending.clear();
    clear();
}

int TListView::AddItem(const std::string& caption) {
    auto* item = new QTreeWidgetItem(this);
    // The given bytes are kept beside the decoded, shortened text, so Caption returns exactly what
    // AddItem was given.
    item->setData(0, CaptionBytesRole, QByteArray(caption.data(), static_cast<qsizetype>(caption.size())));
    item->setText(0, ShortenedLine(QString::fromLocal8Bit(caption.data(), static_cast<qsizetype>(caption.size()))));
    for (int column = 1; column < columnCount(); ++column) {
        item->setText(column, QString());
        item->setTextAlignment(column, Qt::Alignment(headerItem()->textAlignment(column)));
    }
    return topLevelItemCount() - 1;  // the new row is the last; a search for it would make a long list quadratic
}

std::string TListView::Caption(int index) const {
    const QByteArray bytes = topLevelItem(index)->data(0, CaptionBytesRole).toByteArray();
    return bytes.toStdString();
}

void TListView::SetSubItem(int index, int subItem, const std::string& text) {
    if (index < 0 || index >= ItemCount()) return;
    // A later text for the same cell replaces the earlier one, so a cell changed many times
    // between refreshes is drawn once, with its last text.
    FPending[{index, subItem}] = text;
    // A running timer is not restarted, so a steady stream of changes still shows at most one
    // interval after the first of them.
    if (!FRefresh.isActive()) FRefresh.start();
}

std::string TListView::SubItem(int index, int subItem) const {
    const auto pending = FPending.find({index, subItem});
    if (pending != FPending.end()) return pending->second;
    return topLevelItem(index)->text(subItem + 1).toStdString();
}

void TListView::ShowRow(int index) {
    QTreeWidgetItem* item = topLevelItem(index);
    if (!item) return;
    setCurrentItem(item);  // in single selection, also the one selected row
    scrollToItem(item, QAbstractItemView::EnsureVisible);
}

void TListView::ShowPending() {
    for (const auto& [cell, text] : FPending)
        if (QTreeWidgetItem* item = topLevelItem(cell.first))
            item->setText(cell.second + 1, QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
    FPending.clear();
}
