#pragma once
// The application's icon, made from a picture compiled into the program.
//
// An icon made from a file keeps the decoded picture for the life of the
// process (64 KB at 128 pixels), though a window asks for it only when it is
// made. This one decodes the picture each time it is asked for instead: the
// picture is compiled in, so asking reads no disk.
#include <QIcon>
#include <QSize>
#include <QString>

namespace AppIcon {

// An icon that decodes the picture at resourcePath (a ":/..." resource of
// the given size) whenever a pixmap of it is wanted, scaled down smoothly for a
// smaller size. UI thread.
QIcon compiledIn(const QString &resourcePath, QSize size);

} // namespace AppIcon
