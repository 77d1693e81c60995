/*
 * Looks up interface texts by key in one compiled Qt translation table per language, found below
 * the resource folder. A lookup takes the table of the language asked for, then one that suits the
 * system's languages, then English; with no table or no text the key itself is returned, so
 * callers always get something to show. Tables are loaded on first use and kept for the life of
 * the process under one mutex, which lets several threads ask at once.
 */
#include "Localization.h"

#include "ResourceFolder.h"

#include <QFileInfo>
#include <QHash>
#include <QLocale>
#include <QMutex>
#include <QMutexLocker>
#include <QTranslator>

#include <memory>

namespace korvane {

namespace {

const QString kEnglish = QStringLiteral("en");
const QString kChinese = QStringLiteral("zh-Hans");

// With the folder `/r` and the code `en` this gives `/r/en.lproj/Localizable.qm`.
QString tablePath(const QString &folder, const QString &code)
{
    return folder + u'/' + code + QStringLiteral(".lproj/Localizable.qm");
}

// Loaded tables by file path; a failed load is remembered as null.
QTranslator *table(const QString &path)
{
    // The lock covers the search, the load and the insert, so two threads asking for the same
    // table cannot both load it. The price is that a first load holds up other lookups for its
    // duration.
    static QMutex mutex;
    static QHash<QString, std::shared_ptr<QTranslator>> tables;
    QMutexLocker locker(&mutex);
    auto it = tables.find(path);
    if (it == tables.end()) {
        auto translator = std::make_shared<QTranslator>();
        // QTranslator::load() tries shortened forms of a file name it can't find, so the check
        // makes sure that exactly this path is meant. The null left by reset() is stored like a
        // table: a file that turns up later is not noticed until the program is started again.
        if (!QFileInfo::exists(path) || !translator->load(path))
            translator.reset();
        it = tables.insert(path, translator);
    }
    // The plain pointer stays valid after the lock is released, because entries are never removed
    // or replaced, and growth of the hash moves the shared pointers but not the translators they
    // own.
    return it->get();
}

// Only the start of the name counts: `en-GB` gives English, and `zh-Hant-TW` gives the simplified
// Chinese table just as `zh-CN` does. Other languages give an empty code, which the caller skips.
QString languageCodeFor(const QString &uiLanguage)
{
    if (uiLanguage.startsWith(QStringLiteral("zh")))
        return kChinese;
    if (uiLanguage.startsWith(QStringLiteral("en")))
        return kEnglish;
    return {};
}

// Follows the user's order of preference. With `de-DE`, `zh-CN`, `en-US` the German entry is
// skipped, Chinese is tried, and English comes next if the Chinese table did not load. Several
// names may lead to the same code, which costs little since table() remembers failures too.
QTranslator *fallbackTable(const QString &folder)
{
    for (const QString &language : QLocale::system().uiLanguages()) {
        const QString code = languageCodeFor(language);
        if (code.isEmpty())
            continue;
        if (QTranslator *t = table(tablePath(folder, code)))
            return t;
    }
    // Reached also when the system lists neither language. The result may still be null, so the
    // caller has to check it.
    return table(tablePath(folder, kEnglish));
}

} // namespace

QString localized(const QString &key, bool isChinese)
{
    // The folder is asked for on each call, while the tables are cached by full path; a different
    // folder therefore gets tables of its own.
    const auto folder = resourceFolder();
    if (!folder)
        return key;
    QTranslator *t = table(tablePath(*folder, isChinese ? kChinese : kEnglish));
    // The fallback can change the language: if English is asked for, its table is missing and the
    // system prefers Chinese, the text comes back in Chinese.
    if (!t)
        t = fallbackTable(*folder);
    if (!t)
        return key;
    const QByteArray id = key.toUtf8();
    // The tables are looked up by id: there is no context, and the key stands where the source
    // text would be.
    const QString text = t->translate(nullptr, id.constData());
    // The fallback works for whole tables, not for single keys: a key absent from the Chinese
    // table is shown as the key, even if the English table has it. Such a result has no
    // placeholders, so approximateDuration() would show `duration_minutes` without its number.
    return text.isEmpty() ? key : text;
}

// localized() does not consult this list, so a key left out here still gets translated, and
// listing a key does not create its text. It has to be kept in step by hand with the keys the code
// uses.
const QStringList &localizationKeys()
{
    // Built once, on the first call, and kept until the program ends, so callers may hold on to
    // the reference.
    static const QStringList keys = {
        // sign-in screen
        QStringLiteral("korvane_auto_encryption_tool"),
        QStringLiteral("korvane_account"),
        QStringLiteral("web_auth_string"),
        QStringLiteral("remember_login"),
        QStringLiteral("please_enter_account_and_auth_string"),
        QStringLiteral("sign_in"),
        QStringLiteral("sign_up"),
        QStringLiteral("tutorial"),
        QStringLiteral("login_failed_please_check_network"),
        QStringLiteral("account_type_not_supported"),
        QStringLiteral("account_or_code_incorrect"),
        QStringLiteral("login_failed_please_check"),
        // main view and window
        QStringLiteral("welcome"),
        QStringLiteral("sign_out"),
        QStringLiteral("manual_encryption"),
        QStringLiteral("auto_encryption"),
        QStringLiteral("close_window_title"),
        QStringLiteral("close_window_message"),
        QStringLiteral("confirm"),
        QStringLiteral("cancel"),
        // manual screen
        QStringLiteral("input_directory"),
        QStringLiteral("select_input_directory"),
        QStringLiteral("output_directory"),
        QStringLiteral("select_output_directory"),
        QStringLiteral("browse"),
        QStringLiteral("license_profile"),
        QStringLiteral("create_folder_toggle"),
        QStringLiteral("file_name"),
        QStringLiteral("input_path"),
        QStringLiteral("output_path"),
        QStringLiteral("file_size"),
        QStringLiteral("status"),
        QStringLiteral("auto_generated"),
        QStringLiteral("tooltip_auto_generate"),
        QStringLiteral("STATUS_PENDING"),
        QStringLiteral("STATUS_PROCESSING"),
        QStringLiteral("STATUS_COMPLETED"),
        QStringLiteral("STATUS_FAILED"),
        QStringLiteral("failed_next_try"),
        QStringLiteral("failure_reason"),
        QStringLiteral("copy_reason"),
        QStringLiteral("refresh"),
        QStringLiteral("open_input_folder"),
        QStringLiteral("open_output_folder"),
        QStringLiteral("start_encryption"),
        QStringLiteral("cancel_encryption"),
        QStringLiteral("cancel_confirmation_title"),
        QStringLiteral("cancel_confirmation_message"),
        QStringLiteral("cancel_success_title"),
        QStringLiteral("cancel_success_message"),
        QStringLiteral("ok"),
        // automatic screen
        QStringLiteral("scan_directory"),
        QStringLiteral("set_scan_directory"),
        QStringLiteral("license_right"),
        QStringLiteral("start_scanning"),
        QStringLiteral("scanning"),
        QStringLiteral("stop_scanning"),
        QStringLiteral("clear_list"),
        QStringLiteral("stop_scanning_confirmation_title"),
        QStringLiteral("stop_scanning_confirmation_message"),
        QStringLiteral("scan_stopped_title"),
        QStringLiteral("scan_stopped_message"),
        QStringLiteral("process_log_unusable"),
        QStringLiteral("start_watching_after_sign_in"),
        QStringLiteral("serve_metrics"),
        QStringLiteral("metrics_served_at"),
        QStringLiteral("metrics_not_served"),
        // output folder inside what is read
        QStringLiteral("output_inside_input_title"),
        QStringLiteral("output_inside_input_message"),
        QStringLiteral("output_inside_watch_title"),
        QStringLiteral("output_inside_watch_message"),
        // the packager: its setting and why it cannot be run
        QStringLiteral("packager_setting"),
        QStringLiteral("packager_setting_placeholder"),
        QStringLiteral("packager_unusable_title"),
        QStringLiteral("packager_missing"),
        QStringLiteral("packager_is_folder"),
        QStringLiteral("packager_not_regular_file"),
        QStringLiteral("packager_not_executable"),
        QStringLiteral("packager_no_resource_folder"),
        QStringLiteral("packager_source_named"),
        QStringLiteral("packager_source_variable"),
        QStringLiteral("packager_source_resource_folder"),
        QStringLiteral("packager_how_to_provide"),
        // watching refused on a shared processing log
        QStringLiteral("watch_refused_title"),
        QStringLiteral("watch_overlap_message"),
        QStringLiteral("watch_no_library_mark_message"),
        // how many files a manual batch encrypts at once
        QStringLiteral("files_at_once"),
        // the stable time of automatic mode
        QStringLiteral("stable_for"),
        QStringLiteral("stable_for_seconds_unit"),
        // progress lines, watch status and desktop notices
        QStringLiteral("duration_under_minute"),
        QStringLiteral("duration_minutes"),
        QStringLiteral("duration_hours"),
        QStringLiteral("duration_hours_minutes"),
        QStringLiteral("batch_progress_done"),
        QStringLiteral("batch_progress_failed"),
        QStringLiteral("batch_progress_rate"),
        QStringLiteral("batch_progress_left"),
        QStringLiteral("batch_progress_took"),
        QStringLiteral("batch_progress_cancelled"),
        QStringLiteral("watch_status_counts"),
        QStringLiteral("watch_status_next_look"),
        QStringLiteral("watch_status_looking"),
        QStringLiteral("watch_status_backing_off"),
        QStringLiteral("watch_status_by_events"),
        QStringLiteral("watch_status_by_looking"),
        QStringLiteral("notice_batch_finished"),
        QStringLiteral("notice_batch_cancelled"),
        QStringLiteral("notice_watch_failed"),
        QStringLiteral("notice_watch_failed_body"),
        // retry, encrypt again and the history
        QStringLiteral("encrypt_again"),
        QStringLiteral("retry_failed"),
        QStringLiteral("history_button"),
        QStringLiteral("history_title"),
        QStringLiteral("history_filter"),
        QStringLiteral("history_column_file"),
        QStringLiteral("history_column_folder"),
        QStringLiteral("history_column_time"),
        QStringLiteral("history_column_output"),
        QStringLiteral("history_column_outcome"),
        QStringLiteral("export_csv"),
        QStringLiteral("export_csv_title"),
        QStringLiteral("export_csv_failed_title"),
        QStringLiteral("export_csv_failed_message"),
        QStringLiteral("history_log_unusable"),
        QStringLiteral("process_log_opening"),
        QStringLiteral("history_loading"),
        QStringLiteral("encrypt_again_failed_title"),
        QStringLiteral("close"),
        // signing out while work runs, and the accessible names of the window
        QStringLiteral("sign_out_confirmation_title"),
        QStringLiteral("sign_out_confirmation_message"),
        QStringLiteral("file_table_name"),
        // the automatic table's row limit
        QStringLiteral("rows_left_out"),
    };
    return keys;
}

} // namespace korvane
