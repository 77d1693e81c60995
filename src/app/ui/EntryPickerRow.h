#pragma once

#include <QStringList>
#include <QWidget>

class QComboBox;
class QLabel;
class QStackedWidget;

namespace korvane {

class BusyIndicator;

// The catalogue row of an encryption screen: a label 110 wide and a
// drop-down picker without a title, replaced by a spinner while the
// catalogue loads. Each entry reads "id || name".
class EntryPickerRow : public QWidget
{
    Q_OBJECT
public:
    explicit EntryPickerRow(const QString &name, QWidget *parent = nullptr);

    void setLabel(const QString &label);
    void setLoading(bool loading);
    // Replaces the entries; `current` is the selected one (-1 for none).
    void setEntries(const QStringList &entries, int current);

    QComboBox *picker() const { return m_picker; }
    BusyIndicator *spinner() const { return m_spinner; }
    bool isLoading() const;

Q_SIGNALS:
    void entryChosen(int index);

private:
    QLabel *m_label;
    QStackedWidget *m_stack;
    QComboBox *m_picker;
    BusyIndicator *m_spinner;
};

} // namespace korvane
