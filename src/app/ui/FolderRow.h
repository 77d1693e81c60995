#pragma once

#include <QWidget>

#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;

namespace korvane {

// One folder row of the encryption screens: a label 110 wide, a read-only
// field with the folder's path (or a placeholder) and a browse button.
class FolderRow : public QWidget
{
    Q_OBJECT
public:
    explicit FolderRow(const QString &name, QWidget *parent = nullptr);

    void setTexts(const QString &label, const QString &placeholder, const QString &browse);
    void setPath(const std::optional<QString> &path);

    QLineEdit *field() const { return m_field; }
    QPushButton *browseButton() const { return m_browse; }

Q_SIGNALS:
    void browseClicked();

private:
    QLabel *m_label;
    QLineEdit *m_field;
    QPushButton *m_browse;
};

} // namespace korvane
