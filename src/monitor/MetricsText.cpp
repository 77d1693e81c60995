/*
 * Turns one monitor snapshot into metrics text. metricsText makes a writer for the snapshot's
 * root, appends the metrics in a fixed order and returns the gathered text as UTF-8. The writer
 * escapes the root once, when it is made, and puts that label on each sample line it writes.
 * Nothing is kept from one call to the next, so the text depends on the snapshot alone.
 */
#include "MetricsText.h"

#include "MonitorSnapshot.h"

#include <QTextStream>

namespace korvane {

namespace {

class MetricsWriter
{
public:
    explicit MetricsWriter(const QString &root)
        : m_label(QStringLiteral("root=\"%1\"").arg(metricsLabelValue(root)))
    {
    }

    void head(const char *name, const char *type, const char *help)
    {
        // The place markers are not in argument order: the help text fills %2 and the type %3,
        // while both lines use the name in %1.
        m_text += QStringLiteral("# HELP %1 %2\n# TYPE %1 %3\n")
                      .arg(QLatin1String(name), QLatin1String(help), QLatin1String(type));
    }
    void value(const char *name, double value)
    {
        m_text += QStringLiteral("%1{%2} %3\n").arg(QLatin1String(name), m_label, number(value));
    }
    void single(const char *name, const char *type, const char *help, double v)
    {
        head(name, type, help);
        value(name, v);
    }
    // The snapshot counts each bucket on its own, but the format wants every bucket to include the
    // ones below it, so the counts are added up on the way. With bounds 0.5 and 1 and counts 2, 0
    // and 1, the bucket lines read 2, 2 and, for +Inf, 3.
    void histogram(const char *name, const char *help, const Histogram &histogram)
    {
        head(name, "histogram", help);
        quint64 cumulative = 0;
        for (qsizetype bucket = 0; bucket < histogram.counts.size(); ++bucket) {
            cumulative += histogram.counts.at(bucket);
            // There is one more count than there are bounds. The last index therefore finds no
            // bound and becomes the +Inf bucket.
            const QString bound = bucket < histogram.upperBounds.size() ? number(histogram.upperBounds.at(bucket))
                                                                        : QStringLiteral("+Inf");
            m_text +=
                QStringLiteral("%1_bucket{%2,le=\"%3\"} %4\n").arg(QLatin1String(name), m_label, bound).arg(cumulative);
        }
        m_text += QStringLiteral("%1_sum{%2} %3\n").arg(QLatin1String(name), m_label, number(histogram.sum));
        m_text += QStringLiteral("%1_count{%2} %3\n").arg(QLatin1String(name), m_label).arg(histogram.count);
    }
    QByteArray text() const { return m_text.toUtf8(); }

private:
    // Fifteen significant digits keep a timestamp such as 1700000000.25 whole; the default of six
    // would print 1.7e+09.
    static QString number(double value) { return QString::number(value, 'g', 15); }

    const QString m_label;
    QString m_text;
};

} // namespace

QString metricsLabelValue(const QString &value)
{
    // One pass over the characters, so a backslash added here is not escaped a second time: a\b
    // becomes a\\b.
    QString escaped;
    escaped.reserve(value.size());
    for (const QChar c : value) {
        if (c == u'\\')
            escaped += QStringLiteral("\\\\");
        else if (c == u'"')
            escaped += QStringLiteral("\\\"");
        else if (c == u'\n')
            escaped += QStringLiteral("\\n");
        else
            escaped += c;
    }
    return escaped;
}

QByteArray metricsText(const MonitorSnapshot &snapshot)
{
    const WatchStatus &status = snapshot.status;
    MetricsWriter out(snapshot.root);
    out.single("korvane_files_encrypted_total", "counter", "Files encrypted since watching started.",
               status.encryptedSinceStart());
    out.single("korvane_files_failed_total", "counter", "Files whose encryption failed since watching started.",
               status.failedSinceStart());
    out.histogram("korvane_packager_seconds", "How long each packager run took.", snapshot.packagerSeconds);
    out.single("korvane_files_in_flight", "gauge", "Files being encrypted now.", status.filesInFlight);
    out.histogram("korvane_pass_seconds", "How long each look at the watched folder took.", snapshot.passSeconds);
    // Milliseconds are divided as a double to keep the fraction: 1700000000250 becomes
    // 1700000000.25.
    out.single("korvane_last_look_timestamp_seconds", "gauge",
               "When the last look at the watched folder ended, in seconds since the epoch (0 before the first).",
               status.lastLookEnded.isValid() ? double(status.lastLookEnded.toMSecsSinceEpoch()) / 1000 : 0);
    out.single("korvane_log_up", "gauge", "1 while the processing log can be used, else 0.", status.logProblem ? 0 : 1);
    out.single("korvane_watched_root_up", "gauge", "1 while the watched folder can be listed, else 0.",
               status.watchedFolderProblem ? 0 : 1);
    out.single("korvane_folders_provisioned_total", "counter",
               "Watched sub-folders given a licence profile since watching started.",
               double(status.foldersProvisioned));
    out.single("korvane_profiles_created_total", "counter", "Licence profiles created since watching started.",
               double(status.profilesCreated));
    out.single("korvane_claims_renewal_failures_total", "counter",
               "Renewals of the claims on the files being encrypted that failed.", double(status.claimRenewalFailures));
    return out.text();
}

} // namespace korvane
