#pragma once

#include <QString>
#include <QStringList>

// The derived texts of a code block's view.
namespace CodeBlockText {

// The header's label: the fence's language, or "code" when it names none.
QString headerLabel(const QString& language);

// One number per piece of the raw text split at every "\n", so a text that
// ends with a line break gets one number more than it has lines of code.
int lineCount(const QString& raw);
QString lineNumbers(const QString& raw, int firstLine = 1);   // "1\n2\n3"

// The code as the view draws it: tabs expanded to the next multiple of four
// columns (a rich-text view would otherwise use its wide default tab stop),
// lines otherwise as they are. The copy button copies the raw text instead.
QString drawnCode(const QString& raw);

}
