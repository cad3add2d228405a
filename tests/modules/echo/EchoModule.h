#pragma once

#include <QString>

// A module made only for the loader's tests.
class EchoModule {
public:
    virtual ~EchoModule() = default;
    virtual QString echo(const QString& text) = 0;
};
