#include "QtOwnTexts.h"

#include <QCoreApplication>
#include <QLibraryInfo>

namespace korvane {

QtOwnTexts::~QtOwnTexts()
{
    follow(false);
}

bool QtOwnTexts::follow(bool chinese)
{
    if (!chinese) {
        if (m_installed)
            QCoreApplication::removeTranslator(&m_translator);
        m_installed = false;
        return true;
    }
    if (m_installed)
        return true;
    if (!m_loaded)
        m_loaded = m_translator.load(QStringLiteral("qtbase_zh_CN"), QLibraryInfo::path(QLibraryInfo::TranslationsPath));
    if (!m_loaded)
        return false;
    m_installed = QCoreApplication::installTranslator(&m_translator);
    return m_installed;
}

} // namespace korvane
