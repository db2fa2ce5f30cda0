#include "ListBox.h"

#include "PathList.h"

#include <QDropEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QUrl>
#include <algorithm>

namespace {

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF). With `openEnd`, a sequence cut off by the end of
// the bytes counts as well-formed: the bytes after it were not looked at.
bool isUtf8(const unsigned char *p, size_t n, bool openEnd)
{
    size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t length = 0;
        unsigned char low = 0x80, high = 0xBF; // the range of the second byte
        if (c >= 0xC2 && c <= 0xDF)
            length = 2;
        else if (c == 0xE0)
            length = 3, low = 0xA0;
        else if (c == 0xED)
            length = 3, high = 0x9F;
        else if (c >= 0xE1 && c <= 0xEF)
            length = 3;
        else if (c == 0xF0)
            length = 4, low = 0x90;
        else if (c == 0xF4)
            length = 4, high = 0x8F;
        else if (c >= 0xF1 && c <= 0xF3)
            length = 4;
        else
            return false;
        for (size_t k = 1; k < length; ++k) {
            if (i + k >= n)
                return openEnd;
            const unsigned char d = p[i + k];
            if (k == 1 ? (d < low || d > high) : !isContinuation(d))
                return false;
        }
        i += length;
    }
    return true;
}

// The length of `n` bytes of UTF-8 without a sequence cut off at their end.
size_t wholeCharacters(const unsigned char *p, size_t n)
{
    for (size_t back = 1; back <= 3 && back <= n; ++back) {
        const unsigned char c = p[n - back];
        if (isContinuation(c))
            continue;
        const size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        return length > back ? n - back : n;
    }
    return n;
}

// Windows-1252: Latin-1 but for 0x80 .. 0x9F. The five bytes that code page
// leaves unassigned map to the control characters of the same value, as
// Windows itself decodes them, so that no byte is ever lost to U+FFFD.
QString fromWindows1252(const unsigned char *p, size_t n)
{
    static const char16_t high[32] = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
    };
    QString text(static_cast<qsizetype>(n), Qt::Uninitialized);
    QChar *out = text.data();
    for (size_t i = 0; i < n; ++i)
        out[i] = (p[i] >= 0x80 && p[i] < 0xA0) ? QChar(high[p[i] - 0x80]) : QChar(p[i]);
    return text;
}

struct Shown {
    size_t head, tail; // bytes shown from the start and from the end; tail 0: the whole row
    bool utf8;
};

// What of a row is shown and how it is decoded, looking at no more bytes than
// are shown: a long row is judged by its start and its end alone.
Shown shownPart(const std::string &bytes)
{
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const size_t n = bytes.size();
    if (n <= ListBox::ShownHeadBytes + ListBox::ShownTailBytes + 3)
        return {n, 0, isUtf8(p, n, false)};
    size_t tail = ListBox::ShownTailBytes;
    const bool utf8 = isUtf8(p, ListBox::ShownHeadBytes, true) && [&] {
        // The end starts at a character, not inside one.
        for (int k = 0; k < 3 && isContinuation(p[n - tail]); ++k)
            --tail;
        return isUtf8(p + n - tail, tail, false);
    }();
    if (!utf8)
        return {ListBox::ShownHeadBytes, ListBox::ShownTailBytes, false};
    return {wholeCharacters(p, ListBox::ShownHeadBytes), tail, true};
}

QString decode(const unsigned char *p, size_t n, bool utf8)
{
    return utf8 ? QString::fromUtf8(reinterpret_cast<const char *>(p), static_cast<qsizetype>(n)) : fromWindows1252(p, n);
}

} // namespace

int ListBoxRows::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : count();
}

QVariant ListBoxRows::data(const QModelIndex &index, int role) const
{
    if (role != Qt::DisplayRole || !index.isValid() || index.row() >= count())
        return {};
    return ListBox::displayText(text(index.row()));
}

void ListBoxRows::append(std::string text)
{
    beginInsertRows({}, count(), count());
    rows_.push_back(std::move(text));
    endInsertRows();
}

void ListBoxRows::appendMany(std::vector<std::string> texts)
{
    if (texts.empty())
        return;
    beginInsertRows({}, count(), count() + static_cast<int>(texts.size()) - 1);
    if (rows_.empty())
        rows_ = std::move(texts);
    else
        rows_.insert(rows_.end(), std::make_move_iterator(texts.begin()), std::make_move_iterator(texts.end()));
    endInsertRows();
}

void ListBoxRows::remove(int row)
{
    beginRemoveRows({}, row, row);
    rows_.erase(rows_.begin() + row);
    endRemoveRows();
}

ListBox::ListBox(QWidget *parent) : QListView(parent)
{
    setModel(&rows_);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setUniformItemSizes(true);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setAcceptDrops(true);
    viewport()->setAcceptDrops(true);
    sinceLastKey_.invalidate();
}

QString ListBox::displayText(const std::string &bytes)
{
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const Shown shown = shownPart(bytes);
    if (shown.tail == 0)
        return decode(p, shown.head, shown.utf8);
    return decode(p, shown.head, shown.utf8) + QStringLiteral("...") +
           decode(p + bytes.size() - shown.tail, shown.tail, shown.utf8);
}

QString ListBox::shownText(int index) const { return displayText(row(index)); }

const std::string &ListBox::row(int index) const
{
    if (index < 0 || index >= count())
        throwIndexError(index);
    return rows_.text(index);
}

void ListBox::append(std::string text) { rows_.append(std::move(text)); }

void ListBox::appendMany(std::vector<std::string> texts) { rows_.appendMany(std::move(texts)); }

void ListBox::remove(int index)
{
    if (index < 0 || index >= count())
        throwIndexError(index);
    rows_.remove(index);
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
    selectionModel()->setCurrentIndex(item, QItemSelectionModel::ClearAndSelect);
    scrollTo(item);
}

bool ListBox::isSelected(int index) const
{
    if (index < 0 || index >= count())
        throwIndexError(index);
    return selectionModel()->isSelected(rows_.index(index));
}

void ListBox::keyboardSearch(const QString &search)
{
    if (!sinceLastKey_.isValid() || sinceLastKey_.elapsed() > 499)
        typed_.clear();
    sinceLastKey_.restart();
    typed_ += search;
    if (typed_.isEmpty())
        return;
    // A million rows must answer a key at once: most rows are turned away by
    // their first byte, and only the start of the others is decoded (a
    // character takes at most 4 bytes), as the row is shown.
    const QChar first = typed_.front().toLower();
    const size_t prefixBytes = static_cast<size_t>(typed_.size()) * 4;
    for (int i = 0; i < count(); ++i) {
        const std::string &text = rows_.text(i);
        if (text.empty())
            continue;
        const unsigned char lead = static_cast<unsigned char>(text[0]);
        if (lead < 0x80 && first.unicode() < 0x80 && QChar(lead).toLower() != first)
            continue;
        const auto *p = reinterpret_cast<const unsigned char *>(text.data());
        const Shown shown = shownPart(text);
        const bool utf8 = shown.utf8;
        size_t n = std::min(text.size(), prefixBytes);
        if (shown.tail != 0) // a long row: only its start is shown
            n = std::min(n, ShownHeadBytes);
        if (utf8)
            n = wholeCharacters(p, n);
        if (decode(p, n, utf8).startsWith(typed_, Qt::CaseInsensitive)) {
            select(i);
            return;
        }
    }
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
        if (!event->isAutoRepeat())
            emit dblClick();
        return;
    }
    QListView::keyPressEvent(event);
}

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

void ListBox::dragMoveEvent(QDragMoveEvent *event)
{
    if (droppedMp3Files(event->mimeData()).empty())
        event->ignore();
    else
        event->acceptProposedAction();
}

void ListBox::dropEvent(QDropEvent *event)
{
    std::vector<std::string> paths = droppedMp3Files(event->mimeData());
    if (paths.empty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    emit filesDropped(paths);
}
