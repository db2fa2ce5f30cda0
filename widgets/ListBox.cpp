/*
 * Keeps rows of 8-bit text and shows them in a Qt list view with at most one row selected. List
 * methods that take an index check it and then pass the work to the model, which tells the view
 * before and after each change; bytes are decoded only when text is to be shown or compared. Keys,
 * mouse buttons and dropped files arrive in the event handlers, which either move the selection or
 * emit a signal and leave the action to whoever is connected. The typed text and the time of the
 * last key are shared by the search and the handling of Space.
 */
#include "ListBox.h"

#include "DisplayText.h"
#include "PathList.h"
#include "PlatformError.h"

#include <QContextMenuEvent>
#include <QDropEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QUrl>
#include <algorithm>
#include <chrono>


int ListBoxRows::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : count();
}

QModelIndex ListBoxRows::index(int row, int column, const QModelIndex &parent) const
{
    // The list is flat, so a valid parent, another column or a row out of range gets an invalid
    // index.
    if (parent.isValid() || column != 0 || row < 0 || row >= count())
        return {};
    return createIndex(row, column);
}

// Bytes become text here on each request, and nothing decoded is kept. Roles other than the
// display one get an empty QVariant, which leaves font, colours and alignment to the view's
// defaults.
QVariant ListBoxRows::data(const QModelIndex &index, int role) const
{
    if (role != Qt::DisplayRole || !index.isValid() || index.row() >= count())
        return {};
    return ListBox::displayText(text(index.row()));
}

void ListBoxRows::append(std::string_view text)
{
    beginInsertRows({}, count(), count());
    rows_.push_back(text);
    endInsertRows();
}

void ListBoxRows::appendMany(const std::vector<std::string> &texts)
{
    // Without this, an empty vector would announce a last row below the first, which
    // beginInsertRows does not allow. With 3 rows and 2 texts, rows 3 to 4 are announced.
    if (texts.empty())
        return;
    beginInsertRows({}, count(), count() + static_cast<int>(texts.size()) - 1);
    // Counts the bytes already held plus those to come, so that space is reserved once before the
    // copying.
    size_t bytes = rows_.bytes();
    for (const std::string &text : texts)
        bytes += text.size();
    rows_.reserveBytes(bytes);
    rows_.reserveEntries(rows_.size() + texts.size());
    for (const std::string &text : texts)
        rows_.push_back(text);
    endInsertRows();
}

void ListBoxRows::appendNamesOf(const PathList &paths)
{
    if (paths.count() == 0)
        return;
    beginInsertRows({}, count(), count() + paths.count() - 1);
    // The rows of names_ are numbered before those of rows_, so names can be taken over only while
    // the list is empty; later they would push the existing rows down. count() still gives the old
    // number here, as nothing has been stored yet.
    if (count() == 0) {
        names_ = paths.nameParts();
        endInsertRows();
        return;
    }
    size_t bytes = rows_.bytes();
    for (int i = 0; i < paths.count(); ++i)
        bytes += paths.namePart(i).size();
    rows_.reserveBytes(bytes);
    rows_.reserveEntries(rows_.size() + size_t(paths.count()));
    for (int i = 0; i < paths.count(); ++i)
        rows_.push_back(paths.namePart(i));
    endInsertRows();
}

// The row must exist; ListBox::remove checks it first.
void ListBoxRows::remove(int row)
{
    beginRemoveRows({}, row, row);
    // Moves all rows into rows_, so that the list's row number is also the index to erase there.
    ownNames();
    rows_.erase(static_cast<size_t>(row));
    endRemoveRows();
}

// Copies the names and then the other rows into one new store, in that order, so no row changes
// its number or text. With 3 names and 2 rows, the old rows_[0] stays row 3. The whole list is
// copied at the first removal after names were taken over; later calls return at once.
void ListBoxRows::ownNames()
{
    if (names_.size() == 0)
        return;
    PackedStrings all;
    size_t bytes = rows_.bytes();
    for (size_t i = 0; i < names_.size(); ++i)
        bytes += names_[i].size();
    all.reserveBytes(bytes);
    all.reserveEntries(names_.size() + rows_.size());
    for (size_t i = 0; i < names_.size(); ++i)
        all.push_back(names_[i]);
    for (size_t i = 0; i < rows_.size(); ++i)
        all.push_back(rows_[i]);
    rows_ = std::move(all);
    names_ = {};
}

ListBox::ListBox(QWidget *parent) : QListView(parent)
{
    setModel(&rows_);
    setSelectionMode(QAbstractItemView::SingleSelection);
    // The view measures one row and uses that size for the rest, instead of asking for the text of
    // each.
    setUniformItemSizes(true);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setAcceptDrops(true);
    // The viewport covers the area of the rows, so it is the widget that a drag there meets.
    viewport()->setAcceptDrops(true);
    // A steady clock does not jump when the system time is set, so the pause between two keys
    // comes out right.
    clock_ = [] {
        return static_cast<qint64>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now().time_since_epoch())
                                       .count());
    };
}

QString ListBox::displayText(std::string_view bytes)
{
    const std::string text = DisplayText::of(bytes);
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QString ListBox::shownText(int index) const
{
    if (index < 0 || index >= count())
        throwIndexError(index);
    return displayText(rows_.text(index));
}

// Returns a copy of the raw bytes, not the shown text, so it stays valid when rows change later.
std::string ListBox::row(int index) const
{
    if (index < 0 || index >= count())
        throwIndexError(index);
    return std::string(rows_.text(index));
}

void ListBox::append(std::string_view text) { rows_.append(text); }

void ListBox::appendMany(const std::vector<std::string> &texts) { rows_.appendMany(texts); }

void ListBox::appendNamesOf(const PathList &paths) { rows_.appendNamesOf(paths); }

void ListBox::remove(int index)
{
    if (index < 0 || index >= count())
        throwIndexError(index);
    rows_.remove(index);
    // Qt can pass the selection to a neighbour when the selected row goes. Clearing it makes
    // itemIndex() give -1 after a removal, even of a row that was not selected. The current index
    // may remain, and menuPoint() falls back on it.
    selectionModel()->clearSelection();
}

int ListBox::itemIndex() const
{
    const QModelIndexList selected = selectionModel()->selectedIndexes();
    return selected.isEmpty() ? -1 : selected.first().row();
}

void ListBox::select(int index)
{
    if (index < 0 || index >= count())
        throwIndexError(index);
    QModelIndex item = rows_.index(index);
    // The row also becomes the current one, so the arrow keys go on from it.
    selectionModel()->setCurrentIndex(item, QItemSelectionModel::ClearAndSelect);
    scrollTo(item);
}

bool ListBox::isSelected(int index) const
{
    if (index < 0 || index >= count())
        throwIndexError(index);
    return selectionModel()->isSelected(rows_.index(index));
}

// Each key extends typed_ and the scan starts again at row 0: "a" and then "b" within 499 ms looks
// for the first row that begins with "ab". When no row matches, the selection stays as it is and
// the typed text is kept for the next key.
void ListBox::keyboardSearch(const QString &search)
{
    const qint64 now = clock_();
    if (!lastKeyAt_ || now - *lastKeyAt_ > 499)
        typed_.clear();
    lastKeyAt_ = now;
    typed_ += search;
    // The call to front() below needs at least one character.
    if (typed_.isEmpty())
        return;
    // A million rows must answer a key at once: most rows are turned away by
    // their first byte, and only the start of the others is decoded (a
    // character takes at most 4 bytes), as the row is shown.
    const QChar first = typed_.front().toLower();
    const size_t prefixBytes = static_cast<size_t>(typed_.size()) * 4;
    for (int i = 0; i < count(); ++i) {
        const std::string_view text = rows_.text(i);
        if (text.empty())
            continue;
        const unsigned char lead = static_cast<unsigned char>(text[0]);
        // The quick test holds only when both characters are ASCII. A lead byte of 0x80 or more
        // does not give its character until it is decoded, so such a row goes on to the full
        // comparison.
        if (lead < 0x80 && first.unicode() < 0x80 && QChar(lead).toLower() != first)
            continue;
        const std::string start = DisplayText::start(text, prefixBytes);
        if (QString::fromUtf8(start.data(), static_cast<qsizetype>(start.size())).startsWith(typed_, Qt::CaseInsensitive)) {
            select(i);
            return;
        }
    }
}

// The limit matches the one in keyboardSearch(): a gap of 499 ms goes on with the search, 500 ms
// does not. The time has to be tested too, because typed_ keeps its old text until the next key.
bool ListBox::searchUnderWay() const
{
    return !typed_.isEmpty() && lastKeyAt_ && clock_() - *lastKeyAt_ <= 499;
}

void ListBox::setSearchClock(std::function<qint64()> nowMs) { clock_ = std::move(nowMs); }

QPoint ListBox::menuPoint()
{
    const int selected = itemIndex();
    const QModelIndex row = selected >= 0 ? rows_.index(selected) : currentIndex();
    if (!row.isValid())
        return viewport()->rect().topLeft();
    // Scrolling comes first because visualRect() depends on the scroll position. Cutting the row
    // to the viewport keeps the centre in view when the row is wider or partly hidden.
    scrollTo(row);
    const QRect shown = visualRect(row).intersected(viewport()->rect());
    return shown.isEmpty() ? viewport()->rect().topLeft() : shown.center();
}

void ListBox::openMenuFromKeyboard() { emit customContextMenuRequested(menuPoint()); }

bool ListBox::event(QEvent *event)
{
    switch (event->type()) {
    case QEvent::ShortcutOverride: {
        // A space typed during a search goes on with it rather than pressing
        // the window's key.
        const auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() == Qt::Key_Space && (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier &&
            searchUnderWay()) {
            // An accepted override makes Qt deliver the key to the list as an ordinary key press
            // instead of a shortcut.
            event->accept();
            return true;
        }
        break;
    }
    case QEvent::ContextMenu:
        // The desktop's own keyboard request (the Menu key on X11, a screen
        // reader's "show menu") opens the menu at the row too, not at the pointer.
        if (static_cast<QContextMenuEvent *>(event)->reason() == QContextMenuEvent::Keyboard &&
            contextMenuPolicy() == Qt::CustomContextMenu) {
            event->accept();
            openMenuFromKeyboard();
            return true;
        }
        break;
    default:
        break;
    }
    return QListView::event(event);
}

QItemSelectionModel::SelectionFlags ListBox::selectionCommand(const QModelIndex &index, const QEvent *event) const
{
    const QItemSelectionModel::SelectionFlags flags = QListView::selectionCommand(index, event);
    if (event) {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove: {
            // Only the left button on a row chooses a row.
            const auto *mouse = static_cast<const QMouseEvent *>(event);
            // In a move button() is empty, and in a release buttons() no longer holds the button
            // let go, so both are joined to find the left one. NoUpdate leaves the selection
            // untouched.
            if (!index.isValid() || !((mouse->button() | mouse->buttons()) & Qt::LeftButton))
                return QItemSelectionModel::NoUpdate;
            break;
        }
        default:
            break;
        }
    }
    // Ctrl+click (or Ctrl+Space) on the selected row would leave none selected.
    if (flags & QItemSelectionModel::Deselect)
        return QItemSelectionModel::NoUpdate;
    return flags;
}

// The right button only opens the context menu (a QContextMenuEvent of its
// own); the row it acts on is the one selected before.
void ListBox::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        // Accepting the event keeps it from going on to the parent widget.
        event->accept();
        return;
    }
    QListView::mousePressEvent(event);
}

void ListBox::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        event->accept();
        return;
    }
    QListView::mouseReleaseEvent(event);
}

void ListBox::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        event->accept();
        return;
    }
    QListView::mouseDoubleClickEvent(event);
    emit dblClick();
}

void ListBox::keyPressEvent(QKeyEvent *event)
{
    // Enter plays the selected row, as a double-click does; once per press.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        event->accept();
        // Repeats of a held key are accepted as well but emit nothing, so they do not reach the
        // view.
        if (!event->isAutoRepeat())
            emit dblClick();
        return;
    }
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    // Under another menu policy these keys go to the view like the rest.
    if (contextMenuPolicy() == Qt::CustomContextMenu &&
        ((event->key() == Qt::Key_Menu && modifiers == Qt::NoModifier) ||
         (event->key() == Qt::Key_F10 && modifiers == Qt::ShiftModifier))) {
        event->accept();
        if (!event->isAutoRepeat())
            openMenuFromKeyboard();
        return;
    }
    QListView::keyPressEvent(event);
}

// Keeps the order of the URLs and skips those that are not local or do not end in .mp3; the files
// themselves are not opened. A name byte E9 that is not UTF-8 stands in the URL as %E9 and comes
// back as that single byte.
std::vector<std::string> ListBox::droppedMp3Files(const QMimeData *data)
{
    std::vector<std::string> paths;
    if (!data)
        return paths;
    for (const QUrl &url : data->urls()) {
        if (!url.isLocalFile() || !url.path().endsWith(".mp3", Qt::CaseInsensitive))
            continue;
        // The encoded path keeps a name's bytes as they are, UTF-8 or not.
        paths.push_back(QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1()).toStdString());
    }
    return paths;
}

void ListBox::dragEnterEvent(QDragEnterEvent *event)
{
    if (droppedMp3Files(event->mimeData()).empty())
        event->ignore();
    else
        event->acceptProposedAction();
}

// Makes the same test as on entering, so the pointer shows throughout whether a drop would be
// taken.
void ListBox::dragMoveEvent(QDragMoveEvent *event)
{
    if (droppedMp3Files(event->mimeData()).empty())
        event->ignore();
    else
        event->acceptProposedAction();
}

void ListBox::dropEvent(QDropEvent *event)
{
    // One MP3 file is enough for a mixed drop to be accepted; the other files are left out of the
    // signal.
    std::vector<std::string> paths = droppedMp3Files(event->mimeData());
    if (paths.empty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    emit filesDropped(paths);
}
