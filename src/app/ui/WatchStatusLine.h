#pragma once

#include <QLabel>
#include <QTimer>

namespace korvane {

class AutoEncryptionState;

// The automatic screen's line under its folders while watching: files
// encrypted and failed since watching started, and when the next look comes.
// Hidden while not watching. Only shows `state`.
class WatchStatusLine : public QLabel
{
    Q_OBJECT
public:
    WatchStatusLine(const AutoEncryptionState &state, bool isChinese, QWidget *parent = nullptr);

public Q_SLOTS:
    void refresh();

private:
    const AutoEncryptionState &m_state;
    const bool m_isChinese;
    QTimer m_tick; // counts the seconds to the next look down
};

} // namespace korvane
