#include "MessageBoxPrompt.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QPushButton>

namespace korvane {

MessageBoxPrompt::MessageBoxPrompt(QWidget *parent)
    : m_parent(parent)
{
}

bool MessageBoxPrompt::askToConfirm(const QString &title, const QString &message, const QString &confirmText,
                                    const QString &cancelText)
{
    QMessageBox box(QMessageBox::Warning, QCoreApplication::applicationName(), title, QMessageBox::NoButton,
                    m_parent);
    box.setInformativeText(message);
    // Both buttons take the same role, so that no platform button layout
    // swaps them: the confirming button comes first, as given.
    QPushButton *confirm = box.addButton(confirmText, QMessageBox::ActionRole);
    QPushButton *cancel = box.addButton(cancelText, QMessageBox::ActionRole);
    confirm->setObjectName(QStringLiteral("confirmButton"));
    cancel->setObjectName(QStringLiteral("cancelButton"));
    box.setDefaultButton(confirm);
    box.setEscapeButton(cancel);
    box.exec();
    return box.clickedButton() == confirm;
}

void MessageBoxPrompt::inform(const QString &title, const QString &message, const QString &okText)
{
    QMessageBox box(QMessageBox::Information, QCoreApplication::applicationName(), title, QMessageBox::NoButton,
                    m_parent);
    box.setInformativeText(message);
    QPushButton *ok = box.addButton(okText, QMessageBox::AcceptRole);
    ok->setObjectName(QStringLiteral("okButton"));
    box.setDefaultButton(ok);
    box.setEscapeButton(ok);
    box.exec();
}

} // namespace korvane
