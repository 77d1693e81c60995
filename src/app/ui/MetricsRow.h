#pragma once

#include <QWidget>

class QCheckBox;
class QLabel;
class QLineEdit;

namespace korvane {

class MetricsService;

// The automatic screen's switch for serving metrics and a status page: a
// check box, the address and what came of it (the address served, or why
// not). Off unless the application's setting says otherwise.
class MetricsRow : public QWidget
{
    Q_OBJECT
public:
    MetricsRow(MetricsService &service, bool isChinese, QWidget *parent = nullptr);

private:
    void apply();

    MetricsService &m_service;
    const bool m_isChinese;
    QCheckBox *m_serve;
    QLineEdit *m_address;
    QLabel *m_outcome;
};

} // namespace korvane
