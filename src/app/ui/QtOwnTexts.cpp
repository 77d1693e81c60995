/*
 * Installs or removes Qt's Chinese translation as the language changes; m_installed makes repeated
 * calls harmless.
 */
#include "QtOwnTexts.h"

#include <QCoreApplication>
#include <QLibraryInfo>

namespace korvane {

QtOwnTexts::~QtOwnTexts()
{
    follow(false);
}

void QtOwnTexts::follow(bool chinese)
{
    if (!chinese) {
        if (m_installed)
            QCoreApplication::removeTranslator(&m_translator);
        m_installed = false;
        return;
    }
    if (m_installed)
        return;
    // The table is loaded once and reused; a failed load is tried again at the next call for
    // Chinese.
    if (!m_loaded)
        m_loaded = m_translator.load(QStringLiteral("qtbase_zh_CN"), QLibraryInfo::path(QLibraryInfo::TranslationsPath));
    if (m_loaded)
        m_installed = QCoreApplication::installTranslator(&m_translator);
}

} // namespace korvane
