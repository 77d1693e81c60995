#pragma once

#include <QWidget>

class QLabel;
class QLineEdit;

namespace korvane {

// The packager setting: a label and a field for the packager program's
// path, the label as wide as those of the rows above it. Empty stands for
// what runs when nothing is named (KORVANE_PACKAGER, else the resource
// folder), which the empty field shows. Says when the user has changed it.
class PackagerRow : public QWidget
{
    Q_OBJECT
public:
    // `placeholder`: shown while the field is empty, with %1 for the path.
    PackagerRow(const QString &label, const QString &placeholder, QWidget *parent = nullptr);

    QString path() const;
    // Shows `path` without pathChosen.
    void setPath(const QString &path);
    // Takes what is typed now, as leaving the field does (Start asks before
    // it looks at the packager, whatever has the focus).
    void takeTypedPath();

Q_SIGNALS:
    // The path once it has been typed or pasted (editing finished), trimmed.
    void pathChosen(const QString &path);

private:
    QLabel *m_label;
    QLineEdit *m_field;
    QString m_chosen;
};

} // namespace korvane
