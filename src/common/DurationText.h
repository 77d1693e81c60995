#pragma once

#include <QString>

#include <chrono>

namespace korvane {

// A duration as people say it: "less than a minute" below one minute,
// "about N min" to the nearest minute below one hour, and "about N h M min"
// to the nearest five minutes from there ("about N h" on the hour).
QString approximateDuration(std::chrono::milliseconds duration, bool isChinese);

} // namespace korvane
