#pragma once

#include <QString>

#include <optional>

namespace korvane {

// The signed-in account, copied into every screen that needs it.
struct User
{
    QString adminemail;
    QString webServiceCode;
    bool isChineseVersion = false;
    QString adminId;
};

using OptionalUser = std::optional<User>;

} // namespace korvane
