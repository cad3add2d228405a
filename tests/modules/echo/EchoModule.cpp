/*
 * Builds the echo module, whose one method turns "hi" into "echo: hi".
 */
#include "EchoModule.h"

#include "Core/Modules/Modules.h"

namespace {

class Echo : public EchoModule {
public:
    using Interface = EchoModule;
    QString echo(const QString& text) override { return QStringLiteral("echo: ") + text; }
};

} // namespace

KELM_MODULE(testecho, Echo)
