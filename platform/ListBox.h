#pragma once
// A list of text rows with at most one selected row, unsorted, cheap for a
// million rows (one shared model, uniform row heights). Rows are 8-bit text.
// Typing selects the first row that begins with what was typed so far, letter
// case ignored; a pause of more than 499 ms starts a new search.
#include <QAbstractListModel>
#include <QElapsedTimer>
#include <QListView>

class QMimeData;
#include <string>
#include <vector>

class ListBoxRows : public QAbstractListModel {
    Q_OBJECT
public:
    using QAbstractListModel::QAbstractListModel;
    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;

    const std::string &text(int row) const { return rows_[static_cast<size_t>(row)]; }
    int count() const { return static_cast<int>(rows_.size()); }
    void append(std::string text);
    void appendMany(std::vector<std::string> texts);
    void remove(int row);

private:
    std::vector<std::string> rows_;
};

class ListBox : public QListView {
    Q_OBJECT
public:
    explicit ListBox(QWidget *parent = nullptr);

    int count() const { return rows_.count(); }
    const std::string &row(int index) const;  // throws the index error
    void append(std::string text);
    void appendMany(std::vector<std::string> texts);
    void remove(int index);                   // throws the index error

    int itemIndex() const;                    // the selected row, -1 when none
    void select(int index);                   // the only selected row; throws the index error
    bool isSelected(int index) const;         // throws the index error

    void keyboardSearch(const QString &search) override;

    // The local MP3 files among dropped URLs, as 8-bit paths.
    static std::vector<std::string> droppedMp3Files(const QMimeData *data);

signals:
    void dblClick(); // a double-click anywhere in the list, on a row or not
    void filesDropped(const std::vector<std::string> &paths); // local MP3 files dropped on the list

protected:
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    ListBoxRows rows_;
    QString typed_;
    QElapsedTimer sinceLastKey_;
};
