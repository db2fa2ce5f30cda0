#pragma once
// A list of text rows with at most one selected row, unsorted, cheap for a
// million rows (one shared model, uniform row heights). Rows are 8-bit text,
// kept byte for byte as given; they are shown as UTF-8 when their bytes are
// UTF-8, else as Windows-1252, and a long row only by its start and its end.
// Typing selects the first row that begins with what was typed so far, letter
// case ignored; a pause of more than 499 ms starts a new search.
// Once a row is selected, no click takes the selection away: a right-click, a
// click beside the rows and a Ctrl+click on the selected row leave it as it is.
// Enter (and the keypad's Enter) reports a double-click.
// While a search is under way a space is part of it: the list keeps Space from
// the window's keys then.
// Shift+F10 and the Menu key ask for the context menu (customContextMenuRequested)
// at the selected row, in the viewport's coordinates as a right-click does.
#include "DisplayText.h"
#include "PackedStrings.h"
#include "PathStore.h"

#include <QAbstractListModel>
#include <QListView>

class PathList;
class QMimeData;
#include <functional>
#include <optional>
#include <string>
#include <vector>

class ListBoxRows : public QAbstractListModel {
    Q_OBJECT
public:
    using QAbstractListModel::QAbstractListModel;
    int rowCount(const QModelIndex &parent = {}) const override;
    // As QAbstractListModel's, without its two virtual calls: the view asks
    // for every row's index each time it lays the rows out.
    QModelIndex index(int row, int column = 0, const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;

    std::string_view text(int row) const
    {
        const auto at = static_cast<size_t>(row);
        return at < names_.size() ? names_[at] : rows_[at - names_.size()];
    }
    int count() const { return static_cast<int>(names_.size() + rows_.size()); }
    void append(std::string_view text);
    void appendMany(const std::vector<std::string> &texts);
    // An empty list takes the paths' name parts as they are, without a copy.
    void appendNamesOf(const PathList &paths);
    void remove(int row);

private:
    void ownNames();

    PathStore::NameParts names_;   // the first rows, held with the path list that gave them
    PackedStrings rows_;           // the rest: a million rows cost their bytes, not a string each
};

class ListBox : public QListView {
    Q_OBJECT
public:
    explicit ListBox(QWidget *parent = nullptr);

    // How a row's bytes are shown: as every name is (DisplayText), a long row
    // only by its start and its end.
    static constexpr size_t ShownHeadBytes = DisplayText::HeadBytes;
    static constexpr size_t ShownTailBytes = DisplayText::TailBytes;
    static QString displayText(std::string_view bytes);
    QString shownText(int index) const;       // row `index` as shown; throws the index error

    int count() const { return rows_.count(); }
    std::string row(int index) const;         // throws the index error
    void append(std::string_view text);
    void appendMany(const std::vector<std::string> &texts);
    // A row for each of the paths, showing its file name part (the text after
    // its last '\', ':' or '/'), as the window's track list does. An empty
    // list shows the path list's own name parts, without a copy, until a row
    // is removed; later changes to the path list do not reach the rows.
    void appendNamesOf(const PathList &paths);
    void remove(int index);                   // throws the index error

    int itemIndex() const;                    // the selected row, -1 when none
    void select(int index);                   // the only selected row; throws the index error
    bool isSelected(int index) const;         // throws the index error

    void keyboardSearch(const QString &search) override;
    // Whether a key typed within the last 499 ms began or went on with a search.
    bool searchUnderWay() const;
    // The clock the search's pauses are measured on, in ms (a steady clock
    // unless a test sets its own).
    void setSearchClock(std::function<qint64()> nowMs);

    // Where the keyboard opens the context menu: on the selected row (else the
    // current one, else the top of the list), in the viewport's coordinates.
    QPoint menuPoint();

    // The local MP3 files among dropped URLs, as 8-bit paths.
    static std::vector<std::string> droppedMp3Files(const QMimeData *data);

signals:
    void dblClick(); // a double-click anywhere in the list, on a row or not; Enter
    void filesDropped(const std::vector<std::string> &paths); // local MP3 files dropped on the list

protected:
    bool event(QEvent *event) override;
    QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex &index,
                                                         const QEvent *event = nullptr) const override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    void openMenuFromKeyboard();

    ListBoxRows rows_;
    QString typed_;
    std::optional<qint64> lastKeyAt_; // when the search's last key was typed
    std::function<qint64()> clock_;
};
