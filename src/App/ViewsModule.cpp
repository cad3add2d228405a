#include "App/ViewsModule.h"

#include "Core/Modules/Modules.h"

ViewsModule* Views::module()
{
    return Modules::load<ViewsModule>("views");
}
