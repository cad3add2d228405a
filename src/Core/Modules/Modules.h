#pragma once

#include <QString>

// Modules: the parts of Kelm that bring heavy libraries with them (Qt Quick
// and the views, text recognition, accessibility, the keychain, audio). The
// kelm executable does not link them; each is a shared library,
// libkelm-<name>.so, loaded the first time something asks for it, so the
// tray starts with only what the tray needs.
//
// A module offers one small interface (an abstract class) through one C
// function, `kelm_module_<name>`, that KELM_MODULE below defines. Callers
// ask `Modules::load<Interface>("<name>")`. A program that links a module's
// code in (the tests) gets that same interface without loading anything.
namespace Modules {

using Entry = void* (*)();

// The interface of module `name`, loading its library on the first call
// (thread-safe; later calls are a lookup). Null when it can't be had; the
// reason is logged and kept in `lastError(name)`.
void* loadInterface(const char* name);

template <class Interface>
Interface* load(const char* name)
{
    return static_cast<Interface*>(loadInterface(name));
}

// Whether the module has been loaded (or is linked in) already.
bool isLoaded(const char* name);

// Why the module could not be loaded; empty when it was.
QString lastError(const char* name);

// Folders searched for libkelm-<name>.so, in order: KELM_MODULE_PATH (a
// colon-separated list, for tests and packagers), ../lib/kelm beside the
// executable, then the build tree's module folder.
QStringList searchPath();

} // namespace Modules

// Defines the entry of module `name`: one object of `Implementation`, made
// on first use and kept for the life of the process.
#define KELM_MODULE(name, Implementation)                                                                  \
    extern "C" __attribute__((visibility("default"))) void* kelm_module_##name()                            \
    {                                                                                                     \
        static Implementation instance;                                                                   \
        return static_cast<void*>(static_cast<Implementation::Interface*>(&instance));                    \
    }
