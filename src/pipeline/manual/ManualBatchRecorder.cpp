/*
 * Builds one log row per ended file from the batch's licence profile and the file's outcome; the
 * presence of a failure text decides whether it counts as completed.
 */
#include "ManualBatchRecorder.h"

#include "Diagnostics.h"

namespace korvane {

ManualBatchRecorder::ManualBatchRecorder(std::shared_ptr<ProcessLog> log, QString licenseProfileId,
                                         QString licenseProfileName)
    : m_log(std::move(log))
    , m_licenseProfileId(std::move(licenseProfileId))
    , m_licenseProfileName(std::move(licenseProfileName))
{
}

void ManualBatchRecorder::record(const QString &inputPath, const QString &outputPath,
                                 const std::optional<QString> &failure)
{
    if (!m_log || m_gaveUp)
        return;
    ManualBatchRecord row;
    row.filePath = inputPath;
    // Callers pass the planned output path for a failed file too, so it is dropped here.
    row.outputPath = failure ? QString() : outputPath;
    row.licenseProfileId = m_licenseProfileId;
    row.licenseProfileName = m_licenseProfileName;
    row.completed = !failure;
    row.reason = failure.value_or(QString());
    QString problem;
    if (m_log->recordManualFile(row, &problem))
        return;
    // Holds for this recorder's life; each batch run constructs its own, so the next one tries the
    // log again.
    m_gaveUp = true;
    writeDiagnostic(
        QStringLiteral("❌ The manual batch's history could not be written to %1: %2").arg(m_log->location(), problem));
}

} // namespace korvane
