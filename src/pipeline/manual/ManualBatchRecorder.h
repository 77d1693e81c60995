#pragma once

#include "ProcessLog.h"

#include <QString>

#include <memory>
#include <optional>

namespace korvane {

// Writes the files of one manual batch to the processing log's manual
// batches, from the batch's worker thread, as each one ends. A log that
// refuses a row is not asked again in that batch (one line says so), so
// that an unreachable server costs the batch one wait, not one per file.
class ManualBatchRecorder
{
public:
    // Records nothing without a log.
    ManualBatchRecorder(std::shared_ptr<ProcessLog> log, QString licenseProfileId, QString licenseProfileName);

    // A file that ran: its copy at `outputPath`, or `failure` says why not.
    void record(const QString &inputPath, const QString &outputPath, const std::optional<QString> &failure);

private:
    const std::shared_ptr<ProcessLog> m_log;
    const QString m_licenseProfileId;
    const QString m_licenseProfileName;
    bool m_gaveUp = false;
};

} // namespace korvane
