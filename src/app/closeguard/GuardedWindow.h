#pragma once

#include <QObject>

#include <memory>

namespace korvane {

class UserPrompt;
class WindowDelegate;

// The close-guard side of the main window: which guard is installed, held
// without owning it (the installing screen owns it), and the close decision.
class GuardedWindow : public QObject
{
    Q_OBJECT
public:
    explicit GuardedWindow(QObject *parent = nullptr);

    void setDelegate(const std::shared_ptr<const WindowDelegate> &delegate);
    void clearDelegate();
    // The installed guard while its owner still holds it.
    std::shared_ptr<const WindowDelegate> delegate() const { return m_delegate.lock(); }

    // With no guard installed the window closes without a question.
    bool windowShouldClose(UserPrompt &prompt) const;
    // Sign-out follows the same rules, asked with its own texts.
    bool windowShouldSignOut(UserPrompt &prompt) const;

private:
    std::weak_ptr<const WindowDelegate> m_delegate;
};

} // namespace korvane
