#pragma once

#include <QString>

namespace korvane {

// `folder` + "/" + `name`, without doubling a slash that ends `folder`.
QString joinPath(const QString &folder, const QString &name);
// The path without trailing slashes; "/" stays "/".
QString withoutTrailingSlashes(QString path);
// True when an ID that the service or the command line gave can name one
// folder: no "/" that would lead elsewhere, no NUL.
bool canNameOneFolder(const QString &id);
// True when `folder` is `container` or lies below it, by canonical paths
// (links and ".." resolved); a path that does not resolve is compared as
// given, cleaned.
bool isSameOrInside(const QString &folder, const QString &container);

} // namespace korvane
