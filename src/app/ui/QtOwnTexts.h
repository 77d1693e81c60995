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
    // Where Qt's table is not installed, Qt's texts stay English.
    void follow(bool chinese);

private:
    QTranslator m_translator;
    bool m_loaded = false;
    bool m_installed = false;
};

} // namespace korvane
