#pragma once

#include <QList>
#include <QStringList>
#include <QWidget>

#include <optional>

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
    // Shows a catalogue (entries with an id and a name): the first entry equal
    // to `selected` is current, and the spinner stands in while `loading`.
    template<typename Entry>
    void showCatalogue(const QList<Entry> &entries, const std::optional<Entry> &selected, bool loading);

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

template<typename Entry>
void EntryPickerRow::showCatalogue(const QList<Entry> &entries, const std::optional<Entry> &selected, bool loading)
{
    QStringList texts;
    int current = -1;
    for (int i = 0; i < entries.size(); ++i) {
        texts.append(entries.at(i).id + QStringLiteral(" || ") + entries.at(i).name);
        if (current < 0 && selected == entries.at(i))
            current = i;
    }
    setEntries(texts, current);
    setLoading(loading);
}

} // namespace korvane
