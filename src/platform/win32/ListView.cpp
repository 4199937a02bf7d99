#include "platform/ListView.h"

#include <deque>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/win32/DisplayText.h"
#include "platform/win32/Window.h"

// The list view of the common controls as a virtual list (LVS_OWNERDATA): it keeps no text of its
// own and asks for the cells of the rows it paints, so that 100,000 rows cost no more than the bytes
// kept here. The rows are kept in blocks, so that a long list grows without copies.
namespace {

constexpr UINT_PTR RefreshTimer = 1;
constexpr UINT_PTR SubclassId = 1;

}  // namespace

struct TListView::TImpl {
    HWND Handle = nullptr;
    std::vector<TAlignment> Columns;
    std::deque<std::string> Captions;
    std::vector<std::deque<std::string>> Cells;  // per column after the first: per row, or none yet
    std::unordered_map<int, std::wstring> Shortened;  // rows whose caption is shown shortened
    std::map<std::pair<int, int>, std::string> Pending;  // texts set but not shown yet
    bool CountChanged = false;  // rows added that the view does not know of yet
    bool Refreshing = false;    // the refresh timer runs
    std::wstring Shown;         // the text of the last cell the view asked for, alive until it asks again

    const std::string& Cell(int row, int subItem) const {
        static const std::string none;
        const std::deque<std::string>& cells = Cells[static_cast<std::size_t>(subItem)];
        return cells.empty() ? none : cells[static_cast<std::size_t>(row)];
    }

    // The rows added and the cells set since the last refresh reach the screen.
    void Refresh() {
        if (CountChanged) {
            CountChanged = false;
            SendMessageW(Handle, LVM_SETITEMCOUNT, Captions.size(), LVSICF_NOINVALIDATEALL | LVSICF_NOSCROLL);
        }
        for (const auto& [cell, text] : Pending) {
            if (cell.first >= static_cast<int>(Captions.size())) continue;
            std::deque<std::string>& cells = Cells[static_cast<std::size_t>(cell.second)];
            if (cells.empty()) cells.resize(Captions.size());
            cells[static_cast<std::size_t>(cell.first)] = text;
            SendMessageW(Handle, LVM_REDRAWITEMS, static_cast<WPARAM>(cell.first), cell.first);
        }
        Pending.clear();
    }

    void StartRefresh() {
        if (Refreshing) return;
        Refreshing = SetTimer(Handle, RefreshTimer, DisplayRefreshMs, nullptr) != 0;
        if (!Refreshing) Refresh();
    }

    LRESULT GetDisplayInfo(NMLVDISPINFOW* info) {
        LVITEMW& item = info->item;
        if (!(item.mask & LVIF_TEXT) || !item.pszText || item.cchTextMax <= 0) return 0;
        const int row = item.iItem, column = item.iSubItem;
        Shown.clear();
        if (row >= 0 && row < static_cast<int>(Captions.size()) && column >= 0 && column < static_cast<int>(Columns.size())) {
            if (column == 0) {
                const auto shortened = Shortened.find(row);
                Shown = shortened != Shortened.end() ? shortened->second : WinText::Wide(Captions[static_cast<std::size_t>(row)]);
            } else {
                Shown = WinText::Wide(Cell(row, column - 1));
            }
        }
        const std::size_t room = static_cast<std::size_t>(item.cchTextMax) - 1;
        const std::size_t length = Shown.size() < room ? Shown.size() : room;
        Shown.copy(item.pszText, length);
        item.pszText[length] = L'\0';
        return 0;
    }

    static LRESULT CALLBACK ViewProc(HWND handle, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR data) {
        if (message == WM_TIMER && wParam == RefreshTimer) {
            auto* impl = reinterpret_cast<TImpl*>(data);
            KillTimer(handle, RefreshTimer);
            impl->Refreshing = false;
            impl->Refresh();
            return 0;
        }
        return DefSubclassProc(handle, message, wParam, lParam);
    }
};

TListView::TListView(TControl* parent)
    : TControl(parent, std::make_unique<TNativeControl>(Win32CreateControl(
                           WC_LISTVIEWW, Win32ParentHandle(parent),
                           LVS_REPORT | LVS_OWNERDATA | LVS_SINGLESEL | LVS_SHOWSELALWAYS | LVS_NOSORTHEADER | WS_TABSTOP,
                           WS_EX_CLIENTEDGE))),
      FImpl(std::make_unique<TImpl>()) {
    HWND handle = Native().Handle;
    FImpl->Handle = handle;
    SendMessageW(handle, LVM_SETEXTENDEDLISTVIEWSTYLE, 0, LVS_EX_FULLROWSELECT | LVS_EX_DOUBLEBUFFER);
    SetWindowSubclass(handle, TImpl::ViewProc, SubclassId, reinterpret_cast<DWORD_PTR>(FImpl.get()));
    // The header's columns stay where and as wide as the program put them.
    if (HWND header = reinterpret_cast<HWND>(SendMessageW(handle, LVM_GETHEADER, 0, 0))) {
        SetWindowLongPtrW(header, GWL_STYLE, GetWindowLongPtrW(header, GWL_STYLE) & ~static_cast<LONG_PTR>(HDS_BUTTONS | HDS_DRAGDROP));
    }
    Native().OnNotify = [impl = FImpl.get()](NMHDR* header) -> LRESULT {
        if (header->code == LVN_GETDISPINFOW) return impl->GetDisplayInfo(reinterpret_cast<NMLVDISPINFOW*>(header));
        return 0;
    };
}

TListView::~TListView() {
    Native().OnNotify = nullptr;
    KillTimer(FImpl->Handle, RefreshTimer);
    RemoveWindowSubclass(FImpl->Handle, TImpl::ViewProc, SubclassId);
}

void TListView::AddColumn(const std::string& caption, int width, TAlignment alignment) {
    std::wstring text = WinText::Wide(caption);
    LVCOLUMNW column{};
    column.mask = LVCF_FMT | LVCF_WIDTH | LVCF_TEXT | LVCF_SUBITEM;
    column.fmt = alignment == TAlignment::taRightJustify ? LVCFMT_RIGHT
                 : alignment == TAlignment::taCenter    ? LVCFMT_CENTER
                                                        : LVCFMT_LEFT;
    column.cx = Win32Scale(width, Win32Dpi(FImpl->Handle));
    column.pszText = text.data();
    const int index = static_cast<int>(FImpl->Columns.size());
    column.iSubItem = index;
    SendMessageW(FImpl->Handle, LVM_INSERTCOLUMNW, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&column));
    FImpl->Columns.push_back(alignment);
    if (index > 0) FImpl->Cells.emplace_back();
}

int TListView::ColumnCount() const { return static_cast<int>(FImpl->Columns.size()); }

int TListView::ItemCount() const { return static_cast<int>(FImpl->Captions.size()); }

void TListView::Clear() {
    FImpl->Pending.clear();
    FImpl->Captions.clear();
    for (std::deque<std::string>& cells : FImpl->Cells) cells.clear();
    FImpl->Shortened.clear();
    FImpl->CountChanged = false;
    SendMessageW(FImpl->Handle, LVM_SETITEMCOUNT, 0, 0);
}

int TListView::AddItem(const std::string& caption) {
    const int row = ItemCount();
    FImpl->Captions.push_back(caption);
    for (std::deque<std::string>& cells : FImpl->Cells)
        if (!cells.empty()) cells.emplace_back();
    // A line too long to paint whole is shortened once, not at every paint. A caption of at most
    // that many bytes decodes to no more characters than it has bytes.
    if (caption.size() > static_cast<std::size_t>(ShortenedLineMax)) FImpl->Shortened.emplace(row, ShortenedLine(WinText::Wide(caption)));
    // The view learns of new rows at the display rate: a manifest of 100,000 files adds them in one go.
    FImpl->CountChanged = true;
    FImpl->StartRefresh();
    return row;
}

std::string TListView::Caption(int index) const { return FImpl->Captions.at(static_cast<std::size_t>(index)); }

void TListView::SetSubItem(int index, int subItem, const std::string& text) {
    if (index < 0 || index >= ItemCount() || subItem < 0 || subItem + 1 >= ColumnCount()) return;
    FImpl->Pending[{index, subItem}] = text;
    FImpl->StartRefresh();
}

std::string TListView::SubItem(int index, int subItem) const {
    const auto pending = FImpl->Pending.find({index, subItem});
    if (pending != FImpl->Pending.end()) return pending->second;
    if (index < 0 || index >= ItemCount() || subItem < 0 || subItem + 1 >= ColumnCount()) return {};
    return FImpl->Cell(index, subItem);
}

void TListView::ShowRow(int index) {
    if (index < 0 || index >= ItemCount()) return;
    if (FImpl->CountChanged) {
        FImpl->CountChanged = false;
        SendMessageW(FImpl->Handle, LVM_SETITEMCOUNT, FImpl->Captions.size(), LVSICF_NOINVALIDATEALL | LVSICF_NOSCROLL);
    }
    LVITEMW state{};
    state.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
    state.state = 0;
    SendMessageW(FImpl->Handle, LVM_SETITEMSTATE, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(&state));
    state.state = LVIS_SELECTED | LVIS_FOCUSED;
    SendMessageW(FImpl->Handle, LVM_SETITEMSTATE, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&state));
    SendMessageW(FImpl->Handle, LVM_ENSUREVISIBLE, static_cast<WPARAM>(index), FALSE);
}
