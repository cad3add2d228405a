#include "TestPictures.h"

#include <QDir>

namespace TestPictures {

QString folder()
{
    QString dir = qEnvironmentVariable("KELM_SCREENSHOT_DIR");
    if (dir.isEmpty())
        dir = QStringLiteral(KELM_TEST_PICTURE_DIR);
    QDir().mkpath(dir);
    return QDir(dir).absolutePath();
}

QString path(const QString& name)
{
    return QDir(folder()).filePath(name);
}

} // namespace TestPictures
