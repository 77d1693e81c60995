#pragma once

#include <QTranslator>

namespace korvane {

// Qt's own texts (the folder dialog, edit context menus, standard buttons)
// in the account's language: Qt's Simplified Chinese table is installed for
// a Chinese account and removed again for another one.
class QtOwnTexts
{
public:
    ~QtOwnTexts();
    // False when a Chinese table was wanted but none is installed here.
    bool follow(bool chinese);
    bool isChinese() const { return m_installed; }

private:
    QTranslator m_translator;
    bool m_loaded = false;
    bool m_installed = false;
};

} // namespace korvane
