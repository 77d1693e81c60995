/*
 * Lets the user switch a metrics server on or off and choose its address. The constructor shows
 * the remembered setting, then apply() brings the service into line with the widgets; a toggle or
 * a finished edit later runs apply() again. The outcome label shows the served URL or the problem.
 */
#include "MetricsRow.h"

#include "Localization.h"
#include "MetricsService.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>

namespace korvane {

MetricsRow::MetricsRow(MetricsService &service, bool isChinese, QWidget *parent)
    : QWidget(parent)
    , m_service(service)
    , m_isChinese(isChinese)
    , m_serve(new QCheckBox(localized(QStringLiteral("serve_metrics"), isChinese), this))
    , m_address(new QLineEdit(this))
    , m_outcome(new QLabel(this))
{
    m_serve->setObjectName(QStringLiteral("serveMetricsCheckbox"));
    m_address->setObjectName(QStringLiteral("metricsAddress"));
    m_address->setAccessibleName(localized(QStringLiteral("serve_metrics"), isChinese));
    m_outcome->setObjectName(QStringLiteral("metricsOutcome"));
    m_outcome->setTextFormat(Qt::PlainText);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_serve);
    layout->addWidget(m_address);
    layout->addWidget(m_outcome, 1);
    const MetricsService::Setting setting = MetricsService::setting();
    m_address->setText(setting.address);
    m_serve->setChecked(setting.on);
    // Connected after the fields are filled, so restoring a setting that is on does not run
    // apply() before the one call at the end.
    connect(m_serve, &QCheckBox::toggled, this, &MetricsRow::apply);
    // While the box is off, an edited address just waits in the field for the next toggle.
    connect(m_address, &QLineEdit::editingFinished, this, [this] {
        if (m_serve->isChecked())
            apply();
    });
    apply();
}

void MetricsRow::apply()
{
    // Stored before the attempt, so a failed serve() does not undo the user's choice.
    MetricsService::rememberSetting({m_serve->isChecked(), m_address->text()});
    if (!m_serve->isChecked()) {
        m_service.stop();
        m_outcome->clear();
        return;
    }
    QString problem;
    if (m_service.serve(m_address->text(), &problem))
        m_outcome->setText(localized(QStringLiteral("metrics_served_at"), m_isChinese).arg(m_service.url()));
    else
        m_outcome->setText(localized(QStringLiteral("metrics_not_served"), m_isChinese).arg(problem));
}

} // namespace korvane
